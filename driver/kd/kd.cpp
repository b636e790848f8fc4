/* kd's device objects and handles: opening a link name, closing, and the
 * control dispatch. */
#include "driver/kd/kd.h"
#include "driver/kd/internal/kd_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <scsi/sg.h>
#include <unistd.h>
#include <vector>

namespace kd::kdd
{

namespace
{

// Opens sg nodes through links in the run folder and hands out small integers as handles. An open
// resolves the link, opens the node, then finds or starts the device object for that node and
// stores a handle record in a process-wide table. Handles on the same node share one device
// object, which is how they come to share its command lock and kept sense. Controls look the
// record up under the table's lock and run after it is released. System errors are reported as
// this base plus errno, so ENOENT (2) becomes 0x10000002.
constexpr int kSystemBase = 0x10000000;

// The devices and handles of the process: the kernel's device objects are
// shared by every caller, so these are not kept per thread.
struct Table {
    std::mutex lock;
    std::vector<std::shared_ptr<Handle>> handles;
    // Weak, so the table does not keep a device alive; its handles own it.
    std::map<std::string, std::weak_ptr<Device>> devices;
};

Table &table()
{
    static Table *t = new Table; // outlives every thread that may close late
    return *t;
}

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// The leaf of "//./leaf", or null.
const char *device_leaf(const char *name)
{
    // The tests run left to right and stop at the first mismatch, so a name shorter than four
    // characters is not read past its terminator.
    if (name == nullptr || !is_sep(name[0]) || !is_sep(name[1]) || name[2] != '.' || !is_sep(name[3]))
        return nullptr;
    return drv::link_name(name + 4) ? name + 4 : nullptr;
}

// The sg node a link of the run dir names ("sg3"), or "" with errno.
std::string node_of_link(const char *leaf)
{
    int dir = drv::open_dir(drv::run_dir());
    if (dir < 0) return "";
    char target[64];
    ssize_t n = readlinkat(dir, leaf, target, sizeof target - 1);
    // Saved before the close, which may change errno.
    int e = errno;
    ::close(dir);
    if (n < 0) {
        // readlinkat gives EINVAL for something that is not a link; to the caller that is the same
        // as no such device.
        errno = e == EINVAL ? ENOENT : e;
        return "";
    }
    target[n] = '\0';
    // Only "/dev/" followed directly by an sg name passes: "/dev/sg3" gives "sg3", while
    // "/dev/st0" or a relative target ends as ENOENT.
    if (std::strncmp(target, "/dev/", 5) != 0 || !drv::sg_node_name(target + 5)) {
        errno = ENOENT;
        return "";
    }
    return target + 5;
}

// The device's start: its address and INQUIRY data from sysfs, the
// adapter's limits from the node.
int start_device(Device &d, int fd, int *err)
{
    // A missing address does not fail the open; it is recorded, and the controls decide what they
    // can do without it.
    d.have_address = drv::address_of_node(d.node, &d.address);
    std::string inq;
    if (d.have_address && drv::read_attr(d.address, "inquiry", &inq, sizeof d.inquiry) &&
        inq.size() >= 5) {
        // Byte 4 counts the bytes after the first five: 31 there means 36 in all, even if sysfs
        // gave 96. The bytes read are the other bound, and the read was capped at the size of
        // d.inquiry, so the copy fits.
        d.inquiry_len = std::min<int>(static_cast<int>(inq.size()), static_cast<uint8_t>(inq[4]) + 5);
        std::memcpy(d.inquiry, inq.data(), static_cast<size_t>(d.inquiry_len));
    }
    const drv::SgCalls &sg = drv::sg_calls();
    if (sg.ioctl(fd, BLKSECTGET, &d.max_transfer) < 0 ||
        sg.ioctl(fd, SG_GET_SG_TABLESIZE, &d.sg_entries) < 0) {
        *err = kSystemBase + errno;
        return 0;
    }
    // Negative limits become 0, as the capabilities code converts them to unsigned numbers.
    d.max_transfer = std::max(d.max_transfer, 0);
    d.sg_entries = std::max(d.sg_entries, 0);
    return 1;
}

} // namespace

std::shared_ptr<Handle> handle(int h)
{
    Table &t = table();
    std::lock_guard<std::mutex> g(t.lock);
    // A closed slot holds null, so it gives the same answer as a number out of range. The returned
    // reference keeps the record alive once the lock is gone.
    if (h < 0 || static_cast<size_t>(h) >= t.handles.size()) return nullptr;
    return t.handles[static_cast<size_t>(h)];
}

} // namespace kd::kdd

using namespace kd::kdd;

int kd__open(const char *name, int access, int *handle, int *err)
{
    *err = 0;
    *handle = -1;
    const char *leaf = device_leaf(name);
    if (leaf == nullptr) {
        *err = kSystemBase + ENOENT;
        return 0;
    }
    std::string node = node_of_link(leaf);
    if (node.empty()) {
        *err = kSystemBase + errno;
        return 0;
    }
    // Anything but read-only opens for both directions, O_WRONLY included.
    int mode = (access & O_ACCMODE) == O_RDONLY ? O_RDONLY : O_RDWR;
    int fd = kd::drv::sg_calls().open(("/dev/" + node).c_str(), mode | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *err = kSystemBase + errno;
        return 0;
    }
    Table &t = table();
    // Held through the device's start, so two threads opening the same node cannot build two
    // device objects for it.
    std::lock_guard<std::mutex> g(t.lock);
    // The index adds an empty entry for a new node, which is why the failure path below erases it.
    std::shared_ptr<Device> d = t.devices[node].lock();
    if (d == nullptr) {
        d = std::make_shared<Device>();
        d->node = node;
        if (!start_device(*d, fd, err)) {
            kd::drv::sg_calls().close(fd);
            t.devices.erase(node);
            return 0;
        }
        t.devices[node] = d;
    }
    auto h = std::make_shared<Handle>();
    h->fd = fd;
    h->device = d;
    // The lowest free slot is used again: with slots 0 and 2 taken, the next handle is 1. A number
    // may therefore name another device after its close.
    auto free_slot = std::find(t.handles.begin(), t.handles.end(), nullptr);
    if (free_slot == t.handles.end()) free_slot = t.handles.insert(t.handles.end(), nullptr);
    *free_slot = h;
    *handle = static_cast<int>(free_slot - t.handles.begin());
    return 1;
}

int kd__close(int handle, int *err)
{
    *err = 0;
    // Declared outside the locked block, so the record outlives the lock and the node is closed
    // with the table free for other threads.
    std::shared_ptr<Handle> h;
    {
        Table &t = table();
        std::lock_guard<std::mutex> g(t.lock);
        if (handle < 0 || static_cast<size_t>(handle) >= t.handles.size() ||
            t.handles[static_cast<size_t>(handle)] == nullptr) {
            *err = KD_STATUS_INVALID_PARAMETER;
            return 0;
        }
        h = std::move(t.handles[static_cast<size_t>(handle)]);
        // A count of 1 means no other handle record refers to the device, as the map's weak
        // reference is not counted. Its entry goes, and the next open of the node starts a new
        // device.
        if (h->device.use_count() == 1) t.devices.erase(h->device->node);
    }
    // A command still in flight on another thread keeps its own reference.
    if (kd::drv::sg_calls().close(h->fd) != 0) {
        *err = kSystemBase + errno;
        return 0;
    }
    return 1;
}

int kd__ioctl(int handle, uint32_t code, void *in, int in_len, void *out, int out_len,
              int *returned, int *err)
{
    *err = 0;
    if (returned != nullptr) *returned = 0;
    std::shared_ptr<Handle> h = kd::kdd::handle(handle);
    if (h == nullptr) {
        *err = KD_STATUS_INVALID_PARAMETER;
        return 0;
    }
    // Lets the capabilities control store its byte count when the caller passed no place for it.
    int dummy = 0;
    switch (code) {
    case KD_IOCTL_XFER_CAPS:
        return xfer_caps(*h->device, out, out_len, returned != nullptr ? returned : &dummy, err);
    case KD_IOCTL_EXECUTE:
        return execute(*h, in, in_len, err);
    default:
        *err = KD_STATUS_INVALID_DEVICE_REQUEST;
        return 0;
    }
}
