// Rock files: the lock on the first two bytes says the holder is alive (the
// kernel drops it when the holder's process ends, so a crashed daemon's file
// is simply taken over); the rest says how to reach it.
#include "platform/files/rock_files.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"
#include "platform/processes/program_manager.h"
#include "platform/internal/error_return.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

// The tag goes with the block from allocation to release, so it must stay the one rk__create's
// callers free the list under.
constexpr const char *kListTag = "FSPrk/interface list";
// Bytes 0 and 1 are the lock bytes, the process id takes bytes 2 to 5, the interface count 6 to 9,
// and the entries of kEntrySize bytes follow from byte 10.
constexpr off_t kPidOffset = 2;
constexpr off_t kListOffset = 6;
constexpr int kEntrySize = 100;
constexpr int kMaxEntries = 30;
constexpr int kReadTries = 30;
constexpr int kChildTries = 120;

const er_table_row kErrors[] = {RK_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct RkState {
};
using RkModule = kd::Module<RkState, TLS_CONSUMER_RK, RK_VERSION>;

using kd::fail;

// Reads errno, so it must come straight after the failed call; where a close or a free lies
// between, the callers save errno first and use fail.
int sys_fail(int *err)
{
    return fail(err, ER_SYSTEM_BASE + errno);
}

// The 10 bytes taken off are the lock bytes, the id and the count. A size of 110 leaves one entry
// and passes; 10 leaves none and 150 leaves a broken one, so both fail. The largest size accepted
// is 3010, for 30 entries.
bool valid_size(off_t size)
{
    off_t entries = size - 10;
    return entries > 0 && entries % kEntrySize == 0 && entries / kEntrySize <= kMaxEntries;
}

// The shifts fix the byte order whatever the machine's own: 0x1234 is stored as 34 12 00 00. Going
// through uint32_t keeps them well defined for negative values.
void put_le32(unsigned char *p, int32_t v)
{
    uint32_t u = uint32_t(v);
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(u >> (8 * i));
}

int32_t get_le32(const unsigned char *p)
{
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i)
        u |= uint32_t(p[i]) << (8 * i);
    return int32_t(u);
}

// Reads the holder's process id and its count-and-entries block.
int read_holder(int fd, off_t size, nd_iface_list **interfaces, int *pid, int *err)
{
    // Runs from the count to the end of the file. The caller has passed size through valid_size,
    // so this is 104 to 3004 bytes and fits an int.
    size_t block = size_t(size - kListOffset);
    auto *list = static_cast<unsigned char *>(mm__malloc(kListTag, int(block)));
    if (list == nullptr) return fail(err, RK_ERR_NO_MEMORY);
    unsigned char pid_bytes[4];
    ssize_t got = pread(fd, pid_bytes, 4, kPidOffset);
    // After a failed or short read of the id the list is not read, so errno still belongs to the
    // first pread when it is saved below.
    ssize_t got_list = got == 4 ? pread(fd, list, block, kListOffset) : 0;
    if (got < 0 || got_list < 0) {
        int saved = errno;
        mm__free(kListTag, list);
        return fail(err, ER_SYSTEM_BASE + saved);
    }
    if (got != 4 || size_t(got_list) != block) {
        mm__free(kListTag, list);
        return fail(err, RK_ERR_SHORT_READ);
    }
    *pid = get_le32(pid_bytes);
    // Readers go by the count: it must not reach past the entries read.
    int32_t stored = get_le32(list);
    // A 210-byte file gives a block of 204 bytes and so 2 entries present: a stored count of 40 is
    // cut to 2, a negative one becomes 0.
    int32_t present = int32_t((block - 4) / kEntrySize);
    put_le32(list, stored < 0 ? 0 : stored > present ? present : stored);
    *interfaces = reinterpret_cast<nd_iface_list *>(list);
    // Success is reported through fail as well: RK_ERR_EXISTS is how rk__create knows that the
    // list and the id were filled in.
    return fail(err, RK_ERR_EXISTS);
}

} // namespace

int rk__init(void)
{
    return RkModule::init([](RkState &) {
        er__init();
        fs__init();
        pr__init();
        mm__init();
        er__register("zid.rk", "ZID rock file manager", kErrors);
    });
}

void rk__term(void)
{
    // Ends the modules in the reverse of the order in which rk__init started them.
    RkModule::term([](RkState &) {
        mm__term();
        pr__term();
        fs__term();
        er__term();
    });
}

int rk__create(const char *path, int mode, int *descriptor, nd_iface_list **interfaces, int *pid,
               int *err)
{
    *err = 0;
    *descriptor = -1;
    *interfaces = nullptr;
    *pid = -1;
    // Opened without O_TRUNC because a running holder's contents must survive until the lock is
    // won. O_NOFOLLOW makes the open fail when the last part of path is a symbolic link.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
    if (fd < 0) return sys_fail(err);

    int lock_err = 0;
    if (fs__rec_lock(fd, FS_LOCK_EXCLUSIVE_NOWAIT, 0, 2, &lock_err)) {
        // Clears what an earlier holder left. Until rk__set_ifl writes, the size is 0, which
        // valid_size rejects, so a second instance keeps waiting instead of reading a stale list.
        if (ftruncate(fd, 0) != 0) {
            int saved = errno;
            close(fd);
            return fail(err, ER_SYSTEM_BASE + saved);
        }
        *descriptor = fd;
        return 1;
    }
    // Any other lock failure is taken to mean that the file is held, and leads into the wait
    // below.
    if (lock_err == FS_ERR_NO_LOCKS) {
        close(fd);
        return fail(err, RK_ERR_CANT_LOCK);
    }

    // Held by another process: wait for it to publish a valid list.
    int result = fail(err, RK_ERR_INVALID);
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            result = sys_fail(err);
            break;
        }
        if (valid_size(st.st_size)) {
            int holder_pid = -1;
            nd_iface_list *list = nullptr;
            read_holder(fd, st.st_size, &list, &holder_pid, err);
            if (*err == RK_ERR_EXISTS) {
                *pid = holder_pid;
                *interfaces = list;
            }
            // The wait ends after one read whether or not it worked; *err, set by read_holder,
            // tells the caller which.
            result = 0;
            break;
        }
        pr__sleep(1);
    }
    close(fd);
    return result;
}

int rk__set_ifl(int descriptor, const nd_iface_list *interfaces, int *err)
{
    *err = 0;
    int count = interfaces != nullptr ? interfaces->count : 0;
    // Two interfaces, for example, make 6 + 4 + 200 = 210 bytes.
    size_t size = 6 + 4 + size_t(kEntrySize) * size_t(count);
    auto *buf = static_cast<unsigned char *>(mm__calloc("FSPrk/contents", 1, int(size)));
    if (buf == nullptr) return fail(err, RK_ERR_NO_MEMORY);
    put_le32(buf + kPidOffset, int32_t(getpid()));
    put_le32(buf + kListOffset, count);
    if (count > 0) std::memcpy(buf + 10, interfaces->entries, size_t(kEntrySize) * size_t(count));
    // Id, count and entries go out in one write from offset 0, so the size a waiting reader checks
    // comes from the whole contents. The lock bytes are written as zeros from the cleared buffer.
    ssize_t wrote = pwrite(descriptor, buf, size, 0);
    int saved = errno;
    mm__free("FSPrk/contents", buf);
    if (wrote < 0) return fail(err, ER_SYSTEM_BASE + saved);
    if (size_t(wrote) != size) return fail(err, RK_ERR_SHORT_WRITE);
    return 1;
}

int rk__delete(const char *path, int descriptor, int *err)
{
    *err = 0;
    int ignored;
    fs__rec_lock(descriptor, FS_LOCK_RELEASE, 0, 2, &ignored);
    // A failed close returns before the unlink and leaves the file in place.
    if (close(descriptor) != 0) return sys_fail(err);
    if (unlink(path) != 0) return sys_fail(err);
    return 1;
}

int rk__relock(int descriptor, int operation, int *err)
{
    *err = 0;
    if (operation == RK_RELOCK_RELEASE) return fs__rec_lock(descriptor, FS_LOCK_RELEASE, 1, 1, err);
    if (operation != RK_RELOCK_TAKE) return fail(err, RK_ERR_BAD_KEY);
    if (!fs__rec_lock(descriptor, FS_LOCK_EXCLUSIVE_NOWAIT, 1, 1, err)) return 0;
    unsigned char pid_bytes[4];
    put_le32(pid_bytes, int32_t(getpid()));
    ssize_t wrote = pwrite(descriptor, pid_bytes, 4, 0);
    if (wrote < 0) return sys_fail(err);
    if (wrote <= 3) return fail(err, RK_ERR_SHORT_WRITE);
    return 1;
}

int rk__wait_for_child(int descriptor, int *err)
{
    *err = 0;
    for (int attempt = 0; attempt < kChildTries; ++attempt) {
        if (fs__rec_lock(descriptor, FS_LOCK_EXCLUSIVE_NOWAIT, 1, 1, err)) {
            fs__rec_lock(descriptor, FS_LOCK_RELEASE, 1, 1, err);
            *err = 0;
            return 1;
        }
        // Waiting cannot help where locks are not to be had, so this ends at once with the error
        // fs__rec_lock set.
        if (*err == FS_ERR_NO_LOCKS) return 0;
        pr__sleep(1);
    }
    return fail(err, RK_ERR_CHILD_NEVER_LOCKED);
}
