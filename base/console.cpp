/*
 * Writes console lines under one process-wide mutex and escapes control bytes in foreign text.
 * Line hands the text to an installed sink, or else builds the line with its end and passes it to
 * WriteAll. Line does not escape, so callers run outside text through EscapeOutside first.
 */
#include "base/console.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace quorvane {
namespace {

std::mutex& ConsoleMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: lines may be written during exit
    return *m;
}

Console::Sink& SinkSlot() {
    static Console::Sink* s = new Console::Sink;
    return *s;
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A pipe or terminal may accept fewer bytes than offered, so the loop goes on from where
        // the last write stopped.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing console
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

void Console::Line(Stream stream, std::string_view text) {
    std::lock_guard lock(ConsoleMutex());
    if (auto& sink = SinkSlot()) {
        // The sink runs with the mutex held, so it must not call Line or SetSink itself: the mutex
        // is not recursive.
        sink(stream, text);
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    WriteAll(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, line.data(), line.size());
}

void Console::SetSink(Sink sink) {
    std::lock_guard lock(ConsoleMutex());
    SinkSlot() = std::move(sink);
}

void Console::IgnoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

std::string EscapeOutside(std::string_view text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would compare as negative
        // and count as C0 controls.
        auto c = static_cast<unsigned char>(text[i]);
        auto hex = [&](unsigned v) {
            out += "\\x";
            out += digits[v >> 4];
            out += digits[v & 15];
        };
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) hex(c);
        else if (c == 0xC2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // a C1 control encoded in UTF-8
            hex(c);
            // Advancing i here consumes the second byte, so the pair C2 9B comes out once, as
            // \xC2\x9B.
            hex(static_cast<unsigned char>(text[++i]));
        } else if (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80)) {
            // a raw C1 byte that does not continue a UTF-8 sequence
            hex(c);
        } else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace quorvane
