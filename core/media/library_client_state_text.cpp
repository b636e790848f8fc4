/* The library client's text of one element state: the element's name from
 * the handle's counts and layout, and a description of what it holds. */
#include "core/media/internal/library_client_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/media/library_manager.h"
#include "platform/errors/errors.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

using kd::qlm::fail;

namespace
{

// Turns a flat element number and its state into two strings. The number is first resolved to an
// element type and a position by walking the handle's per-type counts, so counts and info are
// requested before anything is read from the handle. Slots are then named by the library's layout,
// other elements by a short word and a number. The description grows as a comma-separated list in
// a fixed order, with catalog details of the volume added when a catalog is given. An error status
// in the state replaces that list.
constexpr char kLetters[] = "ABCEFG";
constexpr int kChangerErrors = 0x20008200;

// Slot numbers start at 1. With kind 8, 17 gives B1 and 116 gives G20. With ten rows to a column,
// 11 gives B01, since rows are padded to two digits there. A zero row count leaves the plain
// number.
std::string slot_name(const qlm_handle *h, uint32_t n)
{
    char text[32];
    uint32_t r = h->layout[0];
    int kind = h->info[29];
    if (r == 0) {
        std::snprintf(text, sizeof text, "%u", n);
    } else if (kind == 8 && n >= 1 && n <= 116) {
        if (n <= 16)
            std::snprintf(text, sizeof text, "A%u", n);
        else
            std::snprintf(text, sizeof text, "%c%u", kLetters[1 + (n - 17) / 20],
                          (n - 17) % 20 + 1);
    } else {
        // Libraries of kind 32 skip eight slot addresses after 230.
        if (kind == 32 && n >= 231) n += 8;
        std::snprintf(text, sizeof text, "%c%.02u", char('A' + (n - 1) / r), (n - 1) % r + 1);
    }
    return text;
}

void add(std::string &d, const std::string &word)
{
    if (!d.empty()) d += ", ";
    d += word;
}

constexpr int kVolVsExpire = kd::qdb::volume_record::kVsExpireAt;
constexpr int kVolContentMgd = kd::qdb::volume_record::kContentManagedAt;
// Expiry values from here upward read as "never expires".
constexpr int32_t kNever = 2147310847;

// The fields sit at byte offsets in a raw record, so the copy avoids a misaligned read.
uint32_t word_at(const unsigned char *r, int at)
{
    uint32_t v = 0;
    std::memcpy(&v, r + at, 4);
    return v;
}

// What the catalog says of volume oid: its space and how long it is kept.
// A record that cannot be read adds nothing.
void add_catalog(std::string &d, qdb_rhandle *catalog, uint32_t oid)
{
    unsigned char r[QDB_VOLUME_LEN + 168] = {};
    int len = 0, e = 0;
    // The read error stays in the local e, so the caller still gets its text and a successful
    // return.
    if (!qdb__read_object(catalog, QDB_VOLUME, int32_t(oid), r, int(sizeof r), &len, &e) ||
        len < QDB_VOL_VOL_SIZE)
        return;
    // The size is stored as two words, low first: high 1 and low 0 give 4294967296 kb.
    uint32_t low = word_at(r, QDB_VOL_KB_REMAINING), high = word_at(r, QDB_VOL_KB_REMAINING + 4);
    // With the high word marked unknown, a low word of 1 means full, and other low values add
    // nothing.
    if (high == QDB_KB_UNKNOWN && low == 1)
        add(d, "full");
    else if (high != QDB_KB_UNKNOWN)
        add(d, std::to_string((uint64_t(high) << 32) | low) + " kb remaining");
    int32_t expire = int32_t(word_at(r, kVolVsExpire));
    // This test comes first because a content-managed volume is described without its expiry time.
    if (r[kVolContentMgd] == 'C') {
        add(d, "content manages reuse");
    } else if (expire <= int32_t(time(nullptr))) {
        add(d, "expired");
    } else if (expire < kNever) {
        time_t t = expire;
        struct tm tm {
        };
        localtime_r(&t, &tm);
        char text[96];
        // tm_year counts from 1900 and tm_mon from 0. The time shown is local.
        std::snprintf(text, sizeof text, "expires %04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        add(d, text);
    } else {
        add(d, "never expires");
    }
}

} // namespace

// The caller supplies 64 bytes for name and LM_STATE_TEXT_SIZE for desc. Both stay untouched if
// the handle, its counts or its info can't be had; later failures leave them empty.
int qlm__state_to_text(int index, const lm_element_state *s, int element, char *name, char *desc,
                       int flags, const void *catalog, int *err)
{
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    if (!h->counts_valid && !qlm__counts(index, nullptr, err)) return 0;
    if (!h->info_valid && !qlm__info(index, nullptr, err)) return 0;
    name[0] = desc[0] = 0;
    static const char *const kinds[] = {"mte", nullptr, "iee", "dte"};
    uint32_t at = uint32_t(element);
    int type = 0;
    // With counts 1, 100, 2 and 4, element 102 loses 1 and then 100, leaving type 2 at position 1,
    // which is named "iee2".
    while (type < 4 && at >= h->counts[type]) {
        at -= h->counts[type];
        ++type;
    }
    // A negative element became a huge unsigned number above, so the signed original is tested
    // here.
    if (element < 0 || type == 4) return fail(err, LM_ERR_BAD_ELEMENT);
    if ((type == LM_MTE && h->layout[2]) || (type == LM_IEE && h->layout[3]))
        return fail(err, QLM_ERR_NOT_ADDRESSABLE);
    std::string n;
    if (type == LM_SE)
        n = slot_name(h, at + 1);
    else if (h->counts[type] == 1)
        n = kinds[type];
    else
        n = std::string(kinds[type]) + std::to_string(at + 1);
    std::snprintf(name, 64, "%s", n.c_str());

    std::string d;
    int status = (s->flags & LM_ES_STATUS_MASK) >> LM_ES_STATUS_SHIFT;
    if (status != 0) {
        // The text may be null, and a std::string can't be built from a null pointer.
        const char *t = er__get_error(kChangerErrors + status);
        d = std::string("getting state: ") + (t != nullptr ? t : "");
    } else {
        if (s->flags & LM_ES_VACANT)
            d = "vacant";
        else if (s->volume_id[0] != 0)
            d = std::string("volume ") + s->volume_id;
        else if (s->flags & LM_ES_UNLABELED)
            d = "unlabeled";
        if (s->barcode[0] != 0) add(d, std::string("barcode ") + s->barcode);
        // No comma here, so the remark attaches to the item before it, as in "barcode X1
        // (questionable)".
        if (s->flags & LM_ES_BCQ) d += d.empty() ? "(questionable)" : " (questionable)";
        // The flag decides how u is read: as cleaning counts here, as an object id in the other
        // branch.
        if (s->flags & LM_ES_CLEANING) {
            int uses = s->u.clean.uses, most = s->u.clean.max_uses;
            if (!d.empty()) d += ", ";
            char t[96];
            // 1 use of 20 gives "cleaning tape: 1 use, 19 remaining".
            std::snprintf(t, sizeof t, "%s: %d use%s, %s remaining", "cleaning tape", uses,
                          uses == 1 ? "" : "s",
                          uses == most ? "none" : std::to_string(most - uses).c_str());
            d += t;
        } else {
            if ((flags & QLM_STT_OID) && s->u.oid != 0) add(d, "oid " + std::to_string(s->u.oid));
            // The catalog lookup doesn't depend on QLM_STT_OID, which controls only whether the
            // number is printed.
            if (catalog != nullptr && s->u.oid != 0)
                add_catalog(d, static_cast<qdb_rhandle *>(const_cast<void *>(catalog)), s->u.oid);
        }
        if (s->lastse != 0) add(d, "lastse " + slot_name(h, s->lastse));
        if (s->scratch_pool != 0) add(d, "scratch pool " + std::to_string(s->scratch_pool));
        if (s->mediainfo != 0) {
            std::string m;
            static const char *const bits[] = {"none", "not hw encryptable", "hw encryptable"};
            // Set bits are joined with a bar: 6 gives "not hw encryptable|hw encryptable".
            for (int b = 0; b < 3; ++b)
                if (s->mediainfo & (1u << b)) m += (m.empty() ? "" : "|") + std::string(bits[b]);
            add(d, "mediainfo " + m);
        }
        // Vacancy would have left text in d, so an empty d means nothing more is known of the
        // contents.
        if (d.empty()) d = "occupied";
    }
    std::snprintf(desc, LM_STATE_TEXT_SIZE, "%s", d.c_str());
    *err = 0;
    return 1;
}
