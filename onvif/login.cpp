/*
 * Authenticates ONVIF requests in one of two ways: a WS-Security UsernameToken with a password
 * digest in the SOAP header, or HTTP Digest from the Authorization header. CheckLogin uses the
 * token when one is present and falls back to the header. Both ways look the password up in a
 * users file of "name:password" lines, compare digests in constant time, and finally record a
 * SHA-256 key of the nonce through TakeNonceOnce, so the same credentials are refused when sent
 * again. HTTP Digest nonces hold no server state: each is a hex issue time plus a truncated HMAC
 * under DigestSecret, and it is checked by recomputing it.
 */
#include "onvif/login.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "onvif/log_line.h"
#include "onvif/seen_nonces.h"

// Only the first 64 KiB of the users file is read; lines beyond that are never seen.
static constexpr size_t kMaxUsersFileBytes = 64 * 1024;

bool LookUpPassword(const char *usersFile, const char *name, size_t nameLen, char (&password)[kMaxPasswordBytes + 1])
{
    // The buffer is static so 64 KiB does not sit on the stack; its contents are wiped before
    // return.
    static char text[kMaxUsersFileBytes + 1];
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link.
    int fd = open(usersFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        LogLine("cannot read the ONVIF users file: ", usersFile);
        return false;
    }
    struct stat st;
    // Passwords as they are: nobody but the service may read them.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        LogLine("the ONVIF users file is refused: it must be a file of the service's user that nobody else may read: ",
                usersFile);
        close(fd);
        return false;
    }
    size_t len = 0;
    for (;;) {
        ssize_t n = read(fd, text + len, sizeof text - 1 - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
        // Reading stops at the cap, leaving room for the terminating NUL.
        if (len == sizeof text - 1) break;
    }
    close(fd);
    // The NUL lets strchr and strlen walk the lines; a NUL byte inside the file ends the search
    // there.
    text[len] = '\0';
    bool found = false;
    for (char *line = text; *line != '\0' && !found;) {
        char *end = strchr(line, '\n');
        size_t lineLen = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
        // A line matches when it starts with the exact name followed by ':'. Name "ad" does not
        // match "admin:x", because line[2] is 'm'. An empty name never matches. The password is
        // the rest of the line, so it may itself contain ':'.
        if (lineLen > nameLen && line[nameLen] == ':' && memcmp(line, name, nameLen) == 0 && nameLen > 0) {
            size_t passwordLen = lineLen - nameLen - 1;
            // A line whose password is too long is skipped, and the search goes on to later lines.
            if (passwordLen <= kMaxPasswordBytes) {
                memcpy(password, line + nameLen + 1, passwordLen);
                password[passwordLen] = '\0';
                found = true;
            }
        }
        line += lineLen + (end != nullptr ? 1 : 0);
    }
    // Only the bytes actually read are wiped, which covers every password copied into the buffer.
    OPENSSL_cleanse(text, len);
    return found;
}

static bool Base64Decode(const char *text, size_t len, unsigned char *out, size_t size, size_t *outLen)
{
    // Only whole 4-character groups are taken, and their worst-case output of len / 4 * 3 bytes
    // must fit in out.
    if (len == 0 || len % 4 != 0 || len / 4 * 3 > size) return false;
    int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char *>(text), static_cast<int>(len));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as output bytes, so each '=' is taken off. "AAAAAAAAAAA="
    // decodes to 9, minus 1 gives 8. len is at least 4 here, so text[len - 2] exists.
    size_t pad = (text[len - 1] == '=') + (text[len - 2] == '=');
    *outLen = static_cast<size_t>(n) - pad;
    return true;
}

bool UsernameTokenDigest(const unsigned char *nonce, size_t nonceLen, const char *created, size_t createdLen,
                         const char *password, char *out, size_t size)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // The digest is SHA-1 over the decoded nonce bytes, the Created text as sent, and the
    // password, in that order, as the UsernameToken PasswordDigest defines.
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, nonce, nonceLen) == 1 && EVP_DigestUpdate(ctx, created, createdLen) == 1 &&
              EVP_DigestUpdate(ctx, password, strlen(password)) == 1 &&
              EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1;
    EVP_MD_CTX_free(ctx);
    // Base64 of a 20-byte SHA-1 digest takes 4 * 7 = 28 characters plus the NUL that
    // EVP_EncodeBlock writes, so size must be at least 29.
    if (!ok || size < 4 * ((digestLen + 2) / 3) + 1) return false;
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), digest, static_cast<int>(digestLen));
    return true;
}

// Exactly n decimal digits, with no sign. The at most 9 fraction digits stay below INT_MAX.
static bool Digits(const char *text, size_t n, int *value)
{
    *value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

bool ParseUtcTime(const char *text, size_t len, int64_t *seconds)
{
    // YYYY-MM-DDThh:mm:ss[.fraction]Z
    if (len < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[len - 1] != 'Z')
        return false;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    int year, month, day, hour, minute, second;
    if (!Digits(text, 4, &year) || !Digits(text + 5, 2, &month) || !Digits(text + 8, 2, &day) ||
        !Digits(text + 11, 2, &hour) || !Digits(text + 14, 2, &minute) || !Digits(text + 17, 2, &second))
        return false;
    if (len > 20) {
        int ignored;
        // The fraction is '.' followed by 1 to 9 digits, giving len 22 to 30. It is checked but
        // dropped; only whole seconds count.
        if (text[19] != '.' || len == 21 || !Digits(text + 20, len - 21, &ignored) || len > 30) return false;
    }
    // The day is not checked against the month. timegm normalises the fields, so February 31 in a
    // non-leap year becomes March 3, and second 60 rolls into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    *seconds = static_cast<int64_t>(timegm(&tm));
    return true;
}

// The nonce's hash, the key it is remembered by.
static void NonceKey(const char *kind, const char *text, size_t len, unsigned char (&key)[kNonceKeyBytes])
{
    unsigned int keyLen = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The kind's NUL is hashed too, so a "wsse" key and an "http" key built from similar text
    // cannot coincide.
    EVP_DigestUpdate(ctx, kind, strlen(kind) + 1);
    EVP_DigestUpdate(ctx, text, len);
    EVP_DigestFinal_ex(ctx, key, &keyLen);
    EVP_MD_CTX_free(ctx);
}

static Login CheckUsernameToken(const SoapMessage &message, int token, const char *usersFile, int64_t now)
{
    int userElement = FindChild(message, token, Ns::Wsse, "Username");
    int passwordElement = FindChild(message, token, Ns::Wsse, "Password");
    int nonceElement = FindChild(message, token, Ns::Wsse, "Nonce");
    int createdElement = FindChild(message, token, Ns::Wsu, "Created");
    // The Type attribute only has to end in "#PasswordDigest", whatever URI comes before it.
    const char *type = AttributeValue(message, passwordElement, "Type");
    static const char kDigestType[] = "#PasswordDigest";
    size_t typeLen = type != nullptr ? strlen(type) : 0;
    // The password itself in the message (PasswordText) is refused: it
    // would cross the network as it is.
    if (userElement < 0 || passwordElement < 0 || nonceElement < 0 || createdElement < 0 || typeLen < sizeof kDigestType - 1 ||
        strcmp(type + typeLen - (sizeof kDigestType - 1), kDigestType) != 0)
        return Login::Refused;

    size_t userLen, givenLen, nonceTextLen, createdLen;
    const char *user = ElementText(message, userElement, &userLen);
    const char *given = ElementText(message, passwordElement, &givenLen);
    const char *nonceText = ElementText(message, nonceElement, &nonceTextLen);
    const char *created = ElementText(message, createdElement, &createdLen);
    int64_t createdAt;
    // Created must lie within kCreatedWindowS seconds of now, either side.
    if (!ParseUtcTime(created, createdLen, &createdAt) || createdAt < now - kCreatedWindowS ||
        createdAt > now + kCreatedWindowS)
        return Login::Refused;
    unsigned char nonce[64];
    size_t nonceLen;
    // A nonce must decode to at least 8 bytes and at most the 64 the buffer holds.
    if (!Base64Decode(nonceText, nonceTextLen, nonce, sizeof nonce, &nonceLen) || nonceLen < 8) return Login::Refused;

    // An unknown user costs what a known one does.
    char password[kMaxPasswordBytes + 1] = "";
    // An over-long or unknown name leaves password empty, and the digest is still computed before
    // the result is refused.
    bool known = userLen <= kMaxUserNameBytes && LookUpPassword(usersFile, user, userLen, password);
    char expected[64];
    bool ok = UsernameTokenDigest(nonce, nonceLen, created, createdLen, password, expected, sizeof expected);
    OPENSSL_cleanse(password, sizeof password);
    size_t expectedLen = strlen(expected);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    bool same = ok && givenLen == expectedLen && CRYPTO_memcmp(given, expected, expectedLen) == 0;
    if (!known || !same) return Login::Refused;

    unsigned char key[kNonceKeyBytes];
    // The key is taken from the nonce text as sent, not from the decoded bytes.
    NonceKey("wsse", nonceText, nonceTextLen, key);
    // Kept as long as its creation time is within the window.
    return TakeNonceOnce(key, createdAt + kCreatedWindowS, now) ? Login::Taken : Login::Refused;
}

// --- HTTP Digest --------------------------------------------------------------------------

static constexpr size_t kNonceMacBytes = 16;

// "<seconds, 16 hex digits><first 16 bytes of HMAC-SHA-256 over them, hex>"
static bool MakeNonce(int64_t issued, char (&out)[2 * (8 + kNonceMacBytes) + 1])
{
    unsigned char secret[kDigestSecretBytes];
    if (!DigestSecret(secret)) return false;
    char stamp[17];
    // For issued 0x65 the stamp is "0000000000000065"; the 32 hex digits of the MAC follow it,
    // making 48 characters and a NUL.
    snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(issued));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    // The HMAC covers the 16 stamp characters without the NUL, so recomputing it from the stamp
    // alone reproduces it.
    bool ok = HMAC(EVP_sha256(), secret, sizeof secret, reinterpret_cast<unsigned char *>(stamp), 16, mac, &macLen) !=
              nullptr;
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) return false;
    memcpy(out, stamp, 16);
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < kNonceMacBytes; ++i) {
        out[16 + 2 * i] = kDigits[mac[i] >> 4];
        out[17 + 2 * i] = kDigits[mac[i] & 15];
    }
    // sizeof on the array reference is 49, so the NUL lands at index 48.
    out[sizeof out - 1] = '\0';
    return true;
}

bool DigestChallenge(char *out, size_t size, bool stale, int64_t now)
{
    char nonce[2 * (8 + kNonceMacBytes) + 1];
    if (!MakeNonce(now, nonce)) return false;
    const char *staleText = stale ? ", stale=true" : "";
    // Both challenges carry the same nonce, with SHA-256 offered first, then MD5.
    int n = snprintf(out, size,
                     "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", algorithm=SHA-256, nonce=\"%s\"%s\r\n"
                     "WWW-Authenticate: Digest realm=\"%s\", qop=\"auth\", algorithm=MD5, nonce=\"%s\"%s\r\n",
                     kDigestRealm, nonce, staleText, kDigestRealm, nonce, staleText);
    // Output cut short by snprintf counts as failure, so a partial header is never used.
    return n > 0 && static_cast<size_t>(n) < size;
}

// One auth-param of the header: a name, '=', a token or a quoted string.
struct AuthParam {
    // Names over 15 characters, or values over 255, make the header malformed.
    char name[16];
    char value[256];
};

// Reads the next name=value; false at the end or on anything malformed
// (`*bad` then set).
static bool NextParam(const char **at, AuthParam *param, bool *bad)
{
    const char *p = *at;
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') return false;
    size_t n = 0;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-') {
        if (n + 1 >= sizeof param->name) return *bad = true, false;
        // Names are lowercased, so "UserName" fills the username field.
        param->name[n++] = *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
        ++p;
    }
    param->name[n] = '\0';
    while (*p == ' ' || *p == '\t') ++p;
    if (n == 0 || *p != '=') return *bad = true, false;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    n = 0;
    if (*p == '"') {
        for (++p; *p != '"'; ++p) {
            // Inside quotes a backslash takes the next character literally.
            if (*p == '\\' && p[1] != '\0') ++p;
            if (*p == '\0' || n + 1 >= sizeof param->value) return *bad = true, false;
            param->value[n++] = *p;
        }
        // This steps over the closing quote.
        ++p;
    } else {
        while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') {
            if (n + 1 >= sizeof param->value) return *bad = true, false;
            param->value[n++] = *p++;
        }
    }
    param->value[n] = '\0';
    *at = p;
    return true;
}

// Joins the parts with ':' and returns the lowercase hex digest: parts {user, realm, password}
// give H("user:realm:password").
static bool HexDigest(const EVP_MD *md, const char *const *parts, size_t count, char (&out)[2 * EVP_MAX_MD_SIZE + 1])
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (size_t i = 0; ok && i < count; ++i) {
        if (i > 0) ok = EVP_DigestUpdate(ctx, ":", 1) == 1;
        if (ok) ok = EVP_DigestUpdate(ctx, parts[i], strlen(parts[i])) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return false;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[2 * len] = '\0';
    return true;
}

static Login CheckHttpDigest(const char *header, const OnvifIo &io, const char *usersFile, int64_t now)
{
    static const char kScheme[] = "Digest ";
    // The scheme is matched without case. Any other scheme, Basic for instance, counts as no login
    // at all.
    if (strncasecmp(header, kScheme, sizeof kScheme - 1) != 0) return Login::Missing;
    const char *at = header + sizeof kScheme - 1;
    AuthParam param;
    bool bad = false;
    // algorithm starts as "MD5", the Digest default when the parameter is absent.
    char user[kMaxUserNameBytes + 1] = "", realm[64] = "", nonce[64] = "", uri[256] = "", response[129] = "",
         qop[16] = "", nc[16] = "", cnonce[128] = "", algorithm[16] = "MD5";
    struct {
        const char *name;
        char *value;
        size_t size;
    } fields[] = {{"username", user, sizeof user}, {"realm", realm, sizeof realm},
                  {"nonce", nonce, sizeof nonce},  {"uri", uri, sizeof uri},
                  {"response", response, sizeof response}, {"qop", qop, sizeof qop},
                  {"nc", nc, sizeof nc},           {"cnonce", cnonce, sizeof cnonce},
                  {"algorithm", algorithm, sizeof algorithm}};
    while (NextParam(&at, &param, &bad)) {
        for (auto &field : fields) {
            // Unknown parameters are ignored, and a repeated one keeps its last value.
            if (strcmp(param.name, field.name) != 0) continue;
            // One value too long for its field refuses the whole header.
            if (strlen(param.value) >= field.size) return Login::Refused;
            strcpy(field.value, param.value);
        }
    }
    if (bad) return Login::Refused;

    const EVP_MD *md = strcmp(algorithm, "SHA-256") == 0 ? EVP_sha256() : strcmp(algorithm, "MD5") == 0 ? EVP_md5() : nullptr;
    const char *method = io.get_var("REQUEST_METHOD");
    const char *requestUri = io.get_var("REQUEST_URI");
    // The answer must be for this request, in our realm, with the only
    // quality of protection offered.
    if (md == nullptr || strcmp(realm, kDigestRealm) != 0 || strcmp(qop, "auth") != 0 || nc[0] == '\0' ||
        cnonce[0] == '\0' || method == nullptr || requestUri == nullptr || strcmp(uri, requestUri) != 0 ||
        strlen(nonce) != 2 * (8 + kNonceMacBytes))
        return Login::Refused;

    // A nonce of ours: its time and its signature.
    char stamp[17];
    memcpy(stamp, nonce, 16);
    stamp[16] = '\0';
    char *end;
    // The time is parsed from the stamp and the nonce is rebuilt from it. Since the rebuilt stamp
    // is lowercase %016llx, the 48-character comparison accepts only a nonce in exactly this
    // server's form and signature.
    unsigned long long issued = strtoull(stamp, &end, 16);
    char expectedNonce[2 * (8 + kNonceMacBytes) + 1];
    if (*end != '\0' || !MakeNonce(static_cast<int64_t>(issued), expectedNonce) ||
        CRYPTO_memcmp(expectedNonce, nonce, sizeof expectedNonce - 1) != 0)
        return Login::Refused;
    int64_t issuedAt = static_cast<int64_t>(issued);
    // A nonce issued up to one second ahead is accepted, to allow for clock skew.
    if (issuedAt > now + 1) return Login::Refused;
    // A genuine but expired nonce gives Stale rather than Refused, so the caller can issue a new
    // challenge with stale=true.
    if (now - issuedAt > kDigestNonceLifetimeS) return Login::Stale;

    char password[kMaxPasswordBytes + 1] = "";
    // An unknown user still gets the full digest computation with an empty password.
    bool known = LookUpPassword(usersFile, user, strlen(user), password);
    char ha1[2 * EVP_MAX_MD_SIZE + 1], ha2[2 * EVP_MAX_MD_SIZE + 1], expected[2 * EVP_MAX_MD_SIZE + 1];
    const char *ha1Parts[] = {user, realm, password};
    const char *ha2Parts[] = {method, uri};
    // HA1 = H(user:realm:password) and HA2 = H(method:uri); the response is
    // H(HA1:nonce:nc:cnonce:qop:HA2), the qop=auth form.
    bool ok = HexDigest(md, ha1Parts, 3, ha1) && HexDigest(md, ha2Parts, 2, ha2);
    OPENSSL_cleanse(password, sizeof password);
    const char *responseParts[] = {ha1, nonce, nc, cnonce, qop, ha2};
    ok = ok && HexDigest(md, responseParts, 6, expected);
    size_t expectedLen = strlen(expected);
    // expected is lowercase hex, so a response in uppercase hex does not compare equal.
    bool same = ok && strlen(response) == expectedLen && CRYPTO_memcmp(response, expected, expectedLen) == 0;
    if (!known || !same) return Login::Refused;

    // Each count of each nonce once.
    char use[256];
    // The key combines nonce, nc and cnonce, so one nonce serves many requests while each count is
    // taken once. The longest text is 48 + 1 + 15 + 1 + 127 = 192 bytes, within use.
    int n = snprintf(use, sizeof use, "%s:%s:%s", nonce, nc, cnonce);
    unsigned char key[kNonceKeyBytes];
    NonceKey("http", use, static_cast<size_t>(n), key);
    // The key is kept until the nonce itself expires, after which the age check refuses it anyway.
    return TakeNonceOnce(key, issuedAt + kDigestNonceLifetimeS, now) ? Login::Taken : Login::Refused;
}

Login CheckLogin(const SoapMessage &message, const OnvifIo &io, const char *usersFile, int64_t now)
{
    int security = FindChild(message, message.header, Ns::Wsse, "Security");
    int token = FindChild(message, security, Ns::Wsse, "UsernameToken");
    // A UsernameToken takes precedence; the Authorization header is then not looked at.
    if (token >= 0) return CheckUsernameToken(message, token, usersFile, now);
    const char *authorization = io.get_var("HTTP_AUTHORIZATION");
    // An absent or empty header means no credentials were offered.
    if (authorization == nullptr || *authorization == '\0') return Login::Missing;
    return CheckHttpDigest(authorization, io, usersFile, now);
}
