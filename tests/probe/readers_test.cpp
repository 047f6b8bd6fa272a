// The probe's file and text readers and the reason rule, over fixture trees.
#include "probe/readers.hpp"

#include <gtest/gtest.h>

#include <new>

#include "base/errors.hpp"
#include "tests/probe/probe_fixture.hpp"

namespace quorvane::probe {
namespace {

using host::JsonNode;
using testing::FixtureTree;
using std::nullopt;
using std::optional;
using std::string;

TEST(ProbeReaders, TextReadersParseOnlyWhatTheyShould) {
    struct NumberCase { optional<string> text; optional<int64_t> value; };
    for (const auto& c : std::vector<NumberCase>{
             {"  42\n", 42}, {"+7", 7}, {"-3", -3}, {"1,000", nullopt}, {"0x10", nullopt},
             {"9223372036854775807", INT64_MAX}, {"9223372036854775808", nullopt}, {"", nullopt}, {nullopt, nullopt}})
        EXPECT_EQ(Probe::Number(c.text), c.value) << c.text.value_or("(null)");
    // A byte count is never negative.
    for (const auto& c : std::vector<NumberCase>{{"-1", nullopt}, {"-0", 0}, {" 512\n", 512}, {"x", nullopt}})
        EXPECT_EQ(Probe::ByteCount(c.text), c.value) << c.text.value_or("(null)");

    struct DecimalCase { optional<string> text; optional<double> value; };
    for (const auto& c : std::vector<DecimalCase>{
             {"2596.140", 2596.14}, {" 1e3 ", 1000.0}, {"-0.5", -0.5}, {"+2", 2.0}, {"inf", nullopt},
             {"nan", nullopt}, {"-inf", nullopt}, {"1e999", nullopt}, {"0x1p3", nullopt}, {"+-5", nullopt},
             {"--5", nullopt}, {"2,5", nullopt}, {nullopt, nullopt},
             // Below the smallest double is 0, above the largest is nothing.
             {"1e-400", 0.0}, {"-.5e-400", 0.0}, {"0.0001e-99999999999999999999", 0.0}, {"2e-324", 0.0},
             {"1e99999999999999999999", nullopt}, {"-1000e-3e-400", nullopt}, {"1e-", nullopt}})
        EXPECT_EQ(Probe::Decimal(c.text), c.value) << c.text.value_or("(null)");

    struct KiBCase { optional<string> text; string key; optional<int64_t> bytes; };
    for (const auto& c : std::vector<KiBCase>{
             {"MemTotal: 1 kB\nSwapTotal:        8 kB\n", "SwapTotal", 8192},
             {"SwapTotalX: 5 kB\nSwapTotal: 6 kB", "SwapTotal", 6144},
             {"SwapTotal: 6 kB", "Swap", nullopt},
             {"SwapTotal:\nSwapTotal: 6 kB", "SwapTotal", nullopt},  // the first line decides
             {"SwapTotal:", "SwapTotal", nullopt},
             {"swaptotal: 6 kB", "SwapTotal", nullopt},
             {"SwapTotal: 9007199254740991 kB", "SwapTotal", 9223372036854774784},
             {"SwapTotal: 18014398509481984 kB", "SwapTotal", nullopt},  // 2^54 kB overflows
             {"SwapTotal: x kB", "SwapTotal", nullopt},
             {"AnonHugePages: -2048 kB", "AnonHugePages", nullopt},
             {nullopt, "SwapTotal", nullopt}})
        EXPECT_EQ(Probe::KiB(c.text, c.key), c.bytes) << c.text.value_or("(null)");

    struct ModeCase { optional<string> text; optional<string> word; };
    for (const auto& c : std::vector<ModeCase>{{"always [madvise] never", "madvise"},
                                                {"[always] madvise never", "always"},
                                                {"a [] b", ""},
                                                {"]a[", nullopt},
                                                {"]a[b]", nullopt},  // the first "]" counts
                                                {"always madvise never", nullopt},
                                                {nullopt, nullopt}})
        EXPECT_EQ(Probe::Mode(c.text), c.word) << c.text.value_or("(null)");

    EXPECT_EQ(Probe::Joined({"performance", nullopt, "powersave", "performance"}), "performance,powersave");
    EXPECT_EQ(Probe::Joined({nullopt, nullopt}), nullopt);
    EXPECT_EQ(Probe::Joined({}), nullopt);
    EXPECT_EQ(Probe::Joined({"", "a", ""}), ",a");
    EXPECT_EQ(Probe::Joined({""}), "");
}

TEST(ProbeReaders, ReadTrimsAndAbsorbsOnlyFileErrors) {
    FixtureTree tree;
    tree.File("/proc/a", "  text with  blanks \n\n");
    tree.File("/proc/b", "b");
    tree.File("/proc/c", "c");
    tree.File("/proc/unicode", "\xC2\xA0 text\xE2\x80\x83\xE3\x80\x80\n");  // no-break, em and ideographic spaces
    tree.Dir("/proc/dir");
    // Trimming works on the two ends; the double blank inside the text stays.
    EXPECT_EQ(Probe::Read("/proc/a"), "text with  blanks");
    EXPECT_EQ(Probe::Read("/proc/unicode"), "text");
    EXPECT_EQ(Probe::Read("/proc/missing"), nullopt);
    EXPECT_EQ(Probe::Read("/nowhere/at/all"), nullopt);
    EXPECT_EQ(Probe::Read("/proc/dir"), nullopt);
    // The faults are set per path. Both error codes turn into null, and the read of /proc/a below
    // shows that other files are not affected.
    tree.Fail({{"/proc/b", EACCES}, {"/proc/c", EIO}});
    EXPECT_EQ(Probe::Read("/proc/b"), nullopt);
    EXPECT_EQ(Probe::Read("/proc/c"), nullopt);
    EXPECT_EQ(Probe::Read("/proc/a"), "text with  blanks");

    // The hook runs inside the file operation, so what it throws travels through the reader.
    // Running out of memory or a programming error must reach the caller and not be mistaken for
    // an unreadable file.
    SetFileFaultHook([](std::string_view, const std::string&) -> int { throw std::bad_alloc(); });
    EXPECT_THROW(Probe::Read("/proc/a"), std::bad_alloc);
    SetFileFaultHook([](std::string_view, const std::string&) -> int { throw InvalidOperationException("x"); });
    EXPECT_THROW(Probe::Directories("/proc", "*"), InvalidOperationException);
}

TEST(ProbeReaders, DirectoriesFollowLinksAndEntriesListFiles) {
    FixtureTree tree;
    tree.Dir("/sys/devices/real0");
    tree.Dir("/sys/class/x/dir1");
    tree.Dir("/sys/class/x/other");
    tree.Link("/sys/devices/real0", "/sys/class/x/link0");
    tree.Link("/sys/devices/gone", "/sys/class/x/dangling");
    tree.File("/sys/class/x/file2", "f");
    tree.Link("/sys/class/x/file2", "/sys/class/x/filelink");

    // The order of a directory listing is not specified, so results are sorted before they are
    // compared.
    auto sorted = [](std::vector<string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    // A link counts by what it points to: link0 leads to a directory and is listed under its own
    // path, not its target's. The dangling link and the link to a file are left out.
    EXPECT_EQ(sorted(Probe::Directories("/sys/class/x", "*")),
              (std::vector<string>{"/sys/class/x/dir1", "/sys/class/x/link0", "/sys/class/x/other"}));
    EXPECT_EQ(sorted(Probe::Directories("/sys/class/x", "???1")), (std::vector<string>{"/sys/class/x/dir1"}));
    EXPECT_EQ(sorted(Probe::Directories("/sys/class/x", "DIR*")), (std::vector<string>{}));
    // Here a link counts as an entry whatever its target, so link0 and the dangling link appear
    // although Directories treats them differently. The real directories dir1 and other stay out;
    // their names lack an "l" as well.
    EXPECT_EQ(sorted(Probe::Entries("/sys/class/x", "*l*")),
              (std::vector<string>{"/sys/class/x/dangling", "/sys/class/x/file2", "/sys/class/x/filelink",
                                   "/sys/class/x/link0"}));
    EXPECT_EQ(Probe::Directories("/sys/class/missing", "*"), (std::vector<string>{}));
    EXPECT_EQ(Probe::Directories("/sys/class/x/file2", "*"), (std::vector<string>{}));

    // The fault applies to the listing operation, and a refused directory looks the same to the
    // caller as a missing one: an empty list.
    tree.Fail({{"/sys/class/x", EACCES}}, "list");
    EXPECT_EQ(Probe::Directories("/sys/class/x", "*"), (std::vector<string>{}));
    EXPECT_EQ(Probe::Entries("/sys/class/x", "*"), (std::vector<string>{}));
}

TEST(ProbeReaders, FactKeepsTheReasonBehindItsKey) {
    JsonNode object = JsonNode::Object();
    object.Set("first", 1);
    // The reason is stored under the key plus "Reason", directly after the key. Setting "last"
    // afterwards gives the later steps a neighbour that would reveal a change of order.
    Probe::Fact(object, "fact", nullptr, "not readable");
    object.Set("last", 2);
    EXPECT_EQ(object.ToJson(), R"({"first":1,"fact":null,"factReason":"not readable","last":2})");

    // Set again while unknown: both stay where they are, the reason text is new.
    Probe::Fact(object, "fact", nullptr, "still not readable");
    EXPECT_EQ(object.ToJson(), R"({"first":1,"fact":null,"factReason":"still not readable","last":2})");

    // Known: the reason goes and the others close up.
    Probe::Fact(object, "fact", int64_t{7}, "unused");
    EXPECT_EQ(object.ToJson(), R"({"first":1,"fact":7,"last":2})");

    // A value that is false or empty is still a value.
    Probe::Fact(object, "flag", false, "unused");
    Probe::Fact(object, "text", "", "unused");
    EXPECT_EQ(object.ToJson(), R"({"first":1,"fact":7,"last":2,"flag":false,"text":""})");
}

TEST(ProbeReaders, LogPrintsOneCompactLineWithNulls) {
    quorvane::testing::ConsoleCapture console;
    JsonNode node = JsonNode::Object();
    node.Set("a", nullptr);
    node.Set("b", "read + write\n<\xC3\xA9>");
    node.Set("c", JsonNode::Array());
    Probe::Log("tag", node);
    EXPECT_EQ(console.Out(), (std::vector<string>{R"(PROBE tag={"a":null,"b":"read \u002B write\n\u003C\u00E9\u003E","c":[]})"}));
}

TEST(ProbeReaders, ProcessorNumbersAreTheTextAfterTheGroup) {
    // The group before the colon is dropped, so processors of different groups can yield the same
    // number. An entry without a colon is an error, not a number by itself.
    EXPECT_EQ(Probe::ProcessorNumbers({"0:0", "0:12", "1:3"}), (std::vector<string>{"0", "12", "3"}));
    EXPECT_THROW(Probe::ProcessorNumbers({"0:1", "7"}), ArgumentException);
}

}  // namespace
}  // namespace quorvane::probe
