// Opening the drives and checking what they hold before the copy.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/media/device_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"

namespace
{

// Counted in 512-byte blocks, so 4096 stands for 2097152 bytes. It is the limit when the driver
// reports no usable DMA size, and the highest configured blocking factor that is still honoured.
constexpr int kDriverBlocksMax = 4096;
// Marks the capacity of a plain file. Test for it before doing arithmetic: subtracting a positive
// number from INT64_MIN overflows, and in a comparison it counts as smaller than every real size.
constexpr int64_t kUnknownSize = INT64_MIN;
constexpr int kRewindTries = 300;

// memcpy is used because p points into a byte buffer and need not be aligned for a 64-bit load.
int64_t le64_at(const unsigned char *p)
{
    int64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

// Records come from the catalog calls in host order.
uint32_t word_at(const unsigned char *p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// The record keeps the count as two 32-bit words, low word first. The high word is widened before
// the shift, since shifting a 32-bit value by 32 is undefined. With hi = 1 and lo = 5 the result
// is 4294967301.
int64_t catalog_kb_remaining(const unsigned char *rec)
{
    const uint32_t lo = word_at(rec + QDB_VOL_KB_REMAINING), hi = word_at(rec + QDB_VOL_KB_REMAINING + 4);
    return int64_t(uint64_t(hi) << 32 | lo);
}

// A plain file reports kUnknownSize whatever the info block holds, so callers must decide whether
// they can go on without a size. dma_max may be null. On failure the error goes through
// dupvol__check_status and neither output is written.
bool read_capacity(dupvol_device *dev, int64_t *capacity, int *dma_max)
{
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    if (!wst__info(dev->handle, WST_INFO_SIZE, info, &err)) {
        wst_status st{err, 0, 0};
        dupvol__check_status(dev, &st, "info");
        return false;
    }
    *capacity = dev->is_file ? kUnknownSize : le64_at(info + WST_INFO_BOT_CAPACITY);
    uint32_t dma = 0;
    std::memcpy(&dma, info + WST_INFO_DMA_MAX, 4);
    if (dma_max != nullptr) *dma_max = int(dma);
    return true;
}

// The block limit in 512-byte blocks: the driver's, lowered by the
// configured blocking factor.
void block_limit(dupvol_run *run, int dma_max, const qde_device *device)
{
    // The driver reports bytes. Anything under 512 divides down to 0 and falls back to the driver
    // maximum.
    int limit = dma_max / 512;
    if (limit <= 0) limit = kDriverBlocksMax;
    int factor = 0;
    // A positive factor on the device object wins; the media defaults are consulted only without
    // one. If that lookup fails too, factor stays 0 and the driver's limit stands.
    if (device != nullptr && int(device->max_blocking) > 0) {
        factor = int(device->max_blocking);
        if (run->debug) cvprintf("Using max blocking factor %d from device object\n", factor);
    } else {
        void *record = nullptr;
        int err = 0;
        if (cvcf__get_class(CVCF_CLASS_MEDIA, 0, &record, &err)) {
            factor = static_cast<cvcf_media_record *>(record)->max_blocking_factor;
            unsigned char explicit_flag = 0;
            cvcf__is_explicit(CVCF_P_MAX_BLOCKING_FACTOR, &explicit_flag, &err);
            if (run->debug)
                cvprintf("Using %smax blocking factor %d from media defaults/policies\n",
                         explicit_flag ? "explicit " : "", factor);
        }
    }
    // A factor above the maximum is dropped, not clamped, and one at or above the limit changes
    // nothing. With a DMA size of 262144 the limit is 512 blocks; a factor of 256 lowers it to
    // 256, making max_transfer 131072 bytes, while 5000 leaves it at 512.
    if (factor > kDriverBlocksMax)
        cvprintf("max blocking factor %d exceeds driver maximum %d; it is ignored.\n", factor,
                 kDriverBlocksMax);
    else if (factor > 0 && factor < limit)
        limit = factor;
    run->max_transfer = limit * 512;
}

// Counts as failed both when the call fails and when it succeeds but finds no valid label.
// quiet_failure is for tapes that may well be unlabelled; debug output overrides it.
bool read_label(int handle, unsigned char *label, bool quiet_failure, bool debug)
{
    int valid = 0, lost = 0, block = 0, err = 0;
    if (!qdv__read_label(handle, label, &valid, &lost, &block, &err) || !valid) {
        if (!quiet_failure || debug) {
            if (block > 0)
                cvprintf("(vmd)   qdv__read_label() of %d bytes failed - %s\n", block,
                         er__get_error(err));
            else
                cvprintf("(vmd)   qdv__read_label() failed - %s\n", er__get_error(err));
        }
        return false;
    }
    if (debug) cvprintf("(vmd)   qdv__read_label() succeeded; read %d bytes\n", block);
    return true;
}

// Disconnects from the catalog on every return path of the function that holds it. A copy would
// disconnect the same handle twice, so keep it to one owner.
struct Catalog {
    qdb_rhandle *db = nullptr;
    ~Catalog()
    {
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
    }
};

} // namespace

// Can be called again on a closed device, because the handle is set to -1. The session pointer was
// obtained through the handle, so it is dropped along with it.
extern "C" void dupvol__close_device(dupvol_device *dev)
{
    int err = 0;
    if (dev->handle >= 0) wst__close(dev->handle, &err);
    dev->handle = -1;
    dev->session = nullptr;
}

extern "C" int dupvol__open_device(dupvol_run *run, dupvol_device *dev, int mode, int *err)
{
    *err = 0;
    const qde_device *object = dev->ref.device;
    const bool is_virtual = object != nullptr && (object->flags & RVD_FLAG_VIRTUAL);
    std::string path = dev->path != nullptr ? dev->path : "";
    bool real = false;
    if (strcasecmp(path.c_str(), "nul") == 0) {
        path = "/dev/null";
        dev->is_file = 1;
    } else if (is_virtual) {
        // A virtual device skips the configuration lookup and, further down, the serial number
        // check, but it is still rewound like a drive.
        real = true;
    } else {
        wst_config config{};
        int e = 0;
        if (wst__get_config(path.c_str(), &config, &e)) {
            // These errors mean the path is not a known device, so it is treated as a plain file.
            // Any other error ends the open.
            real = true;
        } else if (e == 2 || e == WST_ERR_UNRECOGNIZED_PATH || e == CVCF_ERR_BAD_DEVICE_NAME) {
            struct stat st {};
            // An existing path is accepted in either mode. Only a missing one opened for writing
            // is created; a missing input is an error.
            if (stat(path.c_str(), &st) != 0) {
                if (errno != ENOENT || mode != DUPVOL_OPEN_WRITE) {
                    *err = ER_SYSTEM_BASE + errno;
                    return 0;
                }
                // O_EXCL makes this fail if something has appeared at the path since the stat, and
                // O_NOFOLLOW refuses a symbolic link. The descriptor only serves to create the
                // file, which wst__open then opens by path.
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0644);
                if (fd < 0) {
                    *err = ER_SYSTEM_BASE + errno;
                    return 0;
                }
                close(fd);
            }
            dev->is_file = 1;
        } else {
            *err = e;
            return 0;
        }
    }
    if (run->debug)
        cvprintf("    OPNT: %s: virtual=%d, rewind=%d\n", path.c_str(), is_virtual ? 1 : 0,
                 real ? 1 : 0);
    // Writing still needs read access, because the output's old label is read through this handle.
    const int flags = mode == DUPVOL_OPEN_WRITE ? O_RDWR : O_RDONLY;
    dev->handle = wst__open(&dev->uuid, path.c_str(), flags, err);
    if (dev->handle < 0) return 0;
    if (real && !is_virtual && run->check_serial) {
        int e = 0;
        if (!qtl__check_sn(dev->handle, &dev->uuid, dev->ref.device, &e))
            dupvol__fatal(DUPVOL_DEVICE, "error checking serial number for \"%s\" - %s\n",
                          dev->name, er__get_error(e));
    }
    if (real) {
        wst_status st{};
        // A drive that is busy or still loading is asked again after a second, up to 300 times.
        // Any other result ends the loop at once, and if the tries run out the last busy code
        // remains in st and fails the open.
        for (int i = 0; i < kRewindTries; ++i) {
            wst__exec(dev->handle, WST_OP_REWIND, nullptr, 0, 0, &st);
            if (st.code != WST_ERR_BUSY && st.code != WST_ERR_COMING_READY) break;
            sleep(1);
        }
        // The wait reuses st, so the single test below covers both a failed rewind and a failed
        // wait.
        if (st.code == 0) wst__wait(dev->handle, WST_WAIT_BOT, 180, 5, &st);
        if (st.code != 0) {
            *err = st.code;
            dupvol__close_device(dev);
            return 0;
        }
    }
    if (run->driver_debug_set) {
        int e = 0;
        if (!wst__set_mode(dev->handle, WST_MODE_DEBUG, int(run->driver_debug), &e))
            dupvol__fatal(DUPVOL_DEVICE, "error setting debug mode for %s - %s\n", dev->name,
                          er__get_error(e));
    }
    if (run->ndmp) {
        // The session behind the drive's handle carries its mover.
        void *data = nullptr;
        int e = 0;
        // The call can succeed and still yield no data. e is then 0, so the message substitutes
        // WST_ERR_NOT_OPEN.
        if (!wst__get_phantom_open_data(dev->handle, &data, &e) || data == nullptr)
            dupvol__fatal(DUPVOL_OPEN, "error getting open data for %s - %s\n", dev->name,
                          er__get_error(e != 0 ? e : WST_ERR_NOT_OPEN));
        dev->session = static_cast<qnp_connection *>(data);
    }
    return 1;
}

// Parses the version as octal text, skipping leading blanks and stopping at the first character
// that is not an octal digit. "  12" gives 10, and "1 2" gives 1. A field without digits, or with
// more than seven, gives -1.
extern "C" int dupvol__label_version(const unsigned char *label)
{
    int v = 0, digits = 0;
    for (int i = 0; i < QVL_LW_VERSION; ++i) {
        unsigned char c = label[QVL_LB_VERSION + i];
        if (c == ' ' && digits == 0) continue;
        if (c < '0' || c > '7') break;
        v = v * 8 + (c - '0');
        // Eight octal digits do not fit the field with its terminator.
        if (++digits > 7) return -1;
    }
    return digits == 0 ? -1 : v;
}

// Checks the input completely before touching the output, then leaves its findings in run:
// max_transfer, original_oid, duplicate_size and label.sticky. A result of 0 means a check failed
// without going through dupvol__fatal.
extern "C" int dupvol__verify_media(dupvol_run *run)
{
    int err = 0;
    void *record = nullptr;
    // The record is not used here. Asking for it first stops the job early when the media class is
    // unavailable, whereas block_limit would quietly carry on without it.
    if (!cvcf__get_class(CVCF_CLASS_MEDIA, 0, &record, &err))
        dupvol__fatal(DUPVOL_SYSTEM, "can not cache media policy - %s\n", er__get_error(err));
    if (!dupvol__open_device(run, &run->in, DUPVOL_OPEN_READ, &err))
        dupvol__fatal(DUPVOL_OPEN, "error opening %s - %s\n", run->in.name, er__get_error(err));
    int64_t in_capacity = kUnknownSize;
    int dma_max = 0;
    if (!read_capacity(&run->in, &in_capacity, &dma_max)) return 0;
    // A plain file as input therefore passes only when the capacity check is switched off.
    if (in_capacity == kUnknownSize && !run->skip_capacity_check)
        dupvol__fatal(DUPVOL_MEDIA_SIZE, "can not decide input media size\n");
    block_limit(run, dma_max, run->in.ref.device);

    unsigned char label[QVL_LABEL_SIZE] = {};
    if (!read_label(run->in.handle, label, false, run->debug)) return 0;
    const int version = dupvol__label_version(label);
    if (run->debug) cvprintf("Source volume label version is %d\n", version);
    if (version < DUPVOL_LABEL_VERSION_MIN)
        dupvol__fatal(DUPVOL_SYSTEM,
                      "volume was written by and older version of %s and cannot be duplicated\n",
                      "Keldrin");

    // Declared ahead of the connect so that each return below disconnects.
    Catalog cat;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &cat.db, &err)) {
        cverror("can't connect to volume database - %s\n", er__get_error(err));
        return 0;
    }
    int changed = 0;
    if (!qdb__get_expire_time(cat.db, label, &changed, &err)) {
        cverror("can't read expiration time from catalog - %s\n", er__get_error(err));
        return 0;
    }
    // The label text need not be terminated; the zeroed extra byte ends the string.
    char vid[33] = {};
    std::memcpy(vid, label + QVL_LB_VOLUME_ID, QVL_LW_TEXT);
    // An oid already set in run is kept. Otherwise the volume is looked up by the id on the
    // mounted label.
    if (run->original_oid == 0) {
        qdb_item_value value{};
        std::snprintf(value.text, 33, "%s", vid);
        int created = 0;
        if (!qdb__find_object(cat.db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &value, 0,
                              &run->original_oid, &created, &err)) {
            cverror("can't find volume record for volume id %s - %s\n", vid, er__get_error(err));
            return 0;
        }
    }
    unsigned char volrec[QDB_VOLUME_LEN] = {};
    int len = 0;
    if (!qdb__read_object(cat.db, QDB_VOLUME, run->original_oid, volrec, sizeof volrec, &len,
                          &err)) {
        cverror("can't read volume record for volume OID %d - %s\n", run->original_oid,
                er__get_error(err));
        return 0;
    }
    qdv_mount_info mi{};
    if (!qdv__read_mount_db(&run->in.uuid, &mi, &err)) {
        cverror("can not read mount db for input device - %s\n", er__get_error(err));
        return 0;
    }
    char db_vid[33] = {};
    std::memcpy(db_vid, volrec + QDB_VOL_VOLUME_ID, 32);
    const int32_t db_time = int32_t(word_at(volrec + QDB_VOL_VS_CREATE_TIME));
    // The id alone is not enough, since a tape can be labelled again under the same name. The
    // creation time must also agree between the catalog and the mount database.
    if (strncmp(db_vid, mi.volume_id, 32) != 0 || db_time != mi.vs_create_time) {
        if (run->debug) {
            cvprintf("DB Vol:     %s, MI Vol:   %.32s\n", db_vid, mi.volume_id);
            cvprintf("DB time:    %d, MI time:  %d\n", db_time, mi.vs_create_time);
        }
        dupvol__fatal(DUPVOL_WRONG_VOLUME, "wrong volume mounted\n");
    }

    // Opening for writing may create a file, so this waits until the input is known to be the
    // right volume.
    if (!dupvol__open_device(run, &run->out, DUPVOL_OPEN_WRITE, &err))
        dupvol__fatal(DUPVOL_OPEN, "error opening %s - %s\n", run->out.name, er__get_error(err));
    int64_t out_capacity = kUnknownSize;
    if (!read_capacity(&run->out, &out_capacity, nullptr)) return 0;
    if (out_capacity == kUnknownSize && !run->skip_capacity_check)
        dupvol__fatal(DUPVOL_MEDIA_SIZE, "can not decide media size\n");
    const int64_t kb_rem = catalog_kb_remaining(volrec);
    const uint32_t kb_hi = uint32_t(uint64_t(kb_rem) >> 32);
    int64_t data_size = in_capacity;
    // With a capacity of 1000 and 300 remaining, 700 must fit. When the remaining amount is
    // unknown, the input's whole capacity is required instead.
    if (kb_hi != QDB_KB_UNKNOWN && in_capacity != kUnknownSize)
        data_size = in_capacity - kb_rem;
    if (run->debug) {
        cvprintf("Output media size:  %lld\n", static_cast<long long>(out_capacity));
        cvprintf("Input data size:   %lld\n", static_cast<long long>(data_size));
    }
    if (run->skip_capacity_check)
        cvprintf("Supressing capacity check for output media\n");
    else if (out_capacity < data_size)
        dupvol__fatal(DUPVOL_MEDIA_SIZE,
                      "output media is smaller than data size of input media (%lld vs %lld)\n",
                      static_cast<long long>(out_capacity), static_cast<long long>(data_size));
    run->duplicate_size = uint64_t(out_capacity);

    qdv_mount_info out_mi{};
    if (!qdv__read_mount_db(&run->out.uuid, &out_mi, &err)) return 0;
    run->label.sticky = out_mi.family_sticky == 'S';
    unsigned char out_label[QVL_LABEL_SIZE] = {};
    // An output without a readable label is acceptable and simply has no old volume to report to
    // the catalog. Files are not asked for one.
    if (!run->out.is_file && read_label(run->out.handle, out_label, true, run->debug)) {
        if (!qdb__get_expire_time(cat.db, out_label, &changed, &err)) {
            cverror("can't read expiration time from catalog - %s\n", er__get_error(err));
            return 0;
        }
        int32_t vol = 0, arch = 0;
        if (!qdb__label_event(cat.db, QDB_LEV_NOTICED, out_label, &vol, &arch, &err))
            dupvol__fatal(DUPVOL_LABEL_EVENT, "(vmd) can't record label event - %s\n",
                          er__get_error(err));
        if (run->debug) cvprintf("qdb__noticed_se reports vol_oid %d, arch_oid %d\n", vol, arch);
        // No label is passed this time, only the two oids handed to the noticed event, so that
        // event has to come first.
        if (!qdb__label_event(cat.db, QDB_LEV_OVERWRITE, nullptr, &vol, &arch, &err))
            dupvol__fatal(DUPVOL_LABEL_EVENT, "(vmd) can not record label event - %s\n",
                          er__get_error(err));
        if (run->debug) cvprintf("qdb__overwrite_se reports vol_oid %d, arch_oid %d\n", vol, arch);
    }
    // Both handles are closed on success too, so whoever uses the drives next must open them
    // again.
    dupvol__close_device(&run->in);
    dupvol__close_device(&run->out);
    return 1;
}
