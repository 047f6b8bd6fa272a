/*
 * Checks how a saved tuning is located, matched against the current machine, adjusted to the given
 * options and replaced on disk. The path and key tests call Calibration directly, while the
 * fixture tests put a tune.json in a scratch directory and load it with a query that each case
 * varies. Most load tests compare the console lines as well as the result, because a record that
 * is skipped silently and one that is reported are different outcomes. File errors and mid-save
 * cancellation come from the global fault hook, which the fixture clears after each test. Two
 * tests also change HOME and put the old value back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "host/tune_file.hpp"
#include "host/wire_json.hpp"
#include "tests/support/test_support.hpp"

using namespace quorvane;
using namespace quorvane::host;
namespace fs = std::filesystem;

namespace {

// The loader's view of the options: key "K", an integrated and a discrete
// device planned with 1 and 3 lanes, 14 RAM arenas, no lane options.
TuneQuery Query() {
    TuneQuery q;
    q.Key = "K";
    q.Integrated = {true, false};
    q.GpuLanes = {1, 3};
    // At depth 2 this capacity would hold 7 CPU lanes, yet the matching record below comes back
    // with all 16 threads: without GpuLanesOption the saved lanes are not capped.
    q.RamCapacity = 14;
    return q;
}

// Three names, although Query plans two devices. The round trip saves two lane counts under a key
// built from all three, so the key and the lane array need not have the same length.
const std::vector<std::string> kDeviceNames{"Radeon 780M", "Radeon RX 7900 XTX", "Old GPU"};
constexpr int64_t kMemTotal = 33554432000;

// ASCII text as UTF-16 LE with its byte-order mark.
std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xff\xfe";
    // Little-endian puts the low byte first, and for ASCII the high byte is zero: 'K' becomes 4B
    // 00. Other characters would come out wrong.
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Each test gets its own fixture object and so its own scratch directory and console capture.
// path_ is not const because the round trip points it at the file that Save wrote under HOME.
class TuneFile : public ::testing::Test {
protected:
    // Hooks set by the tests capture their locals by reference, so none may stay installed for the
    // next test. TearDown also runs when an ASSERT has left the test body early.
    void TearDown() override { SetFileFaultHook({}); }
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the next Load. Binary mode writes them exactly as given.
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Passes "F" as the build fingerprint, which lets the records use a short fixed value. The
    // one-argument Load in the round trip is paired with the real fingerprint instead.
    std::optional<SavedTune> Load(const TuneQuery& q) { return Calibration::Load(q, path_, "F"); }

    // The console lines, marked by stream: those on stdout, then those on stderr.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (auto& l : console_.Out()) lines.push_back("out: " + l);
        for (auto& l : console_.Err()) lines.push_back("err: " + l);
        return lines;
    }

    quorvane::testing::TempDir scratch_;
    quorvane::testing::ConsoleCapture console_;
    // Initialised in declaration order: scratch_ must exist before dir_, and dir_ before path_.
    std::string dir_ = scratch_.Path(), path_ = dir_ + "/tune.json";
};

}  // namespace

TEST(TunePath, FollowsTheHomeDirectory) {
    struct Case { std::string home, path; } cases[] = {
        {"", ".config/quorvane/tune.json"},
        {"/home/miner/", "/home/miner/.config/quorvane/tune.json"},
        {"/home/miner", "/home/miner/.config/quorvane/tune.json"},
        {"/", "/.config/quorvane/tune.json"},
    };
    // Home and the rest are joined by exactly one slash, whether or not home ends in one. An empty
    // home gives a path relative to the working directory.
    for (auto& c : cases) EXPECT_EQ(Calibration::ConfigPathFor(c.home), c.path) << c.home;

    // The pointer from getenv may be invalidated by setenv, so the value is copied before HOME is
    // changed.
    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    setenv("HOME", "/nonexistent/quorvane-home", 1);  // not readable: relative to the working directory
    EXPECT_EQ(Calibration::ConfigPath(), ".config/quorvane/tune.json");
    setenv("HOME", "/tmp/", 1);
    EXPECT_EQ(Calibration::ConfigPath(), "/tmp/.config/quorvane/tune.json");
    // An unset HOME is unset again rather than left as an empty string. The checks above are
    // EXPECTs, so a failure still reaches this line.
    if (saved) setenv("HOME", old.c_str(), 1); else unsetenv("HOME");
}

TEST(TuneKey, CpuModelTrimsOnlyTheEnds) {
    // Packs the text into a 48-byte field padded with NULs and cuts off anything longer. The cast
    // keeps bytes from 0x80 up at their value.
    auto bytes = [](std::string s) {
        std::array<uint8_t, 48> b{};
        for (size_t i = 0; i < s.size() && i < 48; ++i) b[i] = static_cast<uint8_t>(s[i]);
        return b;
    };
    // Blanks and NULs go at both ends but stay inside the text, a tab is kept even at the start,
    // and each byte outside ASCII becomes one '?'. The texts with NULs need an explicit length,
    // since a plain literal would end at the first one. "\xff" is split from "CPU" because C would
    // be read as another hex digit.
    struct Case { std::string in, want; } cases[] = {
        {"AMD Ryzen 9 7950X 16-Core Processor", "AMD Ryzen 9 7950X 16-Core Processor"},
        {"   Intel(R) Xeon(R)  w9-3495X   ", "Intel(R) Xeon(R)  w9-3495X"},
        {std::string("\0\0 Core\0i9 \0", 12), std::string("Core\0i9", 7)},
        {"Caf\x80 \xff" "CPU", "Caf? ?CPU"},
        {"", ""},
        {std::string(48, ' '), ""},
        {"\t tab", "\t tab"},
    };
    for (auto& c : cases) EXPECT_EQ(Calibration::CpuModelFromBytes(bytes(c.in)), c.want) << c.in;
}

TEST(TuneKey, JoinsModelMemoryAndAllDevices) {
    // The expected model comes from the running machine, so the test holds on any CPU.
    EXPECT_EQ(Calibration::Key(kMemTotal, kDeviceNames),
              Calibration::CpuModel() + "|33554432000|Radeon 780M;Radeon RX 7900 XTX;Old GPU");
    // With no devices the second bar stays, so the key still has three fields.
    EXPECT_EQ(Calibration::Key(16, {}), Calibration::CpuModel() + "|16|");
}

TEST(TuneKey, FingerprintHasTheFixedForm) {
    const std::string& f = Calibration::BuildFingerprint();
    // Six groups of 64 hex digits and five dashes: 6 * 64 + 5 = 389.
    EXPECT_EQ(f.size(), 389u);
    EXPECT_TRUE(std::regex_match(f, std::regex("([0-9A-F]{64}-){5}[0-9A-F]{64}"))) << f;
}

TEST_F(TuneFile, LoadAcceptsOnlyMatchingRecords) {
    const std::string good = R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})";
    struct Case {
        const char* name;
        std::optional<std::string> text;  // nullopt: no file
        std::vector<std::string> lines;
        bool applied;
    } cases[] = {
        {"no file", std::nullopt, {}, false},
        {"matching", good, {}, true},
        {"byte order mark", "\xef\xbb\xbf" + good, {}, true},
        {"keys in another order, extra keys", R"({"x":[{}],"Fingerprint":"F","Depth":2,"GpuLanes":[2,5],"Threads":16,"Key":"K"})",
         {}, true},
        {"null document", "null", {}, false},
        {"other key", R"({"Key":"K2","Threads":16,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})", {}, false},
        {"no key", R"({"Threads":16,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})", {}, false},
        {"other GPU count", R"({"Key":"K","Threads":16,"GpuLanes":[2],"Depth":2,"Fingerprint":"F"})", {}, false},
        {"no lane array", R"({"Key":"K","Threads":16,"Depth":2,"Fingerprint":"F"})", {}, false},
        {"no Depth", R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"Fingerprint":"F"})", {}, false},
        {"lower-case depth", R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"depth":2,"Fingerprint":"F"})", {}, false},
        {"escaped names", R"({"\u004Bey":"K","Threads":16,"GpuLanes":[2,5],"D\u0065pth":2,"Fingerprint":"F"})",
         {}, true},
        {"other build", R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"G"})", {}, false},
        {"no fingerprint", R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"Depth":2})", {}, false},
        {"negative threads", R"({"Key":"K","Threads":-1,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})",
         {"out: TUNE cache unavailable: JsonException"}, false},
        {"depth 3", R"({"Key":"K","Threads":1,"GpuLanes":[2,5],"Depth":3,"Fingerprint":"F"})",
         {"out: TUNE cache unavailable: JsonException"}, false},
        {"negative lanes", R"({"Key":"K","Threads":1,"GpuLanes":[2,-5],"Depth":1,"Fingerprint":"F"})",
         {"out: TUNE cache unavailable: JsonException"}, false},
        {"threads as text", R"({"Key":"K","Threads":"16","GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})",
         {"out: TUNE cache unavailable: JsonException"}, false},
        // The file is read as text: invalid bytes become U+FFFD before the key is compared.
        {"key with an invalid byte", "{\"Key\":\"K\xff\",\"Threads\":16,\"GpuLanes\":[2,5],\"Depth\":2,\"Fingerprint\":\"F\"}",
         {}, false},
        {"invalid byte in another member", "{\"x\":\"\xc0\xaf\"," + good.substr(1), {}, true},
        {"UTF-16 with its mark", Utf16Le(good), {}, true},
        {"empty file", "", {"out: TUNE cache unavailable: JsonReaderException"}, false},
        {"not JSON", "{\"Key\":", {"out: TUNE cache unavailable: JsonReaderException"}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case without a file needs the previous one gone; remove_all does not mind a path
        // that is already absent.
        fs::remove_all(path_);
        if (c.text) Write(*c.text);
        console_.Clear();
        const std::optional<SavedTune> saved = Load(Query());
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(saved.has_value(), c.applied);
        // EXPECT lets the test go on after a failure, so saved is checked again before it is
        // dereferenced.
        if (c.applied && saved) {
            EXPECT_EQ(saved->Threads, 16);
            EXPECT_EQ(saved->GpuLanes, (std::vector<int32_t>{2, 5}));
            EXPECT_EQ(saved->Depth, 2);
            EXPECT_EQ(saved->Path, path_);
        }
    }
}

// The key compared is the decoded text: a byte that is no UTF-8 reads as U+FFFD.
TEST_F(TuneFile, KeyIsComparedAsDecodedText) {
    Write("{\"Key\":\"K\xff\",\"Threads\":16,\"GpuLanes\":[2,5],\"Depth\":2,\"Fingerprint\":\"F\"}");
    TuneQuery q = Query();
    // EF BF BD is U+FFFD in UTF-8, which is what the byte FF in the file decodes to. The table
    // above has the counterpart, where the same file does not match the plain key "K".
    q.Key = "K\xEF\xBF\xBD";
    EXPECT_TRUE(Load(q));
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TuneFile, GivenGpuLanesLowerTheSavedCpuLanes) {
    Write(R"({"Key":"K","Threads":12,"GpuLanes":[4],"Depth":2,"Fingerprint":"F"})");
    struct Case { std::optional<int32_t> lanes, depth; int32_t want; } cases[] = {
        {4, std::nullopt, 8},             // min(12, (20 - 4) / 2)
        {4, 1, 12},                       // min(12, (20 - 4) / 1)
        {std::nullopt, std::nullopt, 12}, // no --gpu-lanes: the saved lanes stand
    };
    for (auto& c : cases) {
        // Starts from a new query each time, so an option set for one case does not carry into the
        // next.
        TuneQuery q = Query();
        q.Integrated = {true};
        q.GpuLanes = {4};
        // With 4 lanes taken by the integrated GPU, 16 arenas remain. At depth 2 they hold 8 CPU
        // lanes and lower the saved 12; at depth 1 they hold 16 and the 12 stands.
        q.RamCapacity = 20;
        q.GpuLanesOption = c.lanes;
        q.DepthOption = c.depth;
        const std::optional<SavedTune> saved = Load(q);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->Threads, c.want);
        EXPECT_EQ(saved->Depth, 2);  // the saved depth is applied; --depth only divides
    }
    // A discrete GPU's lanes use their own memory and take nothing from the CPU.
    TuneQuery q = Query();
    q.Integrated = {false};
    q.GpuLanes = {4};
    q.RamCapacity = 20;
    q.GpuLanesOption = 4;
    const std::optional<SavedTune> saved = Load(q);
    ASSERT_TRUE(saved);
    // min(12, 20 / 2): the 4 GPU lanes are not subtracted, but the depth still divides the
    // capacity.
    EXPECT_EQ(saved->Threads, 10);
}

TEST_F(TuneFile, DirectoryInPlaceOfTheFileIsNoFile) {
    fs::create_directory(path_);
    // Silent, unlike an empty file, which is reported as unreadable JSON.
    EXPECT_FALSE(Load(Query()));
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TuneFile, UnreadableFileReportsTheFileErrorKind) {
    Write(R"({"Key":"K","Threads":1,"GpuLanes":[1,1],"Depth":1,"Fingerprint":"F"})");
    struct Case { int error; const char* line; } cases[] = {
        {EACCES, "out: TUNE cache unavailable: UnauthorizedAccessException"},
        {EIO, "out: TUNE cache unavailable: IOException"},
    };
    for (auto& c : cases) {
        // Limited to reads of this one path, so other file operations go through. Each round
        // replaces the previous hook, and TearDown removes the last.
        SetFileFaultHook([&](std::string_view op, const std::string& p) { return op == "read" && p == path_ ? c.error : 0; });
        console_.Clear();
        EXPECT_FALSE(Load(Query()));
        EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    }
}

// A plan that leaves no lane is still the saved plan: judging it is the
// planner's job, whose refusal ends the run (the option parsing tests).
TEST_F(TuneFile, PlanWithoutLanesIsReturnedForThePlanner) {
    // Zero passes the range check that rejects negative threads and lanes, so the record loads
    // without a message.
    Write(R"({"Key":"K","Threads":0,"GpuLanes":[0,0],"Depth":1,"Fingerprint":"F"})");
    const std::optional<SavedTune> saved = Load(Query());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Threads, 0);
    EXPECT_EQ(saved->GpuLanes, (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TuneFile, SaveThenLoadRoundTrip) {
    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    // Save and Load are called without a path below, so HOME decides where they work. Pointing it
    // at the scratch directory keeps them off the user's real file.
    setenv("HOME", dir_.c_str(), 1);
    TuneQuery q = Query();
    q.Key = Calibration::Key(kMemTotal, kDeviceNames);
    // A reference to the query's own key, so the record is saved under the same text it is later
    // looked up by.
    const std::string& key = q.Key;
    Calibration::Save(Tuning(key, 6, std::vector<int32_t>{1, 2}, 2, Calibration::BuildFingerprint()), CancellationToken());
    const std::string path = Calibration::ConfigPath();
    EXPECT_EQ(path, dir_ + "/.config/quorvane/tune.json");
    // From here on Read returns the file that Save wrote.
    path_ = path;
    EXPECT_EQ(Read(), WireJson::Write(Tuning(key, 6, std::vector<int32_t>{1, 2}, 2, Calibration::BuildFingerprint())));
    EXPECT_EQ(Read().back(), '}');  // no line feed, no byte order mark
    EXPECT_EQ(Read().front(), '{');
    for (auto d : {dir_ + "/.config", dir_ + "/.config/quorvane"}) {
        struct stat st{};
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        // Save had to create both directories, and each is open to its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    {
        // The file itself has the default permissions: 0666 less the umask.
        const mode_t mask = umask(0);
        // The umask can be read only by setting it, so the old value goes back at once. With a
        // mask of 022 the file is expected to be 0644.
        umask(mask);
        struct stat st{};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
    }
    // Has to run before HOME is restored, because this overload finds the file through HOME.
    const std::optional<SavedTune> loaded = Calibration::Load(q);
    if (saved) setenv("HOME", old.c_str(), 1); else unsetenv("HOME");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Threads, 6);
    EXPECT_EQ(loaded->GpuLanes, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(loaded->Depth, 2);
    EXPECT_EQ(loaded->Path, path);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TuneFile, CancelledSaveKeepsThePreviousFile) {
    const std::string before = R"({"Key":"old","Threads":1,"Depth":1})";
    Write(before);
    CancellationSource cancel;
    // Cancel while the new text is being written, before it replaces the file.
    SetFileFaultHook([&](std::string_view op, const std::string&) {
        // Returning 0 lets the open succeed, so the save has to notice the cancelled token
        // afterwards, with its new file already begun.
        if (op == "open") cancel.Cancel();
        return 0;
    });
    EXPECT_THROW(Calibration::Save(Tuning("new", 2, std::vector<int32_t>{}), path_, cancel.Token()),
                 OperationCanceledException);
    EXPECT_EQ(Read(), before);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
    // The unfinished new file must be gone too, not just the old one kept.
    EXPECT_EQ(left, std::vector<std::string>{"tune.json"});

    // A failed rename leaves it too; a save on a cancelled token writes nothing.
    SetFileFaultHook([](std::string_view op, const std::string&) { return op == "rename" ? EIO : 0; });
    // This time the new text is complete and only the last step, putting it in place, fails.
    EXPECT_THROW(Calibration::Save(Tuning("new", 2, std::vector<int32_t>{}), path_, CancellationToken()), IOException);
    EXPECT_EQ(Read(), before);
    // With the hook gone, the cancelled token is the one thing left that can stop the save.
    SetFileFaultHook({});
    CancellationSource done;
    done.Cancel();
    EXPECT_THROW(Calibration::Save(Tuning("new", 2, std::vector<int32_t>{}), path_, done.Token()), OperationCanceledException);
    EXPECT_EQ(Read(), before);
}
