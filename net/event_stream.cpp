/*
 * Decodes body bytes, splits the text into lines and reacts to event and data lines, calling back
 * before Feed returns. Decoder and splitter keep their state between calls, so a chunk may break
 * anywhere. Finish comes last, once per connection.
 */
#include "net/event_stream.hpp"

#include <utility>

namespace quorvane::net {

void LineSplitter::Feed(std::string_view text) {
    for (char c : text) {
        if (c == '\n') {
            if (afterCr_) {
                // The LF of a CR LF whose CR already ended the line.
                afterCr_ = false;
                continue;
            }
            Emit();
        } else if (c == '\r') {
            Emit();
            afterCr_ = true;
        } else {
            afterCr_ = false;
            started_ = true;
            // Bytes beyond keep_ are dropped, but the line still ends at its terminator.
            if (line_.size() < keep_) line_.push_back(c);
        }
    }
}

void LineSplitter::Finish() {
    if (started_) Emit();
    afterCr_ = false;
}

void LineSplitter::Emit() {
    // The receiver gets a view of line_, valid only during the call.
    onLine_(line_);
    line_.clear();
    started_ = false;
}

EventStreamReader::EventStreamReader(std::function<void()> onEvent)
    : onEvent_(std::move(onEvent)), splitter_([this](std::string_view line) { Line(line); }) {}

void EventStreamReader::Feed(std::string_view bytes) { splitter_.Feed(decoder_.Decode(bytes)); }

void EventStreamReader::Finish() {
    // The decoder's remaining text goes in first, as it may belong to the unterminated last line.
    splitter_.Feed(decoder_.Finish());
    splitter_.Finish();
}

void EventStreamReader::Line(std::string_view line) {
    constexpr std::string_view kEvent = "event:";
    constexpr std::string_view kData = "data:";
    if (line.starts_with(kEvent)) name_ = std::string(TrimWhiteSpace(line.substr(kEvent.size())));
    if (line.starts_with(kData) && (name_ == "connected" || name_ == "new_block" || name_ == "mined_block"))
        onEvent_();
}

}  // namespace quorvane::net
