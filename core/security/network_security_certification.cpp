/* Host certification: the domain's root wallet, a host's request and its
 * signing by the administrative server, manual import, the certification
 * check, decertification and the host named by a distinguished name. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include "core/config/configuration.h"
#include "core/internal/big_endian.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kd::qzn::length_of;

// Owner-only mode that root wallet creation sets on the directory holding the master revocation
// list.
constexpr mode_t kSecurityDirMode = 0700;
// Room for one signed certificate text. The signing call gets this size as its limit, and the
// string is then cut to the length it reports.
constexpr int kTextMax = 16384;

// Imports a certificate file of the wallet directory as item (type name
// of the library), then stores the wallet in both forms.
bool import_file(const std::string &dir, const char *password, const std::string &file,
                 const char *type_name, int failure, int *err)
{
    // Each call opens, changes and stores the wallet by itself, so a second import starts from
    // what the first one stored. If the second fails, the item of the first stays in the wallet.
    kd::qzn::Wallet w;
    std::string text;
    int item = 0;
    if (!kd::qzn::open_wallet(dir, password, w, err)) return false;
    // A failed read, type lookup, import or store is reported as the caller's failure code, which
    // replaces whatever read_file or store_both_forms put in *err. Only an error of open_wallet
    // reaches the caller unchanged. That is how manual import tells a CA problem from an ID
    // problem.
    if (!kd::qzn::read_file(file, text, err) || sl_map_string_to_type(type_name, &item) != 0 ||
        sl_import_certificate(kd::qzn::library(), w.get(), item, text.c_str(),
                              length_of(text)) != 0 ||
        !kd::qzn::store_both_forms(dir, w.get(), password, err))
        return kd::qzn::fail(err, failure);
    return true;
}

// Checks the pair a host received: the certificate verifies against the
// pair's CA, names this host and carries the wallet's key.
bool pair_fits(const std::string &ca, const std::string &cert, const uu_uuid *host,
               const sl_wallet *w)
{
    // The key test accepts exactly 1, so an error result counts as a mismatch just as a plain "no"
    // does.
    if (sl_verify_certificate(ca.c_str(), length_of(ca), cert.c_str(), length_of(cert), nullptr) !=
            0 ||
        sl_certificate_has_key(w, cert.c_str(), length_of(cert)) != 1)
        return false;
    // Item details can be read only from a wallet here, so the certificate is put as a trust point
    // into an empty scratch wallet and its name read back from index 0, the only item. The host's
    // own wallet is not touched.
    sl_wallet *probe = nullptr;
    sl_context *ctx = kd::qzn::library();
    if (sl_create_empty_wallet(ctx, &probe) != 0) return false;
    sl_item_info info;
    bool ok = sl_import_certificate(ctx, probe, SL_ITEM_TRUST_POINT, cert.c_str(),
                                    length_of(cert)) == 0 &&
              sl_get_item_info(probe, SL_ITEM_TRUST_POINT, 0, &info) == 0 &&
              kd::qzn::dist_name_of(host) == info.dist_name;
    // The result is kept in ok so that this close runs whether or not the name matched; the
    // earlier returns happen before the scratch wallet exists.
    sl_close_wallet(ctx, &probe);
    return ok;
}

// Sends the request text as message 1 and receives the certificate pair.
bool exchange_request(const std::string &request, std::string &pair, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&cvd__admin_cdesc, 0, &h, err)) return false;
    // The body is the request length in network order followed by the text without a terminator. A
    // request of 700 bytes gives a body of 704 and, with the 16-byte header, a total length of
    // 720.
    std::string body(4 + request.size(), '\0');
    auto *b = reinterpret_cast<unsigned char *>(body.data());
    kd::put_be32(b, static_cast<uint32_t>(request.size()));
    std::memcpy(b + 4, request.data(), request.size());
    ns_header hd{CVD_MODULE_QZN,
                 QZN__RPC_CERT_REQ_MT,
                 0,
                 static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                 0,
                 {}};
    // The bulk transfer is started only after the request exchange succeeded. Both report through
    // err, so the first failure is the one the caller sees.
    bool ok = cvd__sar(h->conn, &hd, b, err) && kd::qzn::receive_bulk(h->conn, pair, err);
    // The disconnect runs on success and failure alike and gets its own error variable, so it
    // cannot overwrite the reason left in *err.
    int ignored = 0;
    qsd__disconnect(h, &ignored);
    return ok;
}

// Only warns: the caller gets no result, so a certificate outside its period does not change the
// outcome of the certification check. Both bounds are inclusive, so a time equal to not_before or
// not_after prints nothing.
void print_validity(const char *what, const sl_item_info &info)
{
    long long now = static_cast<long long>(time(nullptr));
    if (now >= info.not_before && now <= info.not_after) return;
    char from[32], to[32];
    sl_time_to_text(info.not_before, from, sizeof from);
    sl_time_to_text(info.not_after, to, sizeof to);
    tio__printf(6, "Warning: %s certificate validity period error (check for time skew)\n", what);
    tio__printf(6, "    start: %s, end: %s\n", from, to);
}

} // namespace

// Builds the wallet in memory step by step: the key pair and request first, then the root
// certificate made from them, then the files. The password must be the one own_uuid yields on this
// host, because qzn__create_signed_certificate later opens the same wallet with that.
int qzn__create_and_store_root_wallet(const char *password, const char *dist_name, int key_size,
                                      int64_t valid_until, int, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (password == nullptr || *password == '\0' || dist_name == nullptr || *dist_name == '\0')
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir, crl, security;
    if (!kd::qzn::identity_wallet_dir(dir, err) ||
        !kd::qzn::path_of(CVCF_NK_ADMIN_CRL, "", true, crl, err))
        return 0;
    // Cuts the file name off the list's path, so ".../security/crl.txt" gives ".../security",
    // whose mode is set before any key is made.
    security = crl.substr(0, crl.rfind('/'));
    if (chmod(security.c_str(), kSecurityDirMode) != 0)
        return kd::qzn::fail(err, ER_SYSTEM_BASE + errno);
    sl_context *ctx = kd::qzn::library();
    kd::qzn::Wallet w;
    if (sl_create_empty_wallet(ctx, w.out()) != 0) return kd::qzn::fail(err, QZN_ERR_WALLET_CREATE);
    if (sl_add_cert_request(ctx, w.get(), dist_name, key_size) != 0)
        return kd::qzn::fail(err, QZN_ERR_REQUEST_CREATE);
    if (sl_create_root_certificate(ctx, w.get(), valid_until) != 0)
        return kd::qzn::fail(err, QZN_ERR_CERT_CREATE);
    if (sl_store_identity(ctx, w.get(), SL_ITEM_CERTIFICATE, dir.c_str(), length_of(dir)) != 0 ||
        sl_store_identity(ctx, w.get(), SL_ITEM_REQUEST, dir.c_str(), length_of(dir)) != 0)
        return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    if (!kd::qzn::store_both_forms(dir, w.get(), password, err)) return 0;
    // The list is signed from the wallet still open in memory. It comes last, so a failure here
    // leaves the identity files and both wallet forms already stored.
    if (sl_create_crl(ctx, w.get(), kd::qzn::certificate_end(w.get()), crl.c_str()) != 0)
        return kd::qzn::fail(err, QZN_ERR_CRL_CREATE);
    return 1;
}

// The new key pair is stored before the server is asked, because the answer is checked against the
// key in the stored wallet. The received texts reach the disk and the wallet only after that
// check.
int qzn__request_certificate(const uu_uuid *host, const char *dist_name, int key_size, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    // The administrative server's identity wallet holds the root key, and the new wallet stored
    // below would take its place.
    if (cvu__is_admin_host()) return kd::qzn::fail(err, QZN_ERR_WRONG_ROLE);
    if (host == nullptr || dist_name == nullptr || *dist_name == '\0')
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir, cert_path, ca_path, request;
    if (!kd::qzn::identity_wallet_dir(dir, err) ||
        !kd::qzn::path_of(CVCF_NK_WALLET_CERT, "", false, cert_path, err) ||
        !kd::qzn::path_of(CVCF_NK_WALLET_CA_CERT, "", false, ca_path, err))
        return 0;
    // The same uuid text opens the wallet again below and in qzn__am_i_certified, so host must be
    // this host's own uuid.
    std::string password = kd::qzn::uuid_text(host);
    sl_context *ctx = kd::qzn::library();
    {
        kd::qzn::Wallet w;
        if (sl_create_empty_wallet(ctx, w.out()) != 0)
            return kd::qzn::fail(err, QZN_ERR_WALLET_CREATE);
        // A key size of zero or less selects QZN_DEFAULT_KEY_SIZE.
        if (sl_add_cert_request(ctx, w.get(), dist_name,
                                key_size > 0 ? key_size : QZN_DEFAULT_KEY_SIZE) != 0)
            return kd::qzn::fail(err, QZN_ERR_REQUEST_CREATE);
        if (sl_store_identity(ctx, w.get(), SL_ITEM_REQUEST, dir.c_str(), length_of(dir)) != 0 ||
            sl_store_wallet(ctx, w.get(), dir.c_str(), length_of(dir), password.c_str()) != 0)
            return kd::qzn::fail(err, QZN_ERR_WALLET_STORE);
    }
    // Storing the identity wrote the request as a text file; that text is what gets sent. Its size
    // is checked before connecting, so an oversized request never reaches the server.
    if (!kd::qzn::read_file(dir + "/" SL_REQUEST_FILE, request, err)) return 0;
    if (request.size() > QZN_CERT_REQ_MAX) return kd::qzn::fail(err, QZN_ERR_CERT_TOO_LONG);
    std::string pair;
    if (!exchange_request(request, pair, err)) return 0;
    // Splits the pair at its terminators: for "ROOT", NUL, "HOST", NUL the first NUL is at 4, ca
    // becomes "ROOT", and the rest from 5 on loses its final NUL to give "HOST". An answer without
    // a NUL becomes ca as a whole and leaves cert empty.
    size_t nul = pair.find('\0');
    std::string ca = pair.substr(0, nul);
    std::string cert = nul == std::string::npos ? "" : pair.substr(nul + 1);
    cert = cert.substr(0, cert.find('\0'));
    {
        kd::qzn::Wallet w;
        if (!kd::qzn::open_wallet(dir, password.c_str(), w, err)) return 0;
        if (!pair_fits(ca, cert, host, w.get())) return kd::qzn::fail(err, QZN_ERR_CERT_CREATE);
    }
    // The chain stops at the first failure. The CA is imported ahead of the host certificate, so
    // its trust point is already in the wallet when the certificate arrives.
    return kd::qzn::write_file(ca_path, ca.data(), ca.size(), kd::qzn::kPrivateFileMode, err) &&
           kd::qzn::write_file(cert_path, cert.data(), cert.size(), kd::qzn::kPrivateFileMode,
                               err) &&
           import_file(dir, password.c_str(), ca_path, "NZDST_CLEAR_PTP", QZN_ERR_WALLET_STORE,
                       err) &&
           import_file(dir, password.c_str(), cert_path, "NZDST_CERTIFICATE", QZN_ERR_WALLET_STORE,
                       err);
}

int qzn__create_signed_certificate(const uu_uuid *host, int length, const char *request,
                                   int *pair_length, char **pair, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (host == nullptr || length <= 0 || request == nullptr || pair_length == nullptr ||
        pair == nullptr)
        return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    *pair = nullptr;
    *pair_length = 0;
    // The name is set from the uuid the host is known by; a request that
    // names another host is not signed at all.
    const std::string subject = kd::qzn::dist_name_of(host);
    char named[SL_DIST_NAME_MAX + 1];
    // The name is checked before any path is built or file written, so a refused request leaves
    // the host's earlier files as they were.
    if (sl_get_request_dist_name(request, length, named, sizeof named) != 0)
        return kd::qzn::fail(err, QZN_ERR_CERT_CREATE);
    // The comparison is of the whole text, so a different order, spacing or letter case of the
    // name parts is refused too.
    if (subject != named) {
        tio__printf(6, "certificate request of host %s names \"%s\"\n",
                    kd::qzn::uuid_text(host).c_str(), named);
        return kd::qzn::fail(err, QZN_ERR_SUSPECT_IDENTITY);
    }
    std::string req_path, cert_path, chain_path, dir, root_path, password, root;
    uu_uuid own{};
    if (!kd::qzn::host_path_of(CVCF_NK_HOST_CERT_REQ, host, req_path, err) ||
        !kd::qzn::host_path_of(CVCF_NK_HOST_CERT, host, cert_path, err) ||
        !kd::qzn::host_path_of(CVCF_NK_HOST_CERT_CHAIN, host, chain_path, err) ||
        !kd::qzn::identity_wallet_dir(dir, err) ||
        !kd::qzn::path_of(CVCF_NK_WALLET_CERT, "", false, root_path, err) ||
        !kd::qzn::own_uuid(own, password, err))
        return 0;
    if (!kd::qzn::write_file(req_path, request, static_cast<size_t>(length),
                             kd::qzn::kPrivateFileMode, err))
        return 0;
    std::string cert(kTextMax, '\0');
    int n = 0;
    {
        kd::qzn::Wallet w;
        if (!kd::qzn::open_wallet(dir, password.c_str(), w, err)) return 0;
        if (sl_sign_request(kd::qzn::library(), w.get(), request, length, subject.c_str(),
                            kd::qzn::certificate_end(w.get()), cert.data(), length_of(cert),
                            &n) != 0)
            return kd::qzn::fail(err, QZN_ERR_CERT_CREATE);
    }
    // Drops the unused zero bytes of the buffer; otherwise they would end up in the certificate
    // file, the chain and the pair.
    cert.resize(static_cast<size_t>(n));
    if (!kd::qzn::write_file(cert_path, cert.data(), cert.size(), kd::qzn::kPrivateFileMode, err) ||
        !kd::qzn::read_file(root_path, root, err))
        return 0;
    std::string chain = root + cert;
    if (!kd::qzn::write_file(chain_path, chain.data(), chain.size(), kd::qzn::kPrivateFileMode,
                             err))
        return 0;
    // The two extra bytes are the terminators. With a root of 1200 bytes and a certificate of 900
    // the total is 2102: NUL at 1200, certificate from 1201 to 2100, NUL at 2101. The caller's
    // pointers are set only once the block is filled.
    int total = length_of(root) + length_of(cert) + 2;
    auto *out = static_cast<char *>(mm__malloc("QZN/CA cert and ID cert", total));
    if (out == nullptr) return kd::qzn::fail(err, QZN_ERR_NO_MEMORY);
    std::memcpy(out, root.data(), root.size());
    out[root.size()] = '\0';
    std::memcpy(out + root.size() + 1, cert.data(), cert.size());
    out[total - 1] = '\0';
    *pair = out;
    *pair_length = total;
    return 1;
}

int qzn__import_certificate(int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    std::string dir, ca_path, cert_path, password;
    uu_uuid own{};
    if (!kd::qzn::identity_wallet_dir(dir, err) ||
        !kd::qzn::path_of(CVCF_NK_WALLET_CA_CERT, "", false, ca_path, err) ||
        !kd::qzn::path_of(CVCF_NK_WALLET_CERT, "", false, cert_path, err) ||
        !kd::qzn::own_uuid(own, password, err))
        return 0;
    // Trust point first, then the host certificate; a failed CA import skips the second step.
    return import_file(dir, password.c_str(), ca_path, "NZDST_CLEAR_PTP", QZN_ERR_CA_IMPORT, err) &&
           import_file(dir, password.c_str(), cert_path, "NZDST_CERTIFICATE", QZN_ERR_ID_IMPORT,
                       err);
}

int qzn__am_i_certified(const uu_uuid *host, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (host == nullptr) return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string dir;
    kd::qzn::Wallet w;
    if (!kd::qzn::identity_wallet_dir(dir, err) ||
        !kd::qzn::open_wallet(dir, kd::qzn::uuid_text(host).c_str(), w, err))
        return 0;
    // All three kinds are needed: a wallet that has only been through the request step holds no
    // certificate yet and is reported as not certified.
    int requests = 0, certificates = 0, trust_points = 0;
    if (sl_get_persona_counts(w.get(), &requests, &certificates, &trust_points) != 0 ||
        requests < 1 || certificates < 1 || trust_points < 1)
        return kd::qzn::fail(err, QZN_ERR_NOT_CERTIFIED);
    sl_item_info info;
    if (sl_get_item_info(w.get(), SL_ITEM_CERTIFICATE, 0, &info) != 0)
        return kd::qzn::fail(err, QZN_ERR_NOT_CERTIFIED);
    print_validity("ID", info);
    // Every trust point must be readable, not just the first; one that is not makes the host count
    // as uncertified.
    for (int i = 0; i < trust_points; ++i) {
        if (sl_get_item_info(w.get(), SL_ITEM_TRUST_POINT, i, &info) != 0)
            return kd::qzn::fail(err, QZN_ERR_NOT_CERTIFIED);
        print_validity("CA", info);
    }
    return 1;
}

int qzn__decertify(int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    // The cached wallet is closed before its files go; if that fails, nothing is removed.
    if (!zn__close_wallet(err)) return 0;
    std::string dir;
    if (!kd::qzn::path_of(CVCF_NK_WALLET_DIR, "", false, dir, err)) return 0;
    std::vector<std::string> files = {dir + "/" SL_WALLET_AUTO_LOGIN, dir + "/" SL_WALLET_FILE};
    for (int kind : {CVCF_NK_WALLET_CERT_REQ, CVCF_NK_WALLET_CERT, CVCF_NK_WALLET_CA_CERT,
                     CVCF_NK_WALLET_CERT_CHAIN, CVCF_NK_WALLET_CRL}) {
        std::string path;
        // Each lookup has its own error variable, so a later one cannot disturb the first failure
        // kept in *err. A path that cannot be found is left out and the others are still removed.
        int e = 0;
        if (kd::qzn::path_of(kind, "", false, path, &e))
            files.push_back(path);
        else if (*err == 0)
            *err = e;
    }
    // If "wallet.auto" is missing and removing "wallet.p12" fails with errno 13, the result is
    // 0x1000000d, yet the remaining files are still tried. A path error from the loop above takes
    // precedence over a removal error.
    for (const std::string &f : files)
        if (unlink(f.c_str()) != 0 && errno != ENOENT && *err == 0) *err = ER_SYSTEM_BASE + errno;
    return *err == 0;
}

int qzn__get_uuid_from_dist_name(const char *dist_name, uu_uuid *uuid, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    const char *cn = dist_name != nullptr ? std::strstr(dist_name, "CN=") : nullptr;
    if (cn == nullptr || uuid == nullptr) return kd::qzn::fail(err, QZN_ERR_BAD_DIST_NAME);
    // Zero-filled, and the copy stops one short of its size, so the text stays terminated even
    // when the name has no comma.
    char text[UU_STRING_SIZE] = {};
    size_t n = 0;
    // Skips the three characters of "CN=", so "CN=abc,O=Tervane,C=US" yields "abc". Whether that
    // is a uuid is left to uu__from_string, whose own error is replaced by QZN_ERR_BAD_DIST_NAME.
    for (cn += 3; n < UU_STRING_SIZE - 1 && cn[n] != '\0' && cn[n] != ','; ++n)
        text[n] = cn[n];
    int ignored = 0;
    if (!uu__from_string(uuid, text, &ignored)) return kd::qzn::fail(err, QZN_ERR_BAD_DIST_NAME);
    return 1;
}
