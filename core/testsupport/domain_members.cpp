// A test domain on one machine: its root and its member hosts (see
// domain_members.h).
#include "core/testsupport/domain_members.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "compat/seclib/seclib.h"
#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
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
    // The value is copied into saved because setenv may invalidate the pointer getenv returned;
    // afterwards before only tells an unset variable from an empty one.
    const char *before = std::getenv("KDREGISTRY");
    std::string saved = before != nullptr ? before : "";
    // The environment belongs to the whole process, so no other thread may rely on KDREGISTRY
    // until this call has returned.
    setenv("KDREGISTRY", registry.c_str(), 1);
    bool ok = false;
    std::thread t([&] { ok = work(); });
    // Joining before the restore keeps KDREGISTRY in place for all of work, and makes it sound for
    // the thread to capture ok and work by reference.
    t.join();
    if (before != nullptr)
        setenv("KDREGISTRY", saved.c_str(), 1);
    else
        unsetenv("KDREGISTRY");
    return ok;
}

// Returns false in every case so that callers can report and fail in one statement. With what
// "signing" and err 31 the text becomes "signing 0x1f"; a null error drops the text.
bool failed(std::string *error, const std::string &what, int err)
{
    if (error != nullptr) {
        // With a 32-bit int the longest text is "0x" and eight digits, 11 bytes with the
        // terminator.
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
    // On success the caller owns the contents of *id and releases them with
    // cvu__free_host_id_contents.
    int err = 0;
    if (!cvcf__local_read_host_id(id, &err)) return failed(error, "no host identity", err);
    // The null call drops a registration the thread may already have; its result is ignored, and
    // the next call decides.
    cvu__register_host_id(nullptr, &err);
    if (!cvu__register_host_id(id, &err)) return failed(error, "identity not registered", err);
    return true;
}

bool make_root(std::string *error)
{
    cvu_host_id id{};
    if (!read_identity(&id, error)) return false;
    // Copied out as text here because the identity's contents are freed before the wallets are
    // made.
    std::string host = uuid_text(id.host);
    int err = 0;
    // Its members reach it at the loopback address, as its identity says.
    if (id.admin_ips == nullptr || id.admin_ips->count == 0) {
        // An address already in the identity is kept; the file is rewritten only when the list is
        // missing or empty.
        tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        if (!cvcf__local_write_host_id(&id, &err)) {
            cvu__free_host_id_contents(&id);
            return failed(error, "identity not written", err);
        }
    }
    cvu__free_host_id_contents(&id);
    char dist_name[QZN_DIST_NAME_MAX + 1];
    std::snprintf(dist_name, sizeof dist_name, QZN_DIST_NAME_FORMAT, host.c_str());
    // Years count as 365 days: 10 * 365 * 86400 is 315360000 seconds from now, without leap days.
    // kRootYears is long long, so the product is computed in at least 64 bits.
    int64_t end = static_cast<int64_t>(time(nullptr)) + kRootYears * 365 * 86400;
    // Stays set for both wallet creations. There is no early return before the matching clear, so
    // a failed step still reaches it.
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    bool ok = qzn__create_and_store_root_wallet(host.c_str(), dist_name, kRootKeyBits, end, 0, &err)
                  ? true
                  : failed(error, "root wallet", err);
    // Tried only once the root wallet exists, so *error keeps the message of the first step that
    // failed.
    if (ok && !qzn__create_and_store_key_wallet(kDomainKeyWalletPassword, &err))
        ok = failed(error, "key wallet", err);
    // May overwrite err freely, since a failure above has already been turned into text.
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
    // The modules come up with configuration first and go down in reverse order, whatever work
    // returns. KDREGISTRY must already name the installation, so callers run this inside
    // in_installation.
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
    // The root's uuid, not the member's own, goes here; that difference makes this host a member
    // and not an administrative server.
    id.admin = admin;
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    bool ok = cvcf__local_write_host_id(&id, &err) != 0;
    // The address list is the only thing allocated in id, so it alone is freed.
    tx__free_text_list(&id.admin_ips);
    return ok ? true : failed(error, "member identity", err);
}

// The path of a file kind of the installation the thread works on, its
// directories made; empty with *error when it has none.
std::string path_of(int kind, std::string *error)
{
    char path[CVCF_PATH_MAX];
    int err = 0;
    if (!cvcf__build_name(kind, "", path, sizeof path, CVCF_CREATE, &err)) {
        // Called just for the message; the empty string returned next is what callers test for.
        failed(error, "no path", err);
        return "";
    }
    return path;
}

bool read_whole(const std::string &path, std::string *text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    // The state of in reflects the opening of the file: a missing file gives false, while an empty
    // one gives true with empty text.
    return static_cast<bool>(in);
}

bool write_whole(const std::string &path, const std::string &text, int mode)
{
    {
        // The inner scope closes the stream, and so flushes it, before the mode is changed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    // A new file's mode is cut down by the umask, so the exact one is set explicitly.
    return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// The member's identity wallet holding its request alone, as a request for
// a certificate leaves it; the request's text in *request.
bool make_request_wallet(int key_bits, std::string *request, std::string *error)
{
    cvu_host_id id{};
    if (!read_identity(&id, error)) return false;
    const std::string host = uuid_text(id.host);
    cvu__free_host_id_contents(&id);
    const std::string dir = path_of(CVCF_NK_WALLET_DIR, error);
    if (dir.empty()) return false;
    char dist_name[QZN_DIST_NAME_MAX + 1];
    std::snprintf(dist_name, sizeof dist_name, QZN_DIST_NAME_FORMAT, host.c_str());
    sl_context *ctx = nullptr;
    sl_wallet *w = nullptr;
    const int length = static_cast<int>(dir.size());
    // The chain stops at the first failure, as each step needs the context or wallet made before
    // it. The request is stored by itself as well as in the wallet, because the signing side is
    // handed its text.
    bool ok = sl_initialize(&ctx) == 0 && sl_create_empty_wallet(ctx, &w) == 0 &&
              sl_add_cert_request(ctx, w, dist_name, key_bits) == 0 &&
              sl_store_identity(ctx, w, SL_ITEM_REQUEST, dir.c_str(), length) == 0 &&
              sl_store_wallet(ctx, w, dir.c_str(), length, host.c_str()) == 0;
    // The wallet is closed first because closing it takes the context. Either pointer may still be
    // null when the chain stopped early.
    if (w != nullptr) sl_close_wallet(ctx, &w);
    if (ctx != nullptr) sl_deinitialize(&ctx);
    // The library's return codes are not kept, so the message ends in "0x0".
    if (!ok) return failed(error, "member request wallet", 0);
    return read_whole(dir + "/" SL_REQUEST_FILE, request) ? true
                                                          : failed(error, "member request", 0);
}

// The administrative server's signature of the member's request: the pair
// (root certificate, host certificate) and the master revocation list.
bool sign_request(const std::string &member, const std::string &request, std::string *root,
                  std::string *cert, std::string *crl, std::string *error)
{
    uu_uuid host{};
    int err = 0;
    uu__from_string(&host, member.c_str(), &err);
    char *pair = nullptr;
    int pair_length = 0;
    // The caller must have the host objects loaded and the administrative flag set, as
    // certify_member does. The request goes in as text with its length.
    bool ok = qzn__create_signed_certificate(&host, static_cast<int>(request.size()),
                                             request.c_str(), &pair_length, &pair, &err) != 0;
    // On success pair holds two terminated strings back to back. If the root certificate takes
    // 1200 characters, its terminator is at offset 1200 and the host certificate starts at 1201.
    if (!ok) return failed(error, "signing", err);
    *root = pair;
    *cert = pair + root->size() + 1;
    // Both certificates have been copied into strings by now, so the shared buffer can go.
    mm__free("QZN/CA cert and ID cert", pair);
    const std::string master = path_of(CVCF_NK_ADMIN_CRL, error);
    return !master.empty() && (read_whole(master, crl) ? true : failed(error, "master list", 0));
}

// The signed pair and the list imported into the member's wallet.
bool import_pair(const std::string &root, const std::string &cert, const std::string &crl,
                 std::string *error)
{
    cvu_host_id id{};
    // Only the registration is wanted here, so the contents are released at once.
    if (!read_identity(&id, error)) return false;
    cvu__free_host_id_contents(&id);
    const std::string ca_path = path_of(CVCF_NK_WALLET_CA_CERT, error),
                      cert_path = path_of(CVCF_NK_WALLET_CERT, error),
                      crl_path = path_of(CVCF_NK_WALLET_CRL, error);
    // All three paths are settled before anything is written, so a missing one leaves no partial
    // set of files.
    if (ca_path.empty() || cert_path.empty() || crl_path.empty()) return false;
    // The certificates are readable by the owner alone, the revocation list by everyone.
    if (!write_whole(ca_path, root, 0600) || !write_whole(cert_path, cert, 0600) ||
        !write_whole(crl_path, crl, 0644))
        return failed(error, "member wallet files", 0);
    int err = 0;
    // The import is given neither paths nor data, so the three files must be in place first. The
    // auto-login form follows it, so that it is made from a wallet that already has the
    // certificate.
    if (!qzn__import_certificate(&err)) return failed(error, "import", err);
    if (!qzn__create_sso_id_wallet(&err)) return failed(error, "auto-login wallet", err);
    zn__close_wallet(&err);
    return true;
}

} // namespace

bool make_host_object(const std::string &host_uuid, const std::string &name,
                      const std::string &ip_name, int roles, bool certified, int *err)
{
    qob_object *request = nullptr;
    if (!qob__make_shell(QOB_TYPE_HOST, name.c_str(), &request, err)) return false;
    // Both pointers view the same memory: a shell of the host type is used as a qho_host that
    // begins with the generic object.
    auto *h = reinterpret_cast<qho_host *>(request);
    // Keeps the results of the minor steps out of *err, which reports the shell or the creation.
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
    // The request stays ours whether or not the creation worked; made belongs to the cache and is
    // not freed.
    qob__free(request);
    return ok;
}

bool make_domain_root(const std::string &registry, std::string *error)
{
    return in_installation(registry, [&] {
        cvcf__init();
        // The object modules are not started, since make_root works on the identity and the
        // wallets alone.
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
            // Read for its registration, which has to be in place before the object store is set
            // up.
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
    // Carries the root's uuid from the first installation's thread to the second's;
    // in_installation joins its thread, so the value is complete when it is read.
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
    // Skipped when the host object could not be made. If this second half fails, the object
    // already created in the administrative installation remains.
    return ok && in_installation(member_registry, [&] {
               cvcf__init();
               bool written = write_member_identity(host_uuid, admin, error);
               cvcf__term();
               return written;
           });
}

bool certify_member(const std::string &admin_registry, const std::string &member_registry,
                    std::string *error, int key_bits)
{
    // The only link between the three passes: the member writes its request, the administrative
    // server signs it, and the member imports the result. Each pass runs in a fresh thread, so
    // nothing else is handed on in memory.
    std::string request, root, cert, crl, member;
    bool ok = in_installation(member_registry, [&] {
        cvcf__init();
        qzn__init();
        cvu_host_id id{};
        bool made = read_identity(&id, error);
        // Taken from the member's own identity, so the certificate is signed for the host that
        // made the request.
        if (made) member = uuid_text(id.host);
        cvu__free_host_id_contents(&id);
        made = made && make_request_wallet(key_bits, &request, error);
        qzn__term();
        cvcf__term();
        return made;
    });
    ok = ok && in_installation(admin_registry, [&] {
             return with_objects([&] {
                 cvu_host_id id{};
                 if (!read_identity(&id, error)) return false;
                 cvu__free_host_id_contents(&id);
                 qob__local_set_cvserviced(QOB_MODE_LOCAL);
                 cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
                 // Two codes, so that the teardown cannot replace the one being reported.
                 int err = 0, ignored = 0;
                 bool signed_ = false;
                 // The cases set signed_ instead of returning, so that the teardown and the
                 // clearing of the flag below run on every outcome.
                 if (!qho__local_setup(&err)) {
                     failed(error, "no object store", err);
                 } else if (qob__local_load_cache(QOB_TYPE_HOST, &err)) {
                     qzn__init();
                     signed_ = sign_request(member, request, &root, &cert, &crl, error);
                     qzn__term();
                 } else {
                     failed(error, "host objects not loaded", err);
                 }
                 qho__local_teardown(&ignored);
                 cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
                 return signed_;
             });
         });
    // Goes back to the member only with a complete set of root, certificate and list.
    return ok && in_installation(member_registry, [&] {
               cvcf__init();
               qzn__init();
               bool imported = import_pair(root, cert, crl, error);
               qzn__term();
               cvcf__term();
               return imported;
           });
}

} // namespace kd_test
