/*
 * Builds the command that runs stack.py: its path from PTZ_STACK_PY, then the caller's arguments.
 */
#include "stack_client.h"

#ifndef PTZ_STACK_PY
#error "PTZ_STACK_PY must name stack/stack.py"
#endif

std::vector<std::string> stack_command(const std::vector<std::string>& args)
{
    std::vector<std::string> words = {PTZ_STACK_PY};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}
