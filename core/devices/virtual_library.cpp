/* The virtual library: a medium changer whose slots, import/export slots
 * and drives hold virtual tapes (directories under its attach point). */
#include "core/devices/internal/virtual_library_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "core/devices/devices.h"
#include "core/objects/object_store.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

namespace
{

using kd::rvd::Context;
using kd::rvd::Row;
using kd::rvl::Lib;
namespace rvd = kd::rvd;
namespace rvl = kd::rvl;

// The module keeps no data of its own; what an open library needs lives in the Lib that hangs on
// its Context.
struct State {};
using RvlModule = kd::Module<State, TLS_CONSUMER_RVL, RVD_VERSION>;

// Built from the RVL_ERRORS list, so codes and texts stay in step; the null row ends the table.
const er_table_row kRvlErrors[] = {RVL_ERRORS(ER_TABLE_ROW){0, nullptr}};
const char kLibTag[] = "VL/op";
const rvd::Identity kIdentity = {{'V', 'L', '-', '1'}, {'2', '.', '0'}};

// Valid only between a successful rvl__open and rvl__close; outside that span the state pointer is
// null.
Lib *lib(Context *c)
{
    return static_cast<Lib *>(c->state);
}

// Raises an illegal-request sense with no field information, for refusals caused by what an
// element holds rather than by a bad command byte. Handlers return its result directly to end the
// command.
int plain(Context *c, int asc, int ascq, int *err)
{
    return rvd::gen_sense(c, rvd::kIllegalRequest, RVD_NO_INFO, asc, ascq, err);
}

// The element of a two-byte address at cdb byte at; 0 with the sense of an
// invalid element address at that field otherwise.
int address(Context *c, int at, int *type, uint32_t *index, int *err)
{
    if (!rvl::cdb_to_int(lib(c), rvd::be16(c->cdb + at), type, index))
        return rvd::illegal(c, 0x21, 0x01, at, 0, err);
    return 1;
}

// Serves commands 0x07 and 0x15, which succeed without any work because the element table is kept
// in memory.
int cmd_nothing(Context *, int *) { return 1; }

// Moves one cartridge between two elements of the in-memory table. The tape directory itself stays
// where it is; only the table and, for drives, the tape-name file change. Setting changed leaves
// the saving of the table to rvl__exec.
int cmd_move(Context *c, int *err)
{
    Lib *l = lib(c);
    // There is one transport element, at address 0, so any other transport address is refused.
    if (rvd::be16(c->cdb + 2) != 0) return rvd::illegal(c, 0x21, 0x01, 2, 0, err);
    int st = 0, dt = 0;
    uint32_t si = 0, di = 0;
    if (!address(c, 4, &st, &si, err) || !address(c, 6, &dt, &di, err)) return 0;
    lm_element_state *src = rvl::element(l, st, si), *dst = rvl::element(l, dt, di);
    // The transport never holds a cartridge between commands, so it can be neither end of a move.
    if (st == rvl::kTransport || dt == rvl::kTransport) return plain(c, 0x3B, 0x85, err);
    if (src->flags & LM_ES_VACANT) return plain(c, 0x3B, 0x0E, err);
    // This also refuses a move of a full element onto itself, since the source was just found to
    // be full.
    if (!(dst->flags & LM_ES_VACANT)) return plain(c, 0x3B, 0x0D, err);
    // A tape-name file for the drive means that the tape has not been unloaded, so the cartridge
    // must stay. Drive files count from 1 while element indexes count from 0: index 0 reads the
    // file of drive 1.
    if (st == rvl::kDrive) {
        char name[RVT_BARCODE_MAX + 1];
        int e = 0;
        if (!rvt__read_tape_name(l->dir, int(si) + 1, name, &e)) {
            *err = e;
            return 0;
        }
        if (name[0] != '\0') return plain(c, 0x3B, 0x90, err);
    }
    // Work on a copy, because the source is reset below. The mask drops the per-element status in
    // bits 8-15, which describes the old place and not the medium.
    lm_element_state moved = *src;
    moved.flags &= 0x00FF;
    // lastse remembers the home slot plus one, with 0 for none. Leaving storage index 4 stores 5,
    // arriving in storage clears it, and a move between a drive and an import/export element keeps
    // the earlier value.
    if (dt == rvl::kStorage)
        moved.lastse = 0;
    else if (st == rvl::kStorage)
        moved.lastse = si + 1;
    *dst = moved;
    rvl::reset(src);
    l->changed = true;
    // An optional pause between the change of the table and the writing of the tape-name file.
    // Only a whole number from 1 to 3599 counts; a value such as "5s" is ignored.
    const char *pause = std::getenv("KDRVLMOVESLEEP");
    if (pause != nullptr) {
        char *end = nullptr;
        long secs = std::strtol(pause, &end, 10);
        if (end != pause && *end == '\0' && secs > 0 && secs < 3600) sleep(unsigned(secs));
    }
    // The tape-name file tells the drive which tape it holds, so it is written last, from the
    // destination's new barcode.
    if (dt == rvl::kDrive) return rvt__write_tape_name(l->dir, int(di) + 1, dst->barcode, err);
    return 1;
}

// Only checks the two addresses: there is no arm to position, so a valid request succeeds at once.
int cmd_position(Context *c, int *err)
{
    if (rvd::be16(c->cdb + 2) != 0) return rvd::illegal(c, 0x21, 0x01, 2, -1, err);
    int t = 0;
    uint32_t i = 0;
    if (!rvl::cdb_to_int(lib(c), rvd::be16(c->cdb + 4), &t, &i)) return rvd::illegal(c, 0x21, 0x01, 4, -1, err);
    return 1;
}

// Checks that the range starts at an existing element; nothing is scanned.
int cmd_init_range(Context *c, int *err)
{
    int t = 0;
    uint32_t i = 0;
    if (!rvl::cdb_to_int(lib(c), rvd::be16(c->cdb + 2), &t, &i)) return rvd::illegal(c, 0x21, 0x01, 2, -1, err);
    return 1;
}

// Answers two mode pages, each behind a four-byte header, so the page starts at r[4].
int cmd_mode_sense(Context *c, int *err)
{
    Lib *l = lib(c);
    // The reply never carries block descriptors, so the caller must have disabled them with this
    // bit.
    if (!(c->cdb[1] & 0x08)) return rvd::illegal(c, 0x24, 0, 1, 3, err);
    unsigned char r[28] = {};
    int size = 0;
    switch (c->cdb[2] & 0x3F) {
    case 0x1D: {
        // The length byte does not count itself: 23 for a reply of 24 bytes.
        r[0] = 23;
        r[4] = 0x1D;
        // Pairs of first address and element count, for transport, storage, import/export and
        // drives. The first addresses must agree with kFirst, which the element reports use.
        const uint32_t v[8] = {0, l->count[rvl::kTransport], 0x1000, l->count[rvl::kStorage],
                               0x400, l->count[rvl::kImportExport], 0x200, l->count[rvl::kDrive]};
        for (int i = 0; i < 8; ++i)
            rvd::put16(r + 6 + 2 * i, v[i]);
        size = 24;
        break;
    }
    case 0x1F:
        r[0] = 27;
        r[4] = 0x1F;
        // Bits 1 to 3 stand for storage, import/export and drives. The same set marks the places
        // that can hold a cartridge and, in r[9] to r[11], the places each of them can move to;
        // bit 0, the transport, stays clear, as in cmd_move.
        r[6] = 0x0E;
        r[9] = r[10] = r[11] = 0x0E;
        size = 28;
        break;
    default: return rvd::illegal(c, 0x24, 0, 2, 5, err);
    }
    // An allocation length of zero is no error; the command then succeeds without a reply.
    if (c->length > 0) rvd::reply(c, r, size);
    return 1;
}

// The size of one element descriptor of type for the command's flags: the
// fixed part with an empty identifier, the volume tag, and for drives the
// device identifier or the serial number.
int descriptor_size(int type, bool voltag, bool dvcid, bool serial)
{
    // A drive with volume tag and device identifier takes 16 + 36 + 64 = 116 bytes. This must
    // match the offsets in put_descriptor, or the descriptors of a page would overlap.
    int size = 16 + (voltag ? 36 : 0);
    if (type == rvl::kDrive) size += (dvcid ? 64 : 0) + (serial ? 10 : 0);
    return size;
}

// Fills one descriptor at d, which must already be zeroed: absent fields and padding are not
// written.
void put_descriptor(const Lib *l, int type, uint32_t index, bool voltag, bool dvcid, bool serial,
                    unsigned char *d)
{
    const lm_element_state *e = &l->elems[type][index];
    rvd::put16(d, rvl::kFirst[type] + index);
    // 0x08 says the transport can reach the element; 0x01 says it is full.
    d[2] = uint8_t(0x08 | ((e->flags & LM_ES_VACANT) ? 0 : 0x01));
    // The 0x80 flag makes the source address valid. A lastse of 5 gives 0x1000 + 5 - 1 = 0x1004,
    // the address of storage index 4.
    if (e->lastse != 0) {
        d[9] = 0x80;
        rvd::put16(d + 10, 0x1000 + e->lastse - 1);
    }
    if (voltag) std::memcpy(d + 12, e->barcode, strnlen(e->barcode, 33));
    if (type != rvl::kDrive) return;
    // The identifier follows the 12 fixed bytes, or the 36-byte volume tag after them, hence 12 or
    // 48.
    unsigned char *o = d + (voltag ? 48 : 12);
    const std::string &sn = l->serials[index];
    if (dvcid) {
        // Identifier header: code set 2 (ASCII), type 1 and a length of 64. The vendor then takes
        // 8 bytes, the product 16, and the serial number starts at byte 28.
        o[0] = 2;
        o[1] = 1;
        o[3] = 64;
        std::memcpy(o + 4, "Tervane", 7);
        std::memcpy(o + 12, "VT-1", 4);
        std::memcpy(o + 28, sn.data(), std::min<size_t>(sn.size(), 31));
    } else if (serial) {
        std::memcpy(o + 4, sn.data(), std::min<size_t>(sn.size(), 10));
    }
}

// Every element of the asked types from the starting address on, in address
// order, one page per type, as many as the command counts; the header
// counts the whole report and the allocation length cuts what goes back.
int cmd_read_element_status(Context *c, int *err)
{
    Lib *l = lib(c);
    int code = c->cdb[1] & 0x0F;
    // Code 0 asks for every type; codes 1 to 4 are the internal type plus one.
    if (code > 4) return rvd::illegal(c, 0x24, 0, 1, 3, err);
    bool voltag = (c->cdb[1] & 0x10) != 0, dvcid = (c->cdb[6] & 0x01) != 0,
         serial = (c->cdb[11] & 0x80) != 0;
    // Only drives have identifiers and serial numbers, so a request for another single type may
    // ask for neither. Otherwise the two exclude each other, which lets descriptors place either
    // at the same offset.
    if (code != 0 && code - 1 != rvl::kDrive) {
        if (dvcid) return rvd::illegal(c, 0x24, 0, 6, 0, err);
        if (serial) return rvd::illegal(c, 0x24, 0, 11, 7, err);
    } else if (dvcid && serial) {
        return rvd::illegal(c, 0x24, 0, 11, 7, err);
    }
    uint32_t start = rvd::be16(c->cdb + 2), want = rvd::be16(c->cdb + 4);
    struct Page {
        int type;
        uint32_t from, n;
    };
    Page pages[4] = {};
    int n_pages = 0;
    uint32_t left = want, total = 8, reported = 0;
    bool any = false;
    // Transport, drives, import/export, storage: the order of their
    // addresses.
    for (int t : {rvl::kTransport, rvl::kDrive, rvl::kImportExport, rvl::kStorage}) {
        if (code != 0 && code - 1 != t) continue;
        // Turns the starting address into an index within this type. A start of 0x202 skips the
        // transport, begins at drive index 2 and takes import/export and storage from index 0.
        uint32_t from = start > rvl::kFirst[t] ? start - rvl::kFirst[t] : 0;
        if (from >= l->count[t]) continue;
        // Set before the count is applied, so that a count of zero from a good start gives a bare
        // header instead of an address error.
        any = true;
        uint32_t n = std::min(l->count[t] - from, left);
        if (n == 0) continue;
        pages[n_pages++] = {t, from, n};
        left -= n;
        reported += n;
        // Each page adds its own 8-byte header. Two drives without options make 8 + 8 + 2 * 16 =
        // 48 bytes in all.
        total += 8 + n * uint32_t(descriptor_size(t, voltag, dvcid, serial));
    }
    if (!any) return rvd::illegal(c, 0x21, 0x01, 2, -1, err);
    std::vector<unsigned char> r;
    // Lack of memory becomes an error code here rather than an exception leaving the handler.
    try {
        r.assign(total, 0);
    } catch (const std::bad_alloc &) {
        *err = RVL_ERR_NO_MEMORY;
        return 0;
    }
    // The first address really reported, which may lie above the one asked for; with no page the
    // asked address is returned.
    rvd::put16(r.data(), n_pages > 0 ? rvl::kFirst[pages[0].type] + pages[0].from : start);
    rvd::put16(r.data() + 2, reported);
    // The byte count leaves out the 8-byte report header: 40 for a report of 48 bytes.
    rvd::put32(r.data() + 4, total - 8);
    unsigned char *p = r.data() + 8;
    for (int i = 0; i < n_pages; ++i) {
        const Page &g = pages[i];
        uint32_t size = uint32_t(descriptor_size(g.type, voltag, dvcid, serial));
        p[0] = uint8_t(g.type + 1);
        p[1] = voltag ? 0x80 : 0;
        rvd::put16(p + 2, size);
        rvd::put32(p + 4, g.n * size);
        p += 8;
        for (uint32_t k = 0; k < g.n; ++k, p += size)
            put_descriptor(l, g.type, g.from + k, voltag, dvcid, serial, p);
    }
    rvd::reply(c, r.data(), int(total));
    return 1;
}

// The tape directory of a barcode, inside the library directory.
std::string tape_dir(const Lib *l, const char *barcode)
{
    return std::string(l->dir) + "/" + barcode;
}

// Updates the control file of the cartridge in e from the parameter block p, which must hold at
// least 45 bytes because p[44] is read.
int set_attributes(Lib *l, const lm_element_state *e, const unsigned char *p, int *err)
{
    // The barcode becomes part of a path, so it is checked before use.
    if (!rvt__valid_barcode(e->barcode)) {
        *err = RVT_ERR_CORRUPT;
        return 0;
    }
    std::string path = tape_dir(l, e->barcode);
    // Opening the directory first and the control file relative to it keeps both steps from
    // following a link in the last component.
    int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        *err = 0x10000000 + errno;
        return 0;
    }
    int fd = openat(dfd, "tape.ctl", O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    // Saved now because close may change errno.
    int oe = errno;
    close(dfd);
    if (fd < 0) {
        *err = 0x10000000 + oe;
        return 0;
    }
    unsigned char b[RVT_TAPE_CTL_SIZE];
    ssize_t n = pread(fd, b, sizeof b, 0);
    int ok = 1;
    if (n < 0) ok = 0, *err = 0x10000000 + errno;
    else if (n != RVT_TAPE_CTL_SIZE) ok = 0, *err = RVT_ERR_SHORT_READ;
    if (ok) {
        // Flag 0x2 replaces the byte at 40, reduced to 0 or 1, and flag 0x4 the four bytes at 48.
        // A value of 6 changes both; bytes not selected are written back as read.
        uint32_t flags = rvd::be32(p + 32);
        if (flags & 0x2) b[40] = p[44] != 0 ? 1 : 0;
        if (flags & 0x4) std::memcpy(b + 48, p + 40, 4);
        ssize_t w = pwrite(fd, b, sizeof b, 0);
        if (w < 0) ok = 0, *err = 0x10000000 + errno;
        else if (w != RVT_TAPE_CTL_SIZE) ok = 0, *err = RVT_ERR_SHORT_WRITE;
    }
    close(fd);
    return ok;
}

// Acts on the cartridge of one element by the action code in byte 5: 10 puts a tape in, 11 changes
// its attributes, 12 takes it out and deletes its directory, 13 takes it out and keeps the
// directory.
int cmd_send_volume_tag(Context *c, int *err)
{
    Lib *l = lib(c);
    int code = c->cdb[1] & 0x0F;
    if (code < 1 || code > 4) return rvd::illegal(c, 0x24, 0, 1, 3, err);
    int type = 0;
    uint32_t index = 0;
    // The address must belong to the type the command names, so a storage address given with the
    // drive code is refused.
    if (!rvl::cdb_to_int(l, rvd::be16(c->cdb + 2), &type, &index) || type != code - 1)
        return rvd::illegal(c, 0x21, 0x01, 2, -1, err);
    lm_element_state *e = rvl::element(l, type, index);
    bool full = !(e->flags & LM_ES_VACANT);
    int given = std::min(int(c->length), c->buf_len);
    // The last parameter byte used is at offset 44, so a shorter block is treated as if none was
    // given.
    unsigned char *p = given >= 45 ? c->buf : nullptr;
    switch (c->cdb[5]) {
    case 10: {
        if (full) return plain(c, 0x3B, 0x0D, err);
        // One byte longer than the field, and zeroed, so the 32-byte copy is always terminated.
        char id[33] = {};
        uint32_t mb = 0, media = 0;
        if (p != nullptr) {
            std::memcpy(id, p, 32);
            mb = rvd::be32(p + 36);
            media = rvd::be32(p + 40);
            // The identifier names the tape's directory.
            if (id[0] != '\0' && !rvt__valid_barcode(id)) return rvd::illegal(c, 0x24, 0, 0, -1, err);
        }
        // The element is replaced only after the tape directory is made, so a failure leaves it
        // vacant.
        lm_element_state rec = *e;
        rec.flags &= uint16_t(~LM_ES_VACANT);
        if (id[0] != '\0') std::snprintf(rec.barcode, sizeof rec.barcode, "%s", id);
        if (rec.barcode[0] == '\0' && !rvl::gen_barcode(rec.barcode, err)) return 0;
        // The caller named no tape, so the barcode chosen here is handed back in its own buffer,
        // padded with zeros.
        if (p != nullptr && id[0] == '\0') {
            std::memset(p, 0, 32);
            std::memcpy(p, rec.barcode, strnlen(rec.barcode, 31));
        }
        // An existing directory is left alone, so a tape taken out with action 13 comes back with
        // its data when its barcode is given again.
        if (!rvt__make_tape(tape_dir(l, rec.barcode).c_str(), mb, media, err)) return 0;
        *e = rec;
        l->changed = true;
        return 1;
    }
    case 11:
        if (!full) return plain(c, 0x3B, 0x0E, err);
        if (p == nullptr) return 1;
        return set_attributes(l, e, p, err);
    case 12:
    case 13: {
        if (!full) return plain(c, 0x3B, 0x0E, err);
        // Copied first, because the reset below clears the element it comes from.
        std::string barcode = e->barcode;
        rvl::reset(e);
        l->changed = true;
        // An empty barcode would name the library directory itself, so the tree is removed only
        // for a valid one.
        if (c->cdb[5] == 12 && rvt__valid_barcode(barcode.c_str()))
            return rvt__rm_tape(tape_dir(l, barcode.c_str()).c_str(), err);
        return 1;
    }
    default: return rvd::illegal(c, 0x24, 0, 5, 4, err);
    }
}

// After the opcode come the offset and width of the transfer length in the command block: 0xB8 has
// it in three bytes from byte 7. In that row the mask leaves clear the bits its handler uses, such
// as 0x01 of byte 6 and 0x80 of byte 11. The null handler ends the table.
const Row kTable[] = {
    {cmd_nothing, 0x07, 0, 0, 0x01, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {cmd_nothing, 0x15, 4, 1, 0x01, {0x00, 0xEE, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {cmd_mode_sense, 0x1A, 4, 1, 0x01, {0x00, 0xF7, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {cmd_position, 0x2B, 0, 0, 0x01, {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {cmd_move, 0xA5, 0, 0, 0x01, {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
    {cmd_read_element_status, 0xB8, 7, 3, 0x01,
     {0x00, 0xE8, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0xFF, 0x7F}},
    {cmd_send_volume_tag, 0xB6, 8, 2, 0x01,
     {0x00, 0xE8, 0x00, 0x00, 0xFF, 0xF0, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
    {cmd_init_range, 0xE7, 6, 2, 0x01, {0x00, 0xFE, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF}},
    {nullptr, 0, 0, 0, 0, {}},
};

// The operator's take-out file in the attach point: the barcodes of the
// cartridges taken out of the import/export elements while the library
// was open, blank- or line-separated. Each named cartridge found in an
// import/export element leaves it; any other word is skipped. The file is
// removed once the state file holds the change, so a failed write leaves
// it for the next command.
constexpr char kTakeOutFile[] = "take-out";
// A longer file is no list an operator wrote by hand: it is left alone.
constexpr size_t kTakeOutMax = 16384;

std::string take_out_path(const Lib *l)
{
    return std::string(l->dir) + "/" + kTakeOutFile;
}

// Empties the import/export elements the take-out file names; true when
// the file was read (whatever it named).
bool take_out(Lib *l)
{
    // A missing file is the usual case and ends here. O_NONBLOCK keeps the open from hanging when
    // the name is a pipe.
    int fd = ::open(take_out_path(l).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kTakeOutMax;
    if (ok) {
        // Room for one byte over the limit: a file that grew after fstat reads as 16385 bytes and
        // is refused instead of being cut in the middle of a word.
        text.resize(kTakeOutMax + 1);
        ssize_t n = read(fd, text.data(), text.size());
        ok = n >= 0 && size_t(n) <= kTakeOutMax;
        text.resize(ok ? size_t(n) : 0);
    }
    close(fd);
    if (!ok) {
        rvd::rvd__wt(l->ctx, rvd::kTraceErrors,
                     "take-out file ignored: not a regular file of at most %zu bytes\n",
                     kTakeOutMax);
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        at = end;
        bool found = false;
        if (rvt__valid_barcode(word.c_str())) {
            // The search does not stop at the first match, so every import/export element with
            // this barcode is emptied.
            for (lm_element_state &e : l->elems[rvl::kImportExport]) {
                if (!(e.flags & LM_ES_VACANT) && word == e.barcode) {
                    rvl::reset(&e);
                    l->changed = true;
                    found = true;
                }
            }
        }
        rvd::rvd__wt(l->ctx, rvd::kTraceFiles, "take-out %.40s: %s\n", word.c_str(),
                     found ? "taken out" : "not in an import/export element");
    }
    return true;
}

// Runs one command: take-out file first, then the handler, then the state file.
int rvl__exec(Context *c, int *err)
{
    Lib *l = lib(c);
    *err = 0;
    // What the operator took out is gone before the command sees the table.
    const bool took_out = take_out(l);
    c->row->handler(c, err);
    int e = 0;
    // The table is saved even when the handler failed, since the take-out may have changed it. The
    // handler's error is kept in preference to that of the write.
    if (l->changed && !rvl::write_library_db(l, &e) && *err == 0) *err = e;
    // A changed flag that is still set means the table has not been saved, so the take-out file
    // must stay.
    if (took_out && !l->changed) unlink(take_out_path(l).c_str());
    return *err == 0;
}

// The Lib was constructed in memory from mm__malloc, so its destructor is called by hand before
// the memory goes back under the same tag.
void free_lib(Lib *l)
{
    if (l->file != nullptr) {
        int e = 0;
        cvcf__free_cached_file(l->file, 0, &e);
    }
    l->~Lib();
    mm__free(kLibTag, l);
}

} // namespace

namespace kd::rvl
{

// Builds the library from its device object and the drives that belong to it, then lets the state
// file fill in the elements. The order matters: table sizes and directory must be set before
// read_library_db runs.
int rvl__open(Context *c, int *err)
{
    void *mem = mm__malloc(kLibTag, sizeof(Lib));
    if (mem == nullptr) {
        *err = RVL_ERR_NO_MEMORY;
        return 0;
    }
    Lib *l = new (mem) Lib();
    l->ctx = c;
    c->state = l;
    c->table = kTable;
    c->exec = rvl__exec;
    c->identity = &kIdentity;
    char uuid[UU_STRING_SIZE], selection[64];
    uu__to_string(&c->device->header.uuid, uuid);
    std::snprintf(selection, sizeof selection, "in.mc %s", uuid);
    qob_object_list *list = nullptr;
    int ok = qob__enum(QOB_TYPE_DEVICE, selection, 0, &list, err);
    std::vector<std::pair<uint32_t, std::string>> drives;
    for (int i = 0; ok && list != nullptr && i < list->count; ++i) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &list->entries[i].uuid, &o, err)) {
            ok = 0;
            break;
        }
        auto *d = reinterpret_cast<qde_device *>(o);
        // An element table of a drive number from a damaged object is not
        // worth making.
        if (d->dte >= 1 && d->dte <= 0xFF) drives.push_back({d->dte, d->vsn});
        qob__free(o);
    }
    if (list != nullptr) qob__free_object_list(list);
    if (ok) {
        l->count[kTransport] = 1;
        // The limits keep the address ranges apart: import/export ends at most at 0x400 + 0x1FE,
        // below storage at 0x1000.
        l->count[kStorage] = std::min<uint32_t>(c->device->n_ses, 0x3FF);
        l->count[kImportExport] = std::min<uint32_t>(c->device->n_iees, 0x1FF);
        // The highest drive number sets the count, not the number of drives. Drives 1 and 4 give
        // four elements, and those of 2 and 3 have empty serial numbers.
        for (const auto &d : drives)
            l->count[kDrive] = std::max(l->count[kDrive], d.first);
        for (int t = 0; t < 4; ++t) {
            l->elems[t].resize(l->count[t]);
            for (lm_element_state &e : l->elems[t])
                reset(&e);
        }
        l->serials.assign(l->count[kDrive], std::string());
        for (const auto &d : drives)
            l->serials[d.first - 1] = d.second.substr(0, 32);
        std::snprintf(l->dir, sizeof l->dir, "%s", c->raw);
        ok = read_library_db(l, err);
    }
    if (!ok) {
        // Clearing the state after the release lets a later rvl__close see that nothing is open.
        free_lib(l);
        c->state = nullptr;
    }
    return ok;
}

// Saves pending changes and frees the library even when that write fails, so the returned error is
// then the only sign of it. Without an open library it succeeds at once.
int rvl__close(Context *c, int *err)
{
    Lib *l = lib(c);
    if (l == nullptr) return 1;
    int ok = l->changed ? write_library_db(l, err) : 1;
    free_lib(l);
    c->state = nullptr;
    return ok;
}

} // namespace kd::rvl

int rvl__init(void)
{
    return RvlModule::init([](State &) {
        er__init();
        mm__init();
        er__register("dvvl", "KD virtual library driver", kRvlErrors);
    });
}

// Ends the services in the reverse of the order in which rvl__init started them.
void rvl__term(void)
{
    RvlModule::term([](State &) {
        mm__term();
        er__term();
    });
}

// Works on the first attachment only; a device without one needs nothing and succeeds.
int rvl__configure(int op, const qde_device *device, int *err)
{
    *err = 0;
    if (device->attachments == nullptr) return 1;
    char dir[QDE_RAW_NAME_MAX + 1];
    std::snprintf(dir, sizeof dir, "%s", device->attachments->raw_name);
    wst__unmap(dir);
    if (op == RVD_CONFIG_CREATE) {
        // Makes just the last path component: the parent must exist, and a directory already there
        // is an error.
        if (mkdir(dir, 0755) != 0) {
            *err = 0x10000000 + errno;
            return 0;
        }
    } else if (op == RVD_CONFIG_REMOVE) {
        return rvt__rm_tape(dir, err);
    }
    return 1;
}

// Drives and libraries both have a plain directory as attach point, so one routine serves both.
int rvt__configure(int op, const qde_device *device, int *err)
{
    return rvl__configure(op, device, err);
}
