// Volume selection: the robot daemon chooses a cartridge for a drive from
// one inventory, tests it against the catalog like the device manager's
// own scan, and reserves it; loading and mounting stay with the caller.
#include "core/media/internal/library_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"
#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace
{

using namespace kd::lm;

// scan runs these passes in order, starting with the cartridges most is known about. Pass 1 wants
// an oid and a volume id in the inventory entry. Pass 2 wants an oid whose catalog record has a
// volume id or a media family. Pass 3 takes entries without a volume id and does not ask the
// catalog.
constexpr int kPasses = 3;
// Byte offsets into the packed request record. The 16 bytes before kOffFlags hold the drive's
// uuid, and numbers are 4 bytes in network order.
constexpr int kOffFlags = 16, kOffVtype = 20, kOffVid = 24, kOffCreate = 56, kOffFamily = 60;
constexpr int kOffRetCount = 88, kOffRetUnit = 92, kOffSizeLow = 96, kOffSizeHigh = 100;
constexpr int kOffPool = 104, kOffAttr = 108;
// Neither of these says anything about the volume, so it may be tried again.
constexpr int kErrNoRecord = 0x2000963d;
constexpr int kErrCatalogGone = 0x20008a06;

uint32_t u32(const unsigned char *r, int at)
{
    // Copied rather than read through a cast, since the record is plain bytes and need not be
    // aligned for a 32-bit load.
    uint32_t v = 0;
    std::memcpy(&v, r + at, 4);
    return ntohl(v);
}

// A text field of the record; one without its NUL is cut short rather
// than read past.
void text(char *to, size_t room, const unsigned char *r, int at, size_t width)
{
    size_t n = strnlen(reinterpret_cast<const char *>(r + at), width);
    // room counts the terminating NUL, so a field that fills the target loses its last character
    // instead of overrunning it.
    if (n >= room) n = room - 1;
    std::memcpy(to, r + at, n);
    to[n] = '\0';
}

// Unpacks the record into the option that both lm_scan_mreq and the catalog test work from.
// Nothing is range checked here; lm_scan_mreq checks vtype.
qdv_mount_vopt option(const unsigned char *r)
{
    qdv_mount_vopt o{};
    o.vtype = int32_t(u32(r, kOffVtype));
    text(o.volume_id, sizeof o.volume_id, r, kOffVid, 32);
    o.vs_create_time = int32_t(u32(r, kOffCreate));
    text(o.media_family, sizeof o.media_family, r, kOffFamily, 25);
    o.retention_count = int32_t(u32(r, kOffRetCount));
    o.retention_unit = int32_t(u32(r, kOffRetUnit));
    // The size travels as two halves and counts only for an overwrite; for other types it stays 0.
    // A high half of 1 and a low half of 5 give 4294967301.
    if (o.vtype == QDV_VT_OVERWRITE)
        o.size_kb = int64_t((uint64_t(u32(r, kOffSizeHigh)) << 32) | u32(r, kOffSizeLow));
    o.scratch_pool_id = int32_t(u32(r, kOffPool));
    o.media_attr = u32(r, kOffAttr);
    return o;
}

// Element numbers start at 1 and the most significant bit of a word comes first: n = 1 tests
// 0x80000000 of word 0, n = 34 tests 0x40000000 of word 1. Numbers past the end of the bitmap
// count as not listed. n must not be 0, as n - 1 would wrap.
bool in_use_list(const std::vector<uint32_t> &bitmap, uint32_t n)
{
    size_t word = size_t(n - 1) / 32;
    return word < bitmap.size() && (bitmap[word] & (0x80000000u >> ((n - 1) % 32))) != 0;
}

// What one search step works with.
struct Search {
    lm_session *session = nullptr;
    const unsigned char *record = nullptr;
    qdv_mount_vopt vopt{};
    lm_mreq_summary summary{};
    // Where the search stands: pass, last element tried, items already turned down and the element
    // reserved last. It is read before the search and written back after it, so that a later call
    // can resume.
    qdv_amh_state amh{};
    qdb_rhandle *db = nullptr;
    lm_element_state *inventory = nullptr;
    int count = 0;
    lm_counts counts{};
    bool barcodes_required = false;
    // Bitmap of the elements this library may use, in the layout in_use_list reads.
    std::vector<uint32_t> uselist;
    int qdv_flags = 0;

    // The inventory array holds the LM_MTE entries first and the LM_SE entries after them. With 2
    // LM_MTE entries, element 3 is at index 2 + 3 - 1 = 4. The result is null for a number out of
    // range or past the entries actually returned.
    const lm_element_state *se_state(uint32_t j) const
    {
        size_t at = size_t(counts.counts[LM_MTE]) + j - 1;
        return j >= 1 && j <= counts.counts[LM_SE] && at < size_t(count) ? &inventory[at] : nullptr;
    }
};

// The candidate test's lines go back to the client with the reply, marked
// as the library manager's.
void criteria_line(const char *line)
{
    // The first 5 characters are the "(mmr)" prefix, which is replaced; other lines pass
    // unchanged.
    if (std::strncmp(line, "(mmr)", 5) == 0)
        ulog(1, "(lm_mmr)%s", line + 5);
    else
        ulog(1, "%s", line);
}

// Whether element j is passed over in pass; the catalog's reasons are
// remembered in the state so that a resumed search does not ask again.
bool skip(Search &s, int pass, uint32_t j)
{
    const lm_element_state *e = s.se_state(j);
    if (e == nullptr) {
        ulog(1, "(lm_amh)  %3d lm_get_el_p failed - %s\n", int(j), err_text(LM_ERR_BAD_ELEMENT));
        return true;
    }
    // The tests down to the catalog read need only the inventory entry and the search state, so
    // most unsuitable elements cost no database access.
    if (!(e->flags & LM_ES_VALID)) return ulog(1, "(lm_amh)  %3d not valid\n", int(j)), true;
    if (e->flags & LM_ES_VACANT) return ulog(1, "(lm_amh)  %3d vacant\n", int(j)), true;
    if (e->flags & LM_ES_CLEANING) return ulog(1, "(lm_amh)  %3d cleaning tape\n", int(j)), true;
    if (s.barcodes_required && e->barcode[0] == '\0')
        return ulog(1, "(lm_amh)  %3d no barcode\n", int(j)), true;
    // hw_test is cleared from the second mediainfo pass on, so an element turned down here gets
    // another chance in that pass.
    if (s.summary.hw_test && (e->mediainfo & 0x2))
        return ulog(1, "(lm_amh)  %3d does not support hw encryption\n", int(j)), true;
    // Remembered items count only when the request names no volume. With a volume id given, an
    // element turned down earlier is tested again in each pass that reaches it.
    if (s.summary.no_volume_id) {
        if (e->u.oid != 0 &&
            qdv__find_item_in_state(&s.amh, QDV_AMH_ITEM_OID, int32_t(e->u.oid)) != nullptr)
            return ulog(1, "(lm_amh)  %3d oid %d already considered\n", int(j), int(e->u.oid)),
                   true;
        if (qdv__find_item_in_state(&s.amh, QDV_AMH_ITEM_SE, int32_t(j)) != nullptr)
            return ulog(1, "(lm_amh)  %3d se already considered\n", int(j)), true;
    }
    // Pass 3 decides on the inventory entry alone and returns before the oid and catalog tests
    // below, so an entry without an oid can be chosen here.
    if (pass == 3) {
        // A request with pool id 0 accepts an element from any pool, since the comparison is made
        // only for a nonzero id.
        if (s.summary.scratch_pool_id != 0 && e->scratch_pool != uint32_t(s.summary.scratch_pool_id))
            return ulog(1, "(lm_amh)  %3d has pool id of %u, looking for %d\n", int(j),
                        e->scratch_pool, int(s.summary.scratch_pool_id)),
                   true;
        if (e->volume_id[0] != '\0') return ulog(1, "(lm_amh)  %3d not unlabeled\n", int(j)), true;
        return false;
    }
    // In passes 1 and 2 a cartridge that belongs to a scratch pool is left alone; only pass 3 can
    // hand it out.
    if (e->scratch_pool != 0)
        return ulog(1, "(lm_amh)  %3d in scratch pool %u\n", int(j), e->scratch_pool), true;
    // Without an oid there is no catalog record to read. This is logged in pass 1 only, as pass 2
    // would repeat the same line for the same element.
    if (e->u.oid == 0) {
        if (pass == 1) ulog(1, "(lm_amh)  %3d no oid\n", int(j));
        return true;
    }
    // Pass 2 drops this condition and looks for the label in the catalog record instead.
    if (pass == 1 && e->volume_id[0] == '\0') return ulog(1, "(lm_amh)  %3d no vid\n", int(j)), true;
    unsigned char volume[QDB_VOLUME_LEN + 168] = {};
    int len = 0, e2 = 0;
    if (!qdb__read_object(s.db, QDB_VOLUME, int32_t(e->u.oid), volume, int(sizeof volume), &len,
                          &e2)) {
        ulog(1, "(lm_amh)  can't read db object for %d - %s\n", int(e->u.oid), err_text(e2));
        return true;
    }
    const char *vid = reinterpret_cast<const char *>(volume + QDB_VOL_VOLUME_ID);
    const char *family = reinterpret_cast<const char *>(volume + QDB_VOL_MEDIA_FAMILY);
    // An oid alone is not enough in pass 2: a record with neither volume id nor family describes
    // an unlabeled volume, which is left to pass 3.
    if (pass == 2 && vid[0] == '\0' && family[0] == '\0') {
        ulog(1, "(lm_amh)  %3d oid %d doesn't meet mount requirements - unlabeled\n", int(j),
             int(e->u.oid));
        return true;
    }
    qdv_mount_req req{1, &s.vopt};
    // The sink is swapped only around the criteria call and must be put back before any return, or
    // later trace lines from elsewhere would also go through criteria_line.
    kd::qdv::TraceSink before = kd::qdv::set_trace_sink(criteria_line);
    int passed = qdv__volume_criteria(QDV_TRACE | QDV_CRIT_LM, s.summary.hw_test ? QDV_HW_TEST : 0,
                                      s.db, &req, volume, &e2);
    kd::qdv::set_trace_sink(before);
    if (!passed) {
        ulog(1, "(lm_amh)  %3d oid %d doesn't meet mount requirements - %s\n", int(j),
             int(e->u.oid), err_text(e2));
        int e3 = 0;
        // Only a verdict on the volume itself is remembered. After one of the two excepted errors
        // the oid stays out of the state and can be tried again. If adding the item fails, the
        // error is dropped and the oid is merely tested again later.
        if (e2 != kErrNoRecord && e2 != kErrCatalogGone)
            qdv__add_item_to_state(&s.amh, QDV_AMH_ITEM_OID, int32_t(e->u.oid), 1, &e3);
        return true;
    }
    return false;
}

// The passes of step 8; 1 with *se and *state set when an element was
// chosen and reserved.
int scan(Search &s, uint32_t *se, lm_element_state *state, int *err)
{
    qdv_amh_state &a = s.amh;
    // The counters live in the state, not in locals, so a resumed search enters these loops where
    // the last one left them. Once every pass has ended, mediainfo_pass is above mediainfo_loops
    // and a resume from there reports no match at once.
    while (a.mediainfo_pass <= a.mediainfo_loops) {
        // The summary is rebuilt for each call with hw_test set from the request, so it must be
        // cleared again here when a resume starts in a later mediainfo pass.
        if (a.mediainfo_pass > 1) s.summary.hw_test = 0;
        while (a.pass <= kPasses) {
            ulog(1, "(lm_amh)  beginning pass %d, mediainfo pass %d at %s\n", int(a.pass),
                 int(a.mediainfo_pass), kd::qdv::now_text());
            // With last_se_checked at 7 the search goes on at element 8; 0 starts from the first.
            for (uint32_t j = uint32_t(a.last_se_checked) + 1; j <= s.counts.counts[LM_SE]; ++j) {
                // Noted before the tests, so a resumed search moves on past this element whether
                // it was skipped, could not be reserved or was chosen.
                a.last_se_checked = int32_t(j);
                if (!in_use_list(s.uselist, j) || skip(s, a.pass, j)) continue;
                // Releasing the element just reserved would hand out an
                // unreserved cartridge, and a number the library lacks (a
                // damaged state file) would fail a reservation that held.
                bool release = a.rls_eltype == QDV_AMH_ELTYPE_SE && a.rls_elnum >= 1 &&
                               uint32_t(a.rls_elnum) <= s.counts.counts[LM_SE] &&
                               uint32_t(a.rls_elnum) != j;
                int rel_type = release ? LM_SE : LM_NO_TYPE;
                int e = 0;
                // The element chosen last time is given up in the same call that reserves the new
                // one. A failure is no error for the search: the next element is tried, and
                // rls_elnum still names the old element.
                if (!lm__read_and_rsv(s.session, LM_SE, j, state, rel_type,
                                      release ? uint32_t(a.rls_elnum) : 0, &e)) {
                    ulog(1, "(lm_amh)  %3d cannot be reserved \n", int(j));
                    continue;
                }
                // Recorded so that the next resumed search knows which reservation to give up.
                a.rls_eltype = QDV_AMH_ELTYPE_SE;
                a.rls_elnum = int32_t(j);
                *se = j;
                return 1;
            }
            ulog(1, "(lm_amh)  end of pass %d at %s\n", int(a.pass), kd::qdv::now_text());
            ++a.pass;
            // Without the reset the next pass would start after the last element and find nothing.
            a.last_se_checked = 0;
        }
        ++a.mediainfo_pass;
        a.pass = 1;
        a.last_se_checked = 0;
    }
    // The element reserved by an earlier call is not released here; rls_elnum keeps naming it in
    // the state.
    ulog(1, "(lm_amh)  reporting no match in library\n");
    return fail(err, LM_ERR_NO_AUTOMOUNT_MATCH);
}

} // namespace

int lm_scan_mreq(const unsigned char *record, lm_mreq_summary *summary, int *err)
{
    *err = 0;
    // Cleared before the type check, so a rejected record leaves a summary of zeros.
    std::memset(summary, 0, sizeof *summary);
    uint32_t vtype = u32(record, kOffVtype);
    // The type is compared unsigned, so a negative value in the record is above the upper bound
    // and is refused too.
    if (vtype < QDV_VT_READ || vtype > QDV_VT_APPEND) return fail(err, LM_ERR_BAD_VOLUME_SPEC);
    qdv_mount_vopt o = option(record);
    summary->vs_create_time = o.vs_create_time;
    summary->size_kb = o.size_kb;
    summary->scratch_pool_id = o.scratch_pool_id;
    summary->writing = vtype != QDV_VT_READ;
    summary->overwriting = vtype == QDV_VT_OVERWRITE;
    summary->hw_encryption = summary->writing && (o.media_attr & QDV_MATTR_HW_ENCRYPTABLE) != 0;
    // Starts equal to hw_encryption, but only hw_test is dropped by scan later, while
    // hw_encryption keeps what was asked for.
    summary->hw_test = summary->hw_encryption;
    summary->no_volume_id = o.volume_id[0] == '\0';
    return 1;
}

int lm__select_volume(lm_session *session, const unsigned char *record, uint32_t *se,
                      lm_element_state *state, int *err)
{
    *err = 0;
    *se = 0;
    std::memset(state, 0, sizeof *state);
    Search s;
    s.session = session;
    s.record = record;
    s.vopt = option(record);
    uint32_t flags = u32(record, kOffFlags);
    s.qdv_flags = (flags & LM_VSEL_TRACE) ? QDV_TRACE : 0;
    uu_uuid net, drive;
    // The uuid at the head of the record is in network form and must be converted before it can
    // name the drive's automount state.
    std::memcpy(&net, record, sizeof net);
    uu__from_network(&drive, &net);

    if (!qdv__read_automh_state(s.qdv_flags, 1, &drive, &s.amh, err)) {
        ulog(7, "(lm_amh) failed to read automount state - %s\n", err_text(*err));
        return 0;
    }
    // The state holds a cached file from here on: every way out frees it.
    std::unique_ptr<qdv_amh_state, void (*)(qdv_amh_state *)> amh_guard(&s.amh,
                                                                       qdv__free_automh_state);
    if (!lm_scan_mreq(record, &s.summary, err)) {
        ulog(7, "(lm_amh)  lm_scan_mreq failed - %s\n", err_text(*err));
        return 0;
    }
    qdv_amh_state &a = s.amh;
    if (flags & LM_VSEL_RESUME)
        ulog(1,
             "(lm_amh) received resume flag. automount state pass - %d, last_se = %d "
             "mix_media_pass = %d, mixmedia_loop = %d, release elnum = %d",
             int(a.pass), int(a.last_se_checked), int(a.mediainfo_pass), int(a.mediainfo_loops),
             int(a.rls_elnum));
    if (!catalog_connect(&s.db, err)) {
        ulog(7, "(lm_amh) couldn't connect to database host - %s\n", err_text(*err));
        return 0;
    }
    std::unique_ptr<qdb_rhandle, void (*)(qdb_rhandle *)> db_guard(s.db, [](qdb_rhandle *db) {
        int e = 0;
        qdb__disconnect_db_host(db, &e);
    });
    // Starts empty and takes over the inventory only after lm__inq_inventory has succeeded.
    std::unique_ptr<lm_element_state, void (*)(lm_element_state *)> inv_guard(
        nullptr, [](lm_element_state *p) { mm__free("LMII", p); });

    if (!lm__inq_inventory(session, &s.inventory, &s.count, &s.counts, err)) {
        ulog(7, "(lm_amh) can't inq inventory - %s\n", err_text(*err));
        return 0;
    }
    inv_guard.reset(s.inventory);
    lm_info_block info;
    if (!lm__info(session, &info, err)) {
        ulog(7, "(lm_amh)  can't inq info - %s\n", err_text(*err));
        return 0;
    }
    const char *name = nullptr;
    int32_t required = 0;
    int type = 0, e = 0;
    // A failed query does not stop the selection: its error goes into e, and barcodes stay
    // optional.
    if (lm__inq_attr(session, LM_ATTR_BARCODES_REQUIRED, 0, &name, &required, int(sizeof required),
                     &type, &e))
        s.barcodes_required = required != 0;
    // A text that fills the whole array has no NUL, so it is refused before get_uselist_int could
    // read past the end.
    size_t ul_len = strnlen(info.use_list, sizeof info.use_list);
    if (ul_len > LM_USE_LIST_TEXT_MAX || ul_len == sizeof info.use_list ||
        !get_uselist_int(info.use_list, &s.uselist, err)) {
        // The length checks set no error themselves, so one is supplied here; an error from the
        // decoder is kept unless the text was too long.
        if (*err == 0 || ul_len > LM_USE_LIST_TEXT_MAX) *err = LM_ERR_BAD_USE_LIST;
        ulog(7, "(lm_amh)  couldn't decode use list - %s\n", err_text(*err));
        return 0;
    }

    // A fresh search begins at pass 1 whatever the state says; a resumed one keeps its pass unless
    // none was recorded.
    if (!(flags & LM_VSEL_RESUME) || a.pass == 0) a.pass = 1;
    // Only an append that asks for hardware encryption gets a second round, in which scan drops
    // the hardware test. An overwrite with the same attribute gets one round, so its test is never
    // relaxed.
    if (a.mediainfo_loops == 0)
        a.mediainfo_loops = s.vopt.vtype == QDV_VT_APPEND &&
                                    (s.vopt.media_attr & QDV_MATTR_HW_ENCRYPTABLE) != 0
                                ? 2
                                : 1;
    if (a.mediainfo_pass == 0) a.mediainfo_pass = 1;

    int ok = scan(s, se, state, err);
    amh_guard.release();
    // Written after a failed search too, so the turned down items and the position are kept. A
    // write error is only logged, because the reservation already made still stands.
    if (!qdv__write_automh_state(&drive, &s.amh, &e))
        ulog(7, "(lm_amh) Failed to write automount state - %s\n", err_text(e));
    return ok;
}
