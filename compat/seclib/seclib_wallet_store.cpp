// Wallet files: reading and writing the PKCS#12 bundle, and its secret store.
//
// A wallet file holds, in this order: a safe of certificates (the own one
// marked with the local key id of its key, then the trust points), encrypted
// under the password; a safe with the shrouded private key; a safe of secret
// bags, encrypted, each a DER octet string named by its alias as friendly
// name. A wallet without persona (a key wallet) has the secret safe alone.
#include "compat/seclib/seclib.h"
#include "compat/seclib/internal/seclib_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

namespace
{

// Loads a wallet from its directory into memory, changes and looks up its named secrets there, and
// writes it back as one password-protected PKCS#12 file. Loading lets PKCS12_parse take out key
// and certificates, then walks the safes again for the secret bags. Storing builds the bundle,
// encodes it as DER and puts it in place through a locked temporary copy and a rename. Both first
// clear the directory of copies that dead writers left. Setting or deleting a secret touches
// memory alone, so the change reaches the disk with the next store call. An empty password selects
// the auto-login file, any other the password-protected one.
const int kSafeCipher = NID_aes_256_cbc;

// Takes exactly length bytes of location, which therefore needs no terminating null: "/w" with
// length 2 gives "/w/" followed by leaf.
std::string file_in(const char *location, int length, const char *leaf)
{
    return std::string(location, static_cast<size_t>(length)) + "/" + leaf;
}

// The pending request, kept as the one secret bag without a friendly name
// (every secret has its alias as one); its value is the request's DER form.
int read_request(const ASN1_TYPE *value, sl_wallet *w)
{
    // A second bag without a friendly name finds w->request already set, and the wallet is refused
    // instead of one request replacing the other.
    if (value == nullptr || value->type != V_ASN1_OCTET_STRING || w->request != nullptr)
        return SL_ERR_WALLET_OPEN;
    const unsigned char *p = ASN1_STRING_get0_data(value->value.octet_string);
    // d2i_X509_REQ moves the pointer it reads through, hence the local p. The decoded request
    // belongs to the wallet from here on.
    w->request = d2i_X509_REQ(nullptr, &p, ASN1_STRING_length(value->value.octet_string));
    return w->request != nullptr ? 0 : SL_ERR_WALLET_OPEN;
}

// The secret bags of the safes of p12, whose MAC has been checked.
int read_secrets(PKCS12 *p12, const char *password, sl_wallet *w)
{
    // PKCS12_parse passes over secret bags, so load_wallet has the safes unpacked a second time
    // here.
    STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return SL_ERR_WALLET_OPEN;
    int rc = 0;
    for (int i = 0; rc == 0 && i < sk_PKCS7_num(safes); ++i) {
        PKCS7 *p7 = sk_PKCS7_value(safes, i);
        int nid = OBJ_obj2nid(p7->type);
        STACK_OF(PKCS12_SAFEBAG) *bags = nullptr;
        // The key safe is plain data, since its key bag is encrypted by itself; the other safes
        // need the password. Any other content type leaves bags null and fails the load.
        if (nid == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(p7);
        else if (nid == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(p7, password, static_cast<int>(strlen(password)));
        if (bags == nullptr) {
            rc = SL_ERR_WALLET_OPEN;
            break;
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
            PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, j);
            // Certificate and key bags are skipped because PKCS12_parse has already put their
            // contents into the wallet.
            if (PKCS12_SAFEBAG_get_nid(bag) != NID_secretBag) continue;
            const ASN1_TYPE *value = PKCS12_SAFEBAG_get0_bag_obj(bag);
            char *alias = PKCS12_get_friendlyname(bag);
            if (alias == nullptr) {
                rc = read_request(value, w);
                // This leaves the inner loop only; the bags are still freed below, and the
                // non-zero rc then ends the outer loop.
                if (rc != 0) break;
                continue;
            }
            if (value == nullptr || value->type != V_ASN1_OCTET_STRING) {
                OPENSSL_free(alias);
                rc = SL_ERR_WALLET_OPEN;
                break;
            }
            const ASN1_OCTET_STRING *s = value->value.octet_string;
            const unsigned char *data = ASN1_STRING_get0_data(s);
            // The bytes are copied, because the bag that owns them is freed after the loop.
            w->secrets.push_back(
                {alias, std::vector<unsigned char>(data, data + ASN1_STRING_length(s))});
            OPENSSL_free(alias);
        }
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return rc;
}

// Ties a certificate bag and a key bag together; a certificate read from a
// wallet brings its old id along, which then serves both.
bool add_local_key_id(PKCS12_SAFEBAG *bag, X509 *cert)
{
    // PKCS12_add_cert may already have copied the certificate's id into the bag, and a second id
    // attribute must not be added.
    if (PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr) return true;
    int n = 0;
    if (const unsigned char *id = X509_keyid_get0(cert, &n))
        return PKCS12_add_localkeyid(bag, const_cast<unsigned char *>(id), n) == 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Without an earlier id the SHA-1 digest of the certificate serves. It is only a label that
    // has to come out the same for the certificate bag and the key bag, and both calls pass the
    // same certificate.
    return X509_digest(cert, EVP_sha1(), digest, &length) == 1 &&
           PKCS12_add_localkeyid(bag, digest, static_cast<int>(length)) == 1;
}

// The whole wallet as a PKCS#12 structure under password.
PKCS12 *build_bundle(const sl_wallet *w, const char *password)
{
    // PKCS12_add_cert and PKCS12_add_key create their stacks on first use, so certs and keys may
    // stay null. The secret bags are pushed by hand and need a stack from the start.
    STACK_OF(PKCS12_SAFEBAG) *certs = nullptr, *keys = nullptr,
                             *secrets = sk_PKCS12_SAFEBAG_new_null();
    STACK_OF(PKCS7) *safes = nullptr;
    PKCS12 *p12 = nullptr;
    bool ok = secrets != nullptr;
    if (ok && w->cert != nullptr) {
        PKCS12_SAFEBAG *bag = PKCS12_add_cert(&certs, w->cert);
        // A certificate without a key gets no id from here, as there is no key bag to tie it to.
        ok = bag != nullptr && (w->key == nullptr || add_local_key_id(bag, w->cert));
    }
    for (int i = 0; ok && w->trusted != nullptr && i < sk_X509_num(w->trusted); ++i)
        ok = PKCS12_add_cert(&certs, sk_X509_value(w->trusted, i)) != nullptr;
    if (ok && w->key != nullptr) {
        // The password encrypts the key bag itself, which is why its safe is added further down
        // with cipher -1, that is, without a second layer.
        PKCS12_SAFEBAG *bag =
            PKCS12_add_key(&keys, w->key, 0, PKCS12_DEFAULT_ITER, kSafeCipher, password);
        ok = bag != nullptr && (w->cert == nullptr || add_local_key_id(bag, w->cert));
    }
    for (size_t i = 0; ok && i < w->secrets.size(); ++i) {
        const auto &s = w->secrets[i];
        PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create_secret(
            NID_pkcs7_data, V_ASN1_OCTET_STRING, s.value.data(), static_cast<int>(s.value.size()));
        ok = bag != nullptr && PKCS12_add_friendlyname_utf8(bag, s.alias.c_str(), -1) == 1 &&
             sk_PKCS12_SAFEBAG_push(secrets, bag) > 0;
        // Once pushed, a bag belongs to the stack. It is freed here only if a step up to the push
        // failed, and a null bag is accepted.
        if (!ok) PKCS12_SAFEBAG_free(bag);
    }
    // No friendly name may be set on this bag: its absence is how read_secrets tells the request
    // from a secret.
    if (ok && w->request != nullptr) {
        unsigned char *der = nullptr;
        int n = i2d_X509_REQ(w->request, &der);
        PKCS12_SAFEBAG *bag =
            n > 0 ? PKCS12_SAFEBAG_create_secret(NID_pkcs7_data, V_ASN1_OCTET_STRING, der, n)
                  : nullptr;
        OPENSSL_free(der);
        ok = bag != nullptr && sk_PKCS12_SAFEBAG_push(secrets, bag) > 0;
        if (!ok) PKCS12_SAFEBAG_free(bag);
    }
    if (ok && certs != nullptr)
        ok = PKCS12_add_safe(&safes, certs, kSafeCipher, PKCS12_DEFAULT_ITER, password);
    if (ok && keys != nullptr) ok = PKCS12_add_safe(&safes, keys, -1, 0, nullptr);
    // A wallet with nothing in it still gets one empty secret safe, so that there is a safe to
    // pack and the file can be read back.
    if (ok && (sk_PKCS12_SAFEBAG_num(secrets) > 0 || safes == nullptr))
        ok = PKCS12_add_safe(&safes, secrets, kSafeCipher, PKCS12_DEFAULT_ITER, password);
    if (ok) p12 = PKCS12_add_safes(safes, 0);
    // The MAC covers the packed safes, so it can only be set once they are all in the structure.
    if (p12 != nullptr &&
        PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) != 1) {
        PKCS12_free(p12);
        p12 = nullptr;
    }
    // The safes hold encoded copies of the bags, and the bundle an encoded copy of the safes, so
    // everything is freed on success as well as on failure. Null stacks are accepted.
    sk_PKCS12_SAFEBAG_pop_free(certs, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(secrets, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // The OpenSSL error queue belongs to the thread; an entry left here could be taken for the
    // reason of a later, unrelated failure.
    ERR_clear_error();
    return p12;
}

// Writes the bundle whole, readable by its owner alone, so a reader never
// sees half a wallet.
// The copies a writer killed between its temporary file and the rename
// left beside the wallet: "<file>.XXXXXX", each holding the keys (the
// auto-login one under the empty password). A live writer holds a lock on
// its copy, so only the dead writers' are removed.
void remove_stale_copies(const std::string &directory)
{
    // A directory that cannot be opened is passed over silently; the read or write that follows
    // reports the trouble.
    DIR *d = opendir(directory.c_str());
    if (d == nullptr) return;
    for (const dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        bool copy = false;
        for (const char *leaf : {SL_WALLET_FILE, SL_WALLET_AUTO_LOGIN}) {
            size_t n = std::strlen(leaf);
            // A copy's name is the leaf, a dot and six characters, hence n + 7: a leaf of 10
            // characters is matched by names of 17.
            copy =
                copy || (name.size() == n + 7 && name.compare(0, n, leaf) == 0 && name[n] == '.');
        }
        if (!copy) continue;
        std::string path = directory + "/" + name;
        // The lock needs an open descriptor. O_NOFOLLOW makes the open fail on a symbolic link,
        // which is then left alone.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        // The lock is tried without waiting, so a copy held by a live writer is skipped. Between
        // the open and the lock the name may have gone, through the writer's rename, or have come
        // to mean another file; comparing inode and device makes sure that the file removed is the
        // one locked.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            unlink(path.c_str());
        close(fd);
    }
    closedir(d);
}

// "/w/leaf" gives "/w", and a path without a slash gives the current directory.
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Cleans up, builds, encodes, then writes. Each failure gives SL_ERR_WALLET_STORE, and until the
// final rename an earlier wallet file stays as it was.
int write_bundle(const sl_wallet *w, const std::string &path, const char *password)
{
    remove_stale_copies(directory_of(path));
    PKCS12 *p12 = build_bundle(w, password);
    if (p12 == nullptr) return SL_ERR_WALLET_STORE;
    unsigned char *der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (n <= 0) return SL_ERR_WALLET_STORE;
    bool ok = kd::sl::write_file_whole(path, der, static_cast<size_t>(n), 0600);
    // The encoding is wiped before it is freed, since under the empty password it is as good as
    // the plain keys.
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    return ok ? 0 : SL_ERR_WALLET_STORE;
}

// Linear search by exact alias, or null. The pointer goes into the vector and is invalid after a
// secret is added or erased. The const_cast lets getters and setters share the search; only
// callers that hold a non-const wallet may write through the result.
sl_wallet::Secret *find_secret(const sl_wallet *w, const char *alias)
{
    for (auto &s : const_cast<sl_wallet *>(w)->secrets)
        if (s.alias == alias) return &s;
    return nullptr;
}

} // namespace

// Replaces path by way of a temporary file beside it, so that a reader opening path finds the old
// contents or the new ones. The copy has to be in the same directory because rename does not work
// across file systems.
bool kd::sl::write_file_whole(const std::string &path, const void *data, size_t n, unsigned mode)
{
    std::string tmp;
    int fd = -1;
    // The copy is locked while it is written, so that a cleaner of dead
    // writers' copies leaves it alone; one taken away before the lock is
    // made again.
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        // mkostemp overwrites the six X characters in place, so each attempt needs a fresh
        // template.
        tmp = path + ".XXXXXX";
        fd = mkostemp(tmp.data(), O_CLOEXEC);
        if (fd < 0) return false;
        struct stat held {
        }, named{};
        // A cleaner can lock and unlink the new copy before this lock is taken. The name is then
        // gone or belongs to another inode, and writing on would fill a file that no longer has a
        // name to rename.
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0 || lstat(tmp.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) return false;
    // mkostemp creates the file for its owner alone; fchmod then sets the exact mode, whatever the
    // umask.
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    auto *bytes = static_cast<const unsigned char *>(data);
    for (size_t done = 0; ok && done < n;) {
        ssize_t k = write(fd, bytes + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than asked: with n = 100 and k = 60 the next round starts
        // at offset 60. Zero counts as failure, or the loop might never end.
        ok = k > 0;
        done += ok ? static_cast<size_t>(k) : 0;
    }
    // The data is forced to disk before the rename, so that a crash does not leave the final name
    // on a file with missing contents.
    ok = ok && fsync(fd) == 0;
    // close stands first in the condition so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Sets *wallet on success only. A null password counts as the empty one and so picks the
// auto-login file.
int kd::sl::load_wallet(const std::string &directory, const char *password, sl_wallet **wallet)
{
    const char *pass = password != nullptr ? password : "";
    remove_stale_copies(directory);
    std::string path = directory + "/" + (*pass != '\0' ? SL_WALLET_FILE : SL_WALLET_AUTO_LOGIN);
    BIO *in = BIO_new_file(path.c_str(), "rbe");
    if (in == nullptr) {
        ERR_clear_error();
        return SL_ERR_WALLET_OPEN;
    }
    PKCS12 *p12 = d2i_PKCS12_bio(in, nullptr);
    BIO_free(in);
    if (p12 == nullptr) {
        ERR_clear_error();
        return SL_ERR_WALLET_OPEN;
    }
    auto *w = new (std::nothrow) sl_wallet;
    if (w == nullptr) {
        PKCS12_free(p12);
        return SL_ERR_NO_MEMORY;
    }
    // PKCS12_parse has to come first: it checks the password against the MAC, and read_secrets
    // relies on that.
    int rc = PKCS12_parse(p12, pass, &w->key, &w->cert, &w->trusted) == 1 ? 0 : SL_ERR_WALLET_OPEN;
    if (rc == 0) rc = read_secrets(p12, pass, w);
    PKCS12_free(p12);
    ERR_clear_error();
    if (rc != 0) {
        // A failure in read_secrets can leave key, certificates and some secrets already filled
        // in, so the whole wallet is released.
        free_wallet(w);
        return rc;
    }
    *wallet = w;
    return 0;
}

int sl_open_wallet(sl_context *ctx, const char *location, int length, const char *password,
                   sl_wallet **wallet)
{
    if (ctx == nullptr || location == nullptr || length <= 0 || wallet == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    *wallet = nullptr;
    return kd::sl::load_wallet(std::string(location, static_cast<size_t>(length)), password,
                               wallet);
}

int sl_create_empty_wallet(sl_context *ctx, sl_wallet **wallet)
{
    if (ctx == nullptr || wallet == nullptr) return SL_ERR_BAD_ARGUMENT;
    *wallet = new (std::nothrow) sl_wallet;
    return *wallet == nullptr ? SL_ERR_NO_MEMORY : 0;
}

// An empty password is refused because load_wallet would look for such a wallet under the
// auto-login name and never open this file.
int sl_store_wallet(sl_context *ctx, const sl_wallet *wallet, const char *location, int length,
                    const char *password)
{
    if (ctx == nullptr || wallet == nullptr || location == nullptr || length <= 0 ||
        password == nullptr || *password == '\0')
        return SL_ERR_BAD_ARGUMENT;
    return write_bundle(wallet, file_in(location, length, SL_WALLET_FILE), password);
}

int sl_store_clear_wallet(sl_context *ctx, const sl_wallet *wallet, const char *location,
                          int length)
{
    if (ctx == nullptr || wallet == nullptr || location == nullptr || length <= 0)
        return SL_ERR_BAD_ARGUMENT;
    return write_bundle(wallet, file_in(location, length, SL_WALLET_AUTO_LOGIN), "");
}

// A wallet holds at most one request and one certificate, so these counts are 0 or 1; only trust
// points can be more.
int sl_get_persona_counts(const sl_wallet *wallet, int *requests, int *certificates,
                          int *trust_points)
{
    if (wallet == nullptr || requests == nullptr || certificates == nullptr ||
        trust_points == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    *requests = wallet->request != nullptr ? 1 : 0;
    *certificates = wallet->cert != nullptr ? 1 : 0;
    *trust_points = wallet->trusted != nullptr ? sk_X509_num(wallet->trusted) : 0;
    return 0;
}

int sl_contains_alias(const sl_wallet *wallet, const char *alias, int *present)
{
    if (wallet == nullptr || alias == nullptr || present == nullptr) return SL_ERR_BAD_ARGUMENT;
    *present = find_secret(wallet, alias) != nullptr;
    return 0;
}

// Adds a secret or replaces the one with the same alias, so aliases set here stay unique. The
// empty alias is refused, a length of 0 is not.
int sl_set_secret(sl_wallet *wallet, const char *alias, const void *secret, int length)
{
    if (wallet == nullptr || alias == nullptr || *alias == '\0' || secret == nullptr || length < 0)
        return SL_ERR_BAD_ARGUMENT;
    auto *bytes = static_cast<const unsigned char *>(secret);
    try {
        // The copy is made before the wallet is touched, so running out of memory here leaves the
        // old secret in place.
        std::vector<unsigned char> value(bytes, bytes + length);
        if (sl_wallet::Secret *s = find_secret(wallet, alias)) {
            // The old bytes are wiped first; the swap then hands their buffer to value, which
            // frees it at the end of the block.
            OPENSSL_cleanse(s->value.data(), s->value.size());
            s->value.swap(value);
        } else {
            wallet->secrets.push_back({alias, std::move(value)});
        }
    } catch (const std::bad_alloc &) {
        return SL_ERR_NO_MEMORY;
    }
    return 0;
}

int sl_delete_secret(sl_wallet *wallet, const char *alias)
{
    if (wallet == nullptr || alias == nullptr) return SL_ERR_BAD_ARGUMENT;
    sl_wallet::Secret *s = find_secret(wallet, alias);
    if (s == nullptr) return SL_ERR_NO_ALIAS;
    OPENSSL_cleanse(s->value.data(), s->value.size());
    // The pointer difference is the index of the secret. Erasing moves the later ones down by one,
    // so indexes passed to sl_get_alias change.
    wallet->secrets.erase(wallet->secrets.begin() + (s - wallet->secrets.data()));
    return 0;
}

int sl_get_secret_length(const sl_wallet *wallet, const char *alias, int *length)
{
    if (wallet == nullptr || alias == nullptr || length == nullptr) return SL_ERR_BAD_ARGUMENT;
    const sl_wallet::Secret *s = find_secret(wallet, alias);
    if (s == nullptr) return SL_ERR_NO_ALIAS;
    *length = static_cast<int>(s->value.size());
    return 0;
}

// The value is raw bytes with no terminator, so a buffer of exactly its length is enough. If the
// buffer is too small, neither buf nor *length is written.
int sl_get_secret(const sl_wallet *wallet, const char *alias, void *buf, int size, int *length)
{
    if (wallet == nullptr || alias == nullptr || buf == nullptr || length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    const sl_wallet::Secret *s = find_secret(wallet, alias);
    if (s == nullptr) return SL_ERR_NO_ALIAS;
    if (static_cast<int>(s->value.size()) > size) return SL_ERR_BUFFER_TOO_SMALL;
    memcpy(buf, s->value.data(), s->value.size());
    *length = static_cast<int>(s->value.size());
    return 0;
}

// Gives the number of secrets, not bytes. A pending request is held apart and not counted,
// although it is stored as a secret bag too.
int sl_get_secret_store_length(const sl_wallet *wallet, int *count)
{
    if (wallet == nullptr || count == nullptr) return SL_ERR_BAD_ARGUMENT;
    *count = static_cast<int>(wallet->secrets.size());
    return 0;
}

// The length leaves out the terminating null, so sl_get_alias needs a buffer one byte larger.
int sl_get_alias_length(const sl_wallet *wallet, int index, int *length)
{
    if (wallet == nullptr || length == nullptr || index < 0 ||
        index >= static_cast<int>(wallet->secrets.size()))
        return SL_ERR_BAD_ARGUMENT;
    *length = static_cast<int>(wallet->secrets[static_cast<size_t>(index)].alias.size());
    return 0;
}

int sl_get_alias(const sl_wallet *wallet, int index, char *buf, int size)
{
    if (wallet == nullptr || buf == nullptr || index < 0 ||
        index >= static_cast<int>(wallet->secrets.size()))
        return SL_ERR_BAD_ARGUMENT;
    const std::string &alias = wallet->secrets[static_cast<size_t>(index)].alias;
    // Equality is too small as well, because of the terminating null: an alias of 5 characters
    // needs a size of 6.
    if (static_cast<int>(alias.size()) >= size) return SL_ERR_BUFFER_TOO_SMALL;
    memcpy(buf, alias.c_str(), alias.size() + 1);
    return 0;
}
