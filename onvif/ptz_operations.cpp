// The PTZ service's moves, its status, its presets and home position.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "onvif/device_facts.h"
#include "onvif/move_state.h"
#include "onvif/move_timer.h"
#include "onvif/operations.h"
#include "onvif/preset_store.h"
#include "onvif/ptz_camera.h"

#define SPACES "http://www.onvif.org/ver10/tptz/"

// Faults are static constants returned by address, so a handler hands back a pointer and never
// frees it. A null return from any handler here means success.
static const Fault kInvalidPosition = {"env:Sender", "ter:InvalidArgVal", "ter:InvalidPosition",
                                       "the position is outside the space"};
static const Fault kInvalidTranslation = {"env:Sender", "ter:InvalidArgVal", "ter:InvalidTranslation",
                                          "the translation is outside the space"};
static const Fault kInvalidVelocity = {"env:Sender", "ter:InvalidArgVal", "ter:InvalidVelocity",
                                       "the velocity is outside the space"};
static const Fault kSpaceNotSupported = {"env:Sender", "ter:InvalidArgVal", "ter:SpaceNotSupported",
                                         "the space is not supported"};
static const Fault kBadArgument = {"env:Sender", "ter:InvalidArgVal", nullptr, "an argument is not valid"};
// SendMove sends pan and tilt before zoom, so this fault can come after the pan and tilt of the
// same request have already gone out.
static const Fault kZoomBusy = {"env:Receiver", "ter:Action", nullptr,
                                "the camera's zoom queue is full: the zoom was not sent"};
static const Fault kNoPreset = {"env:Sender", "ter:InvalidArgVal", "ter:NoToken", "no such preset"};
static const Fault kPresetExists = {"env:Sender", "ter:InvalidArgVal", "ter:PresetExist",
                                    "another preset has that name"};
static const Fault kBadPresetName = {"env:Sender", "ter:InvalidArgVal", "ter:InvalidPresetName",
                                     "a preset name is 1 to 64 bytes without control characters"};
static const Fault kTooManyPresets = {"env:Receiver", "ter:Action", "ter:TooManyPresets",
                                      "the camera holds no more presets"};
static const Fault kNotStored = {"env:Receiver", "ter:Action", nullptr, "the presets could not be stored"};
// ContinuousMove returns this only after it has cleared the deadline, halted pan and tilt and
// stopped the zoom, so the head is not left running with no end set.
static const Fault kNoTimer = {"env:Receiver", "ter:Action", nullptr,
                               "the move's timeout could not be set: the head was halted"};

// Every operation calls this first. A missing ProfileToken is a missing-argument fault, and any
// token other than kProfileToken means no such profile. It returns null only for the one profile.
const Fault *CheckProfileToken(const OnvifRequest &request)
{
    size_t len;
    const char *token = ChildText(request, "ProfileToken", &len);
    if (token == nullptr) return &kFaultMissingArgument;
    return TextIs(token, len, kProfileToken) ? nullptr : &kFaultNoProfile;
}

// An xs:float in plain decimal or exponent form; nothing else (no inf, nan
// or hexadecimal, which strtod would take).
static bool ParseReal(const char *text, double *value)
{
    // A null, empty or over-long text is refused before strtod sees it.
    if (text == nullptr || *text == '\0' || strlen(text) > 32) return false;
    // Only digits, signs, the point and e or E may appear, so "inf", "nan" and "0x..." are refused
    // here. Malformed mixes such as "1e" or "--1" pass this filter, but strtod then stops early,
    // so the end test below refuses them.
    for (const char *p = text; *p != '\0'; ++p)
        if (strchr("0123456789+-.eE", *p) == nullptr) return false;
    char *end;
    *value = strtod(text, &end);
    // strtod returns an infinite value on overflow, for example "1e400". isfinite turns that into
    // a refusal.
    return *end == '\0' && std::isfinite(*value);
}

// The flags tell which parts the request named. ReadVector sets an absent part's value to 0, and
// the range checks in the move operations rely on that.
struct Vector {
    bool hasPanTilt, hasZoom;
    double pan, tilt, zoom;
};

// The PanTilt and Zoom inside `element` (Position, Translation, Velocity):
// each in the space of that kind, or none named.
static const Fault *ReadVector(const OnvifRequest &request, const char *element, const char *kind, Vector *v)
{
    const SoapMessage &message = *request.message;
    int parent = FindChild(message, request.operation, Ns::Other, element);
    // The vector is reset before any return, so a caller sees zeros and no flags even on a fault.
    v->hasPanTilt = v->hasZoom = false;
    v->pan = v->tilt = v->zoom = 0.0;
    if (parent < 0) return &kFaultMissingArgument;
    int panTilt = FindChild(message, parent, Ns::Other, "PanTilt");
    int zoom = FindChild(message, parent, Ns::Other, "Zoom");
    char panTiltSpace[96], zoomSpace[96];
    // For kind "Velocity" this builds the SPACES prefix plus "PanTiltSpaces/VelocityGenericSpace".
    // Each element accepts only the generic space of its own kind.
    snprintf(panTiltSpace, sizeof panTiltSpace, SPACES "PanTiltSpaces/%sGenericSpace", kind);
    snprintf(zoomSpace, sizeof zoomSpace, SPACES "ZoomSpaces/%sGenericSpace", kind);
    if (panTilt >= 0) {
        const char *space = AttributeValue(message, panTilt, "space");
        // A missing space attribute is taken as the generic space. Any other URI is refused, even
        // a valid space of another kind.
        if (space != nullptr && strcmp(space, panTiltSpace) != 0) return &kSpaceNotSupported;
        // Both x and y are required. A missing attribute comes back null, which ParseReal refuses.
        if (!ParseReal(AttributeValue(message, panTilt, "x"), &v->pan) ||
            !ParseReal(AttributeValue(message, panTilt, "y"), &v->tilt))
            return &kBadArgument;
        v->hasPanTilt = true;
    }
    if (zoom >= 0) {
        const char *space = AttributeValue(message, zoom, "space");
        if (space != nullptr && strcmp(space, zoomSpace) != 0) return &kSpaceNotSupported;
        if (!ParseReal(AttributeValue(message, zoom, "x"), &v->zoom)) return &kBadArgument;
        v->hasZoom = true;
    }
    // A Position, Translation or Velocity element with neither child counts as a missing argument.
    return v->hasPanTilt || v->hasZoom ? nullptr : &kFaultMissingArgument;
}

// An xs:duration of days, hours, minutes and seconds ("PT1.5S",
// "PT1M", "P0DT0H0M5S"), in nanoseconds; false for anything else.
bool ParseDuration(const char *text, size_t len, int64_t *ns)
{
    // The text must start with P. "P1D" is the shortest accepted form.
    if (len < 3 || len > 40 || text[0] != 'P') return false;
    double total = 0.0;
    bool inTime = false, any = false;
    const char *order = "DHMS";
    const char *p = text + 1, *end = text + len;
    while (p < end) {
        // T is taken only once. A second T falls through to the number scan, finds no digits and
        // fails.
        if (*p == 'T' && !inTime) {
            inTime = true;
            ++p;
            continue;
        }
        const char *start = p;
        while (p < end && ((*p >= '0' && *p <= '9') || *p == '.')) ++p;
        // It fails when there is no number, or when the number runs to the end with no unit after
        // it.
        if (p == start || p == end) return false;
        char number[24];
        size_t n = static_cast<size_t>(p - start);
        if (n >= sizeof number) return false;
        memcpy(number, start, n);
        number[n] = '\0';
        double value;
        if (!ParseReal(number, &value)) return false;
        // The search covers only the units not yet used, so each unit appears at most once and in
        // D, H, M, S order. In "PT5S1M" nothing remains after S, so M fails.
        const char *unit = strchr(order, *p);
        // Units in order, days before the T, the rest after it.
        if (unit == nullptr || (*p == 'D') == inTime) return false;
        order = unit + 1;
        static const double kSeconds[] = {86400.0, 3600.0, 60.0, 1.0};
        total += value * kSeconds[unit - "DHMS"];
        any = true;
        ++p;
    }
    // The total is capped at 1e6 seconds, which keeps the nanosecond count far inside int64. For
    // example, "PT1M30S" sums 60 + 30 = 90 s, giving 90e9 ns.
    if (!any || total > 1e6) return false;
    *ns = static_cast<int64_t>(total * 1e9);
    return true;
}

// Sends what `v` moves, under the moves' lock; a pending continuous move's
// end is dropped (a new move replaces it).
static const Fault *SendMove(MoveLock *lock, const Vector &to)
{
    // One timestamp serves both parts of the move.
    int64_t now = MonotonicNs();
    // ContinuousMove arms its timer only after this call, so its own new deadline is not lost
    // here.
    lock->state.timerDeadlineNs = 0;
    if (to.hasPanTilt) {
        SendPanTilt(to.pan, to.tilt);
        lock->state.panTiltSentNs = now;
    }
    if (to.hasZoom) {
        // On a full zoom queue the pan and tilt have already been sent and stamped, while
        // zoomSentNs keeps its old value.
        if (!SendZoom(to.zoom)) return &kZoomBusy;
        lock->state.zoomSentNs = now;
    }
    return nullptr;
}

// Runs SendMove under the moves' lock. If the lock cannot be taken, nothing is sent. The lock is
// released on both the success and the fault path.
static const Fault *Move(const Vector &to)
{
    MoveLock lock;
    if (!LockMoves(&lock)) return &kFaultStateUnavailable;
    const Fault *fault = SendMove(&lock, to);
    UnlockMoves(&lock);
    return fault;
}

// Writes a self-closing element, for example "<tptz:StopResponse/>".
static void EmptyResponse(Answer *answer, const char *name)
{
    AnswerPut(answer, "<tptz:");
    AnswerPut(answer, name);
    AnswerPut(answer, "/>");
}

// The Speed argument of the moves is not read: the camera has one speed,
// and the node declares no speed space.
const Fault *AbsoluteMove(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    Vector to;
    if (const Fault *fault = ReadVector(request, "Position", "Position", &to)) return fault;
    // Only the parts the request named are checked: pan and tilt against [-1, 1], zoom against [0,
    // 1]. ParseReal has already refused NaN.
    if ((to.hasPanTilt && !InPanTiltRange(to.pan, to.tilt)) || (to.hasZoom && !InZoomRange(to.zoom)))
        return &kInvalidPosition;
    if (const Fault *fault = Move(to)) return fault;
    EmptyResponse(answer, "AbsoluteMoveResponse");
    return nullptr;
}

static bool InUnitRange(double value)
{
    return value >= -1.0 && value <= 1.0;
}

const Fault *RelativeMove(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    Vector by;
    if (const Fault *fault = ReadVector(request, "Translation", "Translation", &by)) return fault;
    // All three values are checked, including absent ones, which ReadVector left at 0. A zoom
    // translation may be negative, so [-1, 1] holds for zoom too.
    if (!InUnitRange(by.pan) || !InUnitRange(by.tilt) || !InUnitRange(by.zoom)) return &kInvalidTranslation;
    RecordCounts counts;
    // A translation is applied to the current position, so the record is read before anything is
    // sent.
    if (!ReadRecord(&counts)) return &kFaultCameraUnavailable;
    // Pan wraps and tilt and zoom are clamped. For example, pan 0.8 translated by 0.5 gives 1.3,
    // which wraps to -0.7.
    PtzPosition target = Translated(PositionFromCounts(counts.pan, counts.tilt, counts.zoom), by.pan, by.tilt, by.zoom);
    // Only the parts the request named are sent. The other computed values are ignored.
    Vector to = {by.hasPanTilt, by.hasZoom, target.pan, target.tilt, target.zoom};
    if (const Fault *fault = Move(to)) return fault;
    EmptyResponse(answer, "RelativeMoveResponse");
    return nullptr;
}

const Fault *ContinuousMove(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    Vector velocity;
    if (const Fault *fault = ReadVector(request, "Velocity", "Velocity", &velocity)) return fault;
    if (!InUnitRange(velocity.pan) || !InUnitRange(velocity.tilt) || !InUnitRange(velocity.zoom))
        return &kInvalidVelocity;
    // Without a Timeout element the default applies. A Timeout that is given must parse and fall
    // between the minimum and maximum, or the request fails.
    int64_t timeout = kDefaultMoveTimeoutNs;
    size_t len;
    const char *timeoutText = ChildText(request, "Timeout", &len);
    if (timeoutText != nullptr &&
        (!ParseDuration(timeoutText, len, &timeout) || timeout < kMinMoveTimeoutNs || timeout > kMaxMoveTimeoutNs))
        return &kBadArgument;
    RecordCounts counts;
    // The current position is needed both for the target and for halting pan and tilt if the timer
    // cannot be armed.
    if (!ReadRecord(&counts)) return &kFaultCameraUnavailable;
    PtzPosition from = PositionFromCounts(counts.pan, counts.tilt, counts.zoom);
    PtzPosition target = ContinuousTarget(from, velocity.pan, velocity.tilt, velocity.zoom);

    MoveLock lock;
    if (!LockMoves(&lock)) return &kFaultStateUnavailable;
    // A zero zoom velocity sends no zoom target. The zoom is stopped on the next line instead,
    // still under the lock.
    Vector to = {velocity.hasPanTilt, velocity.hasZoom && velocity.zoom != 0.0, target.pan, target.tilt, target.zoom};
    const Fault *fault = SendMove(&lock, to);
    if (velocity.hasZoom && velocity.zoom == 0.0) StopZoom();
    // The deadline is now plus the timeout, and the timer is armed only when the move itself was
    // sent.
    if (fault == nullptr && !ArmMoveTimer(&lock, MonotonicNs() + timeout)) {
        lock.state.timerDeadlineNs = 0;
        // The counts are those read before the move, so the head is halted from that earlier
        // position.
        HaltPanTilt(counts);
        StopZoom();
        fault = &kNoTimer;
    }
    UnlockMoves(&lock);
    if (fault != nullptr) return fault;
    EmptyResponse(answer, "ContinuousMoveResponse");
    return nullptr;
}

static bool BooleanArgument(const OnvifRequest &request, const char *name, bool fallback)
{
    size_t len;
    const char *text = ChildText(request, name, &len);
    if (text == nullptr) return fallback;
    // Only "true" and "1" count as true. Any other text, such as "TRUE", is false, and an absent
    // element gives the fallback.
    return TextIs(text, len, "true") || TextIs(text, len, "1");
}

const Fault *Stop(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    // Both parts default to true, so an empty Stop halts everything.
    bool panTilt = BooleanArgument(request, "PanTilt", true);
    bool zoom = BooleanArgument(request, "Zoom", true);
    MoveLock lock;
    if (!LockMoves(&lock)) return &kFaultStateUnavailable;
    // The continuous move's deadline is cleared only when both parts stop. A Stop of one part
    // leaves it set.
    if (panTilt && zoom) lock.state.timerDeadlineNs = 0;
    int64_t now = MonotonicNs();
    RecordCounts counts;
    // The record is read under the lock because HaltPanTilt needs the current counts.
    bool haveRecord = ReadRecord(&counts);
    // If the record cannot be read, the zoom is still stopped, and the fault is returned only
    // after unlocking.
    if (panTilt && haveRecord) {
        HaltPanTilt(counts);
        lock.state.panTiltSentNs = now;
    }
    if (zoom) {
        StopZoom();
        lock.state.zoomSentNs = now;
    }
    UnlockMoves(&lock);
    if (panTilt && !haveRecord) return &kFaultCameraUnavailable;
    EmptyResponse(answer, "StopResponse");
    return nullptr;
}

// Writes one position in the Position generic spaces. The same element name opens and closes it:
// "Position" in the status, "PTZPosition" in presets.
static void PutPosition(Answer *answer, const char *element, const PtzPosition &position)
{
    AnswerPut(answer, "<tt:");
    AnswerPut(answer, element);
    AnswerPut(answer, "><tt:PanTilt x=\"");
    AnswerPutNumber(answer, position.pan);
    AnswerPut(answer, "\" y=\"");
    AnswerPutNumber(answer, position.tilt);
    AnswerPut(answer, "\" space=\"" SPACES "PanTiltSpaces/PositionGenericSpace\"/><tt:Zoom x=\"");
    AnswerPutNumber(answer, position.zoom);
    AnswerPut(answer, "\" space=\"" SPACES "ZoomSpaces/PositionGenericSpace\"/></tt:");
    AnswerPut(answer, element);
    AnswerPut(answer, ">");
}

static void PutUtcTime(Answer *answer)
{
    // The time is written in UTC to the second, in the form year-month-dayThour:minute:secondZ.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    AnswerPut(answer, text);
}

// Reads the record and never stops the zoom: recorders poll this.
const Fault *GetStatus(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    RecordCounts counts;
    MoveStatus status;
    // Position and moving flags come from one call, so the two describe the same reading.
    if (!ReadMoveStatus(&counts, &status)) return &kFaultCameraUnavailable;
    AnswerPut(answer, "<tptz:GetStatusResponse><tptz:PTZStatus>");
    PutPosition(answer, "Position", PositionFromCounts(counts.pan, counts.tilt, counts.zoom));
    AnswerPut(answer, "<tt:MoveStatus><tt:PanTilt>");
    AnswerPut(answer, status.panTilt ? "MOVING" : "IDLE");
    AnswerPut(answer, "</tt:PanTilt><tt:Zoom>");
    AnswerPut(answer, status.zoom ? "MOVING" : "IDLE");
    AnswerPut(answer, "</tt:Zoom></tt:MoveStatus><tt:UtcTime>");
    PutUtcTime(answer);
    AnswerPut(answer, "</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>");
    return nullptr;
}

const Fault *GetPresets(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    PresetFile file;
    // The file is opened read-only. If opening fails, nothing has been written to the answer.
    if (!OpenPresets(&file, false)) return &kFaultStateUnavailable;
    AnswerPut(answer, "<tptz:GetPresetsResponse>");
    for (size_t i = 0; i < file.table.count; ++i) {
        const Preset &preset = file.table.presets[i];
        AnswerPut(answer, "<tptz:Preset token=\"");
        // Token and name are escaped because clients set names through SetPreset.
        AnswerPutEscaped(answer, preset.token);
        AnswerPut(answer, "\"><tt:Name>");
        AnswerPutEscaped(answer, preset.name);
        AnswerPut(answer, "</tt:Name>");
        PutPosition(answer, "PTZPosition", preset.position);
        AnswerPut(answer, "</tptz:Preset>");
    }
    AnswerPut(answer, "</tptz:GetPresetsResponse>");
    ClosePresets(&file);
    return nullptr;
}

static bool FitsPresetName(const char *name, size_t len)
{
    // Names are 1 to kMaxPresetNameBytes bytes. Control bytes and DEL are refused, and bytes of
    // 0x80 and above pass, with the cast keeping them from testing as negative.
    if (len == 0 || len > kMaxPresetNameBytes) return false;
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) return false;
    return true;
}

// An absent or empty token creates a preset, while a given token must name an existing one. Every
// fault return comes before the table is changed, so a refused request leaves it as read.
static const Fault *ChangePreset(const OnvifRequest &request, const PtzPosition &here, PresetTable *table,
                                 Preset **changed)
{
    size_t nameLen, tokenLen;
    const char *name = ChildText(request, "PresetName", &nameLen);
    const char *token = ChildText(request, "PresetToken", &tokenLen);
    if (name != nullptr && !FitsPresetName(name, nameLen)) return &kBadPresetName;
    Preset *preset = nullptr;
    if (token != nullptr && tokenLen > 0) {
        for (size_t i = 0; i < table->count; ++i)
            if (TextIs(token, tokenLen, table->presets[i].token)) preset = &table->presets[i];
        if (preset == nullptr) return &kNoPreset;
    }
    if (name != nullptr) {
        for (size_t i = 0; i < table->count; ++i)
            if (&table->presets[i] != preset && TextIs(name, nameLen, table->presets[i].name)) return &kPresetExists;
    }
    if (preset == nullptr) {
        // A new preset takes the next slot, is zeroed, and gets token "preset_N" from the
        // incremented nextToken. With nextToken 3 that is "preset_4". Removal never lowers
        // nextToken, so tokens are not reissued.
        if (table->count >= kMaxPresets) return &kTooManyPresets;
        preset = &table->presets[table->count++];
        memset(preset, 0, sizeof *preset);
        snprintf(preset->token, sizeof preset->token, "preset_%u", ++table->nextToken);
        // A new preset with no name is named after its token.
        if (name == nullptr) memcpy(preset->name, preset->token, sizeof preset->token);
    }
    if (name != nullptr) {
        // FitsPresetName has bounded nameLen, and the name is terminated after its last byte.
        memcpy(preset->name, name, nameLen);
        preset->name[nameLen] = '\0';
    }
    // The position is overwritten even for an existing preset, so setting a known token moves it
    // to the current place.
    preset->position = here;
    *changed = preset;
    return nullptr;
}

const Fault *SetPreset(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    RecordCounts counts;
    // The preset stores where the head is now, read before the file is opened for writing.
    if (!ReadRecord(&counts)) return &kFaultCameraUnavailable;
    PtzPosition here = PositionFromCounts(counts.pan, counts.tilt, counts.zoom);
    PresetFile file;
    if (!OpenPresets(&file, true)) return &kFaultStateUnavailable;
    Preset *preset = nullptr;
    const Fault *fault = ChangePreset(request, here, &file.table, &preset);
    // If saving fails, the request returns kNotStored and writes no response.
    if (fault == nullptr && !SavePresets(&file)) fault = &kNotStored;
    if (fault == nullptr) {
        AnswerPut(answer, "<tptz:SetPresetResponse><tptz:PresetToken>");
        AnswerPutEscaped(answer, preset->token);
        AnswerPut(answer, "</tptz:PresetToken></tptz:SetPresetResponse>");
    }
    // Closed on every path after a successful open. The token was written into the answer before
    // this.
    ClosePresets(&file);
    return fault;
}

// The preset named by the request's PresetToken.
static const Fault *FindRequestedPreset(const OnvifRequest &request, PresetTable *table, Preset **preset)
{
    size_t len;
    const char *token = ChildText(request, "PresetToken", &len);
    // A missing token is a missing-argument fault, and a token matching no preset is kNoPreset.
    if (token == nullptr) return &kFaultMissingArgument;
    for (size_t i = 0; i < table->count; ++i) {
        if (TextIs(token, len, table->presets[i].token)) {
            *preset = &table->presets[i];
            return nullptr;
        }
    }
    return &kNoPreset;
}

static const Fault *MoveTo(const PtzPosition &position)
{
    // A preset or home moves all three parts.
    Vector to = {true, true, position.pan, position.tilt, position.zoom};
    return Move(to);
}

const Fault *GotoPreset(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    PresetFile file;
    if (!OpenPresets(&file, false)) return &kFaultStateUnavailable;
    Preset *preset = nullptr;
    const Fault *fault = FindRequestedPreset(request, &file.table, &preset);
    // The position is copied out so the move uses no pointer into the table after ClosePresets.
    // The file is closed before the head moves.
    PtzPosition position = preset != nullptr ? preset->position : PtzPosition{};
    ClosePresets(&file);
    if (fault == nullptr) fault = MoveTo(position);
    if (fault == nullptr) EmptyResponse(answer, "GotoPresetResponse");
    return fault;
}

const Fault *RemovePreset(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    PresetFile file;
    if (!OpenPresets(&file, true)) return &kFaultStateUnavailable;
    Preset *preset = nullptr;
    const Fault *fault = FindRequestedPreset(request, &file.table, &preset);
    if (fault == nullptr) {
        PresetTable &table = file.table;
        // The slot's index comes from the pointer. Later presets shift down by one, and for the
        // last preset the count is zero. With count 5 and at 1, three entries move.
        size_t at = static_cast<size_t>(preset - table.presets);
        memmove(&table.presets[at], &table.presets[at + 1], (table.count - at - 1) * sizeof(Preset));
        --table.count;
        if (!SavePresets(&file)) fault = &kNotStored;
    }
    ClosePresets(&file);
    if (fault == nullptr) EmptyResponse(answer, "RemovePresetResponse");
    return fault;
}

// Until a home is set, home is the generic origin: pan 0, tilt halfway
// down, zoom at its widest.
const Fault *GotoHomePosition(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    PresetFile file;
    if (!OpenPresets(&file, false)) return &kFaultStateUnavailable;
    // The file is only read here, and it is closed before the move.
    PtzPosition home = file.table.hasHome ? file.table.home : PtzPosition{0.0, 0.0, 0.0};
    ClosePresets(&file);
    if (const Fault *fault = MoveTo(home)) return fault;
    EmptyResponse(answer, "GotoHomePositionResponse");
    return nullptr;
}

const Fault *SetHomePosition(const OnvifRequest &request, Answer *answer)
{
    if (const Fault *fault = CheckProfileToken(request)) return fault;
    RecordCounts counts;
    // The current position is read before the file is opened for writing. Home is stored in the
    // same file as the presets.
    if (!ReadRecord(&counts)) return &kFaultCameraUnavailable;
    PresetFile file;
    if (!OpenPresets(&file, true)) return &kFaultStateUnavailable;
    file.table.hasHome = true;
    file.table.home = PositionFromCounts(counts.pan, counts.tilt, counts.zoom);
    bool stored = SavePresets(&file);
    ClosePresets(&file);
    if (!stored) return &kNotStored;
    EmptyResponse(answer, "SetHomePositionResponse");
    return nullptr;
}
