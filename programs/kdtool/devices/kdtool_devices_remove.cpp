// rmdev and rendev: device objects removed or renamed together with the
// location objects that stand-alone drives and libraries own.
#include <cstring>
#include <string>
#include <vector>

#include "core/devices/virtual_devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/shell/kdtool_verbs.h"

namespace
{

constexpr unsigned kValue = GO_TAKES_VALUE;

// Both spellings of the no-query option set the same flag, so the verb sees a single noquery
// setting.
constexpr go__option kRmdevOptions[] = {
    {'-', "nq", 2, CVT_DEVOPT_NQ},
    {'-', "noquery", 7, CVT_DEVOPT_NQ},
    {'m', "migrate", 0, kValue | CVT_DEVOPT_MIGRATE},
    {0, nullptr, 0, 0},
};
constexpr go__option kRendevOptions[] = {
    {'-', "nq", 2, CVT_DEVOPT_NQ},
    {'-', "noquery", 7, CVT_DEVOPT_NQ},
    {0, nullptr, 0, 0},
};

// Valid only for objects of type QOB_TYPE_DEVICE; the cast checks nothing.
const qde_device *dev(const qob_object *o) { return reinterpret_cast<const qde_device *>(o); }

// A nil location uuid means the device has no location object of its own, and then the location
// steps of removal and renaming are skipped.
bool owns_location(const qob_object *o)
{
    return uu__compare(&dev(o)->location, &uu__nil) != 0;
}

// A device's own location carries its name.
int renamed(const qob_object *object, const char *old_name, const char *new_name, void *)
{
    // Gives 0 only when the device owns a location and that location could not be renamed. A
    // device without one gives 1 and no rename is tried.
    return owns_location(object) && !cvt__rename_device_location(old_name, new_name) ? 0 : 1;
}

// Describes devices to the shared rename verb. The renamed hook is the one device-specific step;
// the remove part is empty because cvt__rmdev runs its own loop.
const cvt_verb_kind kObjectKind = {
    .type = QOB_TYPE_DEVICE,
    .noun = "device",
    .odd_noun = "device",
    .odd_style = CVT_VERB_ODD_INDENTED,
    .flags = CVT_VERB_STOP_ON_QUIT,
    .plural = nullptr,
    .enum_flags = 0,
    .rename = {nullptr, "Error:  ", "device", "devices"},
    .remove = {},
    .fetch = nullptr,
    .may_rename = nullptr,
    .prepare = nullptr,
    .rename_one = nullptr,
    .renamed = renamed,
    .may_remove = nullptr,
    .removed = nullptr,
    .list_one = nullptr,
    .finish = nullptr,
};

} // namespace

extern "C" {

// Prints a note when the host is left with no attached device. It must run after the deletion, or
// the device being removed would still be counted. Its own errors are printed but do not reach the
// caller's status.
void cvt__note_host_without_devices(const uu_uuid *host)
{
    char uuid[UU_STRING_SIZE];
    uu__to_string(host, uuid);
    char name[256] = "";
    int err = 0;
    // A host whose name can't be found is shown by its uuid, so the messages below have something
    // to print.
    if (!qob__host_u2n(host, name, &err)) std::strcpy(name, uuid);
    const std::string selection = std::string("attach.host ") + uuid;
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &list, &err)) {
        cvt__error(err, "Error: can't enumerate device attachments associated with host %s\n",
                   name);
        return;
    }
    if (list == nullptr || list->count == 0)
        cvt__print("Info: media server %s has no device attachments.\n", name);
    qob__free_object_list(list);
}

// Checks the options, moves references if asked, then treats the names one at a time. A name that
// fails sets the status to 1 and the loop goes on to the next, so the return value tells whether
// anything failed, not whether anything was removed.
int cvt__rmdev(int argc, char **argv)
{
    cvt_device_options o{};
    if (!cvt__parse_device_options(argc, argv, kRmdevOptions, &o)) return 1;
    auto &s = kd::cvt::session();
    const int names = o.names != nullptr ? o.names->count : 0;
    if (names == 0) {
        cvt__error(0, "Error: at least one device name is required.\n");
        cvt__free_device_options(&o);
        return 1;
    }
    if (o.migrate_seen) {
        qob_object *removed = nullptr, *successor = nullptr;
        int err = 0;
        bool ok = true;
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, o.names->entries[0], &removed, &err)) {
            cvt__error(err, "Error: can't resolve device name %s\n", o.names->entries[0]);
            ok = false;
        } else if (!qob__fetch_by_name(QOB_TYPE_DEVICE, o.migrate_name, &successor, &err)) {
            cvt__error(err, "Error: can't resolve device name %s\n", o.migrate_name);
            ok = false;
        }
        // References left behind would name a location that is about to
        // go: a move that failed keeps the device.
        if (ok && !s.flags.dryrun && !cvt__migrate_location(removed, successor, &err)) {
            cvt__error(0, "Error: references to %s could not all be moved; it is not "
                          "removed.\n",
                       o.names->entries[0]);
            ok = false;
        }
        qob__free(removed);
        qob__free(successor);
        if (!ok) {
            cvt__free_device_options(&o);
            return 1;
        }
    }
    // Shared by all turns of the loop: an answer for all given at one prompt holds for the later
    // names, and a quit ends the loop before the next name is fetched.
    unsigned char answers = o.noquery ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    bool warned = false;
    int status = 0;
    for (int i = 0; i < names && answers != CVT_CONFIRM_QUIT; ++i) {
        const char *name = o.names->entries[i];
        qob_object *d = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &d, &err)) {
            cvt__error(err, "Error: can't remove device %s\n", name);
            status = 1;
            continue;
        }
        // Placed after the fetch so that a dry run reports unknown names, and before the checks
        // and the question, so it goes no further.
        if (s.flags.dryrun) {
            qob__free(d);
            continue;
        }
        // Shown at most once per command, and not at all with the no-query option, in a GUI
        // session or when a key is set.
        if (!warned && !o.noquery && !s.gui && s.flags.key == 0) {
            cvt__error(0, "Warning: removing a device to which a job is restricted will cause "
                          "the job\n         to become unusable.\n");
        }
        warned = true;
        // Remembered here because the location is removed only after the device object is gone.
        const bool located = owns_location(d);
        // Comes before the question and before anything is deleted, so a device that fails this
        // check is left whole.
        if (located && !cvt__check_device_location(&dev(d)->location)) {
            status = 1;
            qob__free(d);
            continue;
        }
        if (!cvt__confirm(CVT_DEFAULT_NO, &answers, "remove", "device", "devices", name)) {
            qob__free(d);
            continue;
        }
        // Only a directory the virtual device made is torn down: whatever
        // else took its place is not ours to delete, and the object stays.
        // A directory already gone is no obstacle.
        const bool is_virtual = (dev(d)->flags & CVT_DEVF_VIRTUAL) != 0;
        // Once this is set, neither the device object nor its location is touched, and the name
        // counts as failed.
        bool kept = false;
        // Another host's directory is reached through its daemon, which the
        // connection tells from this host by the session's host data.
        if (is_virtual) cvt__register_host_data();
        if (is_virtual && !rvd__configure(RVD_CONFIG_CHECK, dev(d), &err))
            kept = err != RVD_ERR_NOT_FOUND;
        if (is_virtual && !kept && !rvd__configure(RVD_CONFIG_REMOVE, dev(d), &err)) kept = true;
        if (kept) {
            cvt__error(err, "Error: deletion of virtual device %s prevented\n", name);
            status = 1;
            qob__free(d);
            continue;
        }
        // The distinct hosts are gathered before the deletion and used after it. Attachments on
        // hosts A, B and A give A and B, so A gets one note rather than two.
        std::vector<uu_uuid> hosts;
        for (const qde_attachment *a = dev(d)->attachments; a != nullptr; a = a->next) {
            bool seen = false;
            for (const uu_uuid &h : hosts)
                if (uu__compare(&h, &a->host) == 0) seen = true;
            if (!seen) hosts.push_back(a->host);
        }
        const bool tape = (dev(d)->flags & QDE_KIND_MASK) == QDE_KIND_TAPE;
        // The object goes before its location: if this fails, the device stays and still has the
        // location it refers to.
        if (!cvt__exec_object(d, nullptr, QOB_OP_DELETE, nullptr, &err)) {
            cvt__error(err, "Error: can't remove device %s\n", name);
            status = 1;
            qob__free(d);
            continue;
        }
        // By now the device is gone, so a location left behind brings a warning and leaves the
        // status as it was.
        if (located && !cvt__remove_location(name))
            cvt__error(0, "Warning: can't remove location %s\n", name);
        const char *variable = tape ? "drive" : "library";
        const char *value = cvt__get_var(variable);
        // Clears the session's current drive or library if it names the removed device, so later
        // commands do not pick up a name that no longer resolves. A variable naming another device
        // is kept.
        if (value != nullptr && std::strcmp(value, name) == 0) cvt__unset_var(variable, 0);
        for (const uu_uuid &h : hosts)
            cvt__note_host_without_devices(&h);
        qob__free(d);
    }
    cvt__free_device_options(&o);
    return status;
}

// The shared verb does the renaming with the device table, whose hook takes the location along.
// The verb's result is nonzero on success and is turned round here into an exit status of 0.
int cvt__rendev(int argc, char **argv)
{
    cvt_device_options o{};
    if (!cvt__parse_device_options(argc, argv, kRendevOptions, &o)) return 1;
    unsigned char answers = o.noquery ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK;
    int err = 0;
    const int ok = cvt__verb_rename(&kObjectKind, o.names, &answers, nullptr, &err);
    cvt__free_device_options(&o);
    return ok ? 0 : 1;
}

} // extern "C"
