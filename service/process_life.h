// What both handler programs, FastCGI and plain CGI, do around their
// request loop: the links to the camera that last for the process, and the
// signals that ask it to stop.
#pragma once

// Maps the camera-information record and opens the zoom queue. A queue that
// cannot be opened is reported once on descriptor 2, and serving goes on:
// every zoom then fails without notice.
void OpenCameraLinks(void);
void CloseCameraLinks(void);

// SIGTERM and SIGUSR1 set g_stopRequested, then call `alsoOnStop` (from the
// signal handler: async-signal-safe calls only; may be null). Not
// restarted: a waiting send or read returns. A stop signal that whoever
// started the process left ignored stays ignored. `startKit` (may be null)
// runs after the dispositions are noted and before the handlers are set:
// the FastCGI kit puts its own handlers over ignored signals too.
void HandleStopSignals(void (*startKit)(void), void (*alsoOnStop)(void));
