#include "onvif/onvif_request.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "onvif/login.h"
#include "onvif/operations.h"
#include "onvif/settings.h"
#include "onvif/soap_message.h"

static const Fault kNotPost = {"env:Sender", "ter:InvalidArgVal", nullptr, "only POST is served"};
static const Fault kNotSoap = {"env:Sender", "ter:InvalidArgVal", nullptr,
                               "the body must be application/soap+xml"};
static const Fault kNoLength = {"env:Sender", "ter:InvalidArgVal", nullptr, "content length required"};
static const Fault kTooLarge = {"env:Sender", "ter:InvalidArgVal", nullptr, "envelope too large"};
static const Fault kShort = {"env:Sender", "ter:InvalidArgVal", nullptr, "request body incomplete"};
static const Fault kNotAuthorized = {"env:Sender", "ter:NotAuthorized", nullptr, "Sender not Authorized"};
static const Fault kAnswerTooLarge = {"env:Receiver", "ter:Action", nullptr, "the answer does not fit"};

static const char *Var(const OnvifIo &io, const char *name)
{
    const char *value = io.get_var(name);
    return value != nullptr ? value : "";
}

// CONTENT_LENGTH's number, or above the envelope's bound when it is
// larger; false when it gives none.
static bool AnnouncedLength(const OnvifIo &io, size_t *length)
{
    const char *text = Var(io, "CONTENT_LENGTH");
    *length = 0;
    if (*text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (*length <= kMaxEnvelopeBytes) *length = *length * 10 + static_cast<size_t>(*p - '0');
    }
    return true;
}

// Reads what is left of the body and drops it: a web server that finds a
// CGI program's input unread may reset the connection, and the refusal
// would be lost. Never past the body CONTENT_LENGTH announces, nor past
// the envelope's bound: several web servers leave the input open after
// the request, and a read there would wait for good. Without a length, a
// body in a transfer coding is read as far as it comes but never waited
// for; with neither, there is no body.
static void DiscardBody(const OnvifIo &io, size_t alreadyRead)
{
    size_t left = 0, length;
    size_t (*read)(char *, size_t) = io.read_body;
    if (AnnouncedLength(io, &length)) {
        if (length > kMaxEnvelopeBytes) length = kMaxEnvelopeBytes;
        left = length > alreadyRead ? length - alreadyRead : 0;
    } else if (*Var(io, "HTTP_TRANSFER_ENCODING") != '\0') {
        left = kMaxEnvelopeBytes;
        read = io.read_unlengthed;
    }
    char sink[1024];
    while (left > 0) {
        size_t n = read(sink, left < sizeof sink ? left : sizeof sink);
        if (n == 0) return;
        left -= n;
    }
}

static void Refuse(const OnvifIo &io, const Fault &fault, const char *status, size_t alreadyRead = 0)
{
    DiscardBody(io, alreadyRead);
    WriteFault(io, fault, status, nullptr);
}

// The media type alone; parameters (charset, action) may follow.
static bool IsSoap12(const char *contentType)
{
    static const char kType[] = "application/soap+xml";
    size_t n = sizeof kType - 1;
    if (strncasecmp(contentType, kType, n) != 0) return false;
    char after = contentType[n];
    return after == '\0' || after == ';' || after == ' ' || after == '\t';
}

// Reads CONTENT_LENGTH bytes; null when they came, else the fault. *len
// is what it took of the input: all of the body once it tried (a body cut
// short has met the input's end).
static const Fault *ReadBody(const OnvifIo &io, char *body, size_t *len, const char **status)
{
    size_t length;
    *status = "400 Bad Request";
    if (!AnnouncedLength(io, &length)) {
        if (*Var(io, "CONTENT_LENGTH") == '\0') *status = "411 Length Required";
        return &kNoLength;
    }
    if (length > kMaxEnvelopeBytes) {
        *status = "413 Content Too Large";
        return &kTooLarge;
    }
    *len = length;
    for (size_t got = 0; got < length;) {
        size_t n = io.read_body(body + got, length - got);
        if (n == 0) return &kShort;
        got += n;
    }
    return nullptr;
}

// Where the client reached the service: its Host header when that is a
// plain host name or address with a port, else the server's own name.
static void BaseUrl(const OnvifIo &io, char *out, size_t size)
{
    const char *scheme = strcmp(Var(io, "HTTPS"), "on") == 0 ? "https" : "http";
    const char *host = Var(io, "HTTP_HOST");
    bool plain = *host != '\0' && strlen(host) < 200;
    for (const char *p = host; *p != '\0'; ++p)
        if (strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]", *p) == nullptr) plain = false;
    if (plain) snprintf(out, size, "%s://%s", scheme, host);
    else snprintf(out, size, "%s://%.200s:%.10s", scheme, Var(io, "SERVER_NAME"), Var(io, "SERVER_PORT"));
}

// The login, when the service asks for one; true when the request may go on.
static bool LoggedIn(const OnvifIo &io, const SoapMessage &message, int64_t now)
{
    Login login = CheckLogin(message, io, g_settings.usersFile, now);
    if (login == Login::Taken) return true;
    int security = FindChild(message, message.header, Ns::Wsse, "Security");
    bool token = FindChild(message, security, Ns::Wsse, "UsernameToken") >= 0;
    char challenge[512];
    // A refused UsernameToken is answered as the sender's fault; otherwise
    // the client is asked for HTTP Digest.
    if (login == Login::Refused && token) {
        WriteFault(io, kNotAuthorized, "400 Bad Request", nullptr);
    } else if (DigestChallenge(challenge, sizeof challenge, login == Login::Stale, now)) {
        WriteFault(io, kNotAuthorized, "401 Unauthorized", challenge);
    } else {
        WriteFault(io, kNotAuthorized, "401 Unauthorized", nullptr);
    }
    return false;
}

void ServeOnvifRequest(const OnvifIo &io, int64_t now)
{
    static char body[kMaxEnvelopeBytes + 1];
    static SoapMessage message;
    static Answer answer;

    if (strcmp(Var(io, "REQUEST_METHOD"), "POST") != 0) return Refuse(io, kNotPost, "405 Method Not Allowed");
    // A browser can send another page's text/plain form here; it cannot
    // send this type to another site without asking first.
    if (!IsSoap12(Var(io, "CONTENT_TYPE"))) return Refuse(io, kNotSoap, "415 Unsupported Media Type");
    size_t len = 0;
    const char *status;
    if (const Fault *fault = ReadBody(io, body, &len, &status)) return Refuse(io, *fault, status, len);

    bool versionMismatch = false;
    if (const char *bad = ParseSoapEnvelope(body, len, &message, &versionMismatch)) {
        Fault fault = {versionMismatch ? "env:VersionMismatch" : "env:Sender",
                       versionMismatch ? nullptr : "ter:WellFormed", nullptr, bad};
        return WriteFault(io, fault, versionMismatch ? "500 Internal Server Error" : "400 Bad Request", nullptr);
    }

    const XmlElement &operation = message.elements[message.operation];
    const OnvifOperation *row = FindOperation(operation.ns, operation.name);
    bool needsLogin = g_settings.usersFile[0] != '\0' && (row == nullptr || !row->beforeLogin);
    if (needsLogin && !LoggedIn(io, message, now)) return;
    if (row == nullptr) return WriteFault(io, kFaultActionNotSupported, FaultStatus(kFaultActionNotSupported), nullptr);

    char baseUrl[256];
    BaseUrl(io, baseUrl, sizeof baseUrl);
    OnvifRequest request = {&message, message.operation, baseUrl};
    AnswerClear(&answer);
    const Fault *fault = row->handler(request, &answer);
    if (fault == nullptr && answer.overflow) fault = &kAnswerTooLarge;
    if (fault != nullptr) return WriteFault(io, *fault, FaultStatus(*fault), nullptr);
    WriteEnvelope(io, answer);
}
