// The domain shutdown over the host objects of a local store.
#include "core/tools/tools.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "platform/logs/terminal_output.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string &captured = kd_test::captured_terminal();

class ShutdownObjects : public kd_test::DomainObjects
{
  protected:
    void SetUp() override
    {
        DomainObjects::SetUp();
        qtl__init();
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        // The capture ends before the module goes down, in the reverse order of SetUp.
        kd_test::stop_terminal_capture();
        qtl__term();
        DomainObjects::TearDown();
    }
};

TEST_F(ShutdownObjects, AnEmptyDomainAndOneOffTheAdministrativeServer)
{
    int err = 0;
    EXPECT_FALSE(qtl__shutdown(0, &err));
    EXPECT_EQ(err, QTL_ERR_NO_HOSTS);
    EXPECT_EQ(captured, "7:Error: no hosts are defined in the administrative domain.\n");

    register_host(false);
    captured.clear();
    // Quiet drops the message only; the error code still tells the caller why.
    EXPECT_FALSE(qtl__shutdown(QTL_SHUTDOWN_QUIET, &err));
    EXPECT_EQ(err, QTL_ERR_NOT_ADMIN_SERVER);
    EXPECT_EQ(captured, "");
}

TEST_F(ShutdownObjects, SkippedHostsAreNeverAskedAndTheServerWithoutItsHostIsAnError)
{
    // The filer is in service but NDMP-accessed, the other host is out of service: two separate
    // reasons to skip, each with its own line.
    create_host("filer", {"192.0.2.1"}, QHO_ROLE_CLIENT)->access_mode = QHO_ACCESS_NDMP;
    qho_host *resting = create_host("resting", {"192.0.2.2"}, QHO_ROLE_CLIENT);
    resting->in_service = 0;
    // The changed fields are the cached objects': write them back.
    int err = 0;
    for (const char *name : {"filer", "resting"}) {
        qob_object *o = qob__local_find_name(QOB_TYPE_HOST, name);
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, o, nullptr, &err)) << std::hex << err;
    }
    // Both hosts are skipped, so no administrative server is found, which is an error even though
    // nothing failed to shut down.
    EXPECT_FALSE(qtl__shutdown(QTL_SHUTDOWN_PROGRESS | QTL_SHUTDOWN_SHOW_NDMP, &err));
    EXPECT_EQ(err, QTL_ERR_NO_ADMIN_HOST);
    // The first line counts skipped hosts as well. The closing line counts only the NDMP-accessed
    // one, and it is printed after the error too.
    EXPECT_EQ(captured, "3:Info: 2 hosts are configured in this administrative domain.\n"
                        "3:Info: skipping host resting (it's not in service)\n" // the store's order
                        "3:Info: skipping NDMP-accessed host filer\n"
                        "7:Error: the administrative server doesn't appear in the host list.\n"
                        "3:Info: 1 NDMP-accessed host was skipped.\n");
}

} // namespace
