/*
 * Starts, watches and ends child processes for the tests. spawn forks and execs a child with
 * pipes, or with a listening socket as its stdin, and records its pid. reap, handler_gone and
 * kill_children remove pids again through forget_child. finish_process writes stdin, reads stdout
 * and stderr, and watches pidfds of related processes, all in one poll loop. Process state,
 * parent, descriptor count, blocked system call and pending signals are read from /proc.
 * wait_until polls these every 2 ms until a condition holds, the process ends or the deadline
 * passes.
 */
#include "handler_process.h"

#include "ipc_namespace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if !defined(PTZ_HANDLER_PATH) || !defined(PTZ_HANDLER_CGI_PATH)
#error "PTZ_HANDLER_PATH and PTZ_HANDLER_CGI_PATH must name the handler binaries built with the tests"
#endif

// Every spawned pid not yet reaped; kill_children ends them all.
static std::vector<pid_t> g_children;
// The subset that kill_children sends SIGTERM before SIGKILL.
static std::vector<pid_t> g_gentle_children; // stop_gently

static void forget_child(pid_t pid)
{
    g_children.erase(std::remove(g_children.begin(), g_children.end(), pid), g_children.end());
    g_gentle_children.erase(std::remove(g_gentle_children.begin(), g_gentle_children.end(), pid),
                            g_gentle_children.end());
}

static std::string find_in_path(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    // lighttpd lives in sbin, which a non-login PATH may lack.
    std::string dirs = std::string(path ? path : "/usr/local/bin:/usr/bin:/bin") + ":/usr/sbin:/sbin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        // When no ':' remains, substr takes the rest of the string. An empty PATH entry yields
        // "/name".
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // Not found: the name is returned unchanged, and execve then resolves it against the
        // working directory.
        if (end == std::string::npos)
            return name;
        start = end + 1;
    }
}

// The pointers point into `words`, which must outlive their use by execve; the trailing nullptr
// ends the list as execve requires.
static std::vector<char*> c_strings(std::vector<std::string>& words)
{
    std::vector<char*> out;
    for (auto& w : words)
        out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child. The test process has a thread (the fake camera's
// socket reader), so only async-signal-safe calls are allowed here.
[[noreturn]] static void exec_child(const SpawnSpec& launch, pid_t parent, int in, int out, int err,
                                    char* const* argv, char* const* envp)
{
    // A test process killed on timeout must not leave a handler waiting in accept.
    if (prctl(PR_SET_PDEATHSIG, launch.stop_gently ? SIGTERM : SIGKILL) != 0 || getppid() != parent)
        _exit(126);
    // Only write() is used for the message, to stay within async-signal-safe calls; exit status
    // 126 marks a failed setup, unlike 127 for a failed exec.
    if (launch.fresh_ipc_namespace && !enter_stock_ipc_namespace()) {
        static const char said[] = "test: cannot make an IPC namespace for the child\n";
        (void)!write(err, said, sizeof said - 1);
        _exit(126);
    }
    if (launch.own_process_group)
        setpgid(0, 0);
    if (launch.umask)
        umask(*launch.umask);
    // The tests ignore SIGPIPE; the handler must start with the usual dispositions.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGUSR1, &dfl, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig : launch.ignored_signals)
        sigaction(sig, &ign, nullptr);
    // The forking thread's blocked-signal mask survives exec, so it is emptied here.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 clears close-on-exec on fds 0 to 2, so they survive exec while the O_CLOEXEC pipe ends
    // close. A listening socket becomes fd 0 the same way.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    // Fallback when close_range is unavailable: closes descriptors 3 to 1023 one by one.
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
    execve(argv[0], argv, envp);
    _exit(127);
}

bool spawn(const SpawnSpec& launch, Child& child)
{
    // Local copies: argv[0] is replaced by its PATH lookup, and the char* lists made below point
    // into these strings, which stay alive through the fork.
    std::vector<std::string> argv_words = launch.argv;
    argv_words[0] = find_in_path(argv_words[0]);
    std::vector<std::string> env_words = launch.env;
    std::vector<char*> argv = c_strings(argv_words);
    std::vector<char*> envp = c_strings(env_words);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    // The chain stops at the first failed pipe. A stdin pipe is made only when no listening socket
    // takes fd 0.
    bool piped = pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0 &&
                 (launch.listen_fd >= 0 || pipe2(in, O_CLOEXEC) == 0);
    pid_t parent = getpid();
    // When a pipe failed, pid -1 takes the failure path below, which closes whatever was opened;
    // close_fd ignores -1.
    pid_t pid = piped ? fork() : -1;
    if (pid == 0)
        exec_child(launch, parent, launch.listen_fd >= 0 ? launch.listen_fd : in[0], out[1], err[1], argv.data(),
                   envp.data());
    // The parent closes the child's ends, so end of file on stdout and stderr follows the child's
    // exit.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (pid < 0) {
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(err[0]);
        return false;
    }
    g_children.push_back(pid);
    if (launch.stop_gently)
        g_gentle_children.push_back(pid);
    child = Child{pid, in[1], out[0], err[0]};
    return true;
}

std::optional<int> reap(pid_t pid, const Deadline& deadline)
{
    int status = 0;
    for (;;) {
        // Polls every 5 ms with WNOHANG until the deadline.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            forget_child(pid);
            return status;
        }
        // An error other than EINTR means there is no such child to wait for.
        if (r < 0 && errno != EINTR) {
            forget_child(pid);
            return std::nullopt;
        }
        if (deadline.passed())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After the deadline: SIGKILL, then a blocking wait so no zombie is left.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    forget_child(pid);
    return std::nullopt;
}

static std::string proc_file(pid_t pid, const char* name)
{
    // Plain read(): the process may vanish while it is being read.
    char buf[4096];
    // A single read of at most 4095 bytes; a missing process or file gives "".
    int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        close(fd);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The state letter and parent of `pid` from /proc/<pid>/stat; state 0 when it is gone.
static char process_state(pid_t pid, pid_t* parent = nullptr)
{
    std::string text = proc_file(pid, "stat");
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. For example, "123 (a b) S 1 ..." yields state 'S' and parent 1.
    size_t end = text.rfind(')');
    char state = 0;
    int ppid = 0;
    if (end == std::string::npos || sscanf(text.c_str() + end + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    if (parent)
        *parent = ppid;
    // A zombie or dead process counts as gone.
    return state == 'Z' || state == 'X' ? 0 : state;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* e = readdir(proc)) {
        // Non-numeric entries such as "self" become 0 and are skipped.
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        pid_t ppid = 0;
        // The comma operator fills `ppid` first; a process that vanished leaves ppid 0.
        if (pid > 0 && (process_state(pid, &ppid), ppid == parent))
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

void kill_children()
{
    // Iterates over a copy because reap erases the pid from g_gentle_children during the loop.
    for (pid_t pid : std::vector<pid_t>(g_gentle_children)) {
        kill(pid, SIGTERM);
        // After 30 seconds reap falls back to SIGKILL.
        reap(pid, deadline_for("a child's end after SIGTERM", std::chrono::seconds(30)));
    }
    // Processes already reaped above are gone from g_children by now.
    std::vector<pid_t> all = g_children;
    // Also orphans handed to this process as subreaper, such as a web
    // server's FastCGI backend.
    for (pid_t pid : children_of(getpid()))
        if (std::find(all.begin(), all.end(), pid) == all.end())
            all.push_back(pid);
    // A pid that was already reaped makes waitpid return an error at once instead of blocking.
    for (pid_t pid : all) {
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
    g_children.clear();
}

bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string how_it_ended(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Called through syscall(); returns -1 when the process no longer exists.
static int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

ProcessRun finish_process(Child& c, const std::string& input, const Deadline& deadline,
                          const std::vector<pid_t>& subjects)
{
    ProcessRun run;
    // A pidfd turns readable when its process ends; one that cannot be
    // opened belongs to a process already gone.
    std::vector<pollfd> fds(3 + subjects.size());
    for (size_t i = 0; i < subjects.size(); ++i) {
        fds[3 + i] = {pidfd_of(subjects[i]), POLLIN, 0};
        // A subject that is already gone stops the run before the loop starts.
        if (fds[3 + i].fd < 0 && run.subject_gone < 0)
            run.subject_gone = subjects[i];
    }
    size_t written = 0;
    if (c.in >= 0) {
        set_nonblocking(c.in);
        // Empty input closes stdin at once, so the child sees end of file.
        if (input.empty())
            close_fd(c.in);
    }
    while ((c.out >= 0 || c.err >= 0) && run.subject_gone < 0 && !deadline.passed()) {
        // Streams already closed have fd -1, which poll() ignores.
        fds[0] = {c.in, POLLOUT, 0};
        fds[1] = {c.out, POLLIN, 0};
        fds[2] = {c.err, POLLIN, 0};
        if (poll(fds.data(), fds.size(), ms_until(deadline)) < 0 && errno != EINTR)
            break;
        // POLLERR or POLLHUP on stdin means the child closed its read end, so writing stops.
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            close_fd(c.in);
        } else if (fds[0].revents & POLLOUT) {
            // A non-blocking write may be partial; `written` is the offset for the next one.
            ssize_t n = write(c.in, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                close_fd(c.in);
        }
        // POLLHUP also sets revents. The following read returns 0 at end of file, which closes the
        // stream.
        if (fds[1].revents && read_some(c.out, run.out, deadline) <= 0)
            close_fd(c.out);
        if (fds[2].revents && read_some(c.err, run.err, deadline) <= 0)
            close_fd(c.err);
        // A readable pidfd means that subject has ended.
        for (size_t i = 0; i < subjects.size(); ++i)
            if (fds[3 + i].revents)
                run.subject_gone = subjects[i];
    }
    for (size_t i = 0; i < subjects.size(); ++i)
        close_fd(fds[3 + i].fd);
    close_fd(c.in);
    close_fd(c.out);
    close_fd(c.err);
    // When a subject ended, reap gets a deadline of no length, so the child is killed at once.
    std::optional<int> status = reap(c.pid, run.subject_gone < 0 ? deadline : deadline_in({}, deadline.step));
    run.finished = status.has_value();
    run.status = status.value_or(-1);
    if (run.subject_gone >= 0)
        run.problem = "process " + std::to_string(run.subject_gone) + ", which it works against, has ended";
    else if (!run.finished)
        run.problem = deadline.missed();
    return run;
}

ProcessRun run_process(const SpawnSpec& launch, const std::string& input, const Deadline& deadline,
                       const std::vector<pid_t>& subjects)
{
    Child c;
    // A failed spawn returns the defaults: not finished, status -1, no problem text.
    if (!spawn(launch, c))
        return {};
    return finish_process(c, input, deadline, subjects);
}

// The words of PTZ_HANDLER_EMULATOR, then `variable`'s value or `built`.
static std::vector<std::string> command_of(const char* variable, const char* built)
{
    std::vector<std::string> cmd;
    // Splits on single spaces and skips empty words, so "qemu-arm  -L /x" gives qemu-arm, -L and
    // /x.
    if (const char* emulator = getenv("PTZ_HANDLER_EMULATOR")) {
        std::string words = emulator;
        size_t start = 0;
        while (start < words.size()) {
            size_t end = std::min(words.find(' ', start), words.size());
            if (end > start)
                cmd.push_back(words.substr(start, end - start));
            start = end + 1;
        }
    }
    const char* program = getenv(variable);
    // An empty variable counts as unset.
    cmd.push_back(program && *program ? program : built);
    return cmd;
}

std::vector<std::string> handler_command() { return command_of("PTZ_HANDLER", PTZ_HANDLER_PATH); }

std::vector<std::string> cgi_handler_command() { return command_of("PTZ_HANDLER_CGI", PTZ_HANDLER_CGI_PATH); }

// True only when PTZ_HANDLER_EMULATOR contributed at least one word; a set but empty variable
// counts as not emulated.
bool handler_is_emulated() { return handler_command().size() > 1; }

// The emulator may take its settings from QEMU_* variables; hand those on.
static std::vector<std::string> handler_env(const std::vector<std::string>& env)
{
    std::vector<std::string> out = env;
    // The host's QEMU_ variables are appended after the given environment, and only for an
    // emulated run.
    if (handler_is_emulated())
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).starts_with("QEMU_"))
                out.push_back(*e);
    return out;
}

bool start_cgi(const CgiRequest& request, const std::vector<std::string>& env, Child& child, const CgiLaunch& launch)
{
    std::vector<std::string> cgi;
    // The request's CGI variables come first, then `env`.
    for (const auto& [name, value] : cgi_variables(request))
        cgi.push_back(name + "=" + value);
    cgi.insert(cgi.end(), env.begin(), env.end());
    SpawnSpec cgi_run;
    cgi_run.argv = cgi_handler_command();
    if (!launch.program.empty())
        cgi_run.argv.back() = launch.program;
    // The run_as words go in front of everything, so that command runs the emulator and handler.
    cgi_run.argv.insert(cgi_run.argv.begin(), launch.run_as.begin(), launch.run_as.end());
    cgi_run.env = handler_env(cgi);
    cgi_run.fresh_ipc_namespace = launch.fresh_ipc_namespace;
    cgi_run.umask = launch.umask;
    cgi_run.ignored_signals = launch.ignored_signals;
    // With input_fd set, spawn makes no stdin pipe and Child.in stays -1, so finish_process writes
    // nothing; the body must arrive through that descriptor.
    cgi_run.listen_fd = launch.input_fd;
    return spawn(cgi_run, child);
}

ProcessRun run_cgi(const CgiRequest& request, const std::vector<std::string>& env, bool fresh_ipc_namespace)
{
    Child child;
    CgiLaunch launch;
    launch.fresh_ipc_namespace = fresh_ipc_namespace;
    if (!start_cgi(request, env, child, launch))
        return {};
    return finish_process(child, request.body, deadline_for("the CGI handler's run", kRunTimeout));
}

bool start_fcgi_handler(FcgiHandler& handler, const std::string& socket_path,
                        const std::vector<std::string>& env, bool fresh_ipc_namespace,
                        const std::vector<int>& ignored_signals)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // `>=` leaves room for the terminating NUL in the zeroed address.
    if (socket_path.size() >= sizeof addr.sun_path)
        return false;
    socket_path.copy(addr.sun_path, socket_path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // bind fails with EADDRINUSE when the path already exists.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return false;
    }
    SpawnSpec launch;
    launch.argv = handler_command();
    launch.env = handler_env(env);
    launch.listen_fd = fd;
    launch.fresh_ipc_namespace = fresh_ipc_namespace;
    launch.ignored_signals = ignored_signals;
    Child c;
    bool started = spawn(launch, c);
    // Only the handler holds the socket: once it is gone, connecting fails at once.
    close(fd);
    if (!started)
        return false;
    handler.pid = c.pid;
    handler.socket_path = socket_path;
    handler.out = c.out;
    handler.err = c.err;
    // read_available polls before each read; non-blocking mode keeps the read itself from waiting.
    set_nonblocking(handler.out);
    set_nonblocking(handler.err);
    return true;
}

void collect_output(FcgiHandler& handler)
{
    // Once end of file or an error is seen, the descriptor is closed and later calls skip it.
    if (handler.out >= 0 && read_available(handler.out, handler.out_text))
        close_fd(handler.out);
    if (handler.err >= 0 && read_available(handler.err, handler.err_text))
        close_fd(handler.err);
}

std::string handler_gone(FcgiHandler& handler)
{
    // The wait status is cached, so waitpid succeeds only once and later calls reuse the stored
    // status.
    if (!handler.status) {
        int status = 0;
        if (handler.pid <= 0 || waitpid(handler.pid, &status, WNOHANG) != handler.pid)
            return "";
        forget_child(handler.pid);
        handler.status = status;
    }
    return "the handler has ended: " + how_it_ended(*handler.status);
}

int open_fd_count(pid_t pid)
{
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    // Counts every entry except "." and "..".
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// Polls `pid` until `reached` says yes: "", else why not.
template <typename Check> static std::string wait_until(pid_t pid, const Deadline& deadline, Check reached)
{
    for (;;) {
        // The end of the process is checked before the condition; a zombie counts as ended.
        if (process_state(pid) == 0)
            return deadline.step + ": process " + std::to_string(pid) + " has ended";
        if (reached())
            return "";
        if (deadline.passed())
            return deadline.missed();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string wait_blocked_in(pid_t pid, long number, const Deadline& deadline)
{
    // /proc/<pid>/syscall: "running", or the number of the call it is blocked in.
    return wait_until(pid, deadline, [&] {
        std::string text = proc_file(pid, "syscall");
        // Only a leading digit counts, so "running" never matches.
        return !text.empty() && isdigit(static_cast<unsigned char>(text[0])) && atol(text.c_str()) == number;
    });
}

// The mask of a "SigPnd:"-style line of /proc/<pid>/status.
static unsigned long long pending_mask(const std::string& status, const char* field)
{
    size_t at = status.find(field);
    // strtoull skips the whitespace after the field name and parses the hex mask; a missing field
    // gives 0.
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + strlen(field), nullptr, 16);
}

std::string wait_signal_taken(pid_t pid, int sig, const Deadline& deadline)
{
    // Signal n is bit n-1 of the mask: SIGUSR1, which is 10 on Linux, is 0x200.
    const unsigned long long bit = 1ULL << (sig - 1);
    return wait_until(pid, deadline, [&] {
        std::string status = proc_file(pid, "status");
        // Both the thread-pending and the process-wide pending masks are checked. An empty status
        // file, from a process that is gone, gives false, and the next round reports the end.
        return !status.empty() && ((pending_mask(status, "SigPnd:") | pending_mask(status, "ShdPnd:")) & bit) == 0;
    });
}

std::string wait_stopped(pid_t pid, const Deadline& deadline)
{
    // 'T' is the state letter of a stopped process.
    return wait_until(pid, deadline, [&] { return process_state(pid) == 'T'; });
}
