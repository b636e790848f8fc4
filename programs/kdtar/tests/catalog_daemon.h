// The test service daemon as this installation's administrative server,
// serving the catalog to the domain's hosts, and a connection to one of its
// tables: for the tests of kdtar's catalog work.
#ifndef KDTAR_TESTS_CATALOG_DAEMON_H
#define KDTAR_TESTS_CATALOG_DAEMON_H

#include <gtest/gtest.h>

#include <string>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

namespace kd_test
{

// Starts daemon, registers it as the administrative server's service
// daemon and connects *h to its table (check HasFatalFailure).
inline void connect_catalog_daemon(HelperProcess &daemon, int table, qdb_rhandle **h)
{
    ASSERT_TRUE(daemon.start(kServiceDaemon, {"catalog", "admin",
                                              "catalog-rights=" + std::to_string(QDB_PEER_DOMAIN_HOST)}));
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    int err = 0;
    ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                   service_daemon_port(daemon), CVD_PORT_KEEP, &err))
        << std::hex << err;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, table, nullptr, h, &err)) << std::hex << err;
}

} // namespace kd_test

#endif
