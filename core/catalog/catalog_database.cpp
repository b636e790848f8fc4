/* Catalog database: init and term, the table layouts and keys, the item
 * table, and the byte-order codecs of records and items. */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"

#include <cstring>

#include "core/catalog/deleted_archives.h"
#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/diagnostics/trace_buffer.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"

using kd::qdb::ItemUse;
using kd::qdb::Layout;
using kd::qdb::Piece;

namespace
{

// Describes the four catalog tables as constant data: record lengths, index keys, and where the
// pieces of an item lie in a record and in a value area. The lookups hand out rows of these
// tables, and the converters change numbers between host order and the big-endian stored form,
// records in place and item values through a zeroed copy. Key numbers in the item tables refer to
// the order of the key rows, so the two must be changed together. The lookups answer an unknown
// type with null, the converters with 0. Module start and stop bring the modules used here up and
// down in opposite orders.
const er_table_row error_table[] = {QDB_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QdbModule = kd::Module<kd::qdb::State, TLS_CONSUMER_QDB, QDB_VERSION>;

// Each row has the full record length, used when a table is created, and the shortest one still
// accepted, so that records of an older, shorter layout can be read. The names are padded with
// blanks to 12 characters.
const Layout layouts[] = {
    {QDB_VOLUME, "volume      ", QDB_VOLUME_LEN, QDB_VOLUME_OLD_LEN, CVCF_NK_VOLUMES},
    {QDB_QMTPIECE, "qmtpiece    ", QDB_QMTPIECE_LEN, QDB_QMTPIECE_LEN, CVCF_NK_QMT_PIECE},
    {QDB_ARCHIVE, "backup image", QDB_ARCHIVE_LEN, QDB_ARCHIVE_OLD_LEN, CVCF_NK_ARCHIVES},
    {QDB_WORKLIST, "worklist    ", QDB_WORKLIST_LEN, QDB_WORKLIST_OLD_LEN, CVCF_NK_WORKLIST},
};

/* Key flags: the oid key is unique; the others take duplicates, and the
 * volume, image and piece keys every compression. */
constexpr short kUnique = ISNODUPS;
constexpr short kDupsCompressed = ISDUPS | COMPRESS;
constexpr short kDups = ISDUPS;

// One stretch of a key: its byte offset in the record, its length and its data type.
struct KeyPart {
    short start, length, type;
};
struct KeyRow {
    int type;
    short flags;
    // Becomes IS_KEY_REQUIRED in the key description; false leaves the status at 0.
    bool required;
    // How many entries of part are in use; the others stay zero.
    int parts;
    KeyPart part[3];
};

// The order of rows is the key numbering: the position of a row among those of its type, from 0,
// is the number the item tables use. The volume row for offset 280 is the fourth, so item 37 names
// key 3. A row put in the middle would shift the numbers after it.
const KeyRow key_rows[] = {
    {QDB_VOLUME, kUnique, true, 1, {{0, 4, LONGTYPE}}},
    {QDB_VOLUME, kDupsCompressed, true, 2, {{4, 32, STRINGTYPE}, {100, 4, LONGTYPE}}},
    {QDB_VOLUME, kDupsCompressed, true, 1, {{36, 32, STRINGTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{280, 16, CHARTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{296, 16, CHARTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{312, 16, CHARTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{180, 25, STRINGTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{336, 4, LONGTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{240, 16, CHARTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{344, 16, CHARTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{264, 16, CHARTYPE}}},
    {QDB_VOLUME, kDupsCompressed, false, 1, {{376, 16, CHARTYPE}}},
    {QDB_ARCHIVE, kUnique, true, 1, {{0, 4, LONGTYPE}}},
    {QDB_ARCHIVE,
     kDupsCompressed,
     true,
     3,
     {{4, 4, LONGTYPE}, {24, 4, LONGTYPE}, {28, 4, LONGTYPE}}},
    {QDB_QMTPIECE, kUnique, true, 1, {{0, 4, LONGTYPE}}},
    {QDB_QMTPIECE, kDupsCompressed, true, 1, {{4, 64, STRINGTYPE}}},
    {QDB_QMTPIECE, kDupsCompressed, false, 1, {{548, 16, CHARTYPE}}},
    {QDB_WORKLIST, kUnique, true, 1, {{0, 4, LONGTYPE}}},
    {QDB_WORKLIST, kDups, true, 1, {{12, 4, LONGTYPE}}},
};

using kd::qdb::kByte;
using kd::qdb::kInt32;
using kd::qdb::kRaw;
using kd::qdb::kText;

// area is the offset in the item value and rec the offset in the record, so the same piece can
// describe both ends of a copy.
constexpr Piece I(short area, short rec)
{
    return {area, rec, kInt32, 4};
}
constexpr Piece T(short rec, short width)
{
    return {0, rec, kText, width};
}
constexpr Piece B(short rec)
{
    return {0, rec, kByte, 1};
}
// Raw bytes keep their order in both directions, unlike the integers of I().
constexpr Piece R(short area, short rec, short width)
{
    return {area, rec, kRaw, width};
}
// A key of -1 means that no key serves the item. key_len is how many leading bytes of the key the
// item fills.
constexpr ItemUse U1(int item, Piece p, int key = -1, int key_len = 0)
{
    return {item, 1, {p, {}, {}}, key, key_len};
}
constexpr ItemUse U2(int item, Piece a, Piece b, int key = -1, int key_len = 0)
{
    return {item, 2, {a, b, {}}, key, key_len};
}

// Items can share a key by filling more or less of it. Key 1 is the text at 4 and the integer at
// 100: item 1 gives just the text, 32 bytes, while item 17 gives both, 32 + 4 = 36.
const ItemUse volume_items[] = {
    U1(0, I(0, 0), 0, 4),
    U1(1, T(4, 32), 1, 32),
    U1(2, T(36, 32), 2, 32),
    U1(3, T(68, 32)),
    U1(4, I(0, 100)),
    U1(5, I(0, 104)),
    U1(6, I(0, 108)),
    U1(7, I(0, 112)),
    U1(8, I(0, 116)),
    U2(9, I(0, 392), I(4, 396)),
    U1(12, I(0, 260)),
    U2(17, T(4, 32), I(32, 100), 1, 36),
    U1(20, B(174)),
    U1(28, T(180, 25), 6, 25),
    U1(29, I(0, 176)),
    U1(30, I(0, 212)),
    U1(31, B(175)),
    U1(32, T(216, 22)),
    U1(34, B(256)),
    U1(37, R(0, 280, 16), 3, 16),
    U1(38, R(0, 296, 16), 4, 16),
    U1(39, R(0, 312, 16), 5, 16),
    U1(40, I(0, 332)),
    U1(41, R(0, 264, 16), 10, 16),
    U1(42, I(0, 328)),
    U2(43, R(0, 264, 64), I(64, 328)),
    U1(45, I(0, 336), 7, 4),
    U1(46, R(0, 240, 16), 8, 16),
    U2(47, I(0, 400), I(4, 404)),
    U1(48, R(0, 344, 16), 9, 16),
    U1(49, I(0, 360)),
    U1(50, I(0, 364)),
    U1(51, I(0, 372)),
    U1(52, I(0, 368)),
    U1(53, R(0, 376, 16), 11, 16),
};

// Items 10, 18 and 19 fill one, two and three integers of the same key 1, hence the lengths 4, 8
// and 12. Item 15 is a 16-bit field in the record, so its piece is 2 wide, although its value form
// is a 4-byte integer.
const ItemUse archive_items[] = {
    U1(0, I(0, 0), 0, 4),
    U1(4, I(0, 8)),
    U1(5, I(0, 12)),
    U1(10, I(0, 4), 1, 4),
    U2(11, I(0, 228), I(4, 232)),
    U1(12, I(0, 20)),
    U1(13, I(0, 24)),
    U1(14, I(0, 28)),
    U1(15, {0, 36, kInt32, 2}),
    U1(16, I(0, 32)),
    U2(18, I(0, 4), I(4, 24), 1, 8),
    {19, 3, {I(0, 4), I(4, 24), I(8, 28)}, 1, 12},
    U2(54, I(0, 228), I(4, 232)),
};

// Item 33 is up to 513 bytes wide, but its key covers the first 64, so two texts that differ only
// after that have equal keys.
const ItemUse qmtpiece_items[] = {
    U1(0, I(0, 0), 0, 4),
    U1(33, T(4, 513), 1, 64),
    U1(44, R(0, 548, 16), 2, 16),
};

const ItemUse worklist_items[] = {
    U1(0, I(0, 0), 0, 4),
    U1(27, I(0, 12), 1, 4),
};

/* The value form of an item in its area: up to three pieces (the record
 * offsets of a form are unused). */
struct Form {
    int pieces;
    Piece piece[3];
};

// Starts from the commonest form, a single 4-byte integer, and lets the cases replace it. Forms
// must agree with the area offsets in the item tables, because both describe the same value. The
// return value alone tells whether the item is valid; f is filled either way.
bool item_form(int item, Form *f)
{
    *f = Form{1, {I(0, 0), {}, {}}};
    switch (item) {
    case 1:
    case 2:
    case 3:
    case 22:
        f->piece[0] = T(0, 32);
        return true;
    case 21:
        f->piece[0] = T(0, 128);
        return true;
    case 28:
        f->piece[0] = T(0, 25);
        return true;
    case 32:
        f->piece[0] = T(0, 22);
        return true;
    case 33:
        f->piece[0] = T(0, 513);
        return true;
    // A 32-byte text with an integer straight after it, at 32, as in the volume row for item 17.
    case 17:
        *f = Form{2, {T(0, 32), I(32, 0), {}}};
        return true;
    case 9:
    case 11:
    case 18:
    case 47:
    case 54:
        *f = Form{2, {I(0, 0), I(4, 0), {}}};
        return true;
    case 19:
        *f = Form{3, {I(0, 0), I(4, 0), I(8, 0)}};
        return true;
    case 20:
    case 31:
    case 34:
        f->piece[0] = B(0);
        return true;
    case 37:
    case 38:
    case 39:
    case 41:
    case 44:
    case 46:
    case 48:
    case 53:
        f->piece[0] = R(0, 0, 16);
        return true;
    case 43:
        *f = Form{2, {R(0, 0, 64), I(64, 0), {}}};
        return true;
    // These two numbers lie outside the default rule and have no value form, so converting them
    // fails.
    case 35:
    case 36:
        return false;
    default:
        // Any other number in range is a single integer; a negative one or one above QDB_ITEM_MAX
        // is refused.
        return item >= 0 && item <= QDB_ITEM_MAX;
    }
}

enum class Direction { to_stored, to_host };

// Builds the value in a local copy and writes out only at the end, so in and out may be the same
// object. Bytes that no piece covers come out as zero, and on failure the whole of out is zero and
// the result is 0.
int convert_item(int item, const qdb_item_value *in, qdb_item_value *out, Direction d)
{
    Form f;
    qdb_item_value result;
    std::memset(&result, 0, sizeof result);
    bool ok = item_form(item, &f);
    for (int i = 0; ok && i < f.pieces; ++i) {
        const Piece &p = f.piece[i];
        const unsigned char *src = in->bytes + p.area;
        unsigned char *dst = result.bytes + p.area;
        switch (p.kind) {
        case kInt32:
            if (d == Direction::to_stored) {
                // Copied through a local because the piece may not be aligned for an integer. A
                // host value of 258 is stored as the bytes 00 00 01 02.
                int32_t v;
                std::memcpy(&v, src, 4);
                kd::qdb::put_be32(dst, uint32_t(v));
            } else {
                int32_t v = int32_t(kd::qdb::get_be32(src));
                std::memcpy(dst, &v, 4);
            }
            break;
        case kText: {
            // The search stops at the width, so a text without a NUL is never read past its piece.
            // A result equal to the width means that no NUL was found.
            size_t len = strnlen(reinterpret_cast<const char *>(src), size_t(p.width));
            if (len == size_t(p.width)) {
                /* A host text is cut; a stored one must carry its NUL. */
                if (d == Direction::to_host) ok = false;
                // Leaves the last byte for the NUL: a host text of 32 characters in a 32-byte
                // piece is stored as its first 31.
                len = size_t(p.width) - 1;
            }
            // Copies the characters only. The NUL and the padding after it are the zeros set at
            // the start, so nothing that followed the text in the input is carried along.
            std::memcpy(dst, src, len);
            break;
        }
        case kByte:
        case kRaw:
            std::memcpy(dst, src, size_t(p.width));
            break;
        }
    }
    if (!ok) std::memset(&result, 0, sizeof result);
    std::memcpy(out, &result, sizeof result);
    return ok ? 1 : 0;
}

/* Converts the listed 32-bit words and 16-bit fields of a record that lie
 * within len. */
void swap32(unsigned char *rec, int len, int offset, bool to_stored)
{
    // A field that does not lie wholly within len is skipped, which lets one list of offsets serve
    // long and short records.
    if (offset + 4 > len) return;
    if (to_stored) {
        uint32_t v;
        std::memcpy(&v, rec + offset, 4);
        // v already holds the old value, so the same four bytes can be overwritten.
        kd::qdb::put_be32(rec + offset, v);
    } else {
        uint32_t v = kd::qdb::get_be32(rec + offset);
        std::memcpy(rec + offset, &v, 4);
    }
}

void swap16(unsigned char *rec, int len, int offset, bool to_stored)
{
    if (offset + 2 > len) return;
    if (to_stored) {
        uint16_t v;
        std::memcpy(&v, rec + offset, 2);
        // High byte first: 0x1234 is stored as 12 34.
        rec[offset] = uint8_t(v >> 8);
        rec[offset + 1] = uint8_t(v);
    } else {
        uint16_t v = uint16_t(rec[offset] << 8 | rec[offset + 1]);
        std::memcpy(rec + offset, &v, 2);
    }
}

// Works in place and keeps no mark of the current form. On a little-endian host a second call in
// the same direction turns the fields back, so the caller must know which form it holds. Text and
// raw fields are left as they are.
int convert_record(int type, void *record, int len, bool to_stored)
{
    const Layout *l = kd::qdb::layout(type);
    // Checked before any byte changes, so a refused record is untouched.
    if (l == nullptr || record == nullptr || len < l->shortest) return 0;
    auto *rec = static_cast<unsigned char *>(record);
    auto w = [&](int offset) { swap32(rec, len, offset, to_stored); };
    auto h = [&](int offset) { swap16(rec, len, offset, to_stored); };
    switch (type) {
    case QDB_VOLUME:
        w(0);
        // Eight integers, at 100, 104 and so on up to 128.
        for (int o = 100; o < 132; o += 4)
            w(o);
        w(136);
        h(172);
        // These fields are converted just in a record of full length. In a shorter one they stay
        // as they are, even where an offset would fall within len.
        if (len >= QDB_VOLUME_LEN) {
            for (int o :
                 {176, 212, 260, 328, 332, 336, 340, 360, 364, 368, 372, 392, 396, 400, 404})
                w(o);
        }
        break;
    case QDB_ARCHIVE:
        for (int o = 0; o < 36; o += 4)
            w(o);
        h(36);
        h(38);
        // Needs no length test of its own: in a short record swap32 skips those that do not fit.
        for (int o : {220, 224, 228, 232})
            w(o);
        break;
    case QDB_QMTPIECE:
        w(0);
        w(528);
        w(564);
        break;
    case QDB_WORKLIST:
        w(0);
        // Four 16-bit fields, at 4, 6, 8 and 10; the integers follow from 12.
        for (int o = 4; o < 12; o += 2)
            h(o);
        for (int o = 12; o < 32; o += 4)
            w(o);
        for (int o : {356, 360, 368, 376, 380, 388})
            w(o);
        h(374);
        break;
    }
    return 1;
}

} // namespace

kd::qdb::State *kd::qdb::state()
{
    return QdbModule::state();
}

const Layout *kd::qdb::layout(int type)
{
    for (const Layout &l : layouts)
        if (l.type == type) return &l;
    return nullptr;
}

void kd::qdb::fill_key_description(int type, is_file_desc *desc)
{
    // Zeroes the key count and the unused key parts, which the loop below relies on.
    std::memset(desc, 0, sizeof *desc);
    const Layout *l = layout(type);
    desc->min_reclen = l->shortest;
    desc->create_reclen = l->length;
    for (const KeyRow &row : key_rows) {
        if (row.type != type) continue;
        // Taking the next free entry for each matching row is what turns the order of key_rows
        // into key numbers.
        is_key_entry &e = desc->keys[desc->key_count++];
        e.key.k_flags = row.flags;
        e.key.k_nparts = short(row.parts);
        for (int i = 0; i < row.parts; ++i)
            e.key.k_part[i] = {row.part[i].start, row.part[i].length, row.part[i].type};
        e.key_status = row.required ? IS_KEY_REQUIRED : 0;
    }
}

// The same item can lie elsewhere in another table: item 4 is at offset 100 in a volume and at 8
// in an archive. Null means that this table does not have the item.
const ItemUse *kd::qdb::item_use(int type, int item)
{
    auto find = [item](const ItemUse *first, const ItemUse *last) -> const ItemUse * {
        for (const ItemUse *u = first; u != last; ++u)
            if (u->item == item) return u;
        return nullptr;
    };
    switch (type) {
    case QDB_VOLUME:
        return find(std::begin(volume_items), std::end(volume_items));
    case QDB_ARCHIVE:
        return find(std::begin(archive_items), std::end(archive_items));
    case QDB_QMTPIECE:
        return find(std::begin(qmtpiece_items), std::end(qmtpiece_items));
    case QDB_WORKLIST:
        return find(std::begin(worklist_items), std::end(worklist_items));
    default:
        return nullptr;
    }
}

void kd::qdb::TableDeleter::operator()(qdb_table *t) const
{
    // The table is closed while the object is still whole; then its destructor is run by hand,
    // because the memory goes back through mm__free with its tag and not through delete.
    close_table(t);
    t->~qdb_table();
    mm__free(kd::qdb::kEntryTag, t);
}

int qdb__init(void)
{
    // The modules used here are started first and the error table is registered last, once
    // er__init has run.
    return QdbModule::init([](kd::qdb::State &) {
        er__init();
        fs__init();
        mm__init();
        ti__init();
        trc__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        qor__init();
        qda__init();
        nd__init();
        ns__init();
        uu__init();
        is__init();
        er__register("DV.qdb", "KD database mgr", error_table);
    });
}

void qdb__term(void)
{
    QdbModule::term([](kd::qdb::State &s) {
        // Cached entries and handles go first, while the file, memory and trace modules they may
        // need are still up. The calls after that mirror the order in qdb__init, so a module stops
        // before those started ahead of it.
        s.cache.clear();
        kd::qdb::drop_handles(s);
        is__term();
        uu__term();
        ns__term();
        nd__term();
        qda__term();
        qor__term();
        cvu__term();
        cvd__term();
        cvcf__term();
        trc__term();
        ti__term();
        mm__term();
        fs__term();
        er__term();
    });
}

// Returns 1 when the record was converted and 0 when it was refused.
int qdb__hton_obj(int type, void *record, int len)
{
    return convert_record(type, record, len, true);
}

int qdb__ntoh_obj(int type, void *record, int len)
{
    return convert_record(type, record, len, false);
}

int qdb__hton_item(int item, const qdb_item_value *in, qdb_item_value *out)
{
    return convert_item(item, in, out, Direction::to_stored);
}

// Unlike the opposite direction, this can fail on the content: a text that fills its piece without
// a NUL gives 0 and a zeroed out.
int qdb__ntoh_item(int item, const qdb_item_value *in, qdb_item_value *out)
{
    return convert_item(item, in, out, Direction::to_host);
}

// Accepts the listed words only, in lowercase and in full: "vol" gives QDB_VOLUME, but "Vol" and
// "volu" give 0. On 0, also for a null text, type is not written.
int qdb__text_to_otype(const char *text, int *type)
{
    static const struct {
        const char *name;
        int type;
    } names[] = {
        {"v", QDB_VOLUME},          {"vol", QDB_VOLUME},      {"volume", QDB_VOLUME},
        {"volumes", QDB_VOLUME},    {"a", QDB_ARCHIVE},       {"arc", QDB_ARCHIVE},
        {"arch", QDB_ARCHIVE},      {"archive", QDB_ARCHIVE}, {"archives", QDB_ARCHIVE},
        {"w", QDB_WORKLIST},        {"wl", QDB_WORKLIST},     {"work", QDB_WORKLIST},
        {"worklist", QDB_WORKLIST}, {"p", QDB_QMTPIECE},      {"piece", QDB_QMTPIECE},
        {"qmtpiece", QDB_QMTPIECE}, {"qmt", QDB_QMTPIECE},
    };
    if (text == nullptr) return 0;
    for (const auto &n : names) {
        if (std::strcmp(text, n.name) == 0) {
            *type = n.type;
            return 1;
        }
    }
    return 0;
}
