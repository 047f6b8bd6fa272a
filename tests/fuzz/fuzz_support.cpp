/*
 * Supplies the fuzz targets with scratch files, a socket fed from the input and a reference
 * reading of pool lines. Input bytes are cut by a SplitPlan, turned into records by RecordsOf and
 * queued by the RecordFeed constructor before the code under test reads. The feed owns its three
 * descriptors until TakeReader or TakePeer hands one over or DrainUnread closes its own. System
 * call failures in setup mostly abort the process, so they show up as crashes.
 */
#include "tests/fuzz/fuzz_support.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/text.hpp"

namespace quorvane::fuzz {
namespace {

std::string MakeScratch() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern then holds
    // the real path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvane-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

void RemoveScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDirectory(), ignored);
}

}  // namespace

const std::string& ScratchDirectory() {
    static const std::string path = [] {
        std::string made = MakeScratch();
        return made;
    }();
    // Registered after path is built: exit handlers and static destructors run in reverse order,
    // so RemoveScratch still finds path alive.
    static const bool registered = (std::atexit(RemoveScratch), true);
    (void)registered;
    return path;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop resumes at done.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void RemoveTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// The limit must be above zero, or the loop never ends. A piece of 10 bytes with limit 4 gives
// records of 4, 4 and 2. The records are views into the plan's body, whose bytes must outlive
// them.
std::vector<std::string_view> RecordFeed::RecordsOf(const SplitPlan& plan, size_t limit) {
    std::vector<std::string_view> records;
    for (std::string_view piece : plan.Pieces()) {
        while (!piece.empty()) {
            records.push_back(piece.substr(0, limit));
            piece.remove_prefix(records.back().size());
        }
    }
    return records;
}

RecordFeed::RecordFeed(std::vector<std::string_view> records) : records_(std::move(records)) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
    reader_ = fds[0];
    peer_ = fds[1];
    // The duplicate shares the reader's receive queue and stays open after the reader is closed,
    // so leftovers can still be counted.
    watch_ = ::fcntl(reader_, F_DUPFD_CLOEXEC, 0);
    FUZZ_CHECK(watch_ >= 0);
    // Room for the whole input one way and everything the code under test
    // writes the other way, so neither side ever blocks.
    int buffer = 1 << 20;
    ::setsockopt(peer_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(reader_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    for (std::string_view record : records_)
        FUZZ_CHECK(::send(peer_, record.data(), record.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(record.size()));
    ::shutdown(peer_, SHUT_WR);
}

RecordFeed::~RecordFeed() {
    for (int fd : {reader_, watch_, peer_})
        if (fd >= 0) ::close(fd);
}

// Leaving -1 behind passes ownership to the caller, as the destructor skips negative descriptors.
int RecordFeed::TakeReader() { return std::exchange(reader_, -1); }

int RecordFeed::TakePeer() { return std::exchange(peer_, -1); }

size_t RecordFeed::DrainUnread() {
    size_t unread = 0;
    if (watch_ < 0) return 0;
    char byte;
    // A record longer than the one byte asked for is discarded whole.
    while (::recv(watch_, &byte, 1, MSG_DONTWAIT) > 0) ++unread;
    ::close(std::exchange(watch_, -1));
    return unread;
}

// The four bytes F0 9F 98 80 give 2 units, the two bytes C3 A9 give 1.
size_t Utf16Units(std::string_view utf8) {
    size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte or ASCII starts a code point
        if (c >= 0xF0) ++units;           // outside the BMP: a surrogate pair
    }
    return units;
}

PoolLines PoolLineModel(std::string_view body) {
    TextDecoder decoder;
    std::string text = decoder.Decode(body);
    text += decoder.Finish();
    PoolLines out;
    size_t pos = 0;
    for (;;) {
        const size_t lf = text.find('\n', pos);
        std::string_view line = std::string_view(text).substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        // Tested before the LF and before CRs are stripped, so CRs count towards the limit and an
        // overlong unfinished tail reports this error, not the disconnect. 16383 units pass, 16384
        // fail.
        if (Utf16Units(line) >= kPoolFrameCapacity) {
            out.error = "Pool frame exceeds 16384 characters";
            return out;
        }
        if (lf == std::string::npos) {
            if (!line.empty()) out.error = "Pool disconnected during a frame";
            return out;
        }
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.lines.emplace_back(line);
        pos = lf + 1;
    }
}

}  // namespace quorvane::fuzz
