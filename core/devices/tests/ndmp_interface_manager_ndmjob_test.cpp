// The interface manager against ndmjob, an NDMP implementation of another
// maker: connect, authorization by its own digest check, identification,
// tape and changer opens (an empty file is its tape, a directory its
// changer). ndmjob never answers CONFIG_GET_EXT_LIST, so no extension
// selection is asked of it.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include "ndmp/testsupport/ndmp_peers.h"
#include "testsupport/scratch_dir.h"

#include <sys/stat.h>

namespace
{

using kd_test::Owned;

// Runs ndmjob as a separate process, connects to it as a client and checks the version, the
// authorization, the recorded server traits and the opening of devices. A test calls run_ndmjob
// first, which picks a free port and starts the program there, then connect, which makes a host
// record and leaves the connection in conn. TearDown drops the connection before it ends the
// program, and waits for the program only if it was started.
class QnpNdmjob : public kd_test::NdmpInterface
{
  protected:
    void TearDown() override
    {
        int err = 0;
        // This also runs when a test has already disconnected or never connected, so the result is
        // not looked at.
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &err);
        if (started) {
            // No signal is sent, so the program's exit rests on its input being closed before the
            // wait.
            ndmjob.close_input();
            int status = 0;
            ndmjob.wait_exit(&status);
        }
        NdmpInterface::TearDown();
    }
    // A failed assertion here leaves only this method, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void run_ndmjob()
    {
        port = kd_test::free_port();
        started = kd_test::start_ndmjob(ndmjob, port);
        ASSERT_TRUE(started) << ndmjob.output();
    }
    int connect(const std::function<void(qho_host *)> &fill, int *err)
    {
        // The counter gives each record a name of its own, as one test connects several times. The
        // record lives only for this call, while the connection stays in conn.
        Owned<qho_host> host{ndmp_host("ndmjob" + std::to_string(++made), fill)};
        return qnp__connect(host.get(), QNP_CONNECT_ALLOW_V3, &conn, err);
    }
    // Builds a device with a single attachment under the path raw. The caller owns it and gives it
    // back with qob__free.
    qde_device *device_at(const std::string &raw, uint32_t kind)
    {
        qde_device *d = nullptr;
        int err = 0;
        qob__make_shell(QOB_TYPE_DEVICE, "d", reinterpret_cast<qob_object **>(&d), &err);
        d->flags = kind;
        qde__add_attachment(d, &d->header.uuid, raw.c_str(), nullptr, &err);
        return d;
    }

    kd_test::OutsideProgram ndmjob;
    bool started = false;
    int made = 0;
};

TEST_F(QnpNdmjob, ConnectsAuthorizesAndIdentifies)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(run_ndmjob());
    struct Case {
        int auth;
        const char *password;
        int err;
    } cases[] = {
        {QHO_AUTH_UNSET, "ndmp", 0}, // negotiated: MD5 first
        {QHO_AUTH_MD5, "ndmp", 0},   // its digest check passes ours
        {QHO_AUTH_TEXT, "ndmp", 0},
        {QHO_AUTH_UNSET, "wrong", QNP_ERR_AUTH_FAILED},
    };
    for (const Case &c : cases) {
        int err = 0;
        int ok = connect(
            [&](qho_host *h) {
                h->ndmp_auth = uint8_t(c.auth);
                // The record arrives with a password already set, which must be freed before the
                // copy takes its place.
                mm__free("test", h->ndmp_password);
                h->ndmp_password = dup(c.password);
            },
            &err);
        EXPECT_EQ(err, c.err) << c.auth << " " << c.password << std::hex << " " << err;
        // The case with the wrong password ends here: its error has been compared, and there is no
        // connection to look into.
        if (!ok) continue;
        EXPECT_EQ(conn->version, 4);
        EXPECT_EQ(conn->id.server_type, QNP_SERVER_LINUX);
        EXPECT_EQ(conn->id.rewind_requires_mtio, 1);
        // SettingsPerType in the quirks tests expects 0 for this setting and 1 for the next from
        // the os type Linux alone. Against a live ndmjob both are 9, so the os type does not
        // settle them by itself.
        EXPECT_EQ(conn->id.space_past_fm_fence, 9);
        EXPECT_EQ(conn->id.server_writes_closing_fm, 9);
        EXPECT_EQ(conn->id.mover_window_mask, 7);
        ASSERT_TRUE(qnp__disconnect(&conn, 0, &err)) << std::hex << err;
    }
}

TEST_F(QnpNdmjob, OpensItsTapeAtVersion3AndItsChanger)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_NO_FATAL_FAILURE(run_ndmjob());
    std::string tape = root + "/tape", changer = root + "/changer";
    kd_test::write_file(tape, "");
    ASSERT_EQ(mkdir(changer.c_str(), 0700), 0);
    int err = 0;
    // At version 3 a Linux server's tape goes out in the version 4 raw mode.
    ASSERT_TRUE(connect([](qho_host *h) { h->ndmp_version = 3; }, &err)) << std::hex << err;
    EXPECT_EQ(conn->version, 3);
    qde_device *drive = device_at(tape, QDE_KIND_TAPE);
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_TAPE_WRITE, drive, drive->attachments, &err))
        << std::hex << err;
    qde_device *lib = device_at(changer, QDE_KIND_LIBRARY);
    // The tape is still open at this point. A connection holds one device at a time, so this call
    // closes the tape before it opens the changer.
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_SCSI, lib, lib->attachments, &err))
        << std::hex << err;
    EXPECT_EQ(conn->device_state, QNP_DEV_SCSI);
    // Closing takes neither device nor attachment, since the connection knows what it has open.
    // The two devices are freed only after it.
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err))
        << std::hex << err;
    qob__free(&drive->header);
    qob__free(&lib->header);
}

} // namespace
