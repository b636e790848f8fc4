/* The local keystore operations of the administrative server: keystores
 * made and destroyed, keys made, found, salted and shredded. */
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "compat/seclib/seclib.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd::qse::fail;
using kd::qse::state;

// The salt of passphrase derivation. It is fixed so that one passphrase
// gives the same key on every host of every domain; changing it makes
// every passphrase key unreadable.
const unsigned char kPassphraseSalt[16] = {0x4b, 0x65, 0x6c, 0x64, 0x72, 0x69, 0x6e, 0x2d,
                                           0x70, 0x61, 0x73, 0x73, 0x6b, 0x65, 0x79, 0x31};
// Part of the derivation like the salt: another count gives other material for the same
// passphrase.
constexpr int kPassphraseRounds = 1000;
const char kZeroTag[] = "QSE/Zero Buffer";

int32_t now_local()
{
    return ti__utc_to_local(static_cast<int>(time(nullptr)));
}

bool nil(const uu_uuid *u)
{
    return u == nullptr || uu__compare(u, &uu__nil) == 0;
}

// The hash of a key: the digest of salt followed by material.
bool key_hash(const unsigned char *salt, const unsigned char *material, unsigned char *out,
              int *err)
{
    // Salt first, then material: the order fixes the hash, and with it how stored keys are found.
    // An unsalted key passes a salt of zero bytes, so its hash depends on the material alone.
    unsigned char in[QSE_SALT_SIZE + QSE_MATERIAL_SIZE];
    std::memcpy(in, salt, QSE_SALT_SIZE);
    std::memcpy(in + QSE_SALT_SIZE, material, QSE_MATERIAL_SIZE);
    unsigned char digest[SL_DIGEST_MAX_SIZE];
    int n = 0;
    int rc = sl_digest(SL_DIGEST_SHA1, in, sizeof in, digest, &n);
    explicit_bzero(in, sizeof in);
    if (rc != 0 || n != QSE_HASH_SIZE) return fail(err, QSE_ERR_HASH);
    std::memcpy(out, digest, QSE_HASH_SIZE);
    return true;
}

bool matches(const qse_key &k, int algorithm, const unsigned char *hash, int get_flags)
{
    return std::memcmp(k.hash, hash, QSE_HASH_SIZE) == 0 &&
           ((get_flags & QSE_GET_ANY_ALGORITHM) || k.algorithm == static_cast<uint32_t>(algorithm));
}

// A key is known by algorithm and hash; the material is not compared. Salting changes the hash, so
// qse__local_update_key makes this test before it salts.
bool same_key(const qse_key &a, const qse_key &b)
{
    return a.algorithm == b.algorithm && std::memcmp(a.hash, b.hash, QSE_HASH_SIZE) == 0;
}

std::string hash_text(const unsigned char *hash)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < QSE_HASH_SIZE; ++i) {
        s += digits[hash[i] >> 4];
        s += digits[hash[i] & 15];
    }
    return s;
}

// Finds a key of the open keystore; the slot's offset (0 for the header's
// current key) into *offset.
bool find_key(int algorithm, const unsigned char *hash, int get_flags, qse_key *out, long *offset,
              int *err)
{
    kd::qse::Keystore &ks = state()->ks;
    *offset = 0;
    // With QSE_GET_CURRENT the hash and algorithm are not looked at, so hash may be null.
    if (get_flags & QSE_GET_CURRENT) {
        if (!ks.header.has_current) return fail(err, QSE_ERR_KEY_NOT_FOUND);
        *out = ks.header.current;
        return true;
    }
    if (hash == nullptr) return fail(err, QSE_ERR_BAD_PARAMETER);
    // The header's copy is tried first, which can spare reading the slots. It leaves *offset at 0,
    // so a caller that means to rewrite the slot passes QSE_GET_SLOTS_ONLY to get a real offset.
    if (!(get_flags & QSE_GET_SLOTS_ONLY) && ks.header.has_current &&
        matches(ks.header.current, algorithm, hash, get_flags)) {
        *out = ks.header.current;
        return true;
    }
    // The slots are read once per opening; add_key and rewrite_key keep the list current after
    // that.
    if (!ks.all_read && !kd::qse::read_all_keys(err)) return false;
    // The list runs from the last slot to the first, so of several matching keys the one added
    // latest is returned.
    for (const kd::qse::Entry &e : ks.entries)
        if (matches(e.key, algorithm, hash, get_flags)) {
            *out = e.key;
            *offset = e.offset;
            return true;
        }
    return fail(err, QSE_ERR_KEY_NOT_FOUND);
}

// Overwrites the file at path with zeros and flushes it.
bool zero_file(const std::string &path, int *err)
{
    // There is no O_TRUNC here: the zeros must go over the bytes in place, and truncating would
    // drop the old contents without overwriting them.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0) {
        int e = errno;
        char text[256];
        tio__printf(7, "Error: destroyks could not get file info [errno=%s] for delete for (%s)\n",
                    er__text(ER_SYSTEM_BASE + e, text, sizeof text), path.c_str());
        if (fd >= 0) close(fd);
        return fail(err, ER_SYSTEM_BASE + e);
    }
    size_t size = static_cast<size_t>(st.st_size);
    // An empty file still asks for 1 byte, so that a null result means lack of memory and not a
    // size of 0.
    auto *zeros = static_cast<unsigned char *>(mm__malloc(kZeroTag, size > 0 ? size : 1));
    if (zeros == nullptr) {
        close(fd);
        return fail(err, QSE_ERR_NO_MEMORY);
    }
    std::memset(zeros, 0, size);
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        ssize_t n = pwrite(fd, zeros + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = fail(err, ER_SYSTEM_BASE + errno);
        else
            done += static_cast<size_t>(n);
    }
    // The zeros must be flushed before the caller unlinks the file; once it is gone, the system
    // may drop pages not yet written.
    if (ok && fsync(fd) != 0) ok = fail(err, ER_SYSTEM_BASE + errno);
    mm__free(kZeroTag, zeros);
    // A close error is reported only if nothing failed before it, so *err keeps the first failure.
    if (close(fd) != 0 && ok) ok = fail(err, ER_SYSTEM_BASE + errno);
    return ok;
}

} // namespace

// A keystore that already exists counts as success: the file is left untouched and 1 is returned.
// If the header of a new file cannot be written, the file is removed again.
int qse__local_create_keystore(const uu_uuid *host, int keystore_flags, int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    kd::qse::State *s = state();
    if (s == nullptr) return fail(err, QSE_ERR_NO_MEMORY);
    std::string text = kd::qse::uuid_text(host);
    kd::qse::debug("Creating keystore for (%s)\n", text.c_str());
    std::string path;
    if (!kd::qse::keystore_path(host, true, path, err)) return 0;
    struct stat st {
    };
    if (stat(path.c_str(), &st) == 0) {
        tio__printf(7, "Error: Attempted to create keystore file (%s) - Keystore already exists.\n",
                    path.c_str());
        return 1;
    }
    if (errno != ENOENT) return fail(err, ER_SYSTEM_BASE + errno);
    kd::qse::close_keystore(err);
    *err = 0;
    kd::qse::Keystore &ks = s->ks;
    // The master key is fetched before the file is created, so a failure here leaves nothing on
    // disk.
    if (!kd::qse::master_key(ks.master, err)) return 0;
    // O_EXCL makes the open fail if the file has appeared since the stat, instead of writing an
    // empty header over the keys of another.
    ks.fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (ks.fd < 0) {
        // close_keystore wipes the master key loaded above but may change errno and *err, so the
        // error of the open is saved and set last.
        int e = errno;
        kd::qse::close_keystore(err);
        return fail(err, ER_SYSTEM_BASE + e);
    }
    // The umask can narrow the mode given to open; fchmod sets 0600 exactly. If it fails, the
    // header is not written and the file is removed below.
    bool ok = fchmod(ks.fd, 0600) == 0 || fail(err, ER_SYSTEM_BASE + errno);
    ks.open = true;
    ks.path = path;
    ks.header = kd::qse::Header{};
    ks.header.created = ks.header.changed = now_local();
    ks.header.host = *host;
    ks.header.flags = static_cast<uint32_t>(keystore_flags);
    ok = ok && kd::qse::write_header(err);
    int e = 0;
    kd::qse::close_keystore(&e);
    // A file without its header would pass for an existing keystore.
    if (!ok) unlink(path.c_str());
    return ok ? 1 : 0;
}

int qse__local_destroy_keystore(const uu_uuid *host, int *err)
{
    *err = 0;
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    std::string text = kd::qse::uuid_text(host);
    kd::qse::debug("destroying keystore for (%s)\n", text.c_str());
    // The header must be readable, with a matching checksum, before anything is deleted, since its
    // transient flag decides whether deletion is allowed.
    kd::qse::Header header;
    if (!kd::qse::read_header(host, header, err)) {
        tio__printf(6, "Warning: destroyks could not retrieve keystore header for (%s)\n",
                    text.c_str());
        return 0;
    }
    explicit_bzero(&header.current, sizeof header.current);
    std::string path;
    if (!kd::qse::keystore_path(host, false, path, err)) return 0;
    if (!(header.flags & QSE_KEYSTORE_TRANSIENT)) {
        tio__printf(7, "Error: could not delete non-transient keystore file for (%s)\n",
                    path.c_str());
        return fail(err, QSE_ERR_BAD_KEYSTORE_HEADER);
    }
    // Zeroing comes first because path no longer leads to the bytes after the unlink. If it fails,
    // the file stays in place.
    if (!zero_file(path, err)) return 0;
    if (unlink(path.c_str()) != 0) {
        int e = errno;
        char etext[256];
        tio__printf(7, "Error: could not delete [errno=%s] keystore file for (%s)\n",
                    er__text(ER_SYSTEM_BASE + e, etext, sizeof etext), path.c_str());
        return fail(err, ER_SYSTEM_BASE + e);
    }
    kd::qse::debug("Info: removed transient keystore file for (%s)\n", path.c_str());
    return 1;
}

// Without QSE_CREATE_STORE no keystore is opened, host may be null, and out is the one place the
// key goes. With it, add_key stores the key, as the current one too if QSE_CREATE_CURRENT is set.
int qse__local_create_key(const uu_uuid *host, const qse_key *given, int key_type, int algorithm,
                          const char *passphrase, int create_flags, qse_key *out, int *err)
{
    *err = 0;
    if (state() == nullptr) return fail(err, QSE_ERR_NO_MEMORY);
    bool store = (create_flags & QSE_CREATE_STORE) != 0;
    kd::qse::OpenScope scope;
    if (store && nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    if (store && !scope.open(host, true, 0, err)) return 0;
    kd::qse::debug("Creating %s key for keystore (%s) with flags of %x\n",
                   key_type == QSE_KEY_PASSPHRASE ? "passphrase" : "transparent",
                   host != nullptr ? kd::qse::uuid_text(host).c_str() : "",
                   static_cast<unsigned>(create_flags));
    qse_key k{};
    bool ok = true;
    if (given != nullptr) {
        // A given key is taken as it is: its salt, hash and time are not made anew, though the two
        // flags below are still added.
        k = *given;
    } else if ((key_type != QSE_KEY_TRANSPARENT && key_type != QSE_KEY_PASSPHRASE) ||
               algorithm < QSE_ALG_AES192 || algorithm > QSE_ALG_AES256 ||
               (key_type == QSE_KEY_PASSPHRASE && passphrase == nullptr)) {
        ok = fail(err, QSE_ERR_BAD_PARAMETER);
    } else {
        k.algorithm = static_cast<uint32_t>(algorithm);
        k.key_type = static_cast<uint32_t>(key_type);
        k.created = now_local();
        // With the fixed salt and rounds, a passphrase gives the same material again on another
        // host; a transparent key gets random material.
        if (key_type == QSE_KEY_PASSPHRASE)
            ok = sl_derive_key(SL_DERIVE_PBKDF2_HMAC_SHA1, passphrase,
                               static_cast<int>(std::strlen(passphrase)), kPassphraseSalt,
                               sizeof kPassphraseSalt, kPassphraseRounds, k.material,
                               sizeof k.material) == 0 ||
                 fail(err, QSE_ERR_KEY_CREATE);
        else
            ok = sl_random_bytes(k.material, sizeof k.material) == 0 ||
                 fail(err, QSE_ERR_KEY_CREATE);
        // This salt goes into the hash, not into the derivation. Creating a key twice from one
        // passphrase therefore gives the same material under different hashes; with
        // QSE_CREATE_UNSALTED the salt stays zero and the hash repeats too.
        if (ok && !(create_flags & QSE_CREATE_UNSALTED))
            ok = sl_random_bytes(k.salt, sizeof k.salt) == 0 || fail(err, QSE_ERR_SALT);
        ok = ok && key_hash(k.salt, k.material, k.hash, err);
    }
    if (ok) {
        if (create_flags & QSE_CREATE_UNSALTED) k.flags |= QSE_KEY_UNSALTED;
        if (create_flags & QSE_CREATE_TRANSIENT) k.flags |= QSE_KEY_TRANSIENT;
        if (store) ok = kd::qse::add_key(&k, create_flags, err);
    }
    // out is filled after the store has succeeded, so the caller does not receive a key the
    // keystore failed to take.
    if (ok && out != nullptr) *out = k;
    explicit_bzero(&k, sizeof k);
    return ok ? 1 : 0;
}

// Returns the slot's offset, or 0 when the key came from the header. Failure also gives 0, so *err
// is what tells the two apart.
int qse__local_get_key(const uu_uuid *host, int algorithm, const unsigned char *hash, int get_flags,
                       qse_key *out, int *err)
{
    *err = 0;
    if (out == nullptr) return fail(err, QSE_ERR_BAD_PARAMETER);
    if (state() == nullptr) return fail(err, QSE_ERR_NO_MEMORY);
    kd::qse::OpenScope scope;
    if (!scope.open(host, false, 0, err)) return 0;
    qse_key k{};
    long offset = 0;
    if (!find_key(algorithm, hash, get_flags, &k, &offset, err)) return 0;
    *out = k;
    explicit_bzero(&k, sizeof k);
    return static_cast<int>(offset);
}

// The key is looked up by the algorithm and hash in *key. After a successful change *key receives
// the updated record; once a new salt is stored, its new hash is the one that finds the key.
int qse__local_update_key(const uu_uuid *host, qse_key *key, const unsigned char *salt,
                          int update_flags, int *err)
{
    *err = 0;
    if (key == nullptr) return fail(err, QSE_ERR_BAD_KEY);
    if (state() == nullptr) return fail(err, QSE_ERR_NO_MEMORY);
    kd::qse::OpenScope scope;
    if (!scope.open(host, true, 0, err)) return 0;
    kd::qse::debug("Updating key from keystore (%s) \n", kd::qse::uuid_text(host).c_str());
    kd::qse::Keystore &ks = state()->ks;
    qse_key stored{};
    long offset = 0;
    if (!find_key(static_cast<int>(key->algorithm), key->hash, QSE_GET_SLOTS_ONLY, &stored, &offset,
                  err))
        return 0;
    // Settled before the hash changes below, after which stored would no longer match the header's
    // copy.
    bool current = ks.header.has_current && same_key(stored, ks.header.current);
    bool ok = true;
    if (update_flags & QSE_UPDATE_SHRED) {
        if (current || (update_flags & QSE_UPDATE_CURRENT)) {
            ok = fail(err, QSE_ERR_SHRED_CURRENT);
        } else {
            kd::qse::debug("Info:  Shredded key with hash of (%s) from keystore (%s)\n",
                           hash_text(stored.hash).c_str(), kd::qse::uuid_text(host).c_str());
            stored.shredded = now_local();
            // The material goes but the slot, hash and salt stay: the key can still be found by
            // its hash, now marked QSE_KEY_SHREDDED, and the offsets of other slots do not move.
            explicit_bzero(stored.material, sizeof stored.material);
            stored.flags |= QSE_KEY_SHREDDED;
            ok = kd::qse::rewrite_key(&stored, offset, 0, err);
            if (ok) *key = stored;
        }
    }
    // QSE_UPDATE_SALT_HASH alone returns the salted record in *key without writing it to the file;
    // QSE_UPDATE_SALT_STORE writes it as well.
    if (ok && (update_flags & (QSE_UPDATE_SALT_HASH | QSE_UPDATE_SALT_STORE))) {
        if (salt == nullptr) {
            ok = fail(err, QSE_ERR_BAD_PARAMETER);
        } else {
            unsigned char hash[QSE_HASH_SIZE];
            ok = key_hash(salt, stored.material, hash, err);
            if (ok) {
                stored.flags &= ~static_cast<uint32_t>(QSE_KEY_UNSALTED);
                std::memcpy(stored.salt, salt, QSE_SALT_SIZE);
                std::memcpy(stored.hash, hash, QSE_HASH_SIZE);
            }
            if (ok && (update_flags & QSE_UPDATE_SALT_STORE)) {
                kd::qse::debug("Applied salt to key and updated hash for key from keystore (%s)\n",
                               kd::qse::uuid_text(host).c_str());
                // The header's copy of the current key follows its slot, or
                // the current key would keep the hash it no longer has.
                int flags = update_flags & QSE_UPDATE_CURRENT;
                if (current) flags |= QSE_UPDATE_CURRENT;
                ok = kd::qse::rewrite_key(&stored, offset, flags, err);
            }
            if (ok) *key = stored;
        }
    }
    explicit_bzero(&stored, sizeof stored);
    return ok ? 1 : 0;
}

int qse__local_check_for_keystore(const uu_uuid *host, int open_flags, int *err)
{
    *err = 0;
    if (state() == nullptr) return fail(err, QSE_ERR_NO_MEMORY);
    kd::qse::OpenScope scope;
    // A missing keystore gives 0. Another failure to open gives 1 with *err set, so the caller
    // must look at *err before taking 1 to mean a usable keystore.
    if (!scope.open(host, true, open_flags, err)) return *err == QSE_ERR_NO_KEYSTORE ? 0 : 1;
    return 1;
}
