/*
 * Turns a TDLib binlog into a session string and back. Encoding compresses at zlib's best level,
 * writes the result as unpadded URL-safe base64 and prefixes the format version. Decoding undoes
 * the steps in reverse and throws std::invalid_argument on bad input. Decompression caps its
 * output, so an oversized string is rejected before it grows past the cap.
 */
#include "telegram/tdlib/session_string.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace chanrelay::telegram::tdlib {

namespace {

constexpr char format_version = '1';
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A session's binlog is some kilobytes; nothing we wrote comes near this.
constexpr std::size_t max_binlog_size = 16 << 20;

// Every decoding failure goes through here, so the message names what is wrong and never any part
// of the string.
[[noreturn]] void reject(const std::string& reason) {
    throw std::invalid_argument("the session string is not valid: " + reason);
}

// Shifts bytes into a bit buffer and emits a digit for each full six bits; a last partial group is
// padded with zero bits, and no '=' is added. Example: 1 byte gives 2 digits, 2 bytes give 3, and
// 3 bytes give 4.
std::string to_base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char byte : bytes) {
        buffer = buffer << 8 | byte;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3f];
        }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3f];
    return out;
}

std::string from_base64url(std::string_view text) {
    // Trailing '=' padding is accepted but not required.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A length of 4n+1 cannot come from whole bytes, since the one leftover digit holds only six
    // bits.
    if (text.size() % 4 == 1) reject("its length does not fit URL-safe base64");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        auto digit = alphabet.find(c);
        if (digit == std::string_view::npos) reject("it holds characters outside URL-safe base64");
        buffer = buffer << 6 | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Fewer than eight bits left at the end are the encoder's zero padding and are
            // dropped.
            out += static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    return out;
}

std::string compress(std::string_view bytes) {
    // compressBound sizes the buffer so compress2 cannot run out of room; the string is then cut
    // to the length written.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("cannot compress the session");
    out.resize(size);
    return out;
}

std::string decompress(std::string_view bytes) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("cannot set up zlib");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    std::array<char, 64 * 1024> chunk;
    int status = Z_OK;
    // Inflates in 64 KiB chunks until the stream ends or fails; going past the 16 MiB cap forces
    // an error, which stops the loop.
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk.data(), chunk.size() - stream.avail_out);
        if (out.size() > max_binlog_size) status = Z_MEM_ERROR;
    }
    // Success needs the end of the zlib stream, whose checksum inflate verifies, with no input
    // bytes left after it; a truncated string stops short of Z_STREAM_END.
    bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) reject("it does not hold complete compressed data");
    return out;
}

} // namespace

std::string encode_session(std::string_view binlog) {
    // The version character comes first, followed by the base64 of the compressed binlog.
    return format_version + to_base64url(compress(binlog));
}

std::string decode_session(std::string_view session_string) {
    if (session_string.empty() || session_string.front() != format_version)
        reject("it does not begin with the format version 1");
    std::string binlog = decompress(from_base64url(session_string.substr(1)));
    // A string that decompresses to nothing is refused as well.
    if (binlog.empty()) reject("it holds no session");
    return binlog;
}

} // namespace chanrelay::telegram::tdlib
