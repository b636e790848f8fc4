// Attach points ("host:raw[+key=value...]") and the ordered device list of
// the listing and probing commands.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Longest text a char[128] field of cvt_attachment holds beside its terminator. The lengths are
// checked against it before the unbounded strcpy and memcpy calls below, so it must shrink or grow
// with those arrays.
constexpr size_t kFieldMax = 127;
constexpr const char *kAttachTag = "CVcvtool/attachment";

// The value of key in rest (to the next '+' or the end) into out; false
// when it is longer than a field holds (a cut name names another device).
bool find_name(const std::string &rest, const char *key, char *out, bool *found)
{
    *found = false;
    // An absent key is no error: out stays empty and the result is true, with found telling the
    // two cases apart. In "scsidevice=sg3+stlun=2" the value of the first key runs up to the '+',
    // giving "sg3".
    out[0] = '\0';
    const size_t at = rest.find(key);
    if (at == std::string::npos) return true;
    const size_t from = at + std::strlen(key);
    const size_t end = rest.find('+', from);
    const std::string v =
        rest.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (v.size() > kFieldMax) return false;
    std::memcpy(out, v.c_str(), v.size() + 1);
    *found = true;
    return true;
}

// Gives -1 for an absent key, since 0 is a valid controller, target or lun. atoi stops at the
// first character that is no digit, so the next '+' ends the number without cutting the text:
// "sttarget=4+stlun=0" gives 4 and 0. A key with no digits after it gives 0.
int32_t find_number(const std::string &rest, const char *key)
{
    const size_t at = rest.find(key);
    if (at == std::string::npos) return -1;
    return static_cast<int32_t>(std::atoi(rest.c_str() + at + std::strlen(key)));
}

bool is_library(const qob_object *o)
{
    return (reinterpret_cast<const qde_device *>(o)->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
}
const uu_uuid &library_of(const qob_object *o)
{
    return reinterpret_cast<const qde_device *>(o)->library;
}
// Unsigned on purpose of the ordering: a dte carrying CVT_DTE_ZANTU (0x80000000) compares above
// the plain numbers instead of as a negative one.
uint32_t dte_of(const qob_object *o)
{
    return reinterpret_cast<const qde_device *>(o)->dte;
}
// Maps a null name to "", because the results go straight into strcmp and %s.
const char *name_of(const qob_object *o)
{
    return o->name != nullptr ? o->name : "";
}

void add_position(tx_text_list **positions, int position)
{
    if (positions == nullptr) return;
    int err = 0;
    tx__add_to_text_list(positions, std::to_string(position).c_str(), 0, &err);
}

bool fetch_uuid(const uu_uuid &u, qob_object **out, int *err)
{
    *out = nullptr;
    return qob__fetch_by_uuid(QOB_TYPE_DEVICE, &u, out, err) != 0;
}

// The members of library (by the in.mc selection) inserted after it.
bool add_members(qob_object **list, const qob_object *library, tx_text_list **positions, int report,
                 int *first)
{
    char uuid[UU_STRING_SIZE];
    uu__to_string(&library->uuid, uuid);
    const std::string selection = std::string("in.mc ") + uuid;
    qob_object_list *members = nullptr;
    int err = 0;
    // Failures are collected in *first, which keeps the earliest error of the whole resolve; later
    // ones are printed when report is set but do not replace it.
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &members, &err)) {
        if (report) cvt__error(err, "Error: can't enumerate devices in %s\n", name_of(library));
        if (*first == 0) *first = err;
        return false;
    }
    bool ok = true;
    for (int i = 0; members != nullptr && i < members->count; ++i) {
        qob_object *d = nullptr;
        if (!fetch_uuid(members->entries[i].uuid, &d, &err)) {
            if (report)
                cvt__error(err, "Error: can't resolve device %s\n",
                           members->entries[i].name ? members->entries[i].name : "");
            if (*first == 0) *first = err;
            ok = false;
            // One member that cannot be fetched does not stop the others from being listed.
            continue;
        }
        // The library must be in the list already, since the insert looks it up by uuid to place
        // the member behind it. The list takes over d here, and may free it as a duplicate, so d
        // is not touched afterwards.
        cvt__insert_device_sorted(list, d, 1);
        add_position(positions, -1);
    }
    qob__free_object_list(members);
    return ok;
}

} // namespace

extern "C" {

// Cuts text in place at the first ':' and the first '+', so the caller must pass a writable copy.
// "nas1:tape0+stlun=2" gives host "nas1", raw "tape0", st_lun 2, and -1 for controller and target.
// Later colons stay part of the raw name. On 0, out may be partly filled.
int cvt__parse_aspec(char *text, cvt_attachment *out)
{
    std::memset(out, 0, sizeof *out);
    out->st_controller = out->st_target = out->st_lun = -1;
    char *colon = std::strchr(text, ':');
    // Refuses a text without a colon and one with an empty host.
    if (colon == nullptr || colon == text) return 0;
    *colon = '\0';
    if (std::strlen(text) > kFieldMax) return 0;
    std::strcpy(out->host, text);
    char *rest = colon + 1;
    char *plus = std::strchr(rest, '+');
    if (plus == nullptr) {
        if (*rest == '\0' || std::strlen(rest) > kFieldMax) return 0;
        wst__map(rest);
        std::strcpy(out->raw, rest);
        return 1;
    }
    *plus = '\0';
    if (*rest == '\0' || std::strlen(rest) > kFieldMax) return 0;
    std::strcpy(out->raw, rest);
    const std::string keys = plus + 1;
    bool found = false;
    if (!find_name(keys, "scsidevice=", out->scsi_device, &found)) return 0;
    if (!find_name(keys, "stdevice=", out->st_device, &found)) return 0;
    out->st_controller = find_number(keys, "stcontroller=");
    out->st_target = find_number(keys, "sttarget=");
    out->st_lun = find_number(keys, "stlun=");
    return 1;
}

int cvt__parse_aspec_list(const char *text, cvt_attachment **list)
{
    tx_text_list *words = nullptr;
    int err = 0;
    if (!cvt__parse_host_list(text, &words, &err)) {
        cvt__error(err, "Error: can't parse %s into text list\n", text);
        return 0;
    }
    // Starts at the end of what *list already holds, so repeated options add up in the order
    // given. *list must therefore be null or a valid chain on entry.
    cvt_attachment **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    bool ok = true;
    for (int i = 0; ok && words != nullptr && i < words->count; ++i) {
        auto *a = static_cast<cvt_attachment *>(mm__calloc(kAttachTag, 1, sizeof(cvt_attachment)));
        if (a == nullptr) {
            cvt__error(0, "Error: can't allocate attachment memory.\n");
            ok = false;
            break;
        }
        // The parser writes terminators into its text, so it gets a copy and the word list stays
        // intact.
        std::string copy = words->entries[i];
        if (!cvt__parse_aspec(copy.data(), a)) {
            // The malformed point is not linked yet and is freed here. Those linked before it stay
            // on *list even though the result is 0, and remain for the list's owner to free.
            mm__free(kAttachTag, a);
            ok = false;
            break;
        }
        *tail = a;
        tail = &a->next;
    }
    tx__free_text_list(&words);
    return ok ? 1 : 0;
}

void cvt__free_aspec_list(cvt_attachment **list)
{
    while (*list != nullptr) {
        // The link is read before its node is freed. *list ends up null, so a second call does
        // nothing.
        cvt_attachment *next = (*list)->next;
        mm__free(kAttachTag, *list);
        *list = next;
    }
}

// Takes ownership of device: it is either linked or freed, and the caller must not use the pointer
// afterwards. Flat mode sorts by name alone; hierarchical mode sorts the top-level entries by name
// and keeps a library's members directly behind it by dte.
void cvt__insert_device_sorted(qob_object **list, qob_object *device, int hierarchical)
{
    for (qob_object *o = *list; o != nullptr; o = o->next)
        if (uu__compare(&o->uuid, &device->uuid) == 0) {
            qob__free(device);
            return;
        }
    device->next = nullptr;
    qob_object **at = list;
    if (!hierarchical) {
        // The <= puts a device behind those of the same name, so equal names keep their order of
        // insertion.
        while (*at != nullptr && std::strcmp(name_of(*at), name_of(device)) <= 0)
            at = &(*at)->next;
        device->next = *at;
        *at = device;
        return;
    }
    const uu_uuid &lib = library_of(device);
    // A member whose library is not in the list falls through and is placed by name among the
    // top-level entries.
    if (!is_library(device) && uu__compare(&lib, &uu__nil) != 0) {
        for (qob_object **p = list; *p != nullptr; p = &(*p)->next) {
            if (uu__compare(&(*p)->uuid, &lib) != 0) continue;
            // Among the library's members in ascending dte, after equals.
            qob_object **m = &(*p)->next;
            while (*m != nullptr && uu__compare(&library_of(*m), &lib) == 0 &&
                   dte_of(*m) <= dte_of(device))
                m = &(*m)->next;
            device->next = *m;
            *m = device;
            return;
        }
    }
    // Among the top-level entries, members of the entry before skipped.
    qob_object *top = nullptr;
    // With libA, a drive of libA and libC listed, inserting libB passes libA, skips the drive
    // whatever its name, and stops at libC. The new entry lands behind the drive, so libA's block
    // is not split.
    while (*at != nullptr) {
        qob_object *o = *at;
        const bool member = top != nullptr && uu__compare(&library_of(o), &top->uuid) == 0;
        if (!member) {
            if (std::strcmp(name_of(o), name_of(device)) > 0) break;
            top = o;
        }
        at = &o->next;
    }
    device->next = *at;
    *at = device;
}

// Adds to *list without resetting it. A failed name or device is noted and the rest still
// resolved, so the list is handed out, and has to be freed, even when the result is 0.
int cvt__resolve_devices(int flags, const tx_text_list *names, qob_object **list,
                         tx_text_list **positions, int *err)
{
    *err = 0;
    const int report = flags & CVT_RESOLVE_REPORT;
    const int hier = (flags & CVT_RESOLVE_NO_HIERARCHY) ? 0 : 1;
    int first = 0;
    if (names == nullptr || names->count == 0) {
        qob_object_list *all = nullptr;
        int e = 0;
        if (!qob__enum(QOB_TYPE_DEVICE, nullptr, 0, &all, &e)) {
            if (report) cvt__error(e, "Error: can't enumerate devices\n");
            *err = e;
            return 0;
        }
        // Drives and other non-libraries wait here, sorted by name, until the libraries are in the
        // list; otherwise a member met before its library would be placed at top level. The name
        // order also carries over to members with equal dte.
        qob_object *side = nullptr;
        for (int i = 0; all != nullptr && i < all->count; ++i) {
            qob_object *d = nullptr;
            if (!fetch_uuid(all->entries[i].uuid, &d, &e)) {
                if (report)
                    cvt__error(e, "Error: can't resolve device %s\n",
                               all->entries[i].name ? all->entries[i].name : "");
                if (first == 0) first = e;
                continue;
            }
            if (is_library(d))
                cvt__insert_device_sorted(list, d, hier);
            else
                cvt__insert_device_sorted(&side, d, 0);
        }
        qob__free_object_list(all);
        while (side != nullptr) {
            qob_object *d = side;
            // Must advance before the insert, which overwrites d's next link or frees d.
            side = side->next;
            cvt__insert_device_sorted(list, d, hier);
        }
        *err = first;
        return first == 0 ? 1 : 0;
    }
    for (int i = 0; i < names->count; ++i) {
        const char *name = names->entries[i];
        qob_object *d = nullptr;
        int position = -1, e = 0;
        // A name that is no stored device name is tried as a reference to one of a device's attach
        // points. Only this second way can give a position other than -1.
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &d, &e)) {
            qnp_device_ref ref{};
            char resolved[QDE_RESOLVED_NAME_SIZE + 128];
            if (qnp__resolve_device(QNP_RESOLVE_PREFER_THIS_HOST, name, &ref, resolved, &e) &&
                ref.device != nullptr) {
                int at = 0;
                // Positions count from 0 along the device's chain: a match on the third attachment
                // gives 2.
                for (qde_attachment *a = ref.device->attachments; a != nullptr; a = a->next, ++at)
                    if (a == ref.attachment) position = at;
                d = &ref.device->header;
                // The device now belongs to d; clearing the reference keeps qnp__free_device_ref
                // from releasing it.
                ref.device = nullptr;
            }
            qnp__free_device_ref(&ref);
        }
        if (d == nullptr) {
            if (report) cvt__error(e, "Error: can't resolve device %s\n", name);
            // A failure that left no code still counts as one, since a zero in first would mean
            // success.
            if (first == 0) first = e != 0 ? e : int(QDE_ERR_NOT_FOUND);
            continue;
        }
        const bool library = is_library(d);
        // The insert below may free d as a duplicate, while add_members still needs the library's
        // uuid and name. The struct copy holds the uuid; the name is a pointer and is copied
        // separately into saved.
        qob_object keep = *d; // the uuid and name stay readable after a free
        char saved[QOB_NAME_MAX + 1];
        std::snprintf(saved, sizeof saved, "%s", name_of(d));
        keep.name = saved;
        cvt__insert_device_sorted(list, d, hier);
        add_position(positions, position);
        if (library && hier) add_members(list, &keep, positions, report, &first);
    }
    *err = first;
    return first == 0 ? 1 : 0;
}

} // extern "C"
