// Each operation's answer and what it asks of the camera, served whole
// through ServeOnvifRequest against the recording platform.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onvif/move_state.h"
#include "onvif/operations.h"
#include "onvif/preset_store.h"
#include "onvif/soap_message.h"
#include "tests/onvif/unit/onvif_fixture.h"

// The one profile token the service takes; any other gives ter:NoProfile, as the refusals show.
static const std::string kProfile = "<ProfileToken>ptz_profile</ProfileToken>";
// Namespace attribute the PanTilt and Zoom elements may carry.
static const std::string kSchema = " xmlns=\"http://www.onvif.org/ver10/schema\"";

class Operations : public OnvifTest {};

TEST_F(Operations, EachAnswersWithItsResponse)
{
    // With these raw values GetStatus is expected to report pan 0.5, tilt 0.000161 and zoom 0.5.
    record.panPos = 16000;
    record.tiltPos = 3100;
    record.zoomPos = 15;
    const struct {
        const char *service, *name;
        std::string inside;
        std::vector<std::string> answer; // pieces the answer holds
    } rows[] = {
        {"device", "GetSystemDateAndTime", "", {"<tt:UTCDateTime><tt:Time><tt:Hour>"}},
        {"device", "GetCapabilities", "", {"<tt:XAddr>http://192.0.2.7:8080/onvif/ptz_service</tt:XAddr>",
                                           "<tt:XAddr>http://192.0.2.7:8080/onvif/media_service</tt:XAddr>"}},
        {"device", "GetCapabilities", "<Category>PTZ</Category>", {"<tt:PTZ><tt:XAddr>"}},
        {"device", "GetServices", "<IncludeCapability>true</IncludeCapability>",
         {"<tds:Namespace>http://www.onvif.org/ver20/ptz/wsdl</tds:Namespace><tds:XAddr>http://192.0.2.7:8080/onvif/ptz_service",
          "MoveStatus=\"true\"", "<tds:Security/>"}},
        {"device", "GetDeviceInformation", "", {"<tds:Manufacturer>ptz-handler</tds:Manufacturer>"}},
        {"device", "GetScopes", "", {"onvif://www.onvif.org/type/ptz"}},
        {"media", "GetProfiles", "", {"<trt:Profiles token=\"ptz_profile\"", "<tt:PTZConfiguration token=\"ptz_configuration\">",
                                      "<tt:SourceToken>video_source</tt:SourceToken>"}},
        {"media", "GetVideoSources", "", {"<trt:VideoSources token=\"video_source\">"}},
        {"ptz", "GetServiceCapabilities", "", {"StatusPosition=\"true\""}},
        {"ptz", "GetNodes", "", {"<tptz:PTZNode token=\"ptz_node\"", "<tt:MaximumNumberOfPresets>32<",
                                 "ZoomSpaces/VelocityGenericSpace"}},
        {"ptz", "GetNode", "<NodeToken>ptz_node</NodeToken>", {"<tptz:GetNodeResponse><tptz:PTZNode"}},
        {"ptz", "GetConfigurations", "", {"<tt:NodeToken>ptz_node</tt:NodeToken>", "<tt:DefaultPTZTimeout>PT5S<"}},
        {"ptz", "GetConfiguration", "<PTZConfigurationToken>ptz_configuration</PTZConfigurationToken>",
         {"<tptz:GetConfigurationResponse><tptz:PTZConfiguration token=\"ptz_configuration\">"}},
        {"ptz", "GetConfigurationOptions", "<ConfigurationToken>ptz_configuration</ConfigurationToken>",
         {"<tt:PTZTimeout><tt:Min>PT0.100S</tt:Min><tt:Max>PT60S</tt:Max>"}},
        {"ptz", "GetStatus", kProfile, {"<tt:PanTilt x=\"0.500000\" y=\"0.000161\"", "<tt:Zoom x=\"0.500000\"",
                                        "<tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom>"}},
        {"ptz", "GetPresets", kProfile, {"<tptz:GetPresetsResponse></tptz:GetPresetsResponse>"}},
        {"ptz", "SetHomePosition", kProfile, {"<tptz:SetHomePositionResponse/>"}},
    };
    // All rows share one fixture, so order matters: GetPresets expects an empty list because no
    // row before it sets a preset.
    for (const auto &row : rows) {
        std::string answer = Post(Envelope(Operation(row.service, row.name, row.inside)));
        EXPECT_EQ(StatusOf(answer), "200") << row.name << "\n" << answer;
        for (const std::string &piece : row.answer)
            EXPECT_NE(answer.find(piece), std::string::npos) << row.name << " lacks " << piece << "\n" << answer;
        // Reading never moves or stops anything.
        EXPECT_TRUE(g_platformRecord.confCalls.empty()) << row.name;
        EXPECT_TRUE(g_platformRecord.zoomMessages.empty()) << row.name;
    }
}

// Each move must produce exactly the listed camera calls, in order, from the record at pan 0.5,
// tilt 0.000161, zoom 0.5. For example AbsoluteMove zoom 1 is "zoom 30" and zoom 0.2 is "zoom 6";
// RelativeMove by x=-1, y=1 is expected at 270 and 90 degrees; ContinuousMove with y=-0.3 heads
// for tilt 0 at the current pan and stops the lens for zoom 0; Stop with PanTilt false only stops
// the lens; a full Stop sends the current position back; and GotoHomePosition, with no home set in
// this test, goes to 0, 45 and zoom 0.
TEST_F(Operations, MovesReachTheCameraAsTheHandlerSendsThem)
{
    record.panPos = 16000; // 0.5
    record.tiltPos = 3100;
    record.zoomPos = 15;
    const struct {
        const char *name;
        std::string inside;
        std::vector<std::string> calls; // "conf key=value", "zoom N"
    } rows[] = {
        {"AbsoluteMove", kProfile + "<Position><PanTilt" + kSchema + " x=\"0.5\" y=\"0\"/><Zoom" + kSchema + " x=\"1\"/></Position>",
         {"conf pt.action.move.absolute=90.000000,45.000000", "zoom 30"}},
        {"AbsoluteMove", kProfile + "<Position><Zoom x=\"0.2\"/></Position><Speed><Zoom x=\"0.1\"/></Speed>", {"zoom 6"}},
        {"RelativeMove", kProfile + "<Translation><PanTilt x=\"-1\" y=\"1\"/></Translation>",
         {"conf pt.action.move.absolute=270.000000,90.000000"}},
        {"ContinuousMove", kProfile + "<Velocity><PanTilt x=\"0\" y=\"-0.3\"/><Zoom x=\"0\"/></Velocity><Timeout>PT1S</Timeout>",
         {"conf pt.action.move.absolute=90.000000,0.000000", "conf lens.zoom_in=0", "conf lens.zoom_out=0"}},
        {"Stop", kProfile + "<PanTilt>false</PanTilt>", {"conf lens.zoom_in=0", "conf lens.zoom_out=0"}},
        {"Stop", kProfile, {"conf pt.action.move.absolute=90.000000,45.007259", "conf lens.zoom_in=0", "conf lens.zoom_out=0"}},
        {"GotoHomePosition", kProfile, {"conf pt.action.move.absolute=0.000000,45.000000", "zoom 0"}},
    };
    for (const auto &row : rows) {
        // Cleared per row so each comparison sees only that row's calls.
        g_platformRecord.events.clear();
        std::string answer = Post(Envelope(Operation("ptz", row.name, row.inside)));
        EXPECT_EQ(StatusOf(answer), "200") << row.name << "\n" << answer;
        // Every move answers with an empty Response element.
        EXPECT_NE(answer.find(std::string("<tptz:") + row.name + "Response/>"), std::string::npos) << answer;
        EXPECT_EQ(g_platformRecord.events, row.calls) << row.name;
    }
}

// Each bad request must give its status and fault code and send nothing to the camera. A missing
// profile token is InvalidArgs but a wrong one is NoProfile. Values past the range are
// InvalidPosition, while nan, hex and a PanTilt lacking y are InvalidArgVal. Timeouts over PT61S
// or not in duration form are refused, and so are names too long or holding a newline. Unsupported
// calls, including AbsoluteMove sent to the media service, are 500 with ActionNotSupported.
TEST_F(Operations, RefusalsMoveNothing)
{
    const struct {
        const char *service, *name;
        std::string inside;
        const char *status, *fault;
    } rows[] = {
        {"ptz", "AbsoluteMove", "<ProfileToken>other</ProfileToken><Position><Zoom x=\"1\"/></Position>", "400", "ter:NoProfile"},
        {"ptz", "AbsoluteMove", "<Position><Zoom x=\"1\"/></Position>", "400", "ter:InvalidArgs"},
        {"ptz", "AbsoluteMove", kProfile + "<Position><PanTilt x=\"1.01\" y=\"0\"/></Position>", "400", "ter:InvalidPosition"},
        {"ptz", "AbsoluteMove", kProfile + "<Position><Zoom x=\"-0.1\"/></Position>", "400", "ter:InvalidPosition"},
        {"ptz", "AbsoluteMove", kProfile + "<Position><Zoom x=\"nan\"/></Position>", "400", "ter:InvalidArgVal"},
        {"ptz", "AbsoluteMove", kProfile + "<Position><Zoom x=\"0x1\"/></Position>", "400", "ter:InvalidArgVal"},
        {"ptz", "AbsoluteMove", kProfile + "<Position><PanTilt x=\"0\"/></Position>", "400", "ter:InvalidArgVal"},
        {"ptz", "AbsoluteMove", kProfile + "<Position/>", "400", "ter:InvalidArgs"},
        {"ptz", "AbsoluteMove", kProfile + "<Position><Zoom x=\"1\" space=\"http://example.com/other\"/></Position>", "400",
         "ter:SpaceNotSupported"},
        {"ptz", "RelativeMove", kProfile + "<Translation><PanTilt x=\"0\" y=\"1.5\"/></Translation>", "400",
         "ter:InvalidTranslation"},
        {"ptz", "ContinuousMove", kProfile + "<Velocity><PanTilt x=\"2\" y=\"0\"/></Velocity>", "400", "ter:InvalidVelocity"},
        {"ptz", "ContinuousMove", kProfile + "<Velocity><Zoom x=\"1\"/></Velocity><Timeout>PT61S</Timeout>", "400",
         "ter:InvalidArgVal"},
        {"ptz", "ContinuousMove", kProfile + "<Velocity><Zoom x=\"1\"/></Velocity><Timeout>5 seconds</Timeout>", "400",
         "ter:InvalidArgVal"},
        {"ptz", "GotoPreset", kProfile + "<PresetToken>preset_9</PresetToken>", "400", "ter:NoToken"},
        {"ptz", "RemovePreset", kProfile + "<PresetToken>preset_9</PresetToken>", "400", "ter:NoToken"},
        {"ptz", "SetPreset", kProfile + "<PresetName>" + std::string(65, 'n') + "</PresetName>", "400", "ter:InvalidPresetName"},
        {"ptz", "SetPreset", kProfile + "<PresetName>a&#10;b</PresetName>", "400", "ter:InvalidPresetName"},
        {"ptz", "GetNode", "<NodeToken>other</NodeToken>", "400", "ter:NoEntity"},
        {"ptz", "GetConfiguration", "<PTZConfigurationToken>other</PTZConfigurationToken>", "400", "ter:NoConfig"},
        {"device", "GetCapabilities", "<Category>Analytics</Category>", "500", "ter:NoSuchService"},
        {"ptz", "SendAuxiliaryCommand", kProfile, "500", "ter:ActionNotSupported"},
        {"media", "GetStreamUri", kProfile, "500", "ter:ActionNotSupported"},
        {"media", "AbsoluteMove", kProfile + "<Position><Zoom x=\"1\"/></Position>", "500", "ter:ActionNotSupported"},
        {"device", "SystemReboot", "", "500", "ter:ActionNotSupported"},
    };
    for (const auto &row : rows) {
        std::string answer = Post(Envelope(Operation(row.service, row.name, row.inside)));
        EXPECT_EQ(StatusOf(answer), row.status) << row.name << " " << row.inside << "\n" << answer;
        EXPECT_NE(answer.find(row.fault), std::string::npos) << row.name << " " << row.inside << "\n" << answer;
        // Every refusal is a SOAP fault envelope, not just an HTTP status.
        EXPECT_NE(answer.find("<env:Fault>"), std::string::npos);
        EXPECT_TRUE(g_platformRecord.events.empty()) << row.name << " " << row.inside;
    }
}

// Checks made on the CGI variables and body before any operation runs. GET gives 405, both
// text/plain and SOAP 1.1's text/xml give 415, and an empty length gives 411. A length one past
// kMaxEnvelopeBytes gives 413, as does one too large for any integer. A malformed length, a body
// shorter than its declared length, or a body that is not XML all give 400.
TEST_F(Operations, TheRequestItselfIsRefusedBeforeItIsRead)
{
    std::string good = Envelope(Operation("ptz", "GetStatus", kProfile));
    const struct {
        const char *name;
        std::map<std::string, std::string> vars;
        std::string body;
        const char *status;
    } rows[] = {
        {"GET", {{"REQUEST_METHOD", "GET"}}, "", "405"},
        {"a form's type", {{"CONTENT_TYPE", "text/plain"}}, good, "415"},
        {"SOAP 1.1's type", {{"CONTENT_TYPE", "text/xml"}}, good, "415"},
        {"no length", {{"CONTENT_LENGTH", ""}}, good, "411"},
        {"too long", {{"CONTENT_LENGTH", std::to_string(kMaxEnvelopeBytes + 1)}}, good, "413"},
        {"a length beyond any", {{"CONTENT_LENGTH", "99999999999999999999999"}}, good, "413"},
        {"a bad length", {{"CONTENT_LENGTH", "12x"}}, good, "400"},
        {"short", {{"CONTENT_LENGTH", std::to_string(good.size() + 1)}}, good, "400"},
        {"not XML", {}, "pan=1&tilt=2", "400"},
    };
    for (const auto &row : rows) {
        // Post merges `row.vars` over its defaults, so each row changes one thing from a good
        // request.
        std::string answer = Post(row.body, row.vars);
        EXPECT_EQ(StatusOf(answer), row.status) << row.name << "\n" << answer;
        EXPECT_NE(answer.find("<env:Fault>"), std::string::npos) << row.name;
        EXPECT_TRUE(g_platformRecord.events.empty()) << row.name;
    }
}

// A Host header with a quote and angle brackets must not appear raw in the XAddr answers. A preset
// name sent with entity references must come back in GetPresets in exactly the same escaped form.
TEST_F(Operations, ValuesFromOutsideAreEscaped)
{
    std::string answer = Post(Envelope(Operation("device", "GetCapabilities")), {{"HTTP_HOST", "a\"b<c>"}});
    EXPECT_EQ(answer.find("a\"b<c>"), std::string::npos);
    std::string name = "&lt;x&gt; &amp; &quot;y&quot; &apos;z&apos;";
    ASSERT_EQ(StatusOf(Post(Envelope(Operation("ptz", "SetPreset", kProfile + "<PresetName>" + name + "</PresetName>")))), "200");
    answer = Post(Envelope(Operation("ptz", "GetPresets", kProfile)));
    EXPECT_NE(answer.find("<tt:Name>" + name + "</tt:Name>"), std::string::npos) << answer;
}

// Each step depends on the ones before it, all in one fixture.
TEST_F(Operations, PresetsAndHome)
{
    record.panPos = 8000;
    record.tiltPos = 0;
    record.zoomPos = 3;
    std::string set = Post(Envelope(Operation("ptz", "SetPreset", kProfile + "<PresetName>gate</PresetName>")));
    ASSERT_NE(set.find("<tptz:PresetToken>preset_1</tptz:PresetToken>"), std::string::npos) << set;
    // The same name again is another preset's; the same token moves it.
    EXPECT_NE(Post(Envelope(Operation("ptz", "SetPreset", kProfile + "<PresetName>gate</PresetName>"))).find("ter:PresetExist"),
              std::string::npos);
    record.panPos = 0;
    // Resaving under token preset_1 with pan 0 replaces that preset's position.
    EXPECT_EQ(StatusOf(Post(Envelope(Operation("ptz", "SetPreset",
                                               kProfile + "<PresetName>gate</PresetName><PresetToken>preset_1</PresetToken>")))),
              "200");
    // The record is moved away again, so GotoPreset's expected pan 0 can only come from the
    // resave, not the live position.
    record.panPos = 8000;
    g_platformRecord.events.clear();
    Post(Envelope(Operation("ptz", "GotoPreset", kProfile + "<PresetToken>preset_1</PresetToken>")));
    EXPECT_EQ(g_platformRecord.events, (std::vector<std::string>{"conf pt.action.move.absolute=0.000000,0.000000", "zoom 3"}));
    // Bounded in number.
    for (size_t i = 2; i <= kMaxPresets; ++i)
        ASSERT_EQ(StatusOf(Post(Envelope(Operation("ptz", "SetPreset", kProfile)))), "200") << i;
    // The table is full here, so one more SetPreset is refused.
    EXPECT_NE(Post(Envelope(Operation("ptz", "SetPreset", kProfile))).find("ter:TooManyPresets"), std::string::npos);
    EXPECT_EQ(StatusOf(Post(Envelope(Operation("ptz", "RemovePreset", kProfile + "<PresetToken>preset_1</PresetToken>")))), "200");
    // A token is never given twice.
    EXPECT_NE(Post(Envelope(Operation("ptz", "SetPreset", kProfile))).find(">preset_33<"), std::string::npos);
}

// MOVING means the record changed since the previous look; each usleep turns kSampleGapNs into
// microseconds and waits one gap, so each GetStatus is a new look. After the pan change, zoom
// reads IDLE again because it did not change since the last look.
TEST_F(Operations, StatusSaysMovingWhileTheRecordChanges)
{
    std::string status = Envelope(Operation("ptz", "GetStatus", kProfile));
    EXPECT_NE(Post(status).find("<tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom>"), std::string::npos);
    record.zoomPos = 4; // the lens moved since the last look
    usleep(static_cast<useconds_t>(kSampleGapNs / 1000));
    EXPECT_NE(Post(status).find("<tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>MOVING</tt:Zoom>"), std::string::npos);
    record.panPos = 5;
    usleep(static_cast<useconds_t>(kSampleGapNs / 1000));
    EXPECT_NE(Post(status).find("<tt:PanTilt>MOVING</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom>"), std::string::npos);
    // A command just sent counts as moving before the record shows it.
    Post(Envelope(Operation("ptz", "AbsoluteMove", kProfile + "<Position><Zoom x=\"1\"/></Position>")));
    EXPECT_NE(Post(status).find("<tt:Zoom>MOVING</tt:Zoom>"), std::string::npos);
    // The zoom was sent as a zoom message, and GetStatus sends no lens stop.
    EXPECT_TRUE(g_platformRecord.confCalls.empty()); // never a zoom stop
}

TEST_F(Operations, WithoutTheRecordNothingIsMadeUp)
{
    // With no live record, every operation that needs the current position must fail with 500
    // rather than answer.
    g_platformRecord.liveRecord = nullptr;
    for (const char *name : {"GetStatus", "SetPreset", "SetHomePosition", "RelativeMove"}) {
        // RelativeMove gets a valid translation so it reaches the missing record instead of
        // failing on its arguments first.
        std::string inside = kProfile + (std::string(name) == "RelativeMove" ? "<Translation><Zoom x=\"1\"/></Translation>" : "");
        std::string answer = Post(Envelope(Operation("ptz", name, inside)));
        EXPECT_EQ(StatusOf(answer), "500") << name;
        EXPECT_NE(answer.find("camera information unavailable"), std::string::npos) << name;
    }
}
