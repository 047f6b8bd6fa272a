// libFuzzer target for what the pool client reads before a message is acted
// on: the decoding reader and the frame reader over bytes that arrive in the
// pieces of a fuzz::SplitPlan, then the JSON reader and the string limits on
// every line. The pieces reach the frame reader through a socket pair that
// keeps their boundaries (SOCK_SEQPACKET), so every read returns one piece;
// the end of the input is the end of the stream.
//
// Invariants: the lines and the one failure equal those of a plain model over
// the whole text (lines end at LF with the CRs before it removed; 16,384 units
// without a LF are "Pool frame exceeds 16384 characters", a partial line at
// the end "Pool disconnected during a frame"); no line holds more than 16,383
// UTF-16 units; reading stops at the first failure, as a session does; the
// string limits raise exactly the first violation in walk order; every line
// escaped for the console stays one line.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancel.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "host/json.hpp"
#include "net/pool_transport.hpp"
#include "tests/fuzz/fuzz_support.hpp"

using namespace quorvane;
namespace asio = boost::asio;
using host::JsonDocument;
using host::JsonElement;
using host::JsonValueKind;

namespace {

constexpr size_t kCapacity = net::Frames::kCapacity;
static_assert(kCapacity == fuzz::kPoolFrameCapacity);

fuzz::PoolLines Read(const fuzz::SplitPlan& plan) {
    fuzz::RecordFeed feed(fuzz::RecordFeed::RecordsOf(plan, kCapacity));
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.assign(asio::ip::tcp::v4(), feed.TakeReader());
    fuzz::PoolLines out;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            net::Frames frames(net::PoolConnection::Adopt(std::move(socket)));
            for (;;) {
                std::optional<std::string> line;
                try {
                    line = co_await frames.Read(CancellationToken());
                } catch (const IOException& e) {
                    fuzz::CheckKind(e);
                    out.error = e.message();
                    co_return;  // a session ends at its first failure
                }
                if (!line) co_return;
                out.lines.push_back(std::move(*line));
            }
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);  // any other failure is a finding
        });
    context.run();
    return out;
}

// The first violation of the string limits in walk order, if any.
std::optional<std::string> FirstViolation(const JsonElement& e) {
    switch (e.Kind()) {
        case JsonValueKind::String:
            if (e.Utf16Length() > 1024) return "Pool string exceeds 1024 characters";
            return std::nullopt;
        case JsonValueKind::Object:
            for (const auto& p : e.EnumerateObject()) {
                if (p.nameUtf16Length > 128) return "Pool property name exceeds 128 characters";
                if (auto v = FirstViolation(p.value)) return v;
            }
            return std::nullopt;
        case JsonValueKind::Array:
            for (const auto& item : e.EnumerateArray())
                if (auto v = FirstViolation(item)) return v;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void CheckMessage(const std::string& line) {
    fuzz::CheckConsoleLine(EscapeOutside(line));
    std::optional<JsonDocument> doc;
    try {
        doc.emplace(JsonDocument::Parse(line));
    } catch (const JsonReaderException& e) {
        fuzz::CheckKind(e);
        return;
    }
    const auto expected = FirstViolation(doc->Root());
    try {
        net::CheckStrings(doc->Root());
        FUZZ_CHECK(!expected);
    } catch (const IOException& e) {
        FUZZ_CHECK(expected && e.message() == *expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto plan = fuzz::SplitPlan::Of(fuzz::AsText(data, size));
    const fuzz::PoolLines got = Read(plan);
    for (const auto& line : got.lines) {
        FUZZ_CHECK(fuzz::Utf16Units(line) < kCapacity);
        FUZZ_CHECK(line.find('\n') == std::string::npos && (line.empty() || line.back() != '\r'));
    }
    FUZZ_CHECK(got == fuzz::PoolLineModel(plan.body));
    for (const auto& line : got.lines) CheckMessage(line);
    return 0;
}
