// The operations the service answers: one static table of rows, each the
// service's namespace, the operation's name and its handler. Anything else
// is answered with the fault for an action not supported.
#pragma once

#include "onvif/soap_answer.h"
#include "onvif/soap_message.h"

// What an operation gets: the parsed request, its element, and where the
// service is reached (for the addresses it names).
struct OnvifRequest {
    const SoapMessage *message;
    int operation;
    const char *baseUrl; // "http://host:port", no slash at the end
};

// Writes the response element into `answer`; returns null, or the fault to
// answer instead (what was written is then dropped).
typedef const Fault *(*OperationHandler)(const OnvifRequest &request, Answer *answer);

struct OnvifOperation {
    Ns service;
    const char *name;
    bool beforeLogin; // answered without a login (the clock, which clients need for theirs)
    OperationHandler handler;
};

extern const OnvifOperation kOnvifOperations[];
extern const size_t kOnvifOperationCount;

const OnvifOperation *FindOperation(Ns service, const char *name);

// The paths the service answers at (GetServices and GetCapabilities name them).
inline constexpr char kDeviceServicePath[] = "/onvif/device_service";
inline constexpr char kMediaServicePath[] = "/onvif/media_service";
inline constexpr char kPtzServicePath[] = "/onvif/ptz_service";

// Faults several operations share.
extern const Fault kFaultNoProfile;
extern const Fault kFaultMissingArgument;
extern const Fault kFaultActionNotSupported;
extern const Fault kFaultCameraUnavailable;
extern const Fault kFaultStateUnavailable;

// The operation's ProfileToken names our one profile; otherwise the fault.
const Fault *CheckProfileToken(const OnvifRequest &request);
// A child's text (not NUL-terminated), or null when the child is missing.
const char *ChildText(const OnvifRequest &request, const char *name, size_t *len);
bool TextIs(const char *text, size_t len, const char *expected);

// The handlers, by service.
const Fault *GetSystemDateAndTime(const OnvifRequest &, Answer *);
const Fault *GetCapabilities(const OnvifRequest &, Answer *);
const Fault *GetServices(const OnvifRequest &, Answer *);
const Fault *GetDeviceInformation(const OnvifRequest &, Answer *);
const Fault *GetScopes(const OnvifRequest &, Answer *);
const Fault *GetProfiles(const OnvifRequest &, Answer *);
const Fault *GetVideoSources(const OnvifRequest &, Answer *);
const Fault *PtzGetServiceCapabilities(const OnvifRequest &, Answer *);
const Fault *GetNodes(const OnvifRequest &, Answer *);
const Fault *GetNode(const OnvifRequest &, Answer *);
const Fault *GetConfigurations(const OnvifRequest &, Answer *);
const Fault *GetConfiguration(const OnvifRequest &, Answer *);
const Fault *GetConfigurationOptions(const OnvifRequest &, Answer *);
const Fault *AbsoluteMove(const OnvifRequest &, Answer *);
const Fault *RelativeMove(const OnvifRequest &, Answer *);
const Fault *ContinuousMove(const OnvifRequest &, Answer *);
const Fault *Stop(const OnvifRequest &, Answer *);
const Fault *GetStatus(const OnvifRequest &, Answer *);
const Fault *GetPresets(const OnvifRequest &, Answer *);
const Fault *SetPreset(const OnvifRequest &, Answer *);
const Fault *GotoPreset(const OnvifRequest &, Answer *);
const Fault *RemovePreset(const OnvifRequest &, Answer *);
const Fault *GotoHomePosition(const OnvifRequest &, Answer *);
const Fault *SetHomePosition(const OnvifRequest &, Answer *);
