// BLAKE2b (RFC 7693) and Argon2's variable-length hash H' (RFC 9106, 3.3).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvane::pow::Blake {

// The compression function F, 12 rounds; the counter's high half is always 0.
void Compress(uint64_t h[8], const uint8_t block[128], uint64_t counter, bool last);

// Unkeyed BLAKE2b with an output of 1 to 64 bytes (the digest length).
void Hash(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength);

// H': LE32(T) || input, T = outputLength bytes of output.
void Long(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength);

}  // namespace quorvane::pow::Blake
