// The answer to a request, written by our code from fixed texts: every
// value that comes from a request, a file or the camera is escaped on the
// way in. Built whole in a buffer, so that a fault found half-way replaces
// what was written, and a value that does not fit is an error, never a cut.
#pragma once

#include <cstddef>

#include "onvif/onvif_io.h"

inline constexpr size_t kMaxAnswerBytes = 32 * 1024;

struct Answer {
    char text[kMaxAnswerBytes];
    size_t len;
    bool overflow; // something did not fit: the answer is not to be sent
};

void AnswerClear(Answer *answer);
// Text known to be markup of ours.
void AnswerPut(Answer *answer, const char *text);
// Text from anywhere else, escaped for an element or an attribute.
void AnswerPutEscaped(Answer *answer, const char *text, size_t len);
void AnswerPutEscaped(Answer *answer, const char *text);
// A real number as xs:float takes it: plain decimals.
void AnswerPutNumber(Answer *answer, double value);
void AnswerPutInt(Answer *answer, long value);

// What the service answers when it does not do what was asked: the SOAP
// code, up to two nested subcodes (ONVIF's error namespace, ter:) and a
// reason for people.
struct Fault {
    const char *code;    // "env:Sender" or "env:Receiver" or "env:VersionMismatch"
    const char *subcode; // e.g. "ter:InvalidArgVal"; may be null
    const char *detail;  // e.g. "ter:NoProfile"; may be null
    const char *reason;
};

// The whole HTTP answer: a CGI Status line, the SOAP content type and the
// envelope around `body` (the operation's response element).
void WriteEnvelope(const OnvifIo &io, const Answer &body);
// A fault's envelope. `status` is the HTTP status line's text; `extraHeader`
// (may be null) is one more header line with its CR LF, e.g. a login
// challenge.
void WriteFault(const OnvifIo &io, const Fault &fault, const char *status, const char *extraHeader);
// The HTTP status a fault goes with: 400 for the sender's, 500 otherwise.
const char *FaultStatus(const Fault &fault);
