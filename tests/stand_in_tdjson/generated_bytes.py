"""The bytes of a {"size", "seed"} fixture file, as the stand-in generates
them (the formula of generated_bytes.hpp), for tests that check bodies."""

M64 = (1 << 64) - 1


def _word(seed, w):
    x = (seed + (w + 1) * 0x9E3779B97F4A7C15) & M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & M64
    return x ^ (x >> 31)


def generated_bytes(seed, offset, count):
    """Bytes [offset, offset + count) of the file generated from `seed`."""
    first, last = offset // 8, (offset + count + 7) // 8
    raw = b"".join(_word(seed, w).to_bytes(8, "little") for w in range(first, last))
    return raw[offset - first * 8:][:count]
