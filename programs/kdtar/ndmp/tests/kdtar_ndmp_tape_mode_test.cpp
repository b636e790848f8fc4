// The tape device behind the mover switched between TAPE and SCSI mode with
// the drive's hardware encryption: virtual drives of this host behind
// kdndmpd, reached through the device layer's NDMP-accessed handle, as a
// session's archive device is. Each session's connection passes a relay,
// whose record tells the opens the session sent.
#include "programs/testsupport/ndmpd_device_fixture.h"

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <vector>

#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/ndmp_host_record.h"
#include "core/testsupport/raw_commands.h"
#include "core/util/utilities.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "programs/testsupport/this_host_installation.h"

namespace
{

using Bytes = std::vector<unsigned char>;

std::string g_out_tape_mode;

void capture_tape_mode(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_tape_mode += buf;
}

constexpr int kSoftware = 1, kHardware = 2;
constexpr int kBlock = 65536;
constexpr uint32_t kEncryptable = 0x4;
constexpr uint32_t kScsiOpen = 0x200, kTapeOpen = 0x300;

uint32_t be32_tape_mode(const std::string &b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 |
           uint32_t(uint8_t(b[at + 2])) << 8 | uint8_t(b[at + 3]);
}

// The requests of codes the client sent through relay: its side of the
// record, cut into messages by their record marks (a last-fragment bit and
// a length); a message's code is the fourth word of its header.
int requests(const kd_test::NdmpRelay &relay, std::initializer_list<uint32_t> codes)
{
    std::istringstream dump(relay.text2pcap_dump());
    std::string line, stream;
    bool client = false;
    while (std::getline(dump, line)) {
        if (line == "I" || line == "O") {
            client = line == "I";
            continue;
        }
        if (!client) continue;
        std::istringstream bytes(line);
        std::string offset;
        bytes >> offset;
        unsigned b = 0;
        while (bytes >> std::hex >> b)
            stream.push_back(static_cast<char>(b));
    }
    int n = 0;
    std::string message;
    for (size_t at = 0; at + 4 <= stream.size();) {
        const uint32_t mark = be32_tape_mode(stream, at);
        const size_t length = mark & 0x7FFFFFFFu;
        message += stream.substr(at + 4, length);
        at += 4 + length;
        if ((mark & 0x80000000u) == 0) continue;
        if (message.size() >= 16)
            for (uint32_t code : codes)
                if (be32_tape_mode(message, 12) == code) ++n;
        message.clear();
    }
    return n;
}

// Drive 1 can encrypt and holds an encryptable tape; drive 2 can encrypt
// and holds a plain tape; drive 3 cannot encrypt. The NDMP host "ndmphost"
// is kdndmpd, whose devices tape1 to tape3 they are.
class NdmpTapeMode : public kd_test::NdmpdDevices
{
  protected:
    void SetUp() override
    {
        drive_extra = RVD_FLAG_HW_ENCRYPT;
        tape_media = kEncryptable;
        NdmpdDevices::SetUp();
        if (HasFatalFailure()) return;
        int err = 0;
        qob_object *lib = nullptr;
        ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "vlib", &lib, &err)) << err;
        drives = {drive_dir};
        for (int dte = 2; dte <= 3; ++dte) {
            const std::string dir = root + "/vdrive" + std::to_string(dte);
            const uint32_t flags = dte == 2 ? RVD_FLAG_HW_ENCRYPT : 0;
            EXPECT_NE(kd_test::attached_device(me, "vdrive" + std::to_string(dte),
                                               QDE_KIND_TAPE | RVD_FLAG_VIRTUAL | flags, dir,
                                               reinterpret_cast<qde_device *>(lib), dte),
                      nullptr);
            const std::string tape = "T" + std::to_string(dte);
            EXPECT_TRUE(rvt__make_tape((lib_dir + "/" + tape).c_str(), 10, 0, &err)) << err;
            EXPECT_TRUE(rvt__write_tape_name(lib_dir.c_str(), dte, tape.c_str(), &err)) << err;
            drives.push_back(dir);
        }
        qob__free(lib);
        if (HasFailure()) return;
        qsd__init();
        ev__init();
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        // This process as a program of the host: its NDMP login is a token
        // of its service daemon.
        cvu_host_id id{};
        id.host = id.admin = me;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_data("me", nullptr, "me", nullptr, &err)) << err;
        up = true;
        start();
        if (HasFatalFailure()) return;
        ndmphost = create_object<qho_host>(
            QOB_TYPE_HOST, "ndmphost",
            [&](qho_host *r) {
                kd_test::fill_ndmp_host(r, QHO_ACCESS_KD, server.port(), "backup", "right-pw");
            },
            nullptr);
        ASSERT_NE(ndmphost, nullptr);
        for (int i = 1; i <= 3; ++i)
            ASSERT_NE(kd_test::attached_device(ndmphost->header.uuid, "tape" + std::to_string(i),
                                               QDE_KIND_TAPE, drives[size_t(i - 1)], nullptr, 0),
                      nullptr);
        qtarndmp__reset_session();
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        cvtermio_set_vprintf_func(capture_tape_mode);
        g_out_tape_mode.clear();
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        if (up) {
            end_session();
            kd::qtar::archive_state() = kd::qtar::ArchiveState{};
            qnp__term();
            ev__term();
            qsd__term();
        }
        NdmpdDevices::TearDown();
        relays.clear();
    }

    // The session's archive device is tape n, its mover the connection
    // behind it (through a relay of its own), writing with encryption kind
    // (0 none).
    qtarndmp_session *session(int n, int kind)
    {
        relays.push_back(std::make_unique<kd_test::NdmpRelay>(server.port()));
        ndmphost->ndmp_port = static_cast<uint32_t>(relays.back()->port());
        int err = 0;
        EXPECT_TRUE(qob__local_update(QOB_TYPE_HOST, &ndmphost->header, nullptr, &err)) << err;
        qtarndmp_session *s = qtarndmp__session();
        s->device_handle =
            wst__open(nullptr, ("ndmphost:" + drives[size_t(n - 1)]).c_str(), O_RDWR, &err);
        EXPECT_GE(s->device_handle, 0) << std::hex << err << "\n" << inst.log();
        void *behind = nullptr;
        EXPECT_TRUE(wst__get_phantom_open_data(s->device_handle, &behind, &err)) << err;
        s->mover = static_cast<qnp_connection *>(behind);
        qob_object *o = nullptr;
        EXPECT_TRUE(
            qob__fetch_by_name(QOB_TYPE_DEVICE, ("tape" + std::to_string(n)).c_str(), &o, &err));
        auto *d = reinterpret_cast<qde_device *>(o);
        s->device = d;
        s->attachment = d != nullptr ? d->attachments : nullptr;
        for (int i = 0; i < WST_KEY_SIZE; ++i)
            s->hw_key[i] = static_cast<unsigned char>(3 * i + 1);
        kd::qtar::archive_state().encryption_kind = kind;
        return s;
    }
    // Closes the device and frees what session() made.
    void end_session()
    {
        qtarndmp_session *s = qtarndmp__session();
        int err = 0;
        if (s->device_handle >= 0) wst__close(s->device_handle, &err);
        if (s->device != nullptr) qob__free(const_cast<qob_object *>(&s->device->header));
        qtarndmp__reset_session();
    }
    // The opens the current session sent.
    int opens() const { return requests(*relays.back(), {kTapeOpen, kScsiOpen}); }
    std::string server_log() const { return inst.log() + "\nmover:\n" + mover_log(); }

    int handle() const { return qtarndmp__session()->device_handle; }
    void rewind() { ASSERT_EQ(raw(handle(), WST_RAW_NONE, {0x01}), 0); }
    int write_block(const Bytes &b)
    {
        return raw(handle(), WST_RAW_OUT, {0x0A, 0, 1, 0, 0}, const_cast<unsigned char *>(b.data()),
                   kBlock);
    }
    Bytes read_block()
    {
        Bytes b(kBlock);
        EXPECT_EQ(raw(handle(), WST_RAW_IN, {0x08, 0, 1, 0, 0}, b.data(), kBlock), 0);
        return b;
    }
    static int raw(int h, int dir, const Bytes &cdb, void *buf = nullptr, int count = 0)
    {
        return kd_test::raw_command(h, dir, cdb, buf, count, nullptr);
    }

    bool up = false;
    std::vector<std::string> drives;
    qho_host *ndmphost = nullptr;
    std::vector<std::unique_ptr<kd_test::NdmpRelay>> relays;
};

// What the mover writes is enciphered by the drive; what kdtar reads in SCSI
// mode is not deciphered; reading in TAPE mode deciphers it again. Without
// hardware encryption the drive is left as it is.
TEST_F(NdmpTapeMode, TheDriveEnciphersWhileInTapeMode)
{
    Bytes data(kBlock);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);
    for (int kind : {kHardware, kSoftware}) {
        SCOPED_TRACE(kind);
        session(1, kind);
        ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_TAPE_WRITE), 0) << g_out_tape_mode;
        rewind();
        ASSERT_EQ(write_block(data), 0);
        ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out_tape_mode;
        rewind();
        if (kind == kHardware)
            EXPECT_NE(read_block(), data);
        else
            EXPECT_EQ(read_block(), data);
        ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_TAPE_READ), 0) << g_out_tape_mode;
        rewind();
        EXPECT_EQ(read_block(), data);
        end_session();
    }
}

// Asking for SCSI mode when the device is in it already opens nothing again:
// not after the device layer's own open, not after an earlier switch. A
// switch to TAPE mode, a device closed behind kdtar's back, and a drive
// with hardware encryption each take the whole close and open again.
TEST_F(NdmpTapeMode, ASwitchToTheScsiModeTheDeviceIsInOpensNothing)
{
    Bytes data(kBlock);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 5 + 3);
    qtarndmp_session *s = session(2, kSoftware);
    const int first = opens();
    ASSERT_EQ(first, 1) << server_log();
    const struct {
        int state, more;
    } steps[] = {
        {QNP_DEV_SCSI, 0},      {QNP_DEV_TAPE_WRITE, 0}, {QNP_DEV_SCSI, 1}, {QNP_DEV_SCSI, 0},
        {QNP_DEV_TAPE_READ, 1}, {QNP_DEV_SCSI, 1},       {QNP_DEV_SCSI, 0},
    };
    rewind();
    ASSERT_EQ(write_block(data), 0);
    int expected = first;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(qtarndmp__set_tape_mode(steps[i].state), 0) << g_out_tape_mode;
        expected += steps[i].more;
        EXPECT_EQ(opens(), expected) << server_log();
    }
    rewind();
    EXPECT_EQ(read_block(), data);

    int err = 0;
    ASSERT_TRUE(qnp__set_device_state(s->mover, QNP_DEV_CLOSED, s->device, s->attachment, &err));
    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out_tape_mode;
    EXPECT_EQ(opens(), expected + 1) << server_log();
    rewind();
    EXPECT_EQ(read_block(), data);
    end_session();

    session(1, kHardware);
    const int before = opens();
    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out_tape_mode;
    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out_tape_mode;
    EXPECT_EQ(opens(), before + 2) << server_log();
}

// A drive that cannot switch its encryption ends the session with 45.
TEST_F(NdmpTapeMode, ADriveThatCannotSwitchEncryptionGives45)
{
    const struct {
        int tape, state, status;
        const char *said;
    } cases[] = {
        {2, QNP_DEV_TAPE_WRITE, 45,
         "can't enable hardware encryption - drive does not support hardware encryption"},
        {2, QNP_DEV_SCSI, 0, ""},
        {3, QNP_DEV_TAPE_READ, 45,
         "can't enable hardware encryption - drive does not support hardware encryption"},
        {3, QNP_DEV_SCSI, 45,
         "can't disable hardware encryption - drive does not support hardware encryption"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tape) + " " + std::to_string(c.state));
        g_out_tape_mode.clear();
        session(c.tape, kHardware);
        EXPECT_EQ(qtarndmp__set_tape_mode(c.state), c.status) << g_out_tape_mode;
        EXPECT_NE(g_out_tape_mode.find(c.said), std::string::npos) << g_out_tape_mode;
        end_session();
    }
}

} // namespace
