/* Init and term of the network security manager, password encipherment,
 * digest, random bytes and the wallet display. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/system/users_groups.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"

#include <cstring>
#include <vector>

namespace
{

// Brings up the modules that network security rests on, then offers in-place encipherment, SHA-1
// digests, random bytes and a printed view of a wallet. Enciphering uses a key from the key wallet
// on the administrative server, and on other hosts the buffer is sent there. The security
// library's context belongs to the thread's state and is started by library() when a wallet first
// needs it, so init must have run before that. The operations answer 1 or 0 with the reason in
// *err, and answer 0 at once when err is null. The table here holds the error texts that init
// registers.
const er_table_row qzn_error_table[] = {QZN_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QznModule = kd::Module<kd::qzn::State, TLS_CONSUMER_QZN, QZN_VERSION>;

// Hands the identity wallet and the local revocation list to the SSL layer;
// a host without an installation simply has neither.
void locate_identity(void)
{
    // Both steps are tried whatever the other's outcome, and their errors end in the local err, so
    // init does not fail over a missing wallet or list.
    char path[CVCF_PATH_MAX];
    int err = 0;
    std::string dir;
    // Asking for the identity wallet's directory also makes it when it is missing, so this step
    // can write to disk during init.
    if (kd::qzn::identity_wallet_dir(dir, &err)) zn__set_identity_wallet_loc(dir.c_str(), &err);
    if (cvcf__build_name(CVCF_NK_WALLET_CRL, "", path, sizeof path, CVCF_NO_CREATE, &err))
        zn__set_crl_loc(path, &err);
}

// Works in place: the result replaces buf, and length is both the input size and the room for the
// output. Until the cipher has succeeded buf is not written, so a local failure leaves the
// caller's data intact.
int run_cipher(bool encipher, void *buf, int length, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    // The length must be a positive multiple of the block size: a buffer of one block plus one
    // byte is refused, and so is an empty one. Callers pad beforehand.
    if (buf == nullptr || length <= 0 || length % QZN_BLOCK_SIZE != 0)
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    // The key is looked up on the administrative server alone. Elsewhere the argument checks above
    // have already run, so a bad length costs no round trip.
    if (!cvu__is_local_admin_qsd()) return kd::qzn::remote_cipher(encipher, buf, length, err);
    unsigned char key[QZN_KEY_SIZE];
    int key_length = sizeof key;
    if (!qzn__retrieve_key("", QZN_ALIAS_RCVPWD, key, &key_length, nullptr, err)) return 0;
    // A separate output buffer keeps buf whole if the library fails midway.
    auto *work = static_cast<unsigned char *>(mm__malloc("QZN/eblob", length));
    if (work == nullptr) {
        memset(key, 0, sizeof key);
        return kd::qzn::fail(err, QZN_ERR_NO_MEMORY);
    }
    int out = 0;
    int rc =
        encipher
            ? sl_encipher(SL_CIPHER_AES_ECB_ENCIPHER, key, key_length, buf, length, work, &out)
            : sl_decipher(SL_CIPHER_AES_ECB_DECIPHER, key, key_length, buf, length, work, &out);
    memset(key, 0, sizeof key);
    // The library's code is looked at before out, which means something just after a success. A
    // result longer than length would run past the caller's buffer and is refused, while a shorter
    // one leaves the tail of buf as it was.
    if (rc != 0)
        *err = encipher ? QZN_ERR_ENCIPHER : QZN_ERR_DECIPHER;
    else if (out > length)
        *err = QZN_ERR_BAD_BLOCK_LENGTH;
    else
        memcpy(buf, work, static_cast<size_t>(out));
    memset(work, 0, static_cast<size_t>(length));
    mm__free("QZN/eblob", work);
    return *err == 0;
}

// The detailed lines of the wallet's requests, certificates or trust
// points. The library keeps no comment or type text of its own, so those
// lines are left out.
void print_items(const sl_wallet *w, int item, int count, const char *title)
{
    // An item that cannot be read is reported and passed over, so one bad entry does not hide the
    // ones after it.
    for (int i = 0; i < count; ++i) {
        sl_item_info info;
        if (int rc = sl_get_item_info(w, item, i, &info); rc != 0) {
            tio__printf(7, "Error: can't get identity information seclib error %d", rc);
            continue;
        }
        tio__printf(4, "%s", title);
        // Numbers shown to the user start at 1, so index 0 prints as key pair 1.
        if (item == SL_ITEM_CERTIFICATE) tio__printf(4, "\tKey pair #: %d\n", i + 1);
        tio__printf(4, "\tDN: %s\n", info.dist_name);
        tio__printf(4, "\tPublic key size: %d\n", info.key_bits);
        // A request has not been signed by an issuer yet, so it has no validity period to show and
        // ends after its name and key size.
        if (item == SL_ITEM_REQUEST) continue;
        if (info.key_usage[0] != '\0') tio__printf(4, "\tKey usage: %s\n", info.key_usage);
        char from[32], to[32];
        sl_time_to_text(info.not_before, from, sizeof from);
        sl_time_to_text(info.not_after, to, sizeof to);
        if (item == SL_ITEM_CERTIFICATE) tio__printf(4, "\tIssuer: %s\n", info.issuer);
        tio__printf(4, "\tValid from: %s (UTC)\n", from);
        tio__printf(4, "\tValid to:   %s (UTC)\n", to);
    }
}

// Shows aliases and the sizes of their secrets. The secret bytes themselves are not fetched.
void print_secret_store(const sl_wallet *w, bool details)
{
    int count = 0;
    if (int rc = sl_get_secret_store_length(w, &count); rc != 0) {
        tio__printf(7, "Error: can't get count of secrets seclib error %d", rc);
        return;
    }
    // An empty store prints nothing at all, so a missing "present" line means there are no
    // secrets.
    if (count == 0) return;
    tio__printf(4, "Secret Store present in the wallet\n");
    if (!details) return;
    tio__printf(4, "Aliases in secret store\n");
    for (int i = 0; i < count; ++i) {
        int alias_length = 0, secret_length = 0;
        std::vector<char> alias;
        int rc = sl_get_alias_length(w, i, &alias_length);
        if (rc == 0) {
            // The reported length leaves out the ending zero, hence one byte more: an alias of 5
            // characters gets a buffer of 6, and the same size is passed to the call that fills
            // it.
            alias.resize(static_cast<size_t>(alias_length) + 1);
            rc = sl_get_alias(w, i, alias.data(), alias_length + 1);
        }
        // Catches a failure of either call, since the alias is not fetched unless its length was
        // obtained.
        if (rc != 0) {
            tio__printf(7, "Error: can't get secret %d, seclib error %d", i, rc);
            continue;
        }
        // The secret's size is asked for by alias and not by index, so the alias text has to be
        // read first.
        if ((rc = sl_get_secret_length(w, alias.data(), &secret_length)) != 0) {
            tio__printf(7, "Error: can't get length of secret %d, seclib error %d", i, rc);
            continue;
        }
        tio__printf(4, "\tAlias %d: %s, %d bytes of data\n", i + 1, alias.data(), secret_length);
    }
}

} // namespace

kd::qzn::State *kd::qzn::state()
{
    return QznModule::state();
}

// Set up when a wallet or certificate is first handled rather than at init:
// most programs that init the module never do, and setting the library up
// costs a tenth of such a program's start.
sl_context *kd::qzn::library()
{
    State *s = state();
    // No state means the module has not been set up in this thread, so there is nowhere to keep a
    // context.
    if (s == nullptr) return nullptr;
    // A start that leaves the pointer null is logged and tried again at the next call. Callers
    // learn of the failure by the null they get back.
    if (s->library == nullptr) {
        if (int rc = sl_initialize(&s->library); rc != 0)
            tio__printf(8, "zn_init: sl_initialize failure %d", rc);
    }
    return s->library;
}

int qzn__init(void)
{
    // The order matters: the error module is up before the table is registered, and the
    // configuration and SSL modules are up before locate_identity() uses them. A module added here
    // needs its counterpart in qzn__term().
    return QznModule::init([](kd::qzn::State &) {
        mm__init();
        er__init();
        ti__init();
        tx__init();
        ug__init();
        uu__init();
        tio__init();
        zn__init();
        qob__init();
        qor__init();
        cvcf__init();
        qdb__init();
        cvu__init();
        er__register("DV.qzn", "KDN network security manager", qzn_error_table);
        locate_identity();
    });
}

void qzn__term(void)
{
    // Takes the modules down in the exact reverse of the init order, so each one goes before those
    // that were started ahead of it.
    QznModule::term([](kd::qzn::State &) {
        cvu__term();
        qdb__term();
        cvcf__term();
        qor__term();
        qob__term();
        zn__term();
        tio__term();
        uu__term();
        ug__term();
        tx__term();
        ti__term();
        er__term();
        mm__term();
    });
}

int qzn__e(void *buf, int length, int *err)
{
    return run_cipher(true, buf, length, err);
}

// Undoes qzn__e() under the same alias's key, with the same rule of whole blocks.
int qzn__d(void *buf, int length, int *err)
{
    return run_cipher(false, buf, length, err);
}

int qzn__hash(const void *data, int length, unsigned char out[QZN_HASH_SIZE], int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    // Null data is accepted with length 0, which gives the digest of empty input.
    if ((data == nullptr && length != 0) || length < 0 || out == nullptr)
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    // Sized for the library's largest digest, so the length can be checked after the call and
    // before anything reaches out.
    unsigned char digest[SL_DIGEST_MAX_SIZE];
    int n = 0;
    if (sl_digest(SL_DIGEST_SHA1, data, length, digest, &n) != 0)
        return kd::qzn::fail(err, QZN_ERR_DIGEST);
    // The copy below takes a fixed number of bytes, so a digest of another size is refused. In
    // that case out is not written.
    if (n != QZN_HASH_SIZE) return kd::qzn::fail(err, QZN_ERR_DIGEST_LENGTH);
    memcpy(out, digest, QZN_HASH_SIZE);
    return 1;
}

int qzn__rand(void *buf, int length, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    // Unlike qzn__hash(), a null buffer is refused even for length 0.
    if (buf == nullptr || length < 0) return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    return sl_random_bytes(buf, length) == 0 ? 1 : kd::qzn::fail(err, QZN_ERR_RANDOM);
}

int qzn__display_wallet(int which, const char *password, int details, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    std::string dir;
    if (which == QZN_IDENTITY_WALLET) {
        char path[CVCF_PATH_MAX];
        // The path is built directly because identity_wallet_dir() would create a missing
        // directory, and a display should not leave one behind.
        if (!cvcf__build_name(CVCF_NK_WALLET_DIR, "", path, sizeof path, CVCF_NO_CREATE, err))
            return 0;
        dir = path;
        // Dropping the caller's password makes open_wallet() take the auto-login form. For the key
        // wallet a non-empty password is kept and opens "wallet.p12" instead.
        password = nullptr;
    } else if (which == QZN_KEY_WALLET) {
        if (!kd::qzn::key_wallet_dir(dir, false, err)) return 0;
    } else {
        tio__printf(7, "Unrecognized wallet type argument");
        return kd::qzn::fail(err, QZN_ERR_WRONG_ROLE);
    }
    // Closed by its destructor, so the returns below need no cleanup of their own.
    kd::qzn::Wallet w;
    if (!kd::qzn::open_wallet(dir, password, w, err)) return 0;
    int requests = 0, certificates = 0, trust_points = 0;
    if (int rc = sl_get_persona_counts(w.get(), &requests, &certificates, &trust_points); rc != 0) {
        tio__printf(7, "Error: can't retrieve persona list seclib error %d", rc);
        return 1;
    }
    tio__printf(4, "There are %d certificate requests in the wallet\n", requests);
    tio__printf(4, "There are %d certificates in the wallet\n", certificates);
    tio__printf(4, "There are %d trust points in the wallet\n", trust_points);
    if (details & QZN_DISPLAY_DETAILS) {
        print_items(w.get(), SL_ITEM_REQUEST, requests, "\nCertificate request:\n");
        print_items(w.get(), SL_ITEM_CERTIFICATE, certificates, "\nCertificate:\n");
        print_items(w.get(), SL_ITEM_TRUST_POINT, trust_points, "\nTrust point:\n");
    }
    // Called without details too, when it prints no more than the line saying that a secret store
    // is present.
    print_secret_store(w.get(), (details & QZN_DISPLAY_DETAILS) != 0);
    return 1;
}
