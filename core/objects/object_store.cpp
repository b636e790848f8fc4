/* Init and term of the cached object manager, its type registry, object
 * blocks and the client operations (local mode). */
#include "core/objects/object_store.h"
#include "core/objects/internal/object_store_internal.h"

#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

namespace
{

// This code is the front of the object manager: it keeps the type registry, builds and frees
// object blocks, and sends each operation either to the qob__local functions on the cache or to
// the qob__rpc functions, as the local flag in the module state decides. A type has to be
// registered before a shell of it can be made, because the registration gives the block size.
// Fetches by name or uuid build a request shell and pass it to qob__exec. Results are copies that
// the caller releases with qob__free, which looks up the type's registration again for its free
// callback.
const er_table_row qob_error_table[] = {QOB_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QobModule = kd::Module<kd::qob::State, TLS_CONSUMER_QOB, QOB_VERSION>;

const char kObjectTag[] = "DVqob/object data";
const char kListTag[] = "DVqob/object list";

using kd::qob::fail;

// A copy of a cached object for a caller: same name and uuid, type fields
// copied by the type's update callback, no kept lines.
int copy_out(const qob_object *cached, qob_object **out, int *err)
{
    qob_object *copy = nullptr;
    if (!qob__make_shell(cached->type, cached->name, &copy, err)) return 0;
    copy->uuid = cached->uuid;
    // The callback fills the type's own fields. When it fails, the half-built copy is released and
    // *out is left alone.
    if (!qob__local_up_data(copy, cached, err)) {
        qob__free(copy);
        return 0;
    }
    *out = copy;
    return 1;
}

// buf must hold CVCF_OBJECT_NAME_MAX bytes; a longer name is cut and an object without a name
// gives an empty text.
int u2n(int type, const uu_uuid *uuid, char *buf, int *err)
{
    qob_object *object = nullptr;
    if (!qob__fetch_by_uuid(type, uuid, &object, err)) return 0;
    std::snprintf(buf, CVCF_OBJECT_NAME_MAX, "%s", object->name != nullptr ? object->name : "");
    qob__free(object);
    return 1;
}

} // namespace

kd::qob::State *kd::qob::state()
{
    return QobModule::state();
}

// Null when the module has no state or the type is not registered. The registry owns the result,
// which is gone after qob__unregister of that type.
kd::qob::Registration *kd::qob::find_registration(int type)
{
    State *s = state();
    if (s == nullptr) return nullptr;
    for (auto &r : s->registrations)
        if (r->type == type) return r.get();
    return nullptr;
}

// A registration without a cache counts as missing here: such a type can make shells and go
// through the remote calls, but has nothing for local operations to work on.
kd::qob::Registration *kd::qob::local_registration(int type, int *err)
{
    Registration *r = find_registration(type);
    if (r == nullptr || r->cache == nullptr) {
        *err = QOB_ERR_NOT_REGISTERED;
        return nullptr;
    }
    return r;
}

// The modules start from the lowest upward. Registering the error table needs er__init, and the
// name callbacks go in last, when the modules they work through are up.
int qob__init(void)
{
    return QobModule::init([](kd::qob::State &) {
        mm__init();
        er__init();
        tx__init();
        uu__init();
        fs__init();
        cvd__init();
        cvu__init();
        cvcf__init();
        qsd__init();
        qor__init();
        er__register("qob", "KD cached object manager", qob_error_table);
        cvcf__set_u2n_cb(qob__host_u2n, qob__dev_u2n);
    });
}

void qob__term(void)
{
    QobModule::term([](kd::qob::State &s) {
        // The callbacks are withdrawn first, so the configuration module no longer calls into a
        // manager whose registrations are going. The terms then run in the exact reverse of the
        // init order.
        cvcf__set_u2n_cb(nullptr, nullptr);
        s.registrations.clear();
        qor__term();
        qsd__term();
        cvcf__term();
        cvu__term();
        cvd__term();
        fs__term();
        uu__term();
        tx__term();
        er__term();
        mm__term();
    });
}

int qob__register(int type, int record_size, int format_version, qob_object **cache_head,
                  const qob_callbacks *callbacks, int *err)
{
    *err = 0;
    kd::qob::State *s = kd::qob::state();
    if (s == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    if (kd::qob::find_registration(type) != nullptr) return fail(err, QOB_ERR_ALREADY_REGISTERED);
    auto r = std::make_unique<kd::qob::Registration>();
    r->type = type;
    // A record is never smaller than the common qob_object part, so a size of 0 still gives a
    // usable block. The name is placed right after the record.
    r->record_size = std::max(record_size, static_cast<int>(sizeof(qob_object)));
    r->format_version = format_version;
    // Only the address of the list head is kept, so the caller's variable must outlive the
    // registration. The callbacks, by contrast, are copied.
    r->cache = cache_head;
    if (callbacks != nullptr) r->callbacks = *callbacks;
    s->registrations.insert(s->registrations.begin(), std::move(r));
    return 1;
}

int qob__unregister(int type, int *err)
{
    *err = 0;
    kd::qob::State *s = kd::qob::state();
    if (s == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    auto it = std::find_if(s->registrations.begin(), s->registrations.end(),
                           [type](const auto &r) { return r->type == type; });
    if (it == s->registrations.end()) return fail(err, QOB_ERR_NOT_REGISTERED);
    // Objects of this type should be freed before this point: without the registration qob__free
    // no longer finds the type's free callback and releases only the kept lines and the block.
    s->registrations.erase(it);
    return 1;
}

// Makes a zero-filled object in a single block, with the name behind the record. The uuid is left
// zero for the caller to set, and a null or empty name leaves the name field null.
int qob__make_shell(int type, const char *name, qob_object **object, int *err)
{
    *err = 0;
    *object = nullptr;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    size_t name_len = name != nullptr ? std::strlen(name) : 0;
    // With a record of 200 bytes and the name "host1", the block has 200 + 5 + 1 = 206 bytes and
    // the name starts at offset 200.
    int size = r->record_size + (name_len > 0 ? static_cast<int>(name_len) + 1 : 0);
    auto *o = static_cast<qob_object *>(mm__calloc(kObjectTag, 1, size));
    if (o == nullptr) return fail(err, QOB_ERR_NO_MEMORY);
    o->type = type;
    o->size = size;
    if (name_len > 0) {
        // The name points into the object's own block, so it must not be freed or outgrown
        // separately.
        o->name = reinterpret_cast<char *>(o) + r->record_size;
        std::memcpy(o->name, name, name_len + 1);
    }
    *object = o;
    return 1;
}

void qob__free(qob_object *object)
{
    if (object == nullptr) return;
    kd::qob::Registration *r = kd::qob::find_registration(object->type);
    // The type's callback runs while the object is still whole; the kept lines and the block go
    // after it.
    if (r != nullptr && r->callbacks.free != nullptr) r->callbacks.free(object);
    tx__free_text_list(&object->kept);
    mm__free(kObjectTag, object);
}

void qob__free_list(qob_object **head)
{
    while (*head != nullptr) {
        // The link is read before its object is freed. The head moves along with it and ends as
        // null.
        qob_object *next = (*head)->next;
        qob__free(*head);
        *head = next;
    }
}

// QOB_MODE_LOCAL_ON_ADMIN is settled once, at the time of this call. An unknown mode leaves the
// setting as it was.
void qob__local_set_cvserviced(int mode)
{
    kd::qob::State *s = kd::qob::state();
    if (s == nullptr) return;
    if (mode == QOB_MODE_REMOTE)
        s->local = false;
    else if (mode == QOB_MODE_LOCAL)
        s->local = true;
    else if (mode == QOB_MODE_LOCAL_ON_ADMIN)
        s->local = cvu__is_admin_host() != 0;
}

int qob__is_local(void)
{
    kd::qob::State *s = kd::qob::state();
    // Without module state the answer is remote.
    return s != nullptr && s->local ? 1 : 0;
}

void qob__set_user_class_cb(qob_user_class_cb callback)
{
    kd::qob::State *s = kd::qob::state();
    if (s != nullptr) s->user_class = callback;
}

void qob__local_set_upgrade_mode(int flag)
{
    kd::qob::State *s = kd::qob::state();
    if (s != nullptr) s->upgrade = flag != 0;
}

// The request carries only the uuid, which makes qob__exec search by uuid. Success is judged by
// *err, and the request is freed either way; the object is the caller's to free.
int qob__fetch_by_uuid(int type, const uu_uuid *uuid, qob_object **object, int *err)
{
    *object = nullptr;
    qob_object *request = nullptr;
    if (!qob__make_shell(type, nullptr, &request, err)) return 0;
    request->uuid = *uuid;
    qob__exec(request, object, QOB_OP_FETCH, nullptr, err);
    qob__free(request);
    return *err == 0;
}

int qob__fetch_by_name(int type, const char *name, qob_object **object, int *err)
{
    *object = nullptr;
    qob_object *request = nullptr;
    if (!qob__make_shell(type, name, &request, err)) return 0;
    // The shell's uuid is still zero here, so qob__exec searches by name.
    qob__exec(request, object, QOB_OP_FETCH, nullptr, err);
    qob__free(request);
    return *err == 0;
}

// In local mode the steps are: find the cached object (or create it), apply the operation, then
// copy the object out if the caller wants a result. The request itself is not changed. With remote
// mode set, everything is left to qob__rpc_exec.
int qob__exec(const qob_object *request, qob_object **result, int op, char *error_path, int *err)
{
    *err = 0;
    if (result != nullptr) *result = nullptr;
    if (error_path != nullptr) *error_path = '\0';
    if (!qob__is_local()) return qob__rpc_exec(request, result, op, error_path, err);
    // The range test relies on QOB_OP_CREATE being the lowest operation number and QOB_OP_FETCH
    // the highest.
    if (op < QOB_OP_CREATE || op > QOB_OP_FETCH) return fail(err, QOB_ERR_BAD_OP);
    int type = request->type;
    qob_object *cached = nullptr;
    if (op == QOB_OP_CREATE) {
        if (!qob__local_create(request, &cached, err)) return 0;
    } else {
        if (kd::qob::local_registration(type, err) == nullptr) return 0;
        // A uuid takes precedence over a name. RENAME needs the uuid, because request->name
        // already holds the new name.
        bool by_uuid = uu__compare(&request->uuid, &uu__nil) != 0;
        cached = by_uuid ? qob__local_find_uuid(type, &request->uuid)
                         : qob__local_find_name(type, request->name);
        if (cached == nullptr)
            return fail(err, by_uuid ? QOB_ERR_UUID_NOT_FOUND : QOB_ERR_NAME_NOT_FOUND);
        switch (op) {
        case QOB_OP_DELETE:
            if (!qob__local_delete(type, cached, err)) return 0;
            // The object is gone from the cache, so there is nothing to copy out and *result stays
            // null.
            cached = nullptr;
            break;
        case QOB_OP_RENAME:
            if (!qob__local_rename(type, cached, request->name, error_path, err)) return 0;
            // The object is looked up again by uuid, so the pointer from before the rename is not
            // relied on.
            cached = qob__local_find_uuid(type, &request->uuid);
            if (cached == nullptr) return fail(err, QOB_ERR_UUID_NOT_FOUND);
            break;
        case QOB_OP_UPDATE:
            // The request's fields must be in the cached object first, since qob__local_update is
            // given that object and not the request.
            if (!qob__local_up_data(cached, request, err) ||
                !qob__local_update(type, cached, nullptr, err))
                return 0;
            break;
        default:
            break;
        }
    }
    // The caller gets its own copy, never the cached object. A failing copy returns 0 although the
    // operation itself has been carried out.
    if (result != nullptr && cached != nullptr) return copy_out(cached, result, err);
    return 1;
}

// Turns the text lines of an enumeration into one block holding the entries and then their names.
// "UU " starts an entry, "NA " gives its name and "CO " its code. The first pass measures, the
// second fills, and both must accept the same lines.
int qob__enum(int type, const char *selection, int flags, qob_object_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    tx_text_list *text = nullptr;
    if (!(qob__is_local() ? qob__local_enum(type, selection, &text, err)
                          : qob__rpc_enum(type, selection, &text, err)))
        return 0;
    // No text at all means no objects: success with a null list.
    if (text == nullptr) return 1;
    int count = 0, name_bytes = 0;
    // Starting as true skips a name that comes before the first uuid. Later it lets only the first
    // name of each entry count, as the second pass does.
    bool named = true;
    for (int i = 0; i < text->count; i++) {
        const char *line = text->entries[i];
        if (std::strncmp(line, "UU ", 3) == 0) {
            count++;
            named = false;
        } else if (std::strncmp(line, "NA ", 3) == 0 && !named) {
            name_bytes += static_cast<int>(std::strlen(line + 3)) + 1;
            named = true;
        }
    }
    // For two entries of which one is named "abc", this is the offset of the entries, two entries
    // and 4 bytes of names.
    int size = static_cast<int>(offsetof(qob_object_list, entries)) +
               count * static_cast<int>(sizeof(qob_list_entry)) + name_bytes;
    auto *l = static_cast<qob_object_list *>(mm__calloc(kListTag, 1, size));
    if (l == nullptr) {
        tx__free_text_list(&text);
        return fail(err, QOB_ERR_NO_MEMORY);
    }
    // The names start just past the last entry.
    char *names = reinterpret_cast<char *>(&l->entries[count]);
    qob_list_entry *e = nullptr;
    for (int i = 0; i < text->count; i++) {
        const char *line = text->entries[i];
        if (std::strncmp(line, "UU ", 3) == 0) {
            e = &l->entries[l->count++];
            // A uuid that cannot be read fails the whole enumeration, and both the list and the
            // text are released.
            if (!uu__from_string(&e->uuid, line + 3, err)) {
                mm__free(kListTag, l);
                tx__free_text_list(&text);
                return 0;
            }
        } else if (e != nullptr && std::strncmp(line, "NA ", 3) == 0 && e->name == nullptr) {
            e->name = names;
            std::strcpy(names, line + 3);
            names += std::strlen(names) + 1;
        } else if (e != nullptr && std::strncmp(line, "CO ", 3) == 0 && e->name != nullptr) {
            // The code is hexadecimal: "1f" gives 31, and "ffffffff" becomes -1 in the signed
            // field.
            e->code = static_cast<int32_t>(std::strtoul(line + 3, nullptr, 16));
        }
    }
    tx__free_text_list(&text);
    if ((flags & QOB_ENUM_SORT) != 0 && l->count > 1)
        std::stable_sort(l->entries, l->entries + l->count,
                         [](const qob_list_entry &a, const qob_list_entry &b) {
                             // Entries without a name sort before the named ones, and two of them
                             // compare as equal, which the sort needs for a consistent order. The
                             // stable sort keeps equal entries in the order they came.
                             if (a.name == nullptr || b.name == nullptr)
                                 return a.name == nullptr && b.name != nullptr;
                             return std::strcmp(a.name, b.name) < 0;
                         });
    *list = l;
    return 1;
}

void qob__free_object_list(qob_object_list *list)
{
    // Entries and names share the block, so one free releases them all, and name pointers taken
    // from the list end with it.
    if (list != nullptr) mm__free(kListTag, list);
}

// Always gives some text: the name when one can be found, else "UUID=" and the uuid. Away from
// local mode it tries the direct request first and then a full fetch. buf must hold
// QOB_TEXT_NAME_SIZE bytes.
char *qob__text_name(int type, const uu_uuid *uuid, char *buf)
{
    if (qob__is_local()) return qob__local_text_name(type, uuid, buf);
    kd::qob::State *s = kd::qob::state();
    int err = 0;
    if (s != nullptr && !s->no_text_name) {
        if (qob__rpc_text_name(type, uuid, buf, &err)) return buf;
        // An old daemon lacks the request for good.
        if (err == CVD_ERR_UNKNOWN_MESSAGE) s->no_text_name = true;
    }
    qob_object *object = nullptr;
    if (qob__fetch_by_uuid(type, uuid, &object, &err) && object->name != nullptr) {
        std::snprintf(buf, QOB_TEXT_NAME_SIZE, "%s", object->name);
    } else {
        std::strcpy(buf, "UUID=");
        uu__to_string(uuid, buf + 5);
    }
    // After a failed fetch the object is null, which qob__free accepts.
    qob__free(object);
    return buf;
}

// Installed by qob__init as the configuration module's way from a host's uuid to its name.
int qob__host_u2n(const uu_uuid *uuid, char *buf, int *err)
{
    return u2n(QOB_TYPE_HOST, uuid, buf, err);
}

int qob__dev_u2n(const uu_uuid *uuid, char *buf, int *err)
{
    return u2n(QOB_TYPE_DEVICE, uuid, buf, err);
}

// In local mode the object must be in the cache under its uuid; there is no search by name here.
// The type is checked first, so an unregistered type is told apart from an unknown uuid.
int qob__fetch_supp(int type, const uu_uuid *uuid, int param, tx_text_list **values, int *err)
{
    *err = 0;
    *values = nullptr;
    if (!qob__is_local()) return qob__rpc_fetch_supp(type, uuid, param, values, err);
    if (kd::qob::local_registration(type, err) == nullptr) return 0;
    qob_object *cached = qob__local_find_uuid(type, uuid);
    if (cached == nullptr) return fail(err, QOB_ERR_UUID_NOT_FOUND);
    return qob__local_fetch_supp(cached, param, values, err);
}

int qob__set_supp(int type, const uu_uuid *uuid, int param, const tx_text_list *values, int *err)
{
    *err = 0;
    if (!qob__is_local()) return qob__rpc_set_supp(type, uuid, param, values, err);
    if (kd::qob::local_registration(type, err) == nullptr) return 0;
    // The cached object itself is handed on, not a copy, so the new values are set on the
    // manager's own object.
    qob_object *cached = qob__local_find_uuid(type, uuid);
    if (cached == nullptr) return fail(err, QOB_ERR_UUID_NOT_FOUND);
    return qob__local_set_supp(cached, param, values, err);
}
