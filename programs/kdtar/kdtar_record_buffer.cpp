// The block buffer every record of a backup image passes through.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_records.h"

namespace
{

constexpr int kAlign = 8192;

// State of the one block buffer. The records from current up to end are those still to be handed
// out when reading, or to be filled when writing; current equal to end means that the next request
// must move a block. Reads are sized by factor and block_size, writes by write_factor.
struct Buffer {
    void *allocation = nullptr;
    char *start = nullptr, *current = nullptr, *end = nullptr;
    int factor = QTAR_DEFAULT_FACTOR, write_factor = QTAR_DEFAULT_FACTOR;
    int block_size = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
    int requested = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
    int capacity = 0; // bytes the buffer holds
    int max_transfer = 0;
    bool reading = false, tape = false, from_stdin = false, labeled = false;
    int handle = -1;
    std::string display;
    int eof_count = 0;
    int state = QTAR_RECORDS_NORMAL;
    uint64_t processed = 0, record_count = 0, query_bytes = 0;
    int retries = 0, total_errors = 0;
    int found_factor = 0;
    bool changing_volume = false, shown = false, probing = false;
    int last_status = 0;
    qtar_block_writer writer = nullptr;
    qtar_volume_end volume_end = nullptr;
    uint64_t blocks_written = 0;
    int allocations = 0;
    int64_t allocated = 0;
};

Buffer &buf()
{
    static Buffer b;
    return b;
}

int records_between(const char *from, const char *to)
{
    return static_cast<int>((to - from) / QTAR_RECORD);
}

} // namespace

// Does not return null: a failure ends the session. The totals in its message live in the buffer
// state, so qtar__buffer_open starts them again from zero. Kilobytes are rounded up, so 1025 bytes
// count as 2.
extern "C" void *qtar__malloc(int size, const char *tag)
{
    Buffer &b = buf();
    void *p = mm__malloc(tag, size);
    if (!p) {
        cverror("cannot allocate memory for %s\n", tag);
        cverrornt("  failure after %d allocations totalling %d kb\n", b.allocations,
                  static_cast<int>((b.allocated + 1023) / 1024));
        cvexit(QTAR_STATUS_NO_MEMORY);
    }
    ++b.allocations;
    b.allocated += size;
    return p;
}

// Null gives null back. These copies are not counted in the totals that qtar__malloc reports.
extern "C" char *qtar__strdup(const char *text, const char *tag)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(n)));
    if (!p) {
        cverror("cannot allocate memory for string \"%s\"\n", text);
        cvexit(QTAR_STATUS_NO_MEMORY);
    }
    std::memcpy(p, text, n);
    return p;
}

extern "C" void qtar__buffer_open(const qtar_buffer_setup *s)
{
    Buffer &b = buf();
    // The old block must be freed before the state is overwritten, or its pointer would be lost.
    // The reset also clears the block writer, the volume end handler and the last status, so they
    // have to be set after the open.
    qtar__buffer_close();
    b = Buffer{};
    b.handle = s->handle;
    b.display = s->display ? s->display : "";
    b.reading = s->reading != 0;
    b.factor = s->factor > 0 ? s->factor : QTAR_DEFAULT_FACTOR;
    b.write_factor = s->write_factor > 0 ? s->write_factor : b.factor;
    // A reader asks for the largest block it was told to expect, since the block on the medium may
    // be larger than the given factor.
    b.requested = std::max(b.factor, b.reading ? s->max_factor : 0) * QTAR_RECORD;
    b.max_transfer = s->max_transfer;
    b.tape = s->tape != 0;
    b.from_stdin = s->from_stdin != 0;
    b.labeled = s->labeled != 0;
    // Capacity is still 0 here, so only the transfer limit can reduce the size. The capacity is
    // then taken from the result, and later calls are held to it.
    qtar__set_blocking();
    b.capacity = std::max(b.block_size, b.write_factor * QTAR_RECORD);
    b.allocation = qtar__malloc(b.capacity + kAlign, "CVbu/open_archive/ar_block");
    // A block is written whole: records a session never filled (after a
    // lone label, say) must go to tape as zeros, not as whatever the heap
    // held before.
    std::memset(b.allocation, 0, static_cast<size_t>(b.capacity + kAlign));
    // Rounds the address up to the next multiple of kAlign: 10000 becomes 16384. At most kAlign -
    // 1 bytes are skipped, which the extra kAlign bytes of the allocation cover.
    auto at = reinterpret_cast<uintptr_t>(b.allocation);
    b.start = reinterpret_cast<char *>((at + kAlign - 1) & ~uintptr_t(kAlign - 1));
    qtar__set_block(s->reading);
}

// Can be called again without harm, because the pointers are cleared after the free.
extern "C" void qtar__buffer_close(void)
{
    Buffer &b = buf();
    if (b.allocation) mm__free("CVbu/close_archive", b.allocation);
    b.allocation = nullptr;
    b.start = b.current = b.end = nullptr;
}

// Works out the block size from the requested size, the transfer limit and the capacity. The size
// is cut down to whole records, with a minimum of one: a limit of ten and a half records gives a
// factor of 10.
extern "C" void qtar__set_blocking(void)
{
    Buffer &b = buf();
    int size = b.requested;
    if (b.max_transfer > 0 && b.max_transfer < size) size = b.max_transfer;
    b.factor = std::max(1, size / QTAR_RECORD);
    b.block_size = b.factor * QTAR_RECORD;
    // A block read in larger than the buffer was made for never writes
    // past it: the buffer holds what it was opened with.
    if (b.capacity && b.block_size > b.capacity) {
        b.factor = b.capacity / QTAR_RECORD;
        b.block_size = b.capacity;
    }
}

extern "C" char *qtar__block_end(void)
{
    return buf().end;
}

extern "C" int qtar__block_records_used(void)
{
    return records_between(buf().start, buf().current);
}

extern "C" int qtar__block_records_left(void)
{
    return records_between(buf().current, buf().end);
}

// Zeroes only the records not yet used, so that a partly filled block, which is written at full
// length, ends in zeros.
extern "C" void qtar__clear_block_rest(void)
{
    Buffer &b = buf();
    if (b.end > b.current) std::memset(b.current, 0, static_cast<size_t>(b.end - b.current));
}

// For reading, the block starts out empty, so the first qtar__next_record fetches one from the
// device. For writing, the whole block is open to be filled.
extern "C" void qtar__set_block(int reading)
{
    Buffer &b = buf();
    b.current = b.start;
    b.end = reading ? b.start : b.start + b.write_factor * QTAR_RECORD;
}

extern "C" void qtar__rewind_block(void)
{
    buf().current = buf().start;
}

extern "C" void qtar__empty_block(void)
{
    buf().current = buf().end = buf().start;
}

// Leaves current where it was. With end back at start there is nothing left to hand out, so the
// next request reads.
extern "C" void qtar__switch_to_read(void)
{
    buf().reading = true;
    buf().end = buf().start;
}

extern "C" void qtar__switch_to_write(void)
{
    Buffer &b = buf();
    b.reading = false;
    b.current = b.start;
    b.end = b.start + b.write_factor * QTAR_RECORD;
}

extern "C" void qtar__reset_eof(void)
{
    Buffer &b = buf();
    b.eof_count = 0;
    // When reading, this drops the rest of the block, and the next request reads a new one. When
    // writing, filling starts again at the first record.
    b.current = b.reading ? b.end : b.start;
}

// Returns the record at current without using it up: the same pointer comes back until
// qtar__use_records moves past it. Null means that no record can be had.
extern "C" char *qtar__next_record(void)
{
    Buffer &b = buf();
    for (;;) {
        if (b.current < b.end) return b.current;
        if (!b.reading && b.eof_count)
            qtar__fatal(QTAR_STATUS_SYSTEM, "is_eof = 0x%x while writing!\n", b.eof_count);
        // After an end of file has been counted, nothing more is read from the device until
        // qtar__reset_eof clears the count.
        if (b.eof_count == 0) {
            qtar__flush_block();
            if (b.current < b.end) {
                // The full block has been written and the buffer is open again when the handler
                // runs. The handler may change the buffer, so current and end are compared once
                // more afterwards.
                if (!b.reading && b.state == QTAR_RECORDS_END_OF_VOLUME) {
                    qtar__set_blocking();
                    if (b.volume_end) b.volume_end(1);
                }
                return b.current < b.end ? b.current : nullptr;
            }
        }
        // The changing_volume flag keeps a handler that itself asks for records from being entered
        // a second time. Without a label there is no volume change, and null is returned without
        // counting an end of file.
        if (b.reading && b.state == QTAR_RECORDS_END_OF_VOLUME && !b.changing_volume) {
            if (!b.labeled) return nullptr;
            b.changing_volume = true;
            int changed = b.volume_end ? b.volume_end(0) : 0;
            b.changing_volume = false;
            if (changed) continue;
        }
        ++b.eof_count;
        qtar__set_blocking();
        if (!b.reading)
            qtar__fatal(QTAR_STATUS_SYSTEM, "is_eof = 0x%x while writing!\n", b.eof_count);
        return nullptr;
    }
}

// Uses up records through the one that holds last_byte: the last byte of the record at current
// moves on by one record, a byte in the following record by two. Null uses up nothing and only
// asks for the state. A volume change is reported once and then becomes normal; other states stay
// until they are set anew.
extern "C" int qtar__use_records(const char *last_byte)
{
    Buffer &b = buf();
    if (last_byte) {
        while (b.current <= last_byte) {
            // Handing back past the block is a codec fault; the session
            // still settles its status file and reservations on the way out.
            if (b.current >= b.end)
                qtar__fatal(QTAR_STATUS_SYSTEM, "record handed back beyond the block end\n");
            b.query_bytes += QTAR_RECORD;
            ++b.record_count;
            b.current += QTAR_RECORD;
        }
    }
    int state = b.state;
    if (state == QTAR_RECORDS_VOLUME_CHANGED) b.state = QTAR_RECORDS_NORMAL;
    return state;
}

extern "C" void qtar__flush_block(void)
{
    Buffer &b = buf();
    // Counted before the transfer, so when reading this adds the block just finished, not the one
    // about to arrive. The count is therefore still 0 during the first read, which
    // qtar__read_error relies on.
    b.processed += static_cast<uint64_t>(records_between(b.start, b.end));
    if (b.reading) {
        qtar__read_block();
        return;
    }
    qtar__write_block();
    b.current = b.start;
    b.end = b.start + b.write_factor * QTAR_RECORD;
}

// Writes from start to end whatever current says, through the installed writer or else to the
// device. Either one must take the whole block, as a partial write ends the session.
extern "C" void qtar__write_block(void)
{
    Buffer &b = buf();
    int length = records_between(b.start, b.end) * QTAR_RECORD;
    int wrote;
    if (b.writer) {
        wrote = b.writer(b.start, length);
    } else {
        wst_status st{};
        wrote = qtar__write_dev_block(b.start, length, &st);
    }
    ++b.blocks_written;
    if (wrote > 0 && wrote < length)
        qtar__fatal(QTAR_STATUS_WRITE, "%s: write failed -- requested %d, wrote %d\n",
                    b.display.c_str(), length, wrote);
    // The status left by set_last_status goes before the general write status.
    if (wrote <= 0) cvexit(b.last_status ? b.last_status : QTAR_STATUS_WRITE);
}

// Fills the buffer with one block. A shorter block of whole records is accepted and sets the size
// for later reads; an empty block is left at end of file, which qtar__next_record then counts.
extern "C" void qtar__read_block(void)
{
    Buffer &b = buf();
    b.retries = 0;
    for (;;) {
        qtar__set_blocking();
        wst_status st{};
        int got = qtar__read_dev_block(b.start, b.block_size, &st);
        if (got == b.block_size) {
            b.current = b.start;
            b.end = b.start + got;
            return;
        }
        if (got < 0) {
            b.current = b.end = b.start;
            // While probing, a failed read looks to the caller like an empty block, so that it can
            // decide for itself what the failure means.
            if (b.probing) return;
            if (b.tape) {
                char text[256];
                qtar__fatal(b.last_status ? b.last_status : QTAR_STATUS_MEDIA, "read failed: %s\n",
                            er__text(st.code, text, sizeof text));
            }
            qtar__read_error();
            continue;
        }
        if (got == 0) {
            b.current = b.end = b.start;
            return;
        }
        if (got % QTAR_RECORD) {
            // While probing, an incomplete last record is cut off: two and a half records leave
            // two.
            if (b.probing) {
                b.current = b.start;
                b.end = b.start + (got / QTAR_RECORD) * QTAR_RECORD;
                return;
            }
            if (!b.from_stdin)
                qtar__fatal(QTAR_STATUS_NOT_TAR,
                            "%s: read %d bytes, not a multiple of %d.  This doesn't look like a "
                            "tar archive.\n",
                            b.display.c_str(), got, QTAR_RECORD);
            // A pipe may deliver a record in pieces.
            while (got % QTAR_RECORD) {
                wst_status more{};
                int n = qtar__dev_read(b.start + got, b.block_size - got, &more);
                if (n <= 0)
                    qtar__fatal(QTAR_STATUS_NOT_TAR,
                                "%s -- eof not on block boundary, strange...\n", b.display.c_str());
                got += n;
            }
        }
        b.current = b.start;
        b.end = b.start + got;
        int factor = got / QTAR_RECORD;
        int previous = b.factor;
        b.factor = factor;
        b.block_size = got;
        // The size found must also become the requested one, or the next qtar__set_blocking would
        // go back to the old size. After a block of 20 records, the following reads ask for 20.
        b.requested = got;
        if (b.tape && !b.from_stdin && factor != previous && factor != b.write_factor &&
            !(st.checks & WST_CHK_MEDIA_LIMIT)) {
            b.found_factor = factor;
            if (!b.probing && qtar__codec_settings()->verbosity > 0) qtar__show_blocksize();
        }
        return;
    }
}

// Returns when the read is to be tried again. An error before any block was finished ends the
// session at once. The retry count is compared before it is raised, so with a limit of 2 the
// fourth error in one block read is the last.
extern "C" void qtar__read_error(void)
{
    Buffer &b = buf();
    ++b.total_errors;
    int status = b.last_status ? b.last_status : QTAR_STATUS_MEDIA;
    if (b.processed == 0) cvexit(status);
    if (b.retries++ > QTAR_READ_RETRIES) qtar__fatal(status, "too many errors, quitting.\n");
}

extern "C" void qtar__show_blocksize(void)
{
    Buffer &b = buf();
    if (b.shown) return;
    // Set even when the default factor keeps the message back, so only the first call after an
    // open can print.
    b.shown = true;
    int factor = b.found_factor ? b.found_factor : b.factor;
    if (factor == QTAR_DEFAULT_FACTOR) return;
    cvprintf("Blocksize = %d record%s\n", factor, factor > 1 ? "s" : "");
}

// Counts whole blocks as they are finished, whereas qtar__record_count counts the records handed
// back through qtar__use_records.
extern "C" uint64_t qtar__records_processed(void)
{
    return buf().processed;
}

extern "C" uint64_t qtar__record_count(void)
{
    return buf().record_count;
}

extern "C" uint64_t qtar__query_bytes(void)
{
    return buf().query_bytes;
}

// Sets this counter alone; qtar__use_records goes on adding to it from the new value, and the
// record count is not touched.
extern "C" void qtar__set_query_bytes(uint64_t bytes)
{
    buf().query_bytes = bytes;
}

extern "C" int qtar__blocking_factor(void)
{
    return buf().factor;
}

extern "C" int qtar__total_errors(void)
{
    return buf().total_errors;
}

extern "C" void qtar__set_record_state(int state)
{
    buf().state = state;
}

// While this is on, read errors and odd block lengths come back to the caller instead of ending
// the session, as a search for labels needs.
extern "C" void qtar__set_probing(int on)
{
    buf().probing = on != 0;
}

extern "C" int qtar__probing(void)
{
    return buf().probing ? 1 : 0;
}

// Null sends blocks to the device again, which is also the setting after each qtar__buffer_open.
extern "C" void qtar__set_block_writer(qtar_block_writer writer)
{
    buf().writer = writer;
}

extern "C" void qtar__set_volume_end(qtar_volume_end handler)
{
    buf().volume_end = handler;
}

namespace kd::qtar
{

int buffer_handle()
{
    return buf().handle;
}

void set_buffer_handle(int handle)
{
    buf().handle = handle;
}

// A status other than 0 replaces the general read and write statuses when an error ends the
// session; 0 brings those back.
void set_last_status(int status)
{
    buf().last_status = status;
}

} // namespace kd::qtar
