// One line on descriptor 2 (the web server's error log), written at once:
// under FastCGI the stdio error stream belongs to the kit.
#pragma once

// "ptz-onvif: " then `what` and `detail` (may be null), then a line end.
void LogLine(const char *what, const char *detail);
