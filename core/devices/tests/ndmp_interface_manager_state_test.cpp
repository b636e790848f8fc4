// The device behind a connection: tape open modes by server and version,
// busy retries, SCSI opens and the NetApp target rules.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <memory>

namespace
{

using kd_test::Owned;

// Moves a connection through its device states with qnp__set_device_state and compares the
// connection record with the requests the test server prints. connect drops the earlier connection
// and starts a fresh server, so request counts begin anew, and drive makes a device with one
// attachment to open. An open names the wanted state, the device and the attachment, while a close
// passes nulls. Devices are freed once the connection no longer has them open.
class QnpState : public kd_test::NdmpInterface
{
  protected:
    // Connects to a fresh server started with words, at forced version
    // (0: the server's).
    void connect(const std::vector<std::string> &words, int version = 0)
    {
        int ignored_err = 0;
        // A test that connects again still has its earlier connection, which goes first. On the
        // first call there is none, so the result is ignored.
        qnp__disconnect(&conn, QNP_DISC_GO_ON, &ignored_err);
        // The unique_ptr keeps each process at a fixed address while the vector grows, which the
        // raw pointer in active needs.
        servers.push_back(std::make_unique<kd_test::HelperProcess>());
        active = servers.back().get();
        start(words);
        Owned<qho_host> host{ndmp_host("h" + std::to_string(++made),
                                       [&](qho_host *h) { h->ndmp_version = uint8_t(version); })};
        int err = 0;
        ASSERT_TRUE(qnp__connect(host.get(), 0, &conn, &err)) << std::hex << err;
    }
    // The caller owns the device and frees it with qob__free. Without hw the attachment has only
    // its raw name to be opened by.
    qde_device *drive(const std::string &raw, uint32_t kind = QDE_KIND_TAPE,
                      const qde_hardware *hw = nullptr)
    {
        qde_device *d = nullptr;
        qob__make_shell(QOB_TYPE_DEVICE, ("dev" + std::to_string(++made)).c_str(),
                        reinterpret_cast<qob_object **>(&d), &ignored);
        d->flags = kind;
        qde__add_attachment(d, &d->header.uuid, raw.c_str(), hw, &ignored);
        return d;
    }
    // Numbers hosts and devices alike, so names do not repeat within a test.
    int made = 0;
    int ignored = 0;
    std::vector<std::unique_ptr<kd_test::HelperProcess>> servers;
};

TEST_F(QnpState, TapeOpenModesByServerAndVersion)
{
    struct Case {
        std::vector<std::string> words;
        int version;
        int wanted;
        const char *line;
    } cases[] = {
        {{}, 0, QNP_DEV_TAPE_WRITE, "tape open nrst0a mode 0x2"},
        // Below version 4 a Linux server takes the version 4 raw number, a
        // NetApp one raw in its version's form, an unknown one read-write.
        {{}, 3, QNP_DEV_TAPE_WRITE, "tape open nrst0a mode 0x2"},
        {{"os=NetApp", "osver=7.0.1"}, 3, QNP_DEV_TAPE_WRITE, "tape open nrst0a mode 0x7FFFFFFF"},
        {{"os=Solaris"}, 3, QNP_DEV_TAPE_WRITE, "tape open nrst0a mode 0x1"},
        {{"os=Solaris"}, 3, QNP_DEV_TAPE_READ, "tape open nrst0a mode 0x0"},
    };
    for (const Case &c : cases) {
        connect(c.words, c.version);
        qde_device *d = drive("nrst0a");
        int err = 0;
        ASSERT_TRUE(qnp__set_device_state(conn, c.wanted, d, d->attachments, &err))
            << c.line << std::hex << " " << err;
        EXPECT_EQ(conn->device_state, c.wanted);
        EXPECT_TRUE(printed(c.line)) << c.line << "\n" << server.output();
        // The same state again sends nothing.
        ASSERT_TRUE(qnp__set_device_state(conn, c.wanted, d, d->attachments, &err));
        // Request 0x300 is the tape open and 0x301 its close. One open after two calls shows that
        // the second call found the wanted state already reached.
        EXPECT_EQ(count("request 0x300"), 1);
        ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err));
        EXPECT_TRUE(printed("request 0x301"));
        qob__free(&d->header);
    }
}

TEST_F(QnpState, KindDecidesAndBadStatesAreNamed)
{
    connect({});
    int err = 0;
    qde_device *cap = drive("x", QDE_KIND_CAP);
    EXPECT_FALSE(qnp__set_device_state(conn, QNP_DEV_SCSI, cap, cap->attachments, &err));
    EXPECT_EQ(err, QNP_ERR_UNKNOWN_KIND);
    // The wanted state is checked before the device's kind: the same device gives the error for a
    // bad state here, not the one for an unknown kind.
    EXPECT_FALSE(qnp__set_device_state(conn, 5, cap, cap->attachments, &err));
    EXPECT_EQ(err, QNP_ERR_BAD_STATE_ARG);
    // The record is spoiled by hand to reach the check of the current state, which comes up even
    // when only a close is asked for.
    conn->device_state = 9;
    EXPECT_FALSE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err));
    EXPECT_EQ(err, QNP_ERR_UNKNOWN_STATE);
    // A valid state is put back, since the opens below start from it.
    conn->device_state = QNP_DEV_CLOSED;
    qob__free(&cap->header);

    // A drive opens as a tape, a library as SCSI by its raw device (no
    // bus name configured).
    qde_device *tape = drive("nrst0a");
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_SCSI, tape, tape->attachments, &err));
    EXPECT_EQ(conn->device_state, QNP_DEV_TAPE_WRITE);
    qde_device *lib = drive("changer0", QDE_KIND_LIBRARY);
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_SCSI, lib, lib->attachments, &err));
    EXPECT_EQ(conn->device_state, QNP_DEV_SCSI);
    EXPECT_TRUE(printed("request 0x301")); // the tape closed first
    EXPECT_TRUE(printed("scsi open changer0"));
    // An empty raw name and no bus name leave nothing to open by.
    qde_device *none = drive("", QDE_KIND_LIBRARY);
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err));
    EXPECT_FALSE(qnp__set_device_state(conn, QNP_DEV_SCSI, none, none->attachments, &err));
    EXPECT_EQ(err, QNP_ERR_NO_SCSI_NAME);
    // A library asked for as a tape is treated as one, so the error is about the tape name. The
    // kind changes the outcome only when SCSI is asked for, as with the drive above.
    EXPECT_FALSE(qnp__set_device_state(conn, QNP_DEV_TAPE_READ, none, none->attachments, &err));
    EXPECT_EQ(err, QNP_ERR_NO_TAPE_NAME);
    for (qde_device *d : {tape, lib, none})
        qob__free(&d->header);
}

TEST_F(QnpState, BusyTapeOpenIsTriedTenTimes)
{
    connect({"busy=2"});
    qde_device *d = drive("nrst0a");
    int err = 0;
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_TAPE_WRITE, d, d->attachments, &err))
        << std::hex << err;
    // Two busy answers and the open that succeeds make three requests.
    EXPECT_EQ(count("request 0x300"), 3);

    connect({"busy=20"});
    // Twenty busy answers outlast the ten tries, so the server's busy error is handed on and the
    // state stays closed. The device from the first connection is used again, as it is not bound
    // to a connection.
    EXPECT_FALSE(qnp__set_device_state(conn, QNP_DEV_TAPE_WRITE, d, d->attachments, &err));
    EXPECT_EQ(err, NP_ERR_DEVICE_BUSY);
    EXPECT_EQ(count("request 0x300"), 10);
    EXPECT_EQ(conn->device_state, QNP_DEV_CLOSED);
    qob__free(&d->header);
}

TEST_F(QnpState, NetAppScsiTargets)
{
    // The test server's SCSI_GET_STATE says controller -1, target 3, lun 4.
    connect({"os=NetApp", "osver=7.0.1"});
    // These numbers match what the server reports, so the first open is accepted.
    qde_hardware hw{};
    std::snprintf(hw.bus_name, sizeof hw.bus_name, "0b");
    hw.bus_number = -1;
    hw.scsi_target = 3;
    hw.scsi_lun = 4;
    qde_device *same = drive("mc0", QDE_KIND_LIBRARY, &hw);
    int err = 0;
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_SCSI, same, same->attachments, &err))
        << std::hex << err;
    // The configured bus name is what gets opened, not the raw name "mc0".
    EXPECT_TRUE(printed("scsi open 0b"));
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err));
    hw.scsi_target = 5;
    qde_device *other = drive("mc1", QDE_KIND_LIBRARY, &hw);
    // Only the target differs, 5 against the server's 3, and that is enough for a refusal that
    // leaves the connection closed.
    EXPECT_FALSE(qnp__set_device_state(conn, QNP_DEV_SCSI, other, other->attachments, &err));
    EXPECT_EQ(err, QNP_ERR_TARGET_MISMATCH);
    EXPECT_EQ(conn->device_state, QNP_DEV_CLOSED);

    // Quirk version 2 below version 4: every device through SCSI_SET_TARGET,
    // opened as "spt" of target and lun, kept for the connection.
    connect({"os=NetApp", "osver=5.2.1"}, 3);
    // The test sets this by hand after connecting and before the first open, which goes by it.
    conn->id.quirk_protocol_version = 2;
    qde_hardware named{};
    std::snprintf(named.device_name, sizeof named.device_name, "8a.4");
    // Only the target is given, as 2. The controller and lun left at -1 go out as 1 and 0, so the
    // server prints "8a.4 1 2 0" and the name becomes "spt" with 2 and 0 behind it.
    named.bus_number = named.scsi_target = named.scsi_lun = -1;
    named.scsi_target = 2;
    qde_device *tape = drive("nrst0a", QDE_KIND_TAPE, &named);
    // On this connection a tape drive does end in the SCSI state, unlike in
    // KindDecidesAndBadStatesAreNamed, where the same request opens it as a tape.
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_SCSI, tape, tape->attachments, &err))
        << std::hex << err;
    EXPECT_EQ(conn->device_state, QNP_DEV_SCSI);
    EXPECT_TRUE(printed("scsi open spt20"));
    EXPECT_TRUE(printed("scsi target 8a.4 1 2 0"));
    EXPECT_STREQ(conn->scsi_open_name, "spt20");
    ASSERT_TRUE(qnp__set_device_state(conn, QNP_DEV_CLOSED, nullptr, nullptr, &err));
    for (qde_device *d : {same, other, tape})
        qob__free(&d->header);
}

} // namespace
