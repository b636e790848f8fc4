// kdtar as the DMA of another maker's NDMP tape server: ndmjob's agent,
// which leaves CONFIG_GET_EXT_LIST unanswered and passes no command blocks
// to its drive. At each version it speaks, the session gets past the
// extension list within its bound and ends at the tape's open, naming the
// refused request, with nothing written to the tape.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"

namespace
{

class KdtarForeignTapeServer : public kd_test::KdtarNdmpInstallation
{
  protected:
    void TearDown() override
    {
        if (started) {
            ndmjob.close_input();
            int status = 0;
            ndmjob.wait_exit(&status);
        }
        KdtarNdmpInstallation::TearDown();
    }
    kd_test::OutsideProgram ndmjob;
    bool started = false;
};

TEST_F(KdtarForeignTapeServer, ABackupEndsAtItsRefusalOfCommandBlocks)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    const int port = kd_test::free_port();
    started = kd_test::start_ndmjob(ndmjob, port);
    ASSERT_TRUE(started) << ndmjob.output();
    const std::string tape = work.path() + "/ndmjob-tape";
    kd_test::write_file(tape, "");
    for (int version : {3, 4}) {
        const std::string name = "ndmjob" + std::to_string(version);
        qho_host *h = kd_test::ndmp_loopback_host(name, port);
        ASSERT_NE(h, nullptr);
        h->ndmp_version = static_cast<uint8_t>(version);
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &h->header, nullptr, &err)) << err;
        ASSERT_NE(create_object<qde_device>(
                      QOB_TYPE_DEVICE, name + "drive",
                      [&](qde_device *d) {
                          d->zantu_port = d->zan_id = -1;
                          d->flags = QDE_KIND_TAPE;
                          d->in_service = 1;
                          qde__add_attachment(d, &h->header.uuid, tape.c_str(), nullptr, &err);
                      },
                      nullptr),
                  nullptr);
    }
    // The daemon reads the host objects when it starts.
    start_daemon();
    if (HasFatalFailure()) return;
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+/\n");
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        kd_test::ProgramResult b =
            run_kdtar({"-g", bdf, "-v"}, {"-f", "ndmjob" + std::to_string(version) + "drive"},
                      kdtar_program, std::chrono::seconds(60));
        ASSERT_TRUE(b.finished) << b.output;
        ASSERT_TRUE(WIFEXITED(b.status)) << b.output;
        EXPECT_EQ(WEXITSTATUS(b.status), 41) << b.output << servers();
        EXPECT_NE(b.output.find("the NDMP tape server refused TAPE_EXECUTE_CDB: it does not "
                                "support this request"),
                  std::string::npos)
            << b.output;
        // Its simulated tape gets its beginning and end marks at the open;
        // a record written would stand between them.
        EXPECT_EQ(kd_test::read_file(tape).size(), 64u);
    }
}

} // namespace
