// The C++ tests' way to the one set-up of stack/stack.py: its IPC
// namespace (the zoom queue's, with msg_max raised to the queue's depth) and
// the command lines that run it.
#pragma once

#include <string>
#include <vector>

// Runs this test program again, the same process, inside an IPC namespace
// of its own (stack.py ipc); returns once it is inside. False, with `error`,
// when it could not be entered. `argv` is main's, untouched.
bool enter_stack_ipc_namespace(char** argv, std::string& error);

// The words that run stack.py with `args` (python, the script, args).
std::vector<std::string> stack_command(const std::vector<std::string>& args);
