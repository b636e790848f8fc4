/*
 * Sets a test daemon up as administrative server and answers its LOGIN and UPD_PASS requests.
 * start_login_serving must succeed first, since the dispatch reads the loaded objects. Each
 * request served records its connection's session in a shared map, where
 * connection_holds_modconfig later looks it up. The map owns nothing, so the caller keeps a
 * session alive until end_login_session drops its entry.
 */
#include "core/tools/testsupport/service_daemon_login.h"
#include "core/testsupport/service_daemon.h"

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/ssl/ssl_layer.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace
{

// The session of each connection served, by connection.
std::map<const cvd_connection *, kd_test::LoginSession *> sessions;

} // namespace

namespace kd_test
{

bool start_login_serving(int argc, char **argv)
{
    int err = 0;
    qcl__init();
    qus__init();
    qho__init();
    zn__init();
    kd_test::know_peers_by_certificate();
    // The test domain revokes nothing.
    zn__set_crl_loc(nullptr, &err);
    // The prefix is 7 characters long, so "wallet=/tmp/w" passes on "/tmp/w".
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "wallet=", 7) == 0)
            zn__set_identity_wallet_loc(argv[i] + 7, &err);
    // This host is the administrative server.
    if (!cvu__get_host_id(nullptr, &err)) {
        // Equal host and admin uuids mark this host as the administrative server; an identity
        // registered earlier is kept.
        cvu_host_id id{};
        uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
        id.admin = id.host;
        cvu__register_host_id(&id, &err);
    }
    // The administrative directory is registered for the checked calls
    // when the configuration manager first hands it out.
    if (!cvcf__local_admin_dir(nullptr, 0, &err)) {
        std::printf("admin dir 0x%x\n", err);
        return false;
    }
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qcl__local_setup(&err) || !qus__local_setup(&err) || !qho__local_setup(&err)) {
        std::printf("setup 0x%x\n", err);
        return false;
    }
    for (int type : {QOB_TYPE_CLASS, QOB_TYPE_USER, QOB_TYPE_HOST})
        if (!qob__local_load_cache(type, &err)) {
            std::printf("type %d: 0x%x\n", type, err);
            return false;
        }
    return true;
}

bool is_login_request(const cvd_connection *c)
{
    const ns_header *h = cvd__reply_header(c);
    // The module carries other messages too, such as LOG_OPEN (6), so its number alone does not
    // decide.
    return h->module == CVD_MODULE_QTL &&
           (h->message == QTL__LOGIN_REQ_MT || h->message == QTL__UPD_PASS_REQ_MT);
}

int serve_login_request(cvd_connection *c, LoginSession *session, int *err)
{
    // The dispatch updates the session in place, so the stored pointer follows later logins and
    // logouts.
    sessions[c] = session;
    return qtl__local_login_dispatch(c, 1, &session->logged_in, &session->user, err);
}

int connection_holds_modconfig(cvd_connection *c)
{
    // No entry, nobody logged in and a failed check all give 0; the error is dropped.
    auto found = sessions.find(c);
    if (found == sessions.end() || !found->second->logged_in) return 0;
    int err = 0;
    return qtl__local_check_modconfig(&found->second->user, &err);
}

void end_login_session(const cvd_connection *c)
{
    sessions.erase(c);
}

} // namespace kd_test
