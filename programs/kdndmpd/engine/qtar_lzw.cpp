// COMPRESSED entries: data in the .Z format (LZW, codes of 9 up to 16 bits
// packed from the least significant bit, in groups of eight codes that a
// width change or a CLEAR pads out). The decoder checks every code before
// it indexes its table: the stream is outside input.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/ntops.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"

namespace
{

using kd::qtar::restore_state;
using kd::qtar::RestoreState;

constexpr unsigned char kMagic1 = 0x1F, kMagic2 = 0x9D;
constexpr int kBlockModeFlag = 0x80;
constexpr int kBitsMask = 0x1F;
constexpr int kInitBits = 9, kMinBits = 9, kMaxBits = 16;
constexpr int kClear = 256;
constexpr int kChunk = 8192;
// Input bytes between two looks at the ratio of a full table.
constexpr int64_t kCheckGap = 10000;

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
    if (r == nullptr) return qtar__fail(QTAR_EXIT_CORRUPT, "premature EOF read from backup image\n") != 0;
    const int64_t room = qtar__block_end() - r;
    const int64_t want = (c.left + QTAR_RECORD - 1) / QTAR_RECORD * QTAR_RECORD;
    const int64_t take = std::min(room, want);
    c.data.assign(reinterpret_cast<unsigned char *>(r),
                  reinterpret_cast<unsigned char *>(r) + take);
    qtar__use_records(r + take - 1);
    if (restore_state().decrypt && !kd::qtar::decipher(c.data.data(), static_cast<int>(take))) {
        cverror("unable to decrypt compressed block\n");
        return false;
    }
    c.data.resize(static_cast<size_t>(std::min(take, c.left)));
    c.at = 0;
    return true;
}

// Output of the decoder through the entry's write slot. The buffer keeps
// what was written last, so that a string of the table is copied from
// where it appeared before rather than spelled out from the table a byte
// at a time; one that has left the buffer is spelled out.
struct Sink {
    static constexpr size_t kKeep = size_t(4) << 20, kSize = size_t(12) << 20;
    nt_entry *e;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kSize);
    size_t used = 0, written = 0; // bytes in buf, of them written out
    int64_t base = 0;             // stream offset of buf[0]
    bool failed = false;
    int64_t position() const { return base + static_cast<int64_t>(used); }
    // Where n more bytes go (n at most the table's longest string).
    unsigned char *room(size_t n)
    {
        if (used + n > kSize) {
            flush();
            const size_t keep = std::min(used, kKeep);
            std::memmove(buf.data(), buf.data() + used - keep, keep);
            base += static_cast<int64_t>(used - keep);
            used = written = keep;
        }
        return buf.data() + used;
    }
    // The n bytes at stream offset at, while the buffer holds them.
    const unsigned char *held(int64_t at, size_t n) const
    {
        if (at < base || at + static_cast<int64_t>(n) > position()) return nullptr;
        return buf.data() + (at - base);
    }
    void flush()
    {
        while (!failed && written < used) {
            const int w = e->ops->write(e, buf.data() + written, static_cast<int>(used - written));
            if (w <= 0) {
                char text[256];
                cverror("%s: Error writing to file: %s\n", "kdndmpd",
                        er__text(e->error, text, sizeof text));
                failed = true;
            } else {
                written += static_cast<size_t>(w);
            }
        }
    }
};

// Bits of the stream, read forward only: a window of the compressed bytes
// with zeros behind its end, so that a code is read without a check per
// byte.
struct BitInput {
    static constexpr size_t kSize = size_t(256) << 10, kSlack = 4;
    std::vector<unsigned char> buf = std::vector<unsigned char>(kSize + kSlack);
    size_t size = 0;  // bytes of the stream in buf
    int64_t base = 0; // stream byte of buf[0]
    bool end = false, broken = false;
    // Makes bytes [byte, byte + 3) available (zeros past the end).
    void refill(int64_t byte)
    {
        const size_t drop =
            static_cast<size_t>(std::min<int64_t>(byte - base, static_cast<int64_t>(size)));
        std::memmove(buf.data(), buf.data() + drop, size - drop);
        size -= drop;
        base += static_cast<int64_t>(drop);
        while (!end && size < kSize) {
            const int n = qtar__read_compressed(buf.data() + size, static_cast<int>(kSize - size));
            if (n < 0) broken = true;
            if (n <= 0) {
                end = true;
                break;
            }
            size += static_cast<size_t>(n);
        }
        std::memset(buf.data() + size, 0, kSlack);
    }
    int code(int64_t bit, int width)
    {
        const int64_t byte = bit >> 3;
        if (byte + 3 > base + static_cast<int64_t>(size) && !end) refill(byte);
        const size_t i = static_cast<size_t>(byte - base);
        // A stream cut short reads zeros, as long as the slack reaches.
        if (i + 3 > size + kSlack) {
            broken = true;
            return 0;
        }
        const unsigned char *p = buf.data() + i;
        const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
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
    const size_t table = size_t(1) << kMaxBits;
    std::vector<uint16_t> prefix(table);
    std::vector<unsigned char> suffix(table);
    // Each code's length, and where in the stream its string was seen last
    // (-1: not yet).
    std::vector<uint32_t> length(table, 1);
    std::vector<int64_t> seen(table, -1);
    for (int i = 0; i < 256; i++)
        suffix[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    // The n bytes of code's string into to: copied from where they were
    // seen, or spelled out backwards from the table; false when the table
    // does not give n of them.
    auto spell = [&](int code, unsigned char *to, size_t n) {
        const size_t c0 = static_cast<size_t>(code);
        if (const unsigned char *from = out.held(seen[c0], n); from != nullptr && code >= 256) {
            std::memcpy(to, from, n);
            return true;
        }
        size_t i = n;
        while (code >= 256) {
            if (i <= 1) return false;
            to[--i] = suffix[static_cast<size_t>(code)];
            code = prefix[static_cast<size_t>(code)];
        }
        if (i != 1) return false;
        to[0] = static_cast<unsigned char>(code);
        return true;
    };
    const int max_max_code = 1 << max_bits;
    int width = kInitBits;
    int max_code = (1 << width) - 1;
    int free_ent = block_mode ? kClear + 1 : kClear;
    int old_code = -1;
    int64_t old_at = 0; // where the previous code's string starts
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
        const int code = in.code(bit, width);
        bit += width;
        if (in.broken) return false;
        if (old_code == -1) {
            // The first code of the stream names a byte.
            if (code > 255) return false;
            old_at = out.position();
            *out.room(1) = static_cast<unsigned char>(code);
            out.used++;
            old_code = code;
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
        const int64_t at = out.position();
        size_t n;
        unsigned char *to;
        if (code >= free_ent) {
            // Only the code being defined may come before its entry: the
            // previous string and its own first byte.
            if (code > free_ent) return false;
            n = length[static_cast<size_t>(old_code)] + size_t(1);
            to = out.room(n);
            if (!spell(old_code, to, n - 1)) return false;
            to[n - 1] = to[0];
        } else {
            n = length[static_cast<size_t>(code)];
            to = out.room(n);
            if (!spell(code, to, n)) return false;
        }
        const unsigned char first = to[0];
        out.used += n;
        if (out.failed) return false;
        seen[static_cast<size_t>(code)] = at;
        if (free_ent < max_max_code) {
            const size_t f = static_cast<size_t>(free_ent);
            prefix[f] = static_cast<uint16_t>(old_code);
            suffix[f] = first;
            length[f] = length[static_cast<size_t>(old_code)] + 1;
            // The previous string with this one's first byte behind it.
            seen[f] = old_at;
            free_ent++;
        }
        old_code = code;
        old_at = at;
    }
    return true;
}

// Bits packed from the least significant bit, into the block the caller
// is handed (one block, grown in place: a copy at the end would fault in
// and fill as many pages again).
struct BitOutput {
    static constexpr const char *kTag = "QTAR/compressed";
    unsigned char *out = nullptr;
    size_t size = 0, capacity = 0;
    uint64_t acc = 0;
    int64_t bits = 0; // written so far
    int pending = 0;
    bool failed = false; // out of memory: the engine has left
    explicit BitOutput(size_t expected) { grow(expected); }
    ~BitOutput()
    {
        if (out != nullptr) qtar__free(out, kTag);
    }
    BitOutput(const BitOutput &) = delete;
    BitOutput &operator=(const BitOutput &) = delete;
    void grow(size_t at_least)
    {
        if (failed) return;
        const size_t want = std::max(at_least, capacity * 2);
        void *p = qtar__realloc(out, want, kTag);
        if (p == nullptr) {
            failed = true;
            return;
        }
        out = static_cast<unsigned char *>(p);
        capacity = want;
        huge_pages();
    }
    // The block is written once, front to back: in 4 KiB pages each one's
    // first byte stops the writer for a page fault, a tenth of its time
    // where faults are dear (a virtual machine); 2 MiB pages need 512 times
    // fewer. Advice only: a block that cannot have them works as before.
    void huge_pages() const
    {
        constexpr uintptr_t kHuge = uintptr_t(2) << 20;
        const uintptr_t from = (reinterpret_cast<uintptr_t>(out) + kHuge - 1) & ~(kHuge - 1);
        const uintptr_t to = (reinterpret_cast<uintptr_t>(out) + capacity) & ~(kHuge - 1);
        if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    }
    void byte(unsigned char b)
    {
        if (size == capacity) {
            grow(capacity + 64);
            if (failed) return;
        }
        out[size++] = b;
    }
    void put(int code, int width)
    {
        acc |= static_cast<uint64_t>(code) << pending;
        pending += width;
        bits += width;
        while (pending >= 8) {
            byte(static_cast<unsigned char>(acc));
            acc >>= 8;
            pending -= 8;
        }
    }
    void pad_to(int64_t bit)
    {
        while (bits < bit)
            put(0, static_cast<int>(std::min<int64_t>(bit - bits, 8)));
    }
    void finish()
    {
        if (pending > 0) byte(static_cast<unsigned char>(acc));
        acc = 0;
        pending = 0;
    }
    // The block and its length, no longer this one's to free.
    unsigned char *release(int64_t *length)
    {
        *length = static_cast<int64_t>(size);
        unsigned char *b = out;
        out = nullptr;
        return b;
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
            Sink out{e};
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

extern "C" int qtar__compress(const unsigned char *in, int64_t n, int bits, int flags,
                              unsigned char **out, int64_t *out_length)
{
    *out = nullptr;
    *out_length = 0;
    if (bits < kMinBits || bits > kMaxBits) return 0;
    const bool block_mode = (flags & QTAR_COMPRESS_COMPATIBLE) == 0;
    // Room for text-like data at half its size; more is made as needed.
    BitOutput o(static_cast<size_t>(std::min<int64_t>(n / 2, int64_t(1) << 30)) + 64);
    o.byte(kMagic1);
    o.byte(kMagic2);
    o.byte(static_cast<unsigned char>(bits | (block_mode ? kBlockModeFlag : 0)));
    const int max_max_code = 1 << bits;
    // Open hashing on (prefix code, byte). A slot holds a code (0: empty,
    // as no code is 0), and each code its key, the byte above the prefix:
    // 256 KiB each, so that both stay in the cache.
    constexpr size_t kHash = 1u << 17;
    std::vector<uint16_t> slots(kHash, 0);
    std::vector<uint32_t> key_of(size_t(1) << kMaxBits);
    // The byte's part of a slot's place, known before the prefix is: the
    // prefix, which the last probe gave, reaches the next probe's load
    // through one exclusive or, the only step between a probe and the
    // next that each byte waits for.
    size_t spread[256];
    for (size_t b = 0; b < 256; ++b)
        spread[b] = (b * 2654435761u) >> 15;
    // Without block mode 256 is an ordinary code, the first to be defined.
    const int first_free = block_mode ? kClear + 1 : kClear;
    int width = kInitBits, max_code = (1 << width) - 1, free_ent = first_free;
    int64_t group_start = 0;
    int64_t checkpoint = kCheckGap, best_ratio = 0;
    auto clear_table = [&] { std::fill(slots.begin(), slots.end(), uint16_t(0)); };
    if (n > 0) {
        int ent = in[0];
        for (int64_t i = 1; i < n; i++) {
            const int c = in[i];
            const uint32_t key = (static_cast<uint32_t>(c) << 16) | static_cast<uint32_t>(ent);
            size_t h = (spread[static_cast<size_t>(c)] ^ static_cast<size_t>(ent)) & (kHash - 1);
            int found = -1;
            for (size_t v; (v = slots[h]) != 0; h = (h + 1) & (kHash - 1)) {
                if (key_of[v] == key) {
                    found = static_cast<int>(v);
                    break;
                }
            }
            if (found >= 0) {
                ent = found;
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
                key_of[static_cast<size_t>(free_ent)] = key;
                slots[h] = static_cast<uint16_t>(free_ent++);
            } else if (block_mode && i >= checkpoint) {
                // A full table is kept while it still pays: every so many
                // bytes the ratio is taken again, and only once it falls is
                // the table cleared for one that fits the data since.
                checkpoint = i + kCheckGap;
                const int64_t written = o.bits / 8 + 3;
                const int64_t ratio = written > 0 ? (i << 8) / written : 0;
                if (ratio >= best_ratio) {
                    best_ratio = ratio;
                    continue;
                }
                best_ratio = 0;
                o.put(kClear, width);
                o.pad_to(pad_group(o.bits, group_start, width));
                group_start = o.bits;
                clear_table();
                free_ent = first_free;
                width = kInitBits;
                max_code = (1 << width) - 1;
            }
        }
        o.put(ent, width);
    }
    o.finish();
    if (o.failed) return 0;
    *out = o.release(out_length);
    return 1;
}
