// The ONVIF service's request path under libFuzzer: each input is a
// request body (SOAP bodies of the operations in fuzz/corpus-onvif, mutated),
// served whole by ServeOnvifRequest against the recording platform, with
// the service's folders in a private temporary place. Checked after each:
// the answer is a CGI status line, the SOAP content type and a whole
// envelope; a fault of the sender's moved nothing; nothing but a move
// operation reached the camera; a Get operation (what a recorder polls)
// sent the camera nothing at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "onvif/move_timer.h"
#include "onvif/onvif_request.h"
#include "onvif/settings.h"
#include "onvif/soap_message.h"
#include "tests/support/recording_platform.h"

extern char **environ;

static const uint8_t *g_body;
static size_t g_bodyLen, g_bodyRead;
static std::string g_answer;
static std::string g_length;
static CameraInfo g_record;

static const char *GetVar(const char *name)
{
    if (strcmp(name, "REQUEST_METHOD") == 0) return "POST";
    if (strcmp(name, "CONTENT_TYPE") == 0) return "application/soap+xml; charset=utf-8";
    if (strcmp(name, "CONTENT_LENGTH") == 0) return g_length.c_str();
    if (strcmp(name, "HTTP_HOST") == 0) return "127.0.0.1:8080";
    return nullptr;
}

static size_t ReadBody(char *buf, size_t size)
{
    size_t n = g_bodyLen - g_bodyRead < size ? g_bodyLen - g_bodyRead : size;
    memcpy(buf, g_body + g_bodyRead, n);
    g_bodyRead += n;
    return n;
}

static void Write(const char *text, size_t len)
{
    g_answer.append(text, len);
}

static void Fail(const char *what)
{
    fprintf(stderr, "onvif_fuzzer: %s\n--- answer ---\n%s\n", what, g_answer.c_str());
    abort();
}

static char g_folder[] = "/tmp/ptz-onvif-fuzz.XXXXXX";

static void RemoveFolder(void)
{
    std::string command = std::string("rm -rf '") + g_folder + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "onvif_fuzzer: could not remove %s\n", g_folder);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A continuous move's timer is this program again, marked: it is the
    // timer then, and fuzzes nothing.
    if (getenv(kTimerMark) != nullptr) {
        ReadOnvifSettings();
        _exit(RunMoveTimer());
    }
    if (mkdtemp(g_folder) == nullptr) abort();
    atexit(RemoveFolder);
    snprintf(g_settings.stateDir, sizeof g_settings.stateDir, "%s/state", g_folder);
    snprintf(g_settings.runDir, sizeof g_settings.runDir, "%s/run", g_folder);
    setenv("PTZ_ONVIF_STATE_DIR", g_settings.stateDir, 1);
    setenv("PTZ_ONVIF_RUN_DIR", g_settings.runDir, 1);
    KeepStartEnvironment(environ);
    return 0;
}

static bool IsMove(const std::string &event)
{
    return event.rfind("conf pt.action.move.absolute=", 0) == 0 || event.rfind("conf lens.zoom_", 0) == 0 ||
           event.rfind("zoom ", 0) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ResetPlatform(&g_record);
    g_record = CameraInfo{};
    g_record.panPos = static_cast<int32_t>(size * 1009 % 64000);
    g_body = data;
    g_bodyLen = size;
    g_bodyRead = 0;
    g_length = std::to_string(size);
    g_answer.clear();
    const OnvifIo io = {GetVar, ReadBody, ReadBody, Write};
    ServeOnvifRequest(io, 1797516128);

    static const char kType[] = "Content-Type: application/soap+xml; charset=utf-8\r\n";
    static const char kEnd[] = "</env:Body></env:Envelope>\n";
    if (g_answer.rfind("Status: ", 0) != 0 || g_answer.find(kType) == std::string::npos)
        Fail("no status line or no SOAP content type");
    if (g_answer.size() < sizeof kEnd || g_answer.compare(g_answer.size() - (sizeof kEnd - 1), sizeof kEnd - 1, kEnd) != 0)
        Fail("the envelope is not whole");
    bool ok = g_answer.rfind("Status: 200 OK\r\n", 0) == 0;
    if (ok == (g_answer.find("<env:Fault>") != std::string::npos)) Fail("200 with a fault, or a fault without its status");
    // The sender's faults (4xx) come before anything is sent; the
    // camera's own (5xx) may come after part of a move went out.
    bool senders = g_answer.rfind("Status: 4", 0) == 0;
    for (const std::string &event : g_platformRecord.events) {
        if (!IsMove(event)) Fail(("an unknown camera call: " + event).c_str());
        if (senders) Fail("a refused request moved the camera");
    }
    if (size > kMaxEnvelopeBytes && !g_platformRecord.events.empty()) Fail("an envelope over the bound reached the camera");
    // What was asked, read as the service read it.
    static SoapMessage asked;
    bool mismatch;
    if (!g_platformRecord.events.empty() &&
        ParseSoapEnvelope(reinterpret_cast<const char *>(data), size, &asked, &mismatch) == nullptr &&
        strncmp(asked.elements[asked.operation].name, "Get", 3) == 0)
        Fail(("a Get operation reached the camera: " + g_platformRecord.events.front()).c_str());
    return 0;
}
