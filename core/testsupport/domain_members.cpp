// A test domain on one machine: its root and its member hosts (see
// domain_members.h).
#include "core/testsupport/domain_members.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd_test
{

namespace
{

constexpr int kRootKeyBits = 2048;
constexpr long long kRootYears = 10;

// Runs work in a new thread (fresh module state) with KDREGISTRY naming
// registry; the caller's environment is put back afterwards.
bool in_installation(const std::string &registry, const std::function<bool()> &work)
{
    const char *before = std::getenv("KDREGISTRY");
    std::string saved = before != nullptr ? before : "";
    setenv("KDREGISTRY", registry.c_str(), 1);
    bool ok = false;
    std::thread t([&] { ok = work(); });
    t.join();
    if (before != nullptr)
        setenv("KDREGISTRY", saved.c_str(), 1);
    else
        unsetenv("KDREGISTRY");
    return ok;
}

bool failed(std::string *error, const std::string &what, int err)
{
    if (error != nullptr) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(err));
        *error = what + " " + code;
    }
    return false;
}

std::string uuid_text(const uu_uuid &u)
{
    char text[UU_STRING_SIZE] = "";
    uu__to_string(&u, text);
    return text;
}

// The identity of the installation the thread works on, registered.
bool read_identity(cvu_host_id *id, std::string *error)
{
    int err = 0;
    if (!cvcf__local_read_host_id(id, &err)) return failed(error, "no host identity", err);
    cvu__register_host_id(nullptr, &err);
    if (!cvu__register_host_id(id, &err)) return failed(error, "identity not registered", err);
    return true;
}

bool make_root(std::string *error)
{
    cvu_host_id id{};
    if (!read_identity(&id, error)) return false;
    std::string host = uuid_text(id.host);
    int err = 0;
    // Its members reach it at the loopback address, as its identity says.
    if (id.admin_ips == nullptr || id.admin_ips->count == 0) {
        tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        if (!cvcf__local_write_host_id(&id, &err)) {
            cvu__free_host_id_contents(&id);
            return failed(error, "identity not written", err);
        }
    }
    cvu__free_host_id_contents(&id);
    char dist_name[QZN_DIST_NAME_MAX + 1];
    std::snprintf(dist_name, sizeof dist_name, QZN_DIST_NAME_FORMAT, host.c_str());
    int64_t end = static_cast<int64_t>(time(nullptr)) + kRootYears * 365 * 86400;
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    bool ok = qzn__create_and_store_root_wallet(host.c_str(), dist_name, kRootKeyBits, end, 0, &err)
                  ? true
                  : failed(error, "root wallet", err);
    if (ok && !qzn__create_and_store_key_wallet(kDomainKeyWalletPassword, &err))
        ok = failed(error, "key wallet", err);
    zn__close_wallet(&err);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
    return ok;
}

// The host object in the installation the thread works on.
bool add_object(const std::string &uuid, const std::string &name, const std::string &ip_name,
                int roles, std::string *error)
{
    int err = 0;
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qho__local_setup(&err)) return failed(error, "no object store", err);
    bool ok = make_host_object(uuid, name, ip_name, roles, false, &err);
    qho__local_teardown(&err);
    return ok ? true : failed(error, "host object", err);
}

bool with_objects(const std::function<bool()> &work)
{
    cvcf__init();
    qob__init();
    qho__init();
    bool ok = work();
    qho__term();
    qob__term();
    cvcf__term();
    return ok;
}

bool write_member_identity(const std::string &uuid, const uu_uuid &admin, std::string *error)
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, uuid.c_str(), &err);
    id.admin = admin;
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    bool ok = cvcf__local_write_host_id(&id, &err) != 0;
    tx__free_text_list(&id.admin_ips);
    return ok ? true : failed(error, "member identity", err);
}

} // namespace

bool make_host_object(const std::string &host_uuid, const std::string &name,
                      const std::string &ip_name, int roles, bool certified, int *err)
{
    qob_object *request = nullptr;
    if (!qob__make_shell(QOB_TYPE_HOST, name.c_str(), &request, err)) return false;
    auto *h = reinterpret_cast<qho_host *>(request);
    int ignored = 0;
    uu__from_string(&request->uuid, host_uuid.c_str(), &ignored);
    h->preferred_index = QHO_PNI_NONE;
    h->roles = roles;
    h->in_service = 1;
    h->access_mode = QHO_ACCESS_KD;
    if (certified) h->flags |= QHO_FLAG_CERTIFIED;
    if (!ip_name.empty()) tx__add_to_text_list(&h->ip_names, ip_name.c_str(), 0, &ignored);
    qob_object *made = nullptr; // the cache's own copy
    bool ok = qob__local_create(request, &made, err) != 0;
    qob__free(request);
    return ok;
}

bool make_domain_root(const std::string &registry, std::string *error)
{
    return in_installation(registry, [&] {
        cvcf__init();
        qzn__init();
        bool ok = make_root(error);
        qzn__term();
        cvcf__term();
        return ok;
    });
}

bool add_host_object(const std::string &registry, const std::string &host_uuid,
                     const std::string &name, const std::string &ip_name, int roles,
                     std::string *error)
{
    return in_installation(registry, [&] {
        return with_objects([&] {
            cvu_host_id id{};
            if (!read_identity(&id, error)) return false;
            cvu__free_host_id_contents(&id);
            return add_object(host_uuid, name, ip_name, roles, error);
        });
    });
}

bool make_domain_member(const std::string &admin_registry, const std::string &member_registry,
                        const std::string &host_uuid, const std::string &name, std::string *error,
                        const std::string &ip_name, int roles)
{
    uu_uuid admin{};
    bool ok = in_installation(admin_registry, [&] {
        return with_objects([&] {
            cvu_host_id id{};
            if (!read_identity(&id, error)) return false;
            admin = id.host;
            cvu__free_host_id_contents(&id);
            return add_object(host_uuid, name, ip_name, roles, error);
        });
    });
    return ok && in_installation(member_registry, [&] {
               cvcf__init();
               bool written = write_member_identity(host_uuid, admin, error);
               cvcf__term();
               return written;
           });
}

} // namespace kd_test
