// A miner stand-in for the correctness check: on every new work its own thread
// raises a scripted series of solutions (noise first, then the tag the script
// gives for the work's first nonce, then a wrong duplicate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pow/miner.hpp"

namespace quorvane::probe::testing {

class ScriptedMiner final : public pow::IMiner {
public:
    // The tag for (work, vector number counted from 0), or none to stay silent.
    using Script = std::function<std::optional<std::vector<uint8_t>>(const pow::Work&, int index)>;

    explicit ScriptedMiner(Script script) : script_(std::move(script)), thread_([this] { Loop(); }) {}
    ~ScriptedMiner() override { Dispose(); }

    std::string Name() const override { return "Scripted"; }
    int32_t Lanes() const override { return 1; }
    int64_t Hashes() const override { return hashes_.load(); }
    pow::FoundEvent& Found() override { return found_; }
    void SetWork(const std::optional<pow::Work>& work) override {
        std::lock_guard lock(mutex_);
        works_.push_back(work);
        wake_.notify_all();
    }
    void Dispose() override {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            stop_ = true;
            wake_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        disposed_.store(true);
    }
    bool Disposed() const { return disposed_.load(); }
    // The works handed over so far.
    std::vector<std::optional<pow::Work>> Works() const {
        std::lock_guard lock(mutex_);
        return works_;
    }

private:
    void Loop() {
        size_t seen = 0;
        for (;;) {
            std::optional<pow::Work> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || works_.size() > seen; });
                if (stop_) return;
                work = works_[seen];
            }
            int index = static_cast<int>(seen++);
            if (!work) continue;
            const std::vector<uint8_t> wrong(32, 0x5A);
            found_.Raise({work->Epoch - 1, work->NonceStart, wrong});  // a late solution of the last vector
            found_.Raise({work->Epoch, work->NonceStart + 1, wrong});  // another nonce of this work
            hashes_.fetch_add(2);
            if (auto tag = script_(*work, index)) {
                found_.Raise({work->Epoch, work->NonceStart, *tag});
                found_.Raise({work->Epoch, work->NonceStart, wrong});  // a duplicate changes nothing
            }
        }
    }

    Script script_;
    pow::FoundEvent found_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::optional<pow::Work>> works_;
    bool stop_ = false;
    std::atomic<int64_t> hashes_{0};
    std::atomic<bool> disposed_{false};
    std::thread thread_;
};

}  // namespace quorvane::probe::testing
