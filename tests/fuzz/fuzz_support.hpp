// Pieces the fuzz targets share: the invariant check, a private scratch
// directory for files built from the input, a console capture, bytes that
// arrive in pieces over a socket pair, and the plain model of the pool's lines.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/errors.hpp"

// An invariant of the parser under test. A broken one aborts with the place
// and the condition, which libFuzzer reports as a crash and keeps the input.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::quorvane::fuzz::Fail(#cond, __FILE__, __LINE__))

namespace quorvane::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own under $TMPDIR (or /tmp), made on first use
// and removed when the process exits normally.
const std::string& ScratchDirectory();

// Creates or truncates `path` and writes the bytes.
void WriteFile(const std::string& path, std::string_view bytes);

// Removes everything below `path` (not following links) and `path` itself.
void RemoveTree(const std::string& path);

// An error the system raised must be one of its kinds, with a name and a
// message (a peer's text may be empty, a kind never is).
inline void CheckKind(const Exception& e) {
    const std::string_view kind = e.kind();
    FUZZ_CHECK(!kind.empty() && kind != "Exception");
}

// Every console line must stay one line: no line end inside it. Outside text
// reaches the console only through the escaping helper, so no control
// character may appear at all.
inline void CheckConsoleLine(std::string_view line) {
    for (unsigned char c : line) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
}

// Bytes that arrive in pieces. The input's first byte n (mod 16) is the number
// of split points, the next 2n bytes are the points (16-bit little endian,
// modulo the body's length), the rest is the body.
struct SplitPlan {
    std::vector<size_t> points;  // increasing, inside the body
    std::string_view body;

    static SplitPlan Of(std::string_view input) {
        SplitPlan plan;
        if (input.empty()) return plan;
        const size_t n = static_cast<unsigned char>(input[0]) % 16;
        size_t pos = 1;
        std::vector<uint16_t> raw;
        for (size_t i = 0; i < n && pos + 2 <= input.size(); ++i, pos += 2)
            raw.push_back(static_cast<uint16_t>(static_cast<unsigned char>(input[pos]) |
                                                (static_cast<unsigned char>(input[pos + 1]) << 8)));
        plan.body = input.substr(std::min(pos, input.size()));
        for (uint16_t r : raw)
            if (!plan.body.empty()) plan.points.push_back(r % plan.body.size());
        std::sort(plan.points.begin(), plan.points.end());
        return plan;
    }

    // The body cut at the points; empty pieces stay (a read of nothing).
    std::vector<std::string_view> Pieces() const {
        std::vector<std::string_view> pieces;
        size_t at = 0;
        for (size_t p : points) {
            pieces.push_back(body.substr(at, p - at));
            at = p;
        }
        pieces.push_back(body.substr(at));
        return pieces;
    }
};

// The pieces of a plan as records on a connected SOCK_SEQPACKET socket pair,
// which keeps their boundaries: every read at the reading end returns one
// record. All records are queued at once and the sending side's writes are
// shut down, so the end of the input is the end of the stream. What the code
// under test writes at the reading end arrives at the peer end.
class RecordFeed {
public:
    // The pieces as records: a piece longer than `limit` goes as several (a
    // record longer than the reader's buffer would be cut); empty pieces are
    // left out (an empty record reads as the end of the stream).
    static std::vector<std::string_view> RecordsOf(const SplitPlan& plan, size_t limit);

    explicit RecordFeed(std::vector<std::string_view> records);
    ~RecordFeed();
    RecordFeed(const RecordFeed&) = delete;
    RecordFeed& operator=(const RecordFeed&) = delete;

    const std::vector<std::string_view>& Records() const { return records_; }
    // The reading end, for the code under test to adopt and close. The feed
    // keeps a second descriptor of it for DrainUnread.
    int TakeReader();
    // The peer end (its write side already shut down), for the caller to adopt.
    int TakePeer();
    // The records still queued at the reading end, discarded and counted; then
    // the feed's own descriptor of that end is closed, so the peer sees the
    // end of the stream once the code under test has closed its descriptor.
    size_t DrainUnread();

private:
    std::vector<std::string_view> records_;
    int reader_ = -1, watch_ = -1, peer_ = -1;
};

// The frame reader's buffer: a line holds at most this many UTF-16 units
// minus one before its LF.
inline constexpr size_t kPoolFrameCapacity = 16384;

// UTF-16 units of well-formed UTF-8 (what the decoder makes).
size_t Utf16Units(std::string_view utf8);

// The pool's lines as a plain model reads them from the whole decoded text:
// lines end at LF with the CRs before it removed; 16,384 units without a LF
// are "Pool frame exceeds 16384 characters", a partial line at the end "Pool
// disconnected during a frame". The error, if any, comes after the lines.
struct PoolLines {
    std::vector<std::string> lines;
    std::optional<std::string> error;
    bool operator==(const PoolLines&) const = default;
};
PoolLines PoolLineModel(std::string_view body);

// Captures console lines while it lives.
class ConsoleCapture {
public:
    ConsoleCapture() {
        Console::SetSink([this](Stream stream, std::string_view text) { lines.emplace_back(stream, std::string(text)); });
    }
    ~ConsoleCapture() { Console::SetSink({}); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::pair<Stream, std::string>> lines;
};

}  // namespace quorvane::fuzz
