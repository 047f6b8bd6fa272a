// One assigned job: what the coordinator hands to the miners and what the
// network clients look up when a solution comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::host {

using UInt128 = unsigned __int128;

// An immutable value record. Header and Target are shared (not copied) by the
// job, its renewed copies and every Work made from it; nobody changes them
// after Mining::Assign.
struct Job {
    uint64_t Epoch = 0;     // unique per assignment: 1, 2, 3 ...; the Work/Solution epoch
    uint64_t TipEpoch = 0;  // the coordinator's tip counter when the job was assigned
    std::string Id;         // the pool's job id or the node's template id
    std::string Tip;        // chain-tip text for staleness checks (the caller's form)
    std::shared_ptr<const std::vector<uint8_t>> Header;  // 92 bytes
    std::shared_ptr<const std::vector<uint8_t>> Target;  // 32 bytes
    bool Fee = false;       // belongs to a developer-fee span
    int64_t Expires = 0;    // Unix ms; 0 or negative = never; expired only when strictly past
    uint64_t NonceStart = 0;  // first nonce of the pool's range (0 in solo)
    UInt128 NonceEnd = 0;     // end of the pool's range, exclusive (2^64 for an inclusive 2^64-1); 0 in solo
    bool Pool = false;        // a pool job: its range is split among the miners

    // A copy with another expiry (how the solo loop renews a template's lease).
    Job WithExpires(int64_t expires) const {
        Job copy = *this;
        copy.Expires = expires;
        return copy;
    }
};

}  // namespace quorvane::host
