/* The library volume operations that move cartridges: a move with an
 * optional mount, import from import/export elements and export to them
 * (or to a ZANTU library's cartridge access port). */
#include "core/media/internal/library_client_internal.h"
#include "core/tools/internal/library_commands_holders.h"
#include "core/tools/internal/library_commands_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/internal/big_endian.h"
#include "core/media/device_manager.h"
#include "core/media/library_manager.h"
#include "core/tools/tools_duplication.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using kd::rlm::Bits;
using kd::rlm::Catalog;
using kd::rlm::fail;
using kd::rlm::Object;
using kd::rlm::States;

namespace
{

// Moves cartridges between the storage elements, the drive and the import/export elements of a
// library. Import and export read the inventory once, choose source and destination from that
// copy, and correct the copy after each move so that the next choice sees the new state. Single
// moves go through rlm__move, which can also mount the tape it has loaded; a ZANTU library instead
// gets its exports as one request after the selection loop. Elements are numbered from 1 in names
// and lists but indexed from 0 in the inventory array, hence the adjustments by one.
bool vacant(const lm_element_state &e)
{
    return (e.flags & (LM_ES_VALID | LM_ES_VACANT)) == (LM_ES_VALID | LM_ES_VACANT);
}

// Not the opposite of vacant: an element without LM_ES_VALID is neither, so it serves as no source
// and no destination.
bool full(const lm_element_state &e)
{
    return (e.flags & (LM_ES_VALID | LM_ES_VACANT)) == LM_ES_VALID;
}

// Builds the form that number_of reads back: 3 gives "iee3".
std::string iee_name(uint32_t n)
{
    return "iee" + std::to_string(n);
}

// Reads an element number with or without the "iee" prefix, in either case. With a count of 10,
// "IEE7" and "7" both give 7, while "0", "11" and "iee" are refused and leave *out untouched.
bool number_of(const std::string &text, uint32_t count, uint32_t *out)
{
    std::string t = text;
    if (t.size() >= 3 && std::tolower(static_cast<unsigned char>(t[0])) == 'i' &&
        std::tolower(static_cast<unsigned char>(t[1])) == 'e' &&
        std::tolower(static_cast<unsigned char>(t[2])) == 'e')
        t.erase(0, 3);
    // Nine digits reach at most 999999999, which fits in 32 bits, so std::stoul cannot throw and
    // the conversion loses nothing.
    if (t.empty() || t.size() > 9) return false;
    // Checked by hand because std::stoul would accept leading blanks, a sign or trailing text.
    for (char c : t)
        if (c < '0' || c > '9') return false;
    uint32_t n = uint32_t(std::stoul(t));
    if (n == 0 || n > count) return false;
    *out = n;
    return true;
}

bool same_word(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // The loop stops at the end of the shorter word, so the two are equal only if both end here;
    // "al" does not match "all".
    return *a == *b;
}

// The import/export elements list selects, numbered from 1 (entry 0 unused).
int parse_iee_list(const char *list, uint32_t count, std::vector<bool> &selected, int *err)
{
    // One entry more than count, so that element numbers can be used directly as indexes.
    selected.assign(count + 1, false);
    if (list == nullptr || std::strlen(list) > LM_USE_LIST_TEXT_MAX)
        return fail(err, LM_ERR_BAD_IEE_LIST);
    if (same_word(list, "all")) {
        for (uint32_t i = 1; i <= count; ++i)
            selected[i] = true;
        return 1;
    }
    // A valid choice of nothing, unlike a null list, which is an error.
    if (same_word(list, "none")) return 1;
    std::string text = list;
    size_t at = 0;
    // Each turn takes one item between commas. "1,3-5" selects 1, 3, 4 and 5; an empty item, as in
    // "1,,2" or after a final comma, fails in number_of.
    for (;;) {
        size_t comma = text.find(',', at);
        std::string item =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t dash = item.find('-');
        uint32_t a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!number_of(item, count, &a)) return fail(err, LM_ERR_BAD_IEE_LIST);
            b = a;
        } else if (!number_of(item.substr(0, dash), count, &a) ||
                   !number_of(item.substr(dash + 1), count, &b)) {
            return fail(err, LM_ERR_BAD_IEE_LIST);
        }
        // A range may be given backwards: "5-3" selects 3 to 5.
        if (a > b) std::swap(a, b);
        // number_of has kept both ends within 1 to count, so the index stays inside selected.
        for (uint32_t i = a; i <= b; ++i)
            selected[i] = true;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return 1;
}

bool in_list(const tx_text_list *list, const char *text)
{
    // An element without an id or barcode must not match, even if the list holds an empty entry.
    if (list == nullptr || text[0] == '\0') return false;
    for (int i = 0; i < list->count; ++i)
        if (list->entries[i] != nullptr && std::strcmp(list->entries[i], text) == 0) return true;
    return false;
}

// A ZANTU library takes its port's elements in one request.
int export_to_cap(int index, uint32_t port, const std::vector<uint32_t> &slots, int *err)
{
    // A 12-byte header of port, slot count and slot bytes precedes the slot numbers, all
    // big-endian. Two slots make 20 bytes, with a count of 2 and a length of 8.
    std::vector<unsigned char> p(12 + 4 * slots.size());
    kd::put_be32(p.data(), port);
    kd::put_be32(p.data() + 4, uint32_t(slots.size()));
    kd::put_be32(p.data() + 8, uint32_t(4 * slots.size()));
    for (size_t i = 0; i < slots.size(); ++i)
        kd::put_be32(p.data() + 12 + 4 * i, slots[i]);
    return qlm__sar(index, QLM__EXPORT_CAP_REQ_MT, p.data(), err);
}

} // namespace

// Moves a cartridge and, for the load types, mounts it if mode asks for that. A mount that fails
// after a good move returns 0 with the tape left where the move put it.
int rlm__move(int index, int type, int source_kind, const char *source, int dest_kind,
              const char *dest, int mode, int *err)
{
    *err = 0;
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    bool load =
        type == RLM_MOVE_LOAD || type == RLM_MOVE_FORCE_LOAD || type == RLM_MOVE_LOAD_IF_REQUIRED;
    // The mode is ignored for moves that load nothing, so even a value out of range is accepted
    // there.
    if (!load)
        mode = RLM_MOUNT_NONE;
    else if (mode < RLM_MOUNT_NONE || mode > RLM_MOUNT_OVERWRITE)
        return fail(err, QLM_ERR_BAD_MOUNT_MODE);
    Object drive;
    // The drive object is fetched before the move, so that a failed lookup is found while the
    // cartridge is still in its place.
    if (mode != RLM_MOUNT_NONE && !qob__fetch_by_uuid(QOB_TYPE_DEVICE, &h->drive, &drive.o, err))
        return 0;
    if (!qlm__move(index, type, source_kind, source, dest_kind, dest, err)) return 0;
    if (mode == RLM_MOUNT_NONE) return 1;
    // ref borrows the object that drive holds, so drive has to outlive the mount call.
    qnp_device_ref ref{nullptr, reinterpret_cast<qde_device *>(drive.o), nullptr};
    int handle = -1, unmounted = 0, written = 0;
    qdv_mount_info info{};
    return qdv__mount(&ref, mode, 0, &handle, &info, &unmounted, &written, err);
}

// Brings the cartridges of the selected import/export elements into vacant storage elements, one
// at a time. The identify and read-labels modes pass each tape through the drive; the others move
// it straight to its slot and may then record it as unlabeled or as a cleaning tape. A failed move
// ends the import, and earlier cartridges stay where they were put.
int rlm__import(int index, int mode, const char *list, const char *options, uint32_t cleaning_uses,
                int encryption, int *err)
{
    *err = 0;
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    // A nil drive id means that the session has no drive.
    bool has_drive = uu__compare(&h->drive, &uu__nil) != 0;
    bool identify = mode == RLM_IMPORT_IDENTIFY || mode == RLM_IMPORT_READ_LABELS;
    if (identify && !has_drive) return fail(err, LM_ERR_NO_SESSION_DRIVE);
    // Vectors and strings may throw when memory runs out; the exception is turned into an error
    // code here and does not reach the caller.
    try {
        States st;
        if (!qlm__inq_inventory(index, &st.at, &st.count, st.counts, err)) return 0;
        std::vector<bool> selected;
        if (!parse_iee_list(list, st.counts[LM_IEE], selected, err)) return 0;
        int first_se = kd::rlm::first_of_type(st.counts, LM_SE);
        int first_iee = kd::rlm::first_of_type(st.counts, LM_IEE);
        int result = 1;
        for (uint32_t i = 1; i < selected.size(); ++i) {
            // Element i sits at first_iee + i - 1. The bound guards against counts that add up to
            // more than the array holds.
            if (!selected[i] || first_iee + int(i) - 1 >= st.count) continue;
            if (!full(st.at[first_iee + i - 1])) {
                tio__printf(4, "Warning: IEE %d is empty, skipped.\n", int(i));
                continue;
            }
            int se = -1;
            for (uint32_t n = 0; n < st.counts[LM_SE] && first_se + int(n) < st.count; ++n) {
                const lm_element_state &e = st.at[first_se + n];
                // With a session drive only vacant elements on its use list qualify; without one,
                // any vacant storage element will do.
                if (vacant(e) && (!has_drive || (e.flags & LM_ES_USE))) {
                    se = int(n) + 1;
                    break;
                }
            }
            if (se < 0) return fail(err, QLM_ERR_OUT_OF_SE);
            std::string slot = std::to_string(se), port = iee_name(i);
            if (identify) {
                if (!rlm__move(index, RLM_MOVE_LOAD, QLM_REF_NORMAL, port.c_str(), QLM_REF_NORMAL,
                               "0", RLM_MOUNT_NONE, err))
                    return 0;
                // The outcome of the identification is kept apart from err and not tested, since
                // the drive must be emptied into the slot before the next tape can be loaded.
                int e = 0;
                rlm__identify(index, mode == RLM_IMPORT_IDENTIFY ? RLM_ID_IDENTIFY : RLM_ID_IMPORT,
                              nullptr, nullptr, nullptr, options, &e);
                if (!rlm__move(index, RLM_MOVE_UNLOAD, QLM_REF_NORMAL, "0", QLM_REF_NORMAL,
                               slot.c_str(), RLM_MOUNT_NONE, err))
                    return 0;
            } else {
                if (!rlm__move(index, RLM_MOVE_IMPORT, QLM_REF_NORMAL, port.c_str(), QLM_REF_NORMAL,
                               slot.c_str(), RLM_MOUNT_NONE, err))
                    return 0;
                // A kind of 0 means that the plain move is all that is needed.
                int kind = mode == RLM_IMPORT_UNLABELED  ? QLM_REF_UNLABELED
                           : mode == RLM_IMPORT_CLEANING ? QLM_REF_CLEANING
                                                         : 0;
                int32_t value = mode == RLM_IMPORT_CLEANING ? int32_t(cleaning_uses) : 0;
                int e = 0;
                if (kind != 0 &&
                    !qlm__manip_vid(index, LM_VID_FORCE_LABEL, kind, nullptr, QLM_REF_NORMAL,
                                    slot.c_str(), value, encryption, &e)) {
                    qtl__print_err(e, "problem with %s\n", slot.c_str());
                    // The cartridge is already in its slot, so the loop carries on with the
                    // remaining elements, and result makes the import return 0.
                    result = fail(err, e);
                }
            }
            // Marks the slot as taken in the local copy. If elements 4 and 7 are vacant, the first
            // cartridge goes to 4 and this line sends the second to 7.
            st.at[first_se + se - 1].flags &= uint16_t(~LM_ES_VACANT);
        }
        return result;
    } catch (...) {
        return fail(err, LM_ERR_NO_MEMORY);
    }
}

// Moves the chosen volumes out of the storage elements, picked by range or, if range is null, by
// volume id or barcode. The first obstacle ends the selection and its code is returned, but
// volumes already moved out are not brought back.
int rlm__export(int index, const char *range, const tx_text_list *vids,
                const tx_text_list *barcodes, const char *cap, int force, int *err)
{
    *err = 0;
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    try {
        if (!h->counts_valid && !qlm__counts(index, nullptr, err)) return 0;
        Bits bits;
        if (range != nullptr && !qlm__text_to_uselist(index, range, &bits.at, err)) return 0;
        Catalog catalog;
        if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog.db, err)) {
            qtl__print_err(*err, "Error: can't connect to database host\n");
            return 0;
        }
        uint32_t port = 0, cells = 0;
        // A ZANTU library needs the name of its access port, whose object supplies the port number
        // and whose size limits the number of volumes.
        if (h->zantu) {
            Object o;
            if (cap == nullptr || !qob__fetch_by_name(QOB_TYPE_DEVICE, cap, &o.o, err)) {
                // A null cap fails without setting a code, so one is supplied; a failed fetch
                // keeps its own.
                if (*err == 0) *err = LM_ERR_MALFORMED_COMMAND;
                return 0;
            }
            port = uint32_t(reinterpret_cast<const qde_device *>(o.o)->zan_id);
            if (!qlm__get_cap_size(index, port, &cells, err)) return 0;
        }
        States st;
        if (!qlm__inq_inventory(index, &st.at, &st.count, st.counts, err)) return 0;
        int first_se = kd::rlm::first_of_type(st.counts, LM_SE);
        int first_iee = kd::rlm::first_of_type(st.counts, LM_IEE);
        std::vector<uint32_t> for_cap;
        bool selected_any = false;
        int stop = 0;
        for (uint32_t n = 1; n <= st.counts[LM_SE] && first_se + int(n) - 1 < st.count && !stop;
             ++n) {
            lm_element_state &e = st.at[first_se + n - 1];
            if (!full(e)) continue;
            bool chosen = range != nullptr
                              ? bits.has(n)
                              : in_list(vids, e.volume_id) || in_list(barcodes, e.barcode);
            if (!chosen) continue;
            // Set before the checks below, so that a volume held back by one of them is not
            // reported as not found.
            selected_any = true;
            // Without force, a volume still waiting for duplication stops the export. Cleaning
            // tapes and volumes without an oid have no such check.
            if (!force && e.u.oid != 0 && !(e.flags & LM_ES_CLEANING)) {
                unsigned char record[QDB_VOLUME_LEN] = {};
                int re = 0;
                if (!kd::rlm::read_volume(catalog.db, int32_t(e.u.oid), record, &re))
                    qtl__print_err(re, "Error: can't read oid %d volume record\n", int(e.u.oid));
                else if (!qtl__check_duplication_done(record))
                    stop = QDB_ERR_NEEDS_DUPLICATION;
                if (stop) break;
            }
            if (h->zantu) {
                // With 2 cells, a third chosen volume sets QLM_ERR_OUT_OF_IEE, and the first two
                // are still sent after the loop.
                if (for_cap.size() >= cells) {
                    stop = QLM_ERR_OUT_OF_IEE;
                    break;
                }
                for_cap.push_back(n);
                continue;
            }
            int iee = -1;
            for (uint32_t i = 0; i < st.counts[LM_IEE] && first_iee + int(i) < st.count; ++i)
                if (vacant(st.at[first_iee + i])) {
                    iee = int(i);
                    break;
                }
            if (iee < 0) {
                stop = QLM_ERR_OUT_OF_IEE;
                break;
            }
            // iee counts from 0 and element names from 1, so index 0 becomes "iee1".
            std::string slot = std::to_string(n), port_name = iee_name(uint32_t(iee) + 1);
            int me = 0;
            if (!rlm__move(index, RLM_MOVE, QLM_REF_NORMAL, slot.c_str(), QLM_REF_NORMAL,
                           port_name.c_str(), RLM_MOUNT_NONE, &me)) {
                stop = me;
                break;
            }
            // Both ends of the move are corrected in the local copy; otherwise the next volume
            // would be sent to the same import/export element.
            e.flags |= LM_ES_VACANT;
            st.at[first_iee + iee].flags &= uint16_t(~LM_ES_VACANT);
        }
        if (!selected_any) return fail(err, LM_ERR_VOLUME_NOT_FOUND);
        int ok = 1;
        // Sent even if the loop stopped early, so the volumes gathered up to then still leave. The
        // code in stop is set afterwards and takes precedence over the result of this request.
        if (h->zantu && !for_cap.empty()) ok = export_to_cap(index, port, for_cap, err);
        if (stop != 0) return fail(err, stop);
        return ok;
    } catch (...) {
        return fail(err, LM_ERR_NO_MEMORY);
    }
}
