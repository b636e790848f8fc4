// The cached object manager's per-thread state and what its files share.
#ifndef KD_CORE_OBJECT_STORE_INTERNAL_H
#define KD_CORE_OBJECT_STORE_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/objects/object_store.h instead"
#endif

#include <memory>
#include <string>
#include <vector>

#include "core/objects/object_store.h"
#include "platform/internal/error_return.h"

namespace kd::qob
{

// A deleted object: its uuid and its record name ("<name>(DELETED)[n]").
struct DeletedRecord {
    uu_uuid uuid;
    std::string name;
};

// A registered type.
struct Registration {
    int type = 0;
    int record_size = 0;
    int format_version = 0;
    qob_object **cache = nullptr; // null for a remote registration
    qob_callbacks callbacks{};
    std::vector<DeletedRecord> deleted; // newest first
    bool load_failed = false;           // the last qob__local_load_cache failed
};

struct State {
    std::vector<std::unique_ptr<Registration>> registrations;
    bool local = false;
    bool no_text_name = false; // the server lacks the TEXT_NAME request
    bool upgrade = false;
    std::vector<unsigned char> bulk; // the client's packed object
    qob_user_class_cb user_class = nullptr;
};

// The thread's state (null before qob__init).
State *state();

// The type's registration, or null.
Registration *find_registration(int type);
// The type's registration with a cache (a local one): null with
// QOB_ERR_NOT_REGISTERED in *err otherwise.
Registration *local_registration(int type, int *err);

// Sets *err to code and returns 0.
using kd::fail;

// Deleted-object records (the deleted part; its operations are public).
// The record name of the record with that uuid, or null.
const DeletedRecord *find_do_uuid(const Registration &r, const uu_uuid &uuid);

// The object's file contents: name and uuid lines, the type's lines and
// the kept lines (the files part).
int object_text(const Registration &r, const qob_object *object, std::string &text, int *err);

} // namespace kd::qob

#endif
