/*
 * Writes one log line to standard error as a single writev of four pieces: the program prefix, the
 * message, the detail and a line end. Any write failure is ignored.
 */
#include "onvif/log_line.h"

#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

void LogLine(const char *what, const char *detail)
{
    static const char kWho[] = "ptz-onvif: ";
    if (detail == nullptr) detail = "";
    struct iovec parts[] = {
        {const_cast<char *>(kWho), sizeof kWho - 1},
        {const_cast<char *>(what), strlen(what)},
        {const_cast<char *>(detail), strlen(detail)},
        {const_cast<char *>("\n"), 1},
    };
    (void)!writev(STDERR_FILENO, parts, 4);
}
