// The login: WS-UsernameToken and HTTP Digest against a users file, nonces
// taken once, creation times within the window.
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "onvif/login.h"
#include "onvif/settings.h"
#include "tests/onvif/unit/onvif_fixture.h"

// The operator's password in the users file that SetUp writes, and the one the accepted requests
// sign with.
static const char kPassword[] = "a long pass phrase";
// A PTZ GetStatus body, which the tests below show needs a login.
static const std::string kOperation = Operation("ptz", "GetStatus", "<ProfileToken>ptz_profile</ProfileToken>");

TEST(LoginDigest, UsernameTokenAsTheStandardComputesIt)
{
    // Base64(SHA-1(nonce + created + password)), the vector from Python's hashlib.
    unsigned char nonce[16];
    // Nonce bytes 0 to 15, hashed raw rather than base64.
    for (int i = 0; i < 16; ++i) nonce[i] = static_cast<unsigned char>(i);
    const char created[] = "2026-12-17T14:02:08.123Z";
    char digest[64];
    // sizeof created - 1 leaves out the terminating NUL; the base64 of a 20-byte SHA-1 is 28
    // characters, well inside 64.
    ASSERT_TRUE(UsernameTokenDigest(nonce, sizeof nonce, created, sizeof created - 1, kPassword, digest, sizeof digest));
    EXPECT_STREQ(digest, "l+IzbxtZm53/xZgeUacLEeKqy8o=");
}

TEST(LoginDigest, CreationTimes)
{
    const struct {
        const char *text;
        bool ok;
        int64_t seconds;
    } rows[] = {
        {"2026-12-17T14:02:08Z", true, 1797516128},       {"2026-12-17T14:02:08.123Z", true, 1797516128},
        {"1970-01-01T00:00:00Z", true, 0},                {"2026-12-17T14:02:08", false, 0},
        {"2026-12-17T14:02:08+01:00", false, 0},          {"2026-13-17T14:02:08Z", false, 0},
        {"2026-12-17 14:02:08Z", false, 0},               {"2026-12-17T14:02:08.Z", false, 0},
        {"2026-12-17T14:02:0xZ", false, 0},               {"", false, 0},
    };
    for (const auto &row : rows) {
        // Preset to -1 so that a call reporting success without writing the seconds is caught.
        int64_t seconds = -1;
        EXPECT_EQ(ParseUtcTime(row.text, strlen(row.text), &seconds), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(seconds, row.seconds) << row.text;
        }
    }
}

// Writes two users as name:password lines, mode 0600, and points g_settings.usersFile at them;
// AUsersFileOthersMayReadIsRefused shows that a wider mode is refused.
class LoginTest : public OnvifTest {
protected:
    void SetUp() override
    {
        OnvifTest::SetUp();
        users = folder + "/users";
        std::ofstream(users) << "viewer:other password\noperator:" << kPassword << "\n";
        chmod(users.c_str(), 0600);
        snprintf(g_settings.usersFile, sizeof g_settings.usersFile, "%s", users.c_str());
    }

    // A UsernameToken header made as a client makes it.
    std::string Token(const std::string &user, const std::string &password, const std::string &nonceBytes,
                      int64_t createdAt, const char *type = "PasswordDigest")
    {
        char created[32];
        time_t t = static_cast<time_t>(createdAt);
        // gmtime keeps the time in UTC, matching the trailing Z; the fixed .000 fraction exercises
        // the fraction the parser drops.
        strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S.000Z", gmtime(&t));
        char digest[64];
        // The digest is taken over the raw nonce bytes, while the header carries them
        // base64-encoded: 16 bytes become 24 characters, and EVP_EncodeBlock adds the NUL that the
        // concatenation below relies on.
        UsernameTokenDigest(reinterpret_cast<const unsigned char *>(nonceBytes.data()), nonceBytes.size(), created,
                            strlen(created), password.c_str(), digest, sizeof digest);
        unsigned char nonce64[64];
        EVP_EncodeBlock(nonce64, reinterpret_cast<const unsigned char *>(nonceBytes.data()),
                        static_cast<int>(nonceBytes.size()));
        // For PasswordDigest the Password element carries the digest; for any other type it
        // carries the password itself.
        return std::string("<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                           "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>") +
               user + "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
                      "oasis-200401-wss-username-token-profile-1.0#" +
               type + "\">" + (std::string(type) == "PasswordDigest" ? digest : password) + "</Password><Nonce>" +
               reinterpret_cast<char *>(nonce64) +
               "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
               "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
               created + "</Created></UsernameToken></Security>";
    }

    // The digest with one of its last characters changed.
    static std::string Tampered(std::string header)
    {
        // A 20-byte digest in base64 ends in one '=', so end - 1 is the padding and end - 2 is the
        // last data character; it is swapped between A and B so it always changes.
        size_t end = header.find("</Password>");
        char &c = header[end - 2];
        c = c == 'A' ? 'B' : 'A';
        return header;
    }

    std::string users;
};

TEST_F(LoginTest, UsernameTokens)
{
    // Used by the first row and again by "replayed", which must be refused because a nonce is
    // taken once; every other row has its own 16-byte nonce.
    const std::string nonce = "0123456789abcdef";
    const struct {
        const char *name;
        std::string header;
        const char *status;
    } rows[] = {
        {"right", Token("operator", kPassword, nonce, now), "200"},
        {"wrong password", Token("operator", "a long pass phrasE", "another nonce...", now), "400"},
        {"another user's password", Token("viewer", kPassword, "a third nonce...", now), "400"},
        {"unknown user", Token("nobody", kPassword, "a fourth nonce..", now), "400"},
        {"created too long ago", Token("operator", kPassword, "a fifth nonce...", now - kCreatedWindowS - 1), "400"},
        {"created in the future", Token("operator", kPassword, "a sixth nonce...", now + kCreatedWindowS + 1), "400"},
        {"at the window's edge", Token("operator", kPassword, "a seventh nonce.", now - kCreatedWindowS), "200"},
        {"password in the clear", Token("operator", kPassword, "an eighth nonce.", now, "PasswordText"), "400"},
        {"digest right but for its end", Tampered(Token("operator", kPassword, "a ninth nonce...", now)), "400"},
        {"replayed", Token("operator", kPassword, nonce, now), "400"},
        {"none", "", "401"},
    };
    // Rows are posted in order, so the replay follows the first use. A bad token gets 400 and a
    // missing one 401; either way the fault is NotAuthorized and no configuration call is made.
    for (const auto &row : rows) {
        std::string answer = Post(Envelope(kOperation, row.header));
        EXPECT_EQ(StatusOf(answer), row.status) << row.name << "\n" << answer;
        if (std::string(row.status) != "200") {
            EXPECT_NE(answer.find("ter:NotAuthorized"), std::string::npos) << row.name;
            EXPECT_TRUE(g_platformRecord.confCalls.empty()) << row.name;
        }
    }
}

TEST_F(LoginTest, TheClockNeedsNoLoginAndNothingElseGoesWithout)
{
    // Answered without a login; everything else below is refused with 401.
    EXPECT_EQ(StatusOf(Post(Envelope(Operation("device", "GetSystemDateAndTime")))), "200");
    std::string answer = Post(Envelope(Operation("ptz", "AbsoluteMove",
                                                 "<ProfileToken>ptz_profile</ProfileToken><Position><Zoom x=\"1\"/>"
                                                 "</Position>")));
    EXPECT_EQ(StatusOf(answer), "401");
    // The challenge offers SHA-256 and also MD5.
    EXPECT_NE(answer.find("WWW-Authenticate: Digest realm=\"ptz-onvif\", qop=\"auth\", algorithm=SHA-256"),
              std::string::npos);
    EXPECT_NE(answer.find("algorithm=MD5"), std::string::npos);
    EXPECT_TRUE(g_platformRecord.zoomMessages.empty());
    // Not even an unknown operation's fault without a login.
    EXPECT_EQ(StatusOf(Post(Envelope(Operation("ptz", "SendAuxiliaryCommand")))), "401");
}

TEST_F(LoginTest, AUsersFileOthersMayReadIsRefused)
{
    // Group read access alone makes a correct token fail.
    chmod(users.c_str(), 0640);
    EXPECT_EQ(StatusOf(Post(Envelope(kOperation, Token("operator", kPassword, "0123456789abcdef", now)))), "400");
}

// Lowercase hex of the digest, the form HTTP Digest hashes and compares.
static std::string Hex(const EVP_MD *md, const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, md, nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The nonce of the first challenge in an answer.
static std::string ChallengeNonce(const std::string &answer)
{
    // 7 is the length of nonce=" ; gives "" when the answer carries no challenge.
    size_t at = answer.find("nonce=\"");
    if (at == std::string::npos) return "";
    at += 7;
    return answer.substr(at, answer.find('"', at) - at);
}

static std::string DigestHeader(const EVP_MD *md, const char *algorithm, const std::string &user,
                                const std::string &password, const std::string &nonce, const std::string &nc,
                                const std::string &uri)
{
    // HA1 over user, realm and password, HA2 over method and uri, then the qop=auth response over
    // HA1, nonce, nc, the fixed cnonce, qop and HA2; the realm must be the server's ptz-onvif for
    // the server to compute the same value.
    std::string ha1 = Hex(md, user + ":ptz-onvif:" + password);
    std::string ha2 = Hex(md, "POST:" + uri);
    std::string response = Hex(md, ha1 + ":" + nonce + ":" + nc + ":0a4f113b:auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"ptz-onvif\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", algorithm=" + algorithm + ", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\", response=\"" + response +
           "\"";
}

TEST_F(LoginTest, HttpDigest)
{
    // Taken from the 401 challenge that a request without credentials gets.
    std::string nonce = ChallengeNonce(Post(Envelope(kOperation)));
    ASSERT_EQ(nonce.size(), 48u);
    // The comma operator moves now back past the nonce lifetime before posting, so the nonce
    // issued then is already stale once now is restored on the next line.
    std::string stale = ChallengeNonce((now -= kDigestNonceLifetimeS + 1, Post(Envelope(kOperation))));
    now += kDigestNonceLifetimeS + 1;
    std::string forged = nonce;
    // One changed character gives a nonce the server never issued in that form.
    forged[20] = forged[20] == 'a' ? 'b' : 'a';
    const struct {
        const char *name;
        std::string header;
        const char *status;
    } rows[] = {
        {"SHA-256", DigestHeader(EVP_sha256(), "SHA-256", "operator", kPassword, nonce, "00000001", "/onvif/ptz_service"), "200"},
        {"MD5", DigestHeader(EVP_md5(), "MD5", "operator", kPassword, nonce, "00000002", "/onvif/ptz_service"), "200"},
        {"replayed", DigestHeader(EVP_md5(), "MD5", "operator", kPassword, nonce, "00000002", "/onvif/ptz_service"), "401"},
        {"wrong password", DigestHeader(EVP_md5(), "MD5", "operator", "wrong", nonce, "00000003", "/onvif/ptz_service"), "401"},
        {"another request's", DigestHeader(EVP_md5(), "MD5", "operator", kPassword, nonce, "00000004", "/onvif/media_service"), "401"},
        {"a nonce not ours", DigestHeader(EVP_md5(), "MD5", "operator", kPassword, forged, "00000005", "/onvif/ptz_service"), "401"},
        {"stale", DigestHeader(EVP_md5(), "MD5", "operator", kPassword, stale, "00000006", "/onvif/ptz_service"), "401"},
        {"malformed", "Digest username=\"operator, realm=", "401"},
        {"another scheme", "Basic b3BlcmF0b3I6YSBsb25nIHBhc3MgcGhyYXNl", "401"},
    };
    for (const auto &row : rows) {
        std::string answer = Post(Envelope(kOperation), {{"HTTP_AUTHORIZATION", row.header}});
        EXPECT_EQ(StatusOf(answer), row.status) << row.name << "\n" << answer;
        // A stale nonce's answer says stale=true, so a client can retry with the new nonce instead
        // of asking the user again.
        if (std::string(row.name) == "stale") {
            EXPECT_NE(answer.find("stale=true"), std::string::npos);
        }
    }
}
