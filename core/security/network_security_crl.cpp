/* Revocation lists: the administrative server's master list, each host's
 * local copy, and revoking a host's certification. */
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "core/util/internal/utilities_internal.h"
#include "platform/memory/memory.h"

#include <cstring>
#include <sys/stat.h>

namespace
{

using kd::qzn::length_of;

// Asks the administrative server for its master list (message 2).
bool fetch_master_list(std::string &list, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&cvd__admin_cdesc, 0, &h, err)) return false;
    unsigned char body[QZN_WORD_REQ_LEN - NS_HEADER_SIZE] = {};
    ns_header hd{CVD_MODULE_QZN, QZN__RPC_CRL_REQ_MT, 0, QZN_WORD_REQ_LEN, 0, {}};
    // The reply to this request already carries the first chunk, so receive_bulk starts by reading
    // it and asks for the rest itself. When cvd__sar fails, no chunk is awaited.
    bool ok = cvd__sar(h->conn, &hd, body, err) && kd::qzn::receive_bulk(h->conn, list, err);
    // An error from the disconnect goes to a variable of its own, so that err still tells the
    // caller why the fetch failed.
    int ignored = 0;
    qsd__disconnect(h, &ignored);
    return ok;
}

} // namespace

// Creates the list unless a regular file already stands at its path. That file is then kept with
// its revocations and the result is 1, so a repeated call changes nothing.
int qzn__create_master_crl(int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    std::string path, dir, password;
    uu_uuid own{};
    if (!kd::qzn::path_of(CVCF_NK_ADMIN_CRL, "", true, path, err)) return 0;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return 1;
    // own_uuid is called here for the wallet password it hands back; the uuid itself goes unused.
    if (!kd::qzn::identity_wallet_dir(dir, err) || !kd::qzn::own_uuid(own, password, err)) return 0;
    kd::qzn::Wallet w;
    if (!kd::qzn::open_wallet(dir, password.c_str(), w, err)) return 0;
    if (sl_create_crl(kd::qzn::library(), w.get(), kd::qzn::certificate_end(w.get()),
                      path.c_str()) != 0)
        return kd::qzn::fail(err, QZN_ERR_CRL_CREATE);
    return 1;
}

// Hands the caller a copy allocated with mm__malloc, to be released with mm__free as
// serve_crl_request does. After the parameter check, a failure leaves a null pointer and a length
// of 0.
int qzn__read_master_crl(int *length, char **buf, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (length == nullptr || buf == nullptr) return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    *buf = nullptr;
    *length = 0;
    if (!cvu__is_admin_host()) return kd::qzn::fail(err, QZN_ERR_WRONG_ROLE);
    std::string path, list;
    if (!kd::qzn::path_of(CVCF_NK_ADMIN_CRL, "", false, path, err) ||
        !kd::qzn::read_file(path, list, err))
        return 0;
    // The extra byte holds the terminator, which *length leaves out: a list of 500 bytes takes 501
    // and is reported as 500.
    auto *copy = static_cast<char *>(mm__malloc("QZN/master CRL", length_of(list) + 1));
    if (copy == nullptr) return kd::qzn::fail(err, QZN_ERR_NO_MEMORY);
    std::memcpy(copy, list.data(), list.size());
    copy[list.size()] = '\0';
    *buf = copy;
    *length = length_of(list);
    return 1;
}

// The new list is gathered in memory and the local file written last, so a failed read, fetch or
// signature check leaves the old copy in place.
int qzn__update_local_crl(int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    std::string local, list;
    if (!kd::qzn::path_of(CVCF_NK_WALLET_CRL, "", true, local, err)) return 0;
    // The administrative server copies its own master from disk, with no connection and no
    // signature check.
    if (cvu__is_admin_host()) {
        std::string master;
        if (!kd::qzn::path_of(CVCF_NK_ADMIN_CRL, "", false, master, err) ||
            !kd::qzn::read_file(master, list, err))
            return 0;
    } else {
        // A list replaces the old one only when the domain's root signed it.
        std::string ca_path, ca;
        if (!kd::qzn::path_of(CVCF_NK_WALLET_CA_CERT, "", false, ca_path, err) ||
            !fetch_master_list(list, err))
            return 0;
        // The root certificate comes from this host's own files, not from the answer being
        // checked. An unreadable certificate and a bad signature give the same code.
        if (!kd::qzn::read_file(ca_path, ca, err) ||
            sl_verify_crl(ca.c_str(), length_of(ca), list.data(), length_of(list)) != 0)
            return kd::qzn::fail(err, QZN_ERR_CRL_CREATE);
    }
    return kd::qzn::write_file(local, list.data(), list.size(), kd::qzn::kPublicFileMode, err);
}

int qzn__request_revocation(const uu_uuid *host, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (host == nullptr) return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    // The server asks for a login with the modconfig right on the
    // connection that carries the request.
    kd::cvu::AdminConnection admin;
    if (!admin.open(false, err)) return 0;
    cvd_bhandle *h = admin.handle();
    unsigned char body[QZN_REVOKE_REQ_LEN - NS_HEADER_SIZE] = {};
    uu_uuid net{};
    // The uuid travels in network byte order; serve_revocation turns it back.
    uu__to_network(host, &net);
    std::memcpy(body, &net, sizeof net);
    ns_header hd{CVD_MODULE_QZN, QZN__RPC_REVOKE_REQ_MT, 0, QZN_REVOKE_REQ_LEN, 0, {}};
    int code = 0;
    bool sent = cvd__sar(h->conn, &hd, body, &code) != 0;
    if (sent && !cvd__error_response(h->conn, &code))
        cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, &code);
    // close takes the outcome so far and returns the final code, so err is set once, after the
    // connection is done with.
    code = admin.close(sent, code);
    return code == 0 ? 1 : kd::qzn::fail(err, code);
}

int qzn__revoke_host_certification(const uu_uuid *host, int *err)
{
    if (err == nullptr) return 0;
    *err = 0;
    if (!cvu__is_admin_host()) return kd::qzn::fail(err, QZN_ERR_WRONG_ROLE);
    if (host == nullptr) return kd::qzn::fail(err, QZN_ERR_BAD_PARAMETERS);
    std::string master, dir, password, cert_path, cert;
    uu_uuid own{};
    if (!kd::qzn::path_of(CVCF_NK_ADMIN_CRL, "", true, master, err) ||
        !kd::qzn::identity_wallet_dir(dir, err) || !kd::qzn::own_uuid(own, password, err) ||
        !kd::qzn::host_path_of(CVCF_NK_HOST_CERT, host, cert_path, err))
        return 0;
    kd::qzn::Wallet w;
    if (!kd::qzn::open_wallet(dir, password.c_str(), w, err)) return 0;
    int ignored = 0;
    // The revocation needs the host's stored certificate. The read error is dropped, and a missing
    // file is reported as a failure to change the list.
    if (!kd::qzn::read_file(cert_path, cert, &ignored))
        return kd::qzn::fail(err, QZN_ERR_CRL_CREATE);
    int rc = sl_revoke_cert(kd::qzn::library(), w.get(), master.c_str(), cert.c_str(),
                            length_of(cert), kd::qzn::certificate_end(w.get()));
    // This case keeps its own code, which serve_revocation passes on to the requester.
    if (rc == SL_ERR_ALREADY_REVOKED) return kd::qzn::fail(err, QZN_ERR_ALREADY_REVOKED);
    if (rc != 0) return kd::qzn::fail(err, QZN_ERR_CRL_CREATE);
    return 1;
}
