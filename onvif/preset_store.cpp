/*
 * Keeps the preset table as a line-based text file that ends in a SHA-256 checksum line, guarded
 * by an flock on a separate lock file. OpenPresets takes the lock and loads the table, falling
 * back from the file to presets.prev and then to an empty table. Callers change the table in
 * place, call SavePresets while they hold the exclusive lock, and finish with ClosePresets, which
 * drops the lock by closing its descriptor. FormatPresets and ParsePresets are the two halves of
 * the text form: SavePresets appends the checksum line that ParsePresets verifies.
 */
#include "onvif/preset_store.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include "onvif/log_line.h"
#include "onvif/state_files.h"

// A file that does not start with exactly this line is refused as having no header.
static const char kHeader[] = "ptz-onvif presets 1\n";
// The SHA-256 digest is 32 bytes, written as two hex digits each.
static constexpr size_t kSumHex = 64; // SHA-256
// The largest file accepted; it also sizes the read buffer and the text that SavePresets builds.
static constexpr size_t kMaxFileBytes = 16 * 1024;

// Writes two lowercase hex digits per byte, high nibble first, then a NUL, so out must hold
// 2*len+1 chars; byte 0x4A gives "4a".
static void Hex(const unsigned char *bytes, size_t len, char *out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * len] = '\0';
}

// False if the digest fails or is not 32 bytes long, so on true out always holds exactly 64 hex
// digits.
static bool Sum(const char *text, size_t len, char (&out)[kSumHex + 1])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(text, len, digest, &digestLen, EVP_sha256(), nullptr) != 1 || digestLen * 2 != kSumHex)
        return false;
    Hex(digest, digestLen, out);
    return true;
}

// Appends with snprintf; false once it would not fit.
static bool Add(char *out, size_t size, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// vsnprintf returns the length it wanted to write, so n >= the free space means the NUL did not
// fit. For example, 10 characters into 10 free bytes fails. On false, *used is left unchanged.
static bool Add(char *out, size_t size, size_t *used, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + *used, size - *used, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size - *used) return false;
    *used += static_cast<size_t>(n);
    return true;
}

// Writes the header, the next line, a home line when set, then one line per preset: token, three
// numbers and the name in hex, or "-" for an empty name. %.17g keeps enough digits for each double
// to read back exactly. Returns 0 if anything did not fit, never a partial length.
size_t FormatPresets(const PresetTable &table, char *out, size_t size)
{
    size_t used = 0;
    bool ok = Add(out, size, &used, "%s", kHeader) && Add(out, size, &used, "next %u\n", table.nextToken);
    if (ok && table.hasHome)
        ok = Add(out, size, &used, "home %.17g %.17g %.17g\n", table.home.pan, table.home.tilt, table.home.zoom);
    for (size_t i = 0; ok && i < table.count; ++i) {
        const Preset &p = table.presets[i];
        char name[2 * kMaxPresetNameBytes + 1];
        // Hex turns the name into one field with no spaces, whatever bytes it holds; "Door"
        // becomes 446f6f72.
        Hex(reinterpret_cast<const unsigned char *>(p.name), strlen(p.name), name);
        ok = Add(out, size, &used, "preset %s %.17g %.17g %.17g %s\n", p.token, p.position.pan, p.position.tilt,
                 p.position.zoom, name[0] != '\0' ? name : "-");
    }
    return ok ? used : 0;
}

// The number must be followed by exactly one space, which is why ParsePresets turns each line's
// newline into a blank. errno is cleared first so that an out-of-range value (ERANGE) is refused.
// On success, at moves past the space.
static bool ParseNumber(const char **at, double *value)
{
    char *end;
    errno = 0;
    *value = strtod(*at, &end);
    if (end == *at || errno != 0 || *end != ' ') return false;
    *at = end + 1;
    return true;
}

// Positions outside the camera's pan/tilt or zoom ranges are refused, so only in-range positions
// enter the table.
static bool ParsePosition(const char **at, PtzPosition *position)
{
    return ParseNumber(at, &position->pan) && ParseNumber(at, &position->tilt) &&
           ParseNumber(at, &position->zoom) && InPanTiltRange(position->pan, position->tilt) &&
           InZoomRange(position->zoom);
}

// Accepts only lowercase digits, as Hex writes them; uppercase or any other character gives -1.
static int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One line, its end made a blank so that every field ends in one.
static const char *ParseLine(char *line, PresetTable *table)
{
    const char *at = line;
    // strtoul must stop at the appended blank, so anything else after the number fails. A repeated
    // next line is accepted, and the last one wins.
    if (strncmp(at, "next ", 5) == 0) {
        char *end;
        unsigned long next = strtoul(at + 5, &end, 10);
        if (*end != ' ' || next > UINT32_MAX) return "a bad next line";
        table->nextToken = static_cast<uint32_t>(next);
        return nullptr;
    }
    if (strncmp(at, "home ", 5) == 0) {
        at += 5;
        // A second home line is refused. After the three numbers only the NUL may follow, because
        // the last number consumed the appended blank.
        if (table->hasHome || !ParsePosition(&at, &table->home) || *at != '\0') return "a bad home line";
        table->hasHome = true;
        return nullptr;
    }
    if (strncmp(at, "preset ", 7) != 0) return "a line of an unknown kind";
    // Checked before the next slot is written, so at most kMaxPresets rows are ever filled.
    if (table->count >= kMaxPresets) return "more presets than allowed";
    Preset &p = table->presets[table->count];
    at += 7;
    const char *space = strchr(at, ' ');
    // The token runs to the first space. It must be non-empty and leave room for the NUL in its
    // 16-byte field, so it has at most 15 chars.
    size_t tokenLen = space != nullptr ? static_cast<size_t>(space - at) : 0;
    if (tokenLen == 0 || tokenLen >= sizeof p.token) return "a bad preset token";
    memcpy(p.token, at, tokenLen);
    p.token[tokenLen] = '\0';
    at = space + 1;
    if (!ParsePosition(&at, &p.position)) return "a bad preset position";
    size_t nameLen = 0;
    // Here at holds the name field plus the appended blank. "- " means an empty name; otherwise
    // hex pairs are decoded up to the blank, so "446f " yields "Do". An odd digit count fails,
    // because the blank is read as a low digit.
    if (strcmp(at, "- ") != 0) {
        for (; at[0] != ' '; at += 2) {
            int high = HexValue(at[0]), low = at[0] != '\0' ? HexValue(at[1]) : -1;
            if (high < 0 || low < 0 || nameLen >= kMaxPresetNameBytes) return "a bad preset name";
            p.name[nameLen++] = static_cast<char>(high * 16 + low);
        }
        // The blank must be the last character, so nothing may follow the name, and a hex field
        // must decode to at least one byte.
        if (at[1] != '\0' || nameLen == 0) return "a bad preset name";
    }
    p.name[nameLen] = '\0';
    // A decoded zero byte would end the name early, and comparing strlen with the count catches
    // it: "00" gives strlen 0 against a count of 1.
    if (strlen(p.name) != nameLen) return "a bad preset name";
    ++table->count;
    return nullptr;
}

// The table is zeroed first, so any field the file does not set, such as hasHome or nextToken, is
// 0. On refusal, the table may still hold the rows parsed before the bad line.
const char *ParsePresets(const char *text, size_t len, PresetTable *table)
{
    memset(table, 0, sizeof *table);
    if (len > kMaxFileBytes) return "too large";
    if (len < sizeof kHeader - 1 || memcmp(text, kHeader, sizeof kHeader - 1) != 0) return "no header";
    // The last line is the checksum of everything before it.
    static const char kSum[] = "sum ";
    // The sum line is "sum ", 64 hex digits and a newline, 69 bytes in all. It must be exactly the
    // last 69 bytes, so a file cut short or carrying extra text fails here or at the checksum.
    size_t sumLine = sizeof kSum - 1 + kSumHex + 1;
    if (len < sizeof kHeader - 1 + sumLine || text[len - 1] != '\n') return "cut short";
    size_t bodyLen = len - sumLine;
    if (memcmp(text + bodyLen, kSum, sizeof kSum - 1) != 0) return "cut short";
    char sum[kSumHex + 1];
    // The checksum covers the header and every line before the sum line, so any change to them is
    // refused before a single line is parsed.
    if (!Sum(text, bodyLen, sum) || memcmp(sum, text + bodyLen + sizeof kSum - 1, kSumHex) != 0)
        return "checksum mismatch";

    // Each line is copied so that a blank and a NUL can be added after it; with 512 bytes, lines
    // longer than 510 bytes are refused.
    char line[512];
    for (size_t at = sizeof kHeader - 1; at < bodyLen;) {
        const char *end = static_cast<const char *>(memchr(text + at, '\n', bodyLen - at));
        size_t lineLen = end != nullptr ? static_cast<size_t>(end - (text + at)) : 0;
        if (end == nullptr || lineLen + 2 > sizeof line) return "a bad line";
        memcpy(line, text + at, lineLen);
        line[lineLen] = ' ';
        line[lineLen + 1] = '\0';
        // An embedded NUL would hide the rest of the line from the string parsing, so such a line
        // is refused.
        if (memchr(line, '\0', lineLen) != nullptr) return "a bad line";
        const char *bad = ParseLine(line, table);
        if (bad != nullptr) return bad;
        at += lineLen + 1;
    }
    // Duplicate tokens would let FindPreset reach only the first row; the pairwise check costs
    // little with at most 32 rows.
    for (size_t i = 0; i < table->count; ++i)
        for (size_t j = 0; j < i; ++j)
            if (strcmp(table->presets[i].token, table->presets[j].token) == 0) return "a preset token twice";
    return nullptr;
}

// Static, so the large buffer is not on the stack; LoadTable and SavePresets both use it, which
// makes them non-reentrant.
static char g_fileText[kMaxFileBytes + 1];

// The file, else the last good copy; what was found wrong is logged.
static void LoadTable(PresetTable *table)
{
    size_t len = 0;
    // A missing file (ENOENT) is the normal first start and is not logged; any other read error
    // is.
    if (!ReadStateFile("presets", g_fileText, sizeof g_fileText, &len)) {
        memset(table, 0, sizeof *table);
        if (errno != ENOENT) LogLine("cannot read the presets file: ", strerror(errno));
        return;
    }
    const char *bad = ParsePresets(g_fileText, len, table);
    if (bad == nullptr) return;
    LogLine("presets file refused, the last good copy (presets.prev) used instead: ", bad);
    // SavePresets writes presets.prev only from a file that parsed, so this copy was good when it
    // was kept.
    if (!ReadStateFile("presets.prev", g_fileText, sizeof g_fileText, &len)) {
        memset(table, 0, sizeof *table);
        LogLine("no last good copy of the presets: ", "starting with none");
        return;
    }
    bad = ParsePresets(g_fileText, len, table);
    if (bad != nullptr) {
        // Cleared again because a failed parse can leave rows behind.
        memset(table, 0, sizeof *table);
        LogLine("the last good copy of the presets is refused too, starting with none: ", bad);
    }
}

// lockFd is set to -1 first, so ClosePresets does nothing after a failed open.
bool OpenPresets(PresetFile *file, bool change)
{
    char path[PATH_MAX];
    file->lockFd = -1;
    if (!StatePath("presets.lock", path)) return false;
    file->lockFd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // On ENOENT the state folder is made and the open is tried once more; O_NOFOLLOW refuses a
    // symlink in place of the lock file.
    if (file->lockFd < 0 && errno == ENOENT) {
        MakeStateFolder();
        file->lockFd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (file->lockFd < 0) {
        LogLine("cannot open the presets' lock: ", path);
        return false;
    }
    // The wait is retried when a signal interrupts it. The table is read after the lock call, so a
    // writer holding the exclusive lock cannot change the file midway.
    while (flock(file->lockFd, change ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
    LoadTable(&file->table);
    return true;
}

bool SavePresets(PresetFile *file)
{
    static char text[kMaxFileBytes];
    // Room is left for the sum line: 5 bytes for "sum " and the newline, 64 digits, and 1 for
    // snprintf's NUL.
    size_t len = FormatPresets(file->table, text, sizeof text - (5 + kSumHex + 1));
    char sum[kSumHex + 1];
    if (len == 0 || !Sum(text, len, sum)) return false;
    len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "sum %s\n", sum));

    // The file as it is now, when it is good, becomes the last good copy.
    size_t oldLen = 0;
    // The current file is copied to presets.prev only if it parses, so a damaged file never
    // replaces the last good copy. If keeping the copy fails, the new table is not written.
    PresetTable old;
    if (ReadStateFile("presets", g_fileText, sizeof g_fileText, &oldLen) &&
        ParsePresets(g_fileText, oldLen, &old) == nullptr && !ReplaceStateFile("presets.prev", g_fileText, oldLen)) {
        LogLine("cannot keep the last good copy of the presets: ", strerror(errno));
        return false;
    }
    // The folder is flushed after the replace so that the rename itself survives a power cut.
    bool ok = ReplaceStateFile("presets", text, len) && FlushStateFolder();
    if (!ok) LogLine("cannot write the presets file: ", strerror(errno));
    return ok;
}

// Closing the descriptor releases the flock; lockFd is reset so a second call does nothing.
void ClosePresets(PresetFile *file)
{
    if (file->lockFd >= 0) close(file->lockFd);
    file->lockFd = -1;
}

// Linear search by exact token; null when absent. The pointer refers into the table, so a caller
// can change the row before SavePresets.
Preset *FindPreset(PresetTable *table, const char *token)
{
    for (size_t i = 0; i < table->count; ++i)
        if (strcmp(table->presets[i].token, token) == 0) return &table->presets[i];
    return nullptr;
}
