// The bytes of a fixture file given as {"size": N, "seed": S}.
//
// Byte i (0 <= i < N) of the file is byte (i % 8) -- little-endian -- of
// the 64-bit word w = i / 8, and word w is the (w+1)-th output of SplitMix64
// started from the state S:
//
//     x = (S + (w + 1) * 0x9E3779B97F4A7C15) mod 2^64
//     x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) mod 2^64
//     x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) mod 2^64
//     x =   x ^ (x >> 31)
//
// In Python (what tests/stand_in_tdjson/test_stand_in_tdjson.py uses):
//
//     M = (1 << 64) - 1
//     def word(seed, w):
//         x = (seed + (w + 1) * 0x9E3779B97F4A7C15) & M
//         x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M
//         x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M
//         return x ^ (x >> 31)
//     def generated_bytes(seed, offset, count):
//         first, last = offset // 8, (offset + count + 7) // 8
//         raw = b"".join(word(seed, w).to_bytes(8, "little") for w in range(first, last))
//         return raw[offset - first * 8:][:count]
//
// Any range can be computed on its own, so the stand-in writes exactly the
// parts a downloadFile asks for.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fake_tdjson {

inline std::uint64_t generated_word(std::uint64_t seed, std::uint64_t w) {
    std::uint64_t x = seed + (w + 1) * 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Fills out[0, count) with bytes [offset, offset + count) of the file.
inline void generate_bytes(std::uint64_t seed, std::uint64_t offset, std::size_t count, unsigned char* out) {
    auto put = [](unsigned char* to, std::uint64_t x, unsigned from, std::size_t n) {
        unsigned char bytes[8];
        for (int k = 0; k < 8; ++k)
            bytes[k] = static_cast<unsigned char>(x >> (8 * k));
        std::memcpy(to, bytes + from, n);
    };
    std::size_t done = 0;
    std::uint64_t w = offset / 8;
    unsigned skip = static_cast<unsigned>(offset % 8);
    if (skip != 0 && count > 0) { // the head, up to a word boundary
        std::size_t n = 8 - skip < count ? 8 - skip : count;
        put(out, generated_word(seed, w), skip, n);
        done = n;
        ++w;
    }
    for (; count - done >= 8; done += 8, ++w) { // whole words, little-endian
        std::uint64_t x = generated_word(seed, w);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + done, &x, 8);
        } else {
            put(out + done, x, 0, 8);
        }
    }
    if (done < count) put(out + done, generated_word(seed, w), 0, count - done); // the tail
}

} // namespace fake_tdjson
