/* The local operations on the object caches of the administrative server. */
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"

#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

using kd::qob::fail;

// Rename allocates and frees object blocks under this one tag, and names handed back by a type's
// name callback are freed under kNameTag, so each tag stays paired with one kind of memory.
const char kObjectTag[] = "DVqob/object data";
const char kNameTag[] = "DVqob/type object name";

// Unlinks object from the cache; false when it is not there.
bool unlink_cached(qob_object **head, qob_object *object)
{
    // p walks the links rather than the objects, so removing the head needs no special case: *p is
    // then *head itself.
    for (qob_object **p = head; *p != nullptr; p = &(*p)->next)
        if (*p == object) {
            *p = object->next;
            // The detached object must not keep leading into the list it has left.
            object->next = nullptr;
            return true;
        }
    return false;
}

// Compares addresses and does not read through object, so a pointer that is not in this cache
// simply gives false.
bool is_cached(qob_object *const *head, const qob_object *object)
{
    for (const qob_object *o = *head; o != nullptr; o = o->next)
        if (o == object) return true;
    return false;
}

// "Prefix#": the prefix and one more than the largest number that follows
// it in a cached name (compared unsigned; names not followed by a number
// do not count).
std::string numbered_name(const qob_object *first, const std::string &prefix)
{
    // Starting at 0 makes the first generated name end in 1. With "web2", "web10" and "webx"
    // cached, the prefix "web" gives "web11".
    uint32_t largest = 0;
    for (const qob_object *o = first; o != nullptr; o = o->next) {
        if (o->name == nullptr || std::strncmp(o->name, prefix.c_str(), prefix.size()) != 0)
            continue;
        int value = 0;
        if (!cvu__decode_dec(o->name + prefix.size(), &value)) continue;
        if (static_cast<uint32_t>(value) > largest) largest = static_cast<uint32_t>(value);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%u", prefix.c_str(), largest + 1);
    return buf;
}

} // namespace

// The error code is dropped here, so null means either that the type has no usable registration or
// that its cache is empty. Callers that must tell the two apart ask for the registration
// themselves.
qob_object *qob__local_find_first(int type)
{
    int err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, &err);
    return r != nullptr ? *r->cache : nullptr;
}

// The result is the cached object itself, not a copy; it stays valid until the object is deleted,
// renamed or flushed.
qob_object *qob__local_find_uuid(int type, const uu_uuid *uuid)
{
    for (qob_object *o = qob__local_find_first(type); o != nullptr; o = o->next)
        if (uu__compare(&o->uuid, uuid) == 0) return o;
    return nullptr;
}

// An empty name matches nothing, even when unnamed objects are cached. Create relies on this:
// several objects without a name can pass its name-in-use test.
qob_object *qob__local_find_name(int type, const char *name)
{
    if (name == nullptr || *name == '\0') return nullptr;
    for (qob_object *o = qob__local_find_first(type); o != nullptr; o = o->next)
        if (o->name != nullptr && std::strcmp(o->name, name) == 0) return o;
    return nullptr;
}

// Settles the name, then the uuid, then builds the object and writes its file, and links it into
// the cache last. A failure at any step therefore leaves the cache as it was.
int qob__local_create(const qob_object *request, qob_object **object, int *err)
{
    *err = 0;
    *object = nullptr;
    kd::qob::Registration *r = kd::qob::local_registration(request->type, err);
    if (r == nullptr) return 0;
    std::string given = request->name != nullptr ? request->name : "";
    if (given.size() > QOB_NAME_MAX) return fail(err, QOB_ERR_NAME_TOO_LONG);
    // A trailing "#" asks for a generated number: "web#" with "web1" and "web4" cached becomes
    // "web5".
    if (!given.empty() && given.back() == '#')
        given = numbered_name(*r->cache, given.substr(0, given.size() - 1));
    char *name = given.empty() ? nullptr : given.data();
    int allocated = 0;
    // The callback gets a null object because none exists yet. It may refuse the name or point
    // name at another string, and sets allocated when that string has to be freed here.
    if (r->callbacks.name != nullptr && !r->callbacks.name(nullptr, &name, &allocated, err))
        return 0;
    // The copy must come before the free, since name may point at the callback's memory.
    std::string final_name = name != nullptr ? name : "";
    if (allocated) mm__free(kNameTag, name);
    // Tested after the callback, which may have changed the name.
    if (qob__local_find_name(request->type, final_name.c_str()) != nullptr)
        return fail(err, QOB_ERR_NAME_IN_USE);
    uu_uuid uuid = request->uuid;
    // A nil uuid in the request means that one is to be chosen. A record of a deleted object with
    // the same name comes first, so a recreated object gets its former uuid back; a new one is
    // made only if that search leaves uuid nil.
    if (uu__compare(&uuid, &uu__nil) == 0) {
        if (!r->deleted.empty() && !qob__assign_do_uuid(request->type, final_name.c_str(), &uuid, err))
            return 0;
        if (uu__compare(&uuid, &uu__nil) == 0 && !uu__create(&uuid, err)) return 0;
    }
    qob_object *o = nullptr;
    if (!qob__make_shell(request->type, final_name.c_str(), &o, err)) return 0;
    o->uuid = uuid;
    // The uuid and the type fields have to be in place before the update, which builds the file
    // text from them. The null old name says that there is no earlier file to move.
    if ((r->callbacks.copy != nullptr && !r->callbacks.copy(o, request, err)) ||
        !qob__local_update(request->type, o, nullptr, err)) {
        // The object is not linked in yet, so it can be freed without unlinking.
        qob__free(o);
        return 0;
    }
    o->next = *r->cache;
    *r->cache = o;
    *object = o;
    return 1;
}

int qob__local_delete(int type, qob_object *object, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    if (!is_cached(r->cache, object)) return fail(err, QOB_ERR_NOT_CACHED);
    // The type can refuse the deletion here, while file and cache are still untouched.
    if (r->callbacks.del != nullptr && !r->callbacks.del(object, err)) return 0;
    // The file goes first: an object whose file stays stays cached, so the
    // cache never hides a file that the next load would bring back.
    if (object->name != nullptr &&
        !qor__local_open(type, &object->uuid, object->name, QOR_MODE_DELETE, QOR_CHECK_NAME,
                         nullptr, nullptr, 0, err))
        return 0;
    unlink_cached(r->cache, object);
    // Uuid and name are copied out because the deletion record is made after the object has been
    // freed.
    uu_uuid uuid = object->uuid;
    std::string name = object->name != nullptr ? object->name : "";
    qob__free(object);
    int derr = 0;
    // By now the object is gone, so a failure to record it goes to derr and the delete still
    // reports success. Unnamed objects get no record.
    if (!name.empty()) qob__create_do(type, name.c_str(), &uuid, &derr);
    return 1;
}

// The name lives in the same block as the object, behind the type's record, so a rename builds a
// new block and frees the old one. After success pointers to the old object are dead, and callers
// must look it up again. Renaming an object to the name it already has succeeds without doing
// anything.
int qob__local_rename(int type, qob_object *object, const char *new_name, char *error_path,
                      int *err)
{
    *err = 0;
    if (error_path != nullptr) *error_path = '\0';
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    qob_object *holder = qob__local_find_name(type, new_name);
    if (holder != nullptr) return holder == object ? 1 : fail(err, QOB_ERR_NAME_IN_USE);
    if (new_name != nullptr && std::strlen(new_name) > QOB_NAME_MAX)
        return fail(err, QOB_ERR_NAME_TOO_LONG);
    char *name = const_cast<char *>(new_name);
    int allocated = 0;
    if (r->callbacks.name != nullptr && !r->callbacks.name(object, &name, &allocated, err))
        return 0;
    std::string final_name = name != nullptr ? name : "";
    if (allocated) mm__free(kNameTag, name);
    if (!is_cached(r->cache, object)) return fail(err, QOB_ERR_NOT_CACHED);
    std::string old_name = object->name != nullptr ? object->name : "";
    // A trial run that moves nothing, made before memory is allocated. The real move happens in
    // qob__local_update, which reports no error path, so error_path can be filled only here.
    if (!qor__local_rename(type, old_name.c_str(), final_name.c_str(), QOR_CHECK_ONLY, error_path,
                           err))
        return 0;
    // With a record size of 200, the name "alpha" needs 200 + 5 + 1 = 206 bytes.
    int size = r->record_size + static_cast<int>(final_name.size()) + 1;
    auto *block = static_cast<qob_object *>(mm__calloc(kObjectTag, 1, size));
    if (block == nullptr) return fail(err, QOB_ERR_NO_MEMORY);
    // A shallow copy: until one of the blocks is freed, both point at the same type fields and
    // kept lines. Size, next and name still describe the old block and are replaced below.
    std::memcpy(block, object, static_cast<size_t>(r->record_size));
    block->size = size;
    block->next = nullptr;
    block->name = reinterpret_cast<char *>(block) + r->record_size;
    std::memcpy(block->name, final_name.c_str(), final_name.size() + 1);
    if (!qob__local_update(type, block, old_name.c_str(), err)) {
        // Only the bare block is released, because what it points to still belongs to the cached
        // object.
        mm__free(kObjectTag, block);
        return fail(err, QOB_ERR_RENAME_FILES);
    }
    // The type fields and kept lines now belong to the new block.
    unlink_cached(r->cache, object);
    mm__free(kObjectTag, object);
    block->next = *r->cache;
    *r->cache = block;
    return 1;
}

// A type without an update callback counts as success and leaves destination unchanged.
int qob__local_up_data(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(destination->type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    if (r->callbacks.update == nullptr) return 1;
    return r->callbacks.update(destination, source, err);
}

// Each object gives a "UU" line, then "NA" if it is named and "CO" if the match also returned a
// nonzero code. An empty cache succeeds with a null list; a cache whose load failed is an error.
int qob__local_enum(int type, const char *selection, tx_text_list **text, int *err)
{
    *err = 0;
    *text = nullptr;
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    if (r->load_failed) return fail(err, QOB_ERR_NOT_LOADED);
    if (*r->cache == nullptr) return 1;
    const qob_callbacks &cb = r->callbacks;
    // Unless the type supplies both callbacks, the selection is ignored and all its objects are
    // listed.
    bool selecting = cb.compile_selection != nullptr && cb.match_selection != nullptr;
    unsigned char state[QOB_SELECTION_STATE] = {};
    if (selecting && !cb.compile_selection(selection, state, err)) return 0;
    for (const qob_object *o = *r->cache; o != nullptr; o = o->next) {
        int code = 0, merr = 0;
        // A failed match merely leaves the object out; merr is not passed on.
        if (selecting && !cb.match_selection(o, state, &code, &merr)) continue;
        char line[QOB_TEXT_NAME_SIZE + 8];
        std::strcpy(line, "UU ");
        uu__to_string(&o->uuid, line + 3);
        bool ok = tx__add_to_text_list(text, line, 0, err);
        bool named = o->name != nullptr && *o->name != '\0';
        if (ok && named) {
            std::snprintf(line, sizeof line, "NA %s", o->name);
            ok = tx__add_to_text_list(text, line, 0, err);
        }
        if (ok && named && code != 0) {
            // A code of 26 is written as "CO 0000001A".
            std::snprintf(line, sizeof line, "CO %08X", static_cast<unsigned>(code));
            ok = tx__add_to_text_list(text, line, 0, err);
        }
        if (!ok) {
            tx__free_text_list(text);
            return 0;
        }
    }
    return 1;
}

// Deletion records are not touched; qob__free_do_list clears those.
void qob__local_flush(int type)
{
    int err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, &err);
    if (r != nullptr) qob__free_list(r->cache);
}

// Tries the cached name, then the name of a deletion record, and last the uuid as text, so there
// is a printable result in each case. buf must hold QOB_TEXT_NAME_SIZE bytes.
char *qob__local_text_name(int type, const uu_uuid *uuid, char *buf)
{
    const qob_object *o = qob__local_find_uuid(type, uuid);
    if (o != nullptr && o->name != nullptr) {
        std::snprintf(buf, QOB_TEXT_NAME_SIZE, "%s", o->name);
        return buf;
    }
    kd::qob::Registration *r = kd::qob::find_registration(type);
    const kd::qob::DeletedRecord *d = r != nullptr ? kd::qob::find_do_uuid(*r, *uuid) : nullptr;
    if (d != nullptr) {
        std::snprintf(buf, QOB_TEXT_NAME_SIZE, "%s", d->name.c_str());
        return buf;
    }
    std::strcpy(buf, "UUID=");
    uu__to_string(uuid, buf + 5);
    return buf;
}
