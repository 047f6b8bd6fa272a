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

// Options as the loader sees them, recording what it applies.
struct FakeOptions : TuneOptions {
    std::vector<std::string> names{"Radeon 780M", "Radeon RX 7900 XTX", "Old GPU"};
    int64_t memTotal = 33554432000;
    std::vector<bool> integrated{true, false};
    std::vector<int32_t> plan{1, 3};
    bool gpuLanesGiven = false;
    std::optional<int32_t> depthGiven;
    int32_t ramCapacity = 14;
    bool refuse = false;

    struct Applied { int32_t threads; std::optional<std::vector<int32_t>> lanes; int32_t depth; };
    std::optional<Applied> applied;
    bool tuned = false;

    std::vector<std::string> AllDeviceNames() const override { return names; }
    int64_t MemTotal() const override { return memTotal; }
    std::vector<bool> SupportedDevicesIntegrated() const override { return integrated; }
    std::vector<int32_t> PlanGpuLanes() const override { return plan; }
    bool GpuLanesGiven() const override { return gpuLanesGiven; }
    std::optional<int32_t> DepthGiven() const override { return depthGiven; }
    int32_t RamCapacity() const override { return ramCapacity; }
    void Apply(int32_t threads, const std::optional<std::vector<int32_t>>& lanes, int32_t depth) override {
        if (refuse) throw ArgumentException("No lanes left to mine with");
        applied = Applied{threads, lanes, depth};
    }
    void SetTuned() override { tuned = true; }
};

// ASCII text as UTF-16 LE with its byte-order mark.
std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xff\xfe";
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

class TuneFile : public ::testing::Test {
protected:
    void TearDown() override { SetFileFaultHook({}); }
    void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Load(FakeOptions& o) { Calibration::Load(o, path_, "K", "F"); }

    // The console lines, marked by stream: those on stdout, then those on stderr.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (auto& l : console_.Out()) lines.push_back("out: " + l);
        for (auto& l : console_.Err()) lines.push_back("err: " + l);
        return lines;
    }

    quorvane::testing::TempDir scratch_;
    quorvane::testing::ConsoleCapture console_;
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
    for (auto& c : cases) EXPECT_EQ(Calibration::ConfigPathFor(c.home), c.path) << c.home;

    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    setenv("HOME", "/nonexistent/quorvane-home", 1);  // not readable: relative to the working directory
    EXPECT_EQ(Calibration::ConfigPath(), ".config/quorvane/tune.json");
    setenv("HOME", "/tmp/", 1);
    EXPECT_EQ(Calibration::ConfigPath(), "/tmp/.config/quorvane/tune.json");
    if (saved) setenv("HOME", old.c_str(), 1); else unsetenv("HOME");
}

TEST(TuneKey, CpuModelTrimsOnlyTheEnds) {
    auto bytes = [](std::string s) {
        std::array<uint8_t, 48> b{};
        for (size_t i = 0; i < s.size() && i < 48; ++i) b[i] = static_cast<uint8_t>(s[i]);
        return b;
    };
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
    FakeOptions o;
    EXPECT_EQ(Calibration::Key(o), Calibration::CpuModel() + "|33554432000|Radeon 780M;Radeon RX 7900 XTX;Old GPU");
    EXPECT_EQ(Calibration::Key(16, {}), Calibration::CpuModel() + "|16|");
}

TEST(TuneKey, FingerprintHasTheFixedForm) {
    const std::string& f = Calibration::BuildFingerprint();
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
        {"matching", good, {"out: TUNE loaded path=" + path_}, true},
        {"byte order mark", "\xef\xbb\xbf" + good, {"out: TUNE loaded path=" + path_}, true},
        {"keys in another order, extra keys", R"({"x":[{}],"Fingerprint":"F","Depth":2,"GpuLanes":[2,5],"Threads":16,"Key":"K"})",
         {"out: TUNE loaded path=" + path_}, true},
        {"null document", "null", {}, false},
        {"other key", R"({"Key":"K2","Threads":16,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})", {}, false},
        {"no key", R"({"Threads":16,"GpuLanes":[2,5],"Depth":2,"Fingerprint":"F"})", {}, false},
        {"other GPU count", R"({"Key":"K","Threads":16,"GpuLanes":[2],"Depth":2,"Fingerprint":"F"})", {}, false},
        {"no lane array", R"({"Key":"K","Threads":16,"Depth":2,"Fingerprint":"F"})", {}, false},
        {"no Depth", R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"Fingerprint":"F"})", {}, false},
        {"lower-case depth", R"({"Key":"K","Threads":16,"GpuLanes":[2,5],"depth":2,"Fingerprint":"F"})", {}, false},
        {"escaped names", R"({"\u004Bey":"K","Threads":16,"GpuLanes":[2,5],"D\u0065pth":2,"Fingerprint":"F"})",
         {"out: TUNE loaded path=" + path_}, true},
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
        {"invalid byte in another member", "{\"x\":\"\xc0\xaf\"," + good.substr(1), {"out: TUNE loaded path=" + path_}, true},
        {"UTF-16 with its mark", Utf16Le(good), {"out: TUNE loaded path=" + path_}, true},
        {"empty file", "", {"out: TUNE cache unavailable: JsonReaderException"}, false},
        {"not JSON", "{\"Key\":", {"out: TUNE cache unavailable: JsonReaderException"}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(path_);
        if (c.text) Write(*c.text);
        console_.Clear();
        FakeOptions o;
        Load(o);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(o.applied.has_value(), c.applied);
        EXPECT_EQ(o.tuned, c.applied);
        if (c.applied && o.applied) {
            EXPECT_EQ(o.applied->threads, 16);
            EXPECT_EQ(o.applied->lanes, (std::vector<int32_t>{2, 5}));
            EXPECT_EQ(o.applied->depth, 2);
        }
    }
}

// The key compared is the decoded text: a byte that is no UTF-8 reads as U+FFFD.
TEST_F(TuneFile, KeyIsComparedAsDecodedText) {
    Write("{\"Key\":\"K\xff\",\"Threads\":16,\"GpuLanes\":[2,5],\"Depth\":2,\"Fingerprint\":\"F\"}");
    FakeOptions o;
    Calibration::Load(o, path_, "K\xEF\xBF\xBD", "F");
    EXPECT_EQ(Lines(), std::vector<std::string>{"out: TUNE loaded path=" + path_});
    EXPECT_TRUE(o.tuned);
}

TEST_F(TuneFile, GivenGpuLanesLowerTheSavedCpuLanes) {
    Write(R"({"Key":"K","Threads":12,"GpuLanes":[4],"Depth":2,"Fingerprint":"F"})");
    struct Case { bool given; std::optional<int32_t> depth; int32_t want; } cases[] = {
        {true, std::nullopt, 8},   // min(12, (20 - 4) / 2)
        {true, 1, 12},             // min(12, (20 - 4) / 1)
        {false, std::nullopt, 12}, // no --gpu-lanes: the saved lanes stand
    };
    for (auto& c : cases) {
        FakeOptions o;
        o.names = {"iGPU"};
        o.integrated = {true};
        o.plan = {4};
        o.ramCapacity = 20;
        o.gpuLanesGiven = c.given;
        o.depthGiven = c.depth;
        Load(o);
        ASSERT_TRUE(o.applied);
        EXPECT_EQ(o.applied->threads, c.want);
        EXPECT_EQ(o.applied->depth, 2);  // the saved depth is applied; --depth only divides
    }
    // A discrete GPU's lanes use their own memory and take nothing from the CPU.
    FakeOptions o;
    o.names = {"dGPU"};
    o.integrated = {false};
    o.plan = {4};
    o.ramCapacity = 20;
    o.gpuLanesGiven = true;
    Load(o);
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.applied->threads, 10);
}

TEST_F(TuneFile, DirectoryInPlaceOfTheFileIsNoFile) {
    fs::create_directory(path_);
    FakeOptions o;
    Load(o);
    EXPECT_TRUE(Lines().empty());
    EXPECT_FALSE(o.applied);
}

TEST_F(TuneFile, UnreadableFileReportsTheFileErrorKind) {
    Write(R"({"Key":"K","Threads":1,"GpuLanes":[1,1],"Depth":1,"Fingerprint":"F"})");
    struct Case { int error; const char* line; } cases[] = {
        {EACCES, "out: TUNE cache unavailable: UnauthorizedAccessException"},
        {EIO, "out: TUNE cache unavailable: IOException"},
    };
    for (auto& c : cases) {
        SetFileFaultHook([&](std::string_view op, const std::string& p) { return op == "read" && p == path_ ? c.error : 0; });
        console_.Clear();
        FakeOptions o;
        Load(o);
        EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
        EXPECT_FALSE(o.tuned);
    }
}

TEST_F(TuneFile, PlannerErrorsEndTheRun) {
    Write(R"({"Key":"K","Threads":0,"GpuLanes":[0,0],"Depth":1,"Fingerprint":"F"})");
    FakeOptions o;
    o.refuse = true;
    EXPECT_THROW(Load(o), ArgumentException);
    EXPECT_FALSE(o.tuned);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(TuneFile, SaveThenLoadRoundTrip) {
    const char* saved = std::getenv("HOME");
    std::string old = saved ? saved : "";
    setenv("HOME", dir_.c_str(), 1);
    FakeOptions o;
    const std::string key = Calibration::Key(o);
    Calibration::Save(Tuning(key, 6, std::vector<int32_t>{1, 2}, 2, Calibration::BuildFingerprint()), CancellationToken());
    const std::string path = Calibration::ConfigPath();
    EXPECT_EQ(path, dir_ + "/.config/quorvane/tune.json");
    path_ = path;
    EXPECT_EQ(Read(), WireJson::Write(Tuning(key, 6, std::vector<int32_t>{1, 2}, 2, Calibration::BuildFingerprint())));
    EXPECT_EQ(Read().back(), '}');  // no line feed, no byte order mark
    EXPECT_EQ(Read().front(), '{');
    for (auto d : {dir_ + "/.config", dir_ + "/.config/quorvane"}) {
        struct stat st{};
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    Calibration::Load(o);
    if (saved) setenv("HOME", old.c_str(), 1); else unsetenv("HOME");
    ASSERT_TRUE(o.applied);
    EXPECT_EQ(o.applied->threads, 6);
    EXPECT_EQ(o.applied->depth, 2);
    EXPECT_TRUE(o.tuned);
    EXPECT_EQ(Lines(), std::vector<std::string>{"out: TUNE loaded path=" + path});
}

TEST_F(TuneFile, CancelledSaveKeepsThePreviousFile) {
    const std::string before = R"({"Key":"old","Threads":1,"Depth":1})";
    Write(before);
    CancellationSource cancel;
    // Cancel while the new text is being written, before it replaces the file.
    SetFileFaultHook([&](std::string_view op, const std::string&) {
        if (op == "open") cancel.Cancel();
        return 0;
    });
    EXPECT_THROW(Calibration::Save(Tuning("new", 2, std::vector<int32_t>{}), path_, cancel.Token()),
                 OperationCanceledException);
    EXPECT_EQ(Read(), before);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"tune.json"});

    // A failed rename leaves it too; a save on a cancelled token writes nothing.
    SetFileFaultHook([](std::string_view op, const std::string&) { return op == "rename" ? EIO : 0; });
    EXPECT_THROW(Calibration::Save(Tuning("new", 2, std::vector<int32_t>{}), path_, CancellationToken()), IOException);
    EXPECT_EQ(Read(), before);
    SetFileFaultHook({});
    CancellationSource done;
    done.Cancel();
    EXPECT_THROW(Calibration::Save(Tuning("new", 2, std::vector<int32_t>{}), path_, done.Token()), OperationCanceledException);
    EXPECT_EQ(Read(), before);
}
