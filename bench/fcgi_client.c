/* Drives one FastCGI responder the way lighttpd does: the program is started
 * with a listening Unix socket as descriptor 0, and each request is one
 * connection (begin, parameters, empty body) answered and closed. Requests
 * go one after another, as fast as the responder answers; the queries given
 * are used in turn.
 *
 *   bench-fcgi-client -s SOCKET -n COUNT [-q QUERY | -b BODY_FILE]... [-M METHOD] [-m AFTER]...
 *                     [-t MAX_SECONDS] -- PROGRAM [ARG]...
 *
 * After request number AFTER (each -m) it prints the responder's resident
 * memory, "after=AFTER vmrss_kb=KB". At the end it prints "requests=N
 * seconds=S per_second=R cpu_ns_per_request=C", where C is the processor
 * time the responder itself used per request after the first (from
 * /proc/PID/schedstat: start-up and every other process left out). Then it
 * stops the responder with SIGUSR1 (the kit's accept returns and the program
 * ends normally, which valgrind needs to write its results) and waits for
 * it. Every answer must be a header and end in "OK\r\n" without a Status
 * line, or with a METHOD other than GET (default) be a refusal: a Status line
 * first and no OK. With -b, each request is instead a POST of that file as
 * a SOAP body to /onvif/ptz_service (the files used in turn), and every
 * answer must be "Status: 200 OK" and a whole envelope. The exit status is
 * 1 when one was not, or the time limit cut the run short. */
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
    kVersion = 1,
    kBeginRequest = 1,
    kEndRequest = 3,
    kParams = 4,
    kStdin = 5,
    kStdout = 6,
    kResponder = 1,
    kMaxQueries = 16,
    kMaxMarks = 16,
    kRequestBuf = 8192,
    kMaxQuery = 3000, /* the request, twice over (query and URI), fits kRequestBuf */
    kAnswerBuf = 16384,
    kMaxBody = 4096, /* a SOAP body, in one stdin record */
    kIoTimeoutSeconds = 120, /* a program under valgrind starts slowly */
};

static const char kHeader[] = "Content-Type:text/plain\r\n\r\n";
static const char kOk[] = "OK\r\n";
static const char kStatus[] = "Status: ";
static const char kSoapOk[] = "Status: 200 OK\r\n";
static const char kSoapEnd[] = "</env:Envelope>\n";

struct Buf {
    unsigned char data[kRequestBuf];
    size_t len;
};

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void PutRecord(struct Buf *b, int type, const void *content, size_t len)
{
    size_t pad = (8 - len % 8) % 8;
    unsigned char *h = b->data + b->len;
    h[0] = kVersion;
    h[1] = (unsigned char)type;
    h[2] = 0;
    h[3] = 1; /* request id */
    h[4] = (unsigned char)(len >> 8);
    h[5] = (unsigned char)len;
    h[6] = (unsigned char)pad;
    h[7] = 0;
    memcpy(h + 8, content, len);
    memset(h + 8 + len, 0, pad);
    b->len += 8 + len + pad;
}

/* A length as FastCGI encodes it: one byte below 128, else four. */
static void PutLength(unsigned char *out, size_t *len, size_t n)
{
    if (n < 128) {
        out[(*len)++] = (unsigned char)n;
        return;
    }
    out[(*len)++] = (unsigned char)(0x80 | n >> 24);
    out[(*len)++] = (unsigned char)(n >> 16);
    out[(*len)++] = (unsigned char)(n >> 8);
    out[(*len)++] = (unsigned char)n;
}

static void PutPair(unsigned char *out, size_t *len, const char *name, const char *value)
{
    size_t n = strlen(name), v = strlen(value);
    PutLength(out, len, n);
    PutLength(out, len, v);
    memcpy(out + *len, name, n);
    *len += n;
    memcpy(out + *len, value, v);
    *len += v;
}

/* The variables lighttpd passes for a request without a body (or, with
 * `body`, for a SOAP POST of it), so the kit does the same work. */
static void BuildRequest(struct Buf *b, const char *method, const char *query, const char *body, size_t bodyLen)
{
    static const unsigned char begin[8] = {0, kResponder, 0, 0, 0, 0, 0, 0};
    char uri[kMaxQuery + 8], length[32];
    snprintf(uri, sizeof uri, "%s%s%s", body ? "/onvif/ptz_service" : "/ptz", *query ? "?" : "", query);
    snprintf(length, sizeof length, "%zu", body ? bodyLen : 0);
    const char *pairs[][2] = {
        {"CONTENT_LENGTH", length},
        {"CONTENT_TYPE", body ? "application/soap+xml; charset=utf-8" : NULL},
        {"QUERY_STRING", query},
        {"REQUEST_URI", uri},
        {"REDIRECT_STATUS", "200"},
        {"SCRIPT_NAME", body ? "/onvif" : "/ptz"},
        {"SCRIPT_FILENAME", "/var/www/ptz"},
        {"DOCUMENT_ROOT", "/var/www"},
        {"REQUEST_METHOD", body ? "POST" : method},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_SOFTWARE", "lighttpd/1.4.69"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_SCHEME", "http"},
        {"SERVER_PORT", "8080"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_NAME", "127.0.0.1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},
        {"HTTP_HOST", "127.0.0.1:8080"},
    };
    static unsigned char params[kRequestBuf];
    size_t plen = 0;
    for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; ++i)
        if (pairs[i][1] != NULL) PutPair(params, &plen, pairs[i][0], pairs[i][1]);
    b->len = 0;
    PutRecord(b, kBeginRequest, begin, sizeof begin);
    PutRecord(b, kParams, params, plen);
    PutRecord(b, kParams, "", 0);
    if (body) PutRecord(b, kStdin, body, bodyLen);
    PutRecord(b, kStdin, "", 0);
}

/* A SOAP body from a file; 0 when it fits. */
static int ReadBodyFile(const char *path, char *out, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) return -1;
    *len = fread(out, 1, kMaxBody, f);
    int whole = feof(f) && !ferror(f);
    fclose(f);
    return whole ? 0 : -1;
}

static int Connect(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int ReadFull(int fd, unsigned char *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        got += (size_t)n;
    }
    return 0;
}

/* A plain OK, or when `refused` a Status line first and no OK; for a SOAP
 * request, 200 and a whole envelope. */
static int Answered(const char *answer, size_t alen, int refused, int soap)
{
    if (soap)
        return alen >= sizeof kSoapOk - 1 + sizeof kSoapEnd - 1 && memcmp(answer, kSoapOk, sizeof kSoapOk - 1) == 0 &&
               memcmp(answer + alen - (sizeof kSoapEnd - 1), kSoapEnd, sizeof kSoapEnd - 1) == 0;
    int ok = alen >= sizeof kOk - 1 && memcmp(answer + alen - (sizeof kOk - 1), kOk, sizeof kOk - 1) == 0;
    if (refused) return alen >= sizeof kStatus - 1 && memcmp(answer, kStatus, sizeof kStatus - 1) == 0 && !ok;
    return ok && alen >= sizeof kHeader - 1 + sizeof kOk - 1 && memcmp(answer, kHeader, sizeof kHeader - 1) == 0;
}

/* One request on a fresh connection; 0 when the answer is the one expected. */
static int RunOne(const char *path, const struct Buf *req, int refused, int soap)
{
    int fd = Connect(path);
    if (fd < 0) return -1;
    int ok = -1;
    if (write(fd, req->data, req->len) == (ssize_t)req->len) {
        char answer[kAnswerBuf];
        size_t alen = 0;
        unsigned char h[8], content[65536 + 256];
        while (ReadFull(fd, h, 8) == 0) {
            size_t clen = ((size_t)h[4] << 8 | h[5]) + h[6];
            if (ReadFull(fd, content, clen) != 0) break;
            if (h[1] == kStdout) {
                size_t take = clen - h[6];
                if (take > sizeof answer - alen) take = sizeof answer - alen;
                memcpy(answer + alen, content, take);
                alen += take;
            } else if (h[1] == kEndRequest) {
                ok = Answered(answer, alen, refused, soap) ? 0 : -1;
                break;
            }
        }
    }
    close(fd);
    return ok;
}

static long VmRssKb(pid_t pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    long kb = -1;
    while (fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    fclose(f);
    return kb;
}

/* Nanoseconds the process has run on a processor so far. */
static long long CpuNs(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL) return -1;
    long long ns = -1;
    if (fscanf(f, "%lld", &ns) != 1) ns = -1;
    fclose(f);
    return ns;
}

static int Listen(const char *path)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return -1;
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    unlink(path);
    if (bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int Usage(const char *self)
{
    fprintf(stderr,
            "usage: %s -s SOCKET -n COUNT [-q QUERY | -b BODY_FILE]... [-M METHOD] [-m AFTER]... [-t MAX_SECONDS] "
            "-- PROGRAM "
            "[ARG]...\n",
            self);
    return 2;
}

int main(int argc, char **argv)
{
    const char *sockPath = NULL;
    const char *method = "GET";
    long count = 0, maxSeconds = 300;
    const char *queries[kMaxQueries];
    static char bodies[kMaxQueries][kMaxBody];
    size_t bodyLens[kMaxQueries] = {0};
    int nQueries = 0, soap = 0;
    long marks[kMaxMarks];
    int nMarks = 0;
    int opt;
    while ((opt = getopt(argc, argv, "s:n:q:b:M:m:t:")) != -1) {
        switch (opt) {
        case 's': sockPath = optarg; break;
        case 'n': count = strtol(optarg, NULL, 10); break;
        case 'q':
            if (nQueries == kMaxQueries || strlen(optarg) > kMaxQuery) return Usage(argv[0]);
            queries[nQueries++] = optarg;
            break;
        case 'b':
            if (nQueries == kMaxQueries || ReadBodyFile(optarg, bodies[nQueries], &bodyLens[nQueries]) != 0)
                return Usage(argv[0]);
            queries[nQueries++] = optarg;
            soap = 1;
            break;
        case 'M': method = optarg; break;
        case 'm':
            if (nMarks == kMaxMarks) return Usage(argv[0]);
            marks[nMarks++] = strtol(optarg, NULL, 10);
            break;
        case 't': maxSeconds = strtol(optarg, NULL, 10); break;
        default: return Usage(argv[0]);
        }
    }
    if (sockPath == NULL || count <= 0 || optind >= argc) return Usage(argv[0]);
    for (int i = 0; soap && i < nQueries; ++i)
        if (bodyLens[i] == 0) return Usage(argv[0]); /* -q and -b do not mix */
    if (nQueries == 0) queries[nQueries++] = "";

    int lfd = Listen(sockPath);
    if (lfd < 0) {
        perror("fcgi-client: listen");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("fcgi-client: fork");
        return 1;
    }
    if (pid == 0) {
        if (dup2(lfd, 0) < 0) _exit(127);
        if (lfd != 0) close(lfd);
        execvp(argv[optind], argv + optind);
        _exit(127);
    }
    close(lfd);

    static struct Buf reqs[kMaxQueries];
    for (int i = 0; i < nQueries; ++i)
        BuildRequest(&reqs[i], method, soap ? "" : queries[i], soap ? bodies[i] : NULL, soap ? bodyLens[i] : 0);
    int refused = strcmp(method, "GET") != 0;

    int failed = 0;
    long done = 0;
    long long cpuAfterFirst = 0;
    double start = Now(), deadline = start + (double)maxSeconds;
    while (done < count) {
        if (RunOne(sockPath, &reqs[done % nQueries], refused, soap) != 0) {
            fprintf(stderr, "fcgi-client: request %ld (%s, %s \"%.60s\") got no %s\n", done + 1, soap ? "POST" : method,
                    soap ? "body" : "query", queries[done % nQueries],
                    soap ? "SOAP answer" : refused ? "refusal" : "plain OK");
            failed = 1;
            break;
        }
        ++done;
        if (done == 1) cpuAfterFirst = CpuNs(pid);
        for (int i = 0; i < nMarks; ++i)
            if (marks[i] == done) printf("after=%ld vmrss_kb=%ld\n", done, VmRssKb(pid));
        if ((done & 255) == 0 && Now() > deadline) {
            fprintf(stderr, "fcgi-client: time limit of %ld s reached after %ld requests\n", maxSeconds, done);
            failed = 1;
            break;
        }
    }
    double seconds = Now() - start;
    long long cpu = CpuNs(pid) - cpuAfterFirst;
    printf("requests=%ld seconds=%.3f per_second=%.0f cpu_ns_per_request=%.0f\n", done, seconds,
           seconds > 0 ? (double)done / seconds : 0.0, done > 1 ? (double)cpu / (double)(done - 1) : 0.0);
    fflush(stdout);

    kill(pid, SIGUSR1);
    int status = 0;
    for (int i = 0; i < kIoTimeoutSeconds * 10; ++i) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0) {
            status = -1;
            break;
        }
        if (i == kIoTimeoutSeconds * 10 - 1) {
            fprintf(stderr, "fcgi-client: responder did not stop, killing it\n");
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            failed = 1;
        }
        usleep(100000);
    }
    unlink(sockPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "fcgi-client: responder ended with status %#x\n", status);
        failed = 1;
    }
    return failed;
}
