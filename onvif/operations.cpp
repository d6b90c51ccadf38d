/*
 * Holds the static table that maps a service namespace and an operation name to its handler, with
 * a flag for the operation answered before a login, and a linear lookup over the table. It also
 * defines the faults that several handlers share. Two helpers let handlers read the text of a
 * child of the operation element and compare it with an expected string.
 */
#include "onvif/operations.h"

#include <cstring>
#include <iterator>

// Kept in the order of the services, then as their references list them.
const OnvifOperation kOnvifOperations[] = {
    {Ns::Device, "GetSystemDateAndTime", true, GetSystemDateAndTime},
    {Ns::Device, "GetCapabilities", false, GetCapabilities},
    {Ns::Device, "GetServices", false, GetServices},
    {Ns::Device, "GetDeviceInformation", false, GetDeviceInformation},
    {Ns::Device, "GetScopes", false, GetScopes},
    {Ns::Media, "GetProfiles", false, GetProfiles},
    {Ns::Media, "GetVideoSources", false, GetVideoSources},
    {Ns::Ptz, "GetServiceCapabilities", false, PtzGetServiceCapabilities},
    {Ns::Ptz, "GetNodes", false, GetNodes},
    {Ns::Ptz, "GetNode", false, GetNode},
    {Ns::Ptz, "GetConfigurations", false, GetConfigurations},
    {Ns::Ptz, "GetConfiguration", false, GetConfiguration},
    {Ns::Ptz, "GetConfigurationOptions", false, GetConfigurationOptions},
    {Ns::Ptz, "AbsoluteMove", false, AbsoluteMove},
    {Ns::Ptz, "RelativeMove", false, RelativeMove},
    {Ns::Ptz, "ContinuousMove", false, ContinuousMove},
    {Ns::Ptz, "Stop", false, Stop},
    {Ns::Ptz, "GetStatus", false, GetStatus},
    {Ns::Ptz, "GetPresets", false, GetPresets},
    {Ns::Ptz, "SetPreset", false, SetPreset},
    {Ns::Ptz, "GotoPreset", false, GotoPreset},
    {Ns::Ptz, "RemovePreset", false, RemovePreset},
    {Ns::Ptz, "GotoHomePosition", false, GotoHomePosition},
    {Ns::Ptz, "SetHomePosition", false, SetHomePosition},
};
// Counted from the array itself, so the count follows any row added or removed; the static_assert
// below must then be changed with it.
const size_t kOnvifOperationCount = std::size(kOnvifOperations);
// The set of operations is part of the design: a change here is deliberate.
static_assert(std::size(kOnvifOperations) == 24, "the operations served");

// Walks the rows in order and returns the first whose service and name both match exactly,
// case-sensitively; null when none does. A name is found only under the service its row gives, so
// GetNodes asked under Ns::Media finds nothing.
const OnvifOperation *FindOperation(Ns service, const char *name)
{
    for (const OnvifOperation &row : kOnvifOperations)
        if (row.service == service && strcmp(row.name, name) == 0) return &row;
    return nullptr;
}

// Handlers return the address of one of these, so they are defined at namespace scope and the
// pointers stay valid after the handler returns.
const Fault kFaultNoProfile = {"env:Sender", "ter:InvalidArgVal", "ter:NoProfile", "no such profile"};
const Fault kFaultMissingArgument = {"env:Sender", "ter:InvalidArgs", nullptr, "a required argument is missing"};
const Fault kFaultActionNotSupported = {"env:Receiver", "ter:ActionNotSupported", nullptr,
                                        "optional action not implemented"};
const Fault kFaultCameraUnavailable = {"env:Receiver", "ter:Action", nullptr, "camera information unavailable"};
const Fault kFaultStateUnavailable = {"env:Receiver", "ter:Action", nullptr, "the service's state cannot be used"};

// Compares a length-counted text, which need not end in NUL, with a C string: equal only when the
// lengths and bytes match, and a null text never matches. For example, "PTZ" with len 3 matches
// "PTZ", but fails against "PTZ0" on the length alone.
bool TextIs(const char *text, size_t len, const char *expected)
{
    return text != nullptr && strlen(expected) == len && memcmp(text, expected, len) == 0;
}

// Only a child of the operation element is looked for. When it is missing, len is set to 0 and
// null is returned, so callers can test the pointer and pass both values straight to TextIs.
const char *ChildText(const OnvifRequest &request, const char *name, size_t *len)
{
    int child = FindChild(*request.message, request.operation, Ns::Other, name);
    if (child < 0) {
        *len = 0;
        return nullptr;
    }
    return ElementText(*request.message, child, len);
}
