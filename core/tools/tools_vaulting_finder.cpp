/* The volume finder: where a volume physically is, from the catalog's
 * record of its location, the drives' mount databases, the library's
 * element databases and its robot daemon; and the drive at a library's
 * drive element. */
#include "core/tools/tools_vaulting.h"

#include "core/media/internal/tools_volume_internal.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <strings.h>

namespace
{

using kd::fail;
using namespace kd::qtl;

// A search starts from the volume's catalog record, follows its current location to a device and
// asks that device. With no location, or a deleted one, it tries the tape drives' mount databases
// first and then the libraries. The helpers share one qtl_whereabouts, which they fill as they
// succeed and whose drive list the caller releases with qtl__free_whereabouts. The key is
// completed with the record's volume id before a device is asked, because the daemon's lookup goes
// by id. An older daemon's inventory yields only an element number, which qtl__find_drive_from_dte
// turns into a drive.
constexpr int kLevel = 7;
constexpr int kFoundLevel = 1;
// The most digits an element name may have; longer ones are refused as malformed, even if they are
// mostly leading zeros.
constexpr int kDteDigitsMax = 31;
const char kInventoryTag[] = "QLMinv";

// Frees an enumerated list when its List goes out of scope, so the early returns below need no
// cleanup of their own.
struct ListFree {
    void operator()(qob_object_list *l) const { qob__free_object_list(l); }
};
using List = std::unique_ptr<qob_object_list, ListFree>;

// The result points into o and is valid only while o lives.
const qde_device *dev(const Object &o)
{
    return reinterpret_cast<const qde_device *>(o.get());
}

bool given(const char *s)
{
    return s != nullptr && s[0] != '\0';
}

// The library client module for one search, and the session on one
// library, closed on every path.
struct Session {
    // Stays negative until qlm__open succeeds; the destructor closes a session only for an index
    // of 0 or more.
    int index = -1;
    Session() { qlm__init(); }
    // A copy would close the same index and end the client module a second time.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session()
    {
        // The destructor has no one to report to, so errors go into a local and the caller's *err
        // keeps the reason the search ended. The session is closed before the module is ended.
        int ignored = 0;
        if (index >= 0) qlm__close(index, &ignored);
        qlm__term(&ignored);
    }
};

// Adding a drive already listed changes nothing, and a failure to add is not reported: the search
// result stands without it.
void add_drive(qtl_whereabouts *where, const uu_uuid &drive)
{
    int ignored = 0;
    uu__add_to_uuid_list(&where->drives, &drive, UU_NO_DUPLICATES, &ignored);
}

// Whether element state e holds the volume of key.
bool holds(const lm_element_state &e, const qtl_volume_key &key)
{
    // A vacant or invalid element may carry leftover text, so its fields are not compared.
    if (!(e.flags & LM_ES_VALID) || (e.flags & LM_ES_VACANT)) return false;
    // An oid can only rule an element out. A match still needs the volume id or the barcode below,
    // so a key with an oid alone finds nothing here.
    if (key.oid != 0 && e.u.oid != uint32_t(key.oid)) return false;
    // The comparison is bounded by the field's size, so an id that fills the field without a NUL
    // is not read past.
    if (given(key.volume_id) && std::strncmp(e.volume_id, key.volume_id, sizeof e.volume_id) == 0)
        return true;
    return given(key.volume_tag) && e.barcode[0] != '\0' &&
           std::strncmp(e.barcode, key.volume_tag, sizeof e.barcode) == 0;
}

// The library manager's element states, for a daemon that does not know
// the lookup request: the first that holds the volume.
int find_in_inventory(int index, const qde_device *library, const qtl_volume_key &key,
                      qtl_whereabouts *where, int *err)
{
    lm_element_state *states = nullptr;
    int count = 0;
    uint32_t counts[5] = {};
    if (!qlm__inq_inventory(index, &states, &count, counts, err)) return 0;
    int found = -1;
    for (int i = 0; i < count && found < 0; ++i)
        if (holds(states[i], key)) found = i;
    // found is an index, so the array can go before the result is worked out; from here only
    // counts is used.
    if (states != nullptr) mm__free(kInventoryTag, states);
    if (found < 0) return fail(err, QTL_ERR_NO_VOLUME);
    where->library = library->header.uuid;
    // The states come transports first, then slots, ports and drives.
    uint32_t at = uint32_t(found);
    // Turns the position in the whole array into a position within its element type. With 1
    // transport, 20 slots and 2 ports ahead of the drives, position 24 drops by 23 to 1, which is
    // the second drive and is named dte2.
    int type = 0;
    while (type < LM_DTE && at >= counts[type]) {
        at -= counts[type];
        ++type;
    }
    if (type == LM_DTE) {
        char name[32];
        std::snprintf(name, sizeof name, "dte%u", at + 1);
        uu_uuid drive{};
        int e = 0;
        // If no single drive is configured at that element, the library is still reported as
        // holding the volume, with in_drive left at 0. The lookup's error stays in e.
        if (qtl__find_drive_from_dte(&library->header.uuid, name, &drive, &e)) {
            add_drive(where, drive);
            where->in_drive = 1;
        }
    }
    *err = 0;
    return 1;
}

// Asks the library's robot daemon where the volume is.
int ask_library(const qde_device *library, const qtl_volume_key &key, qtl_whereabouts *where,
                int *err)
{
    // Declared before the open, so that the client module is initialized first and both returns
    // and the inventory fallback end the session.
    Session s;
    s.index = qlm__open(library, nullptr, nullptr, err);
    if (s.index < 0) {
        tio__printf(kLevel, "(qfv) can't connect to kdrobotd - %s\n", er__get_error(*err));
        return 0;
    }
    int in_drive = 0, type = 0;
    uint32_t number = 0;
    uu_list *drives = nullptr;
    if (qlm__find_vid2(s.index, key.volume_id, QLM_REF_VOLUME, 0, &in_drive, &drives, &type,
                       &number, err)) {
        tio__printf(kFoundLevel, "(qfv) found volume %s via find_vid2\n", key.volume_id);
        where->library = library->header.uuid;
        where->in_drive = in_drive != 0;
        // The uuids are copied into where one by one, which also drops duplicates; the daemon's
        // own list is then freed.
        for (int i = 0; drives != nullptr && i < drives->count; ++i)
            add_drive(where, drives->uuids[i]);
        uu__free_uuid_list(&drives);
        return 1;
    }
    uu__free_uuid_list(&drives);
    // Only a daemon that does not understand the request is asked for its inventory. Any other
    // error, such as the volume not being there, is the final answer for this library.
    if (*err != CVD_ERR_UNKNOWN_MESSAGE) return 0;
    return find_in_inventory(s.index, library, key, where, err);
}

// Whether the drive's mount database names the volume; fills where.
bool mounted_in(const uu_uuid &drive, const qtl_volume_key &key, qtl_whereabouts *where, int *err)
{
    // Read into a local first, so that a drive holding another volume leaves where untouched.
    qdv_mount_info info{};
    if (!qdv__read_mount_db(&drive, &info, err)) return false;
    // A false return has two meanings: with *err set the database could not be read, without it
    // the drive holds a different volume. Id and oid must both match where given.
    if (given(key.volume_id) &&
        std::strncmp(info.volume_id, key.volume_id, sizeof info.volume_id) != 0)
        return false;
    if (key.oid != 0 && info.vol_oid != key.oid) return false;
    where->mount = info;
    where->mounted = 1;
    add_drive(where, drive);
    return true;
}

// A volume without a usable location: every drive's mount database, then
// every library's robot daemon.
int search_domain(const qtl_volume_key &key, qtl_whereabouts *where, int *err)
{
    qob_object_list *l = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, "type tape", 0, &l, err)) return 0;
    List tapes(l);
    for (int i = 0; tapes != nullptr && i < tapes->count; ++i) {
        int e = 0;
        const uu_uuid &drive = tapes->entries[i].uuid;
        if (!mounted_in(drive, key, where, &e)) continue;
        // The drive's own object names its library. If it can't be fetched, the volume still
        // counts as found, with the library left nil.
        if (Object d = fetch(QOB_TYPE_DEVICE, drive, &e); d != nullptr)
            where->library = dev(d)->library;
        return *err = 0, 1;
    }
    if (!qob__enum(QOB_TYPE_DEVICE, "type mc", 0, &l, err)) return 0;
    List libraries(l);
    for (int i = 0; libraries != nullptr && i < libraries->count; ++i) {
        int e = 0;
        Object library = fetch(QOB_TYPE_DEVICE, libraries->entries[i].uuid, &e);
        if (library != nullptr && ask_library(dev(library), key, where, &e)) return *err = 0, 1;
    }
    return fail(err, QTL_ERR_NO_VOLUME);
}

// The volume of key: the first live one of its volume id that the tag
// and oid (where given) match.
int find_record(qdb_rhandle *h, const qtl_volume_key &key, unsigned char *r, int *err)
{
    if (!given(key.volume_id)) {
        int len = 0;
        std::memset(r, 0, QDB_VOLUME_LEN);
        if (!qdb__read_object(h, QDB_VOLUME, key.oid, r, QDB_VOLUME_LEN, &len, err)) {
            tio__printf(kLevel, "(qfv) cannot read oid %d volume record - %s\n", int(key.oid),
                        er__get_error(*err));
            return *err == QDB_ERR_NOT_FOUND ? fail(err, QTL_ERR_NO_VOLUME) : 0;
        }
        // A direct read by oid also returns deleted records, which the search by id below skips
        // through its flag, so they are refused here.
        if (r[QDB_VOL_STATE] == QDB_VS_DELETED) return fail(err, QTL_ERR_NO_VOLUME);
        return 1;
    }
    bool found = false;
    // The callback returns true to go on and false to stop. Stopping at the first match leaves
    // that record in r.
    if (!each_volume(
            h, QDB_ITEM_VOLUME_ID, text_item(key.volume_id), QDB_FIND_SKIP_DELETED,
            [&](int32_t oid) {
                int len = 0, e = 0;
                std::memset(r, 0, QDB_VOLUME_LEN);
                if (!qdb__read_object(h, QDB_VOLUME, oid, r, QDB_VOLUME_LEN, &len, &e)) {
                    tio__printf(kLevel, "(qfv) cannot read oid %d volume record - %s\n", int(oid),
                                er__get_error(e));
                    // An unreadable record is logged and passed over, since another volume with
                    // the same id may still match.
                    return true;
                }
                found =
                    (!given(key.volume_tag) || text_at(r, QDB_VOL_VOLUME_TAG) == key.volume_tag) &&
                    (key.oid == 0 || oid == key.oid);
                return !found;
            },
            err))
        return 0;
    return found ? (*err = 0, 1) : fail(err, QTL_ERR_NO_VOLUME);
}

} // namespace

// Frees only the drive list; the structure itself belongs to the caller. Since qtl__find_volume
// clears where without freeing it, a reused one must pass through here first.
void qtl__free_whereabouts(qtl_whereabouts *where)
{
    if (where != nullptr) uu__free_uuid_list(&where->drives);
}

int qtl__find_volume(const qtl_volume_key *key, int flags, qtl_whereabouts *where, int *err)
{
    *err = 0;
    *where = qtl_whereabouts{};
    // A tag alone is not enough: it only narrows a search by volume id.
    if (key == nullptr || (!given(key->volume_id) && key->oid == 0))
        return fail(err, QTL_ERR_NO_VOLUME);
    unsigned char r[QDB_VOLUME_LEN];
    {
        // The catalog object is limited to this block, so it is gone before drives and robot
        // daemons are asked, which can take long.
        Catalog catalog;
        if (!catalog.open(err)) {
            tio__printf(kLevel, "(qfv) can't connect to database host - %s\n", er__get_error(*err));
            return 0;
        }
        if (!find_record(catalog.h, *key, r, err)) return 0;
    }
    // Asked by oid alone, the volume is looked for by the id its record has.
    const std::string id = text_at(r, QDB_VOL_VOLUME_ID);
    // The caller's key is left as it is. The copy borrows the text of id, which lives until this
    // function returns, and keeps the caller's tag and oid.
    qtl_volume_key named = *key;
    named.volume_id = id.c_str();
    key = &named;
    const uu_uuid at = uuid_at(r, kCurrLocAt);
    if (is_nil(at)) return search_domain(*key, where, err);
    Object location = fetch(QOB_TYPE_LOCATION, at, err);
    if (location == nullptr) {
        char name[QOB_TEXT_NAME_SIZE];
        qob__text_name(QOB_TYPE_LOCATION, &at, name);
        // A location that has been deleted says nothing about where the volume is now, so the
        // whole domain is searched. Any other read error ends the search, as the location may
        // still be right.
        if (*err == QOB_ERR_UUID_NOT_FOUND && std::strstr(name, "(DELETED)") != nullptr)
            return search_domain(*key, where, err);
        tio__printf(kLevel, "(qfv) can't read location %s - %s\n", name, er__get_error(*err));
        return 0;
    }
    const auto *loc = reinterpret_cast<const qlo_location *>(location.get());
    // A location without a device can't be asked. The call fails, but where carries the location's
    // recall count and unit for the caller to use with QTL_ERR_NEEDS_RECALL.
    if (is_nil(loc->device)) {
        where->recall_count = loc->recall_count;
        where->recall_unit = loc->recall_unit;
        return fail(err, QTL_ERR_NEEDS_RECALL);
    }
    Object device = fetch(QOB_TYPE_DEVICE, loc->device, err);
    if (device == nullptr) {
        char name[QOB_TEXT_NAME_SIZE];
        qob__text_name(QOB_TYPE_DEVICE, &loc->device, name);
        tio__printf(kLevel, "(qfv) can't read device %s - %s\n", name, er__get_error(*err));
        return 0;
    }
    const qde_device *d = dev(device);
    if ((d->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY) {
        // The database is tried first when the caller allows it. A miss or an error there is
        // dropped with e, and the robot daemon then decides. This path reports the library but no
        // drives.
        if ((flags & QTL_FIND_VIA_DB) != 0) {
            uu_list *drives = nullptr;
            int type = 0, e = 0;
            uint32_t number = 0;
            unsigned char in_drive = 0;
            int found = qdv__find_vid2(d, key->volume_id, QLM_REF_VOLUME, nullptr, &in_drive,
                                       &drives, &type, &number, &e);
            uu__free_uuid_list(&drives);
            if (found) {
                tio__printf(kFoundLevel, "(qfv) found volume %s via db\n", key->volume_id);
                where->library = d->header.uuid;
                return 1;
            }
        }
        return ask_library(d, *key, where, err);
    }
    if ((d->flags & QDE_KIND_MASK) == QDE_KIND_TAPE) {
        if (mounted_in(d->header.uuid, *key, where, err)) return 1;
        // An empty *err means that the database was readable but names another volume.
        return *err != 0 ? 0 : fail(err, QTL_ERR_NO_VOLUME);
    }
    return fail(err, QTL_ERR_NO_VOLUME);
}

// Takes "dte" in either case, then optional blanks and a number: "dte 3" is element 3 and a bare
// "dte" is element 1. Text after the number is refused. On failure *drive is nil.
int qtl__find_drive_from_dte(const uu_uuid *library, const char *element, uu_uuid *drive, int *err)
{
    *err = 0;
    *drive = uu__nil;
    if (element == nullptr || strncasecmp(element, "dte", 3) != 0)
        return fail(err, QTL_ERR_NOT_DTE);
    const char *p = element + 3;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t digits = 0;
    long long dte = 0;
    // Once dte exceeds INT_MAX it stops growing, so it can't overflow a long long, while the
    // digits are still counted to find the end. "dte2147483648" ends one above INT_MAX and is
    // reported as not configured, not as malformed.
    for (; std::isdigit(static_cast<unsigned char>(p[digits])); ++digits)
        if (dte <= INT_MAX) dte = dte * 10 + (p[digits] - '0');
    if (p[digits] != '\0' || digits > size_t(kDteDigitsMax)) return fail(err, QTL_ERR_NOT_DTE);
    if (digits == 0) dte = 1;
    // No drive stands at an element number that does not fit a word.
    if (dte > INT_MAX) return fail(err, QTL_ERR_DTE_NOT_CONFIGURED);
    char uuid[UU_STRING_SIZE], selection[128];
    uu__to_string(library, uuid);
    std::snprintf(selection, sizeof selection, "type tape in.mc %s in.dte %lld", uuid, dte);
    qob_object_list *l = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection, 0, &l, err)) return 0;
    List list(l);
    if (list == nullptr || list->count == 0) return fail(err, QTL_ERR_DTE_NOT_CONFIGURED);
    // With several drives configured at one element the choice would be arbitrary, so none is
    // returned.
    if (list->count > 1) return fail(err, QTL_ERR_DTE_SHARED);
    *drive = list->entries[0].uuid;
    return 1;
}
