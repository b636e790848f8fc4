/* Identifying and (re)labelling tapes: each tape is loaded into the
 * session's drive (or is the one in the drive) and kdtar runs against it on
 * this host through the service daemon; its status file says it ran. */
#include "core/media/internal/library_client_internal.h"
#include "core/tools/internal/library_commands_holders.h"
#include "core/tools/internal/library_commands_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/media/device_manager.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using kd::rlm::Bits;
using kd::rlm::fail;
using kd::rlm::Object;
using kd::rlm::States;

namespace
{

// The bit of the device-managing right, as qtl__user_has takes it.
constexpr int kRightManageDevices = 12;
// The right is kept as a bit number here and as a mask in the class objects: 1 << 12 is 4096, and
// the build stops if the two ever drift apart.
static_assert((1u << kRightManageDevices) == QCL_RIGHT_MANAGEDEVS);
constexpr const char kNameTag[] = "CVcvcf/outfile name";
constexpr const char kTextTag[] = "CVcvcf/outfile text";

// One row per identify operation: verb opens the progress message, args goes into the kdtar
// command line unquoted, so it may hold several words.
struct Op {
    const char *verb;
    const char *args;
};
// Indexed directly by RLM_ID_*, so the rows must keep the order of those numbers. Op 5
// (RLM_ID_FORCE_REUSE), for example, gives "Forcibly reusing" and "-X reuse -X overwrite".
// rlm__identify rejects numbers outside the table before it is read.
const Op kOps[] = {
    {"Identifying contents of", "-z"}, {"Importing contents of", "-zz"},
    {"Unlabeling", "-X unlabel"},      {"Forcibly unlabeling", "-X unlabel -X overwrite"},
    {"Reusing", "-X reuse"},           {"Forcibly reusing", "-X reuse -X overwrite"},
    {"Labeling", "-X label"},          {"Forcibly labeling", "-X label -X overwrite"},
};

// The word as the service daemon's split reads it back, or "" when the
// quoting buffer cannot grow.
bool word(const char *text, std::string &out)
{
    // Failure comes back as a message in place of the quoted word. The pointer test comes first,
    // so a text handed back unchanged is accepted even if it happens to read the same as that
    // message.
    const char *q = tx__tokenize(text);
    if (q != text && std::strcmp(q, "OUT OF MEMORY") == 0) return false;
    out = q;
    return true;
}

// Whether the options text holds an option that makes plain identifying
// worth a kdtar run: anything but the tool's own markers.
bool wants_kdtar(const char *options)
{
    // Null options and a text that yields no word list both count as not wanted. "-Xkdtool -Xgui"
    // gives false, while one further word, as in "-Xgui -v", gives true.
    if (options == nullptr) return false;
    tx_text_list *words = nullptr;
    int e = 0;
    tx__string_to_text_list(options, &words, &e);
    bool wanted = false;
    for (int i = 0; words != nullptr && i < words->count; ++i)
        if (std::strcmp(words->entries[i], "-Xkdtool") != 0 &&
            std::strcmp(words->entries[i], "-Xgui") != 0)
            wanted = true;
    tx__free_text_list(&words);
    return wanted;
}

// What stays the same for all tapes of one rlm__identify call. h and options are borrowed and must
// outlive the run; only the drive name is a copy.
struct Run {
    const qlm_handle *h; // null: no library session
    bool noisy;
    int op;
    std::string drive;   // the drive's device name
    const char *options; // or null
};

// Builds the kdtar command line, runs it through the local service daemon, then reads the status
// file kdtar was told to write with -y. Returns 1 with *err 0 on success. A null tag leaves out
// -Xtag.
int run_kdtar(const Run &r, const char *tag, int *err)
{
    *err = 0;
    // For plain identifying the read mount made by the callers has already done the work, so
    // without extra options this succeeds with nothing started.
    if (r.op == RLM_ID_IDENTIFY && !wants_kdtar(r.options)) return 1;
    char dir[CVU_PATH_MAX];
    if (!cvcf__local_inq_dir(CVCF_DIR_TEMP, dir, sizeof dir, err)) return 0;
    const char *host = nullptr;
    int e = 0;
    // The host name only serves to build a file name, so failing to get it is no error: the
    // network database is the second choice and "localhost" the last.
    if (!cvu__get_host_name(&host, &e) || host == nullptr) nd__my_host_name(&host, &e);
    std::string host_part = host != nullptr ? host : "localhost";
    // A slash would be taken as a directory separator in the path built next.
    for (char &c : host_part)
        if (c == '/') c = '_';
    // Host and process id keep processes apart, even on hosts sharing the directory: process 1234
    // on host a uses "cvst.a.1234". Successive runs in one process share the name, which is why
    // the file is removed before each run.
    std::string status = std::string(dir) + "/cvst." + host_part + "." + std::to_string(getpid());
    char program[CVU_PATH_MAX];
    if (!cvcf__local_component_name(CVU_COMPONENT_KDTAR, program, sizeof program, err)) {
        // Supplies a reason if the lookup gave none, so that a return of 0 does not come with *err
        // 0.
        if (*err == 0) *err = CVCF_ERR_NO_COMPONENT;
        return 0;
    }
    std::string path_w, drive_w, status_w, tag_w;
    // Each value is quoted on its own so that blanks in a path or device name do not split it. The
    // tag is quoted together with its "-Xtag:" prefix, because the two must reach kdtar as one
    // word.
    if (!word(program, path_w) || !word(r.drive.c_str(), drive_w) ||
        !word(status.c_str(), status_w) ||
        (tag != nullptr && !word((std::string("-Xtag:") + tag).c_str(), tag_w)))
        return fail(err, TX_ERR_NO_MEMORY);
    std::string command = path_w + " " + kOps[r.op].args + " -f " + drive_w + " -y " + status_w;
    if (r.h != nullptr) {
        char cookie[32];
        // Passes on the drive reservation that rlm__identify made sure of. The longest result is
        // 15 characters of text, 8 hex digits and the terminator, 24 of the 32 bytes.
        std::snprintf(cookie, sizeof cookie, " -Xrescookie:0x%X", unsigned(r.h->drive_cookie));
        command += cookie;
        // kdtar joins this session's library reservation with it: on
        // another host than the library's daemon it learns it nowhere else.
        if (r.h->library_cookie != 0) {
            std::snprintf(cookie, sizeof cookie, " -Xlibcookie:0x%X",
                          unsigned(r.h->library_cookie));
            command += cookie;
        }
    }
    // Appended without quoting, since this text may hold several options that have to be split
    // into separate words.
    if (r.options != nullptr && r.options[0] != '\0') command += std::string(" ") + r.options;
    if (tag != nullptr) command += " " + tag_w;

    // A file left by an earlier process of the same id is never this run's.
    if (unlink(status.c_str()) != 0 && errno != ENOENT) return fail(err, ER_SYSTEM_BASE + errno);
    if (qtl__user_has(kRightManageDevices)) cvd__op_group();
    // Kept apart from read_err because the status file is read even when the launch reports an
    // error; at the end the launch error takes precedence.
    int run_err = 0;
    cvd__inv_component(&cvd__local_cdesc, CVU_COMPONENT_KDTAR, command.c_str(),
                       CVD_INV_NO_INPUT | CVD_INV_TEXT, nullptr, nullptr, &run_err);

    // The reader takes the name by address, so it gets a heap copy under the same memory tag that
    // the free below uses.
    char *name = tx__malloc_and_copy(kNameTag, status.c_str());
    char *text = nullptr;
    int read_err = 0;
    if (name == nullptr) {
        read_err = TX_ERR_NO_MEMORY;
    } else if (!cvcf__read_outfile(&cvd__local_cdesc, &name, &text, &read_err)) {
        // A missing file means kdtar left no status, which tells the caller more than a bare
        // system error.
        if (read_err == ER_SYSTEM_BASE + ENOENT) read_err = QLM_ERR_NO_KDTAR_STATUS;
        if (r.noisy) qtl__print_err(read_err, "can't read output file %s\n", status.c_str());
    } else if (text != nullptr) {
        // The "status" line says how kdtar ended. kdtar has told the
        // operator why; the caller still has to learn that it failed (a
        // tape not labelled, a drive that would not open), so a failing
        // status is the run's error; one of success with exceptions is not.
        int value = 0;
        // Tests the start of each line in turn and stops at the first "status" followed by a
        // number.
        for (const char *line = text; line != nullptr && *line != '\0';) {
            if (std::sscanf(line, "status %d", &value) == 1) break;
            line = std::strchr(line, '\n');
            if (line != nullptr) ++line;
        }
        // 0 and 100 to 149 count as success. So 120 passes, 3 becomes CVU_DVTAR_BASE + 3, and 300
        // or a negative number becomes CVU_ERR_PROGRAM_FAILED.
        bool succeeded = value == 0 || (value >= 100 && value <= 149);
        if (!succeeded)
            read_err = value >= 1 && value <= 255 ? CVU_DVTAR_BASE + value
                                                  : static_cast<int>(CVU_ERR_PROGRAM_FAILED);
    }
    mm__free(kNameTag, name);
    mm__free(kTextTag, text);
    *err = run_err != 0 ? run_err : read_err;
    return *err == 0 ? 1 : 0;
}

// The scratch pool id of the family of volume oid; 0 when anything fails.
int32_t scratch_pool_of(uint32_t oid)
{
    // An element without a known volume has no family to look up; the caller takes 0 as no scratch
    // pool to set.
    if (oid == 0) return 0;
    qdb_rhandle *db = nullptr;
    int e = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &e)) {
        qtl__print_err(e, "Error: can't connect to database host for scratch\n");
        return 0;
    }
    int32_t id = 0;
    unsigned char record[QDB_VOLUME_LEN] = {};
    if (kd::rlm::read_volume(db, int32_t(oid), record, &e)) {
        // One byte longer than the record's field and zeroed, so the name is terminated even when
        // it fills the whole field.
        char family[QDB_VOL_FLAGS - QDB_VOL_MEDIA_FAMILY + 1] = {};
        std::memcpy(family, record + QDB_VOL_MEDIA_FAMILY, sizeof family - 1);
        Object o;
        if (family[0] != '\0' && qob__fetch_by_name(QOB_TYPE_FAMILY, family, &o.o, &e))
            id = reinterpret_cast<const qmf_family *>(o.o)->scratch_pool;
    }
    qdb__disconnect_db_host(db, &e);
    return id;
}

// Handles the tape already in the drive, with no cartridge moves. The first error is the one
// reported; an unmount error shows only when all before it went well.
int identify_in_drive(const Run &r, qnp_device_ref *ref, int *err)
{
    if (r.noisy) tio__printf(3, "%s tape in %s...\n", kOps[r.op].verb, r.drive.c_str());
    int handle = -1, unmounted = 0, written = 0;
    bool mounted_here = false;
    int first = 0;
    // Only identify and import read through a mount made here; the unlabel, reuse and label
    // operations go to kdtar without one. A volume that is already mounted is accepted, and since
    // mounted_here stays false it is left mounted afterwards.
    if (r.op <= RLM_ID_IMPORT) {
        qdv_mount_info info{};
        int e = 0;
        if (qdv__mount(ref, QDV_MODE_READ, QDV_MOUNT_REWIND, &handle, &info, &unmounted, &written,
                       &e))
            mounted_here = true;
        else if (e != QDV_ERR_ALREADY_MOUNTED)
            first = e;
    }
    if (first == 0) {
        int e = 0;
        if (!run_kdtar(r, nullptr, &e)) first = e;
    }
    int unmount_err = 0;
    if (mounted_here)
        qdv__unmount(ref, QDV_UNMOUNT_REWIND, &handle, nullptr, &written, &unmount_err);
    *err = first != 0 ? first : unmount_err;
    return *err == 0 ? 1 : 0;
}

// Takes the selected storage elements in ascending order: load into the drive, run kdtar, put the
// tape back in its own slot. An element that cannot be used is skipped rather than ending the
// loop. Needs r.h set.
int identify_range(const Run &r, int index, const char *range, const char *tag, int *err)
{
    Bits bits;
    if (!r.h->counts_valid && !qlm__counts(index, nullptr, err)) return 0;
    if (!qlm__text_to_uselist(index, range, &bits.at, err)) return 0;
    int e = 0;
    // Empties the drive before the first load. The result is ignored, as there may be nothing to
    // unload. It comes before the inventory request so that the states show the tape where it now
    // rests.
    rlm__move(index, RLM_MOVE_UNLOAD, QLM_REF_NORMAL, "0", QLM_REF_CURRENT, "", RLM_MOUNT_NONE, &e);
    States st;
    if (!qlm__inq_inventory(index, &st.at, &st.count, st.counts, err)) return 0;
    // 34 bytes: 31 for the longest tag, one for the terminator and two spare. Counting up works on
    // this copy, leaving the caller's tag alone.
    char next_tag[RLM_TAG_MAX + 3] = {};
    if (tag != nullptr) std::snprintf(next_tag, sizeof next_tag, "%s", tag);
    int first_se = kd::rlm::first_of_type(st.counts, LM_SE);
    int last = 0, skipped = 0, handled = 0, in_range = 0;
    // n counts storage elements from 1, while bits and states count from 0: n = 34 is bit 1 of
    // word 1 and state first_se + 33. The second condition stops at the end of an inventory
    // shorter than its counts suggest.
    for (uint32_t n = 1; n <= st.counts[LM_SE] && first_se + int(n) - 1 < st.count; ++n) {
        if (!(bits.at[(n - 1) / 32] & (1u << ((n - 1) % 32)))) continue;
        ++in_range;
        const lm_element_state &el = st.at[first_se + n - 1];
        if (!(el.flags & LM_ES_USE)) {
            skipped = LM_ERR_SE_NOT_IN_USE_LIST;
            continue;
        }
        if (!(el.flags & LM_ES_VALID) || (el.flags & LM_ES_VACANT)) {
            skipped = LM_ERR_SOURCE_EMPTY;
            continue;
        }
        if (el.flags & LM_ES_CLEANING) {
            skipped = LM_ERR_CLEANING_TAPE_SOURCE;
            continue;
        }
        ++handled;
        bool unlabeling = r.op == RLM_ID_UNLABEL || r.op == RLM_ID_FORCE_UNLABEL;
        // Fetched before kdtar runs, while the volume's catalog record still names its family.
        int32_t scratch = unlabeling ? scratch_pool_of(el.u.oid) : 0;
        char name[64] = {}, text[LM_STATE_TEXT_SIZE];
        int te = 0;
        if (!qlm__state_to_text(index, &el, first_se + int(n) - 1, name, text, 0, nullptr, &te))
            std::snprintf(name, sizeof name, "%u", n);
        if (r.noisy) tio__printf(3, "%s tape in %s...\n", kOps[r.op].verb, name);
        std::string slot = std::to_string(n);
        int step = 0;
        if (!rlm__move(index, RLM_MOVE_LOAD, QLM_REF_NORMAL, slot.c_str(), QLM_REF_NORMAL, "0",
                       r.op <= RLM_ID_IMPORT ? RLM_MOUNT_READ : RLM_MOUNT_NONE, &step)) {
            if (r.noisy) qtl__print_err(step, "trouble loading %s\n", name);
        } else {
            run_kdtar(r, tag != nullptr ? next_tag : nullptr, &step);
            // The tag moves on after each kdtar run, even a failed one; a tape that did not load
            // uses up no tag.
            if (tag != nullptr) tx__incr_text_string(next_tag, 0);
        }
        int identified = step;
        int ue = 0;
        // Tried even after a failed load, because the move may have worked and only the mount
        // failed, leaving the tape in the drive. An unload error does not replace an earlier one.
        if (!qlm__move(index, RLM_MOVE_UNLOAD, QLM_REF_NORMAL, "0", QLM_REF_NORMAL, slot.c_str(),
                       &ue)) {
            if (r.noisy) qtl__print_err(ue, "trouble unloading %s\n", name);
            if (step == 0) step = ue;
        }
        // The volume is addressed by its slot, so this waits for a successful unload. Failing to
        // set the pool id is only printed and does not fail the tape.
        if (unlabeling && ue == 0 && identified == 0 && scratch != 0) {
            char id[40];
            std::snprintf(id, sizeof id, "%d", int(scratch));
            int se = 0;
            if (!qlm__manip_vid(index, LM_VID_SET_SCRATCHID, kd::rlm::kRefScratch, id,
                                QLM_REF_NORMAL, slot.c_str(), 0, 0, &se) &&
                r.noisy)
                qtl__print_err(se, "trouble setting scratch pool id %d for %s\n", int(scratch),
                               name);
        }
        last = step;
    }
    *err = last;
    // Skips matter only when no error is left in last. One empty element alone reports
    // LM_ERR_SOURCE_EMPTY; one empty among four with three handled reports LM_ERR_INVALID_SKIPPED;
    // two empty out of two report LM_ERR_NO_VALID_ELEMENTS.
    if (last == 0 && skipped != 0)
        *err = in_range == 1 ? skipped
               : handled > 0 ? LM_ERR_INVALID_SKIPPED
                             : LM_ERR_NO_VALID_ELEMENTS;
    return *err == 0 ? 1 : 0;
}

} // namespace

// Finds the drive, makes sure a library session holds its reservation, then hands over to
// identify_in_drive or identify_range. From the reservation on, each way out must release what was
// reserved here.
int rlm__identify(int index, int op, const char *range, const char *drive, const char *tag,
                  const char *options, int *err)
{
    *err = 0;
    if (op < RLM_ID_IDENTIFY || op > RLM_ID_FORCE_LABEL) return fail(err, QLM_ERR_BAD_IDENTIFY_OP);
    if (tag != nullptr && std::strlen(tag) > RLM_TAG_MAX)
        return fail(err, LM_ERR_MALFORMED_COMMAND);
    Object device;
    qlm_handle *h = nullptr;
    if (index == -1) {
        if (drive == nullptr || !qob__fetch_by_name(QOB_TYPE_DEVICE, drive, &device.o, err))
            return *err == 0 ? fail(err, LM_ERR_NO_SESSION_DRIVE) : 0;
    } else {
        h = qlm__get_handle(index, err);
        if (h == nullptr) return 0;
        if (uu__compare(&h->drive, &uu__nil) == 0) return fail(err, LM_ERR_NO_SESSION_DRIVE);
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &h->drive, &device.o, err)) return 0;
    }
    uu_uuid drive_id = device.o->uuid;
    bool reserved_here = false;
    // A reservation the session already holds is used as it is; reserved_here makes sure only one
    // taken by this call is given back.
    if (h != nullptr && h->drive_cookie == 0) {
        uint32_t cookie = 0;
        if (!qsd__reserve(QSD_RES_DEVICE, &drive_id, &cookie, nullptr, err)) return 0;
        reserved_here = true;
        // The cookie has to be in the handle before the run, since run_kdtar takes it from there.
        // On failure the release is done here, as the common one at the end is not reached.
        if (!qlm__set_drive(index, &drive_id, cookie, err)) {
            int e = 0;
            qsd__release(QSD_RES_DEVICE, &drive_id, &e);
            return 0;
        }
    }
    Run r{h, h != nullptr && h->noisy, op, device.o->name != nullptr ? device.o->name : "",
          options};
    int ok = 0;
    // Building strings can throw. Catching it here lets the release below still run and keeps
    // exceptions from crossing the C interface.
    try {
        // Without a library session there is only the tape in the drive.
        if (h == nullptr || range == nullptr || range[0] == '\0') {
            qnp_device_ref ref{nullptr, reinterpret_cast<qde_device *>(device.o), nullptr};
            ok = identify_in_drive(r, &ref, err);
        } else {
            ok = identify_range(r, index, range, tag, err);
        }
    } catch (...) {
        ok = fail(err, LM_ERR_NO_MEMORY);
    }
    // Clean-up errors go to a local variable so that they do not overwrite the result of the run
    // in *err.
    if (reserved_here) {
        int e = 0;
        qsd__release(QSD_RES_DEVICE, &drive_id, &e);
        qlm__set_drive(index, nullptr, 0, &e);
    }
    return ok;
}
