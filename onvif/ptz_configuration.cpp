// What the PTZ node can do and how the one profile is configured: the
// generic spaces on the camera's ranges, no speed spaces (the camera moves
// at its own speed, whatever a client asks), presets and a home position.
// The media service's profile carries this configuration.
#include "onvif/device_facts.h"
#include "onvif/move_timer.h"
#include "onvif/operations.h"
#include "onvif/preset_store.h"

// Prefix of every space URI, joined by string-literal concatenation in both kSpaces and
// PutConfiguration, so the two name the same spaces.
#define SPACES "http://www.onvif.org/ver10/tptz/"

// Writes <tt:axis> with Min and Max children. The bounds are passed as text, so they go out
// exactly as written with no number formatting.
static void PutRange(Answer *answer, const char *axis, const char *min, const char *max)
{
    AnswerPut(answer, "<tt:");
    AnswerPut(answer, axis);
    AnswerPut(answer, "><tt:Min>");
    AnswerPut(answer, min);
    AnswerPut(answer, "</tt:Min><tt:Max>");
    AnswerPut(answer, max);
    AnswerPut(answer, "</tt:Max></tt:");
    AnswerPut(answer, axis);
    AnswerPut(answer, ">");
}

// One supported space: its element name, its URI and the lower bounds as text; every upper bound
// is 1.
struct SpaceRow {
    const char *element;
    const char *uri;
    const char *xMin; // x and y range
    // A null yMin also tells PutSpaces and its callers to write no YRange.
    const char *yMin; // null: a zoom space (x only)
};

// The spaces the node supports; docs/onvif.md maps each onto the camera.
static const SpaceRow kSpaces[] = {
    {"AbsolutePanTiltPositionSpace", SPACES "PanTiltSpaces/PositionGenericSpace", "-1", "-1"},
    {"AbsoluteZoomPositionSpace", SPACES "ZoomSpaces/PositionGenericSpace", "0", nullptr},
    {"RelativePanTiltTranslationSpace", SPACES "PanTiltSpaces/TranslationGenericSpace", "-1", "-1"},
    {"RelativeZoomTranslationSpace", SPACES "ZoomSpaces/TranslationGenericSpace", "-1", nullptr},
    {"ContinuousPanTiltVelocitySpace", SPACES "PanTiltSpaces/VelocityGenericSpace", "-1", "-1"},
    {"ContinuousZoomVelocitySpace", SPACES "ZoomSpaces/VelocityGenericSpace", "-1", nullptr},
};

// For each row, writes the URI, an XRange from xMin to 1, and a YRange from yMin to 1 only for
// pan/tilt rows; the absolute zoom row gives XRange 0..1 and no YRange. GetNode(s) and
// GetConfigurationOptions both call this, so they report the same list.
static void PutSpaces(Answer *answer)
{
    for (const SpaceRow &row : kSpaces) {
        AnswerPut(answer, "<tt:");
        AnswerPut(answer, row.element);
        AnswerPut(answer, "><tt:URI>");
        AnswerPut(answer, row.uri);
        AnswerPut(answer, "</tt:URI>");
        PutRange(answer, "XRange", row.xMin, "1");
        if (row.yMin != nullptr) PutRange(answer, "YRange", row.yMin, "1");
        AnswerPut(answer, "</tt:");
        AnswerPut(answer, row.element);
        AnswerPut(answer, ">");
    }
}

// Writes an xs:duration: whole seconds, then three millisecond digits only when they are non-zero,
// with anything below a millisecond dropped. For example, 2,500,000,000 ns gives PT2.500S and
// 5,000,000,000 gives PT5S.
static void PutDuration(Answer *answer, int64_t ns)
{
    AnswerPut(answer, "PT");
    AnswerPutInt(answer, static_cast<long>(ns / 1000000000));
    int64_t millis = ns / 1000000 % 1000;
    if (millis != 0) {
        AnswerPut(answer, ".");
        char digits[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10), '\0'};
        AnswerPut(answer, digits);
    }
    AnswerPut(answer, "S");
}

// The one node. The preset limit is the store's kMaxPresets, so the advertised count is the
// table's capacity; the home position is settable, not fixed.
static void PutNode(Answer *answer)
{
    AnswerPut(answer, "<tptz:PTZNode token=\"");
    AnswerPut(answer, kPtzNodeToken);
    AnswerPut(answer, "\" FixedHomePosition=\"false\" GeoMove=\"false\"><tt:Name>PTZ head</tt:Name>"
                      "<tt:SupportedPTZSpaces>");
    PutSpaces(answer);
    AnswerPut(answer, "</tt:SupportedPTZSpaces><tt:MaximumNumberOfPresets>");
    AnswerPutInt(answer, static_cast<long>(kMaxPresets));
    AnswerPut(answer, "</tt:MaximumNumberOfPresets><tt:HomeSupported>true</tt:HomeSupported></tptz:PTZNode>");
}

// Like a PutSpaces row but wrapped in tt:Range; the Y range, when asked for, is always -1..1.
static void PutLimits(Answer *answer, const char *element, const char *uri, const char *xMin, bool y)
{
    AnswerPut(answer, "<tt:");
    AnswerPut(answer, element);
    AnswerPut(answer, "><tt:Range><tt:URI>");
    AnswerPut(answer, uri);
    AnswerPut(answer, "</tt:URI>");
    PutRange(answer, "XRange", xMin, "1");
    if (y) PutRange(answer, "YRange", "-1", "1");
    AnswerPut(answer, "</tt:Range></tt:");
    AnswerPut(answer, element);
    AnswerPut(answer, ">");
}

// `element` is the configuration's own element name where it is used.
static void PutConfiguration(Answer *answer, const char *element)
{
    // The same body goes out under tptz:PTZConfiguration in PTZ answers and under
    // tt:PTZConfiguration inside the media profile, so the two cannot differ. The default spaces
    // are the generic URIs also listed in kSpaces, and the default timeout is the move timer's
    // default.
    AnswerPut(answer, "<");
    AnswerPut(answer, element);
    AnswerPut(answer, " token=\"");
    AnswerPut(answer, kPtzConfigurationToken);
    AnswerPut(answer, "\"><tt:Name>PTZ</tt:Name><tt:UseCount>1</tt:UseCount><tt:NodeToken>");
    AnswerPut(answer, kPtzNodeToken);
    AnswerPut(answer, "</tt:NodeToken>"
                      "<tt:DefaultAbsolutePantTiltPositionSpace>" SPACES "PanTiltSpaces/PositionGenericSpace"
                      "</tt:DefaultAbsolutePantTiltPositionSpace>"
                      "<tt:DefaultAbsoluteZoomPositionSpace>" SPACES "ZoomSpaces/PositionGenericSpace"
                      "</tt:DefaultAbsoluteZoomPositionSpace>"
                      "<tt:DefaultRelativePanTiltTranslationSpace>" SPACES "PanTiltSpaces/TranslationGenericSpace"
                      "</tt:DefaultRelativePanTiltTranslationSpace>"
                      "<tt:DefaultRelativeZoomTranslationSpace>" SPACES "ZoomSpaces/TranslationGenericSpace"
                      "</tt:DefaultRelativeZoomTranslationSpace>"
                      "<tt:DefaultContinuousPanTiltVelocitySpace>" SPACES "PanTiltSpaces/VelocityGenericSpace"
                      "</tt:DefaultContinuousPanTiltVelocitySpace>"
                      "<tt:DefaultContinuousZoomVelocitySpace>" SPACES "ZoomSpaces/VelocityGenericSpace"
                      "</tt:DefaultContinuousZoomVelocitySpace><tt:DefaultPTZTimeout>");
    PutDuration(answer, kDefaultMoveTimeoutNs);
    AnswerPut(answer, "</tt:DefaultPTZTimeout>");
    // The limits match the absolute position spaces: pan and tilt -1..1, zoom 0..1.
    PutLimits(answer, "PanTiltLimits", SPACES "PanTiltSpaces/PositionGenericSpace", "-1", true);
    PutLimits(answer, "ZoomLimits", SPACES "ZoomSpaces/PositionGenericSpace", "0", false);
    AnswerPut(answer, "</");
    AnswerPut(answer, element);
    AnswerPut(answer, ">");
}

// A fixed answer; the request is not read.
const Fault *PtzGetServiceCapabilities(const OnvifRequest &, Answer *answer)
{
    AnswerPut(answer, "<tptz:GetServiceCapabilitiesResponse><tptz:Capabilities EFlip=\"false\" Reverse=\"false\" "
                      "GetCompatibleConfigurations=\"false\" MoveStatus=\"true\" StatusPosition=\"true\"/>"
                      "</tptz:GetServiceCapabilitiesResponse>");
    return nullptr;
}

// Lists the single node; the request is not read.
const Fault *GetNodes(const OnvifRequest &, Answer *answer)
{
    AnswerPut(answer, "<tptz:GetNodesResponse>");
    PutNode(answer);
    AnswerPut(answer, "</tptz:GetNodesResponse>");
    return nullptr;
}

const Fault *GetNode(const OnvifRequest &request, Answer *answer)
{
    // Function-local static, so the returned pointer stays valid after return. A missing NodeToken
    // gets the shared missing-argument fault; any token other than the node's own gets this one.
    static const Fault kNoNode = {"env:Sender", "ter:InvalidArgVal", "ter:NoEntity", "no such PTZ node"};
    size_t len;
    const char *token = ChildText(request, "NodeToken", &len);
    if (token == nullptr) return &kFaultMissingArgument;
    if (!TextIs(token, len, kPtzNodeToken)) return &kNoNode;
    AnswerPut(answer, "<tptz:GetNodeResponse>");
    PutNode(answer);
    AnswerPut(answer, "</tptz:GetNodeResponse>");
    return nullptr;
}

const Fault *GetConfigurations(const OnvifRequest &, Answer *answer)
{
    AnswerPut(answer, "<tptz:GetConfigurationsResponse>");
    PutConfiguration(answer, "tptz:PTZConfiguration");
    AnswerPut(answer, "</tptz:GetConfigurationsResponse>");
    return nullptr;
}

// Shared by GetConfiguration and GetConfigurationOptions, which check the same token under
// different child names.
static const Fault kNoConfiguration = {"env:Sender", "ter:InvalidArgVal", "ter:NoConfig",
                                       "no such PTZ configuration"};

const Fault *GetConfiguration(const OnvifRequest &request, Answer *answer)
{
    size_t len;
    // This operation names its token PTZConfigurationToken, while GetConfigurationOptions reads
    // ConfigurationToken.
    const char *token = ChildText(request, "PTZConfigurationToken", &len);
    if (token == nullptr) return &kFaultMissingArgument;
    if (!TextIs(token, len, kPtzConfigurationToken)) return &kNoConfiguration;
    AnswerPut(answer, "<tptz:GetConfigurationResponse>");
    PutConfiguration(answer, "tptz:PTZConfiguration");
    AnswerPut(answer, "</tptz:GetConfigurationResponse>");
    return nullptr;
}

const Fault *GetConfigurationOptions(const OnvifRequest &request, Answer *answer)
{
    size_t len;
    const char *token = ChildText(request, "ConfigurationToken", &len);
    if (token == nullptr) return &kFaultMissingArgument;
    if (!TextIs(token, len, kPtzConfigurationToken)) return &kNoConfiguration;
    // Reports the same spaces as the node, and a timeout range running from the move timer's
    // minimum to its maximum.
    AnswerPut(answer, "<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions><tt:Spaces>");
    PutSpaces(answer);
    AnswerPut(answer, "</tt:Spaces><tt:PTZTimeout><tt:Min>");
    PutDuration(answer, kMinMoveTimeoutNs);
    AnswerPut(answer, "</tt:Min><tt:Max>");
    PutDuration(answer, kMaxMoveTimeoutNs);
    AnswerPut(answer, "</tt:Max></tt:PTZTimeout></tptz:PTZConfigurationOptions>"
                      "</tptz:GetConfigurationOptionsResponse>");
    return nullptr;
}

// The profile's video parts say only what the picture is (its size is what
// a click-to-centre move is measured in, and clients look for a source in
// every profile); this service serves no stream.
const Fault *GetProfiles(const OnvifRequest &, Answer *answer)
{
    // Builds the single fixed profile: a video source configuration bounded by the whole picture,
    // a JPEG encoder configuration of the same size and rate, then the PTZ configuration.
    AnswerPut(answer, "<trt:GetProfilesResponse><trt:Profiles token=\"");
    AnswerPut(answer, kProfileToken);
    AnswerPut(answer, "\" fixed=\"true\"><tt:Name>PTZ</tt:Name><tt:VideoSourceConfiguration token=\"");
    AnswerPut(answer, kVideoSourceConfigurationToken);
    AnswerPut(answer, "\"><tt:Name>Picture</tt:Name><tt:UseCount>1</tt:UseCount><tt:SourceToken>");
    AnswerPut(answer, kVideoSourceToken);
    AnswerPut(answer, "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"");
    AnswerPutInt(answer, kPictureWidth);
    AnswerPut(answer, "\" height=\"");
    AnswerPutInt(answer, kPictureHeight);
    AnswerPut(answer, "\"/></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration token=\"");
    AnswerPut(answer, kVideoEncoderConfigurationToken);
    AnswerPut(answer, "\"><tt:Name>Picture</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>JPEG</tt:Encoding>"
                      "<tt:Resolution><tt:Width>");
    AnswerPutInt(answer, kPictureWidth);
    AnswerPut(answer, "</tt:Width><tt:Height>");
    AnswerPutInt(answer, kPictureHeight);
    // The rate too: clients read it from every encoder configuration.
    AnswerPut(answer, "</tt:Height></tt:Resolution><tt:Quality>1</tt:Quality><tt:RateControl><tt:FrameRateLimit>");
    AnswerPutInt(answer, kPictureFrameRate);
    AnswerPut(answer, "</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>0</tt:BitrateLimit>"
                      "</tt:RateControl></tt:VideoEncoderConfiguration>");
    // tt: rather than tptz:, because here the configuration is a child of a media profile.
    PutConfiguration(answer, "tt:PTZConfiguration");
    AnswerPut(answer, "</trt:Profiles></trt:GetProfilesResponse>");
    return nullptr;
}

// Reports the one source with the same token, size and rate as the profile, so a client sees
// matching numbers in both answers.
const Fault *GetVideoSources(const OnvifRequest &, Answer *answer)
{
    AnswerPut(answer, "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"");
    AnswerPut(answer, kVideoSourceToken);
    AnswerPut(answer, "\"><tt:Framerate>");
    AnswerPutInt(answer, kPictureFrameRate);
    AnswerPut(answer, "</tt:Framerate><tt:Resolution><tt:Width>");
    AnswerPutInt(answer, kPictureWidth);
    AnswerPut(answer, "</tt:Width><tt:Height>");
    AnswerPutInt(answer, kPictureHeight);
    AnswerPut(answer, "</tt:Height></tt:Resolution></trt:VideoSources></trt:GetVideoSourcesResponse>");
    return nullptr;
}
