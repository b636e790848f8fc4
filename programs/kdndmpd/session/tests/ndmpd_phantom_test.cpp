// A drive and library of another host, reached through kdndmpd: names
// "host:raw device" opened through this process's device layer, with the
// host objects pointing at the server's port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/ndmp_host_record.h"
#include "core/testsupport/raw_commands.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "programs/testsupport/this_host_installation.h"
#include "testsupport/tcp_table.h"

namespace
{

using CdbBytes = std::vector<unsigned char>;

std::string robot_line(const std::map<int, int> &fields)
{
    std::string s = "\"vl\" \"Tervane\" \"VL-1\"";
    for (int i = 0; i < 28; ++i) {
        auto f = fields.find(i);
        s += " " + std::to_string(f != fields.end() ? f->second : 0);
    }
    return s + "\n";
}

using kd_test::within;

class NdmpdPhantom : public kd_test::NdmpdDevices
{
  protected:
    void SetUp() override
    {
        NdmpdDevices::SetUp();
        if (HasFatalFailure()) return;
        // The changer handler of this process knows the virtual library by
        // its row.
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n" + robot_line({{0, 7}, {9, 1}}));
        qsd__init();
        ev__init();
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        ASSERT_EQ(th__init(), TH_VERSION);
        // This process as a program of the host: the token comes from its
        // service daemon.
        cvu_host_id id{};
        id.host = id.admin = me;
        int err = 0;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_data("me", nullptr, "me", nullptr, &err)) << err;
        start({}, {"KDRVLMOVESLEEP=0"});
    }
    void TearDown() override
    {
        th__term();
        qnp__term();
        ev__term();
        qsd__term();
        NdmpdDevices::TearDown();
    }

    // A host running this product, its NDMP server at the server's port
    // (port, when given);
    // with devices, its tape drive and library are attached as "tape" and
    // "lib".
    qho_host *ndmp_host(const std::string &name, bool devices = true, int port = 0)
    {
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *r) {
                // A host of this product: the login is the token its
                // service daemon issues.
                kd_test::fill_ndmp_host(r, QHO_ACCESS_KD, port != 0 ? port : server.port(),
                                        "backup", "right-pw");
            },
            nullptr);
        EXPECT_NE(h, nullptr);
        if (h == nullptr || !devices) return h;
        EXPECT_NE(kd_test::attached_device(h->header.uuid, name + "-tape", QDE_KIND_TAPE, drive_dir,
                                           nullptr, 0),
                  nullptr);
        EXPECT_NE(kd_test::attached_device(h->header.uuid, name + "-lib", QDE_KIND_LIBRARY, lib_dir,
                                           nullptr, 0),
                  nullptr);
        return h;
    }
    std::string tape(const std::string &host) const { return host + ":" + drive_dir; }
    std::string library(const std::string &host) const { return host + ":" + lib_dir; }

    // The NDMP sessions of the server on port: its connections there.
    static int sessions(int port)
    {
        int n = 0;
        for (const kd_test::TcpSocket &t : kd_test::tcp_sockets())
            if (t.state == "01" && t.local_port == port) ++n;
        return n;
    }
    int sessions() const { return sessions(server.port()); }
    static bool sessions_reach(int port, int n)
    {
        return within(std::chrono::seconds(20), [&] { return sessions(port) == n; });
    }
    bool sessions_reach(int n) const { return sessions_reach(server.port(), n); }

    static int open(const std::string &name, int flags = O_RDWR)
    {
        int err = 0;
        int h = wst__open(nullptr, name.c_str(), flags, &err);
        EXPECT_GE(h, 0) << std::hex << err;
        return h;
    }
    static int raw(int h, int dir, const CdbBytes &cdb, void *buf = nullptr, int count = 0,
                   wst_status *st_out = nullptr)
    {
        return kd_test::raw_command(h, dir, cdb, buf, count, st_out);
    }
    static int write_block(int h, const CdbBytes &b)
    {
        int n = int(b.size());
        return raw(h, WST_RAW_OUT, {0x0A, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                   const_cast<unsigned char *>(b.data()), n);
    }
    static int read_block(int h, CdbBytes &b, int n)
    {
        b.assign(size_t(n), 0);
        return raw(h, WST_RAW_IN, {0x08, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)},
                   b.data(), n);
    }
};

TEST_F(NdmpdPhantom, TapeWritesFilemarkRewindsAndReadsBack)
{
    ndmp_host("hostA");
    int err = 0;
    int h = open(tape("hostA"));
    ASSERT_GE(h, 0) << inst.log();
    int type = 0;
    ASSERT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_PHANTOM);
    char host[128], attach[32], device[128];
    int target = 0, lun = 0;
    ASSERT_TRUE(
        qnp__wst_get_config(tape("hostA").c_str(), 0, host, attach, device, &target, &lun, &err));
    EXPECT_STREQ(device, "Keldrin NDMP-accessed device");
    EXPECT_EQ(target, -1);
    EXPECT_EQ(sessions(), 1);

    CdbBytes one(65536), two(65536);
    for (size_t i = 0; i < one.size(); ++i) {
        one[i] = uint8_t(i * 7);
        two[i] = uint8_t(255 - i % 251);
    }
    ASSERT_EQ(write_block(h, one), 0);
    ASSERT_EQ(write_block(h, two), 0);
    ASSERT_EQ(raw(h, WST_RAW_NONE, {0x10, 0, 0, 0, 1}), 0); // filemark
    ASSERT_EQ(raw(h, WST_RAW_NONE, {0x01}), 0);             // rewind
    CdbBytes back;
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
    EXPECT_TRUE(sessions_reach(0)) << sessions();
}

TEST_F(NdmpdPhantom, LibraryOpensWithTheChangerHandlerAndMovesATape)
{
    ndmp_host("hostA");
    int err = 0;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err));
    th_open_request req{};
    const std::string name = library("hostA");
    req.name = name.c_str();
    int o1 = 0, o2 = 0, o3 = 0;
    int h = th__open(&req, &o1, &o2, &o3, 0, &err);
    ASSERT_GE(h, 0) << std::hex << err << "\n" << inst.log();
    EXPECT_EQ(sessions(), 1);
    ASSERT_TRUE(th__send_voltag(h, 1, TH_STORAGE, 3, "VT0003", 10, 0, &err)) << std::hex << err;
    ASSERT_TRUE(th__move(h, 1, TH_STORAGE, 3, TH_DATA_TRANSFER, 1, &err)) << std::hex << err;
    th_element_status es{};
    int code = -1;
    ASSERT_TRUE(th__sense_element(h, TH_DATA_TRANSFER, 1, &es, &code, &err)) << std::hex << err;
    EXPECT_TRUE(es.flags & TH_EL_FULL);
    EXPECT_STREQ(es.voltag, "VT0003");
    ASSERT_TRUE(th__close(h, &err)) << std::hex << err;
}

TEST_F(NdmpdPhantom, RetainedConnectionsServeTheNextOpenAndOnlyOneIsKept)
{
    // A server started with -p serves one session at a time: hostB has its
    // own.
    kd_test::NdmpdServer other;
    ASSERT_TRUE(other.start(KDNDMPD_PROGRAM, inst, {}, {"KDRVLMOVESLEEP=0"})) << other.output();
    ndmp_host("hostA");
    ndmp_host("hostB", true, other.port());
    int err = 0;
    ASSERT_TRUE(qnp__dev_retain_connection(1, &err));
    int a = open(tape("hostA"));
    ASSERT_GE(a, 0);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    EXPECT_EQ(sessions(), 1);
    // The next open takes it: no second connection.
    a = open(tape("hostA"));
    ASSERT_GE(a, 0);
    EXPECT_EQ(sessions(), 1);

    int b = open(library("hostB"));
    ASSERT_GE(b, 0) << inst.log();
    EXPECT_EQ(sessions(other.port()), 1);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    EXPECT_FALSE(wst__close(b, &err));
    EXPECT_EQ(err, QNP_ERR_RETAIN_BUSY) << std::hex << err;
    // Clearing the flag lets the kept one go.
    ASSERT_TRUE(qnp__dev_retain_connection(0, &err)) << std::hex << err;
    EXPECT_TRUE(sessions_reach(0)) << sessions();
    EXPECT_TRUE(sessions_reach(other.port(), 0)) << sessions(other.port());
}

// A drive gone for a moment refuses the open that takes the retained
// connection; the connection (with whatever its mover holds) stays kept for
// the open after it.
TEST_F(NdmpdPhantom, ARefusedOpenLeavesTheRetainedConnectionKept)
{
    ndmp_host("hostA");
    int err = 0;
    ASSERT_TRUE(qnp__dev_retain_connection(1, &err));
    int a = open(tape("hostA"));
    ASSERT_GE(a, 0);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    // The library's directory holds the drive's state.
    const std::string away = lib_dir + ".away";
    ASSERT_EQ(rename(lib_dir.c_str(), away.c_str()), 0);
    EXPECT_LT(wst__open(nullptr, tape("hostA").c_str(), O_RDWR, &err), 0);
    ASSERT_EQ(rename(away.c_str(), lib_dir.c_str()), 0);
    a = open(tape("hostA"));
    ASSERT_GE(a, 0) << inst.log();
    EXPECT_EQ(sessions(), 1);
    ASSERT_TRUE(wst__close(a, &err)) << std::hex << err;
    ASSERT_TRUE(qnp__dev_retain_connection(0, &err)) << std::hex << err;
    EXPECT_TRUE(sessions_reach(0)) << sessions();
}

TEST_F(NdmpdPhantom, OpenFailsOverToAHostThatAnswersAndChecksTheSerial)
{
    qho_host *a = ndmp_host("hostA", false);
    ASSERT_NE(a, nullptr);
    // An in-service host nobody answers for, attached first.
    qho_host *dead = ndmp_host("dead", false, 1); // nothing listens there
    ASSERT_NE(dead, nullptr);
    int err = 0;
    ASSERT_NE(kd_test::attached_device(
                  dead->header.uuid, "both", QDE_KIND_TAPE, "nrst9", nullptr, 0,
                  [&](qde_device *d) {
                      qde__add_attachment(d, &a->header.uuid, drive_dir.c_str(), nullptr, &err);
                      std::snprintf(d->serial, sizeof d->serial, "WRONG");
                  }),
              nullptr);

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
    EXPECT_EQ(ref.attachment->raw_name, drive_dir);
    ASSERT_TRUE(wst__close(h, &err)) << std::hex << err;
    qnp__free_device_ref(&ref);
}

} // namespace
