/*
 * Serves a request made up in memory through ServeOnvifRequest: Serve points the file-level
 * g_exchange at one exchange for the length of the call, and GetVar, ReadBody and Write read its
 * variables, hand out its body and collect the answer from it. SetUp gives each test a fresh
 * temporary folder holding the state and run folders, puts them in the settings and the
 * environment, and keeps that environment for a move timer. TearDown first waits out any move
 * timer still running and only then removes the folder. Post fills in the CGI variables of a SOAP
 * 1.2 POST, and Envelope and Operation build the body.
 */
#include "tests/onvif/unit/onvif_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/file.h>
#include <unistd.h>

#include "onvif/move_state.h"
#include "onvif/move_timer.h"
#include "onvif/onvif_request.h"
#include "onvif/run_files.h"
#include "onvif/settings.h"

extern char **environ;

static OnvifExchange *g_exchange;

static const char *GetVar(const char *name)
{
    auto found = g_exchange->vars.find(name);
    return found == g_exchange->vars.end() ? nullptr : found->second.c_str();
}

static size_t ReadBody(char *buf, size_t size)
{
    // Hands out at most `size` bytes from where the last read stopped, so repeated reads walk the
    // body and return 0 once it is used up; e.g. a 10-byte body with 8 read and size 4 gives n =
    // 2.
    size_t n = std::min(size, g_exchange->body.size() - g_exchange->bodyRead);
    memcpy(buf, g_exchange->body.data() + g_exchange->bodyRead, n);
    g_exchange->bodyRead += n;
    return n;
}

static void Write(const char *text, size_t len)
{
    g_exchange->answer.append(text, len);
}

std::string Envelope(const std::string &operation, const std::string &header)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">" +
           (header.empty() ? std::string() : "<s:Header>" + header + "</s:Header>") + "<s:Body>" + operation +
           "</s:Body></s:Envelope>";
}

std::string Operation(const std::string &service, const std::string &name, const std::string &inside)
{
    // Any service other than "ptz" or "media" gets the device namespace.
    std::string ns = service == "ptz"     ? "http://www.onvif.org/ver20/ptz/wsdl"
                     : service == "media" ? "http://www.onvif.org/ver10/media/wsdl"
                                          : "http://www.onvif.org/ver10/device/wsdl";
    return "<" + name + " xmlns=\"" + ns + "\">" + inside + "</" + name + ">";
}

void OnvifTest::SetUp()
{
    // The platform is reset around this fixture's `record`, which the tests then change to set
    // what the camera reports.
    ResetPlatform(&record);
    char templ[] = "/tmp/ptz-onvif-unit.XXXXXX";
    // mkdtemp fills in the XXXXXX of `templ` in place; on failure the ASSERT ends SetUp before
    // `folder` or the settings are set.
    ASSERT_NE(mkdtemp(templ), nullptr);
    folder = templ;
    snprintf(g_settings.stateDir, sizeof g_settings.stateDir, "%s/state", folder.c_str());
    snprintf(g_settings.runDir, sizeof g_settings.runDir, "%s/run", folder.c_str());
    g_settings.usersFile[0] = '\0';
    // A continuous move's timer is this program again: it reads these.
    setenv("PTZ_ONVIF_STATE_DIR", g_settings.stateDir, 1);
    setenv("PTZ_ONVIF_RUN_DIR", g_settings.runDir, 1);
    // Kept after the two setenv calls so the saved environment already holds both folders.
    KeepStartEnvironment(environ);
    // One clock for the whole test, so every request in it is checked against the same time.
    now = time(nullptr);
}

// A continuous move's timer, a process of its own, may still be at work in
// the run folder: its deadline cleared, it ends at its next tick; its lock
// then free and the moves' lock taken once more, it has written its last.
static void EndMoveTimer(void)
{
    MoveLock lock;
    if (!LockMoves(&lock)) return;
    lock.state.timerDeadlineNs = 0;
    UnlockMoves(&lock);
    int timer = OpenRunFile("timer");
    if (timer < 0) return;
    // Blocks until the timer process lets go of its lock on this file; close drops this process's
    // lock again.
    flock(timer, LOCK_EX);
    close(timer);
    if (LockMoves(&lock)) UnlockMoves(&lock);
}

void OnvifTest::TearDown()
{
    // The timer goes first, so it cannot write into the folder while it is being removed.
    EndMoveTimer();
    std::string command = "rm -rf '" + folder + "'";
    ASSERT_EQ(system(command.c_str()), 0);
}

std::string OnvifTest::Serve(OnvifExchange exchange)
{
    // g_exchange points at the by-value parameter only during the call and is cleared after, so no
    // callback can reach a dead exchange.
    g_exchange = &exchange;
    // Both body-reading slots use ReadBody.
    const OnvifIo io = {GetVar, ReadBody, ReadBody, Write};
    ServeOnvifRequest(io, now);
    g_exchange = nullptr;
    return exchange.answer;
}

std::string OnvifTest::Post(const std::string &body, const std::map<std::string, std::string> &more)
{
    OnvifExchange exchange;
    exchange.vars = {{"REQUEST_METHOD", "POST"},
                     {"CONTENT_TYPE", "application/soap+xml; charset=utf-8"},
                     {"CONTENT_LENGTH", std::to_string(body.size())},
                     {"HTTP_HOST", "192.0.2.7:8080"},
                     {"REQUEST_URI", "/onvif/ptz_service"}};
    // Entries in `more` override the defaults; an empty value stays set as an empty variable
    // rather than being removed.
    for (const auto &[name, value] : more) exchange.vars[name] = value;
    exchange.body = body;
    return Serve(exchange);
}

std::string StatusOf(const std::string &answer)
{
    static const char kStatus[] = "Status: ";
    // An answer not starting with "Status: " gives "none"; otherwise the three characters after
    // it.
    if (answer.compare(0, sizeof kStatus - 1, kStatus) != 0) return "none";
    return answer.substr(sizeof kStatus - 1, 3);
}
