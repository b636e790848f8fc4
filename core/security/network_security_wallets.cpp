/* Wallet files of the network security manager: the key wallet's place,
 * opening, storing in both forms, creation and password change. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include "core/config/configuration.h"
#include "core/util/utilities.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr mode_t kWalletDirMode = 0700;

int length_of(const std::string &s)
{
    return static_cast<int>(s.size());
}

// The wallet directory of kind; when create is set it is made and given
// its mode, which it may lack when it predates this call or was made under
// a loose umask.
bool wallet_dir(int kind, bool create, std::string &dir, int *err)
{
    char path[CVCF_PATH_MAX];
    if (!cvcf__build_name(kind, "", path, sizeof path, create ? CVCF_CREATE : CVCF_NO_CREATE, err))
        return false;
    dir = path;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (create && chmod(dir.c_str(), kWalletDirMode) != 0)
        return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    return true;
}

} // namespace

bool kd::qzn::key_wallet_dir(std::string &dir, bool create, int *err)
{
    return wallet_dir(CVCF_NK_ENCRYPTION_WALLET, create, dir, err);
}

bool kd::qzn::open_wallet(const std::string &dir, const char *password, Wallet &w, int *err)
{
    if (sl_open_wallet(state()->library, dir.c_str(), length_of(dir), password, w.out()) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_LOAD);
    return true;
}

bool kd::qzn::store_both_forms(const std::string &dir, const sl_wallet *w, const char *password,
                               int *err)
{
    sl_context *ctx = state()->library;
    if (sl_store_wallet(ctx, w, dir.c_str(), length_of(dir), password) != 0 ||
        sl_store_clear_wallet(ctx, w, dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    return true;
}

bool kd::qzn::identity_wallet_dir(std::string &dir, int *err)
{
    return wallet_dir(CVCF_NK_WALLET_DIR, true, dir, err);
}

int qzn__check_sso_id_wallet_access(int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    std::string dir;
    if (!kd::qzn::identity_wallet_dir(dir, err)) return 0;
    int fd = open((dir + "/" SL_WALLET_AUTO_LOGIN).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    close(fd);
    return 1;
}

int qzn__create_sso_id_wallet(int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return 0;
    char password[UU_STRING_SIZE];
    uu__to_string(&id->host, password);
    std::string dir;
    kd::qzn::Wallet w;
    if (!kd::qzn::identity_wallet_dir(dir, err) || !kd::qzn::open_wallet(dir, password, w, err))
        return 0;
    if (sl_store_clear_wallet(kd::qzn::state()->library, w.get(), dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    return 1;
}

int qzn__create_and_store_key_wallet(const char *password, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0') return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir;
    if (!kd::qzn::key_wallet_dir(dir, true, err)) return 0;
    kd::qzn::Wallet w;
    if (sl_create_empty_wallet(kd::qzn::state()->library, w.out()) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_CREATE);
    unsigned char key[QZN_KEY_SIZE];
    bool ok = true;
    for (const char *alias : {QZN_ALIAS_RCVPWD, QZN_ALIAS_KEYSTORE}) {
        ok = qzn__rand(key, sizeof key, err) &&
             kd::qzn::put_secret(w.get(), alias, key, sizeof key, true, err);
        if (!ok) break;
    }
    memset(key, 0, sizeof key);
    return ok && kd::qzn::store_both_forms(dir, w.get(), password, err);
}

int qzn__create_sso_key_wallet(const char *password, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0') return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir;
    kd::qzn::Wallet w;
    if (!kd::qzn::key_wallet_dir(dir, false, err) || !kd::qzn::open_wallet(dir, password, w, err))
        return 0;
    if (sl_store_clear_wallet(kd::qzn::state()->library, w.get(), dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    return 1;
}

int qzn__change_wallet_password(const char *directory, const char *old_password,
                                const char *new_password, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (directory == nullptr || *directory == '\0' || old_password == nullptr ||
        new_password == nullptr || *new_password == '\0')
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    kd::qzn::Wallet w;
    return kd::qzn::open_wallet(directory, old_password, w, err) &&
           kd::qzn::store_both_forms(directory, w.get(), new_password, err);
}
