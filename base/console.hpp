// Line-atomic console output. Every line is written whole, with its line end,
// in one write(2) under a mutex, so lines from several threads never interleave
// and readers on a pipe see each line as soon as it is complete.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

enum class Stream { Out, Err };

class Console {
public:
    // Writes text plus "\n" to stdout or stderr as one line.
    static void Line(Stream stream, std::string_view text);
    static void Out(std::string_view text) { Line(Stream::Out, text); }
    static void Err(std::string_view text) { Line(Stream::Err, text); }

    // Tests capture lines by installing a sink; an empty function restores the
    // real file descriptors. The sink receives the text without the line end.
    using Sink = std::function<void(Stream, std::string_view)>;
    static void SetSink(Sink sink);

    // Ignores SIGPIPE so that a closed reader never kills the process.
    static void IgnoreSigpipe();
};

// Text that comes from outside (peers, drivers, hardware) escaped for one
// console line: C0 controls, DEL and C1 controls (U+0080..U+009F in UTF-8)
// become \xNN (or \n, \r, \t), so one event stays one line and no terminal
// sequence passes. Other bytes pass unchanged.
std::string EscapeOutside(std::string_view text);

}  // namespace quorvane
