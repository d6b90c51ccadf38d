// The plain CGI handler (ptz-handler-cgi): one request per process, the
// request in the environment and on stdin. And the FastCGI handler started
// as a CGI program, as a web server may start it.
#include "process_fixture.h"

#include <climits>
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sched.h>
#include <filesystem>
#include <cstdio>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One request with the exact stdout it must produce, the datagrams the fake camera must receive,
// and the zoom levels the queue must hold.
struct CgiRow {
    std::string name;
    CgiRequest request;
    std::string response;
    std::vector<std::string> datagrams;
    std::vector<int32_t> zoom_levels; // queue messages, in order
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const CgiRow& row, std::ostream* os) { *os << row.name; }

// A run counts as clean only when it ended before its deadline and exited with status zero. The
// problem text tells why a run did not finish.
void expect_clean_exit(const ProcessRun& run)
{
    EXPECT_TRUE(run.finished) << run.problem;
    EXPECT_TRUE(exited_zero(run.status)) << "wait status " << run.status;
}

class CgiTest : public ProcessTest {
protected:
    void SetUp() override
    {
        ProcessTest::SetUp();
        // Every CGI test starts from a record of all zeros, so a report shows pan "0", tilt
        // "90000" and zoom "0" unless the test sets other counts.
        ASSERT_TRUE(fake_camera_set_record(camera, 0, 0, 0));
    }

    ProcessRun run(const CgiRequest& request) { return run_cgi(request, camera_env()); }
};

class CgiRequestTest : public CgiTest, public ::testing::WithParamInterface<CgiRow> {};

TEST_P(CgiRequestTest, AnswersAndCommandsCamera)
{
    const CgiRow& row = GetParam();
    ProcessRun result = run(row.request);
    // The outputs are compared escaped so that a control byte shows in a failure. Stderr must stay
    // empty, and the camera and queue must get exactly the row's effects.
    expect_clean_exit(result);
    EXPECT_EQ(escaped(result.out), escaped(row.response));
    EXPECT_EQ(result.err, "");
    expect_effects(row.datagrams, row.zoom_levels);
}

// gtest needs each instance name to be unique and made of letters, digits and underscores, so
// every row name keeps to those.
std::string row_name(const ::testing::TestParamInfo<CgiRow>& info) { return info.param.name; }

std::vector<CgiRow> command_rows()
{
    // 122 zeros and "90000" make 127 characters, the longest value that is read. One more leading
    // zero makes 128, and that pair is skipped.
    const std::string digits127 = std::string(122, '0') + "90000";
    // A tilt sends the absolute move with whatever pan came before it in the same request. A pan
    // alone is only stored, so a tilt first leaves the pan field empty, and a pan after it sends
    // nothing. Relative moves work the same way: a tiltby sends with the stored panby. Worked from
    // the rows: pan 90000 becomes 90 degrees and -90000 becomes 270, while tilt -45000 becomes 45
    // and -90000 becomes 0.
    return {
        {"WorkedAbsolute", get_request("pan=90000&tilt=-45000"), kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"WorkedNegativePan", get_request("pan=-90000&tilt=0"), kOk, {absolute_move("270.000000,90.000000")}, {}},
        {"WorkedFullTilt", get_request("pan=12345&tilt=-90000"), kOk, {absolute_move("12.345000,0.000000")}, {}},
        {"WorkedRelative", get_request("panby=120&tiltby=-35"), kOk, {relative_move("120,-35")}, {}},
        {"TiltBeforeAnyPan", get_request("tilt=-45000"), kOk, {absolute_move(",45.000000")}, {}},
        {"PanAfterTiltIsStoredOnly", get_request("tilt=-45000&pan=90000"), kOk, {absolute_move(",45.000000")}, {}},
        {"TiltByBeforeAnyPanBy", get_request("tiltby=5"), kOk, {relative_move(",5")}, {}},
        {"TwoTiltsInOrder", get_request("pan=1000&tilt=-1000&tilt=-2000"), kOk,
         {absolute_move("1.000000,89.000000"), absolute_move("1.000000,88.000000")}, {}},
        {"UnknownName", get_request("foo=1"), kOk, {}, {}},
        {"ContentTypeMarker", get_request("_Q_CONTENTTYPE=pan"), kOk, {}, {}},
        {"ContentTypeMarkerLowerCase", get_request("_q_contenttype=pan"), kOk, {}, {}},
        {"UpperCaseNames", get_request("PAN=90000&TILT=-45000"), kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"MixedCaseNames", get_request("Pan=90000&tilT=-45000"), kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"MixedCaseRelative", get_request("PanBy=1&TILTBY=2"), kOk, {relative_move("1,2")}, {}},
        {"NameWithTrailingBlank", get_request("pan+=90000&tilt=-45000"), kOk, {absolute_move(",45.000000")}, {}},
        {"EncodedName", get_request("p%61n=90000&tilt=-45000"), kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"EncodedSign", get_request("pan=%2D90000&tilt=%2D45000"), kOk, {absolute_move("270.000000,45.000000")}, {}},
        {"PlusInValue", get_request("panby=1+2&tiltby=3"), kOk, {relative_move("1 2,3")}, {}},
        {"EncodedRelativeValues", get_request("panby=%41&tiltby=%2b"), kOk, {relative_move("A,+")}, {}},
        {"MalformedPercentKept", get_request("panby=%zz&tiltby=%4"), kOk, {relative_move("%zz,%4")}, {}},
        {"EmptyRelativeValues", get_request("panby=&tiltby="), kOk, {relative_move(",")}, {}},
        {"NegativeZero", get_request("pan=-0&tilt=-0"), kOk, {absolute_move("360.000000,90.000000")}, {}},
        {"NotANumber", get_request("pan=abc&tilt=-abc"), kOk, {absolute_move("0.000000,90.000000")}, {}},
        {"TrailingText", get_request("pan=90000deg&tilt=-45000deg"), kOk, {absolute_move("90.000000,45.000000")}, {}},
        // Only a leading '-' counts as negative; strtod skips the blank.
        {"LeadingBlank", get_request("pan=%2090000&tilt=%20-45000"), kOk, {absolute_move("90.000000,90.000000")}, {}},
        {"SinglePrecision", get_request("pan=-1&tilt=-1"), kOk, {absolute_move("359.998993,89.999001")}, {}},
        {"BeyondFloat", get_request("pan=1e40&tilt=-1e40"), kOk, {absolute_move("inf,-inf")}, {}},
        {"ValueOf127", get_request("pan=" + digits127 + "&tilt=-45000"), kOk, {absolute_move("90.000000,45.000000")}, {}},
        {"ValueOf128Skipped", get_request("pan=0" + digits127 + "&tilt=-45000"), kOk, {absolute_move(",45.000000")}, {}},
        {"NulInValueSkipped", get_request("pan=9%0000&tilt=-45000"), kOk, {absolute_move(",45.000000")}, {}},
        {"NulInNameSkipped", get_request("pan%00x=90000&tilt=-45000"), kOk, {absolute_move(",45.000000")}, {}},
        {"RelativeOf127", get_request("panby=" + std::string(100, 'a') + "&tiltby=" + std::string(26, 'b')), kOk,
         {relative_move(std::string(100, 'a') + "," + std::string(26, 'b'))}, {}},
        {"RelativeOf128NotSent", get_request("panby=" + std::string(100, 'a') + "&tiltby=" + std::string(27, 'b')), kOk, {}, {}},
    };
}
// Each table gets its own instantiation of the same test, so every row shows as a separate test
// under its prefix.
INSTANTIATE_TEST_SUITE_P(Commands, CgiRequestTest, ::testing::ValuesIn(command_rows()), row_name);

std::vector<CgiRow> zoom_rows()
{
    auto zoom = [](const std::string& name, const std::string& value, int32_t level) {
        // A GET of a single zoom, answered with kOk, sending no datagram and one queue message
        // holding `level`. The rows show 29 and 35 both giving 3. Text and NaN give 0, and values
        // past the 32-bit range end at INT32_MAX or INT32_MIN.
        return CgiRow{name, get_request("zoom=" + value), kOk, {}, {level}};
    };
    return {
        zoom("Ten", "10", 1),
        zoom("Seven", "7", 0),
        zoom("TwentyNine", "29", 3),
        zoom("Thirty", "30", 3),
        zoom("ThirtyFive", "35", 3),
        zoom("Hundred", "100", 10),
        zoom("ThreeHundred", "300", 30),
        zoom("MinusFifteen", "-15", -1),
        zoom("MinusOne", "-1", 0),
        zoom("NotANumber", "abc", 0),
        zoom("NaN", "nan", 0),
        zoom("Huge", "1e20", INT32_MAX),
        zoom("HugeNegative", "-1e20", INT32_MIN),
        {"UpperCaseName", get_request("ZOOM=100"), kOk, {}, {10}},
        {"TwoInOrder", get_request("zoom=10&zoom=20"), kOk, {}, {1, 2}},
    };
}
INSTANTIATE_TEST_SUITE_P(Zoom, CgiRequestTest, ::testing::ValuesIn(zoom_rows()), row_name);

// The bodies of these requests carry commands: none of them may run.
std::vector<CgiRow> error_rows()
{
    // "tilt" and "zoom" are two pairs, and kMaxPairs - 1 more follow, which makes kMaxPairs + 1:
    // one over. The refusal must come before either command runs.
    const std::string pairs_over = "tilt=-45000&zoom=10" + repeated("&a=1", kMaxPairs - 1);
    // The query/body row splits kMaxPairs + 1 pairs: 1 + kMaxPairs/2 in the query and the rest in
    // the body. So the limit counts both together, and the tilt in a query that is within the
    // limit alone must still not run.
    return {
        {"QueryTooLong", get_request(sized("tilt=-45000&zoom=10&foo=", kMaxQueryBytes + 1)),
         refusal("414 URI Too Long", "query string too long"), {}, {}},
        {"TooManyPairs", get_request(pairs_over), refusal("413 Content Too Large", "too many parameters"), {}, {}},
        {"TooManyPairsQueryAndBody",
         post_request("tilt=-45000" + repeated("&a=1", kMaxPairs / 2), repeated("a=1&", kMaxPairs - kMaxPairs / 2 - 1) + "zoom=10"),
         refusal("413 Content Too Large", "too many parameters"), {}, {}},
        {"BodyTooLarge", post_request("tilt=-45000", sized("zoom=10&foo=", kMaxBodyBytes + 1)),
         refusal("413 Content Too Large", "request body too large"), {}, {}},
        {"ContentLengthNotANumber",
         with_length(post_request("tilt=-45000", "zoom=10"), "abc"),
         refusal("400 Bad Request", "invalid content length"), {}, {}},
        {"BodyIncomplete",
         with_length(post_request("tilt=-45000", "zoom=10"), "20"),
         refusal("400 Bad Request", "request body incomplete"), {}, {}},
        {"OtherContentType", post_request("tilt=-45000", "zoom=10", "text/plain"),
         refusal("415 Unsupported Media Type", "unsupported content type"), {}, {}},
        // Without a length the body cannot be told from a request without
        // parameters, which would stop the zoom and report in its place.
        {"PostWithoutContentLength", with_length(post_request("tilt=-45000", "zoom=10"), std::nullopt),
         refusal("411 Length Required", "content length required"), {}, {}},
        {"PostWithEmptyContentLength", with_length(post_request("tilt=-45000", "zoom=10"), ""),
         refusal("411 Length Required", "content length required"), {}, {}},
        {"PostWithoutContentLengthOrPairs", with_length(post_request("", ""), std::nullopt),
         refusal("411 Length Required", "content length required"), {}, {}},
    };
}
INSTANTIATE_TEST_SUITE_P(Errors, CgiRequestTest, ::testing::ValuesIn(error_rows()), row_name);

// Only GET and POST, spelled exactly so, are carried out; anything else runs
// nothing, not even the zoom stop of a report.
std::vector<CgiRow> method_rows()
{
    auto refused = [](const std::string& name, const CgiRequest& request) {
        // A refused method gets 405 and causes no effect at all: no datagram and no queue message.
        return CgiRow{name, request, refusal("405 Method Not Allowed", "method not allowed"), {}, {}};
    };
    // Both requests carry a tilt and a zoom, so a method that was carried out would show as a
    // datagram or a queue message.
    const CgiRequest get = get_request("tilt=-45000&zoom=10");
    const CgiRequest post = post_request("tilt=-45000", "zoom=10");
    return {
        refused("Head", with_method(get, "HEAD")),
        refused("HeadWithoutPairs", with_method(get_request(""), "HEAD")),
        refused("Options", with_method(get, "OPTIONS")),
        refused("Put", with_method(post, "PUT")),
        refused("LowerCaseGet", with_method(get, "get")),
        refused("LowerCasePost", with_method(post, "post")),
        refused("GetWithTrailingBlank", with_method(get, "GET ")),
        refused("Empty", with_method(get, "")),
        refused("Missing", with_method(get, std::nullopt)),
        refused("MissingWithoutPairs", with_method(get_request(""), std::nullopt)),
    };
}
INSTANTIATE_TEST_SUITE_P(Methods, CgiRequestTest, ::testing::ValuesIn(method_rows()), row_name);

// A click-to-centre text holding a control byte (0x01-0x1F, 0x7F) once
// decoded is skipped: a stored panby stays, a tiltby sends nothing, so no
// CR or LF reaches the configuration service. Numbers read past it.
std::vector<CgiRow> control_byte_rows()
{
    // tiltby=2 followed by `byte`, escaped: sent on as it is, or skipped.
    auto tiltby = [](const std::string& name, char byte, bool sent) {
        char escape[4];
        // "%%%02X" writes a '%' and two upper-case hex digits, so '\n' gives "%0A". Four bytes
        // hold those three and the terminator.
        snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(byte));
        std::vector<std::string> datagrams;
        if (sent)
            datagrams.push_back(relative_move("1,2" + std::string(1, byte)));
        return CgiRow{name, get_request(std::string("panby=1&tiltby=2") + escape), kOk, datagrams, {}};
    };
    // The written rows add these cases. Lower-case hex escapes are decoded too. A later panby
    // holding a control byte leaves the earlier stored "5" in place. Raw CR LF in a POST body
    // counts like a decoded one. Numbers are still read up to the control byte: "90000\r" reads as
    // 90000.
    return {
        tiltby("Byte01", '\x01', false),
        tiltby("Tab", '\t', false),
        tiltby("LineFeed", '\n', false),
        tiltby("CarriageReturn", '\r', false),
        tiltby("Byte1F", '\x1f', false),
        tiltby("Delete", '\x7f', false),
        tiltby("Blank", ' ', true),
        tiltby("Tilde", '~', true),
        tiltby("Byte80", '\x80', true),
        {"LowerCaseEscape", get_request("panby=1&tiltby=2%0d"), kOk, {}, {}},
        {"PanByKeepsStoredText", get_request("panby=5&panby=1%0D%0A&tiltby=2"), kOk, {relative_move("5,2")}, {}},
        {"RawCrLfInPostBody", post_request("", "panby=1\r\n&tiltby=2\r\n"), kOk, {}, {}},
        {"RawCrLfEndsPostBody", post_request("", "panby=1&tiltby=2\r\n"), kOk, {}, {}},
        {"NumbersReadPastControlBytes", get_request("pan=90000%0D&tilt=-45000%0A&zoom=100%7F"), kOk,
         {absolute_move("90.000000,45.000000")}, {10}},
        {"NumbersInPostBodyWithCrLf", post_request("", "pan=90000\r\n&tilt=-45000\r\n&zoom=100\r\n"), kOk,
         {absolute_move("90.000000,45.000000")}, {10}},
    };
}
INSTANTIATE_TEST_SUITE_P(ControlBytes, CgiRequestTest, ::testing::ValuesIn(control_byte_rows()), row_name);

// Requests right at the limits, and the ways of saying "no body".
std::vector<CgiRow> accepted_rows()
{
    // The only datagram a lone tilt=-45000 sends, with its pan field empty.
    const std::vector<std::string> tilt45 = {absolute_move(",45.000000")};
    // A GET with an empty or zero CONTENT_LENGTH is taken, unlike a POST with an empty one, which
    // gets 411. A POST announcing 0 reads no body, so the zoom in it never arrives. An empty body
    // is taken whatever its content type. A POST without any pairs is a report: zoom stop, then
    // the record.
    return {
        {"QueryAtTheLimit", get_request(sized("tilt=-45000&foo=", kMaxQueryBytes)), kOk, tilt45, {}},
        {"PairsAtTheLimit", get_request("tilt=-45000" + repeated("&a=1", kMaxPairs - 1)), kOk, tilt45, {}},
        {"BodyAtTheLimit", post_request("", sized("tilt=-45000&foo=", kMaxBodyBytes)), kOk, tilt45, {}},
        {"GetWithEmptyContentLength", with_length(get_request("tilt=-45000"), ""), kOk, tilt45, {}},
        {"GetWithZeroContentLength", with_length(get_request("tilt=-45000"), "0"), kOk, tilt45, {}},
        {"PostQueryThenBody", post_request("tilt=-45000", "pan=90000&tilt=0&zoom=10"), kOk,
         {absolute_move(",45.000000"), absolute_move("90.000000,90.000000")}, {1}},
        {"PostBodyDecoded", post_request("", "panby=a+b&tiltby=%2C"), kOk, {relative_move("a b,,")}, {}},
        {"PostEmptyBodyOtherType", post_request("tilt=-45000", "", "text/plain"), kOk, tilt45, {}},
        {"PostWithoutPairs", post_request("", ""), report_response("0", "90000", "0"), zoom_stop(), {}},
        {"PostZeroContentLengthReadsNoBody", with_length(post_request("tilt=-45000", "zoom=10"), "0"), kOk, tilt45, {}},
    };
}
INSTANTIATE_TEST_SUITE_P(Accepted, CgiRequestTest, ::testing::ValuesIn(accepted_rows()), row_name);

// The record counts to put in the fake camera, and the three numbers the report must show for
// them.
struct ReportRow {
    std::string name;
    int32_t pan_pos, tilt_pos, zoom_pos;
    std::string pan, tilt, zoom; // the report's numbers; tilt follows a fixed '-'
};

void PrintTo(const ReportRow& row, std::ostream* os) { *os << row.name; }

class CgiReportTest : public CgiTest, public ::testing::WithParamInterface<ReportRow> {};

TEST_P(CgiReportTest, StopsZoomAndReportsRecord)
{
    const ReportRow& row = GetParam();
    ASSERT_TRUE(fake_camera_set_record(camera, row.pan_pos, row.tilt_pos, row.zoom_pos));
    // With no pairs the handler sends the zoom stop, reports the record, and puts nothing on the
    // queue.
    ProcessRun result = run(get_request(""));
    expect_clean_exit(result);
    EXPECT_EQ(result.out, report_response(row.pan, row.tilt, row.zoom));
    EXPECT_EQ(result.err, "");
    std::vector<std::string> datagrams = fake_camera_take(camera);
    EXPECT_EQ(datagrams, zoom_stop()) << shown(datagrams);
    EXPECT_TRUE(zoom_queue_take().empty());
}

// Zoom is reported as ten times its count: 10 gives "100" and -1 gives "-10". In the last row,
// 214748365 × 10 = 2147483650, which passes the 32-bit range and is reported as 2147483650 - 2^32
// = -2147483646.
const ReportRow kReportRows[] = {
    {"Zero", 0, 0, 0, "0", "90000", "0"},
    {"One", 1, 1, 1, "10", "90000", "10"},
    {"QuarterTurn", 16000, 3100, 10, "90010", "45000", "100"},
    {"HalfTurnLevel", 32000, 6199, 3, "180010", "0", "30"},
    {"NearlyFullTurn", 63999, 62, 5, "360000", "89000", "50"},
    {"FullTurnAboveLevel", 64000, 7000, 0, "360010", "-11000", "0"},
    {"MinusOne", -1, -1, -1, "0", "90000", "-10"},
    {"Int32Wraparound", 2147484, 2147484, 214748365, "-12079580", "31268000", "-2147483646"},
};
INSTANTIATE_TEST_SUITE_P(Record, CgiReportTest, ::testing::ValuesIn(kReportRows),
                         [](const auto& info) { return info.param.name; });

// The queue the handler creates holds 100 messages of 12 bytes, and only its
// owner and group may use it. Run with umask 0, so that the mode shown is
// the one the handler asks for, none of its bits taken away.
TEST_F(CgiTest, QueueCreatedForHundredMessagesOfTwelveBytesWithMode0770)
{
    Child child;
    CgiLaunch launch;
    // With umask 0 no permission bit asked for is removed, so the mode read back is exactly the
    // handler's.
    launch.umask = 0;
    ASSERT_TRUE(start_cgi(get_request("zoom=10"), camera_env(), child, launch));
    expect_clean_exit(finish_process(child, "", deadline_for("the CGI handler's run", kRunTimeout)));
    long max_messages = 0, message_size = 0;
    ASSERT_TRUE(zoom_queue_attributes(max_messages, message_size));
    EXPECT_EQ(max_messages, 100);
    EXPECT_EQ(message_size, 12);
    // An empty directory where zoom_queue_mode reads the queue's mode through an mqueue
    // filesystem.
    ASSERT_EQ(mkdir(path("mqueue").c_str(), 0700), 0);
    std::optional<unsigned> mode = zoom_queue_mode(path("mqueue"));
    ASSERT_TRUE(mode.has_value()) << "cannot see the queue through a mqueue mount";
    EXPECT_EQ(*mode, 0770u) << "mode " << std::oct << *mode;
}

// Installed set-group-ID to the camera's group (the CGI form of a LAN
// deployment), the handler opens the zoom queue but never makes it: whoever
// ran it first would own the camera's queue. Until the camera's zoom
// process has made it, a zoom goes nowhere and the handler says why.
TEST_F(CgiTest, SetGroupIdHandlerNeverMakesTheQueue)
{
    if (handler_is_emulated())
        GTEST_SKIP() << "under an emulator the handler does not run set-group-ID";
#ifdef __SANITIZE_ADDRESS__
    // The leak check cannot inspect a set-group-ID process (not dumpable).
    GTEST_SKIP() << "a set-group-ID handler built with AddressSanitizer cannot run its leak check";
#endif
    const std::string copy = path("ptz-handler");
    // The copy is made owned by root and group 65534 with mode 02755, so it runs with that group.
    // Changing the owner to root needs the test to run privileged.
    std::filesystem::copy_file(cgi_handler_command().back(), copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 65534), 0); // nogroup: any group but ours
    ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
    // Runs the copy once with zoom=100. The answer is kOk either way, so only stderr tells whether
    // the queue was reached.
    const auto zoom = [&] {
        Child child;
        CgiLaunch launch;
        launch.program = copy;
        EXPECT_TRUE(start_cgi(get_request("zoom=100"), camera_env(), child, launch));
        ProcessRun run = finish_process(child, "", deadline_for("the set-group-ID handler's run", kRunTimeout));
        expect_clean_exit(run);
        EXPECT_EQ(run.out, kOk);
        return run.err;
    };
    // Before the queue exists, mq_open fails with ENOENT, and afterwards the queue still does not
    // exist.
    EXPECT_EQ(zoom(), "In mq_open(): No such file or directory\n");
    EXPECT_EQ(zoom_queue_count(), -1) << "the set-group-ID handler made the queue";

    // Once the test has made the queue, the same handler sends level 10 into it, from zoom=100.
    ASSERT_TRUE(zoom_queue_create());
    EXPECT_EQ(zoom(), "");
    EXPECT_EQ(read_queue(1), std::vector<int32_t>{10});
}

// A queue that another local account made before the camera's processes
// started (open to all, so that it can read every zoom and send its own) is
// never used: the handler says why, once, and sends nothing there. One that
// root or the handler's own account made is used.
TEST_F(CgiTest, ZoomQueueMadeByAnotherAccountIsNeverUsed)
{
    if (handler_is_emulated())
        GTEST_SKIP() << "under an emulator the handler's account is the emulator's";
    struct Account {
        uid_t uid;
        gid_t gid;
    };
    // An account that cannot be found gives uid 0, which the assertion below then rejects.
    const auto account = [](const char* name) {
        const passwd* pw = getpwnam(name);
        return pw ? Account{pw->pw_uid, pw->pw_gid} : Account{0, 0};
    };
    const Account root{0, 0}, squatter = account("nobody"), own = account("www-data");
    ASSERT_TRUE(squatter.uid != 0 && own.uid != 0) << "needs the accounts nobody and www-data";
    const std::string program = path("ptz-handler-cgi");
    std::filesystem::copy_file(cgi_handler_command().back(), program);
    // Opens the test directory to others, so that the accounts setpriv switches to can reach the
    // copied program.
    ASSERT_EQ(chmod(path("").c_str(), 0755), 0);
    struct Row {
        const char* name;
        Account maker, runner;
        const char* said;
        std::vector<int32_t> received;
    } rows[] = {
        {"another account's, open to all", squatter, root, "In mq_open(): Operation not permitted\n", {}},
        {"another account's, handler not root", squatter, own, "In mq_open(): Operation not permitted\n", {}},
        {"the handler's own account's", own, own, "", {10}},
        {"root's, handler not root", root, own, "", {10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zoom_queue_remove();
        // Each row starts from a fresh queue, made by its maker with mode 0666, open to all.
        ASSERT_TRUE(zoom_queue_create_as(row.maker.uid, row.maker.gid, 0666));
        Child child;
        CgiLaunch launch;
        launch.program = program;
        // Root runs the program directly. Any other runner goes through setpriv, with real and
        // effective ids set and supplementary groups cleared.
        if (row.runner.uid != 0)
            launch.run_as = {"setpriv", "--reuid=" + std::to_string(row.runner.uid),
                             "--regid=" + std::to_string(row.runner.gid), "--clear-groups", "--"};
        ASSERT_TRUE(start_cgi(get_request("zoom=100"), camera_env(), child, launch));
        ProcessRun run = finish_process(child, "", deadline_for("the handler's run", kRunTimeout));
        expect_clean_exit(run);
        EXPECT_EQ(run.out, kOk);
        EXPECT_EQ(run.err, row.said);
        EXPECT_EQ(levels_of(zoom_queue_take()), row.received);
        // The maker must still own the queue after the run: the handler neither removed it nor
        // made a new one.
        EXPECT_EQ(zoom_queue_owner(), std::optional<uid_t>(row.maker.uid))
            << "the queue was replaced";
    }
}

// An empty CAMERA_INFO_SHM or CAMERA_CONF_SOCKET means the default, as an
// unset one does: the record /camera_info and the socket
// /run/camera/conf.sock. Both are made in a mount namespace of the test's
// own, so no camera of this machine is touched.
TEST_F(ProcessTest, EmptyCameraSettingsMeanTheDefaults)
{
    // Needs the privilege to unshare mounts. Making "/" private and recursive keeps the tmpfs
    // mounts below from spreading to the machine's own namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    // Empty tmpfs over /dev/shm and /run, so the default record and socket are the test's own.
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mkdir("/run/camera", 0755), 0);
    FakeCamera defaults;
    ASSERT_TRUE(fake_camera_start(defaults, "/run/camera/conf.sock"));
    // A POSIX shared memory name, which is what CAMERA_INFO_SHM names by default.
    defaults.shm_name = "/camera_info";
    ASSERT_TRUE(fake_camera_set_record(defaults, 16000, 3100, 10));
    // The first set gives both variables present but empty; the second gives neither.
    const std::vector<std::string> settings[] = {
        {"CAMERA_INFO_SHM=", "CAMERA_CONF_SOCKET="},
        {},
    };
    for (const auto& env : settings) {
        SCOPED_TRACE(env.empty() ? "unset" : "empty");
        // Counts 16000, 3100 and 10 report as "90010", "45000" and "100", as in the record rows.
        EXPECT_EQ(run_cgi(get_request(""), env).out, report_response("90010", "45000", "100"));
        EXPECT_EQ(run_cgi(get_request("pan=90000&tilt=-45000"), env).out, kOk);
        // Each round must show the report's zoom stop followed by the move. Taking the datagrams
        // clears them for the next round.
        std::vector<std::string> got = fake_camera_take(defaults);
        std::vector<std::string> want = zoom_stop();
        want.push_back(absolute_move("90.000000,45.000000"));
        EXPECT_EQ(got, want) << shown(got);
    }
    fake_camera_stop(defaults);
}

// The FastCGI handler serves one request as a CGI program too, through the
// kit: a web server may start it that way.
TEST_F(CgiTest, FastcgiHandlerServesAsCgiToo)
{
    ASSERT_TRUE(fake_camera_set_record(camera, 16000, 3100, 10));
    const CgiRow rows[] = {
        {"MoveAndZoomFromQueryAndBody", post_request("pan=90000", "tilt=-45000&zoom=100"), kOk,
         {absolute_move("90.000000,45.000000")}, {10}},
        {"Report", get_request(""), report_response("90010", "45000", "100"), zoom_stop(), {}},
        {"Refusal", with_method(get_request("zoom=10"), "HEAD"), refusal("405 Method Not Allowed", "method not allowed"),
         {}, {}},
    };
    CgiLaunch launch;
    // The FastCGI handler's program is the last element of its command, started here without any
    // FastCGI socket.
    launch.program = handler_command().back();
    for (const CgiRow& row : rows) {
        SCOPED_TRACE(row.name);
        Child child;
        ASSERT_TRUE(start_cgi(row.request, camera_env(), child, launch));
        // Unlike run(), the body is written to the handler's stdin here, as a web server would
        // pass it.
        ProcessRun result =
            finish_process(child, row.request.body, deadline_for("the FastCGI handler's run as CGI", kRunTimeout));
        expect_clean_exit(result);
        EXPECT_EQ(escaped(result.out), escaped(row.response));
        EXPECT_EQ(result.err, "");
        expect_effects(row.datagrams, row.zoom_levels);
    }
}

// Several web servers leave a CGI program's input open after the request
// (the client's connection itself, or a pipe they keep): a refusal reads
// off the body CONTENT_LENGTH announces, up to the body limit, and never a
// byte further, so it is answered while the input stays open, and what
// follows the body is still there. A chunked body without a length is read
// as far as it comes, and not waited for when it does not (uwsgi).
TEST_F(CgiTest, RefusalsAnsweredWhileTheInputStaysOpen)
{
    const std::string more = "what follows on the input";
    CgiRequest chunked = with_length(post_request("", "zoom=10"), std::nullopt);
    chunked.transfer_encoding = "chunked";
    // "a=1" plus kMaxPairs more makes kMaxPairs + 1 pairs, one over the limit.
    const std::string pairs_over = "a=1" + repeated("&a=1", kMaxPairs);
    // 100 bytes past the body limit. The handler reads exactly kMaxBodyBytes, leaving 100 bytes
    // plus `more` in the pipe.
    const std::string large = sized("zoom=10&", kMaxBodyBytes + 100);
    // In each row, `unread` counts the bytes the handler must leave in the pipe. With no length,
    // or the length -1, the whole body stays unread. With another content type, the announced 7
    // bytes are read and only `more` is left. A chunked body is read as far as it has come, so
    // nothing is left, and an empty pipe is not waited on.
    const struct {
        std::string name;
        CgiRequest request;
        std::string input;
        std::string response;
        size_t unread;
    } rows[] = {
        {"Options", with_method(get_request(""), "OPTIONS"), more, refusal("405 Method Not Allowed", "method not allowed"),
         more.size()},
        {"Head", with_method(get_request("zoom=10"), "HEAD"), more, refusal("405 Method Not Allowed", "method not allowed"),
         more.size()},
        {"QueryTooLong", get_request(sized("zoom=10&foo=", kMaxQueryBytes + 1)), more,
         refusal("414 URI Too Long", "query string too long"), more.size()},
        {"PostWithoutContentLength", with_length(post_request("", "zoom=10"), std::nullopt), "zoom=10" + more,
         refusal("411 Length Required", "content length required"), 7 + more.size()},
        {"ContentLengthMinusOne", with_length(post_request("", "zoom=10"), "-1"), "zoom=10" + more,
         refusal("400 Bad Request", "invalid content length"), 7 + more.size()},
        {"OtherContentType", post_request("", "zoom=10", "text/plain"), "zoom=10" + more,
         refusal("415 Unsupported Media Type", "unsupported content type"), more.size()},
        {"PutWithABody", with_method(post_request("", "zoom=10"), "PUT"), "zoom=10" + more,
         refusal("405 Method Not Allowed", "method not allowed"), more.size()},
        {"TooManyPairs", post_request("", pairs_over), pairs_over + more,
         refusal("413 Content Too Large", "too many parameters"), more.size()},
        {"BodyTooLarge", post_request("", large), large + more, refusal("413 Content Too Large", "request body too large"),
         large.size() - kMaxBodyBytes + more.size()},
        {"ChunkedWithItsBody", chunked, "zoom=10", refusal("411 Length Required", "content length required"), 0},
        {"ChunkedWithNothingSent", chunked, "", refusal("411 Length Required", "content length required"), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The input is the test's pipe, holding what the server has passed
        // on so far; the test keeps it open.
        int input[2];
        // O_CLOEXEC keeps the write end out of the child, so only the test holds the input open.
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0) << strerror(errno);
        ASSERT_TRUE(write_all(input[1], row.input, deadline_for("the handler's run", kRunTimeout)));
        Child child;
        CgiLaunch launch;
        launch.input_fd = input[0];
        ASSERT_TRUE(start_cgi(row.request, camera_env(), child, launch));
        // The child has its own copy of the read end, so the test closes its own and only the
        // handler reads.
        close_fd(input[0]);
        ProcessRun result = finish_process(child, "", deadline_for("the handler's run", kRunTimeout));
        // The write end is still open, so finishing at all shows the handler did not wait for end
        // of input.
        ASSERT_TRUE(result.finished) << "the handler waited on the open input";
        EXPECT_EQ(escaped(result.out), escaped(row.response));
        int unread = -1;
        // FIONREAD gives the bytes still waiting in the pipe.
        EXPECT_EQ(ioctl(input[1], FIONREAD, &unread), 0) << strerror(errno);
        EXPECT_EQ(unread, static_cast<int>(row.unread)) << "bytes left on the input";
        close_fd(input[1]);
        expect_effects({}, {});
    }
}

TEST_F(CgiTest, NothingCarriesOverBetweenProcesses)
{
    // This first process only stores pan and panby, which sends nothing.
    EXPECT_EQ(run(get_request("pan=90000&panby=7")).out, kOk);
    EXPECT_EQ(run(get_request("tilt=-45000&tiltby=8")).out, kOk);
    std::vector<std::string> datagrams = fake_camera_take(camera);
    // The second process must not see the first one's stored pan: its tilt goes out with an empty
    // pan field, and its tiltby with an empty panby.
    std::vector<std::string> expected = {absolute_move(",45.000000"), relative_move(",8")};
    EXPECT_EQ(datagrams, expected) << shown(datagrams);
}

// Set up without CgiTest, so no record exists. The report is answered 503, but only after the zoom
// stop has been sent.
TEST_F(ProcessTest, CgiWithoutRecordAnswers503AfterStoppingZoom)
{
    ProcessRun report = run_cgi(get_request(""), camera_env());
    expect_clean_exit(report);
    EXPECT_EQ(report.out, refusal("503 Service Unavailable", "camera information unavailable"));
    std::vector<std::string> datagrams = fake_camera_take(camera);
    EXPECT_EQ(datagrams, zoom_stop()) << shown(datagrams);

    // Commands do not need the record.
    ProcessRun move = run_cgi(get_request("tilt=-45000"), camera_env());
    EXPECT_EQ(move.out, kOk);
    datagrams = fake_camera_take(camera);
    EXPECT_EQ(datagrams, std::vector<std::string>{absolute_move(",45.000000")}) << shown(datagrams);
}

TEST_F(CgiTest, QueueOpenFailureIsReportedOnceAndServingGoesOn)
{
    const std::string line = "In mq_open(): Invalid argument\n";
    // With the third argument set, every run's mq_open fails with EINVAL. The line is printed once
    // per process, and the answer is still kOk.
    ProcessRun zoom = run_cgi(get_request("zoom=100"), camera_env(), true);
    expect_clean_exit(zoom);
    EXPECT_EQ(zoom.out, kOk);
    EXPECT_EQ(zoom.err, line);

    ProcessRun move = run_cgi(get_request("pan=90000&tilt=-45000"), camera_env(), true);
    EXPECT_EQ(move.out, kOk);
    EXPECT_EQ(move.err, line);

    ProcessRun report = run_cgi(get_request(""), camera_env(), true);
    EXPECT_EQ(report.out, report_response("0", "90000", "0"));
    EXPECT_EQ(report.err, line);

    // The move and the report's two zoom stop datagrams still reach the camera although the queue
    // never opened. The zoom itself goes nowhere.
    std::vector<std::string> datagrams = fake_camera_take(camera);
    std::vector<std::string> expected = {absolute_move("90.000000,45.000000"), zoom_stop()[0], zoom_stop()[1]};
    EXPECT_EQ(datagrams, expected) << shown(datagrams);
}

} // namespace
