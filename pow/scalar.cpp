// The portable Argon2 compression G(X, Y) on 64-bit scalars. It builds the
// address table and is the plain reference that the vector fill is checked against.
#include <cstring>

#include "pow/kernel.hpp"

namespace quorvane::pow {
namespace {

inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// BlaMka: a + b + 2 * lo32(a) * lo32(b), modulo 2^64.
inline uint64_t Mul(uint64_t a, uint64_t b) {
    return a + b + 2 * (a & 0xFFFFFFFFULL) * (b & 0xFFFFFFFFULL);
}

inline void Step(uint64_t& a, uint64_t& b, uint64_t& c, uint64_t& d) {
    a = Mul(a, b);
    d = Rotr(d ^ a, 32);
    c = Mul(c, d);
    b = Rotr(b ^ c, 24);
    a = Mul(a, b);
    d = Rotr(d ^ a, 16);
    c = Mul(c, d);
    b = Rotr(b ^ c, 63);
}

}  // namespace

void Kernel::ScalarP(uint64_t* block, const int* indices) {
    uint64_t v[16];
    for (int i = 0; i < 16; ++i) v[i] = block[indices[i]];
    Step(v[0], v[4], v[8], v[12]);
    Step(v[1], v[5], v[9], v[13]);
    Step(v[2], v[6], v[10], v[14]);
    Step(v[3], v[7], v[11], v[15]);
    Step(v[0], v[5], v[10], v[15]);
    Step(v[1], v[6], v[11], v[12]);
    Step(v[2], v[7], v[8], v[13]);
    Step(v[3], v[4], v[9], v[14]);
    for (int i = 0; i < 16; ++i) block[indices[i]] = v[i];
}

void Kernel::CompressScalar(const uint64_t* x, const uint64_t* y, uint64_t* out) {
    uint64_t r[128];
    uint64_t work[128];
    for (int i = 0; i < 128; ++i) r[i] = work[i] = x[i] ^ y[i];
    int indices[16];
    for (int row = 0; row < 8; ++row) {
        for (int i = 0; i < 16; ++i) indices[i] = 16 * row + i;
        ScalarP(work, indices);
    }
    for (int col = 0; col < 8; ++col) {
        for (int i = 0; i < 8; ++i) {
            indices[2 * i] = 2 * col + 16 * i;
            indices[2 * i + 1] = 2 * col + 16 * i + 1;
        }
        ScalarP(work, indices);
    }
    for (int i = 0; i < 128; ++i) out[i] = r[i] ^ work[i];
}

}  // namespace quorvane::pow
