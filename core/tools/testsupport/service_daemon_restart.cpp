// The restart-context requests as the administrative server's daemon
// serves them: a peer must be a host of the domain proven by its
// certificate, unless "rre-any" lets every peer in (tests of the contexts
// themselves, over plain connections).
#include "core/tools/testsupport/service_daemon_restart.h"
#include "core/testsupport/service_daemon.h"

namespace
{

rre_serving serving{};

int proven_host(cvd_connection *c)
{
    uu_uuid host{};
    return cvd__peer_cert_host(c, &host);
}

int any_peer(cvd_connection *)
{
    return 1;
}

} // namespace

void kd_test::start_restart(unsigned options)
{
    rre__init();
    serving.is_admin_server = 1;
    serving.allowed = (options & KD_TSD_RRE_ANY) ? any_peer : proven_host;
}

int kd_test::serve_restart(cvd_connection *c, rre_conn_cxt *cxt, int *err)
{
    return rre__serve(c, cxt, &serving, err);
}
