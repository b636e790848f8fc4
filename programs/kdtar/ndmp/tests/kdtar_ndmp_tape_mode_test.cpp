// The tape device behind the mover switched between TAPE and SCSI mode with
// the drive's hardware encryption: virtual drives behind the NDMP device
// server, reached through the device layer's NDMP-accessed handle, as a
// session's archive device is.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <csignal>
#include <cstdarg>
#include <cstring>

#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/ndmp_device_server.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

using kd_test::Bytes;

std::string g_out;

void capture(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out += buf;
}

constexpr int kSoftware = 1, kHardware = 2;
constexpr int kBlock = 65536;

// Drive 1 can encrypt and holds an encryptable tape; drive 2 can encrypt
// and holds a plain tape; drive 3 cannot encrypt. The NDMP device server
// "ndmphost" serves them as vtape1 to vtape3.
class NdmpTapeMode : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        qsd__init();
        ev__init();
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        const struct {
            uint32_t flags, media;
        } drives[] = {{RVD_FLAG_HW_ENCRYPT, kEncryptable}, {RVD_FLAG_HW_ENCRYPT, 0}, {0, 0}};
        std::vector<std::string> words;
        for (int i = 0; i < 3; ++i) {
            std::string dir = make_drive(i + 1, drives[i].flags);
            make_tape("VT000" + std::to_string(i + 1), 10, drives[i].media, i + 1);
            words.push_back("dev:vtape" + std::to_string(i + 1) + "=" + dir);
        }
        ASSERT_TRUE(server.start(kd_test::kNdmpDeviceServer, words));
        ASSERT_TRUE(server.wait_ready()) << server.output();
        const int port = kd_test::ndmp_test_server_port(server);
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, "ndmphost",
            [&](qho_host *r) {
                r->preferred_index = QHO_PNI_NONE;
                r->interface_index = QHO_INTERFACE_NONE;
                r->in_service = 1;
                r->access_mode = QHO_ACCESS_NDMP;
                r->ndmp_port = uint32_t(port);
                r->ndmp_user = dup("ndmp");
                r->ndmp_password = dup("ndmp");
                tx__add_to_text_list(&r->ip_names, "127.0.0.1", 0, &err);
            },
            nullptr);
        ASSERT_NE(h, nullptr);
        for (int i = 1; i <= 3; ++i)
            make_device(
                "tape" + std::to_string(i), QDE_KIND_TAPE, "vtape" + std::to_string(i), nullptr, 0,
                [](qde_device *d) { d->in_service = 1; }, &h->header.uuid);
        qtarndmp__reset_session();
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        cvtermio_set_vprintf_func(capture);
        g_out.clear();
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        end_session();
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        int err = 0;
        if (server.pid() > 0) {
            int status = 0;
            server.signal(SIGKILL);
            server.wait_exit(&status);
        }
        qnp__term();
        ev__term();
        qsd__term();
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }

    // The session's archive device is tape n, its mover the connection
    // behind it, writing with encryption kind (0 none).
    qtarndmp_session *session(int n, int kind)
    {
        qtarndmp_session *s = qtarndmp__session();
        int err = 0;
        s->device_handle =
            wst__open(nullptr, ("ndmphost:vtape" + std::to_string(n)).c_str(), O_RDWR, &err);
        EXPECT_GE(s->device_handle, 0) << std::hex << err << "\n" << server.output();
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
    static char *dup(const char *text)
    {
        size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc("test", n));
        std::memcpy(p, text, n);
        return p;
    }
    static constexpr uint32_t kEncryptable = 0x4;
    kd_test::HelperProcess server;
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
        ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_TAPE_WRITE), 0) << g_out;
        rewind();
        ASSERT_EQ(write_block(data), 0);
        ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out;
        rewind();
        if (kind == kHardware)
            EXPECT_NE(read_block(), data);
        else
            EXPECT_EQ(read_block(), data);
        ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_TAPE_READ), 0) << g_out;
        rewind();
        EXPECT_EQ(read_block(), data);
        end_session();
    }
}

// Asking for SCSI mode when the device is in it already opens nothing again:
// not after the device layer's own open, not after an earlier switch. A
// switch to TAPE mode, a device closed behind kdtar's back, and a drive
// with hardware encryption each take the whole close and open again. The
// device server names every open on its output before it answers.
TEST_F(NdmpTapeMode, ASwitchToTheScsiModeTheDeviceIsInOpensNothing)
{
    Bytes data(kBlock);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 5 + 3);
    auto opens = [&] {
        const std::string out = server.output();
        int n = 0;
        for (size_t at = out.find("open vtape"); at != std::string::npos;
             at = out.find("open vtape", at + 1))
            ++n;
        return n;
    };
    qtarndmp_session *s = session(2, kSoftware);
    const int first = opens();
    ASSERT_EQ(first, 1) << server.output();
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
        ASSERT_EQ(qtarndmp__set_tape_mode(steps[i].state), 0) << g_out;
        expected += steps[i].more;
        EXPECT_EQ(opens(), expected) << server.output();
    }
    rewind();
    EXPECT_EQ(read_block(), data);

    int err = 0;
    ASSERT_TRUE(qnp__set_device_state(s->mover, QNP_DEV_CLOSED, s->device, s->attachment, &err));
    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out;
    EXPECT_EQ(opens(), expected + 1) << server.output();
    rewind();
    EXPECT_EQ(read_block(), data);
    end_session();

    session(1, kHardware);
    const int before = opens();
    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out;
    ASSERT_EQ(qtarndmp__set_tape_mode(QNP_DEV_SCSI), 0) << g_out;
    EXPECT_EQ(opens(), before + 2) << server.output();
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
        g_out.clear();
        session(c.tape, kHardware);
        EXPECT_EQ(qtarndmp__set_tape_mode(c.state), c.status) << g_out;
        EXPECT_NE(g_out.find(c.said), std::string::npos) << g_out;
        end_session();
    }
}

} // namespace
