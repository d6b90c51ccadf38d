// The C++ tests' way to the servers of stack/stack.py: the command lines
// that run it (as a program: its first line names the interpreter).
#pragma once

#include <string>
#include <vector>

// The words that run stack.py with `args`.
std::vector<std::string> stack_command(const std::vector<std::string>& args);
