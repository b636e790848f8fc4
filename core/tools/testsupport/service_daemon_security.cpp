// The test service daemon's security requests (module 170): with "sec" it
// is the administrative server of the installation its environment names
// (KDREGISTRY), registered with the identity of that installation's
// ".hostid", its object store local with the host objects of the
// installation (the root of its domain), and serves module 170 through
// qzn__serve over plain and SSL connections (its identity wallet and local
// revocation list are the installation's), a revocation refused to all.
#include "core/testsupport/service_daemon.h"
#include "core/tools/testsupport/service_daemon_login.h"
#include "core/tools/testsupport/service_daemon_security.h"

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/security/internal/network_security_internal.h"
#include "core/util/utilities.h"
#include "platform/ssl/ssl_layer.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace
{

qzn_serving serving{};
std::map<cvd_connection *, qzn_conn_cxt> transfers;
bool short_list = false;
bool root_pair = false;
bool short_cipher = false;

void print(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// What follows a revocation on the administrative server: its configuration
// is read again, and with it its local list.
void after_revocation(const uu_uuid *, void *)
{
    int err = 0;
    if (!qzn__update_local_crl(&err)) print("local list update failed " + std::to_string(err));
}

} // namespace

void kd_test::start_security(unsigned options, int argc, char **argv)
{
    int err = 0;
    qzn__init();
    kd_test::know_peers_by_certificate();
    qcl__init();
    qho__init();
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, &err) || !cvu__register_host_id(&id, &err))
        print("no host identity " + std::to_string(err));
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qcl__local_setup(&err) || !qho__local_setup(&err)) print("no object store");
    qob__local_load_cache(QOB_TYPE_CLASS, &err);
    qob__local_load_cache(QOB_TYPE_HOST, &err);
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "sec-crl=short") short_list = true;
        if (a == "sec-pair=root") root_pair = true;
        if (a == "sec-cipher=short") short_cipher = true;
    }
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    cvu__free_host_id_contents(&id);
    if (!qzn__create_master_crl(&err)) print("master list failed " + std::to_string(err));
    if (!qzn__update_local_crl(&err)) print("local list failed " + std::to_string(err));
    zn__close_wallet(&err);
    serving.is_admin_server = 1;
    serving.trusted_hosts = (options & KD_TSD_TRUSTED_HOSTS) ? 1 : 0;
    serving.autocertissue = 1;
    serving.revoked = after_revocation;
}

int kd_test::serve_security(cvd_connection *c, int *err)
{
    const ns_header *h = cvd__reply_header(c);
    if (short_list && h->message == QZN__RPC_CRL_REQ_MT) {
        // A transfer that announces 100 bytes more than it delivers.
        unsigned char body[QZN_BULK_DATA_AT + 4] = {};
        body[QZN_BULK_LENGTH_AT + 3] = 4;
        body[QZN_BULK_REMAINING_AT + 3] = 100;
        body[QZN_BULK_LAST_AT] = 1;
        std::memcpy(body + QZN_BULK_DATA_AT, "abcd", 4);
        ns_header r{CVD_MODULE_QZN, QZN__BULK_RES_MT, 0, QZN_BULK_RES_HEADER + 4, 0, {}};
        return cvd__write(c, &r, body, err);
    }
    if (root_pair && h->message == QZN__RPC_CERT_REQ_MT) {
        // The root certificate twice: a pair that verifies but names
        // another host and carries another key.
        std::string path, root;
        int e = 0;
        if (!kd::qzn::path_of(CVCF_NK_WALLET_CERT, "", false, path, &e) ||
            !kd::qzn::read_file(path, root, &e))
            return cvd__send_status(c, e, nullptr, err);
        std::string pair = root + '\0' + root + '\0';
        return kd::qzn::send_bulk(c, &transfers[c], pair.data(), static_cast<int>(pair.size()),
                                  err);
    }
    if (short_cipher &&
        (h->message == QZN__ENCRYPT_RCVPWD_REQ_MT || h->message == QZN__DECRYPT_RCVPWD_REQ_MT)) {
        // A well-formed answer that carries one block less than was sent.
        unsigned char body[4 + QZN_BLOCK_SIZE] = {};
        body[3] = QZN_BLOCK_SIZE;
        uint8_t answer = h->message == QZN__ENCRYPT_RCVPWD_REQ_MT ? QZN__ENCRYPT_RCVPWD_RES_MT
                                                                  : QZN__DECRYPT_RCVPWD_RES_MT;
        ns_header r{CVD_MODULE_QZN, answer, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
        return cvd__write(c, &r, body, err);
    }
    return qzn__serve(c, &transfers[c], &serving, err);
}

void kd_test::end_security(cvd_connection *c)
{
    auto it = transfers.find(c);
    if (it == transfers.end()) return;
    qzn__end_conn(&it->second);
    transfers.erase(it);
}
