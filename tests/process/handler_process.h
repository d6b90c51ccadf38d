// Starting processes for the tests: the handler as a CGI program, the handler
// as a FastCGI responder on a listening socket, and helper programs (lighttpd,
// curl, wrk). Every child is recorded so that a failing test can kill and
// reap it, and every wait on a child ends as soon as the child is gone.
#pragma once

#include "cgi_request.h"
#include "deadline_io.h"
#include "time_limits.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct SpawnSpec {
    std::vector<std::string> argv; // argv[0] is looked up in PATH when it holds no '/'
    std::vector<std::string> env;  // the child's whole environment
    int listen_fd = -1;            // dup2'ed to the child's fd 0, as spawn-fcgi does; else a pipe
    bool fresh_ipc_namespace = false; // child gets an IPC namespace of its own with the stock queue limits
    bool own_process_group = false;
    // Stopped with SIGTERM, also when the test process dies, so that it can
    // stop what it started itself (a server and its handler); SIGKILL after
    // a while.
    bool stop_gently = false;
    std::optional<mode_t> umask;   // else the test's own
    std::vector<int> ignored_signals; // set to SIG_IGN, as a starter may leave them
};

struct Child {
    pid_t pid = -1;
    int in = -1;  // write end of the child's stdin pipe, -1 for a listening socket
    int out = -1; // read end of the child's stdout
    int err = -1; // read end of the child's stderr
};

// Starts the child with all other descriptors closed. False if fork or the
// pipes fail; a failing exec shows as exit status 127.
bool spawn(const SpawnSpec& launch, Child& child);

// Waits for the child to end; on timeout kills it. Returns the wait status, or
// nullopt when it had to be killed.
std::optional<int> reap(pid_t pid, const Deadline& deadline);

// Kills (SIGKILL; SIGTERM first for those stopped gently) and reaps every
// child still recorded. Called after each test.
void kill_children();

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);

struct ProcessRun {
    bool finished = false; // exited by itself before the deadline
    int status = -1;       // wait status
    std::string out, err;
    pid_t subject_gone = -1; // the watched process whose end stopped the run
    std::string problem;     // why it did not finish, for failure messages
};

// Feeds `input` to the child's stdin and collects its stdout and stderr until
// it ends. When one of `subjects` (processes the child works against) ends
// first, the child is killed at once and `subject_gone` names it.
ProcessRun finish_process(Child& child, const std::string& input, const Deadline& deadline,
                          const std::vector<pid_t>& subjects = {});
ProcessRun run_process(const SpawnSpec& launch, const std::string& input, const Deadline& deadline,
                       const std::vector<pid_t>& subjects = {});

bool exited_zero(int status);

// "exit status N" or "killed by signal N", for failure messages.
std::string how_it_ended(int status);

// The command that runs the handler: the words of PTZ_HANDLER_EMULATOR, then
// PTZ_HANDLER or the path built with the tests.
std::vector<std::string> handler_command();
// The same for the plain CGI handler, which loads no FastCGI kit:
// PTZ_HANDLER_CGI or the path built with the tests.
std::vector<std::string> cgi_handler_command();
bool handler_is_emulated();

struct CgiLaunch {
    bool fresh_ipc_namespace = false;
    std::optional<mode_t> umask;      // else the test's own
    std::string program;              // a handler binary; else the plain CGI handler
    std::vector<int> ignored_signals; // set to SIG_IGN, as a starter may leave them
    std::vector<std::string> run_as;  // words before the handler's command (setpriv to another account)
    int input_fd = -1;                // the handler's stdin, the caller's to keep; else a pipe
};

// A handler started as a CGI program for `request` (the plain CGI handler
// unless `launch` names another), with `env` (the camera settings) added to
// the request's CGI variables; finish it with
// finish_process(child, request.body, ...).
bool start_cgi(const CgiRequest& request, const std::vector<std::string>& env, Child& child,
               const CgiLaunch& launch = {});

// One whole CGI run of the plain CGI handler.
ProcessRun run_cgi(const CgiRequest& request, const std::vector<std::string>& env,
                   bool fresh_ipc_namespace = false);

struct FcgiHandler {
    pid_t pid = -1;
    std::string socket_path;
    int out = -1, err = -1;
    std::string out_text, err_text; // collected so far
    std::optional<int> status;      // wait status, once it has ended
};

// Starts the handler as a FastCGI responder listening on `socket_path`.
bool start_fcgi_handler(FcgiHandler& handler, const std::string& socket_path,
                        const std::vector<std::string>& env, bool fresh_ipc_namespace = false,
                        const std::vector<int>& ignored_signals = {});

// Collects what the handler wrote to its stdout and stderr so far.
void collect_output(FcgiHandler& handler);

// "" while the handler runs; once it has ended, how (it is reaped then).
std::string handler_gone(FcgiHandler& handler);

// Number of descriptors process `pid` holds now; -1 when it cannot be read.
int open_fd_count(pid_t pid);

// The waits on a process below return "" once it got there, else why not:
// the process ended, or the deadline passed (its step and limit named).

// Until process `pid` sits blocked in system call `number` (a host number: an
// emulated handler makes the same call on the host).
std::string wait_blocked_in(pid_t pid, long number, const Deadline& deadline);

// Until signal `sig` sent to `pid` is no longer pending: it has been taken,
// and any system call it interrupted has returned.
std::string wait_signal_taken(pid_t pid, int sig, const Deadline& deadline);

// Until `pid` is stopped (SIGSTOP).
std::string wait_stopped(pid_t pid, const Deadline& deadline);
