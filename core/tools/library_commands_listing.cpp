/* The inventory listing of the library commands, and the catalog locations
 * of the volumes an inventory found. */
#include "core/media/internal/library_client_internal.h"
#include "core/tools/internal/library_commands_holders.h"
#include "core/tools/internal/library_commands_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output_errors.h"
#include "core/objects/device_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_store.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kd::rlm
{

// Prints a library's inventory for the operator and updates the catalog locations of the volumes
// found in its storage elements. Both jobs start from the element array that qlm__inq_inventory
// fills for the session. Elements of one type lie together in that array, in order of type number,
// and first_of_type turns the counts per type into the index where a type begins. A volume's
// record must be readable through read_volume before its location is updated.
int first_of_type(const uint32_t counts[4], int type)
{
    int at = 0;
    // With counts of 1, 10, 2 and 1, type 2 begins at index 1 + 10 = 11.
    for (int t = 0; t < type; ++t)
        at += int(counts[t]);
    return at;
}

int read_volume(void *db, int32_t oid, unsigned char *record, int *err)
{
    // The length is dropped here, so the caller learns only of success or failure; record must
    // have room for QDB_VOLUME_LEN bytes.
    int len = 0;
    return qdb__read_object(static_cast<qdb_rhandle *>(db), QDB_VOLUME, oid, record, QDB_VOLUME_LEN,
                            &len, err);
}

int list_inventory(const Session &s, bool long_form, int *err)
{
    States st;
    if (!qlm__inq_inventory(s.index, &st.at, &st.count, st.counts, err)) return 0;
    Catalog catalog;
    int e = 0;
    // The result is not tested: a failed connection does not stop the listing, and e is cleared
    // again before each element.
    qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog.db, &e);
    bool any_known = false, any_listed = false, any_marked = false;
    static const char kPad[] = "              ";
    for (int i = 0; i < st.count; ++i) {
        const lm_element_state &el = st.at[i];
        if (!(el.flags & LM_ES_VALID)) continue;
        any_known = true;
        // The short form leaves out empty elements, unless they are marked for cleaning or have a
        // flag set above the low eight bits.
        if (!long_form && (el.flags & LM_ES_VACANT) && !(el.flags & LM_ES_CLEANING) &&
            (el.flags & ~0xffu) == 0)
            continue;
        char name[64], text[LM_STATE_TEXT_SIZE];
        e = 0;
        if (!qlm__state_to_text(s.index, &el, i, name, text, long_form ? QLM_STT_OID : 0,
                                catalog.db, &e)) {
            if (e != QLM_ERR_NOT_ADDRESSABLE) qtl__print_err(e, "problem with %s\n", name);
            continue;
        }
        if (!any_listed) tio__printf(4, "Inventory of library %s:\n", s.h->library_name);
        any_listed = true;
        bool marked = (el.flags & LM_ES_USE) != 0;
        any_marked = any_marked || marked;
        // Names are padded to 14 columns, so a 4-letter name gets 10 blanks. A longer name must
        // give 0, because printf ignores a negative precision and would print the whole of kPad.
        int pad = 14 - int(std::strlen(name));
        if (pad < 0) pad = 0;
        tio__printf(4, "  %sin    %s:%.*s%s\n", marked ? "* " : "  ", name, pad, kPad, text);
    }
    if (!any_known)
        tio__printf(4, "Warning: No valid inventory entries found.\n");
    else if (!any_listed)
        tio__printf(4, "Warning: All library elements are empty.\n");
    else if (any_marked)
        tio__printf(4, "\n  *: in use list\n");
    *err = 0;
    // Trouble with single elements does not fail the listing once the inventory has been read.
    return 1;
}

void update_catalog_locations(const Session &s)
{
    States st;
    int e = 0;
    if (!qlm__inq_inventory(s.index, &st.at, &st.count, st.counts, &e)) {
        tio__printf(7, "Error: inq inventory failed\n");
        return;
    }
    Object library;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, s.h->library_name, &library.o, &e)) {
        tio__printf(7, "Error: couldn't fetch library object for %s\n", s.h->library_name);
        return;
    }
    Catalog catalog;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog.db, &e)) {
        tio__printf(7, "Error: couldn't connect to db host\n");
        return;
    }
    // This points into the object held by library, which must stay alive until the loop ends.
    const auto *device = reinterpret_cast<const qde_device *>(library.o);
    int first = first_of_type(st.counts, LM_SE);
    for (int i = first; i < first + int(st.counts[LM_SE]) && i < st.count; ++i) {
        const lm_element_state &el = st.at[i];
        // Only a valid, occupied, non-cleaning element with a catalog oid has a record to update.
        if ((el.flags & (LM_ES_VALID | LM_ES_VACANT | LM_ES_CLEANING)) != LM_ES_VALID ||
            el.u.oid == 0)
            continue;
        char what[64];
        if (el.volume_id[0] != '\0')
            std::snprintf(what, sizeof what, "vid %s", el.volume_id);
        else if (el.barcode[0] != '\0')
            std::snprintf(what, sizeof what, "barcode %s", el.barcode);
        else
            std::snprintf(what, sizeof what, "oid %d", int(el.u.oid));
        unsigned char record[QDB_VOLUME_LEN];
        // A failure here or in the update costs only this volume; the loop goes on to the next.
        if (!read_volume(catalog.db, int32_t(el.u.oid), record, &e)) {
            tio__printf(7, "Warning: failed to read object for vol with %s\n", what);
            continue;
        }
        if (!qmm__update_volume(catalog.db, int32_t(el.u.oid), device, &e))
            tio__printf(7, "Warning: failed to update location for vol with %s\n", what);
    }
}

} // namespace kd::rlm
