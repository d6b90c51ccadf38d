// A request's input and output as each program form gets them, shared by
// every front to the camera (ptz-handler, ptz-onvif and their CGI forms):
// through the FastCGI kit, or standard input and output.
#pragma once

#include <cstddef>

// The FastCGI kit: after each accept the request's CGI variables are the
// process environment, its body is the kit's stdin, the answer its stdout.
const char *KitRequestVariable(const char *name);
size_t KitReadBody(char *buf, size_t size);
// The same for a body no length announced: as KitReadBody under FastCGI,
// whose stream always ends; run as a CGI program, 0 when nothing arrives
// within kUnlengthedBodyWaitMs (request_io.h).
size_t KitReadUnlengthedBody(char *buf, size_t size);
void KitWrite(const char *text, size_t len);
// The stop signals with the kit started in between (HandleStopSignals), and
// the alarm that interrupts an accept a stop landed just before.
void HandleStopSignalsWithKit(void);
// The kit's accept: below zero when no further request will come.
int KitAccept(void);

// A plain CGI program: the environment, standard input (a signal that is
// no stop does not end it early) and standard output. SIGPIPE is ignored:
// a web server that closed the answer's pipe must not end a request half
// done.
const char *CgiRequestVariable(const char *name);
size_t CgiReadBody(char *buf, size_t size);
// The same for a body no length announced: 0 when nothing arrives within
// kUnlengthedBodyWaitMs (request_io.h): a web server may leave the input
// open and never send the body.
size_t CgiReadUnlengthedBody(char *buf, size_t size);
// True once descriptor `fd` has input, or its end, within
// kUnlengthedBodyWaitMs; false when nothing comes or a stop is asked for.
bool InputArrives(int fd);
void CgiWrite(const char *text, size_t len);
void IgnoreBrokenPipe(void);
