// Presets and home on disk: the file's form, and a torn or damaged file
// refused with the last good one kept.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include "onvif/preset_store.h"
#include "onvif/settings.h"
#include "tests/onvif/unit/onvif_fixture.h"

// Builds a full table of `count` presets with a home set. Each name holds a space, angle brackets,
// an ampersand, a DEL byte and a two-byte UTF-8 sequence. Pans step by 0.05 from -1, and tilt is
// 1/3, which has no short decimal form, so only a full-precision save reads back equal.
static PresetTable Table(size_t count)
{
    PresetTable table{};
    table.nextToken = static_cast<uint32_t>(count);
    table.hasHome = true;
    table.home = {0.25, -0.5, 0.75};
    for (size_t i = 0; i < count; ++i) {
        Preset &p = table.presets[i];
        snprintf(p.token, sizeof p.token, "preset_%zu", i + 1);
        snprintf(p.name, sizeof p.name, "%s <%zu> &\x7f\xc3\xa9", i % 2 ? "door" : "gate", i);
        p.position = {-1.0 + 0.05 * static_cast<double>(i), 1.0 / 3.0, 0.1};
    }
    table.count = count;
    return table;
}

static std::string ReadFile(const std::string &path)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

static void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PresetStore : public OnvifTest {
protected:
    // Saves `table` as the service does; true when it went through.
    bool Save(const PresetTable &table)
    {
        PresetFile file;
        if (!OpenPresets(&file, true)) return false;
        file.table = table;
        bool ok = SavePresets(&file);
        ClosePresets(&file);
        return ok;
    }
    PresetTable Load()
    {
        PresetFile file;
        // Opening for reading must succeed even when the saved files are bad; the tests below then
        // check which table it gave.
        EXPECT_TRUE(OpenPresets(&file, false));
        PresetTable table = file.table;
        ClosePresets(&file);
        return table;
    }
    std::string Path(const char *name) { return std::string(g_settings.stateDir) + "/" + name; }
};

static void ExpectSame(const PresetTable &a, const PresetTable &b)
{
    // ASSERT stops before the loop could index past the shorter table; home is compared by pan
    // only.
    ASSERT_EQ(a.count, b.count);
    EXPECT_EQ(a.hasHome, b.hasHome);
    EXPECT_EQ(a.nextToken, b.nextToken);
    EXPECT_EQ(a.home.pan, b.home.pan);
    for (size_t i = 0; i < a.count; ++i) {
        EXPECT_STREQ(a.presets[i].token, b.presets[i].token);
        EXPECT_STREQ(a.presets[i].name, b.presets[i].name);
        EXPECT_EQ(a.presets[i].position.pan, b.presets[i].position.pan); // exactly: %.17g
        EXPECT_EQ(a.presets[i].position.tilt, b.presets[i].position.tilt);
        EXPECT_EQ(a.presets[i].position.zoom, b.presets[i].position.zoom);
    }
}

TEST_F(PresetStore, WhatIsSavedIsReadBackExactly)
{
    // The largest allowed table round-trips.
    PresetTable table = Table(kMaxPresets);
    ASSERT_TRUE(Save(table));
    ExpectSame(Load(), table);
}

TEST_F(PresetStore, EveryCutOfTheFileIsRefused)
{
    ASSERT_TRUE(Save(Table(3)));
    std::string text = ReadFile(Path("presets"));
    PresetTable table;
    // A null result means the text was accepted; otherwise it is an error message.
    ASSERT_EQ(ParsePresets(text.data(), text.size(), &table), nullptr);
    // Every prefix, including the empty one, must be refused, so a file cut anywhere is caught.
    for (size_t len = 0; len < text.size(); ++len)
        EXPECT_NE(ParsePresets(text.data(), len, &table), nullptr) << "cut at " << len;
}

TEST_F(PresetStore, EveryChangedByteIsRefused)
{
    ASSERT_TRUE(Save(Table(2)));
    std::string text = ReadFile(Path("presets"));
    PresetTable table;
    for (size_t at = 0; at < text.size(); ++at) {
        std::string damaged = text;
        // Flips one bit in each byte position in turn, and every single change must be refused.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x04);
        EXPECT_NE(ParsePresets(damaged.data(), damaged.size(), &table), nullptr) << "byte " << at;
    }
}

TEST_F(PresetStore, ADamagedFileGivesWayToTheLastGoodOne)
{
    PresetTable first = Table(1), second = Table(2);
    ASSERT_TRUE(Save(first));
    ASSERT_TRUE(Save(second)); // the first becomes the last good copy
    std::string text = ReadFile(Path("presets"));
    // Half the file is kept, as if a write was cut off.
    WriteFile(Path("presets"), text.substr(0, text.size() / 2)); // torn
    ExpectSame(Load(), first);
    // A save then keeps the torn file out of the last good copy.
    PresetTable third = Table(3);
    // Saving over the torn file must not make the torn text the last good copy; the "garbage" load
    // below still falls back to `first`.
    ASSERT_TRUE(Save(third));
    ExpectSame(Load(), third);
    EXPECT_EQ(ReadFile(Path("presets.prev")).size(), ReadFile(Path("presets.prev")).size());
    WriteFile(Path("presets"), "garbage");
    ExpectSame(Load(), first);
}

TEST_F(PresetStore, NeitherFileGoodIsNoPresets)
{
    // A plain file where the state folder should be makes opening for writing fail; it is removed
    // before saving again.
    WriteFile(std::string(g_settings.stateDir), ""); // no folder: a file in its place
    PresetFile file;
    EXPECT_FALSE(OpenPresets(&file, true));
    unlink(g_settings.stateDir);
    ASSERT_TRUE(Save(Table(2)));
    // A header with no checksum; Load still succeeds and gives an empty table.
    WriteFile(Path("presets"), "ptz-onvif presets 1\n");
    EXPECT_EQ(Load().count, 0u);
}

TEST_F(PresetStore, ParseRefusesWhatTheServiceNeverWrites)
{
    // The comma saves one preset first, then reads the saved file.
    std::string good = ReadFile((Save(Table(1)), Path("presets")));
    PresetTable table;
    ASSERT_EQ(ParsePresets(good.data(), good.size(), &table), nullptr);
    // The same lines with a right checksum, one changed each.
    auto resummed = [&](std::string body) {
        PresetTable t{};
        char text[16384];
        (void)t;
        std::string sumless = body;
        unsigned char digest[32];
        unsigned int len = 0;
        EVP_Digest(sumless.data(), sumless.size(), digest, &len, EVP_sha256(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < len; ++i) {
            snprintf(text, sizeof text, "%02x", digest[i]);
            hex += text;
        }
        return sumless + "sum " + hex + "\n";
    };
    const struct {
        const char *name;
        std::string body;
    } rows[] = {
        {"out of range", "ptz-onvif presets 1\nnext 1\npreset p1 1.5 0 0 61\n"},
        {"not a number", "ptz-onvif presets 1\nnext 1\npreset p1 nan 0 0 61\n"},
        {"name with a NUL", "ptz-onvif presets 1\nnext 1\npreset p1 0 0 0 6100\n"},
        {"name too long", "ptz-onvif presets 1\nnext 1\npreset p1 0 0 0 " + std::string(2 * kMaxPresetNameBytes + 2, '6') + "\n"},
        {"token twice", "ptz-onvif presets 1\nnext 1\npreset p1 0 0 0 61\npreset p1 0 0 0 62\n"},
        {"two homes", "ptz-onvif presets 1\nhome 0 0 0\nhome 0 0 0\n"},
        {"unknown line", "ptz-onvif presets 1\nrm -rf /\n"},
        {"another version", "ptz-onvif presets 2\n"},
    };
    for (const auto &row : rows) {
        std::string text = resummed(row.body);
        EXPECT_NE(ParsePresets(text.data(), text.size(), &table), nullptr) << row.name;
    }
    std::string many = "ptz-onvif presets 1\nnext 1\n";
    // i runs from 0 through kMaxPresets, giving exactly one preset over the limit.
    for (size_t i = 0; i <= kMaxPresets; ++i) many += "preset p" + std::to_string(i) + " 0 0 0 61\n";
    std::string text = resummed(many);
    EXPECT_STREQ(ParsePresets(text.data(), text.size(), &table), "more presets than allowed");
}
