// The host object a restored image's data are indexed under: the host of
// that name, the one renamed from it, or a new host made for a host this
// domain never knew.
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/kdtar_restore.h"

namespace
{

constexpr int kStatusSystem = 9;
constexpr const char *kOrigNameTag = "CVqtar/orig host name";

// Here what is a format that takes the name and then the error text. Callers rely on this not
// returning: they use their results afterwards without another check.
[[noreturn]] void fail(const char *what, const char *name, int err)
{
    qtar__fatal(kStatusSystem, what, name, er__get_error(err));
}

// The one host renamed from name, or null when none or several are.
qho_host *renamed_host(const char *name)
{
    // For the name alpha the selection reads "origname alpha".
    const std::string selection = std::string("origname ") + name;
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_HOST, selection.c_str(), 0, &list, &err))
        qtar__fatal(kStatusSystem, "can't enumerate hosts - %s\n", er__get_error(err));
    qob_object *object = nullptr;
    // The object is fetched only for exactly one match. With no match, or with two, object stays
    // null and qtar__foreign_host goes on to make a new host instead of picking one of them.
    if (list != nullptr && list->count == 1 &&
        !qob__fetch_by_uuid(QOB_TYPE_HOST, &list->entries[0].uuid, &object, &err)) {
        qob__free_object_list(list);
        fail("can't get information for host %s - %s\n", name, err);
    }
    qob__free_object_list(list);
    return reinterpret_cast<qho_host *>(object);
}

} // namespace

// The lookups run from the most exact to the least: current name, then original name, then
// creation. The caller gets a host on each return, because failures end the session.
extern "C" qho_host *qtar__foreign_host(const char *name)
{
    qob_object *object = nullptr;
    int err = 0;
    if (qob__fetch_by_name(QOB_TYPE_HOST, name, &object, &err))
        return reinterpret_cast<qho_host *>(object);
    // Only these two errors let the search go on. Any other one leaves open whether the host
    // exists, and going on could add a second object for a host that is already there.
    if (err != QOB_ERR_NAME_NOT_FOUND && err != QHO_ERR_INVALID_NAME)
        fail("can't read host information for %s - %s\n", name, err);
    if (qho_host *h = renamed_host(name)) return h;

    qob_object *shell = nullptr;
    if (!qob__make_shell(QOB_TYPE_HOST, "undefined-host-#", &shell, &err))
        fail("can't create new host object for %s - %s\n", name, err);
    auto *request = reinterpret_cast<qho_host *>(shell);
    // The size counts the terminator, so alpha takes 6 bytes and the memcpy below brings the
    // terminating zero along.
    const size_t size = std::strlen(name) + 1;
    request->original_name = static_cast<char *>(mm__malloc(kOrigNameTag, static_cast<int>(size)));
    if (request->original_name == nullptr) {
        // The shell is released first because fail doesn't come back.
        qob__free(shell);
        fail("can't create new host object for %s - %s\n", name, QOB_ERR_NO_MEMORY);
    }
    std::memcpy(request->original_name, name, size);
    qob_object *made = nullptr;
    // The result is kept in ok so that the shell is freed once for both outcomes, before fail can
    // end the session. The host returned is made, not the shell.
    const bool ok = qob__exec(shell, &made, QOB_OP_CREATE, nullptr, &err) != 0;
    qob__free(shell);
    if (!ok) fail("can't create new host object for %s - %s\n", name, err);
    cvwarn("the host that provided the backup data on this tape, %s,\n", name);
    cvwarn("isn't a member of this administrative domain.  For bookkeeping purposes\n");
    cvwarn("only, a new host called \"%s\" has been added to this domain.\n",
           made->name != nullptr ? made->name : "?");
    cvwarn("all data from %s will be indexed under this new host.  (You\n", name);
    cvwarn("may later rename or reconfigure this new host still preserve this index\n");
    cvwarn("data.)\n\n");
    return reinterpret_cast<qho_host *>(made);
}
