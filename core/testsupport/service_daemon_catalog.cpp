#include "core/testsupport/service_daemon_catalog.h"
#include "core/testsupport/service_daemon.h"

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/diagnostics/trace_buffer.h"

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <map>

namespace
{

qdb_serving serving{};
std::map<cvd_connection *, qdb_label_cxt *> contexts;

// Hosts are named by their uuid text, so deletion files land in a
// directory the test can name.
int uuid_text_name(const uu_uuid *uuid, char *name, int *err)
{
    *err = 0;
    uu__to_string(uuid, name);
    return 1;
}

} // namespace

namespace kd_test
{

void start_catalog(unsigned options, int argc, char **argv)
{
    qdb__local_init();
    cvcf__set_u2n_cb(uuid_text_name, nullptr);
    serving.is_admin_server = 1;
    serving.trusted_hosts = (options & KD_TSD_TRUSTED_HOSTS) ? 1 : 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "catalog-other") == 0) serving.is_admin_server = 0;
        if (std::strncmp(argv[i], "catalog-rights=", 15) == 0)
            serving.peer_rights = std::atoi(argv[i] + 15);
    }
}

int serve_catalog(cvd_connection *c, int *err)
{
    int sent = qdb__serve(c, &contexts[c], &serving, err);
    // A write failed: its trace goes to the output, as a daemon logs it.
    if (qdb__trace_trigger(1))
        trc__dump([](void *, const char *text) { std::fputs(text, stdout); }, nullptr);
    std::fflush(stdout);
    return sent;
}

void end_catalog(cvd_connection *c)
{
    auto it = contexts.find(c);
    if (it == contexts.end()) return;
    qdb__local_free_label_cxt(&it->second);
    contexts.erase(it);
}

} // namespace kd_test
