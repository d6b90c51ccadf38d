// ptz-cgi-guard: the cross-site checks in front of the plain CGI handler, for
// a web server that cannot check request headers itself (BusyBox httpd). It
// reads the request's headers from its CGI environment, answers 403 to what
// another site or another host name sends, and otherwise runs the handler in
// its own place. Installed as index.cgi it serves the control page instead,
// with the mark that tells the page whether another site opened it.
//
// Settings (environment; none reaches the handler):
//   PTZ_GUARD_HANDLER  the handler, run with this environment less the
//                      settings and the request's credentials
//   PTZ_GUARD_PAGE     the control page's file, for index.cgi
//   PTZ_GUARD_HOSTS    the names and addresses the server answers to,
//                      space-separated (e.g. "127.0.0.1 localhost")
//   PTZ_GUARD_PORT     the port it listens on
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

extern char **environ;

namespace {

constexpr std::string_view kSettingPrefix = "PTZ_GUARD_";
// The page's mark (web/app.js): this navigation came from another site.
constexpr std::string_view kOpenedElsewhere = "Server-Timing: ptz-opened-from-elsewhere\r\n";
// What a page in a frame of another site asks for: clickjacking.
constexpr std::string_view kFramed[] = {"iframe", "frame", "embed", "object", "fencedframe"};
constexpr size_t kMaxLogged = 200;

std::string_view Env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// Parts of a text whose bounds the caller has checked. (string_view's own
// substr checks them again and would need the C++ runtime to report it.)
std::string_view First(std::string_view text, size_t n)
{
    return {text.data(), n};
}

std::string_view After(std::string_view text, size_t pos)
{
    return {text.data() + pos, text.size() - pos};
}

bool SameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Another site's request, by the browser's own word.
bool FromAnotherSite()
{
    std::string_view site = Env("HTTP_SEC_FETCH_SITE");
    return site == "cross-site" || site == "same-site";
}

// "name" or "name:port", the name one of PTZ_GUARD_HOSTS (an IPv6 address
// in brackets), the port ours; without a port only when `port_may_be_left`.
bool IsOurHost(std::string_view host, bool port_may_be_left)
{
    std::string_view name = host, port;
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        name = First(host, colon);
        port = After(host, colon + 1);
    }
    if (port.empty() ? !port_may_be_left : port != Env("PTZ_GUARD_PORT")) return false;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = First(After(name, 1), name.size() - 2);
    std::string_view hosts = Env("PTZ_GUARD_HOSTS");
    while (!hosts.empty()) {
        size_t blank = hosts.find(' ');
        std::string_view entry = blank == std::string_view::npos ? hosts : First(hosts, blank);
        if (!entry.empty() && SameText(entry, name)) return true;
        hosts = blank == std::string_view::npos ? std::string_view() : After(hosts, blank + 1);
    }
    return false;
}

// scheme://host[:port] of this server; the port may be left out only when
// it is the scheme's own.
bool IsOurOrigin(std::string_view origin)
{
    bool tls = Env("HTTPS") == "on";
    std::string_view scheme = tls ? "https://" : "http://";
    if (origin.size() <= scheme.size() || !SameText(First(origin, scheme.size()), scheme)) return false;
    return IsOurHost(After(origin, scheme.size()), Env("PTZ_GUARD_PORT") == (tls ? "443" : "80"));
}

// Why the request is refused, or nullptr.
const char *Refusal(bool page)
{
    std::string_view dest = Env("HTTP_SEC_FETCH_DEST");
    for (std::string_view framed : kFramed)
        if (dest == framed) return "a frame";
    if (!IsOurHost(Env("HTTP_HOST"), true)) return "a Host that is not the camera";
    if (page) return nullptr;
    if (FromAnotherSite()) return "another site's request";
    const char *origin = getenv("HTTP_ORIGIN");
    if (origin != nullptr && !IsOurOrigin(origin)) return "another site's Origin";
    return nullptr;
}

void Write(std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// One line on standard error (the server's log): what was refused and why.
void Log(const char *what)
{
    char uri[kMaxLogged + 1];
    std::string_view asked = Env("REQUEST_URI");
    size_t n = asked.size() < kMaxLogged ? asked.size() : kMaxLogged;
    for (size_t i = 0; i < n; ++i) uri[i] = isprint(static_cast<unsigned char>(asked[i])) ? asked[i] : '?';
    uri[n] = '\0';
    fprintf(stderr, "ptz-cgi-guard: %s %s from %s: %s\n", getenv("REQUEST_METHOD") ? getenv("REQUEST_METHOD") : "-",
            uri, getenv("REMOTE_ADDR") ? getenv("REMOTE_ADDR") : "-", what);
}

int Answer(const char *status, const char *why)
{
    Log(why);
    Write("Status: ");
    Write(status);
    Write("\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\n\r\nrefused: ");
    Write(why);
    Write("\r\n");
    return 0;
}

int ServePage()
{
    int fd = open(Env("PTZ_GUARD_PAGE").data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Answer("500 Internal Server Error", "no control page (PTZ_GUARD_PAGE)");
    Write("Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nX-Frame-Options: DENY\r\n"
          "Content-Security-Policy: frame-ancestors 'none'\r\n");
    if (FromAnotherSite()) Write(kOpenedElsewhere);
    Write("\r\n");
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) Write(std::string_view(buf, static_cast<size_t>(n)));
    close(fd);
    return 0;
}

// This environment less the guard's settings and the request's credentials,
// which the handler never needs.
void DropFromEnvironment()
{
    char **kept = environ;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        if (entry.starts_with(kSettingPrefix) || entry.starts_with("HTTP_AUTHORIZATION=")) continue;
        *kept++ = *e;
    }
    *kept = nullptr;
}

} // namespace

int main(int, char **argv)
{
    const char *slash = strrchr(argv[0], '/');
    bool page = strcmp(slash != nullptr ? slash + 1 : argv[0], "index.cgi") == 0;
    if (Env("PTZ_GUARD_HOSTS").empty() || Env("PTZ_GUARD_PORT").empty())
        return Answer("500 Internal Server Error", "PTZ_GUARD_HOSTS or PTZ_GUARD_PORT not set");
    if (const char *why = Refusal(page)) return Answer("403 Forbidden", why);
    // BusyBox runs a CGI program for every path below it too (/cgi-bin/ptz/x,
    // the rest in PATH_INFO): only the program's own path is served.
    if (!Env("PATH_INFO").empty()) return Answer("404 Not Found", "no such path");
    if (page) return ServePage();
    static char handler[4096];
    std::string_view setting = Env("PTZ_GUARD_HANDLER");
    if (setting.empty() || setting.front() != '/' || setting.size() >= sizeof handler)
        return Answer("500 Internal Server Error", "PTZ_GUARD_HANDLER is no absolute path");
    memcpy(handler, setting.data(), setting.size());
    DropFromEnvironment();
    char *handler_argv[] = {handler, nullptr};
    execve(handler, handler_argv, environ);
    fprintf(stderr, "ptz-cgi-guard: cannot run %s: %s\n", handler, strerror(errno));
    return Answer("500 Internal Server Error", "the handler cannot run");
}
