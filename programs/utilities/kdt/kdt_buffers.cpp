// The I/O buffers of kdt and the hexadecimal dump every display of raw
// data uses.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/memory/memory.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::numeric;
using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// Manages up to 15 page-aligned I/O buffers and prints their bytes in hexadecimal. cmd_buffers
// picks a handler by the row's number, and the handlers work on the slots, the current selection
// and the dump settings in the shared state. wstt_getbuf fills a slot and wstt_freebuf empties it;
// a null data pointer marks a free slot. A selection of -1 means none, which current_buffer turns
// into a message and a null pointer that dump and fill test for. kdt__dump_bytes folds repeated
// lines and leaves the layout of a printed one to print_line.
const char kBufTag[] = "WSTT/buf";
// Has to stay a power of two, because wstt_getbuf rounds addresses with a mask built from it.
constexpr uintptr_t kPage = 4096;
constexpr int kLine = 16;
constexpr int kDefaultSpan = 128;

// The label is the position less the display offset: position 0x30 with offset 0x10 shows as
// 0x0020. A short last line is padded with blanks so that its text column stays aligned.
void print_line(int position, const unsigned char *bytes, int have)
{
    const kd::kdt::State &s = state();
    const int label = position - s.dump_offset;
    char text[128];
    int n = std::snprintf(text, sizeof text, s.dump_base == 10 ? "%04d:  " : "0x%04X:  ", label);
    std::string line(text, static_cast<size_t>(n));
    for (int i = 0; i < kLine; ++i) {
        if (i < have) {
            std::snprintf(text, sizeof text, "%02X", bytes[i]);
            line += text;
        } else {
            line += "  ";
        }
        if (i % 2 == 1) line += ' ';
        // Adds to the blank after the pair, so two blanks separate the eighth and ninth bytes.
        if (i % kLine == 7) line += ' ';
    }
    line += ' ';
    for (int i = 0; i < kLine; ++i)
        line += i >= have                              ? ' '
                : bytes[i] >= 0x20 && bytes[i] <= 0x7F ? static_cast<char>(bytes[i])
                                                       : '.';
    out("%s\n", line.c_str());
}

void allocate()
{
    kd::kdt::State &s = state();
    // The search starts at 1, so slot 0 is not handed out, and a full table leaves slot equal to
    // KDT_BUFFERS.
    int slot = 1;
    while (slot < KDT_BUFFERS && s.bufs[slot].data != nullptr)
        ++slot;
    if (slot == KDT_BUFFERS) {
        out("too many buf's allocated\n");
        return;
    }
    if (!present(1)) {
        out("length missing\n");
        return;
    }
    if (!numeric(1) || word(1).value < 0) {
        out("bad length\n");
        return;
    }
    int err = 0;
    if (!wstt_getbuf(word(1).value, &s.bufs[slot], &err)) {
        kdt__report(err, "can't allocate buffer");
        return;
    }
    out("buf #%d allocated, len=%d\n", slot, s.bufs[slot].length);
    // The new buffer is selected only after it exists; a failure above keeps the earlier
    // selection.
    s.current_buf = slot;
}

// Buffer number of word 1; -1 after "bad buffer number".
int buffer_number()
{
    const int n = word(1).value;
    // Accepts 1 to 15, the same range that allocate hands out, so the result can index the slots
    // directly.
    if (!numeric(1) || n < 1 || n >= KDT_BUFFERS) {
        out("bad buffer number\n");
        return -1;
    }
    return n;
}

void select_or_list()
{
    kd::kdt::State &s = state();
    if (present(1)) {
        const int n = buffer_number();
        if (n < 0) return;
        if (s.bufs[n].data == nullptr) {
            out("buffer %d is not allocated\n", n);
            return;
        }
        s.current_buf = n;
        return;
    }
    bool any = false;
    for (int i = 1; i < KDT_BUFFERS; ++i) {
        const kdt_buffer &b = s.bufs[i];
        if (b.data == nullptr) continue;
        any = true;
        out("buf %d at %p: len =%5d, acount =%5d\n", i, static_cast<void *>(b.data), b.length,
            b.valid);
    }
    if (!any) {
        out("no buffers allocated\n");
        return;
    }
    if (s.current_buf < 0)
        out("no current buffer\n");
    else
        out("current buffer is %d\n", s.current_buf);
}

void release()
{
    kd::kdt::State &s = state();
    if (!present(1)) {
        out("buffer number missing\n");
        return;
    }
    const int n = buffer_number();
    if (n < 0) return;
    if (s.bufs[n].data == nullptr) {
        out("buffer already free\n");
        return;
    }
    wstt_freebuf(&s.bufs[n]);
    // Without this, current_buffer would go on returning the emptied slot, whose data is null.
    if (s.current_buf == n) s.current_buf = -1;
}

void dump()
{
    kd::kdt::State &s = state();
    kdt_buffer *b = kd::kdt::current_buffer();
    if (b == nullptr) return;
    int lo = 0;
    if (present(1)) {
        if (!numeric(1) || word(1).value < 0) {
            out("bad starting value\n");
            return;
        }
        lo = word(1).value;
    }
    // Computed in 64 bits because a start near INT32_MAX plus 127 would overflow an int.
    int64_t hi = static_cast<int64_t>(lo) + kDefaultSpan - 1;
    if (present(2)) {
        if (!numeric(2)) {
            out("bad ending value\n");
            return;
        }
        hi = word(2).value;
    }
    if (hi < lo) {
        out("bad range\n");
        return;
    }
    out("buf #%d at %p (%d bytes allocated, %d bytes valid):\n", s.current_buf,
        static_cast<void *>(b->data), b->length, b->valid);
    // With no display offset the start moves down to a line boundary, 0x25 to 0x20 for instance,
    // while the end stays where it was.
    if (s.dump_offset == 0) lo -= lo % kLine;
    // Nothing past the allocated length is shown.
    if (hi >= b->length) hi = b->length - 1;
    // Reached with an empty range when the start lies past the buffer or the buffer has length 0;
    // only the heading appears then.
    if (lo > hi) return;
    kdt__dump_bytes(nullptr, lo, b->data + lo, static_cast<int>(hi - lo + 1));
}

void format()
{
    kd::kdt::State &s = state();
    if (!present(1)) {
        out("display format: %d, display offset: %d\n", s.dump_base, s.dump_offset);
        return;
    }
    if (!numeric(1) || (word(1).value != 10 && word(1).value != 16)) {
        out("bad display base -- specify \"10\" or \"16\"\n");
        return;
    }
    s.dump_base = word(1).value;
    // A second word that is not numeric leaves the offset as it was.
    if (present(2) && numeric(2)) s.dump_offset = word(2).value;
}

void fill()
{
    kd::kdt::State &s = state();
    kdt_buffer *b = kd::kdt::current_buffer();
    if (b == nullptr) return;
    // The value is the last argument: one argument fills the whole buffer, two give a position and
    // the value, three give the first and last position and the value.
    const int n = s.nwords - 1;
    bool ok = n >= 1 && n <= 3;
    for (int i = 1; ok && i <= n; ++i)
        ok = numeric(i);
    if (!ok) {
        out("1-3 numeric arguments expected\n");
        return;
    }
    int64_t lo = 0, hi = b->length - 1;
    if (n == 2) lo = hi = word(1).value;
    if (n == 3) lo = word(1).value, hi = word(2).value;
    // Only the low eight bits count, so 0x1FF fills with 0xFF.
    const auto v = static_cast<unsigned char>(word(n).value);
    // Positions outside the buffer are left out.
    if (lo < 0) lo = 0;
    if (hi >= b->length) hi = b->length - 1;
    if (lo <= hi) std::memset(b->data + lo, v, static_cast<size_t>(hi - lo + 1));
}

} // namespace

int wstt_getbuf(int length, kdt_buffer *buffer, int *err)
{
    *err = 0;
    *buffer = kdt_buffer{};
    // Keeps the sum of length and padding below from overflowing an int.
    if (length < 0 || length > INT32_MAX - static_cast<int>(kPage)) {
        *err = 12;
        return 0;
    }
    // The extra 4095 bytes leave room to move the start up to the next page boundary wherever the
    // block begins.
    void *raw = mm__malloc(kBufTag, length + static_cast<int>(kPage) - 1);
    if (raw == nullptr) {
        *err = 12;
        return 0;
    }
    // Rounds up to a page: a block at 0x10010 becomes 0x1100F after the addition and 0x11000 after
    // the mask.
    const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + kPage - 1) & ~(kPage - 1);
    buffer->raw = raw;
    buffer->data = reinterpret_cast<unsigned char *>(at);
    // A new buffer shows no stale bytes in a dump or a header search.
    std::memset(buffer->data, 0, static_cast<size_t>(length));
    buffer->length = length;
    return 1;
}

// The block is freed by its raw address, since data may point further into it. Clearing the record
// makes the slot free again and turns a second call into a no-op.
void wstt_freebuf(kdt_buffer *buffer)
{
    if (buffer->raw != nullptr) mm__free(kBufTag, buffer->raw);
    *buffer = kdt_buffer{};
}

void kdt__dump_bytes(const char *title, int first, const unsigned char *data, int count)
{
    if (title != nullptr) out("%s\n", title);
    const kd::kdt::State &s = state();
    int copies = 0;
    const unsigned char *previous = nullptr;
    for (int at = 0; at < count; at += kLine) {
        const int have = count - at < kLine ? count - at : kLine;
        const bool last = at + kLine >= count;
        // Full lines equal to the last printed one are only counted. The final line is printed
        // even when equal, which also flushes the count: 64 zero bytes give the line at 0, a note
        // of 2 copies and the line at 48.
        if (previous != nullptr && have == kLine && !last &&
            std::memcmp(previous, data + at, kLine) == 0) {
            ++copies;
            continue;
        }
        if (copies > 0) {
            out("%s         ... (%d cop%s of preceding line) ...\n", s.dump_base == 10 ? "" : "  ",
                copies, copies == 1 ? "y" : "ies");
            copies = 0;
        }
        print_line(first + at, data + at, have);
        previous = data + at;
    }
}

namespace kd::kdt
{

kdt_buffer *current_buffer()
{
    State &s = state();
    if (s.current_buf < 0) {
        out("no current buffer\n");
        return nullptr;
    }
    // Points into the shared state, so changes made through it apply to the slot itself.
    return &s.bufs[s.current_buf];
}

void free_all_buffers()
{
    State &s = state();
    for (kdt_buffer &b : s.bufs)
        wstt_freebuf(&b);
    s.current_buf = -1;
}

void cmd_buffers(const kdt_command &row)
{
    switch (row.number) {
    case 21:
        allocate();
        return;
    case 22:
        release();
        return;
    case 23:
        select_or_list();
        return;
    case 25:
        dump();
        return;
    case 74:
        format();
        return;
    case 26:
        fill();
        return;
    default:
        return;
    }
}

} // namespace kd::kdt
