// What the archive open and close files of kdtar share: the session's
// archive list and the open device.
#ifndef KD_PROGRAMS_KDTAR_ARCHIVE_STATE_H
#define KD_PROGRAMS_KDTAR_ARCHIVE_STATE_H
#ifndef KDTAR_BUILDING
#error "private header of kdtar: include programs/kdtar/kdtar_archive.h instead"
#endif

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/devices/devices.h"
#include "core/objects/device_objects.h"
#include "programs/kdtar/kdtar_archive.h"

namespace kd::qtar
{

// Who enciphers an image: nobody, the data service, or the drive.
constexpr int kEncryptNone = 0, kEncryptSoftware = 1, kEncryptHardware = 2;

// One -f or -Xf device of the session, in command-line order.
struct ArchiveEntry {
    std::string text; // as given
    bool is_device = true;
    uu_uuid uuid{}; // the device object's
    qde_device *object = nullptr;
    bool owns_object = false;
    std::string raw;     // the name the device layer opens
    std::string display; // the device's text in messages
    uint32_t cookie = 0; // the drive's reservation
    bool reserved = false;
};

struct ArchiveState {
    std::vector<ArchiveEntry> entries;
    size_t current = 0;
    ArchiveEntry &entry() { return entries[current]; }

    int handle = -1;
    time_t open_time = 0;
    bool reading = false, tape = false, extensions = false, positioning = false;
    bool library = false, loaded = false, interactive = false, labeled = true;
    int library_error = 0;
    bool commands_inited = false; // the library commands module is set up
    unsigned char info[WST_INFO_SIZE] = {};
    int session_factor = 20, block_size = 0, max_transfer = 0;
    int64_t query_frequency = 0;
    int threshold = -1;
    bool hw_drive = false, hw_tape = false;
    int encryption_kind = 0; // kEncryptNone, kEncryptSoftware or kEncryptHardware
    int compress = -1, format = QTAR_FORMAT_UNCHANGED;
    bool label_mode = false, unlabel = false;
    bool ndmp_wrote_filemark = false, blank_met = false, aborted = false;
    qtar_error_totals totals{};
};

ArchiveState &archive_state();
// The record buffer's.
void set_last_status(int status);
void set_buffer_handle(int handle);
// Tells the library that the drive needs cleaning (its attribute 15).
void library_needs_cleaning();
// Tells the background I/O what kind of operator prompt follows (1 wait
// for return, 2 yes or no, 3 a device name).
void operator_prompt_type(int type);

} // namespace kd::qtar

#endif
