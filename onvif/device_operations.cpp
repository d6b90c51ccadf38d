// The device service's operations, and the media service's: the clock,
// where the services are, what the camera is, its one profile.
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "onvif/device_facts.h"
#include "onvif/operations.h"
#include "onvif/settings.h"

// Writes <name>value</name> with value as a decimal integer; name is written unescaped, so callers
// pass fixed tag names.
static void PutElement(Answer *answer, const char *name, long value)
{
    AnswerPut(answer, "<");
    AnswerPut(answer, name);
    AnswerPut(answer, ">");
    AnswerPutInt(answer, value);
    AnswerPut(answer, "</");
    AnswerPut(answer, name);
    AnswerPut(answer, ">");
}

const Fault *GetSystemDateAndTime(const OnvifRequest &, Answer *answer)
{
    // The clock is read once, so all six fields describe the same second.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // Reports the clock as manually set and in UTC, with no daylight saving, matching the gmtime_r
    // split above.
    AnswerPut(answer, "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                      "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                      "<tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone><tt:UTCDateTime><tt:Time>");
    PutElement(answer, "tt:Hour", utc.tm_hour);
    PutElement(answer, "tt:Minute", utc.tm_min);
    PutElement(answer, "tt:Second", utc.tm_sec);
    AnswerPut(answer, "</tt:Time><tt:Date>");
    // tm_year counts years since 1900 and tm_mon counts months from 0, so January's 0 is written
    // as 1.
    PutElement(answer, "tt:Year", utc.tm_year + 1900L);
    PutElement(answer, "tt:Month", utc.tm_mon + 1);
    PutElement(answer, "tt:Day", utc.tm_mday);
    AnswerPut(answer, "</tt:Date></tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
    return nullptr;
}

static void PutAddress(Answer *answer, const OnvifRequest &request, const char *path)
{
    // The base URL is escaped for XML; the path is appended as given, so callers pass the constant
    // service paths.
    AnswerPutEscaped(answer, request.baseUrl);
    AnswerPut(answer, path);
}

static bool HasLogin(void)
{
    // Login counts as set up whenever a users file name is configured, without checking the file
    // itself.
    return g_settings.usersFile[0] != '\0';
}

const Fault *GetCapabilities(const OnvifRequest &request, Answer *answer)
{
    // Category: All (or none) and the three this camera has; any other is
    // a service it does not have.
    size_t len;
    const char *category = ChildText(request, "Category", &len);
    // With no Category element every section is written; the single names each select one section,
    // e.g. "Media" writes only the Media block.
    bool all = category == nullptr || TextIs(category, len, "All");
    bool device = all || TextIs(category, len, "Device");
    bool media = all || TextIs(category, len, "Media");
    bool ptz = all || TextIs(category, len, "PTZ");
    if (!device && !media && !ptz) {
        // Static, so the pointer returned stays valid after the call; it is returned before
        // anything is written to answer.
        static const Fault kNoSuchService = {"env:Receiver", "ter:ActionNotSupported", "ter:NoSuchService",
                                             "the camera has no such service"};
        return &kNoSuchService;
    }
    AnswerPut(answer, "<tds:GetCapabilitiesResponse><tds:Capabilities>");
    if (device) {
        AnswerPut(answer, "<tt:Device><tt:XAddr>");
        PutAddress(answer, request, kDeviceServicePath);
        // Declares every optional network, system and security feature absent, and supported
        // version 2.0.
        AnswerPut(answer, "</tt:XAddr><tt:Network><tt:IPFilter>false</tt:IPFilter>"
                          "<tt:ZeroConfiguration>false</tt:ZeroConfiguration><tt:IPVersion6>false</tt:IPVersion6>"
                          "<tt:DynDNS>false</tt:DynDNS></tt:Network><tt:System>"
                          "<tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>false</tt:DiscoveryBye>"
                          "<tt:RemoteDiscovery>false</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
                          "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
                          "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions>"
                          "</tt:System><tt:Security><tt:TLS1.1>false</tt:TLS1.1><tt:TLS1.2>false</tt:TLS1.2>"
                          "<tt:OnboardKeyGeneration>false</tt:OnboardKeyGeneration>"
                          "<tt:AccessPolicyConfig>false</tt:AccessPolicyConfig><tt:X.509Token>false</tt:X.509Token>"
                          "<tt:SAMLToken>false</tt:SAMLToken><tt:KerberosToken>false</tt:KerberosToken>"
                          "<tt:RELToken>false</tt:RELToken></tt:Security></tt:Device>");
    }
    if (media) {
        AnswerPut(answer, "<tt:Media><tt:XAddr>");
        PutAddress(answer, request, kMediaServicePath);
        AnswerPut(answer, "</tt:XAddr><tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                          "<tt:RTP_TCP>false</tt:RTP_TCP><tt:RTP_RTSP_TCP>false</tt:RTP_RTSP_TCP>"
                          "</tt:StreamingCapabilities></tt:Media>");
    }
    if (ptz) {
        AnswerPut(answer, "<tt:PTZ><tt:XAddr>");
        PutAddress(answer, request, kPtzServicePath);
        AnswerPut(answer, "</tt:XAddr></tt:PTZ>");
    }
    AnswerPut(answer, "</tds:Capabilities></tds:GetCapabilitiesResponse>");
    return nullptr;
}

static void PutService(Answer *answer, const OnvifRequest &request, const char *ns, const char *path,
                       const char *capabilities, int major, int minor)
{
    AnswerPut(answer, "<tds:Service><tds:Namespace>");
    AnswerPut(answer, ns);
    AnswerPut(answer, "</tds:Namespace><tds:XAddr>");
    PutAddress(answer, request, path);
    AnswerPut(answer, "</tds:XAddr>");
    // A null capabilities text leaves the Capabilities element out entirely.
    if (capabilities != nullptr) {
        AnswerPut(answer, "<tds:Capabilities>");
        AnswerPut(answer, capabilities);
        AnswerPut(answer, "</tds:Capabilities>");
    }
    AnswerPut(answer, "<tds:Version>");
    PutElement(answer, "tt:Major", major);
    PutElement(answer, "tt:Minor", minor);
    AnswerPut(answer, "</tds:Version></tds:Service>");
}

const Fault *GetServices(const OnvifRequest &request, Answer *answer)
{
    size_t len;
    const char *include = ChildText(request, "IncludeCapability", &len);
    // Only "true" or "1" asks for capabilities; any other text leaves them out of all three
    // services.
    bool capabilities = TextIs(include, len, "true") || TextIs(include, len, "1");
    // UsernameToken and HTTP digest are advertised only when a users file is configured.
    const char *device = HasLogin() ? "<tds:Capabilities><tds:Network/><tds:Security UsernameToken=\"true\" "
                                      "HttpDigest=\"true\"/><tds:System/></tds:Capabilities>"
                                    : "<tds:Capabilities><tds:Network/><tds:Security/><tds:System/></tds:Capabilities>";
    AnswerPut(answer, "<tds:GetServicesResponse>");
    // All three services report version 2.0.
    PutService(answer, request, "http://www.onvif.org/ver10/device/wsdl", kDeviceServicePath,
               capabilities ? device : nullptr, 2, 0);
    PutService(answer, request, "http://www.onvif.org/ver10/media/wsdl", kMediaServicePath,
               capabilities ? "<trt:Capabilities><trt:ProfileCapabilities MaximumNumberOfProfiles=\"1\"/>"
                              "<trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"false\" "
                              "RTP_RTSP_TCP=\"false\"/></trt:Capabilities>"
                            : nullptr,
               2, 0);
    PutService(answer, request, "http://www.onvif.org/ver20/ptz/wsdl", kPtzServicePath,
               capabilities ? "<tptz:Capabilities EFlip=\"false\" Reverse=\"false\" "
                              "GetCompatibleConfigurations=\"false\" MoveStatus=\"true\" StatusPosition=\"true\"/>"
                            : nullptr,
               2, 0);
    AnswerPut(answer, "</tds:GetServicesResponse>");
    return nullptr;
}

const Fault *GetDeviceInformation(const OnvifRequest &, Answer *answer)
{
    // The buffer starts as an empty string, and gethostname may fill at most 64 bytes, so the last
    // byte stays NUL even if the name is cut short. If the call fails, the serial number is empty.
    char host[65] = "";
    gethostname(host, sizeof host - 1);
    AnswerPut(answer, "<tds:GetDeviceInformationResponse><tds:Manufacturer>");
    AnswerPutEscaped(answer, kManufacturer);
    AnswerPut(answer, "</tds:Manufacturer><tds:Model>");
    AnswerPutEscaped(answer, kModel);
    AnswerPut(answer, "</tds:Model><tds:FirmwareVersion>");
    AnswerPutEscaped(answer, kFirmwareVersion);
    AnswerPut(answer, "</tds:FirmwareVersion><tds:SerialNumber>");
    AnswerPutEscaped(answer, host); // the camera's own name: one per camera
    AnswerPut(answer, "</tds:SerialNumber><tds:HardwareId>");
    AnswerPutEscaped(answer, kHardwareId);
    AnswerPut(answer, "</tds:HardwareId></tds:GetDeviceInformationResponse>");
    return nullptr;
}

const Fault *GetScopes(const OnvifRequest &, Answer *answer)
{
    AnswerPut(answer, "<tds:GetScopesResponse>");
    // One fixed scope per kScopes entry, in array order, written without escaping since they are
    // constants.
    for (const char *scope : kScopes) {
        AnswerPut(answer, "<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>");
        AnswerPut(answer, scope);
        AnswerPut(answer, "</tt:ScopeItem></tds:Scopes>");
    }
    AnswerPut(answer, "</tds:GetScopesResponse>");
    return nullptr;
}
