// The reference Argon2 (libargon2, linked statically) as the benchmarks' peer:
// the system's parameters, and an arena the caller allocated and pre-faulted
// once, handed to the library on every call of the thread, with the library's
// memory wipe turned off, so only the hash itself is timed.
#pragma once

#include <argon2.h>

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "pow/work.hpp"

extern "C" int FLAG_clear_internal_memory;  // the reference library's wipe switch

namespace quorvane::bench {

inline constexpr size_t kReferenceArenaBytes = pow::kArenaBytes;

// The arena of the calling thread's reference hashes (set before hashing).
inline thread_local uint8_t* tReferenceArena = nullptr;

inline int ReuseReferenceArena(uint8_t** memory, size_t bytes) {
    if (bytes > kReferenceArenaBytes || tReferenceArena == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = tReferenceArena;
    return ARGON2_OK;
}
inline void KeepReferenceArena(uint8_t*, size_t) {}

// One Argon2id tag over the 92-byte header with the nonce as 8 little-endian bytes.
inline int ReferenceHash(const uint8_t* header, uint64_t nonce, uint8_t* tag) {
    FLAG_clear_internal_memory = 0;
    uint8_t pwd[8];
    quorvane::StoreLe64(pwd, nonce);
    argon2_context context{};
    context.out = tag;
    context.outlen = 32;
    context.pwd = pwd;
    context.pwdlen = 8;
    context.salt = const_cast<uint8_t*>(header);
    context.saltlen = pow::kHeaderSize;
    context.t_cost = 1;
    context.m_cost = static_cast<uint32_t>(pow::kArenaBytes / 1024);
    context.lanes = 1;
    context.threads = 1;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = ReuseReferenceArena;
    context.free_cbk = KeepReferenceArena;
    context.flags = ARGON2_DEFAULT_FLAGS;
    return argon2_ctx(&context, Argon2_id);
}

}  // namespace quorvane::bench
