/* Device objects: the device record, its text lines, packed form, selection
 * and copy, the set-up of the device type with the object store, and the
 * work on devices: attachments, "$WWN" substitution, the drives of a
 * library and device names. */
#include "core/objects/device_objects.h"

#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/internal/error_return.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

// Gives the object store the callbacks of the device type and does the work on a device's
// attachments, a linked list the device owns. Copying, text reading and unpacking all build that
// list through qde__add_attachment, which refuses duplicates and keeps the order. pack_cb and
// unpack_cb move most plain fields through shared offset tables, so the two directions stay in
// step. Text reading depends on line order, because raw device and hardware lines apply to the
// attachment read last. Drive lookup and the detaching of drives from a deleted library rest on
// the library UUID stored in each drive.
const er_table_row qde_error_table[] = {QDE_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QdeModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QDE, QDE_VERSION>;

const char kAttachmentTag[] = "CVqde/attachment";
const char kCopiedHardwareTag[] = "CVqde/attachment hw";
const char kReadHardwareTag[] = "CVqde/device hw";
const char kNameTag[] = "CVqde/device name";
const char kDefaultName[] = "New-Device";

// Selection criteria compiled from a selection text.
struct Selection {
    // The given marks tell a criterion that was left out from one whose value is zero, such as
    // "in.dte 0".
    uint8_t raw_given, host_given, kind_given, dte_given, library_given;
    uint8_t reservation; // kUnreserved | kUnreservedButTools
    uint8_t in_service, attached, zan, cookie;
    char raw[QDE_RAW_NAME_MAX + 1];
    uu_uuid host;
    uint32_t kind;
    uint32_t dte;
    uu_uuid library;
};
// The compiled criteria have to fit the object store's selection state, so a field added above may
// not take the struct past that size.
static_assert(sizeof(Selection) <= QOB_SELECTION_STATE);
constexpr uint8_t kUnreserved = 0x1;
constexpr uint8_t kUnreservedButTools = 0x2;

using kd::fail;

constexpr kd::qob::RecordOf<qde_device> dev{};

using kd::qob::get_uuid;
using kd::qob::is_nil;
using kd::qob::put_uuid;

// Copies text into a field of size bytes, cut to fit.
void put_text(char *field, size_t size, const char *text)
{
    // A field of size bytes keeps at most size - 1 characters and is terminated even when the text
    // is cut.
    std::snprintf(field, size, "%s", text);
}

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::name_or_default(QOB_TYPE_DEVICE, kDefaultName, kNameTag, QDE_ERR_INVALID_NAME,
                                    name, allocated, err);
}

void free_cb(qob_object *object)
{
    int err = 0;
    // Attachments and their hardware blocks are allocations of their own, so they are released
    // here; the record itself is not.
    qde__free_all_attachments(dev(object), &err);
}

int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qde_device *d = dev(destination);
    const qde_device *s = dev(source);
    // The block copy below overwrites the list head with the source's. The old head is kept so
    // that the destination's own list can be put back and freed, and the two devices never end up
    // sharing nodes.
    qde_attachment *kept = d->attachments;
    // What lies before flags in the record stays the destination's own.
    constexpr size_t from = offsetof(qde_device, flags);
    std::memcpy(reinterpret_cast<char *>(d) + from, reinterpret_cast<const char *>(s) + from,
                sizeof(qde_device) - from);
    d->attachments = kept;
    qde__free_all_attachments(d, err);
    // Each attachment is rebuilt as a new node with its own hardware copy. If one fails, the plain
    // fields are already copied and the attachments added so far remain.
    for (const qde_attachment *a = s->attachments; a != nullptr; a = a->next)
        if (qde__add_attachment(d, &a->host, a->raw_name, a->hardware, err) == nullptr) return 0;
    return 1;
}

// ---- Text form ----

int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    // Most unset fields are left out of the text. Zero or empty means unset, except where 0 is a
    // usable number: ports, the zan id and the bus numbers use a negative value for that.
    const qde_device *d = dev(object);
    char uuid[UU_STRING_SIZE];
    std::fprintf(f, "flags:          0x%X\nin service:     %s\n", d->flags,
                 d->in_service != 0 ? "yes" : "no");
    if (d->erate != 0) std::fprintf(f, "erate:          %d\n", static_cast<int>(d->erate));
    if (d->dte != 0) std::fprintf(f, "dte:            0x%X\n", d->dte);
    if (!is_nil(d->library) && uu__to_string(&d->library, uuid))
        std::fprintf(f, "library:        %s\n", uuid);
    if (d->wwn[0] != '\0') std::fprintf(f, "wwn:            %s\n", d->wwn);
    if (d->model[0] != '\0') std::fprintf(f, "model:          %s\n", d->model);
    if (d->serial[0] != '\0') std::fprintf(f, "serial:         %s\n", d->serial);
    if (d->vsn[0] != '\0') std::fprintf(f, "vsn:            %s\n", d->vsn);
    if (!is_nil(d->location) && uu__to_string(&d->location, uuid))
        std::fprintf(f, "location:       %s\n", uuid);
    // "media server:" has to come first for each attachment, since parse_line_cb starts a new one
    // there and gives the lines that follow to it.
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
        uu__to_string(&a->host, uuid);
        std::fprintf(f, "media server:   %s\n", uuid);
        if (a->raw_name[0] != '\0')
            std::fprintf(f, "raw device:     %s\n", tx__tokenize(a->raw_name));
        const qde_hardware *h = a->hardware;
        if (h == nullptr) continue;
        if (h->device_name[0] != '\0')
            std::fprintf(f, "device name:    %s\n", tx__tokenize(h->device_name));
        if (h->bus_name[0] != '\0')
            std::fprintf(f, "bus name:       %s\n", tx__tokenize(h->bus_name));
        if (h->bus_number >= 0) std::fprintf(f, "bus number:     %d\n", h->bus_number);
        if (h->scsi_target >= 0) std::fprintf(f, "scsi target:    %d\n", h->scsi_target);
        if (h->scsi_lun >= 0) std::fprintf(f, "scsi lun:       %d\n", h->scsi_lun);
    }
    if (d->zantu_host[0] != '\0')
        std::fprintf(f, "zantu host:     %s\n", tx__tokenize(d->zantu_host));
    if (d->zantu_port >= 0) std::fprintf(f, "zantu port:     %d\n", d->zantu_port);
    if (d->zan_id >= 0) std::fprintf(f, "zan id:         %d\n", d->zan_id);
    if (d->zantu_userid[0] != '\0')
        std::fprintf(f, "zantu userid:   %s\n", tx__tokenize(d->zantu_userid));
    char duration[CVU_TIMEUNITS_TEXT_MAX];
    if (d->clean_unit != 0)
        std::fprintf(f, "clean interval: %s\n",
                     cvu__timeunits_to_text(static_cast<int>(d->clean_count),
                                            static_cast<int>(d->clean_unit), duration));
    // Every nonzero value other than QDE_BARCODES_DISABLED prints as enabled.
    if (d->barcodes != 0)
        std::fprintf(f, "barcodes:       %s\n",
                     d->barcodes == QDE_BARCODES_DISABLED ? "disabled" : "enabled");
    struct Counted {
        const char *line;
        uint32_t value;
    } counted[] = {{"blocking:       %d\n", d->blocking},
                   {"max blocking:   %d\n", d->max_blocking},
                   {"n ses:          %d\n", d->n_ses},
                   {"n iees:         %d\n", d->n_iees}};
    for (const Counted &c : counted)
        if (c.value != 0) std::fprintf(f, c.line, static_cast<int>(c.value));
    // A frequency whose flag is off is not written, because reading the line back would turn the
    // flag on.
    if ((d->flags & QDE_FLAG_QUERY_FREQ) != 0 && d->query_freq != 0)
        std::fprintf(f, "query freq:     %d\n", static_cast<int>(d->query_freq));
    // If several ejection bits are set, one word is written: auto goes before ondemand, and
    // ondemand before manual.
    const char *eject = (d->ejection & QDE_EJECT_AUTO) != 0       ? "auto"
                        : (d->ejection & QDE_EJECT_ONDEMAND) != 0 ? "ondemand"
                        : (d->ejection & QDE_EJECT_MANUAL) != 0   ? "manual"
                                                                  : nullptr;
    if (eject != nullptr) std::fprintf(f, "ejection type:  %s\n", eject);
    std::fprintf(f, "minwritablevol: %d\n", static_cast<int>(d->min_writable));
    if (d->rts_time != 0) std::fprintf(f, "rts time:       %d\n", static_cast<int>(d->rts_time));
    if (d->rts_interval != 0)
        std::fprintf(f, "rts interval:   %d\n", static_cast<int>(d->rts_interval));
    return 1;
}

qde_attachment *last_attachment(qde_device *d)
{
    // Gives null for an empty list; the text reader then passes the line over.
    qde_attachment *a = d->attachments;
    while (a != nullptr && a->next != nullptr)
        a = a->next;
    return a;
}

// The hardware block of the last attachment, made when it has none; null
// when there is no attachment or no memory.
qde_hardware *last_hardware(qde_device *d)
{
    qde_attachment *a = last_attachment(d);
    if (a == nullptr) return nullptr;
    if (a->hardware == nullptr) {
        auto *h = static_cast<qde_hardware *>(mm__malloc(kReadHardwareTag, sizeof(qde_hardware)));
        if (h == nullptr) return nullptr;
        *h = qde_hardware{};
        // Zero is a usable bus number, target or LUN, so a new block starts with -1 in all three
        // and write_lines_cb leaves out those never read.
        h->bus_number = h->scsi_target = h->scsi_lun = -1;
        a->hardware = h;
    }
    return a->hardware;
}

// Returns 0 only for an unknown key. A line that does not split, or a known key whose value cannot
// be used, returns 1 and leaves the field alone.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    qde_device *d = dev(object);
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 1;
    const char *value_at = l.rest;
    bool have = l.have;
    const std::string &key = l.tag;
    const char *v = l.value();
    int n = 0;
    // The fields differ in signedness, so the table keeps untyped pointers and the value is copied
    // in as raw bytes. Each field listed must therefore be exactly as wide as an int.
    struct Decimal {
        const char *key;
        void *field;
    } decimals[] = {{"erate:", &d->erate},
                    {"blocking:", &d->blocking},
                    {"max blocking:", &d->max_blocking},
                    {"rts time:", &d->rts_time},
                    {"rts interval:", &d->rts_interval},
                    {"n ses:", &d->n_ses},
                    {"n iees:", &d->n_iees},
                    {"zantu port:", &d->zantu_port},
                    {"zan id:", &d->zan_id},
                    {"minwritablevol:", &d->min_writable}};
    for (const Decimal &dec : decimals)
        if (key == dec.key) {
            if (have && cvu__decode_dec(v, &n)) std::memcpy(dec.field, &n, sizeof n);
            return 1;
        }
    struct Text {
        const char *key;
        char *field;
        size_t size;
    } texts[] = {{"wwn:", d->wwn, sizeof d->wwn},
                 {"model:", d->model, sizeof d->model},
                 {"serial:", d->serial, sizeof d->serial},
                 {"vsn:", d->vsn, sizeof d->vsn},
                 {"zantu userid:", d->zantu_userid, sizeof d->zantu_userid},
                 {"zantu host:", d->zantu_host, sizeof d->zantu_host}};
    for (const Text &t : texts)
        if (key == t.key) {
            // Text longer than the field is cut to fit and not refused.
            if (have) put_text(t.field, t.size, v);
            return 1;
        }
    uu_uuid uuid;
    int uerr = 0;
    if (key == "flags:") {
        if (have && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && v[2] != '\0') {
            char *end = nullptr;
            unsigned long bits = std::strtoul(v + 2, &end, 16);
            // The whole value has to be hexadecimal: "0x12g" stops at the g and leaves flags
            // unchanged.
            if (*end == '\0') d->flags = static_cast<uint32_t>(bits);
        }
    } else if (key == "in service:" || key == "online:") {
        // "online:" is a second key for the same field; write_lines_cb prints only "in service:".
        if (have && std::strcmp(v, "yes") == 0) d->in_service = 1;
    } else if (key == "dte:") {
        // Both notations are taken, so "0x10" and "16" store the same element, 16.
        if (have && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
            char *end = nullptr;
            unsigned long dte = std::strtoul(v + 2, &end, 16);
            if (v[2] != '\0' && *end == '\0') d->dte = static_cast<uint32_t>(dte);
        } else if (have && cvu__decode_dec(v, &n)) {
            d->dte = static_cast<uint32_t>(n);
        }
    } else if (key == "query freq:") {
        if (have && cvu__decode_dec(v, &n)) {
            d->query_freq = static_cast<uint32_t>(n);
            // Keeps the flag in step with the value. write_lines_cb puts "flags:" first, so this
            // line adjusts bits that are already loaded and is not overwritten by them.
            if (n != 0)
                d->flags |= QDE_FLAG_QUERY_FREQ;
            else
                d->flags &= ~uint32_t(QDE_FLAG_QUERY_FREQ);
        }
    } else if (key == "library:" || key == "location:") {
        if (have && uu__from_string(&uuid, v, &uerr))
            (key == "library:" ? d->library : d->location) = uuid;
    } else if (key == "clean interval:") {
        // An interval is a count and a unit, so it is parsed from the rest of the line instead of
        // from l.value().
        tx_token_state units{};
        units.cursor = value_at;
        units.flags = TX_TOK_QUOTES;
        int count = 0, unit = 0;
        if (cvu__parse_timeunits(&units, &count, &unit, &uerr)) {
            d->clean_count = static_cast<uint32_t>(count);
            d->clean_unit = static_cast<uint32_t>(unit);
        }
    } else if (key == "barcodes:") {
        if (have && std::strcmp(v, "disabled") == 0) d->barcodes = QDE_BARCODES_DISABLED;
        if (have && std::strcmp(v, "enabled") == 0) d->barcodes = QDE_BARCODES_ENABLED;
    } else if (key == "ejection type:") {
        if (have && std::strcmp(v, "auto") == 0) d->ejection = QDE_EJECT_AUTO;
        if (have && std::strcmp(v, "ondemand") == 0) d->ejection = QDE_EJECT_ONDEMAND;
        if (have && std::strcmp(v, "manual") == 0) d->ejection = QDE_EJECT_MANUAL;
    } else if (key == "media server:") {
        // The attachment starts with an empty name. A second line for the same host is accepted
        // once the first attachment has been named, because host and name are compared together.
        if (have && uu__from_string(&uuid, v, &uerr))
            qde__add_attachment(d, &uuid, nullptr, nullptr, err);
    } else if (key == "raw device:") {
        // Writing up to QDE_RAW_NAME_MAX + 1 bytes relies on the room qde__add_attachment reserves
        // when it gets a null name, as it does for a "media server:" line.
        qde_attachment *a = last_attachment(d);
        if (have && a != nullptr) put_text(a->raw_name, QDE_RAW_NAME_MAX + 1, v);
    } else if (key == "device name:" || key == "bus name:") {
        // The value is checked before last_hardware is called, so a line without one does not
        // create a hardware block.
        qde_hardware *h = have ? last_hardware(d) : nullptr;
        if (h != nullptr)
            put_text(key == "bus name:" ? h->bus_name : h->device_name, QDE_RAW_NAME_MAX + 1, v);
    } else if (key == "bus number:" || key == "scsi target:" || key == "scsi lun:") {
        qde_hardware *h = have && cvu__decode_dec(v, &n) ? last_hardware(d) : nullptr;
        if (h != nullptr)
            (key == "bus number:"    ? h->bus_number
             : key == "scsi target:" ? h->scsi_target
                                     : h->scsi_lun) = n;
    } else {
        return 0;
    }
    return 1;
}

// ---- Packed form ----

struct Packed32 {
    // at is the byte offset in the packed form and field the offset in qde_device. Each field
    // named must be four bytes wide, and changing an at changes the format.
    int at;
    size_t field;
};
const Packed32 kPacked32[] = {
    {4, offsetof(qde_device, flags)},          {8, offsetof(qde_device, erate)},
    {12, offsetof(qde_device, dte)},           {32, offsetof(qde_device, clean_count)},
    {36, offsetof(qde_device, blocking)},      {40, offsetof(qde_device, max_blocking)},
    {48, offsetof(qde_device, query_freq)},    {176, offsetof(qde_device, rts_time)},
    {180, offsetof(qde_device, n_ses)},        {184, offsetof(qde_device, n_iees)},
    {204, offsetof(qde_device, min_writable)}, {336, offsetof(qde_device, zantu_port)},
    {340, offsetof(qde_device, zan_id)},       {412, offsetof(qde_device, rts_interval)}};
struct PackedText {
    // size includes the terminator, so a text may use size - 1 bytes, and at + size must not run
    // into the next packed field.
    int at;
    size_t field, size;
};
const PackedText kPackedTexts[] = {
    {52, offsetof(qde_device, wwn), QDE_WWN_MAX + 1},
    {84, offsetof(qde_device, model), QDE_MODEL_MAX + 1},
    {110, offsetof(qde_device, serial), QDE_SERIAL_MAX + 1},
    {142, offsetof(qde_device, vsn), QDE_VSN_MAX + 1},
    {208, offsetof(qde_device, zantu_host), QDE_ZANTU_HOST_MAX + 1},
    {344, offsetof(qde_device, zantu_userid), QDE_ZANTU_USERID_MAX + 1}};
// A packed UUID takes 16 bytes: the library ends at 32, where clean_count starts, and the location
// at 204, where min_writable starts.
constexpr int kLibraryAt = 16;
constexpr int kLocationAt = 188;

// Must agree byte for byte with what pack_cb writes: the 16-byte UUID, the name, its terminator
// and one flag byte, then with hardware two 128-byte names and three 32-bit numbers, 268 bytes.
int attachment_bytes(const qde_attachment *a)
{
    return QDE_PACKED_ATTACHMENT + static_cast<int>(std::strlen(a->raw_name)) +
           (a->hardware != nullptr ? QDE_PACKED_HARDWARE : 0);
}

int packed_length(const qde_device *d)
{
    int n = QDE_PACKED_FIXED;
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        n += attachment_bytes(a);
    return n;
}

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(QDE_FORMAT_VERSION, format_version, packed_length(dev(object)),
                                size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *used = 0;
    const qde_device *d = dev(object);
    int length = 0;
    // The requested format version is handed to this call and not looked at again.
    if (!packed_size_cb(object, &length, format_version, err)) return 0;
    // No space at all is a question for the size: the length comes back in *used and nothing is
    // written.
    if (space == 0) return *used = length, 1;
    if (space < length) return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    // The texts below are copied without their terminators, so these zeros both end and pad them.
    std::memset(to, 0, static_cast<size_t>(length));
    const auto *base = reinterpret_cast<const unsigned char *>(d);
    to[0] = QDE_FORMAT_VERSION;
    to[1] = d->in_service;
    to[2] = d->ejection;
    for (const Packed32 &p : kPacked32) {
        uint32_t v;
        // Signed fields travel as their bit pattern: a zan_id of -1 is packed as 0xFFFFFFFF and
        // comes back as -1.
        std::memcpy(&v, base + p.field, 4);
        put32(to + p.at, v);
    }
    for (const PackedText &t : kPackedTexts)
        std::memcpy(to + t.at, base + t.field,
                    std::strlen(reinterpret_cast<const char *>(base + t.field)));
    put_uuid(to + kLibraryAt, d->library);
    put_uuid(to + kLocationAt, d->location);
    to[44] = d->barcodes;
    to[45] = static_cast<unsigned char>(d->clean_unit);
    int at = QDE_PACKED_FIXED;
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
        put_uuid(to + at, a->host);
        at += static_cast<int>(sizeof(uu_uuid));
        size_t n = std::strlen(a->raw_name) + 1;
        std::memcpy(to + at, a->raw_name, n);
        at += static_cast<int>(n);
        // This byte tells unpack_cb whether a hardware block follows or the next attachment
        // starts.
        to[at++] = a->hardware != nullptr ? 1 : 0;
        if (a->hardware == nullptr) continue;
        const qde_hardware *h = a->hardware;
        // The names are copied at full field size, so they may not be larger than the 128 bytes
        // between the two offsets.
        std::memcpy(to + at, h->bus_name, sizeof h->bus_name);
        std::memcpy(to + at + 128, h->device_name, sizeof h->device_name);
        put32(to + at + 256, static_cast<uint32_t>(h->bus_number));
        put32(to + at + 260, static_cast<uint32_t>(h->scsi_target));
        put32(to + at + 264, static_cast<uint32_t>(h->scsi_lun));
        at += QDE_PACKED_HARDWARE;
    }
    *used = at;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    if (!kd::qob::check_packed_head(from, length, QDE_FORMAT_VERSION, QDE_PACKED_FIXED,
                                    format_version, err))
        return 0;
    qde_device *d = dev(object);
    auto *base = reinterpret_cast<unsigned char *>(d);
    d->in_service = from[1];
    d->ejection = from[2];
    for (const Packed32 &p : kPacked32) {
        uint32_t v = get32(from + p.at);
        std::memcpy(base + p.field, &v, 4);
    }
    for (const PackedText &t : kPackedTexts) {
        std::memcpy(base + t.field, from + t.at, t.size);
        // The bytes may arrive without a terminator; setting the last one keeps later string calls
        // within the field.
        base[t.field + t.size - 1] = '\0';
    }
    d->library = get_uuid(from + kLibraryAt);
    d->location = get_uuid(from + kLocationAt);
    d->barcodes = from[44];
    d->clean_unit = from[45];
    // The object may hold attachments from before, which would otherwise mix with the packed ones
    // or be refused as duplicates.
    qde__free_all_attachments(d, err);
    int at = QDE_PACKED_FIXED;
    // Goes on only while a UUID and at least one more byte remain. A shorter tail ends the loop
    // and fails the length test after it.
    while (length - at > static_cast<int>(sizeof(uu_uuid))) {
        uu_uuid host = get_uuid(from + at);
        at += static_cast<int>(sizeof(uu_uuid));
        // The search is bounded by the bytes that are left, so a name without an end is an error
        // and not a read past the data.
        const void *end = std::memchr(from + at, '\0', static_cast<size_t>(length - at));
        if (end == nullptr) return fail(err, QOB_ERR_TOO_FEW_BYTES);
        const char *name = reinterpret_cast<const char *>(from + at);
        at = static_cast<int>(static_cast<const unsigned char *>(end) - from) + 1;
        // The flag byte must still be there. With 17 bytes left, the UUID and an empty name use
        // them all and this fails; the smallest complete attachment has 18.
        if (at >= length) return fail(err, QOB_ERR_TOO_FEW_BYTES);
        bool has_hardware = from[at++] != 0;
        qde_hardware h{};
        if (has_hardware) {
            if (length - at < QDE_PACKED_HARDWARE) return fail(err, QOB_ERR_TOO_FEW_BYTES);
            std::memcpy(h.bus_name, from + at, sizeof h.bus_name);
            std::memcpy(h.device_name, from + at + 128, sizeof h.device_name);
            h.bus_name[sizeof h.bus_name - 1] = h.device_name[sizeof h.device_name - 1] = '\0';
            h.bus_number = static_cast<int32_t>(get32(from + at + 256));
            h.scsi_target = static_cast<int32_t>(get32(from + at + 260));
            h.scsi_lun = static_cast<int32_t>(get32(from + at + 264));
            at += QDE_PACKED_HARDWARE;
        }
        // h can be a local because qde__add_attachment copies it. A repeated pair of host and name
        // makes the whole unpacking fail.
        if (qde__add_attachment(d, &host, name, has_hardware ? &h : nullptr, err) == nullptr)
            return 0;
    }
    // Leftover bytes are refused too. On this and the earlier failures in the loop the object has
    // already been changed.
    if (at != length) return fail(err, QOB_ERR_TOO_FEW_BYTES);
    return 1;
}

// ---- Selection ----

// The key and value pairs of a selection. 0 or QDE_ERR_BAD_SELECTION.
int parse_selection(const tx_text_list *words, Selection &sel)
{
    return kd::qob::for_each_pair(words, 0, [&](const char *k, const char *v) {
        const std::string key = k;
        int uerr = 0, n = 0;
        bool bad = false;
        // The conversions are part of the conditions, so a known key with an unusable value falls
        // through to the last else and is reported as a bad selection.
        if (key == "attach.host" && uu__from_string(&sel.host, v, &uerr)) {
            sel.host_given = 1;
        } else if (key == "attach.raw" && std::strlen(v) <= QDE_RAW_NAME_MAX) {
            sel.raw_given = 1;
            // The length test in the condition leaves room for the terminator in raw, so the plain
            // copy fits.
            std::strcpy(sel.raw, v);
        } else if (key == "type" && (std::strcmp(v, "tape") == 0 || std::strcmp(v, "mc") == 0 ||
                                     std::strcmp(v, "cap") == 0)) {
            sel.kind_given = 1;
            // The three words were compared in full above, so the first letter is enough to tell
            // them apart.
            sel.kind = v[0] == 't' ? QDE_KIND_TAPE : v[0] == 'm' ? QDE_KIND_LIBRARY : QDE_KIND_CAP;
        } else if (key == "in.mc" && uu__from_string(&sel.library, v, &uerr)) {
            sel.library_given = 1;
        } else if (key == "in.dte" && cvu__decode_dec(v, &n)) {
            sel.dte_given = 1;
            sel.dte = static_cast<uint32_t>(n);
        } else if (key == "attr") {
            // attr may be repeated and each one adds a condition, whereas a repeated attach.host,
            // type or in.dte replaces the earlier value.
            std::string a = v;
            if (a == "unreserved")
                sel.reservation |= kUnreserved;
            else if (a == "unres-x-kdtool-kdproxyd")
                sel.reservation |= kUnreservedButTools;
            else if (a == "inservice" || a == "online")
                sel.in_service = 1;
            else if (a == "attach")
                sel.attached = 1;
            else if (a == "cookie")
                sel.cookie = 1;
            else if (a == "zan")
                sel.zan = 1;
            else
                bad = true;
        } else {
            bad = true;
        }
        return bad ? int(QDE_ERR_BAD_SELECTION) : 0;
    });
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Selection>(selection, state, parse_selection, err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Selection sel = kd::qob::selection_state<Selection>(state, code, err);
    const qde_device *d = dev(object);
    if (sel.in_service != 0 && d->in_service == 0) return 0;
    // Reservations are looked up only when a criterion needs them; otherwise res stays null and is
    // not used.
    const qsd_local_res *res = nullptr;
    if (sel.reservation != 0 || sel.cookie != 0)
        res = qsd__local_find_reserve(QSD_RES_DEVICE, &object->uuid);
    if ((sel.reservation & kUnreserved) != 0 && res != nullptr) return 0;
    // The chain can hold reservations of other resources, so each entry is checked for this
    // device. One held by a component other than the two exempted rules the device out.
    if ((sel.reservation & kUnreservedButTools) != 0)
        for (const qsd_local_res *r = res; r != nullptr; r = r->next)
            if (r->kind == QSD_RES_DEVICE && uu__compare(&r->resource, &object->uuid) == 0 &&
                r->component != QDE_COMPONENT_ADMIN_TOOL && r->component != QDE_COMPONENT_DB_PROXY)
                return 0;
    // The cookie is a result and not a filter: a device without a reservation can still match.
    if (sel.cookie != 0 && res != nullptr) *code = static_cast<int>(res->cookie);
    if (sel.attached != 0 && d->attachments == nullptr) return 0;
    if (sel.kind_given != 0 && (d->flags & QDE_KIND_MASK) != sel.kind) return 0;
    if (sel.dte_given != 0 && d->dte != sel.dte) return 0;
    if (sel.library_given != 0 && uu__compare(&d->library, &sel.library) != 0) return 0;
    if (sel.zan != 0 && (d->flags & QDE_FLAG_ZAN) == 0) return 0;
    if (sel.host_given == 0 && sel.raw_given == 0) return 1;
    // Host and raw name must fit the same attachment; a host from one and a name from another do
    // not make a match.
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next) {
        if (sel.host_given != 0 && uu__compare(&a->host, &sel.host) != 0) continue;
        if (sel.raw_given != 0) {
            char buf[QDE_RESOLVED_NAME_SIZE];
            const char *resolved = nullptr;
            int werr = 0;
            // The selection's raw name is compared after "$WWN" has been replaced. A name that
            // cannot be resolved is merely no match, so its error stays in werr.
            if (!qde__resolve_wwn(d, a->raw_name, &resolved, buf, sizeof buf, &werr)) continue;
            if (std::strcmp(resolved, sel.raw) != 0) continue;
        }
        return 1;
    }
    return 0;
}

int delete_cb(qob_object *object, int *err)
{
    *err = 0;
    const qde_device *library = dev(object);
    // Only a library has drives that refer to it; other kinds need no work before they are
    // deleted.
    if ((library->flags & QDE_KIND_MASK) != QDE_KIND_LIBRARY) return 1;
    for (qob_object *o = qob__local_find_first(QOB_TYPE_DEVICE); o != nullptr; o = o->next) {
        qde_device *drive = dev(o);
        if ((drive->flags & QDE_KIND_MASK) != QDE_KIND_TAPE ||
            uu__compare(&drive->library, &object->uuid) != 0)
            continue;
        // Drives of the library are kept but detached, so that none goes on naming a deleted
        // object. The element is cleared with the library because it has meaning only there. A
        // failed update stops the walk with earlier drives already detached.
        drive->library = uu__nil;
        drive->dte = 0;
        if (!qob__local_update(QOB_TYPE_DEVICE, o, nullptr, err)) return 0;
    }
    return 1;
}

// update is copy_cb as well, so an update replaces the whole attachment list and does not merge
// it.
constexpr qob_callbacks kCallbacks{
    .name = name_cb,
    .copy = copy_cb,
    .parse_line = parse_line_cb,
    .write_lines = write_lines_cb,
    .update = copy_cb,
    .pack = pack_cb,
    .unpack = unpack_cb,
    .compile_selection = compile_selection_cb,
    .match_selection = match_selection_cb,
    .free = free_cb,
    .fetch_supp = nullptr,
    .del = delete_cb,
    .packed_size = packed_size_cb,
};

using Registration = kd::qob::TypeRegistration<QdeModule, qde_device, QOB_TYPE_DEVICE,
                                               QDE_FORMAT_VERSION, kCallbacks>;

} // namespace

int qde__init(void)
{
    return QdeModule::init([](kd::qob::TypeSetups &) {
        qob__init();
        qor__init();
        // Needed by match_selection_cb, which looks up device reservations.
        qsd__init();
        er__register("qde", "KD devices manager", qde_error_table);
    });
}

void qde__term(void)
{
    QdeModule::term([](kd::qob::TypeSetups &s) {
        // The registration is ended first, while the modules its callbacks use are still up; those
        // are then ended in reverse order.
        Registration::end(s);
        qsd__term();
        qor__term();
        qob__term();
    });
}

int qde__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qde__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qde__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qde__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

qde_attachment *qde__add_attachment(qde_device *device, const uu_uuid *host, const char *raw_name,
                                    const qde_hardware *hardware, int *err)
{
    *err = 0;
    const char *name = raw_name != nullptr ? raw_name : "";
    // Only the pair has to be unique: one host may appear with several names, and one name under
    // several hosts. A null name counts as empty.
    for (const qde_attachment *a = device->attachments; a != nullptr; a = a->next)
        if (uu__compare(&a->host, host) == 0 && std::strcmp(a->raw_name, name) == 0) {
            *err = QDE_ERR_DUPLICATE_ATTACHMENT;
            return nullptr;
        }
    // A name made later (by the line reader) needs its room now.
    size_t room = raw_name != nullptr ? std::strlen(raw_name) + 1 : QDE_RAW_NAME_MAX + 1;
    // The name is stored at the end of the node: "/dev/nst0" asks for 10 bytes of room, a null
    // name for the full QDE_RAW_NAME_MAX + 1.
    auto *a = static_cast<qde_attachment *>(
        mm__malloc(kAttachmentTag, static_cast<int>(sizeof(qde_attachment) + room)));
    if (a == nullptr) {
        *err = QDE_ERR_NO_MEMORY;
        return nullptr;
    }
    *a = qde_attachment{};
    std::memcpy(a->raw_name, name, std::strlen(name) + 1);
    a->device = device;
    a->host = *host;
    if (hardware != nullptr) {
        // The block is copied, so the caller keeps its own. The node is not linked yet, and a
        // failure here leaves the device unchanged.
        a->hardware =
            static_cast<qde_hardware *>(mm__malloc(kCopiedHardwareTag, sizeof(qde_hardware)));
        if (a->hardware == nullptr) {
            mm__free(kAttachmentTag, a);
            *err = QDE_ERR_NO_MEMORY;
            return nullptr;
        }
        *a->hardware = *hardware;
    }
    // Walking the links themselves makes an empty list no special case. Appending keeps the order,
    // and last_attachment depends on the newest being at the end.
    qde_attachment **tail = &device->attachments;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = a;
    return a;
}

int qde__free_attachment(qde_device *device, qde_attachment *attachment, int *err)
{
    *err = 0;
    // at points to the link that leads to the node, so the head is removed like any other. An
    // attachment that is not in this device's list is not freed.
    for (qde_attachment **at = &device->attachments; *at != nullptr; at = &(*at)->next)
        if (*at == attachment) {
            *at = attachment->next;
            if (attachment->hardware != nullptr) mm__free(kCopiedHardwareTag, attachment->hardware);
            mm__free(kAttachmentTag, attachment);
            return 1;
        }
    return fail(err, QDE_ERR_NOT_FOUND);
}

int qde__free_all_attachments(qde_device *device, int *err)
{
    *err = 0;
    // Frees from the head, where the search in qde__free_attachment succeeds at once.
    while (device->attachments != nullptr)
        if (!qde__free_attachment(device, device->attachments, err)) return 0;
    return 1;
}

int qde__find_attachment(const qde_device *device, qde_attachment **attachment,
                         const char *raw_name, const uu_uuid *host, int *err)
{
    *err = 0;
    *attachment = nullptr;
    for (qde_attachment *a = device->attachments; a != nullptr; a = a->next)
        if (std::strcmp(a->raw_name, raw_name) == 0 && uu__compare(&a->host, host) == 0) {
            *attachment = a;
            return 1;
        }
    // Not finding the pair is no error: the result is 0 with *err still 0.
    return 0;
}

int qde__resolve_wwn(const qde_device *device, const char *raw_name, const char **resolved,
                     char *buf, int size, int *err)
{
    *err = 0;
    *resolved = raw_name;
    // With a wwn of "5001", "/dev/$WWN-n" becomes "/dev/5001-n"; only the first "$WWN" is
    // replaced. Without one, *resolved is raw_name itself and buf stays untouched, so the result
    // lasts only as long as whichever of the two it points to.
    const char *at = std::strstr(raw_name, "$WWN");
    if (at == nullptr) return 1;
    if (device->wwn[0] == '\0') return fail(err, QDE_ERR_NO_WWN);
    int n = std::snprintf(buf, static_cast<size_t>(size), "%.*s%s%s",
                          static_cast<int>(at - raw_name), raw_name, device->wwn, at + 4);
    // snprintf returns the length it needed, so n >= size means the name was cut and must not be
    // used.
    if (n < 0 || n >= size) return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    *resolved = buf;
    return 1;
}

int qde__find_drive_by_dte(const uu_uuid *library, int dte, qob_object **chain, int *count,
                           int *err)
{
    *err = 0;
    *chain = nullptr;
    *count = 0;
    char uuid[UU_STRING_SIZE];
    uu__to_string(library, uuid);
    // The longest text is 16 + 36 + 8 + 11 = 71 characters and a terminator, well within 96.
    char selection[96];
    // Element 0 stands for no restriction and gives all tape drives of the library.
    if (dte != 0)
        std::snprintf(selection, sizeof selection, "type tape in.mc %s in.dte %d", uuid, dte);
    else
        std::snprintf(selection, sizeof selection, "type tape in.mc %s", uuid);
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection, 0, &list, err)) return 0;
    for (int i = 0; list != nullptr && i < list->count; i++) {
        qob_object *drive = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &list->entries[i].uuid, &drive, err)) {
            // The drives fetched so far are freed, so a failure leaves the caller with a null
            // chain and a count of 0.
            qob__free_list(chain);
            qob__free_object_list(list);
            *count = 0;
            return 0;
        }
        qob_object **at = chain;
        // Inserts in rising element order: drives fetched as 3, 1, 2 are chained as 1, 2, 3. The
        // <= keeps drives of equal element in the order they were listed.
        while (*at != nullptr && dev(*at)->dte <= dev(drive)->dte)
            at = &(*at)->next;
        drive->next = *at;
        *at = drive;
        ++*count;
    }
    qob__free_object_list(list);
    return 1;
}

int qde__gen_dev_name(const char *host_name, const char *raw_path, char *name)
{
    // fs__strip_leaf_com takes a writable path, so it works on a copy and raw_path stays as it
    // was.
    std::vector<char> path(raw_path, raw_path + std::strlen(raw_path) + 1);
    char leaf[QDE_RESOLVED_NAME_SIZE];
    int dir_length = 0, err = 0;
    if (cvcf__nt_dev(path.data())) {
        if (!fs__strip_leaf_com(path.data(), &dir_length, leaf, sizeof leaf, FS_SYNTAX_DRIVE, &err))
            return 0;
    } else if (std::strchr(path.data(), '/') != nullptr) {
        if (!fs__strip_leaf_com(path.data(), &dir_length, leaf, sizeof leaf, FS_SYNTAX_SLASH, &err))
            return 0;
    } else {
        // path.size() counts the terminator, so a path that passes this test fits leaf completely.
        if (path.size() > sizeof leaf) return 0;
        std::memcpy(leaf, path.data(), path.size());
    }
    // Has to be noted before the loop, which turns the colon into an underscore as well.
    bool had_colon = std::strchr(leaf, ':') != nullptr;
    for (char *c = leaf; *c != '\0'; c++)
        if (!std::isalnum(static_cast<unsigned char>(*c))) *c = '_';
    // A leaf with a colon becomes the name without the host in front.
    if (had_colon) {
        std::strcpy(name, leaf);
        return 1;
    }
    if (host_name == nullptr) return 0;
    // Host "alpha" and path "/dev/nst0" give "alpha_nst0". No size is passed in, so name must have
    // room for the host, an underscore, the leaf and a terminator.
    std::sprintf(name, "%s_%s", host_name, leaf);
    return 1;
}
