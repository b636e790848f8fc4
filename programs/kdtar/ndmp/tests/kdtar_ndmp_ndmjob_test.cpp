// The NDMP session against ndmjob, an NDMP server of another maker: what
// the probe learns of it, refusals, and a block written to its tape.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Owned;

// Starts ndmjob as a child process on a free port and talks to it in two ways. One test probes it
// as a data service, with a right and then a wrong password, and reads what the session learned.
// The other connects directly, opens a plain file as its tape and writes a block through the
// session. The process-wide session is reset before and after a test, and the connection is closed
// before the server is told to end.
class NdmpSessionNdmjob : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        qtarndmp__reset_session();
    }
    void TearDown() override
    {
        // The session may still hold conn as its mover, so it is reset before the connection goes
        // away.
        qtarndmp__reset_session();
        int err = 0;
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        // Waiting makes sense just for a process that did start; a skipped or failed start leaves
        // this false.
        if (started) {
            ndmjob.close_input();
            int status = 0;
            ndmjob.wait_exit(&status);
        }
        NdmpInterface::TearDown();
    }
    void run_ndmjob()
    {
        // A failed assertion here returns from this helper alone, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        port = kd_test::free_port();
        started = kd_test::start_ndmjob(ndmjob, port);
        ASSERT_TRUE(started) << ndmjob.output();
    }
    qho_host *host_with(const char *password)
    {
        // The counter gives hosts distinct names, ndmjob1 and then ndmjob2, within one test.
        return ndmp_host("ndmjob" + std::to_string(++made), [&](qho_host *h) {
            // The record owns its password, so the one set by the fixture is freed before the copy
            // replaces it.
            mm__free("test", h->ndmp_password);
            h->ndmp_password = dup(password);
        });
    }

    kd_test::OutsideProgram ndmjob;
    bool started = false;
    int made = 0;
};

TEST_F(NdmpSessionNdmjob, ProbeLearnsItsIdentityAndKeepsDumpForAnEmptyTypeList)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(run_ndmjob());
    Owned<qho_host> right{host_with("ndmp")};
    ASSERT_EQ(qtarndmp__probe_data_service(right.get(), nullptr, nullptr), 0);
    const qtarndmp_session *s = qtarndmp__session();
    ASSERT_NE(s->data_server_info, nullptr);
    EXPECT_STREQ(s->data_server_info->vendor, "PublicDomain");
    ASSERT_NE(s->data_host_info, nullptr);
    EXPECT_STREQ(s->butype, "dump");
    // It lists no backup types: the type's abilities stay unknown.
    EXPECT_EQ(s->butypes, nullptr);
    EXPECT_EQ(s->butype_known, 0);

    // The second host has a new name and differs in its password, so the refusal comes from the
    // login and not from the address.
    Owned<qho_host> wrong{host_with("wrong")};
    EXPECT_EQ(qtarndmp__probe_data_service(wrong.get(), nullptr, nullptr), 18);
}

TEST_F(NdmpSessionNdmjob, ABlockWrittenToItsTapeIsCountedWhole)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(run_ndmjob());
    kd_test::ScratchDir dir;
    const std::string tape = dir.path() + "/tape";
    kd_test::write_file(tape, "");
    Owned<qho_host> h{host_with("ndmp")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(h.get(), QNP_CONNECT_ALLOW_V3, &conn, &err)) << std::hex << err;
    qde_device *drive = nullptr;
    qob__make_shell(QOB_TYPE_DEVICE, "d", reinterpret_cast<qob_object **>(&drive), &err);
    drive->flags = QDE_KIND_TAPE;
    qde__add_attachment(drive, &drive->header.uuid, tape.c_str(), nullptr, &err);
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_TAPE_WRITE, drive, drive->attachments, &err))
        << std::hex << err;
    // The tape write takes no connection argument; it has to find one in the session.
    qtarndmp__session()->mover = conn;
    std::vector<char> block(65536, 'k');
    EXPECT_EQ(qtarndmp__tape_write(block.data(), static_cast<int>(block.size())), 65536);
    EXPECT_EQ(qtarndmp__session()->exit_status, 0);
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err))
        << std::hex << err;
    // The drive is freed after the device is closed, since the open call was given the drive and
    // its attachment.
    qob__free(&drive->header);
}

} // namespace
