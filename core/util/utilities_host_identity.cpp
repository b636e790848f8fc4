/* The host identity, host data, registered user, shared administrative
 * connection and the host facts read from the system. */
#include "core/util/utilities.h"
#include "core/util/internal/utilities_internal.h"

#include <cstring>

#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/memory/memory.h"
#include "platform/system/machine_info.h"
#include "platform/internal/error_return.h"

namespace
{

// Keeps the process's knowledge of its host, user and administrative connection in the one object
// that kd::cvu::state() returns, and hands it out through small accessors. Before that state
// exists, setters do nothing or report an error and getters answer as if nothing were registered.
// The getters for names, lists and the host id return pointers into the state, which last only
// until the next registration or clearing. AdminConnection sits on top: it borrows the shared
// connection when it may and otherwise opens its own. cvu__get_my_host_info stands apart and reads
// the system afresh at each call.
const char kHostInfoTag[] = "CVcvu/my host info";

using kd::fail;

// A deep copy of list, or a one-entry list of name when list has no entry.
int copy_or_name(const tx_text_list *list, const char *name, tx_text_list **out, int *err)
{
    if (list != nullptr && list->count > 0) return tx__copy_text_list(list, out, err);
    if (name == nullptr || *name == '\0') return 1;
    return tx__add_to_text_list(out, name, 0, err);
}

} // namespace

// The user, the shared connection and the registration count are left alone. The contents of the
// host id are freed before the struct is overwritten, as the pointer to its address list would be
// lost otherwise.
void kd::cvu::clear_host_facts(State &s)
{
    tx__free_text_list(&s.host_ips);
    tx__free_text_list(&s.admin_ips);
    s.host_name.clear();
    s.admin_name.clear();
    if (s.host_id_registered) cvu__free_host_id_contents(&s.host_id);
    s.host_id = cvu_host_id{};
    s.host_id_registered = false;
}

// A null id removes the registration. A second id is refused until the first has been removed, so
// replacing one takes two calls.
int cvu__register_host_id(const cvu_host_id *id, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr) return fail(err, CVU_ERR_NOT_REGISTERED);
    if (id == nullptr) {
        if (!s->host_id_registered) return fail(err, CVU_ERR_NOT_REGISTERED);
        cvu__free_host_id_contents(&s->host_id);
        s->host_id = cvu_host_id{};
        s->host_id_registered = false;
        return 1;
    }
    if (s->host_id_registered) return fail(err, CVU_ERR_HOST_ID_REGISTERED);
    // The struct copy still shares the caller's address list. The pointer is cleared and the list
    // copied, so that the state owns its own and can free it later.
    cvu_host_id copy = *id;
    copy.admin_ips = nullptr;
    if (id->admin_ips != nullptr && !tx__copy_text_list(id->admin_ips, &copy.admin_ips, err))
        return 0;
    // The state changes only after the list has been copied; a failed copy leaves the host
    // unregistered.
    s->host_id = copy;
    s->host_id_registered = true;
    if (++s->registrations <= 0) s->registrations = 1;
    return 1;
}

// On success the return value is the registration count, not a plain 1. It grows with each new
// registration and is not reset by a removal, so a changed number tells a caller that the id was
// registered anew.
int cvu__get_host_id(const cvu_host_id **id, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr || !s->host_id_registered) {
        if (id != nullptr) *id = nullptr;
        return fail(err, CVU_ERR_NOT_REGISTERED);
    }
    if (id != nullptr) *id = &s->host_id;
    return s->registrations > 0 ? s->registrations : 1;
}

// The host is the administrative one when its own uuid equals the admin uuid of the registered id.
// With no id registered the answer is 0.
int cvu__is_admin_host(void)
{
    kd::cvu::State *s = kd::cvu::state();
    return s != nullptr && s->host_id_registered &&
                   uu__compare(&s->host_id.host, &s->host_id.admin) == 0
               ? 1
               : 0;
}

void cvu__free_host_id_contents(cvu_host_id *id)
{
    if (id != nullptr) tx__free_text_list(&id->admin_ips);
}

// Old data goes first, so a name that is too long leaves nothing registered. For the same reason
// the arguments must not be pointers obtained from the getters below: they would be freed before
// they are read.
int cvu__register_host_data(const char *admin_name, const tx_text_list *admin_ips,
                            const char *host_name, const tx_text_list *host_ips, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr) return fail(err, CVU_ERR_NOT_REGISTERED);
    tx__free_text_list(&s->host_ips);
    tx__free_text_list(&s->admin_ips);
    s->host_name.clear();
    s->admin_name.clear();
    for (const char *name : {admin_name, host_name})
        if (name != nullptr && std::strlen(name) > CVU_HOST_NAME_MAX)
            return fail(err, CVU_ERR_NAME_TOO_LONG);
    if (admin_name != nullptr) s->admin_name = admin_name;
    if (host_name != nullptr) s->host_name = host_name;
    // A missing address list is replaced by a list holding just the name. If the admin list fails,
    // the host list is not attempted, but both names stay registered.
    return copy_or_name(admin_ips, admin_name, &s->admin_ips, err) &&
           copy_or_name(host_ips, host_name, &s->host_ips, err);
}

namespace
{

// The member pointer picks which string of the state to read. An empty string counts as not
// registered.
int registered_name(const std::string kd::cvu::State::*field, const char **name, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    *name = nullptr;
    if (s == nullptr || (s->*field).empty()) return fail(err, CVU_ERR_NOT_REGISTERED);
    *name = (s->*field).c_str();
    return 1;
}

int registered_list(tx_text_list *kd::cvu::State::*field, const tx_text_list **list, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    *list = nullptr;
    if (s == nullptr || s->*field == nullptr || (s->*field)->count < 1)
        return fail(err, CVU_ERR_NOT_REGISTERED);
    *list = s->*field;
    return 1;
}

} // namespace

int cvu__get_host_name(const char **name, int *err)
{
    return registered_name(&kd::cvu::State::host_name, name, err);
}

int cvu__get_admin_name(const char **name, int *err)
{
    return registered_name(&kd::cvu::State::admin_name, name, err);
}

int cvu__get_host_iptl(const tx_text_list **list, int *err)
{
    return registered_list(&kd::cvu::State::host_ips, list, err);
}

int cvu__get_admin_iptl(const tx_text_list **list, int *err)
{
    return registered_list(&kd::cvu::State::admin_ips, list, err);
}

// A null user is stored as the nil uuid, the value cvu__get_user takes to mean that no user is
// registered.
void cvu__register_user(const uu_uuid *user)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr) s->user = user != nullptr ? *user : uu__nil;
}

int cvu__get_user(uu_uuid *user, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr || uu__compare(&s->user, &uu__nil) == 0) {
        if (user != nullptr) *user = uu__nil;
        return fail(err, CVU_ERR_NO_USER);
    }
    *user = s->user;
    return 1;
}

void cvu__register_shared_conn(cvd_bhandle *handle)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr) s->shared_conn = handle;
}

// The callback, if set, runs first and can refuse the connection. The handle is read only
// afterwards, so one registered during the callback is the one returned.
int cvu__get_shared_conn(cvd_bhandle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr) return fail(err, CVU_ERR_NO_SHARED_CONN);
    if (s->get_shared_conn != nullptr && !s->get_shared_conn(s->shared_conn, err)) {
        // A callback that refuses without giving a reason still leaves the caller a nonzero error.
        if (*err == 0) *err = CVU_ERR_NO_SHARED_CONN;
        return 0;
    }
    if (s->shared_conn == nullptr) return fail(err, CVU_ERR_NO_SHARED_CONN);
    *handle = s->shared_conn;
    return 1;
}

// Unlike cvu__get_shared_conn this does not run the callback, so it returns the handle exactly as
// registered, possibly null.
cvd_bhandle *cvu__get_shared_conn_int(void)
{
    kd::cvu::State *s = kd::cvu::state();
    return s != nullptr ? s->shared_conn : nullptr;
}

void cvu__set_get_shared_conn_cb(cvu_get_shared_conn_cb callback)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr) s->get_shared_conn = callback;
}

void cvu__set_shared_conn_trouble_cb(cvu_shared_conn_trouble_cb callback)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr) s->shared_conn_trouble = callback;
}

// The callback needs a handle to be told about, so with no shared connection registered the error
// is dropped.
void cvu__note_shared_conn_trouble(int error)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr && s->shared_conn_trouble != nullptr && s->shared_conn != nullptr)
        s->shared_conn_trouble(s->shared_conn, error);
}

// The shared connection is taken if it is secure, or in any state of security when shared_only is
// set. Failing that, shared_only gives an error, while other callers get a new SSL connection of
// their own.
bool kd::cvu::AdminConnection::open(bool shared_only, int *err)
{
    *err = 0;
    int e = 0;
    cvd_bhandle *shared = nullptr;
    cvu__get_shared_conn(&shared, &e);
    bool usable = shared != nullptr && shared->conn != nullptr;
    if (usable && (shared_only || cvd__is_connection_secure(shared->conn))) {
        handle_ = shared;
        return true;
    }
    if (shared_only) {
        // e is 0 when a handle was found but has no conn inside, hence the fallback code.
        fail(err, e != 0 ? e : CVU_ERR_NO_SHARED_CONN);
        return false;
    }
    if (!qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &handle_, err)) return false;
    // Set only after the connect succeeded, so close disconnects nothing but a connection opened
    // here.
    own_ = true;
    return true;
}

// Returns the code it was given; for an own connection a disconnect error takes its place only
// when that code is 0. A shared connection is never disconnected here, and trouble is noted only
// if the request was not sent.
int kd::cvu::AdminConnection::close(bool sent, int code)
{
    if (own_) {
        int e = 0;
        qsd__disconnect(handle_, &e);
        if (code == 0) code = e;
    } else if (!sent && handle_ != nullptr) {
        cvu__note_shared_conn_trouble(code);
    }
    handle_ = nullptr;
    // Clearing this keeps the destructor from disconnecting a second time.
    own_ = false;
    return code;
}

kd::cvu::AdminConnection::~AdminConnection()
{
    if (own_) close(true, 0);
}

void cvu__assert_admin_qsd(int mode)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr) return;
    switch (mode) {
    case CVU_ADMIN_QSD_CLEAR:
        s->admin_qsd = false;
        break;
    case CVU_ADMIN_QSD_SET:
        s->admin_qsd = true;
        break;
    // This mode can raise the flag but not lower it, and it depends on the host id being
    // registered beforehand.
    case CVU_ADMIN_QSD_IF_ADMIN:
        if (cvu__is_admin_host()) s->admin_qsd = true;
        break;
    default:
        break;
    }
}

int cvu__is_local_admin_qsd(void)
{
    kd::cvu::State *s = kd::cvu::state();
    return s != nullptr && s->admin_qsd ? 1 : 0;
}

// *name is never null: it is an empty string on failure, and otherwise points into the state.
int cvu__my_domain_name(const char **name, int *err)
{
    *err = 0;
    kd::cvu::State *s = kd::cvu::state();
    static const char none[] = "";
    *name = none;
    if (s == nullptr) return fail(err, CVU_ERR_NOT_REGISTERED);
    // Hosts here join no Windows domain: the answer of a workgroup host.
    if (s->domain_name.empty()) s->domain_name = ".";
    *name = s->domain_name.c_str();
    return 1;
}

// Everything sits in one allocation, the struct followed by its strings, so a single free releases
// it all. A fact that could not be read stays null, thanks to the zeroed block.
int cvu__get_my_host_info(cvu_host_info **info)
{
    // The order must match that of fields below, since the two arrays are paired by index.
    static const int selectors[] = {MI_HOST_NAME,   MI_OS_TYPE,   MI_OS_RELEASE,
                                    MI_UNAVAILABLE, MI_PROCESSOR, MI_HOST_ID};
    const char *texts[6] = {};
    size_t size = sizeof(cvu_host_info);
    for (int i = 0; i < 6; ++i) {
        int err = 0;
        // The texts are measured here and copied only in the second loop, so each pointer has to
        // stay valid through the later mi__get_info calls.
        texts[i] = mi__get_info(selectors[i], &err);
        if (err != 0) texts[i] = nullptr;
        if (texts[i] != nullptr) size += std::strlen(texts[i]) + 1;
    }
    auto *block = static_cast<cvu_host_info *>(mm__calloc(kHostInfoTag, 1, static_cast<int>(size)));
    *info = block;
    if (block == nullptr) return 0;
    // Strings start right behind the struct. A host name "alpha" takes 6 bytes with its
    // terminator, and the next text begins 6 bytes further on.
    char *at = reinterpret_cast<char *>(block + 1);
    char **fields[6] = {&block->host_name,  &block->os_name, &block->os_release,
                        &block->os_version, &block->machine, &block->serial};
    for (int i = 0; i < 6; ++i) {
        if (texts[i] == nullptr) continue;
        std::strcpy(at, texts[i]);
        *fields[i] = at;
        at += std::strlen(texts[i]) + 1;
    }
    return 1;
}
