// COMPRESSED entries: data in the .Z format (LZW, codes of 9 up to 16 bits
// packed from the least significant bit, in groups of eight codes that a
// width change or a CLEAR pads out). The decoder checks every code before
// it indexes its table: the stream is outside input.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdndmpd/datasources/ntops.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"

namespace
{

using kd::qtar::RestoreState;
using kd::qtar::restore_state;

constexpr unsigned char kMagic1 = 0x1F, kMagic2 = 0x9D;
constexpr int kBlockModeFlag = 0x80;
constexpr int kBitsMask = 0x1F;
constexpr int kInitBits = 9, kMinBits = 9, kMaxBits = 16;
constexpr int kClear = 256;
constexpr int kChunk = 8192;

// What the reader of compressed bytes holds between calls.
struct CompressedReader {
    int64_t left = 0;                // compressed bytes still to come
    std::vector<unsigned char> data; // the current piece, deciphered
    size_t at = 0;
};

CompressedReader &reader()
{
    static CompressedReader r;
    return r;
}

// The next piece: from the current record to the end of the block (no
// further than the entry goes), deciphered as whole records.
bool next_piece()
{
    CompressedReader &c = reader();
    char *r = qtar__current_record();
    if (r == nullptr) qtar__fatal(QTAR_EXIT_CORRUPT, "premature EOF read from backup image\n");
    const int64_t room = qtar__block_end() - r;
    const int64_t want = (c.left + QTAR_RECORD - 1) / QTAR_RECORD * QTAR_RECORD;
    const int64_t take = std::min(room, want);
    c.data.assign(reinterpret_cast<unsigned char *>(r), reinterpret_cast<unsigned char *>(r) + take);
    qtar__use_records(r + take - 1);
    if (restore_state().decrypt && !kd::qtar::decipher(c.data.data(), static_cast<int>(take))) {
        cverror("unable to decrypt compressed block\n");
        return false;
    }
    c.data.resize(static_cast<size_t>(std::min(take, c.left)));
    c.at = 0;
    return true;
}

// Output of the decoder through the entry's write slot.
struct Sink {
    nt_entry *e;
    std::vector<unsigned char> buf;
    bool failed = false;
    void put(const unsigned char *p, size_t n)
    {
        buf.insert(buf.end(), p, p + n);
        if (buf.size() >= kChunk) flush();
    }
    void flush()
    {
        size_t done = 0;
        while (!failed && done < buf.size()) {
            const int w = e->ops->write(e, buf.data() + done, static_cast<int>(buf.size() - done));
            if (w <= 0) {
                char text[256];
                cverror("%s: Error writing to file: %s\n", "kdndmpd", er__text(e->error, text, sizeof text));
                failed = true;
            } else {
                done += static_cast<size_t>(w);
            }
        }
        buf.clear();
    }
};

// Bits of the stream, read forward only.
struct BitInput {
    std::vector<unsigned char> buf;
    int64_t base = 0; // stream byte of buf[0]
    bool end = false, broken = false;
    // Makes bytes [byte, byte + 3) available (zeros past the end).
    void need(int64_t byte)
    {
        while (!end && byte + 3 > base + static_cast<int64_t>(buf.size())) {
            const int64_t drop = std::min<int64_t>(byte - base, static_cast<int64_t>(buf.size()));
            buf.erase(buf.begin(), buf.begin() + drop);
            base += drop;
            unsigned char piece[kChunk];
            const int n = qtar__read_compressed(piece, kChunk);
            if (n < 0) broken = true;
            if (n <= 0) {
                end = true;
                break;
            }
            buf.insert(buf.end(), piece, piece + n);
        }
    }
    int code(int64_t bit, int width)
    {
        const int64_t byte = bit >> 3;
        need(byte);
        auto at = [&](int64_t b) -> uint32_t {
            const int64_t i = b - base;
            return i >= 0 && i < static_cast<int64_t>(buf.size()) ? buf[static_cast<size_t>(i)] : 0;
        };
        const uint32_t v = at(byte) | (at(byte + 1) << 8) | (at(byte + 2) << 16);
        return static_cast<int>((v >> (bit & 7)) & ((1u << width) - 1));
    }
};

// The group padding of a width change or CLEAR: the position rounded up to
// whole groups of eight codes since the width's first code.
int64_t pad_group(int64_t bit, int64_t group_start, int width)
{
    const int64_t group = static_cast<int64_t>(width) * 8;
    const int64_t used = bit - group_start;
    return group_start + (used + group - 1) / group * group;
}

// The stream after its three header bytes; total its bits.
bool expand(int max_bits, bool block_mode, int64_t total_bits, Sink &out)
{
    std::vector<uint16_t> prefix(1u << kMaxBits);
    std::vector<unsigned char> suffix(1u << kMaxBits), stack(1u << kMaxBits);
    for (int i = 0; i < 256; i++)
        suffix[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    const int max_max_code = 1 << max_bits;
    int width = kInitBits;
    int max_code = (1 << width) - 1;
    int free_ent = block_mode ? kClear + 1 : kClear;
    int old_code = -1;
    unsigned char fin_char = 0;
    BitInput in;
    int64_t bit = 0, group_start = 0;
    while (bit + width <= total_bits) {
        if (free_ent > max_code && width < max_bits) {
            bit = pad_group(bit, group_start, width);
            group_start = bit;
            width++;
            max_code = width == max_bits ? max_max_code : (1 << width) - 1;
            continue;
        }
        int code = in.code(bit, width);
        bit += width;
        if (in.broken) return false;
        if (old_code == -1) {
            // The first code of the stream names a byte.
            if (code > 255) return false;
            fin_char = static_cast<unsigned char>(code);
            old_code = code;
            out.put(&fin_char, 1);
            continue;
        }
        if (code == kClear && block_mode) {
            free_ent = kClear;
            bit = pad_group(bit, group_start, width);
            group_start = bit;
            width = kInitBits;
            max_code = (1 << width) - 1;
            continue;
        }
        const int in_code = code;
        size_t sp = stack.size();
        if (code >= free_ent) {
            // Only the code being defined may come before its entry.
            if (code > free_ent) return false;
            stack[--sp] = fin_char;
            code = old_code;
        }
        while (code >= 256) {
            if (sp == 0) return false;
            stack[--sp] = suffix[static_cast<size_t>(code)];
            code = prefix[static_cast<size_t>(code)];
        }
        if (sp == 0) return false;
        fin_char = suffix[static_cast<size_t>(code)];
        stack[--sp] = fin_char;
        out.put(stack.data() + sp, stack.size() - sp);
        if (out.failed) return false;
        if (free_ent < max_max_code) {
            prefix[static_cast<size_t>(free_ent)] = static_cast<uint16_t>(old_code);
            suffix[static_cast<size_t>(free_ent)] = fin_char;
            free_ent++;
        }
        old_code = in_code;
    }
    return true;
}

// Bits packed from the least significant bit.
struct BitOutput {
    std::vector<unsigned char> out;
    uint64_t acc = 0;
    int64_t bits = 0; // written so far
    int pending = 0;
    void put(int code, int width)
    {
        acc |= static_cast<uint64_t>(code) << pending;
        pending += width;
        bits += width;
        while (pending >= 8) {
            out.push_back(static_cast<unsigned char>(acc));
            acc >>= 8;
            pending -= 8;
        }
    }
    void pad_to(int64_t bit)
    {
        while (bits < bit) put(0, static_cast<int>(std::min<int64_t>(bit - bits, 8)));
    }
    void finish()
    {
        if (pending > 0) out.push_back(static_cast<unsigned char>(acc));
        acc = 0;
        pending = 0;
    }
};

} // namespace

extern "C" int qtar__read_compressed(unsigned char *buffer, int count)
{
    CompressedReader &c = reader();
    int given = 0;
    while (given < count && (c.at < c.data.size() || c.left > 0)) {
        if (c.at == c.data.size() && !next_piece()) return -1;
        const size_t n = std::min(c.data.size() - c.at, static_cast<size_t>(count - given));
        std::memcpy(buffer + given, c.data.data() + c.at, n);
        c.at += n;
        c.left -= static_cast<int64_t>(n);
        given += static_cast<int>(n);
    }
    return given;
}

extern "C" int qtar__expand_entry(nt_entry *e, int64_t compressed)
{
    CompressedReader &c = reader();
    c = CompressedReader{};
    c.left = compressed;
    const std::string &shown = restore_state().entry_name;
    const char *name = shown.empty() ? e->path : shown.c_str();
    unsigned char head[3] = {};
    const int got = compressed >= 3 ? qtar__read_compressed(head, 3) : 0;
    bool ok = got == 3 && head[0] == kMagic1 && head[1] == kMagic2;
    if (!ok) {
        cverror("%s not in compressed format\n", name);
    } else {
        const int max_bits = head[2] & kBitsMask;
        ok = max_bits >= kMinBits && max_bits <= kMaxBits;
        if (ok) {
            Sink out{e, {}};
            ok = expand(max_bits, (head[2] & kBlockModeFlag) != 0, (compressed - 3) * 8, out);
            if (ok) out.flush();
            ok = ok && !out.failed;
        }
        if (!ok) cverror("%s: compressed data is corrupt\n", name);
    }
    // Whatever of the entry is left is passed over.
    unsigned char rest[kChunk];
    while (c.left > 0 || c.at < c.data.size())
        if (qtar__read_compressed(rest, kChunk) <= 0) break;
    c = CompressedReader{};
    if (!ok) {
        RestoreState &s = restore_state();
        if (s.result != nullptr && *s.result == 0) *s.result = QTAR_ENTRY_FAILED;
    }
    return ok ? 1 : 0;
}

extern "C" int qtar__compress(const unsigned char *in, int64_t n, int bits, unsigned char **out,
                              int64_t *out_length)
{
    *out = nullptr;
    *out_length = 0;
    if (bits < kMinBits || bits > kMaxBits) return 0;
    BitOutput o;
    o.out = {kMagic1, kMagic2, static_cast<unsigned char>(bits | kBlockModeFlag)};
    const int max_max_code = 1 << bits;
    // Open hashing on (prefix code, byte).
    constexpr size_t kHash = 1u << 17;
    std::vector<int32_t> keys(kHash, -1);
    std::vector<uint16_t> codes(kHash);
    int width = kInitBits, max_code = (1 << width) - 1, free_ent = kClear + 1;
    int64_t group_start = 0;
    auto clear_table = [&] { std::fill(keys.begin(), keys.end(), -1); };
    if (n > 0) {
        int ent = in[0];
        for (int64_t i = 1; i < n; i++) {
            const int c = in[i];
            const int32_t key = (c << 16) | ent;
            size_t h = ((static_cast<size_t>(c) << 8) ^ (static_cast<size_t>(ent) * 2654435761u)) & (kHash - 1);
            while (keys[h] != -1 && keys[h] != key)
                h = (h + 1) & (kHash - 1);
            if (keys[h] == key) {
                ent = codes[h];
                continue;
            }
            o.put(ent, width);
            ent = c;
            // The reader widens once the entry this code defines would not
            // fit: before it sees that entry, as here before it is added.
            if (free_ent > max_code && width < bits) {
                o.pad_to(pad_group(o.bits, group_start, width));
                group_start = o.bits;
                width++;
                max_code = width == bits ? max_max_code : (1 << width) - 1;
            }
            if (free_ent < max_max_code) {
                keys[h] = key;
                codes[h] = static_cast<uint16_t>(free_ent++);
            } else {
                // A full table starts again: a new table follows the data.
                o.put(kClear, width);
                o.pad_to(pad_group(o.bits, group_start, width));
                group_start = o.bits;
                clear_table();
                free_ent = kClear + 1;
                width = kInitBits;
                max_code = (1 << width) - 1;
            }
        }
        o.put(ent, width);
    }
    o.finish();
    *out_length = static_cast<int64_t>(o.out.size());
    *out = static_cast<unsigned char *>(qtar__malloc(o.out.size(), "QTAR/compressed"));
    std::memcpy(*out, o.out.data(), o.out.size());
    return 1;
}
