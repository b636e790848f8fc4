// What the label, volume-record, positioning and volume-change files of
// kdtar share: the session's labels, master values and catalog handle.
#ifndef KD_PROGRAMS_KDTAR_LABEL_STATE_H
#define KD_PROGRAMS_KDTAR_LABEL_STATE_H
#ifndef KDTAR_BUILDING
#error "private header of kdtar: include programs/kdtar/kdtar_label.h instead"
#endif

#include <cstdint>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/objects/device_objects.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_positioning.h"
#include "programs/kdtar/kdtar_volume_change.h"

namespace kd::qtar
{

// The volume-set fields carried from one label to the next while the same
// volume stays mounted.
struct Masters {
    char tag[32] = {}, set_owner[32] = {}, set_create[12] = {}, set_host[64] = {};
    char set_expire[12] = {}, family[32] = {}, set_close[12] = {}, intro[12] = {};
    char permanent[2] = {}, volume_uuid[37] = {}, content_managed[2] = {};
    char original_uuid[37] = {};
};

// The mount description of the session's device (read at "device_spec").
struct MountState {
    bool read_ok = false, mounted = false;
    qdv_mount_info info{}, saved{};
};

struct LabelState {
    qtar_label_session settings{};
    qtar_label_source source{};
    char *current = nullptr; // QVL_LABEL_SIZE bytes
    bool made_or_read = false;
    char bot[QVL_LABEL_SIZE] = {};
    bool bot_held = false;
    Masters masters;
    std::string volume_id;
    bool has_volume_id = false;
    std::string given_tag;
    qtar_section_oid *oids = nullptr, *last_oid = nullptr;
    qtar_history_entry *history = nullptr;
    int32_t first_section_oid = 0;
    qdb_oid_list *image_oids = nullptr;
    // Catalog events.
    qdb_rhandle *catalog = nullptr;
    bool noticed_held = false;
    char noticed[QVL_LABEL_SIZE] = {};
    MountState mount;
    uu_uuid device{}; // the session's device, for its mount database entry
    const qde_device *device_object = nullptr;
    bool extensions = false; // the device has driver extensions (events are sent)
    bool library = false;    // the device sits in a library
    bool bot_writing = false;
    bool writing = false;
    bool eov_handled = false;
    // The last label read was not where the tape stood: nothing was there,
    // and no file mark lay between it and the beginning of the tape.
    bool read_back_to_bot = false;
};

LabelState &label_state();
// A text field as a string, never read past its width.
std::string field(const char *label, int at, int width);
// Adds the volume a label names to the ones the session used (its status
// file and job log entry list them): once each, in the order first met.
void note_label_volume(const char *label);
// Takes the backup section a label's write event made (or found) into the
// session's sections, which the exit marks and sizes in the catalog.
void take_section_oid(int32_t volume_oid, int32_t section_oid, int file_section);

} // namespace kd::qtar

#endif
