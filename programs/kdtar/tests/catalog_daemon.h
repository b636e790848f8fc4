// The real service daemon as this installation's administrative server,
// serving the catalog to this host (the root of a domain of its own,
// reached over SSL with its certificate), and a connection to one of its
// tables: for the tests of kdtar's catalog work. Tests link the daemon's
// starter (KDSERVICED_PROGRAM).
#ifndef KDTAR_TESTS_CATALOG_DAEMON_H
#define KDTAR_TESTS_CATALOG_DAEMON_H

#include <gtest/gtest.h>

#include <string>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/support/catalog_service_daemon.h"

namespace kd_test
{

// Starts daemon over the installation below root and connects *h to its
// table (check HasFatalFailure).
inline void connect_catalog_daemon(CatalogServiceDaemon &daemon, const std::string &root, int table,
                                   qdb_rhandle **h)
{
    daemon.start(root);
    if (::testing::Test::HasFatalFailure()) return;
    int err = 0;
    ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, table, nullptr, h, &err))
        << std::hex << err << daemon.log();
}

} // namespace kd_test

#endif
