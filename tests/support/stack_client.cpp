#include "stack_client.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if !defined(PTZ_PYTHON) || !defined(PTZ_STACK_PY)
#error "PTZ_PYTHON and PTZ_STACK_PY must name python and stack/stack.py"
#endif

std::vector<std::string> stack_command(const std::vector<std::string>& args)
{
    std::vector<std::string> words = {PTZ_PYTHON, PTZ_STACK_PY};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

bool enter_stack_ipc_namespace(char** argv, std::string& error)
{
    // stack.py marks the process it moved with its process id.
    const char* mark = getenv("PTZ_IPC_NAMESPACE_OF");
    if (mark && std::to_string(getpid()) == mark)
        return true;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        error = std::string("readlink /proc/self/exe: ") + strerror(errno);
        return false;
    }
    self[n] = '\0';
    std::vector<std::string> words = stack_command({"ipc", "--", self});
    for (char** arg = argv + 1; *arg; ++arg)
        words.emplace_back(*arg);
    std::vector<char*> exec_argv;
    for (std::string& w : words)
        exec_argv.push_back(w.data());
    exec_argv.push_back(nullptr);
    execv(exec_argv[0], exec_argv.data());
    error = "cannot run " + words[0] + " " + words[1] + ": " + strerror(errno);
    return false;
}
