/*
 * Computes a 64-bit non-cryptographic hash of a byte string by choosing a routine for its length:
 * up to 16, 17 to 32, 33 to 64, or more. The short routines read words from both ends of the
 * input, which may overlap, so no leftover bytes need a loop. Longer input runs through a chunk
 * loop over the state x, y, z, v and w, which is finally folded by HashLen16. Arithmetic is
 * unsigned and wraps modulo 2^64; constants, shifts and the order of steps all shape the result.
 */
#include "viewer/data/CityHash.h"

#include <cstring>
#include <utility>

namespace kesh {

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;

// Little-endian loads; the machines we run on are little-endian.
uint64_t Fetch64(char const* p) {
    uint64_t value;
    // Copying the bytes lets p have any alignment, which the tail loads need: s + length - 8 is
    // rarely a multiple of 8.
    std::memcpy(&value, p, sizeof(value));
    return value;
}

uint32_t Fetch32(char const* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

uint64_t Rotate(uint64_t value, int shift) {
    // A shift of 0 is handled apart because the left shift would then be by 64, which is undefined
    // for a 64-bit value.
    return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

// Only for shifts from 1 to 63.
uint64_t RotateByAtLeast1(uint64_t value, int shift) {
    return (value >> shift) | (value << (64 - shift));
}

// Folds the top 17 bits into the lowest 17, since multiplication carries differences only upwards;
// the upper 47 bits stay as they are.
uint64_t ShiftMix(uint64_t value) {
    return value ^ (value >> 47);
}

uint64_t HashLen16(uint64_t low, uint64_t high) {
    constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;
    uint64_t a = (low ^ high) * kMul;
    a ^= a >> 47;
    uint64_t b = (high ^ a) * kMul;
    b ^= b >> 47;
    return b * kMul;
}

uint64_t HashLen0to16(char const* s, size_t length) {
    if (length > 8) {
        uint64_t const a = Fetch64(s);
        // For 9 to 15 bytes this load overlaps the first: at length 9 they cover bytes 0-7 and
        // 1-8. The length, 9 to 16 here, is also a valid rotation count.
        uint64_t const b = Fetch64(s + length - 8);
        return HashLen16(a, RotateByAtLeast1(b + length, static_cast<int>(length))) ^ b;
    }
    if (length >= 4) {
        // Held in 64 bits so that the shift by 3 below loses no high bits.
        uint64_t const a = Fetch32(s);
        return HashLen16(length + (a << 3), Fetch32(s + length - 4));
    }
    if (length > 0) {
        // With 1 to 3 bytes these picks reach every byte: length 1 takes s[0] three times, length
        // 2 takes s[0], s[1], s[1]. The casts keep bytes above 127 from being sign-extended where
        // char is signed.
        uint8_t const a = static_cast<uint8_t>(s[0]);
        uint8_t const b = static_cast<uint8_t>(s[length >> 1]);
        uint8_t const c = static_cast<uint8_t>(s[length - 1]);
        uint32_t const y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        uint32_t const z = static_cast<uint32_t>(length) + (static_cast<uint32_t>(c) << 2);
        return ShiftMix(y * k2 ^ z * k3) * k2;
    }
    // Empty input gives a constant, and s is not read.
    return k2;
}

uint64_t HashLen17to32(char const* s, size_t length) {
    uint64_t const a = Fetch64(s) * k1;
    uint64_t const b = Fetch64(s + 8);
    uint64_t const c = Fetch64(s + length - 8) * k2;
    uint64_t const d = Fetch64(s + length - 16) * k0;
    return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ k3, 20) - c + length);
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b) {
    a += w;
    b = Rotate(b + a + z, 21);
    // Keeps a as it is with only w added, because the second result needs that value, not the
    // final sum.
    uint64_t const c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(char const* s, uint64_t a, uint64_t b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

uint64_t HashLen33to64(char const* s, size_t length) {
    uint64_t z = Fetch64(s + 24);
    uint64_t a = Fetch64(s) + (length + Fetch64(s + length - 16)) * k0;
    uint64_t b = Rotate(a + z, 52);
    uint64_t c = Rotate(a, 37);
    a += Fetch64(s + 8);
    c += Rotate(a, 7);
    a += Fetch64(s + 16);
    uint64_t const vf = a + z;
    uint64_t const vs = b + Rotate(a, 31) + c;
    // The second half repeats the mixing on the last 32 bytes, which overlap the first 32 when the
    // length is below 64.
    a = Fetch64(s + 16) + Fetch64(s + length - 32);
    z = Fetch64(s + length - 8);
    b = Rotate(a + z, 52);
    c = Rotate(a, 37);
    a += Fetch64(s + length - 24);
    c += Rotate(a, 7);
    a += Fetch64(s + length - 16);
    uint64_t const wf = a + z;
    uint64_t const ws = b + Rotate(a, 31) + c;
    uint64_t const r = ShiftMix((vf + ws) * k2 + (wf + vs) * k0);
    return ShiftMix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t CityHash64(char const* s, size_t length) {
    if (length <= 16)
        return HashLen0to16(s, length);
    if (length <= 32)
        return HashLen17to32(s, length);
    if (length <= 64)
        return HashLen33to64(s, length);

    // Longer inputs: the last 64 bytes seed 56 bytes of state, then the input is taken in
    // 64-byte chunks from its start.
    uint64_t x = Fetch64(s);
    uint64_t y = Fetch64(s + length - 16) ^ k1;
    uint64_t z = Fetch64(s + length - 56) ^ k0;
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + length - 64, length, y);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + length - 32, length * k1, k0);
    z += ShiftMix(v.second) * k1;
    x = Rotate(z + x, 39) * k1;
    y = Rotate(y, 33) * k1;

    // Rounds down to whole chunks but leaves 1 to 64 bytes to the tail already mixed into the
    // seeds: 65 and 128 both give 64, 129 gives 128. It is at least 64 here, so the do loop ends
    // exactly at 0.
    length = (length - 1) & ~size_t{63};
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y ^= v.first;
        z = Rotate(z ^ w.first, 33);
        // v must be replaced before w, as it takes the previous w.first, while w takes the z and y
        // just updated.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
        std::swap(z, x);
        s += 64;
        length -= 64;
    } while (length != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

}  // namespace kesh
