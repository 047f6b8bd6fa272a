/*
 * Checks the lookup of a meminfo field and the little-endian byte helpers. The field is the second
 * space-separated piece of the first line that starts with the key. A missing line and a missing
 * field raise different exceptions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/errors.hpp"
#include "base/meminfo.hpp"

using namespace quorvane;

namespace {

TEST(Meminfo, FieldOfTheFirstMatchingLine) {
    struct Case {
        const char* text;
        const char* key;
        const char* field;
    };
    // Lines may end in \n, \r\n or \r, and a run of spaces separates once. In the tab case the key
    // and the 8 form one piece, so the second piece is kB.
    const std::vector<Case> cases = {
        {"MemTotal:       32768 kB\nMemAvailable:   16384 kB\n", "MemAvailable:", "16384"},
        {"MemTotal: 1 kB\r\nMemAvailable: 2 kB\r\n", "MemAvailable:", "2"},
        {"MemTotal: 1 kB\rMemAvailable: 3 kB", "MemAvailable:", "3"},
        {"MemAvailable: 5 kB\nMemAvailable: 6 kB\n", "MemAvailable:", "5"},
        {"MemAvailable:    +7", "MemAvailable:", "+7"},
        {"MemAvailable:\t8 kB", "MemAvailable:", "kB"},  // split at spaces only
    };
    for (const auto& c : cases) EXPECT_EQ(MeminfoField(c.text, c.key), c.field) << c.text;
}

TEST(Meminfo, MissingLineAndMissingField) {
    try {
        MeminfoField("MemTotal: 1 kB\n", "MemAvailable:");
        ADD_FAILURE();
    } catch (const InvalidOperationException& e) {
        EXPECT_EQ(e.message(), "Sequence contains no matching element");
    }
    // An indented key does not match, because the line itself must start with it.
    EXPECT_THROW(MeminfoField("MemTotal: 1 kB\n  MemAvailable: 2 kB\n", "MemAvailable:"), InvalidOperationException);
    EXPECT_THROW(MeminfoField("MemAvailable:\n", "MemAvailable:"), IndexOutOfRangeException);
    EXPECT_THROW(MeminfoField("MemAvailable:   \n", "MemAvailable:"), IndexOutOfRangeException);
    EXPECT_FALSE(MeminfoLine("", "MemTotal:"));
    // The pieces are the key, 0 and kB.
    EXPECT_EQ(MeminfoLine("SwapTotal:  0 kB", "SwapTotal:")->size(), 3u);
}

TEST(Bytes, LittleEndianLoadsAndStores) {
    uint8_t buffer[13] = {};
    // The odd offsets show that no alignment is needed, and byte 0 must stay untouched.
    StoreLe64(buffer + 1, 0x0102030405060708ULL);
    StoreLe32(buffer + 9, 0xA1B2C3D4u);
    const uint8_t expected[13] = {0, 8, 7, 6, 5, 4, 3, 2, 1, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 13), std::vector<uint8_t>(expected, expected + 13));
    EXPECT_EQ(LoadLe64(buffer + 1), 0x0102030405060708ULL);
    EXPECT_EQ(LoadLe32(buffer + 9), 0xA1B2C3D4u);
    // Offset 5 is the upper half of the 64-bit value: bytes 4, 3, 2, 1 load as 0x01020304.
    EXPECT_EQ(LoadLe32(buffer + 5), 0x01020304u);
}

}  // namespace
