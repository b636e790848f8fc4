/* Location objects: the location record, its text lines, packed form and
 * selection, and the set-up of the location type with the object store. */
#include "core/objects/location_objects.h"

#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/text/text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// The {0, nullptr} row closes the table, which er__register receives without a length.
const er_table_row qlo_error_table[] = {QLO_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QloModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QLO, QLO_VERSION>;

const char kNameTag[] = "DVqlo/location name";
const char kDefaultName[] = "New-Location";

// Byte offsets inside the QLO_PACKED_FIXED bytes. pack_cb and unpack_cb share them, so moving one
// changes the packed form for both. The customer id fills 32 bytes from offset 8 and so ends at
// 40, where the four-byte recall count starts; the device uuid follows at 44. List texts begin at
// 80.
constexpr int kNotificationAt = 1;
constexpr int kFlagsAt = 2;
constexpr int kCommentsAt = 3;
constexpr int kRecipientsAt = 4;
constexpr int kUnitAt = 5;
constexpr int kCustomerAt = 8;
constexpr int kCountAt = 40;
constexpr int kDeviceAt = 44;

// The compiled selection: which of the two kinds of place were asked for.
struct Kind {
    // With neither flag set, match_selection_cb accepts any location.
    bool active, storage;
};

using kd::fail;
using kd::qob::entries;

constexpr kd::qob::RecordOf<qlo_location> loc{};

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::checked_name_or_default(QOB_TYPE_LOCATION, kDefaultName, kNameTag,
                                            QLO_ERR_INVALID_NAME, kd::qob::kRefuseAll, name,
                                            allocated, err);
}

// Releases what the lists own and leaves the plain fields alone. unpack_cb depends on that: it
// sets those fields first and calls this afterwards, so clearing them here would wipe freshly
// unpacked values.
void free_cb(qob_object *object)
{
    tx__free_text_list(&loc(object)->comments);
    tx__free_text_list(&loc(object)->recipients);
}

// Copies the location's own fields but not the header. Both lists are duplicated into locals
// first, so a failed list copy leaves the destination's old lists in place.
int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qlo_location *d = loc(destination);
    const qlo_location *s = loc(source);
    d->notification = s->notification;
    d->flags = s->flags;
    d->recall_unit = s->recall_unit;
    d->recall_count = s->recall_count;
    d->device = s->device;
    std::memcpy(d->customer_id, s->customer_id, sizeof d->customer_id);
    tx_text_list *comments = nullptr, *recipients = nullptr;
    if (!tx__copy_text_list(s->comments, &comments, err)) return 0;
    if (!tx__copy_text_list(s->recipients, &recipients, err)) {
        // The destination does not own this first copy yet, so it would leak when the second one
        // fails.
        tx__free_text_list(&comments);
        return 0;
    }
    // From here nothing can fail, so the old lists can go and the new ones take their place.
    free_cb(destination);
    d->comments = comments;
    d->recipients = recipients;
    return 1;
}

int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qlo_location *l = loc(object);
    char duration[CVU_TIMEUNITS_TEXT_MAX];
    std::fprintf(f, "notification:   0x%X\nrecalltime:     %s\nflags:          0x%X\n",
                 l->notification,
                 cvu__timeunits_to_text(static_cast<int>(l->recall_count),
                                        static_cast<int>(l->recall_unit), duration),
                 l->flags);
    kd::qob::write_text_lines(f, "comment:        ", l->comments);
    kd::qob::write_text_lines(f, "recipient:      ", l->recipients);
    // An empty customer id gets no line, whereas the device line is written even for a nil uuid.
    if (l->customer_id[0] != '\0')
        std::fprintf(f, "customer id:    %s\n", tx__tokenize(l->customer_id));
    char uuid[UU_STRING_SIZE];
    uu__to_string(&l->device, uuid);
    std::fprintf(f, "device:         %s\n", uuid);
    return 1;
}

// Handles one line per call and picks the field by its tag, so a record builds up over several
// calls. A null line changes nothing and succeeds. A line that does not split and an unknown tag
// both return 0 with *err still 0, so *err alone does not reveal them.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 0;
    qlo_location *o = loc(object);
    const char *v = l.value();
    uint32_t hex = 0;
    if (l.tag == "notification:" || l.tag == "flags:") {
        // A value that is missing or not hexadecimal leaves the field as it was, and the line
        // still succeeds.
        if (l.have && kd::qob::parse_hex(v, &hex))
            (l.tag == "flags:" ? o->flags : o->notification) = static_cast<uint8_t>(hex);
    } else if (l.tag == "recalltime:") {
        int ignored = 0;
        kd::qob::parse_duration(l.rest, &o->recall_count, &o->recall_unit, &ignored);
    } else if (l.tag == "comment:") {
        if (l.have && !tx__add_to_text_list(&o->comments, v, 0, err)) return 0;
    } else if (l.tag == "recipient:") {
        // The flag keeps the rule that no two recipients are equal; unpack_cb passes the same one.
        if (l.have && !tx__add_to_text_list(&o->recipients, v, TX_ADD_NO_DUPLICATE, err)) return 0;
    } else if (l.tag == "customer id:") {
        // The field holds 31 characters and a NUL. A longer id is passed over whole, not cut
        // short, and the line still succeeds.
        if (l.have && std::strlen(v) < sizeof o->customer_id)
            std::snprintf(o->customer_id, sizeof o->customer_id, "%s", v);
    } else if (l.tag == "device:") {
        if (l.have && !uu__from_string(&o->device, v, err)) return 0;
    } else {
        return 0;
    }
    return 1;
}

// pack_cb takes its length from here, so this sum must cover exactly what pack_cb writes: the
// fixed part, then the comments, then the recipients.
int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(QLO_FORMAT_VERSION, format_version,
                                QLO_PACKED_FIXED + tx__bytes_in_text_list(loc(object)->comments) +
                                    tx__bytes_in_text_list(loc(object)->recipients),
                                size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *err = 0;
    *used = 0;
    const qlo_location *l = loc(object);
    int length = 0;
    if (!packed_size_cb(object, &length, format_version, err) ||
        !kd::qob::start_pack(to, space, length, QLO_PACKED_FIXED, QLO_FORMAT_VERSION,
                             {entries(l->comments), entries(l->recipients)}, err))
        return 0;
    to[kNotificationAt] = l->notification;
    to[kFlagsAt] = l->flags;
    // Each count has a single byte, so unpack_cb can read back at most 255 entries per list.
    to[kCommentsAt] = static_cast<unsigned char>(entries(l->comments));
    to[kRecipientsAt] = static_cast<unsigned char>(entries(l->recipients));
    to[kUnitAt] = static_cast<unsigned char>(l->recall_unit);
    // Copies the characters without the NUL; the rest of the 32-byte field keeps what start_pack
    // left there.
    std::memcpy(to + kCustomerAt, l->customer_id, std::strlen(l->customer_id));
    kd::qob::put32(to + kCountAt, l->recall_count);
    kd::qob::put_uuid(to + kDeviceAt, l->device);
    // The texts carry no label saying which list they belong to, so unpack_cb must read them in
    // this order, using the two counts above.
    int at = QLO_PACKED_FIXED;
    at += kd::qob::put_texts(to + at, l->comments);
    at += kd::qob::put_texts(to + at, l->recipients);
    *used = at;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    // Must come first: the reads below use fixed offsets with no length test of their own.
    if (!kd::qob::check_packed_head(from, length, QLO_FORMAT_VERSION, QLO_PACKED_FIXED,
                                    format_version, err))
        return 0;
    qlo_location *l = loc(object);
    l->notification = from[kNotificationAt];
    l->flags = from[kFlagsAt];
    l->recall_unit = from[kUnitAt];
    l->recall_count = kd::qob::get32(from + kCountAt);
    std::memcpy(l->customer_id, from + kCustomerAt, sizeof l->customer_id);
    // Packed bytes may fill the whole field without a NUL, and later readers treat it as a C
    // string.
    l->customer_id[sizeof l->customer_id - 1] = '\0';
    l->device = kd::qob::get_uuid(from + kDeviceAt);
    // Drops the lists the object held before, so that the unpacked entries replace them.
    free_cb(object);
    int at = QLO_PACKED_FIXED;
    if (!kd::qob::get_texts(from, length, &at, from[kCommentsAt], &l->comments, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kRecipientsAt], &l->recipients,
                            TX_ADD_NO_DUPLICATE, err))
        return 0;
    // The texts must end exactly at length. If they end at 87 in a 90-byte record, the three spare
    // bytes make the call fail.
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    return 1;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Kind>(
        selection, state,
        [](const tx_text_list *words, Kind &kind) {
            return kd::qob::for_each_pair(words, 0, [&](const char *key, const char *value) {
                // The int casts give the lambda one return type, which its deduced type requires.
                // Zero means the pair was accepted.
                if (strcasecmp(key, "type") != 0) return int(QLO_ERR_BAD_SELECTION);
                if (strcasecmp(value, "active") == 0)
                    kind.active = true;
                else if (strcasecmp(value, "storage") == 0)
                    kind.storage = true;
                else
                    return int(QLO_ERR_BAD_SELECTION);
                return 0;
            });
        },
        err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Kind kind = kd::qob::selection_state<Kind>(state, code, err);
    // Whether a device is tied to the location is what separates the two kinds: a nil device marks
    // a storage place, another uuid an active one.
    bool library = !kd::qob::is_nil(loc(object)->device);
    if (kind.active) return library ? 0 : 1;
    if (kind.storage) return library ? 1 : 0;
    return 1;
}

// This table ties the callbacks together for the object store: text lines through write_lines_cb
// and parse_line_cb, packed bytes through packed_size_cb, pack_cb and unpack_cb, selections
// through compile_selection_cb and then match_selection_cb. It is a template argument of
// Registration, so it has to be a constant expression.
constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<QloModule, qlo_location, QOB_TYPE_LOCATION,
                                               QLO_FORMAT_VERSION, kCallbacks>;

} // namespace

int qlo__init(void)
{
    return QloModule::init([](kd::qob::TypeSetups &) {
        qob__init();
        qor__init();
        cvu__init();
        er__register("qlo", "KD configuration object manager", qlo_error_table);
    });
}

void qlo__term(void)
{
    // Ends the registration while the object store is still initialised, then undoes the module
    // inits in reverse order.
    QloModule::term([](kd::qob::TypeSetups &s) {
        Registration::end(s);
        cvu__term();
        qor__term();
        qob__term();
    });
}

int qlo__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qlo__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qlo__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qlo__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}
