// After the copy: the duplicate and the source volume in the catalog, the
// unlabel through kdtar, the statistics and the time display.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/media/device_manager.h"
#include "core/tools/tools_duplication.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/media_movement.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"

namespace
{

constexpr int kKdtarComponent = 1;
// Returned by dupvol__run_kdtar in place of kdtar's own status when the status file cannot be
// opened. It is positive, so dupvol__unlabel stores it negated like any other kdtar status.
constexpr int kStatusFileMissing = 0x20009c1d;
// 86401 seconds below the largest 32-bit time. From here up dupvol__print_time shows "never"
// instead of a date.
constexpr int32_t kNeverFrom = 2147397246;
// 172800 seconds, two days, below the largest 32-bit time. Close times from here up count as an
// open write window, not as a moment in time.
constexpr int32_t kRealTimeBelow = 2147310847;

namespace volrec = kd::qdb::volume_record;

// Owns one database connection for the length of a function. The destructor disconnects on every
// return path, so the early error returns below need no cleanup, and it does nothing when the
// connect left db null.
struct Catalog {
    qdb_rhandle *db = nullptr;
    ~Catalog()
    {
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
    }
};

// A volume row kept as its raw record. The accessors decode the bytes on each call, so reading the
// row again into the same object refreshes all of them.
struct Volume {
    unsigned char rec[QDB_VOLUME_LEN] = {};
    int32_t oid() const { return volrec::word(rec, QDB_VOL_OID); }
    std::string vid() const { return volrec::text_at(rec, QDB_VOL_VOLUME_ID); }
    std::string tag() const { return volrec::text_at(rec, QDB_VOL_VOLUME_TAG); }
    int32_t ooid() const { return volrec::word(rec, volrec::kOrigVolumeAt); }
    int32_t close_time() const { return volrec::word(rec, QDB_VOL_VS_CLOSE_TIME); }
    uint32_t flags() const { return volrec::flags(rec); }
};

bool read_volume(qdb_rhandle *db, int32_t oid, Volume *v, int *err)
{
    int len = 0;
    return qdb__read_object(db, QDB_VOLUME, oid, v->rec, sizeof v->rec, &len, err) != 0;
}

// Changes one item of one volume row. 32-bit values travel in words[0]; only the volume size also
// uses words[1].
bool update(qdb_rhandle *db, int32_t oid, int item, const qdb_item_value &value, int *err)
{
    return qdb__update_object(db, QDB_VOLUME, oid, item, &value, 0, err) != 0;
}

// Prints nothing unless the run is in debug mode. The close time is shown only for the source
// volume, whose write window dupvol__update_original may change.
void show(const dupvol_run *run, const char *heading, const Volume &v, bool closes)
{
    if (!run->debug) return;
    cvprintf("%s", heading);
    cvprintf("    OID:    %d\n", v.oid());
    cvprintf("    OOID:   %d\n", v.ooid());
    cvprintf("    VID:    %s\n", v.vid().c_str());
    if (closes) {
        char text[64];
        cvprintf("    CLOSES: %s\n", dupvol__print_time(v.close_time(), text));
    }
}

// Forgets the drive's volume; "not mounted" is only worth a warning.
bool unmount(dupvol_device *dev, int *failure)
{
    int handle = -1, written = 0, err = 0;
    uint32_t cookie = dev->cookie;
    // The cookie goes in by address, and null stands for a run without a reservation cookie.
    if (qdv__unmount(&dev->ref, 0, &handle, cookie ? &cookie : nullptr, &written, &err))
        return true;
    // A drive with nothing mounted is already in the state wanted, so the caller goes on. Only
    // other errors reach *failure and stop it.
    if (err == QDV_ERR_NOT_MOUNTED) {
        cvwarn("can not unmount %s - %s\n", dev->name, er__get_error(err));
        return true;
    }
    cverror("can not unmount %s - %s\n", dev->name, er__get_error(err));
    *failure = err;
    return false;
}

// Clears *info first, so a failed mount leaves no details of an earlier volume behind.
bool mount(dupvol_device *dev, int mode, qdv_mount_info *info, int *err)
{
    int handle = -1, unmounted = 0, written = 0;
    *info = qdv_mount_info{};
    return qdv__mount(&dev->ref, mode, QDV_MOUNT_REWIND | QDV_MOUNT_NO_SCHEDULER, &handle, info,
                      &unmounted, &written, err) != 0;
}

} // namespace

// Unmounts and mounts the output again to obtain the volume OID, reads that catalog row and checks
// it against the label template before changing anything. Each step returns 0 after its own
// message, and the steps after it are then not tried.
extern "C" int dupvol__update_duplicate(dupvol_run *run)
{
    dupvol_device *dev = &run->out;
    cvprintf("Updating duplicate details from device %s\n", dev->name);
    if (!unmount(dev, &run->last_err)) return 0;
    qdv_mount_info mi{};
    int err = 0;
    if (!mount(dev, QDV_MODE_READ, &mi, &err)) {
        cverror("can not mount %s - %s\n", dev->name, er__get_error(err));
        return 0;
    }
    Catalog cat;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &cat.db, &err)) {
        cverror("cannot connect to volume database - %s\n", er__get_error(err));
        return 0;
    }
    Volume v;
    if (!read_volume(cat.db, mi.vol_oid, &v, &err)) {
        cverror("can't read volume record for volume OID %d - %s \n", mi.vol_oid,
                er__get_error(err));
        return 0;
    }
    uu_uuid host = volrec::uuid_at(v.rec, volrec::kVolumeUuidAt);
    char uuid[UU_STRING_SIZE] = "";
    uu__to_string(&host, uuid);
    show(run, "Volume db reports new duplicate as:\n", v, false);
    if (run->debug) cvprintf("    UUID:   %s\n", uuid);
    // Volume id, tag and UUID must all equal what dupvol__make_label put into the template. This
    // check stands before the updates so that the row of some other volume is never given the
    // duplicate's size, times and flags.
    if (v.vid() != run->label.volume_id || v.tag() != run->label.volume_tag ||
        uu__compare(&host, &run->label.uuid) != 0) {
        cverror("duplicate volume update failed\n");
        return 0;
    }
    const int32_t oid = v.oid();
    cvprintf("Duplicate volume OID: %d updated successfully\n", oid);
    qdb_item_value value{};
    // The 64-bit size is split with the low half first. For example 5000000000 gives words[0] =
    // 705032704 and words[1] = 1.
    value.words[0] = int32_t(uint32_t(run->duplicate_size));
    value.words[1] = int32_t(uint32_t(run->duplicate_size >> 32));
    if (!update(cat.db, oid, QDB_ITEM_VOL_SIZE, value, &err)) {
        cverror("could not update volume size - %s\n", er__get_error(err));
        return 0;
    }
    // Cleared so that the high half of the size does not stay in words[1] for the time update.
    value = {};
    value.words[0] = int32_t(std::time(nullptr));
    if (!update(cat.db, oid, QDB_ITEM_LAST_WRITE, value, &err)) {
        cverror("could not update volume lastwrite time - %s\n", er__get_error(err));
        return 0;
    }
    if (!qmm__set_origin_location(oid, dev->ref.device, run->family, &err)) {
        cverror("can't update volume location in database - %s\n", er__get_error(err));
        return 0;
    }
    if (run->migrate && !qtl__set_duplication_policy(oid, run->family, &err)) {
        cverror("can't update duplication policy - %s\n", er__get_error(err));
        return 0;
    }
    // New bits are added to the flags read at the start, so those already set survive. This update
    // comes last: the row is marked authoritative only once size, write time, location and, for a
    // migration, the policy are stored.
    uint32_t flags = v.flags() | QDB__AUTHORITATIVE_VF;
    if (run->on_demand) flags |= QDB__DUPKDT_VF;
    if (run->migrate) flags |= QDB__MIGRATE_VF;
    value = {};
    value.words[0] = int32_t(flags);
    if (!update(cat.db, oid, QDB_ITEM_FLAGS, value, &err)) {
        cverror("could not update volume flags - %s\n", er__get_error(err));
        return 0;
    }
    return 1;
}

// Decides by ranges, in order. With now = 1700000000, a close time of 1600000000 is past and
// stays, while 0, 1800000000 and 2147483647 all become 1700000000.
extern "C" int32_t dupvol__closed_time(int32_t c, int32_t now)
{
    // Nonzero values within a day of zero are kept without being compared with now.
    if (c >= -86400 && c <= 86400 && c != 0) return c;
    if (c > 0 && c < kRealTimeBelow && c <= now) return c;
    if (c < 0) return c;
    return now;
}

// Closes the source volume's write window if it is still open and, except for an on-demand job,
// records that this duplication is done. The row is found through run->original_oid, which must be
// set before the call.
extern "C" int dupvol__update_original(dupvol_run *run)
{
    Catalog cat;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &cat.db, &err)) {
        cverror("cannot connect to volume database - %s\n", er__get_error(err));
        return 0;
    }
    Volume v;
    if (!read_volume(cat.db, run->original_oid, &v, &err)) {
        cverror("cannot read volume record for volume OID %d - %s \n", run->original_oid,
                er__get_error(err));
        return 0;
    }
    show(run, "Volume db reports original volume as:\n", v, true);
    const int32_t now = int32_t(std::time(nullptr));
    const int32_t c = v.close_time();
    const int32_t closed = dupvol__closed_time(c, now);
    // An unchanged close time is not written, so a volume closed by an earlier duplication keeps
    // its first close time.
    if (closed != c) {
        cvprintf("Updating original volume close time\n");
        qdb_item_value value{};
        value.words[0] = closed;
        if (!update(cat.db, run->original_oid, QDB_ITEM_CLOSE_TIME, value, &err)) {
            cverror("failed to close write window of volume %s - %s\n", v.vid().c_str(),
                    er__get_error(err));
            return 0;
        }
    }
    // An on-demand copy does not count towards the required duplicates, so the source's dupdone
    // state is left alone. For other jobs done tells whether further duplicates are still wanted,
    // which only selects the message.
    if (!run->on_demand) {
        int done = 0;
        if (!qtl__set_dupdone(run->original_oid, &done, &err)) {
            cverror("setting dupdone flag failed - %s\n", er__get_error(err));
            return 0;
        }
        if (done)
            cvprintf("All required duplicates created for %s \n", v.vid().c_str());
        else
            cvprintf("More duplication requests pending\n");
    }
    // Serves the debug display only, so a failed read here is passed over and the update still
    // counts as successful.
    if (run->debug && read_volume(cat.db, run->original_oid, &v, &err))
        show(run, "After update db reports original volume as:\n", v, true);
    return 1;
}

// Takes the partly written duplicate's label off by running kdtar on the drive. The order matters:
// close this process's handle, unmount, mount for writing, then start kdtar, which is given the
// drive by name.
extern "C" int dupvol__unlabel(dupvol_run *run, dupvol_device *dev)
{
    cvprintf("Unlabeling volume in device : %s\n", dev->name);
    dupvol__close_device(dev);
    if (!unmount(dev, &run->last_err)) return 0;
    qdv_mount_info mi{};
    int err = 0;
    if (!mount(dev, QDV_MODE_WRITE, &mi, &err)) {
        cverror("can not mount device - %s\n", er__get_error(err));
        run->last_err = err;
        return 0;
    }
    if (run->debug) {
        cvprintf("Mount info reports volume as\n\n");
        cvprintf("    Volume ID:     %.32s\n", mi.volume_id);
        cvprintf("    Create time :  %d\n", mi.vs_create_time);
    }
    cvprintf("Unlabeling volume %.32s\n", mi.volume_id);
    std::string words;
    // With a sticky family the tape is labelled anew into that family instead of being unlabelled,
    // so it does not lose its family.
    if (run->label.sticky) {
        cvprintf("Sticky media family %s set for output volume\n", run->family);
        words = std::string("-X label -X overwrite -X family:") + run->family;
    } else {
        words = "-X unlabel -X overwrite";
    }
    // A kdtar status of 5 leaves last_err at -5, and -1, meaning that no status line was found,
    // stays -1.
    const int status = dupvol__run_kdtar(run, dev, words.c_str());
    // kdtar's own status, told apart from error codes by its sign.
    if (status != 0) run->last_err = status > 0 ? -status : status;
    return status == 0 ? 1 : 0;
}

// Learns kdtar's outcome from a status file that kdtar writes through -y, not from the result of
// the start call. A typical command is "kdtar" -X unlabel -X overwrite -f DEVICE -y
// "DIR/cvst.HOST.PID".
extern "C" int dupvol__run_kdtar(dupvol_run *run, dupvol_device *dev, const char *words)
{
    char dir[1024] = "";
    int err = 0;
    // Without a temporary directory the file name has no path and lands in the current directory.
    if (!cvcf__inq_dir(&cvd__local_cdesc, CVCF_DIR_TEMP, dir, sizeof dir, &err)) dir[0] = '\0';
    const char *host = nullptr;
    if (!cvu__get_host_name(&host, &err) || host == nullptr) host = "localhost";
    std::string status_file = dir;
    if (!status_file.empty() && status_file.back() != '/') status_file += '/';
    // Host name and process id keep runs that share the temporary directory from reading each
    // other's status.
    status_file += std::string("cvst.") + host + "." + std::to_string(getpid());
    // A file left by an earlier process with the same id would otherwise be read as this run's
    // result if kdtar failed to start.
    unlink(status_file.c_str());
    char program[1024] = "kdtar";
    std::string command = std::string("\"") + program + "\" " + words + " -f " + dev->name +
                          " -y \"" + status_file + "\"";
    // Hands this run's reservation on to kdtar. A cookie of 255 adds " -Xrescookie:0xFF"; the
    // longest form takes 24 bytes with its NUL.
    if (dev->cookie != 0) {
        char cookie[32];
        std::snprintf(cookie, sizeof cookie, " -Xrescookie:0x%X", dev->cookie);
        command += cookie;
    }
    if (run->debug) cvprintf("Running %s\n", command.c_str());
    cvd__op_group();
    // The status file is opened straight after this call, so the code relies on kdtar having
    // finished when it returns.
    cvd__inv_component(&cvd__local_cdesc, kKdtarComponent, command.c_str(),
                       CVD_INV_NO_INPUT | CVD_INV_TEXT, nullptr, nullptr, &err);
    FILE *f = std::fopen(status_file.c_str(), "r");
    // Stays -1, a failure, when the file holds no status line.
    int status = -1;
    if (f == nullptr) {
        cverror("%s (kdtar)\n", er__get_error(kStatusFileMissing));
        return kStatusFileMissing;
    }
    char line[256];
    // The last "status " line wins, and the number starts right after those seven characters.
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "status ", 7) == 0) status = std::atoi(line + 7);
    std::fclose(f);
    unlink(status_file.c_str());
    if (status != 0) {
        const char *text = nullptr;
        if (status > 0 && cvu__qtar_error_text(status, &text) && text != nullptr)
            cverror("%s (kdtar)\n", text);
        else
            cverror("exit status %d from kdtar\n", status);
    }
    return status;
}

static void dupvol__format_rate(double amount, int64_t seconds, char *rate, size_t size)
{
    // n is where the rate is appended, over the NUL. With zero seconds the rate is left out, which
    // avoids a division by zero. 2500000000 bytes in 50 seconds give "dev_iosecs 50, dev_iorate
    // 50.0 MB/s".
    int n = std::snprintf(rate, size, "dev_iosecs %d", int(seconds));
    if (seconds != 0) {
        const double bps = amount / double(seconds);
        const char *runit = bps >= 1e6 ? "MB/s" : bps >= 1000 ? "KB/s" : "B/s";
        const double r = bps >= 1e6 ? bps / 1e6 : bps >= 1000 ? bps / 1000 : bps;
        std::snprintf(rate + n, size - size_t(n), ", dev_iorate %-3.1f %s", r, runit);
    }
}

extern "C" void dupvol__format_amount(uint64_t bytes, int files, int64_t seconds, char *buf,
                                      int size)
{
    // Units are decimal, and KB starts only above 10000: 10000 is still shown in bytes, 10001 as
    // 10.0 KB, and 1500000000 as 1.5 GB.
    const double amount = double(bytes);
    const char *unit = amount >= 1e9 ? "GB" : amount >= 1e6 ? "MB" : amount > 10000 ? "KB"
                                          : amount > 1 ? "bytes" : "byte";
    const double shown = amount >= 1e9 ? amount / 1e9 : amount >= 1e6 ? amount / 1e6
                                          : amount > 10000 ? amount / 1000 : amount;
    char rate[96];
    dupvol__format_rate(amount, seconds, rate, sizeof rate);
    const bool whole = std::strcmp(unit, "bytes") == 0 || std::strcmp(unit, "byte") == 0;
    std::snprintf(buf, size_t(size), whole ? "%f %s in %d file%s copied, %s\n"
                                           : "%-3.1f %s in %d file%s copied, %s\n",
                  shown, unit, files, files == 1 ? "" : "s", rate);
}

extern "C" const char *dupvol__print_time(int32_t t, char *buf)
{
    // Both an unset time and one close to the largest value mean no limit; the raw number is
    // printed as well, so the two can be told apart.
    if (t == 0 || t >= kNeverFrom) {
        std::snprintf(buf, 64, "%d (never)", t);
        return buf;
    }
    time_t tt = t;
    struct tm tm {};
    // The date is in the local time zone of the process.
    localtime_r(&tt, &tm);
    std::snprintf(buf, 64, "%d (%04d/%02d/%02d %02d:%02d:%02d)", t, tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}
