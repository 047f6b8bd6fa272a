#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "tests/support/test_support.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {
// A scratch directory that also removes the file-fault hook a test installed.
struct TempDir : quorvane::testing::TempDir {
    // The base class is constructed first, so Path() is ready here.
    const fs::path path{Path()};
    // Runs before the base destructor, so the hook is gone when that one starts.
    ~TempDir() { SetFileFaultHook({}); }
    size_t Count() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator())); }
};
}  // namespace

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    auto file = (dir.path / "doc.json").string();
    WriteFileAtomic(file, "first");
    WriteFileAtomic(file, "second");
    EXPECT_EQ(ReadFileText(file), "second");
    // The single entry is doc.json; a leftover temporary would make two.
    EXPECT_EQ(dir.Count(), 1u);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    auto file = (dir.path / "doc.json").string();
    WriteFileAtomic(file, "good");
    SetFileFaultHook([](std::string_view op, const std::string&) { return op == "write" ? EIO : 0; });
    EXPECT_THROW(WriteFileAtomic(file, "bad"), IOException);
    SetFileFaultHook({});
    // The callback throws from inside the write, which must then leave the old content in place.
    std::function<void()> cancel = [] { throw OperationCanceledException("The operation was canceled."); };
    EXPECT_THROW(WriteFileAtomic(file, "late", &cancel), OperationCanceledException);
    EXPECT_EQ(ReadFileText(file), "good");
    EXPECT_EQ(dir.Count(), 1u);
}

TEST(Files, CreateDirectoriesUsesMode0700AndReportsKinds) {
    TempDir dir;
    auto nested = (dir.path / "a" / "b").string();
    CreateDirectories(nested);
    struct stat st{};
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    // The mask removes the file type bits, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream((dir.path / "plain").string()) << "x";
    // A regular file stands where the path needs a directory.
    EXPECT_THROW(CreateDirectories((dir.path / "plain" / "sub").string()), IOException);
    SetFileFaultHook([](std::string_view op, const std::string&) { return op == "mkdir" ? EACCES : 0; });
    EXPECT_THROW(CreateDirectories((dir.path / "denied").string()), UnauthorizedAccessException);
}

TEST(Files, NewFileMustBeNewAndSystemRootPrefixes) {
    TempDir dir;
    auto file = (dir.path / "report.json").string();
    WriteNewFile(file, "{}");
    EXPECT_THROW(WriteNewFile(file, "{}"), IOException);
    fs::create_directories(dir.path / "proc");
    std::ofstream((dir.path / "proc" / "meminfo").string()) << "MemTotal: 1 kB\n";
    SystemRoot::Set(dir.path.string());
    EXPECT_EQ(SystemRoot::ReadText("/proc/meminfo"), "MemTotal: 1 kB\n");
    EXPECT_THROW(SystemRoot::ReadText("/proc/missing"), FileNotFoundException);
    // List gives bare names without the directory.
    EXPECT_EQ(SystemRoot::List("/proc"), std::vector<std::string>{"meminfo"});
    SystemRoot::Set("/");
}

// A file (a secret among them) is read to its end wherever it comes from: a
// regular file one byte past 64 KiB, and a pipe whose size fstat does not
// know, written in pieces so the read buffer has to grow.
TEST(Files, ReaderReadsFilesAndPipesWhole) {
    TempDir dir;
    std::string content(64 * 1024 + 1, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    auto file = (dir.path / "password").string();
    std::ofstream(file, std::ios::binary) << content;
    EXPECT_EQ(ReadFileText(file), content);

    auto fifo = (dir.path / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        for (size_t at = 0; at < content.size(); at += 1000)
            out.write(content.data() + at, std::min<size_t>(1000, content.size() - at)).flush();
    });
    std::string read = ReadFileText(fifo);
    writer.join();
    EXPECT_EQ(read, content);

    EXPECT_THROW(ReadFileText((dir.path / "missing").string()), FileNotFoundException);
    EXPECT_THROW(ReadFileText(dir.path.string()), UnauthorizedAccessException);
}
