// libFuzzer target for the node's event stream: the decoding reader, the line
// splitter and the event rules over body bytes that arrive in pieces.
//
// The input is a split plan and the body (fuzz::SplitPlan). The body is fed
// whole, in the pieces of the plan, and one byte at a time; every way must
// give the same events, each under the same event name, and the same lines.
// The lines must also match a plain model of the splitter: lines end at LF,
// CR LF or a lone CR, and each keeps at most its first `keep` bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "net/event_stream.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;

namespace {

constexpr size_t kSmallKeep = 8;

struct Outcome {
    std::vector<std::string> events;  // the event name at each event
    std::string name;                 // the name at the end
    bool operator==(const Outcome&) const = default;
};

Outcome Events(const std::vector<std::string_view>& pieces) {
    Outcome out;
    net::EventStreamReader* self = nullptr;
    net::EventStreamReader reader([&] { out.events.push_back(self->EventName()); });
    self = &reader;
    for (auto piece : pieces) reader.Feed(piece);
    reader.Finish();
    out.name = reader.EventName();
    for (const auto& e : out.events) FUZZ_CHECK(e == "connected" || e == "new_block" || e == "mined_block");
    return out;
}

std::vector<std::string> Lines(const std::vector<std::string_view>& pieces, size_t keep) {
    std::vector<std::string> lines;
    net::LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, keep);
    for (auto piece : pieces) splitter.Feed(piece);
    splitter.Finish();
    return lines;
}

std::vector<std::string> ModelLines(std::string_view text, size_t keep) {
    std::vector<std::string> lines;
    std::string line;
    bool open = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            open = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            open = true;
            if (line.size() < keep) line.push_back(c);
        }
    }
    if (open) lines.push_back(line);
    return lines;
}

std::vector<std::string_view> Bytes(std::string_view body) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto plan = fuzz::SplitPlan::Of(fuzz::AsText(data, size));
    const std::vector<std::string_view> whole{plan.body};
    const std::vector<std::string_view> pieces = plan.Pieces();
    const std::vector<std::string_view> bytes = Bytes(plan.body);

    const Outcome expected = Events(whole);
    FUZZ_CHECK(Events(pieces) == expected);
    FUZZ_CHECK(Events(bytes) == expected);

    // The splitter alone, over the body as text (it sees decoded text in the
    // reader; here the bytes themselves), with a short keep so truncation shows.
    for (size_t keep : {net::LineSplitter::kLineKeep, kSmallKeep}) {
        const auto lines = Lines(whole, keep);
        FUZZ_CHECK(lines == ModelLines(plan.body, keep));
        FUZZ_CHECK(Lines(pieces, keep) == lines);
        FUZZ_CHECK(Lines(bytes, keep) == lines);
    }
    return 0;
}
