// libFuzzer target for the pool session: the real client's session (login,
// loop, dispatch, jobs, submits and their replies) on a connection whose pool
// side is the input. The input is a fuzz::SplitPlan: its body is what the pool
// sends, delivered in the plan's pieces as SEQPACKET records over a socket
// pair adopted as the connection; the end of the input is the end of the
// stream. The coordinator is the real one over two miners that raise one
// solution for every work they are given (at the start of their share of the
// range), so submits go out and the input can answer them: the login is
// request 1, the submits count up from 2. Everything runs on one thread and
// the clock moves only when a task waits on the virtual delay, so a given
// input always runs the same way. The high nibble of the input's first byte
// (which the plan does not use) chooses the second miner's lanes, whether the
// login names a worker, and whether the session is a fee connection: then the
// fee clock owes its 6 s from the start, and the first fee job serves them at
// once (the delay jumps), which ends the session quietly.
//
// Invariants:
// - the session never returns normally (only a fee connection whose fee was
//   served may): the end of the input ends it with "Pool disconnected" (or a
//   frame error) unless an earlier failure did, and the failure is one of the
//   system's kinds;
// - until the login is accepted nothing depends on timing, so a plain model
//   of that part of the conversation gives the failing line, its kind and,
//   where it is fixed, its text;
// - nothing is read after the failing line: the records the client took are
//   exactly those up to the one that completed it (before the login, from the
//   model; after it, the same input cut one record earlier must end at the
//   end of the stream instead);
// - work reaches the miners only after an accepted login, one job per "job"
//   line after it, with the line's header, target, id and range;
// - the client writes one login line, then submits numbered from 2 for jobs
//   it was given, with nonces inside their ranges;
// - the share counters add up with the reply lines the console shows;
// - every console line is one line.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancel.hpp"
#include "base/console.hpp"
#include "base/errors.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "host/json.hpp"
#include "host/mining.hpp"
#include "net/fee_address.hpp"
#include "net/pool.hpp"
#include "net/pool_client.hpp"
#include "net/pool_transport.hpp"
#include "pow/miner.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/host/mining_fakes.hpp"

using namespace quorvane;
namespace asio = boost::asio;
using host::JsonDocument;
using host::JsonElement;
using host::JsonValueKind;

namespace {

constexpr const char* kAddress = "fuzz-payout-address";
constexpr const char* kWorker = "rig-7";
constexpr const char* kDisconnected = "Pool disconnected";
constexpr const char* kCut = "Pool disconnected during a frame";
constexpr const char* kTooLong = "Pool frame exceeds 16384 characters";
constexpr const char* kExhausted = "Pool nonce slice exhausted, requesting a new assignment";

// The failures that only the end of the stream raises.
bool EndOfStream(const std::string& message) { return message == kDisconnected || message == kCut; }

struct Assignment {
    std::string id;
    pow::Work work0, work1;  // the work of each miner
    host::UInt128 nonceEnd = 0;
};

// A miner that raises one solution at the start of every work it is given,
// on the thread that gives it (the session's), so nothing waits on a thread.
class EchoMiner final : public pow::IMiner {
public:
    EchoMiner(std::string name, int32_t lanes) : name_(std::move(name)), lanes_(lanes) {}
    std::string Name() const override { return name_; }
    int32_t Lanes() const override { return lanes_; }
    int64_t Hashes() const override { return 0; }
    pow::FoundEvent& Found() override { return found_; }
    void SetWork(const std::optional<pow::Work>& work) override {
        if (!work) return;
        pow::Work::Check(*work);
        works.push_back(*work);
        // The job is in the table before its work reaches the miners; later
        // jobs of another tip replace it there.
        auto job = mining ? mining->Jobs().TryGet(work->Epoch) : nullptr;
        jobs.emplace_back(job ? job->Id : std::string(), job ? job->NonceEnd : host::UInt128{0});
        found_.Raise(pow::Solution{work->Epoch, work->NonceStart, std::vector<uint8_t>(32, 0xAB)});
    }
    void Dispose() override {}

    host::Mining* mining = nullptr;
    std::vector<pow::Work> works;
    std::vector<std::pair<std::string, host::UInt128>> jobs;  // id and end of each work's job

private:
    std::string name_;
    int32_t lanes_;
    pow::FoundEvent found_;
};

struct Setup {
    int32_t lanes1 = 1;
    bool worker = false;
    bool fee = false;
};

struct Outcome {
    bool returned = false;            // the session returned normally
    bool feeEnded = false;            // the session-cancel callback found the fee served
    std::string kind, message;        // its failure
    size_t taken = 0;                 // records the client read
    std::vector<std::string> sent;    // the records the client wrote
    std::vector<std::string> console;
    std::vector<Assignment> assigned;
    int64_t submitted = 0, stale = 0, accepted = 0, deferred = 0, dropped = 0;
    size_t pending = 0, raised = 0, leftover = 0;
};

Outcome RunSession(std::vector<std::string_view> records, const Setup& setup) {
    Outcome out;
    fuzz::ConsoleCapture console;
    host::testing::FakeClock clock;
    auto miner0 = std::make_shared<EchoMiner>("CPU", 1);
    auto miner1 = std::make_shared<EchoMiner>("AMD HIP 0", setup.lanes1);
    host::MiningEnvironment environment;
    environment.clock = &clock;
    environment.random = [](uint8_t* data, size_t size) { std::fill(data, data + size, uint8_t{0x5A}); };
    host::Mining mining({miner0, miner1}, environment);
    mining.Listen();
    miner0->mining = &mining;
    if (setup.fee) {
        // A solo job starts the fee clock; at second 294 the cycle owes its fee.
        mining.Assign("solo", "SOLO", std::vector<uint8_t>(pow::kHeaderSize), std::vector<uint8_t>(pow::kTargetSize),
                      false, 0, 0, 0, false);
        clock.AdvanceSeconds(294);
        mining.Suspend();
        FUZZ_CHECK(mining.Fee());
    }
    const size_t before = miner0->works.size();

    CancellationSource run;
    host::testing::VirtualDelay delay(clock, run);
    net::PoolSeams seams;
    seams.delay = &delay;
    net::PoolAccount account{"stratum+tcp://127.0.0.1:3333", kAddress,
                             setup.worker ? std::optional<std::string>(kWorker) : std::nullopt};
    net::PoolClient client(account, net::ParsePoolUrl(account.Url), mining, run.Token(), seams);
    net::PoolAttempt attempt;
    attempt.isFee = setup.fee;

    fuzz::RecordFeed feed(std::move(records));
    const size_t total = feed.Records().size();
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.assign(asio::ip::tcp::v4(), feed.TakeReader());
    std::shared_ptr<net::PoolConnection> connection = net::PoolConnection::Adopt(std::move(socket));
    asio::ip::tcp::socket peer(context);
    peer.assign(asio::ip::tcp::v4(), feed.TakePeer());

    asio::co_spawn(context, client.Session(attempt, connection), [&](std::exception_ptr e) {
        out.taken = total - feed.DrainUnread();
        connection->Close();
        if (!e) {
            out.returned = true;
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const Exception& error) {
            fuzz::CheckKind(error);
            out.kind = error.kind();
            out.message = error.message();
        }
        // Anything else escapes context.run() and is a finding.
    });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            std::vector<char> buffer(1 << 16);
            for (;;) {
                auto [ec, n] = co_await peer.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
                if (ec || n == 0) co_return;
                out.sent.emplace_back(buffer.data(), n);
            }
        },
        asio::detached);
    context.run();

    for (size_t i = before; i < miner0->works.size(); ++i) {
        FUZZ_CHECK(i < miner1->works.size() && miner1->works[i].Epoch == miner0->works[i].Epoch);
        out.assigned.push_back(
            Assignment{miner0->jobs[i].first, miner0->works[i], miner1->works[i], miner0->jobs[i].second});
    }
    FUZZ_CHECK(miner1->works.size() == miner0->works.size());
    out.raised = miner0->works.size() + miner1->works.size();
    while (mining.Solutions().TryReceive()) ++out.leftover;
    out.submitted = mining.Submitted.load();
    out.stale = mining.Stale.load();
    out.accepted = mining.Accepted.load();
    out.deferred = mining.Deferred.load();
    out.dropped = mining.Dropped.load();
    out.pending = attempt.pending.size();
    out.feeEnded = attempt.feeEnded.load();
    for (const auto& [stream, line] : console.lines) out.console.push_back(line);
    return out;
}

// ---------------------------------------------------------------- the model

// How the conversation goes until the login is accepted: the line that logs
// in, or the line (or the end of the stream) that ends the session first.
struct Expected {
    std::optional<size_t> loginLine;
    std::optional<size_t> failLine;    // none with no login: the end of the stream
    std::string kind;                  // of the failure
    std::optional<std::string> message;  // where the text is fixed
    std::string prefix;                // else what it starts with
};

Expected PreLogin(const fuzz::PoolLines& model) {
    Expected x;
    auto fail = [&](size_t i, std::string kind, std::optional<std::string> message = std::nullopt,
                    std::string prefix = {}) {
        x.failLine = i;
        x.kind = std::move(kind);
        x.message = std::move(message);
        x.prefix = std::move(prefix);
        return x;
    };
    for (size_t i = 0; i < model.lines.size(); ++i) {
        std::optional<JsonDocument> document;
        try {
            document.emplace(JsonDocument::Parse(model.lines[i]));
        } catch (const JsonReaderException&) {
            return fail(i, "JsonReaderException");
        }
        const JsonElement root = document->Root();
        try {
            net::CheckStrings(root);
        } catch (const IOException& e) {
            return fail(i, "IOException", e.message());
        }
        if (root.Kind() != JsonValueKind::Object) return fail(i, "InvalidOperationException");
        if (auto method = root.TryGetProperty("method")) {
            if (method->Kind() != JsonValueKind::String && method->Kind() != JsonValueKind::Null)
                return fail(i, "InvalidOperationException");
            if (method->Kind() == JsonValueKind::String && method->GetStringValue() == "job") {
                if (!root.TryGetProperty("params")) return fail(i, "KeyNotFoundException");
                return fail(i, "IOException", "Pool sent work before login");
            }
        }
        auto id = root.TryGetProperty("id");
        if (!id) continue;
        if (id->Kind() != JsonValueKind::Number) return fail(i, "InvalidOperationException");
        if (!id->TryGetUInt64()) return fail(i, "FormatException");
        // No submit is pending before the login: this is the login reply.
        if (root.TryGetProperty("error")) return fail(i, "IOException", std::nullopt, "Pool login: ");
        auto status = root.TryGetProperty("status");
        if (!status) return fail(i, "KeyNotFoundException");
        if (status->Kind() != JsonValueKind::String && status->Kind() != JsonValueKind::Null)
            return fail(i, "InvalidOperationException");
        if (status->Kind() == JsonValueKind::Null || status->GetStringValue() != "ok")
            return fail(i, "IOException", "Pool login was not accepted");
        x.loginLine = i;
        return x;
    }
    x.kind = "IOException";
    x.message = model.error.value_or(kDisconnected);
    return x;
}

// The number of records the frame reader must take to produce line `index`
// (or to raise the frame error that follows the lines): the records are
// decoded one by one as it decodes them.
size_t RecordsThrough(const std::vector<std::string_view>& records, size_t index, bool frameError) {
    TextDecoder decoder;
    std::string text;
    size_t lineStart = 0, lines = 0;
    const size_t ends = frameError ? index : index + 1;  // line ends to pass
    for (size_t j = 0; j < records.size(); ++j) {
        text += decoder.Decode(records[j]);
        for (size_t lf; lines < ends && (lf = text.find('\n', lineStart)) != std::string::npos; lineStart = lf + 1)
            ++lines;
        if (!frameError && lines == ends) return j + 1;
        if (frameError && lines == ends &&
            fuzz::Utf16Units(std::string_view(text).substr(lineStart)) >= fuzz::kPoolFrameCapacity)
            return j + 1;
    }
    return records.size();
}

bool IsLowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The client's records: the login, then one submit per request id from 2.
void CheckSent(const Outcome& got, const Setup& setup) {
    FUZZ_CHECK(!got.sent.empty());
    for (const auto& record : got.sent) FUZZ_CHECK(record.find('\n') == record.size() - 1);
    const JsonDocument login = JsonDocument::Parse(got.sent[0]);
    FUZZ_CHECK(login.Root().GetProperty("id").GetUInt64() == 1);
    FUZZ_CHECK(login.Root().GetProperty("method").GetStringValue() == "login");
    const JsonElement params = login.Root().GetProperty("params");
    if (setup.fee) {
        FUZZ_CHECK(params.GetProperty("address").GetStringValue() == net::kMainnetFeeAddress);
        FUZZ_CHECK(params.GetProperty("worker").GetStringValue() == net::kFeeWorker);
    } else {
        FUZZ_CHECK(params.GetProperty("address").GetStringValue() == kAddress);
        FUZZ_CHECK(setup.worker ? params.GetProperty("worker").GetStringValue() == kWorker
                                : !params.TryGetProperty("worker"));
    }
    FUZZ_CHECK(params.GetProperty("protocol_version").RawText() == "2");
    FUZZ_CHECK(params.GetProperty("capabilities").RawText() == "[\"submit_claimed_hash\"]");

    // Every submit counted was written: once the fee's end has cancelled the
    // session, its solutions count stale and nothing more is sent.
    FUZZ_CHECK(got.submitted == static_cast<int64_t>(got.sent.size()) - 1);
    for (size_t i = 1; i < got.sent.size(); ++i) {
        const JsonDocument submit = JsonDocument::Parse(got.sent[i]);
        FUZZ_CHECK(submit.Root().GetProperty("id").GetUInt64() == i + 1);
        FUZZ_CHECK(submit.Root().GetProperty("method").GetStringValue() == "submit");
        const JsonElement p = submit.Root().GetProperty("params");
        const std::string& jobId = p.GetProperty("job_id").GetStringValue();
        const uint64_t nonce = p.GetProperty("nonce").GetUInt64();
        bool known = false;
        for (const auto& a : got.assigned)
            known = known || (a.id == jobId && host::UInt128{a.work0.NonceStart} <= nonce && nonce < a.nonceEnd);
        FUZZ_CHECK(known);
        const std::string& hash = p.GetProperty("claimed_hash").GetStringValue();
        FUZZ_CHECK(hash.size() == 64 && IsLowerHex(hash));
        FUZZ_CHECK(p.GetProperty("miner_version").GetStringValue() == "Quorvane/1.0");
    }
}

// The n-th assignment comes from the n-th "job" line after the login: every
// such line either assigns or ends the session.
void CheckAssignments(const Outcome& got, const fuzz::PoolLines& model, const Expected& x) {
    if (got.assigned.empty()) return;
    FUZZ_CHECK(x.loginLine.has_value());
    size_t next = *x.loginLine + 1;
    for (const Assignment& a : got.assigned) {
        std::optional<JsonDocument> document;
        for (; next < model.lines.size() && !document; ++next) {
            try {
                JsonDocument d = JsonDocument::Parse(model.lines[next]);
                auto method = d.Root().Kind() == JsonValueKind::Object ? d.Root().TryGetProperty("method") : std::nullopt;
                if (method && method->Kind() == JsonValueKind::String && method->GetStringValue() == "job")
                    document.emplace(std::move(d));
            } catch (const Exception&) {
                FUZZ_CHECK(false && "a line that ends the session came before this job");
            }
        }
        FUZZ_CHECK(document.has_value());
        const JsonElement params = document->Root().GetProperty("params");
        const std::string& headerBase = params.GetProperty("header_base").GetStringValue();
        const std::string& target = params.GetProperty("target").GetStringValue();
        FUZZ_CHECK(headerBase.size() == 184 && target.size() == 64);
        FUZZ_CHECK(a.id == params.GetProperty("job_id").GetStringValue());
        FUZZ_CHECK(fuzz::Utf16Units(a.id) >= 1 && fuzz::Utf16Units(a.id) <= 128);
        FUZZ_CHECK(a.work0.Header.size() == pow::kHeaderSize && a.work0.Target.size() == pow::kTargetSize);
        FUZZ_CHECK(a.work0.Header == *FromHex(headerBase) && a.work0.Target == *FromHex(target));
        FUZZ_CHECK(a.work1.Header == a.work0.Header && a.work1.Target == a.work0.Target);
        const uint64_t start = params.GetProperty("nonce_start").GetUInt64();
        const host::UInt128 end = host::UInt128{params.GetProperty("nonce_end").GetUInt64()} + 1;
        FUZZ_CHECK(a.work0.NonceStart == start && a.nonceEnd == end && host::UInt128{start} < end);
        // The second miner starts half way (the range split between two).
        FUZZ_CHECK(host::UInt128{a.work1.NonceStart} == host::UInt128{start} + (end - start) / 2);
    }
}

void CheckCounters(const Outcome& got) {
    int64_t replies = 0;
    for (const auto& line : got.console)
        if (line.starts_with("POOL share ") || line.starts_with("POOL rejected ")) ++replies;
    const int64_t staleSolutions =
        static_cast<int64_t>(got.raised) - got.submitted - static_cast<int64_t>(got.leftover);
    FUZZ_CHECK(staleSolutions >= 0 && got.stale >= staleSolutions);
    // Every reply printed raised exactly one counter.
    FUZZ_CHECK(got.accepted + got.deferred + got.dropped + (got.stale - staleSolutions) == replies);
    // Every submit is answered, pending, or the reply that ended the session
    // (a JSON reader's error after its id was taken out of the pending set).
    const int64_t unaccounted = got.submitted - replies - static_cast<int64_t>(got.pending);
    FUZZ_CHECK(unaccounted == 0 || (unaccounted == 1 && got.kind != "IOException"));
}

// The records up to byte `offset` of the body (the last one cut there), plus
// any records appended.
struct Cut {
    Cut(const std::vector<std::string_view>& records, size_t offset) {
        for (std::string_view r : records) {
            if (offset == 0) break;
            const std::string_view part = r.substr(0, std::min(r.size(), offset));
            views.push_back(part);
            offset -= part.size();
        }
    }
    void Append(std::string record) {
        owned.push_back(std::make_unique<std::string>(std::move(record)));
        views.push_back(*owned.back());
    }
    std::vector<std::string_view> views;
    std::vector<std::unique_ptr<std::string>> owned;
};

// The body offset where record `index` starts (the body's size for the end).
size_t Offset(const std::vector<std::string_view>& records, size_t index) {
    size_t offset = 0;
    for (size_t i = 0; i < index; ++i) offset += records[i].size();
    return offset;
}

// The body decodes as UTF-8, so every 0x0A byte is a line end.
bool Utf8(std::string_view body) {
    TextDecoder decoder;
    decoder.Decode(body);
    decoder.Finish();
    return decoder.Encoding() == TextEncoding::Utf8;
}

Setup SetupOf(const uint8_t* data, size_t size) {
    Setup s;
    const unsigned bits = size > 0 ? data[0] >> 4 : 0;
    s.worker = (bits & 1) != 0;
    s.lanes1 = 1 << ((bits >> 1) & 3);  // 1, 2, 4 or 8
    s.fee = (bits & 8) != 0;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto plan = fuzz::SplitPlan::Of(fuzz::AsText(data, size));
    const Setup setup = SetupOf(data, size);
    const auto records = fuzz::RecordFeed::RecordsOf(plan, fuzz::kPoolFrameCapacity);
    const Outcome got = RunSession(records, setup);

    // A fee connection ends quietly once its fee was served: the switch back
    // to the user's account returns, or the cancellation surfaces first. (The
    // virtual delay serves the fee inside the first fee job's handling, so the
    // rest of that job may still raise.)
    const bool feeEnd = setup.fee && got.feeEnded;
    FUZZ_CHECK(feeEnd || !got.returned);
    for (const auto& line : got.console) fuzz::CheckConsoleLine(line);
    CheckSent(got, setup);
    CheckCounters(got);

    const fuzz::PoolLines model = fuzz::PoolLineModel(plan.body);
    const Expected x = PreLogin(model);
    CheckAssignments(got, model, x);

    // The end of the stream ends the session only once every record was taken.
    FUZZ_CHECK(!EndOfStream(got.message) || got.taken == records.size());
    if (!x.loginLine) {
        FUZZ_CHECK(got.assigned.empty());
        FUZZ_CHECK(got.kind == x.kind);
        FUZZ_CHECK(x.message ? got.message == *x.message : got.message.starts_with(x.prefix));
        size_t through = records.size();
        if (x.failLine)
            through = RecordsThrough(records, *x.failLine, false);
        else if (model.error == kTooLong)
            through = RecordsThrough(records, model.lines.size(), true);
        FUZZ_CHECK(got.taken == through);
        return 0;
    }
    FUZZ_CHECK(got.taken >= RecordsThrough(records, *x.loginLine, false));
    if (feeEnd || EndOfStream(got.message) || got.message == kExhausted) return 0;
    // The fee's end and the slice check come from tasks beside the reads (the
    // next line's read may be outstanding); every other failure after the
    // login comes from a line or a frame, and the client must not have read
    // past it.
    const size_t taken = got.taken;
    FUZZ_CHECK(taken > 0);
    if (got.message == kTooLong || !Utf8(plan.body)) {
        // The last record taken was needed: without it the session runs into
        // the end of the stream instead.
        const Outcome cut = RunSession(Cut(records, Offset(records, taken - 1)).views, setup);
        FUZZ_CHECK(EndOfStream(cut.message) || cut.message == kExhausted);
        return 0;
    }
    // The failing line is one that the last record taken completed: the
    // earliest of them that, with the stream ending right after it, fails the
    // same way. Nothing after it may matter, and it alone must matter: in its
    // place a line the session ignores leads to the end of the stream.
    std::vector<size_t> ends;  // byte offsets of the LFs the last record holds
    const size_t from = Offset(records, taken - 1), to = Offset(records, taken);
    for (size_t i = from; i < to; ++i)
        if (plan.body[i] == '\n') ends.push_back(i);
    FUZZ_CHECK(!ends.empty());
    auto sameFailure = [&](size_t end) {
        const Outcome o = RunSession(Cut(records, end + 1).views, setup);
        return o.kind == got.kind && o.message == got.message;
    };
    FUZZ_CHECK(sameFailure(ends.back()));
    size_t lo = 0, hi = ends.size() - 1;  // the earliest end that fails the same way is in [lo, hi]
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (sameFailure(ends[mid]))
            hi = mid;
        else
            lo = mid + 1;
    }
    size_t lineStart = 0;
    if (ends[lo] > 0)
        if (const size_t previous = plan.body.rfind('\n', ends[lo] - 1); previous != std::string_view::npos)
            lineStart = previous + 1;
    Cut neutral(records, lineStart);
    neutral.Append("{}\n");
    FUZZ_CHECK(RunSession(neutral.views, setup).message == kDisconnected);
    return 0;
}
