/* The packed form of objects: a 24-byte header, the name padded to a
 * multiple of 4, then the type's packed fields (see README.md). */
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/object_store.h"

#include <arpa/inet.h>
#include <cstring>

namespace
{

using kd::qob::fail;

// Both are 16-bit fields of the header in network byte order and count from the start of the
// buffer. A zero in either says that the part is absent, which is how qob__unpack reads them.
constexpr int kNameOffsetAt = 20;
constexpr int kFieldsOffsetAt = 22;

// Bytes the name takes: its length and a NUL, padded to a multiple of 4.
int padded_name(const qob_object *object)
{
    // A missing name and an empty one pack alike: no bytes and a name offset of 0, so qob__unpack
    // builds the shell with a null name for both.
    if (object->name == nullptr || *object->name == '\0') return 0;
    // Adding 4 covers both the NUL and the rounding: "abc" gives 3 + 4 = 7, masked to 4, while
    // "abcd" gives 8, so its NUL still has a place.
    return (static_cast<int>(std::strlen(object->name)) + 4) & ~3;
}

// Whichever accepted value comes in, qob__pack writes QOB_PACKING_VERSION into the header.
int check_packing(int packing_version, int *err)
{
    if (packing_version != QOB_PACKING_VERSION && packing_version != QOB_VERSION_ANY &&
        packing_version != -1)
        return fail(err, QOB_ERR_BAD_VERSION);
    return 1;
}

// Copies through memcpy since the address need not be aligned for a uint16_t. The high byte goes
// first: 300 is stored as 1, 44.
void put16(unsigned char *at, int value)
{
    uint16_t v = htons(static_cast<uint16_t>(value));
    std::memcpy(at, &v, 2);
}

int get16(const unsigned char *at)
{
    uint16_t v;
    std::memcpy(&v, at, 2);
    return ntohs(v);
}

} // namespace

// Success with *size 0 means the size is unknown; rpc_change and serve_fetch then allocate the
// connection's largest receive length instead.
int qob__get_size(const qob_object *object, int *size, int packing_version, int format_version,
                  int *err)
{
    *err = 0;
    *size = 0;
    if (!check_packing(packing_version, err)) return 0;
    kd::qob::Registration *r = kd::qob::find_registration(object->type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    // A type that cannot tell its packed size leaves the size unknown (0).
    if (r->callbacks.packed_size == nullptr) return 1;
    int fields = 0;
    if (!r->callbacks.packed_size(object, &fields, format_version, err)) return 0;
    *size = QOB_PACKED_HEADER + padded_name(object) + fields;
    return 1;
}

int qob__pack(const qob_object *object, unsigned char *buf, int space, int *used,
              int packing_version, int format_version, int *err)
{
    *err = 0;
    *used = 0;
    if (!check_packing(packing_version, err)) return 0;
    kd::qob::Registration *r = kd::qob::find_registration(object->type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    int name_bytes = padded_name(object);
    int at = QOB_PACKED_HEADER + name_bytes;
    if (space < at) return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    // Clears the header and the padded name in one go, so the name's NUL, its padding and both
    // offsets are zero unless a line below sets them.
    std::memset(buf, 0, static_cast<size_t>(at));
    buf[0] = QOB_PACKING_VERSION;
    buf[1] = static_cast<unsigned char>(object->type);
    uu_uuid net;
    uu__to_network(&object->uuid, &net);
    std::memcpy(buf + 4, &net, sizeof net);
    if (name_bytes > 0) {
        put16(buf + kNameOffsetAt, QOB_PACKED_HEADER);
        std::memcpy(buf + QOB_PACKED_HEADER, object->name, std::strlen(object->name));
    }
    int fields = 0;
    if (r->callbacks.pack != nullptr &&
        !r->callbacks.pack(object, buf + at, space - at, &fields, format_version, err))
        return 0;
    // With no packed fields the offset stays 0, and qob__unpack then skips the type's unpack
    // callback.
    if (fields > 0) put16(buf + kFieldsOffsetAt, at);
    *used = at + fields;
    return 1;
}

// On success the caller owns *object and releases it with qob__free; on failure it stays null.
int qob__unpack(qob_object **object, const unsigned char *buf, int length, int *packing_version,
                int *format_version, int *err)
{
    *err = 0;
    *object = nullptr;
    // The version byte is judged before the length, so a short buffer of a newer packing is
    // reported as too new, not as too short.
    if (length >= 1 && buf[0] > QOB_PACKING_VERSION) return fail(err, QOB_ERR_HEADER_TOO_NEW);
    if (length >= 1 && buf[0] == 0) return fail(err, QOB_ERR_BAD_VERSION);
    if (length < QOB_PACKED_HEADER) return fail(err, QOB_ERR_TOO_FEW_BYTES);
    int type = buf[1];
    if (kd::qob::find_registration(type) == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    int name_at = get16(buf + kNameOffsetAt);
    int fields_at = get16(buf + kFieldsOffsetAt);
    const char *name = nullptr;
    if (name_at != 0) {
        // The name is used as a C string straight out of buf, so its NUL must lie within the given
        // length.
        if (name_at >= length ||
            std::memchr(buf + name_at, '\0', static_cast<size_t>(length - name_at)) == nullptr)
            return fail(err, QOB_ERR_TOO_FEW_BYTES);
        name = reinterpret_cast<const char *>(buf + name_at);
    }
    if (fields_at > length) return fail(err, QOB_ERR_TOO_FEW_BYTES);
    qob_object *o = nullptr;
    if (!qob__make_shell(type, name, &o, err)) return 0;
    uu_uuid net;
    std::memcpy(&net, buf + 4, sizeof net);
    uu__from_network(&o->uuid, &net);
    *packing_version = buf[0];
    *format_version = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (fields_at != 0 && r->callbacks.unpack != nullptr &&
        !r->callbacks.unpack(o, buf + fields_at, length - fields_at, format_version, err)) {
        // The shell has not been handed to the caller yet, so it must be freed here.
        qob__free(o);
        return 0;
    }
    *object = o;
    return 1;
}
