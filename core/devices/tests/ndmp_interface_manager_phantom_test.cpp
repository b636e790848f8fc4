// Phantom devices end to end: "host:raw device" names opened through the
// device layer reach a virtual tape and library behind an NDMP server
// (the NDMP device server, which runs the device layer in its own process).
#include "core/devices/changer_handler.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/ndmp_device_server.h"
#include "core/util/tools.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"

#include <csignal>
#include <cstring>
#include <map>
#include <sstream>
#include <unistd.h>

namespace
{

using kd_test::Bytes;

std::string robot_line(const std::map<int, int> &fields)
{
    std::string s = "\"vl\" \"Tervane\" \"VL-1\"";
    for (int i = 0; i < 28; ++i) {
        auto f = fields.find(i);
        s += " " + std::to_string(f != fields.end() ? f->second : 0);
    }
    return s + "\n";
}

class QnpPhantom : public kd_test::VirtualDevices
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
        drive = make_drive(1, 0, "DRIVE-ONE");
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n" + robot_line({{0, 7}, {9, 1}}));
        setenv("KDRVLMOVESLEEP", "0", 1);
        make_tape("VT0001", 10);
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        ASSERT_EQ(th__init(), TH_VERSION);
    }
    void TearDown() override
    {
        th__term();
        qnp__term();
        for (kd_test::HelperProcess *s : {&server_a, &server_b}) {
            if (s->pid() > 0) {
                int status = 0;
                s->signal(SIGKILL);
                s->wait_exit(&status);
            }
        }
        unsetenv("KDRVLMOVESLEEP");
        ev__term();
        qsd__term();
        int err = 0;
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }

    // An NDMP device server as host name, its devices vtape0 (the drive) and
    // vlib0 (the library) attached to it under those names.
    void serve(kd_test::HelperProcess &s, const std::string &name,
               std::vector<std::string> words = {}, const char *helper = kd_test::kNdmpDeviceServer)
    {
        words.push_back("dev:vtape0=" + drive);
        words.push_back("dev:vlib0=" + lib_dir);
        ASSERT_TRUE(s.start(helper, words));
        ASSERT_TRUE(s.wait_ready()) << s.output();
        int port = kd_test::ndmp_test_server_port(s);
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *r) {
                int err = 0;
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
        make_device(name + "-tape", QDE_KIND_TAPE, "vtape0", nullptr, 0, nullptr, &h->header.uuid);
        make_device(name + "-lib", QDE_KIND_LIBRARY, "vlib0", nullptr, 0, nullptr, &h->header.uuid);
    }
    static char *dup(const char *text)
    {
        size_t n = std::strlen(text) + 1;
        char *p = static_cast<char *>(mm__malloc("test", n));
        std::memcpy(p, text, n);
        return p;
    }
    static int count(const kd_test::HelperProcess &s, const std::string &prefix)
    {
        std::istringstream in(s.output());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }
    // The count once it reached n (requests without replies may still be on
    // their way), or the count after five seconds.
    static int count_reaching(const kd_test::HelperProcess &s, const std::string &prefix, int n)
    {
        for (int i = 0; i < 500 && count(s, prefix) < n; ++i)
            usleep(10000);
        return count(s, prefix);
    }
    static int write_block(int h, const Bytes &b)
    {
        int n = int(b.size());
        return raw(h, WST_RAW_OUT, {0x0A, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                   const_cast<unsigned char *>(b.data()), n);
    }
    static int read_block(int h, Bytes &b, int n)
    {
        b.assign(size_t(n), 0);
        return raw(h, WST_RAW_IN, {0x08, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                   b.data(), n);
    }

    std::string drive;
    kd_test::HelperProcess server_a, server_b;
};

TEST_F(QnpPhantom, TapeWritesFilemarkRewindsAndReadsBack)
{
    serve(server_a, "hostA");
    int err = 0;
    int h = open("hostA:vtape0");
    ASSERT_GE(h, 0) << server_a.output();
    int type = 0;
    ASSERT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_PHANTOM);
    char host[128], attach[32], device[128];
    int target = 0, lun = 0;
    ASSERT_TRUE(qnp__wst_get_config("hostA:vtape0", 0, host, attach, device, &target, &lun, &err));
    EXPECT_STREQ(device, "Keldrin NDMP-accessed device");
    EXPECT_EQ(target, -1);
    // A drive opens as a tape for writing.
    EXPECT_EQ(count(server_a, "open vtape0 mode"), 1);

    Bytes one(65536), two(65536);
    for (size_t i = 0; i < one.size(); ++i) {
        one[i] = uint8_t(i * 7);
        two[i] = uint8_t(255 - i % 251);
    }
    ASSERT_EQ(write_block(h, one), 0);
    ASSERT_EQ(write_block(h, two), 0);
    ASSERT_EQ(raw(h, WST_RAW_NONE, {0x10, 0, 0, 0, 1}), 0); // filemark
    ASSERT_EQ(raw(h, WST_RAW_NONE, {0x01}), 0);             // rewind
    // The test server says Linux, whose rewind needs the tape control too.
    EXPECT_EQ(count(server_a, "mtio rewind"), 1);
    Bytes back;
    ASSERT_EQ(read_block(h, back, 65536), 0);
    EXPECT_EQ(back, one);
    ASSERT_EQ(read_block(h, back, 65536), 0);
    EXPECT_EQ(back, two);
    // Then the filemark.
    wst_status st{};
    raw(h, WST_RAW_IN, {0x08, 0, 1, 0, 0}, back.data(), 65536, &st);
    EXPECT_TRUE(st.checks & WST_CHK_FILEMARK) << std::hex << st.code << " " << st.checks;

    // Mover and data idle: the close disconnects.
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    EXPECT_EQ(count_reaching(server_a, "request 0x902", 1), 1);
}

TEST_F(QnpPhantom, LibraryOpensWithTheChangerHandlerAndMovesATape)
{
    serve(server_a, "hostA");
    int err = 0;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err));
    th_open_request req{};
    req.name = "hostA:vlib0";
    int o1 = 0, o2 = 0, o3 = 0;
    int h = th__open(&req, &o1, &o2, &o3, 0, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    EXPECT_EQ(count(server_a, "request 0x200"), 1); // SCSI_OPEN
    ASSERT_TRUE(th__send_voltag(h, 1, TH_STORAGE, 5, "VT0005", 10, 0, &err)) << std::hex << err;
    ASSERT_TRUE(th__move(h, 1, TH_STORAGE, 5, TH_DATA_TRANSFER, 1, &err)) << std::hex << err;
    th_element_status es{};
    int code = -1;
    ASSERT_TRUE(th__sense_element(h, TH_DATA_TRANSFER, 1, &es, &code, &err)) << std::hex << err;
    EXPECT_TRUE(es.flags & TH_EL_FULL);
    EXPECT_STREQ(es.voltag, "VT0005");
    ASSERT_TRUE(th__close(h, &err)) << std::hex << err;
}

TEST_F(QnpPhantom, RetainedConnectionsServeTheNextOpenAndOnlyOneIsKept)
{
    serve(server_a, "hostA");
    serve(server_b, "hostB");
    int err = 0;
    ASSERT_TRUE(qnp__dev_retain_connection(1, &err));
    int a = open("hostA:vtape0");
    ASSERT_GE(a, 0);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    EXPECT_EQ(count(server_a, "request 0x902"), 0);
    // The next open takes it: no second connection.
    a = open("hostA:vtape0");
    ASSERT_GE(a, 0);
    EXPECT_EQ(count(server_a, "request 0x900"), 1);

    int b = open("hostB:vlib0");
    ASSERT_GE(b, 0);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    EXPECT_FALSE(wst__close(b, &err));
    EXPECT_EQ(err, QNP_ERR_RETAIN_BUSY) << std::hex << err;
    // Clearing the flag lets the kept one go.
    ASSERT_TRUE(qnp__dev_retain_connection(0, &err)) << std::hex << err;
    EXPECT_EQ(count_reaching(server_a, "request 0x902", 1), 1);
    EXPECT_EQ(count_reaching(server_b, "request 0x902", 1), 1);
}

// A drive still being loaded refuses the open that takes the retained
// connection; the connection (with whatever its mover holds) stays kept for
// the open after it.
TEST_F(QnpPhantom, ARefusedOpenLeavesTheRetainedConnectionKept)
{
    serve(server_a, "hostA");
    int err = 0;
    ASSERT_TRUE(qnp__dev_retain_connection(1, &err));
    int a = open("hostA:vtape0");
    ASSERT_GE(a, 0);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << err;
    EXPECT_LT(wst__open(nullptr, "hostA:vtape0", O_RDWR, &err), 0);
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "VT0001", &err)) << err;
    a = open("hostA:vtape0");
    ASSERT_GE(a, 0) << server_a.output();
    EXPECT_EQ(count(server_a, "request 0x900"), 1);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    ASSERT_TRUE(qnp__dev_retain_connection(0, &err)) << std::hex << err;
}

TEST_F(QnpPhantom, OddCommandRepliesFailWithoutHarm)
{
    // The plain test server answers every command block with 0xAB bytes and
    // an unknown drive behind them; or with an I/O error and short sense.
    serve(server_a, "hostA", {}, kd_test::kNdmpTestServer);
    int err = 0;
    int h = wst__open(nullptr, "hostA:vtape0", O_RDWR, &err);
    if (h >= 0) {
        Bytes b(65536);
        wst_status st{};
        raw(h, WST_RAW_IN, {0x08, 0, 1, 0, 0}, b.data(), 65536, &st);
        raw(h, WST_RAW_NONE, {0xFF}, nullptr, 0, &st);
        EXPECT_NE(st.code, 0);
        wst__close(h, &err);
    } else {
        EXPECT_NE(err, 0);
    }
}

TEST_F(QnpPhantom, OpenFailsOverToAHostThatAnswersAndChecksTheSerial)
{
    serve(server_a, "hostA", {"dev:vtape1=" + drive});
    // An in-service host nobody answers for, attached first.
    qho_host *dead = create_object<qho_host>(
        QOB_TYPE_HOST, "dead",
        [&](qho_host *r) {
            int err = 0;
            r->preferred_index = QHO_PNI_NONE;
            r->interface_index = QHO_INTERFACE_NONE;
            r->in_service = 1;
            r->access_mode = QHO_ACCESS_NDMP;
            r->ndmp_port = 1; // nothing listens there
            tx__add_to_text_list(&r->ip_names, "127.0.0.1", 0, &err);
        },
        nullptr);
    ASSERT_NE(dead, nullptr);
    qob_object *a = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "hostA", &a, &err));
    make_device(
        "both", QDE_KIND_TAPE, "nrst9", nullptr, 0,
        [&](qde_device *d) {
            qde__add_attachment(d, &a->uuid, "vtape1", nullptr, &err);
            std::snprintf(d->serial, sizeof d->serial, "WRONG");
            d->in_service = 1;
        },
        &dead->header.uuid);
    qob__free(a);

    ASSERT_EQ(qtl__init(), QTL_VERSION);
    qnp_device_ref ref{};
    qob_object *o = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "both", &o, &err));
    ref.device = reinterpret_cast<qde_device *>(o);
    // The drive says DRIVE-ONE: the check refuses it and closes it again.
    EXPECT_EQ(qnp__open(&ref, O_RDWR, &err), -1);
    EXPECT_EQ(err, QTL_ERR_BAD_SERIAL) << std::hex << err;
    EXPECT_EQ(ref.host, nullptr);

    int h = qnp__open(&ref, QNP_OPEN_NO_SN_CHECK | O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    ASSERT_NE(ref.host, nullptr);
    EXPECT_STREQ(ref.host->header.name, "hostA");
    EXPECT_STREQ(ref.attachment->raw_name, "vtape1");
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    qnp__free_device_ref(&ref);
    qtl__term();
}

} // namespace
