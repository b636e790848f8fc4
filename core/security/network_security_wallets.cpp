/* Wallet files of the network security manager: the key wallet's place,
 * opening, storing in both forms, creation and password change. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include "core/config/configuration.h"
#include "core/util/utilities.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd::qzn::length_of;

// Owner-only access. Both wallet_dir and host_path_of apply it with chmod, whose mode the umask
// does not filter.
constexpr mode_t kWalletDirMode = 0700;

// The wallet directory of kind; when create is set it is made and given
// its mode, which it may lack when it predates this call or was made under
// a loose umask.
bool wallet_dir(int kind, bool create, std::string &dir, int *err)
{
    char path[CVCF_PATH_MAX];
    if (!cvcf__build_name(kind, "", path, sizeof path, create ? CVCF_CREATE : CVCF_NO_CREATE, err))
        return false;
    dir = path;
    // Trailing slashes go, because callers append "/" and a file name themselves: "/a/b//" becomes
    // "/a/b". The size test keeps a lone "/" from shrinking to an empty path.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // This runs on every creating call, for an existing directory too, so such a call fails with
    // the system's errno when the process may not change the directory's mode.
    if (create && chmod(dir.c_str(), kWalletDirMode) != 0)
        return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    return true;
}

} // namespace

// With create false the directory's mode is left alone; only a creating call passes through the
// chmod in wallet_dir.
bool kd::qzn::key_wallet_dir(std::string &dir, bool create, int *err)
{
    return wallet_dir(CVCF_NK_ENCRYPTION_WALLET, create, dir, err);
}

// Whatever reason the library has for failing, the caller sees QZN_ERR_WALLET_LOAD; the library's
// own code is dropped.
bool kd::qzn::open_wallet(const std::string &dir, const char *password, Wallet &w, int *err)
{
    if (sl_open_wallet(library(), dir.c_str(), length_of(dir), password, w.out()) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_LOAD);
    return true;
}

// Writes one wallet twice into dir: under the password, and in the clear form that is opened
// without one. The clear form is attempted only after the first store has succeeded.
bool kd::qzn::store_both_forms(const std::string &dir, const sl_wallet *w, const char *password,
                               int *err)
{
    sl_context *ctx = library();
    if (sl_store_wallet(ctx, w, dir.c_str(), length_of(dir), password) != 0 ||
        sl_store_clear_wallet(ctx, w, dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    return true;
}

// Always asks for creation, so even a mere check of the identity wallet makes the directory and
// resets its mode.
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
    // A real open tests the rights the process has in effect, where access() would test its real
    // user. Nothing is read, so success says that the file can be opened, not that it holds a
    // usable wallet.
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
    // The identity wallet is opened with the text form of this host's UUID as its password, so the
    // wallet must already exist under that password.
    uu__to_string(&id->host, password);
    std::string dir;
    kd::qzn::Wallet w;
    if (!kd::qzn::identity_wallet_dir(dir, err) || !kd::qzn::open_wallet(dir, password, w, err))
        return 0;
    if (sl_store_clear_wallet(kd::qzn::library(), w.get(), dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    return 1;
}

// Builds a new wallet in memory, gives it one random key per alias and stores it in both forms. It
// starts from an empty wallet, so no earlier secrets are carried over, and no wallet is stored
// unless both keys were put in.
int qzn__create_and_store_key_wallet(const char *password, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0') return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir;
    if (!kd::qzn::key_wallet_dir(dir, true, err)) return 0;
    kd::qzn::Wallet w;
    if (sl_create_empty_wallet(kd::qzn::library(), w.out()) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_CREATE);
    unsigned char key[QZN_KEY_SIZE];
    bool ok = true;
    for (const char *alias : {QZN_ALIAS_RCVPWD, QZN_ALIAS_KEYSTORE}) {
        ok = qzn__rand(key, sizeof key, err) &&
             kd::qzn::put_secret(w.get(), alias, key, sizeof key, true, err);
        // ok holds the result of the last pass alone: without this break, a failure on the first
        // alias would be hidden by success on the second.
        if (!ok) break;
    }
    memset(key, 0, sizeof key);
    return ok && kd::qzn::store_both_forms(dir, w.get(), password, err);
}

// Adds the clear form to a key wallet that already exists: create is false here, and the password
// must open the stored wallet. The password-protected form is not rewritten.
int qzn__create_sso_key_wallet(const char *password, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0') return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir;
    kd::qzn::Wallet w;
    if (!kd::qzn::key_wallet_dir(dir, false, err) || !kd::qzn::open_wallet(dir, password, w, err))
        return 0;
    if (sl_store_clear_wallet(kd::qzn::library(), w.get(), dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    return 1;
}

int qzn__change_wallet_password(const char *directory, const char *old_password,
                                const char *new_password, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    // The old password may be empty but not null, while the new one must have at least one
    // character. The null test on directory must come first, since it is turned into a std::string
    // below.
    if (directory == nullptr || *directory == '\0' || old_password == nullptr ||
        new_password == nullptr || *new_password == '\0')
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    kd::qzn::Wallet w;
    // The wallet is opened before anything is written, so a wrong old password leaves the files as
    // they were. Both forms are then stored again from the same contents.
    return kd::qzn::open_wallet(directory, old_password, w, err) &&
           kd::qzn::store_both_forms(directory, w.get(), new_password, err);
}

bool kd::qzn::path_of(int kind, const char *name, bool create, std::string &path, int *err)
{
    char buf[CVCF_PATH_MAX];
    if (!cvcf__build_name(kind, name, buf, sizeof buf, create ? CVCF_CREATE : CVCF_NO_CREATE, err))
        return false;
    path = buf;
    return true;
}

bool kd::qzn::host_path_of(int kind, const uu_uuid *host, std::string &path, int *err)
{
    // There is room for the relative path up to the leaf and the terminator only, which suffices
    // because the leaf passed is null.
    char name[CVCF_OBJ_REL_LEAF_AT + 1];
    cvcf__make_obj_rel_path(host, nullptr, name);
    // Creation is always asked for, as the chmod below needs the directory to exist.
    if (!path_of(kind, name, true, path, err)) return false;
    // The host's request, certificate and chain live here: closed to all
    // but the owner, as the wallet and security directories are.
    std::string dir = path.substr(0, path.rfind('/'));
    if (chmod(dir.c_str(), kWalletDirMode) != 0) return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    return true;
}

// Replaces data with the whole file; an empty file gives an empty string and success. After a
// failed read, data may hold the part read so far.
bool kd::qzn::read_file(const std::string &path, std::string &data, int *err)
{
    data.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first, because close may overwrite it.
            int e = errno;
            close(fd);
            return kd::qzn::fail(err, ER_SYSTEM_BASE + e);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Writes a temporary file and renames it over path, so a reader finds either the old contents or
// the complete new ones. On an error before the rename the old file stays untouched.
bool kd::qzn::write_file(const std::string &path, const void *data, size_t length, unsigned mode,
                         int *err)
{
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    // mkostemp creates the file for the owner only; the wanted mode is set before any data is
    // written, and the umask has no say in it.
    int e = fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    auto *bytes = static_cast<const char *>(data);
    // A write may take fewer bytes than offered: if 4096 of 10000 are taken, the next pass starts
    // at byte 4096. With length 0 the loop is skipped and an empty file results.
    for (size_t done = 0; e == 0 && done < length;) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) e = errno;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete contents.
    if (e == 0 && fsync(fd) != 0) e = errno;
    // The descriptor is closed on every path, but the first error is the one kept.
    if (close(fd) != 0 && e == 0) e = errno;
    if (e == 0 && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e != 0) {
        unlink(tmp.c_str());
        return kd::qzn::fail(err, ER_SYSTEM_BASE + e);
    }
    return true;
}

std::string kd::qzn::uuid_text(const uu_uuid *u)
{
    char text[UU_STRING_SIZE];
    uu__to_string(u, text);
    return text;
}

bool kd::qzn::own_uuid(uu_uuid &uuid, std::string &text, int *err)
{
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return false;
    uuid = id->host;
    text = uuid_text(&uuid);
    return true;
}

std::string kd::qzn::dist_name_of(const uu_uuid *host)
{
    char name[QZN_DIST_NAME_MAX + 1];
    // snprintf cuts the name at QZN_DIST_NAME_MAX characters rather than overrun the buffer.
    std::snprintf(name, sizeof name, QZN_DIST_NAME_FORMAT, uuid_text(host).c_str());
    return name;
}

// Looks at the first certificate alone, index 0. A result of 0 stands for a wallet whose
// certificate information could not be had.
long long kd::qzn::certificate_end(const sl_wallet *w)
{
    sl_item_info info;
    return sl_get_item_info(w, SL_ITEM_CERTIFICATE, 0, &info) == 0 ? info.not_after : 0;
}
