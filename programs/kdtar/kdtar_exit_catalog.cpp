// The exit's work in the catalog: closing the section records this session
// wrote, their sizes, and the import of the session's index.
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace kd::qtar
{

namespace
{

// Flag of the last section of a backup image.
constexpr int32_t kLastSection = 0x10;

// The copy through memcpy lets the word sit at an offset that isn't aligned for an int32_t; a
// pointer cast would need that alignment. The bytes are taken in the host's own order.
int32_t read_word(const unsigned char *p)
{
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// False means the record could not be read, and finish_sections then stops marking further
// sections.
bool mark_last(qdb_rhandle *h, int32_t oid)
{
    unsigned char record[QDB_ARCHIVE_LEN];
    int len = 0, err = 0;
    // The record must reach past the whole flags word, so a short one is refused here before
    // read_word can pick up bytes that the read never filled.
    if (!qdb__read_object(h, QDB_ARCHIVE, oid, record, sizeof record, &len, &err) ||
        len < QDB_ARC_FLAGS + 4) {
        cverror("can't read backup section record for oid %d - %s\n", oid, er__get_error(err));
        return false;
    }
    // The new flags are the old ones with one bit added, so flags of 0x01 are stored as 0x11 and
    // the others keep their value.
    qdb_item_value v{};
    v.words[0] = read_word(record + QDB_ARC_FLAGS) | kLastSection;
    if (!qdb__update_object(h, QDB_ARCHIVE, oid, QDB_ITEM_FLAGS, &v, 0, &err))
        cverror("can't update backup section record for oid %d - %s\n", oid, er__get_error(err));
    return true;
}

void record_sizes(qdb_rhandle *h, const Session &s)
{
    // The loop pairs both lists by index, so they must be of equal length. A mismatch writes no
    // size at all, since a size could land on the wrong section.
    if (s.section_kb.empty() || s.section_kb.size() != s.sections.size()) {
        cvwarn("unable to update archive size due to missing per-section size info\n");
        return;
    }
    uint64_t before = 0;
    for (size_t i = 0; i < s.sections.size(); ++i) {
        // section_kb holds running totals, and the difference to the previous one is the section's
        // own size. Totals of 100 and 250 give sections of 100 and 150 KB.
        uint64_t kb = s.section_kb[i] - before;
        before = s.section_kb[i];
        qdb_item_value v{};
        // The catalog keeps a 64-bit counter low word first.
        v.words[0] = static_cast<int32_t>(kb & 0xFFFFFFFFu);
        v.words[1] = static_cast<int32_t>(kb >> 32);
        int err = 0;
        if (!h || !qdb__update_object(h, QDB_ARCHIVE, s.sections[i].section_oid,
                                      QDB_ITEM_IMAGE_KB64, &v, 0, &err))
            cvwarn("can't update backup section record for oid %d - %s\n",
                   s.sections[i].section_oid, er__get_error(err));
    }
}

} // namespace

// An incomplete session writes no flags or sizes to the catalog, but it still takes over the last
// volume and clears the section list.
void finish_sections(Session &s, bool completed)
{
    qdb_rhandle *h = nullptr;
    int err = 0;
    bool need_catalog = completed && !s.sections.empty();
    if (need_catalog && !qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &h, &err)) {
        cverror("can't read backup section record for oid %d - %s\n",
                s.sections.front().section_oid, er__get_error(err));
        h = nullptr;
    }
    // Without a connection nothing is marked, yet the loop below still runs because it also sets
    // last_volume_oid. The last record in the list decides that value.
    bool walk = completed && h;
    for (const SectionRecord &r : s.sections) {
        if (walk && (r.flags & 1)) walk = mark_last(h, r.section_oid);
        s.last_volume_oid = r.volume_oid;
    }
    // A pending size is closed before record_sizes compares the number of sizes with the number of
    // sections.
    if (s.section_size_pending) {
        qtar__add_section_kb(0);
        s.section_size_pending = false;
    }
    bool sized = (s.wrote_through_shm && (s.create || s.listing)) || (s.opts && s.opts->index);
    if (completed && sized) {
        if (s.sections.empty())
            cvwarn("unable to update archive size due to incorrect section info\n");
        else
            record_sizes(h, s);
    }
    if (h) qdb__disconnect_db_host(h, &err);
    // The list is emptied on every path, so a later call doesn't mark the same sections again.
    s.sections.clear();
}

void import_index(Session &s)
{
    // The import needs a host to name: a foreign host set for the session wins over the known
    // client, and with neither there is no request.
    if (!s.index_import_allowed) return;
    const uu_uuid *host = s.foreign_host_set ? &s.foreign_host
                          : s.client_known   ? &s.client_uuid
                                             : nullptr;
    if (!host) return;
    cvd_bhandle *h = nullptr;
    int err = 0;
    // The import is the administrative server's to retry; the session's
    // result does not depend on it. The daemon takes it only from a host
    // that its certificate proves.
    if (!qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &h, &err)) {
        cvdebugnt("    CVEX: can't connect to admin kdserviced for index import - %s\n",
                  er__get_error(err));
        return;
    }
    if (!qsd__import_qix(h, host, &err))
        cvdebugnt("    CVEX: index import request failed - %s\n", er__get_error(err));
    qsd__disconnect(h, &err);
}

} // namespace kd::qtar
