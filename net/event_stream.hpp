// The node's server-sent event stream as text: the body bytes of one
// connection in, one callback per announced block out.
//
// The bytes are decoded as UTF-8 (a byte-order mark at the start of the
// stream selects UTF-8, UTF-16 or UTF-32 instead) and split into lines at LF,
// CR LF or a lone CR, also when the terminator is split between reads. Only
// the start of a line matters, so a line keeps at most its first kLineKeep
// bytes and a longer one costs no memory. For every line:
// - "event:" sets the current event name to the rest, white space trimmed;
// - "data:" while the name is exactly "connected", "new_block" or
//   "mined_block" raises the event (once per data line);
// - anything else (blank lines, comments, id and retry fields) is ignored,
//   and a blank line does not reset the name.
// One reader serves one connection: the name starts empty with each reader.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace quorvane::net {

// Splits text into lines; calls `onLine` with each complete line (without its
// terminator, at most `keep` bytes of it).
class LineSplitter {
public:
    static constexpr size_t kLineKeep = 4096;

    explicit LineSplitter(std::function<void(std::string_view)> onLine, size_t keep = kLineKeep)
        : onLine_(std::move(onLine)), keep_(keep) {}

    void Feed(std::string_view text);
    // The end of the text: a last line without terminator still counts.
    void Finish();

private:
    void Emit();

    std::function<void(std::string_view)> onLine_;
    size_t keep_;
    std::string line_;
    bool started_ = false;     // something of the current line has been seen
    bool afterCr_ = false;     // the previous character was a CR that ended a line
};

class EventStreamReader {
public:
    explicit EventStreamReader(std::function<void()> onEvent);
    EventStreamReader(const EventStreamReader&) = delete;
    EventStreamReader& operator=(const EventStreamReader&) = delete;

    // Raw body bytes as they arrive.
    void Feed(std::string_view bytes);
    // The body has ended.
    void Finish();

    const std::string& EventName() const { return name_; }

private:
    void Line(std::string_view line);

    std::function<void()> onEvent_;
    TextDecoder decoder_;
    LineSplitter splitter_;
    std::string name_;
};

}  // namespace quorvane::net
