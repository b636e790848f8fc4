// Creating, protecting and destroying the areas.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"

namespace kd::ndmpd
{

// Makes, maps and tears down the shared memory areas, and keeps this process's own records about
// them. ndmpdshmcreate works out the ring layout, creates a section under a fresh name, fills in
// the header and restricts access before it enters the area in areas(); ndmpdshmattach maps an
// existing section by name and enters it in the same map. ndmpdshmsize and ndmpdshmdestroy look
// areas up there by mapping address, so they work only on areas that came from one of those two
// calls. A second map ties an area to an eventfd that signals requests, and destroying the area
// drops that entry first.
void register_area_errors()
{
    static thread_local bool registered = false;
    if (registered) return;
    static const er_table_row rows[] = {NDMPD_AREA_ERRORS(ER_TABLE_ROW){0, nullptr}};
    er__register("ndmpd", "KD NDMP server", rows);
    registered = true;
}

namespace
{

// Event descriptors by area address. The map owns them: an entry's descriptor is closed when
// drop_request_event removes it.
std::map<const ndmpd_area *, int> &request_events()
{
    static std::map<const ndmpd_area *, int> map;
    return map;
}

} // namespace

// Takes over fd. A negative fd just removes what was registered, which leaves signal_request_event
// with nothing to do for this area.
void set_request_event(const ndmpd_area *area, int fd)
{
    // Dropping first closes the previous descriptor; overwriting the entry alone would leak it.
    drop_request_event(area);
    if (fd >= 0) request_events()[area] = fd;
}

void signal_request_event(const ndmpd_area *area)
{
    auto it = request_events().find(area);
    // An eventfd adds up what is written to it, so a signal sent before anyone reads stays
    // pending. An area without an entry is silently skipped.
    if (it != request_events().end()) eventfd_write(it->second, 1);
}

// Does nothing for an area without an entry, so it can be called before registering and again
// during teardown.
void drop_request_event(const ndmpd_area *area)
{
    auto it = request_events().find(area);
    if (it == request_events().end()) return;
    close(it->second);
    request_events().erase(it);
}

} // namespace kd::ndmpd

namespace
{

// The wake-ups of an area no process holds any longer. A session killed
// before the service it started had attached its area leaves them to
// nobody: the service, finding the area gone, cannot know their names.
void release_wakeups(void *address, int size, void *)
{
    // Callback for ssm__remove_abandoned_with, which ndmpdshmcreate runs before it makes a new
    // area.
    auto *a = static_cast<ndmpd_area *>(address);
    int offset = -1;
    // Both header layouts keep their flags in byte 0, so its value tells which kind of area this
    // is and where its post/wait table lies. The size test keeps the table inside the mapping; a
    // section that matches neither kind is left alone.
    if (a[NDMPD_SA_FLAGS] == NDMPD_AREA_SERVICE && size >= NDMPD_SA_HEADER_SIZE)
        offset = NDMPD_SA_PW_TABLE;
    else if (a[NDMPD_DP_FLAGS] == NDMPD_AREA_DATA_PATH && size >= NDMPD_DP_HEADER_SIZE)
        offset = NDMPD_DP_PW_TABLE;
    if (offset < 0) return;
    // There is no live context for an abandoned area, so an empty local one stands in for the
    // reset, whose error is not reported.
    pw_local_context none{};
    int err = 0;
    pw__ctxreset(&none, reinterpret_cast<pw_shared_context *>(a + offset), PW_RESET_CLEAR, &err);
}

using kd::ndmpd::set_field;

// The sections this process created or attached, by mapping.
std::map<const ndmpd_area *, ssm_handle *> &areas()
{
    static std::map<const ndmpd_area *, ssm_handle *> map;
    return map;
}

// atoi yields 0 for text that is not a number, so such a value counts as 0 and not as the
// fallback.
int env_number(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// A slot size from the environment: the value when at least minimum.
uint32_t slot_size(const char *name, int minimum)
{
    const char *v = std::getenv(name);
    if (v == nullptr) return NDMPD_SHM_DEFAULT_SLOT;
    // Text that is not a number becomes 0, falls under the minimum and so leads to the default
    // slot size.
    int n = std::atoi(v);
    if (n < minimum) {
        tio__printf(3, "%s is set to less than %d, ignoring it\n", name, minimum);
        return NDMPD_SHM_DEFAULT_SLOT;
    }
    tio__printf(3, "%s is set to %d\n", name, n);
    return static_cast<uint32_t>(n);
}

// A ring of bytes cut into slots, at most 255; a ring under two slots could
// never hold an entry, so its bytes grow to two slots.
ndmpd_ring ring(uint32_t bytes, uint32_t slot, uint32_t header, uint32_t at)
{
    // For example, 16384 bytes with slots of 20000 grow to 40000 bytes and two slots. Callers must
    // therefore take the size from the returned ring and not from what they asked for.
    if (bytes > 0 && bytes < 2 * slot) bytes = 2 * slot;
    uint32_t count = slot > 0 ? bytes / slot : 0;
    // The count and the put and get indexes are single bytes in the descriptor, so 255 is the most
    // that fits.
    if (count > NDMPD_SHM_MAX_SLOTS) count = NDMPD_SHM_MAX_SLOTS;
    // Put and get both start at 0, which means an empty ring. Both sides get the same buffer
    // offset because each adds it to its own mapping.
    return ndmpd_ring{bytes, slot, header, static_cast<uint8_t>(count), 0, 0, 0, at, at};
}

// Rounds up to a whole page so that the buffers start page-aligned. With pages of 4096 bytes, 1644
// becomes 4096, and an exact multiple stays as it is.
uint32_t page_round(uint32_t n)
{
    uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// The ring of a policy that gives no usable size of its own.
constexpr uint32_t kDefaultRecords = 6;

// How many records the data path's ring holds: this host's data buffer
// size, else the operations policy's. False after its log line.
bool data_buffer_records(uint32_t *records, int *err)
{
    char text[256];
    void *record = nullptr;
    // A call that succeeds but gives no record counts as a failure too; the error is then filled
    // in so that the caller never sees a failure with a zero code.
    if (!cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, err) || record == nullptr) {
        if (*err == 0) *err = NDMPD_ERR_BAD_SIZE;
        tio__printf(7, "ndmpdshmcreate: Internal error - can't read op configuration data - %s\n",
                    er__text(*err, text, sizeof text));
        return false;
    }
    const int policy = static_cast<cvcf_operations_record *>(record)->data_buffer_size;
    const cvu_host_id *id = nullptr;
    qob_object *host = nullptr;
    if (!cvu__get_host_id(&id, err) || id == nullptr ||
        !qob__fetch_by_uuid(QOB_TYPE_HOST, &id->host, &host, err) || host == nullptr) {
        if (*err == 0) *err = NDMPD_ERR_BAD_SIZE; // nothing else says why it cannot be sized
        tio__printf(7,
                    "ndmpdshmcreate: Internal error - trouble getting host information (error: "
                    "'%s')\n",
                    er__text(*err, text, sizeof text));
        return false;
    }
    // Read before qob__free releases the object. Zero means the host sets no size of its own; the
    // policy's value is next, and kDefaultRecords applies when that is not positive either.
    const uint32_t own = reinterpret_cast<const qho_host *>(host)->data_buffer_size;
    qob__free(host);
    *records = own != 0 ? own : policy > 0 ? static_cast<uint32_t>(policy) : kDefaultRecords;
    return true;
}

// The service area's size and its three rings.
int service_layout(int mode, ndmpd_ring *message, ndmpd_ring *history, ndmpd_ring *post)
{
    // An unset, unreadable or too small value ends up as NDMPD_SHM_MIN_BUFFER.
    int buffer = env_number("KDNDMPDSHMBUFSIZE", 0);
    if (buffer <= NDMPD_SHM_MIN_BUFFER) buffer = NDMPD_SHM_MIN_BUFFER;
    uint32_t msg_slot = slot_size("KDNDMPDMSGSHMBLKSIZE", NDMPD_SHM_MIN_MESSAGE_SLOT);
    uint32_t hist_slot = mode == NDMPD_SHM_MODE_DATA
                             ? slot_size("KDNDMPDINDEXSHMBLKSIZE", NDMPD_SHM_MIN_HISTORY_SLOT)
                             : 0;
    tio__printf(3, "ndmpdmsgbuf blocksize is %d\n", static_cast<int>(msg_slot));
    if (mode == NDMPD_SHM_MODE_DATA)
        tio__printf(3, "histmsgbuf blocksize is %d\n", static_cast<int>(hist_slot));
    // The rings follow the header back to back: message, history, post. With defaults, 4096-byte
    // pages and data mode, the message ring takes 16384 bytes at 4096, history 16384 at 20480 and
    // post 8192 at 36864, for a total of 45056.
    uint32_t at = page_round(NDMPD_SA_HEADER_SIZE);
    // The data service splits the buffer evenly between messages and history; otherwise the
    // message ring gets all of it and the history ring stays empty.
    uint32_t msg_bytes = mode == NDMPD_SHM_MODE_DATA ? static_cast<uint32_t>(buffer) / 2
                                                     : static_cast<uint32_t>(buffer);
    *message = ring(msg_bytes, msg_slot, 0, at);
    // Advances by the ring's own byte count, since ring() may have enlarged it; using the
    // requested size would make the next ring overlap.
    at += message->bytes;
    *history = mode == NDMPD_SHM_MODE_DATA
                   ? ring(static_cast<uint32_t>(buffer) / 2, hist_slot, 0, at)
                   : ndmpd_ring{0, 0, 0, 0, 0, 0, 0, at, at};
    at += history->bytes;
    *post = ring(NDMPD_POST_RING_BYTES, NDMPD_POST_SLOT_SIZE, NDMPD_POST_SLOT_HEADER, at);
    at += post->bytes;
    return static_cast<int>(at);
}

} // namespace

extern "C" {

// The caller's name buffer must hold NDMPD_SHM_NAME_SIZE bytes. *area is set only on success.
int ndmpdshmcreate(int size, void *, ndmpd_area **area, int flags, int record_size, int mode,
                   char *name, int *err)
{
    *err = 0;
    kd::ndmpd::register_area_errors();
    // Only a service area is refused when *area is already set; for the data-path kinds the
    // pointer is an output.
    if (flags == NDMPD_SHM_SERVICE && *area != nullptr) {
        tio__printf(7, "ndmpdshmcreate: Internal error - shared memory area already exists\n");
        *err = NDMPD_ERR_AREA_EXISTS;
        return 0;
    }
    ndmpd_ring message{}, history{}, post{};
    int total = 0;
    if (flags == NDMPD_SHM_SERVICE) {
        total = service_layout(mode, &message, &history, &post);
    } else {
        int bytes = size;
        if (flags == NDMPD_SHM_RECORDS) {
            uint32_t records = 0;
            if (!data_buffer_records(&records, err)) return 0;
            // More records than the ring has slots for would only be memory
            // nobody uses.
            const uint64_t n =
                static_cast<uint64_t>(std::min<uint32_t>(records, NDMPD_SHM_MAX_SLOTS)) *
                static_cast<uint64_t>(record_size > 0 ? record_size : 0);
            // The product is formed in 64 bits because 255 records of a large size can exceed an
            // int. A result that is too big becomes -1 and is rejected by the next check, as is a
            // record size of zero, which gives 0 bytes.
            bytes = n > static_cast<uint64_t>(INT32_MAX) ? -1 : static_cast<int>(n);
        }
        if (bytes <= 0 || record_size < 0) {
            *err = NDMPD_ERR_BAD_SIZE;
            return 0;
        }
        // Without a record size the whole buffer is one slot, which ring() then doubles: a size of
        // 100000 yields two slots of 100000 bytes.
        uint32_t block =
            record_size > 0 ? static_cast<uint32_t>(record_size) : static_cast<uint32_t>(bytes);
        message = ring(static_cast<uint32_t>(bytes), block, 0, page_round(NDMPD_DP_HEADER_SIZE));
        total = static_cast<int>(message.session_buffer + message.bytes);
    }
    static int counter = 0;
    ssm_handle *h = nullptr;
    char text[256];
    // Areas of sessions that were killed stay behind until someone removes
    // them, and their wake-ups with them.
    int ignored = 0;
    // The prefix must match the one used for new names below, or abandoned areas would not be
    // found.
    ssm__remove_abandoned_with("kdndmpd_", release_wakeups, nullptr, &ignored);
    // Only a name already in use leads to another try, with the counter making the next name
    // different. Another error ends the call at once.
    for (int attempt = 0; h == nullptr && attempt < 100; ++attempt) {
        std::snprintf(name, NDMPD_SHM_NAME_SIZE, "kdndmpd_%d_%d_%d_%d", pr__getpid(), pr__gettid(),
                      static_cast<int>(std::time(nullptr)), counter++);
        if (!ssm__attach(name, total, nullptr, SSM_ATTACH_CREATE, &h, err) &&
            *err != SSM_ERR_IN_USE) {
            tio__printf(
                7,
                "ndmpdshmcreate: Internal error - failed to create shared memory area of size "
                "%d (error: '%s')\n",
                total, er__text(*err, text, sizeof text));
            return 0;
        }
    }
    // After 100 taken names *err still holds SSM_ERR_IN_USE from the last try. When a later try
    // succeeded, that stale code is cleared next.
    if (h == nullptr) return 0;
    *err = 0;
    tio__printf(3, "ndmpdshmcreate: shared memory area filename is '%s'\n", name);
    auto *a = static_cast<ndmpd_area *>(h->address);
    // Zeroing gives the waiting bytes, the started byte and the peer's pid their "not yet" values,
    // so only fields with other starting values are set below.
    std::memset(a, 0, static_cast<size_t>(total));
    if (flags == NDMPD_SHM_SERVICE) {
        // This byte is also what release_wakeups goes by if the area is ever left behind.
        a[NDMPD_SA_FLAGS] = NDMPD_AREA_SERVICE;
        set_field<int32_t>(a, NDMPD_SA_MINUS_ONE, -1);
        set_field<int32_t>(a, NDMPD_SA_TAPE_DEVICE, -1);
        std::memcpy(a + NDMPD_SA_MESSAGE_RING, &message, sizeof message);
        std::memcpy(a + NDMPD_SA_HISTORY_RING, &history, sizeof history);
        std::memcpy(a + NDMPD_SA_POST_RING, &post, sizeof post);
        set_field<uint32_t>(a, NDMPD_SA_SESSION_PID, static_cast<uint32_t>(pr__getpid()));
        set_field<uint32_t>(a, NDMPD_SA_HANDLE, static_cast<uint32_t>(h->mapping));
    } else {
        a[NDMPD_DP_FLAGS] = NDMPD_AREA_DATA_PATH;
        a[NDMPD_DP_CREATED] = 1;
        set_field<uint32_t>(a, NDMPD_DP_CREATOR_PID, static_cast<uint32_t>(pr__getpid()));
        std::memcpy(a + NDMPD_DP_RING, &message, sizeof message);
        set_field<uint32_t>(a, NDMPD_DP_HANDLE, static_cast<uint32_t>(h->mapping));
    }
    // Done before the area is registered or handed out, so a failure here only has to detach the
    // section.
    if (!ndmpdshmprotect(h->mapping, err)) {
        tio__printf(
            7,
            "ndmpdshmcreate: Internal error - Failed to protect shared memory area (error: '%s')\n",
            er__text(*err, text, sizeof text));
        int ignored = 0;
        ssm__detach(h, &ignored);
        return 0;
    }
    areas()[a] = h;
    *area = a;
    return 1;
}

int ndmpdshmprotect(int descriptor, int *err)
{
    // On Windows an access list of the administrators, operators and the
    // creator; here the section is its owner's alone.
    *err = 0;
    // Mode 0600 lets the owner read and write and shuts out group and others.
    if (fchmod(descriptor, 0600) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        char text[256];
        tio__printf(7, "ndmpdshmprotect: Error - SetSecurityInfo failed (error %s)\n",
                    er__text(*err, text, sizeof text));
        return 0;
    }
    tio__printf(3, "ndmpdshmprotect: shared memory area protected ok; %d ACEs applied\n", 1);
    return 1;
}

// Serves both created and attached areas, since both are in areas(). The caller's pointer is
// cleared before anything can fail.
int ndmpdshmdestroy(ndmpd_area **area, int, int *err)
{
    *err = 0;
    ndmpd_area *a = *area;
    *area = nullptr;
    auto it = a != nullptr ? areas().find(a) : areas().end();
    if (it == areas().end()) {
        tio__printf(7, "ndmpdshmdestroy: Internal error - shared memory doesn't exist\n");
        *err = NDMPD_ERR_NO_AREA;
        return 0;
    }
    // Both drops go by the area's address, so they come before the detach, while that address
    // still belongs to this area.
    kd::ndmpd::drop_request_event(a);
    kd::ndmpd::drop_service_end(a);
    ssm_handle *h = it->second;
    // Copied beforehand so that the error message does not need the handle after the detach call.
    int size = h->size;
    if (!ssm__detach(h, err)) {
        char text[256];
        tio__printf(
            7,
            "ndmpdshmdestroy: Internal error - failed to destroy shared memory area of size %d "
            "bytes (error: '%s')\n",
            size, er__text(*err, text, sizeof text));
        return 0;
    }
    areas().erase(it);
    return 1;
}

// Prefers the size actually mapped over the one recorded in the handle. ndmpdRingCheck uses the
// result as the limit for ring buffers and takes 0 as "size not known".
int ndmpdshmsize(const ndmpd_area *area)
{
    auto it = areas().find(area);
    if (it == areas().end()) return 0;
    return it->second->mapped_size > 0 ? it->second->mapped_size : it->second->size;
}

int ndmpdshmattach(const char *name, ndmpd_area **area, int *err)
{
    *err = 0;
    *area = nullptr;
    kd::ndmpd::register_area_errors();
    ssm_handle *h = nullptr;
    // Names must fit the fixed buffer with their terminator, so 255 characters is the longest, and
    // a slash is refused because area names are plain names without a path.
    if (name == nullptr || *name == '\0' || std::strlen(name) >= NDMPD_SHM_NAME_SIZE ||
        std::strchr(name, '/') != nullptr) {
        *err = NDMPD_ERR_NO_AREA;
        return 0;
    }
    // Size 0 without the create flag asks for an existing section, so an unknown name fails
    // instead of making a new one.
    if (!ssm__attach(name, 0, nullptr, 0, &h, err)) return 0;
    auto *a = static_cast<ndmpd_area *>(h->address);
    int size = h->mapped_size > 0 ? h->mapped_size : h->size;
    // The service header is the larger of the two, so whichever kind of area this is, its header
    // fields can be read afterwards.
    if (size < NDMPD_SA_HEADER_SIZE) {
        int ignored = 0;
        ssm__detach(h, &ignored);
        *err = NDMPD_ERR_BAD_SIZE;
        return 0;
    }
    areas()[a] = h;
    *area = a;
    return 1;
}

int ndmpdshmdetach(ndmpd_area **area, int *err)
{
    return ndmpdshmdestroy(area, 0, err);
}

} // extern "C"
