// Reservations, holder lists, the serving checks and backup-dates requests
// against the real service daemon, and the local twins on their own. The
// daemon keeps an installation of its own; this process reaches it either as
// a plain client of another host or as its host's program proven by the
// host's certificate.
#include "core/messaging/service_daemon_requests.h"
#include "core/config/configuration.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/testsupport/raw_peer.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/testsupport/proven_serviced.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

const char kHost[] = "11111111-1111-1111-1111-111111111111";
const char kRequestsDrive[] = "33333333-3333-3333-3333-333333333333";
const char kFree[] = "44444444-4444-4444-4444-444444444444";
const char kHundredResource[] = "22222222-2222-2222-2222-222222222222";
constexpr int kOwnComponent = 5;
constexpr int kRobot = 20;

uu_uuid requests_uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

void register_client(int *err)
{
    cvu_host_id id{};
    id.host = requests_uuid(kHost);
    id.admin = id.host;
    cvu__register_host_id(nullptr, err);
    cvu__register_host_id(&id, err);
    pr__register_component(kOwnComponent, err);
}

// Connects the shared connection to the daemon at port.
int share(int port, int *err)
{
    static ndaddr a;
    nd__init_loopback(&a, ND_FAMILY_INET);
    nd__set_port_number(&a, port, err);
    static const cvd_cdesc d{CVD_CDESC_ADDRESS, &a, nullptr};
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&d, 0, &h, err)) return 0;
    cvu__register_shared_conn(h);
    return 1;
}

void unshare()
{
    int err = 0;
    cvd_bhandle *h = cvu__get_shared_conn_int();
    if (h != nullptr) qsd__disconnect(h, &err);
    cvu__register_shared_conn(nullptr);
}

int count(const qsd_res *list)
{
    int n = 0;
    for (; list != nullptr; list = list->next)
        ++n;
    return n;
}

// Sends a raw request of length on the shared handle; returns the STATUS
// code (0 for any other reply).
int raw(int message, int length, const unsigned char *body)
{
    cvd_bhandle *h = cvu__get_shared_conn_int();
    ns_header header{
        CVD_MODULE_QSD, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
    int err = 0, code = 0;
    if (!cvd__sar(h->conn, &header, body, &err)) return err;
    cvd__error_response(h->conn, &code);
    return code;
}

// Installs the component stand-in under the program name in the
// installation at root.
void install_standin(const std::string &root, const std::string &name)
{
    mkdir((root + "/bin").c_str(), 0700);
    ASSERT_EQ(symlink(KD_COMPONENT_STANDIN, (root + "/bin/" + name).c_str()), 0) << name;
}

} // namespace

// A second client process: reserves (kind 1, resource) presenting cookie,
// then lists the holders; prints what it got.
KD_TEST_HELPER(qsd_client)
{
    qsd__init();
    int err = 0;
    register_client(&err);
    if (!share(std::atoi(argv[0]), &err)) return 3;
    uu_uuid r = requests_uuid(argv[1]);
    uint32_t cookie = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    qsd_res *holders = nullptr;
    int ok = qsd__reserve(QSD_RES_DEVICE, &r, &cookie, &holders, &err);
    std::printf("reserve %d 0x%x\n", ok, err);
    for (qsd_res *h = holders; h != nullptr; h = h->next)
        std::printf("holder %d %u\n", h->pid, h->cookie);
    qsd__free_res(&holders);
    qsd_res *listed = nullptr;
    if (ok && qsd__inq_reserved(QSD_RES_DEVICE, &r, &listed, &err))
        std::printf("listed %d\n", count(listed));
    qsd__free_res(&listed);
    unshare();
    qsd__term();
    return 0;
}

// The daemon as this host's administrative server (unless a test says
// otherwise), this process a plain client without certificate, so without
// the rights of a proven host.
class QsdDaemon : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer daemon;
    int port = 0;
    bool started = false;

    void SetUp() override { ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst)); }
    void start(const std::vector<std::string> &env = {})
    {
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst, {"-d"}, env))
            << kd_test::serviced_log(inst);
        port = daemon.port();
        qsd__init();
        started = true;
        int err = 0;
        register_client(&err);
        ASSERT_TRUE(share(port, &err)) << std::hex << err;
    }
    // The installation's host names another host as its administrative
    // server.
    void not_the_admin_server()
    {
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id.host, kFree, &err));
        ASSERT_TRUE(uu__from_string(&id.admin, "55555555-5555-5555-5555-555555555555", &err));
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        cvcf__term();
    }
    void TearDown() override
    {
        if (HasFailure())
            std::fprintf(stderr, "kdserviced:\n%s\n", kd_test::serviced_log(inst).c_str());
        if (!started) return;
        unshare();
        qsd__term();
    }

    std::string client(const char *resource, uint32_t cookie)
    {
        auto r = kd_test::run_helper("qsd_client",
                                     {std::to_string(port), resource, std::to_string(cookie)});
        EXPECT_TRUE(r.finished && kd_test::exited_with(r.status, 0)) << r.output;
        return r.output;
    }
    // RESERVE_RES of the resource by a raw peer presenting cookie: the
    // STATUS code, or 0 with the reply.
    static int reserve(kd_test::RawPeer *p, const uu_uuid &resource, uint32_t cookie,
                       kd_test::RawMessage *m)
    {
        kd_test::Bytes b(QSD_RESERVE_REQ_LEN - NS_HEADER_SIZE, 0);
        b[QSD_RESERVE_KIND_AT] = QSD_RES_DEVICE;
        uu_uuid net{};
        uu__to_network(&resource, &net);
        std::memcpy(b.data() + QSD_RESERVE_RESOURCE_AT, &net, sizeof net);
        kd_test::put_word(b, QSD_RESERVE_COOKIE_AT, cookie);
        return p->status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, b, 0, m);
    }
};

TEST_F(QsdDaemon, CookiesShareAndRefuseAReservation)
{
    start();
    uu_uuid drive = requests_uuid(kRequestsDrive);
    uint32_t cookie = 0;
    int err = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err)) << std::hex << err;
    ASSERT_NE(cookie, 0u);
    const std::string me = "holder " + std::to_string(pr__getpid()) + " 0\n";

    // Without a cookie: refused, with this process as the holder and no
    // cookie shown.
    EXPECT_EQ(client(kRequestsDrive, 0), "reserve 0 0x2000a609\n" + me);
    // With the cookie: shared, both listed (the client's share goes with
    // its connection).
    EXPECT_EQ(client(kRequestsDrive, cookie), "reserve 1 0x0\nlisted 2\n");
    EXPECT_EQ(client(kRequestsDrive, cookie + 1), "reserve 0 0x2000a614\n");
    EXPECT_EQ(client(kFree, cookie), "reserve 0 0x2000a614\n");

    uint32_t again = cookie;
    EXPECT_FALSE(qsd__reserve(QSD_RES_DEVICE, &drive, &again, nullptr, &err));
    EXPECT_EQ(err, QSD_ERR_ALREADY_RESERVED);
    again = 0;
    EXPECT_FALSE(qsd__reserve(QSD_RES_DEVICE, &drive, &again, nullptr, &err));
    EXPECT_EQ(err, QSD_ERR_IN_USE);

    uint32_t found = 0;
    EXPECT_TRUE(qsd__find_cookie(QSD_RES_DEVICE, &drive, &found, &err));
    EXPECT_EQ(found, cookie);
    EXPECT_TRUE(qsd__release(QSD_RES_DEVICE, &drive, &err)) << std::hex << err;
    EXPECT_FALSE(qsd__any_reservations());
}

// A hundred processes (raw peers, each naming its own process id) share
// one reservation by its cookie; this client reads the holders from three
// replies.
TEST_F(QsdDaemon, AHundredHoldersArriveInThreeReplies)
{
    start();
    uu_uuid r = requests_uuid(kHundredResource);
    std::vector<std::unique_ptr<kd_test::RawPeer>> holders;
    uint32_t cookie = 0;
    for (uint32_t pid = 1000; pid < 1100; ++pid) {
        holders.push_back(std::make_unique<kd_test::RawPeer>());
        kd_test::RawPeer *p = holders.back().get();
        ASSERT_TRUE(p->connect(port) && p->handshake("root", pid)) << pid;
        kd_test::RawMessage m;
        ASSERT_EQ(reserve(p, r, cookie, &m), 0) << pid;
        ASSERT_EQ(m.body[QSD_RESERVE_RES_IN_USE_AT], 0) << pid;
        if (cookie == 0) cookie = kd_test::word_at(m.body, QSD_RESERVE_RES_COOKIE_AT);
    }

    cvd_bhandle *h = cvu__get_shared_conn_int();
    unsigned char body[32] = {};
    body[QSD_INQ_KIND_AT] = QSD_RES_DEVICE;
    uu_uuid net{};
    uu__to_network(&r, &net);
    std::memcpy(body + QSD_INQ_RESOURCE_AT, &net, sizeof net);
    ASSERT_EQ(raw(QSD__INQ_RESERVED_REQ_MT, QSD_INQ_RESERVED_REQ_LEN, body), 0);
    // The first reply answers INQ_RESERVED, the others ENUM_RESERVE.
    int reply = QSD__INQ_RESERVED_RES_MT;
    for (int expected : {44, 44, 12}) {
        const unsigned char *b = cvd__reply_body(h->conn);
        EXPECT_EQ(cvd__reply_header(h->conn)->message, reply);
        reply = QSD__ENUM_RESERVE_RES_MT;
        EXPECT_EQ(get32(b + QSD_LIST_RES_TOTAL_AT), 100u);
        EXPECT_EQ(get32(b + QSD_LIST_RES_COUNT_AT), static_cast<uint32_t>(expected));
        EXPECT_EQ(b[QSD_LIST_RES_MORE_AT], expected == 12 ? 0 : 1);
        EXPECT_EQ(cvd__reply_header(h->conn)->length,
                  static_cast<uint32_t>(QSD_LIST_RES_LEN + expected * QSD_HOLDER_LEN));
        if (expected == 12) break;
        unsigned char more[4] = {QSD_ENUM_CONTINUE, 0, 0, 0};
        ASSERT_EQ(raw(QSD__ENUM_RESERVE_REQ_MT, QSD_ENUM_REQ_LEN, more), 0);
    }

    qsd_res *list = nullptr;
    int err = 0;
    ASSERT_TRUE(qsd__inq_reserved(QSD_RES_DEVICE, &r, &list, &err)) << std::hex << err;
    ASSERT_EQ(count(list), 100);
    int pid = 1099;
    for (qsd_res *x = list; x != nullptr; x = x->next, --pid) {
        EXPECT_EQ(x->pid, pid); // newest first
        EXPECT_EQ(x->cookie, 0u);
        EXPECT_EQ(x->component, 0); // what the raw peers' IDENT says
    }
    qsd__free_res(&list);

    uint32_t none = 0;
    EXPECT_FALSE(qsd__reserve(QSD_RES_DEVICE, &r, &none, &list, &err));
    EXPECT_EQ(err, QSD_ERR_IN_USE);
    EXPECT_EQ(count(list), 100);
    qsd__free_res(&list);
}

TEST_F(QsdDaemon, ClosingAConnectionReleasesItsReservations)
{
    start();
    uu_uuid drive = requests_uuid(kRequestsDrive), other = requests_uuid(kFree);
    uint32_t cookie = 0;
    int err = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err));
    unshare();
    ASSERT_TRUE(share(port, &err));
    EXPECT_FALSE(qsd__release(QSD_RES_DEVICE, &drive, &err));
    EXPECT_EQ(err, QSD_ERR_NOT_RESERVED);
    // No entry here: the release goes out with cookie 0.
    EXPECT_FALSE(qsd__release(QSD_RES_DEVICE, &other, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_RELEASE);
    // The drive is free again once the daemon has seen the old connection
    // end (its close may still be on the way).
    bool free = false;
    for (int i = 0; i < 500 && !free; ++i) {
        qsd_res *holders = nullptr;
        ASSERT_TRUE(qsd__inq_reserved(QSD_RES_DEVICE, &drive, &holders, &err)) << std::hex << err;
        free = holders == nullptr;
        qsd__free_res(&holders);
        if (!free) usleep(10000);
    }
    ASSERT_TRUE(free);
    cookie = 0;
    EXPECT_TRUE(qsd__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err)) << std::hex << err;
}

TEST_F(QsdDaemon, BadInputAndUnprovenPeersAreRefused)
{
    start();
    uu_uuid drive = requests_uuid(kRequestsDrive), net{};
    uu__to_network(&drive, &net);
    unsigned char body[CVD_BUFFER_SIZE] = {};

    body[QSD_RELEASE_KIND_AT] = QSD_RES_NONE;
    put32(body + QSD_RELEASE_COOKIE_AT, 7);
    std::memcpy(body + QSD_RELEASE_RESOURCE_AT, &net, sizeof net);
    EXPECT_EQ(raw(QSD__RELEASE_RES_REQ_MT, QSD_RELEASE_REQ_LEN, body), QSD_ERR_BAD_RELEASE);
    body[QSD_RELEASE_KIND_AT] = QSD_RES_DEVICE;
    body[QSD_RELEASE_BY_RESOURCE_AT] = 1;
    EXPECT_EQ(raw(QSD__RELEASE_RES_REQ_MT, QSD_RELEASE_REQ_LEN, body), CVD_ERR_UNTRUSTED_HOST);

    std::memset(body, 0, sizeof body);
    body[QSD_RESERVE_KIND_AT] = QSD_RES_DEVICE;
    body[QSD_RESERVE_COMPONENT_AT] = 15; // a claim: the connection is component 5
    std::memcpy(body + QSD_RESERVE_RESOURCE_AT, &net, sizeof net);
    put32(body + QSD_RESERVE_PID_AT, 4242);
    EXPECT_EQ(raw(QSD__RESERVE_RES_REQ_MT, QSD_RESERVE_REQ_LEN - 1, body), CVD_ERR_MALFORMED);
    EXPECT_EQ(raw(QSD__RESERVE_RES_REQ_MT, QSD_RESERVE_REQ_LEN, body), 0);
    qsd_res *list = nullptr;
    int err = 0;
    ASSERT_TRUE(qsd__inq_reserved(QSD_RES_DEVICE, &drive, &list, &err));
    ASSERT_EQ(count(list), 1);
    EXPECT_EQ(list->component, kOwnComponent);
    EXPECT_EQ(list->pid, pr__getpid());
    qsd__free_res(&list);

    // Changes need a proven trusted host, whatever "trusted hosts" says.
    std::memset(body, 0, sizeof body);
    put32(body, 12345);
    EXPECT_EQ(raw(QSD__KILL_REQ_MT, QSD_KILL_REQ_LEN, body), CVD_ERR_UNTRUSTED_HOST);
    EXPECT_FALSE(qsd__update_bdfile(&drive, "/data", 0, 1117463400, "tok", &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(raw(QSD__INQ_NDMPD_REQ_MT, QSD_EMPTY_REQ_LEN, body), CVD_ERR_UNTRUSTED_HOST);
}

TEST_F(QsdDaemon, HostIdentityDaemonsAndChangeMask)
{
    install_standin(inst.root, "kdrobotd");
    start({"KD_STANDIN_DIR=" + dir.path()});
    // Two daemons the service daemon starts on inquiry.
    kd_test::RawPeer peer;
    ASSERT_TRUE(peer.connect(port) && peer.handshake());
    int robot_ports[2] = {};
    for (int i = 0; i < 2; ++i) {
        kd_test::Bytes b(CVD_INQ_PORT_REQ_LEN - NS_HEADER_SIZE, 0);
        b[CVD_INQ_PORT_COMPONENT_AT] = kRobot;
        b[CVD_INQ_PORT_START_AT] = 1;
        kd_test::put_text(b, CVD_INQ_PORT_QUALIFIER_AT, i == 0 ? "lib one" : "lib2");
        kd_test::RawMessage m;
        ASSERT_EQ(peer.status_of(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, b, 0, &m), 0) << i;
        robot_ports[i] = static_cast<int>(kd_test::word_at(m.body, CVD_INQ_PORT_RES_PORT_AT));
        ASSERT_GT(robot_ports[i], 0);
    }

    cvu_host_id id{}, local{};
    int err = 0;
    ASSERT_TRUE(qsd__get_host_id(cvu__get_shared_conn_int(), &id, &err)) << std::hex << err;
    cvcf__init();
    ASSERT_TRUE(cvcf__local_read_host_id(&local, &err)) << std::hex << err;
    cvcf__term();
    EXPECT_EQ(uu__compare(&id.host, &local.host), 0);
    EXPECT_EQ(uu__compare(&id.admin, &local.host), 0);
    EXPECT_EQ(id.admin_ips == nullptr ? 0 : id.admin_ips->count,
              local.admin_ips == nullptr ? 0 : local.admin_ips->count);
    EXPECT_EQ(id.cert_key_size, 0);
    cvu__free_host_id_contents(&id);
    cvu__free_host_id_contents(&local);

    tx_text_list *daemons = nullptr;
    ASSERT_TRUE(qsd__inq_daemons(cvu__get_shared_conn_int(), &daemons, &err)) << std::hex << err;
    ASSERT_NE(daemons, nullptr);
    ASSERT_EQ(daemons->count, 3);
    EXPECT_EQ(std::string(daemons->entries[0]), "10 " + std::to_string(daemon.pid()) + " \"\" 400");
    std::vector<std::string> rest{daemons->entries[1], daemons->entries[2]};
    tx__free_text_list(&daemons);
    for (int i = 0; i < 2; ++i) {
        const std::string expected = "20 [0-9]+ " + std::string(i == 0 ? "\"lib one\"" : "lib2") +
                                     " " + std::to_string(robot_ports[i]);
        EXPECT_TRUE(std::regex_match(rest[0], std::regex(expected)) ||
                    std::regex_match(rest[1], std::regex(expected)))
            << expected << " in " << rest[0] << " / " << rest[1];
    }

    // A changed class (13: bit 0x2000) is in the mask once.
    kd_test::Bytes w(4, 0);
    kd_test::put_word(w, 0, 13);
    ASSERT_EQ(peer.status_of(CVD_MODULE_CVD, CVD__UPDATE_CHANGED_CLASS_REQ_MT, w), 0);
    int mask = 0;
    ASSERT_TRUE(qsd__get_policy_change_mask(cvu__get_shared_conn_int(), &mask, &err));
    EXPECT_EQ(mask, 0x2000);
    ASSERT_TRUE(qsd__get_policy_change_mask(cvu__get_shared_conn_int(), &mask, &err));
    EXPECT_EQ(mask, 0);
    // Without load balancing the NDMP daemon is given no interface.
    int index = 5;
    EXPECT_TRUE(qsd__get_ifaceixd(cvu__get_shared_conn_int(), &index, &err)) << std::hex << err;
    EXPECT_EQ(index, -1);
}

TEST_F(QsdDaemon, AdministrativeRequestsNeedTheAdministrativeServer)
{
    not_the_admin_server();
    start();
    uu_uuid host = requests_uuid(kHost);
    int err = 0;
    EXPECT_FALSE(qsd__import_qix(cvu__get_shared_conn_int(), &host, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
}

// A fresh installation: its host has no identity yet, so whoever reaches
// it first may give it one, and nobody unproven may change it afterwards.
class QsdFreshHost : public QsdDaemon
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst, false));
    }
};

TEST_F(QsdFreshHost, AnUnprovenPeerGivesTheFirstIdentityOnly)
{
    start();
    cvd_bhandle *h = cvu__get_shared_conn_int();
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&id.host, kFree, &err));
    ASSERT_TRUE(uu__from_string(&id.admin, kHost, &err));
    ASSERT_TRUE(qsd__set_host_id(h, &id, &err)) << std::hex << err;
    cvu_host_id written{};
    cvcf__init();
    ASSERT_TRUE(cvcf__local_read_host_id(&written, &err)) << std::hex << err;
    cvcf__term();
    EXPECT_EQ(uu__compare(&written.host, &id.host), 0);
    EXPECT_EQ(uu__compare(&written.admin, &id.admin), 0);
    cvu__free_host_id_contents(&written);

    // Now that it has one, neither another identity nor leaving is taken.
    ASSERT_TRUE(uu__from_string(&id.host, kRequestsDrive, &err));
    EXPECT_FALSE(qsd__set_host_id(h, &id, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    cvu_host_id none{};
    EXPECT_FALSE(qsd__set_host_id(h, &none, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
}

// This process as its host's program, proven by the host's certificate, at
// the administrative server of a domain that trusts its own host; NDMP is
// served (the stand-in installed as kdndmpd is never started: no DMA calls).
class QsdProven : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        qsd__init();
        qsd_started = true;
        install_standin(inst.root, "kdndmpd");
        kd_test::TakenPorts ports;
        int ndmp = ports.take(1);
        ASSERT_GT(ndmp, 0);
        ports.release_last();
        start_daemon({"-d", "-m", std::to_string(ndmp)});
    }
    void TearDown() override
    {
        ProvenServiced::TearDown();
        if (qsd_started) qsd__term();
    }
    // The daemon's backup-dates file of a host (the one file of that name
    // in its installation), "" while there is none.
    std::string bdfile() const
    {
        for (const auto &e : std::filesystem::recursive_directory_iterator(inst.root))
            if (e.is_regular_file() && e.path().filename() == "backup-dates")
                return e.path().string();
        return "";
    }
    bool qsd_started = false;
};

TEST_F(QsdProven, ProvenTrustedPeersMayChange)
{
    unsigned char body[CVD_BUFFER_SIZE] = {};
    put32(body, 12345); // not a child of the daemon
    EXPECT_EQ(raw(QSD__KILL_REQ_MT, QSD_KILL_REQ_LEN, body), QSD_ERR_BAD_PID);
    put32(body, 0);
    EXPECT_EQ(raw(QSD__KILL_REQ_MT, QSD_KILL_REQ_LEN, body), QSD_ERR_BAD_PID);

    cvd_bhandle *h = cvu__get_shared_conn_int();
    unsigned char token[QSD_NDMP_TOKEN_SIZE] = {}, zero[QSD_NDMP_TOKEN_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(qsd__inq_ndmpd(h, token, &err)) << std::hex << err;
    EXPECT_NE(std::memcmp(token, zero, sizeof token), 0);
    EXPECT_TRUE(qsd__validate_ndmpd_auth_token(h, token, &err)) << std::hex << err;
    EXPECT_FALSE(qsd__validate_ndmpd_auth_token(h, token, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_NDMP_TOKEN);

    // The service daemon did not start this process, and it names no user.
    EXPECT_EQ(raw(QSD__REGISTER_REQ_MT, QSD_EMPTY_REQ_LEN, body), 0);
    const unsigned char *r = cvd__reply_body(h->conn);
    EXPECT_EQ(cvd__reply_header(h->conn)->message, QSD__REGISTER_RES_MT);
    EXPECT_EQ(r[QSD_REGISTER_KDSD_AT], 0);
    EXPECT_EQ(r[QSD_REGISTER_IS_PRIV_AT], 1);
    EXPECT_EQ(r[QSD_REGISTER_OS_AT], QSD_OS_UNKNOWN_PROCESS);

    // Backup dates over the wire land in the host's file.
    uu_uuid host = requests_uuid(kHost);
    ASSERT_TRUE(qsd__update_bdfile(&host, "/data", 0, 1117463400, "tok", &err)) << std::hex << err;
    const std::string file = bdfile();
    ASSERT_NE(file, "");
    // kHost is the installation's own host, whose object is named "admin".
    EXPECT_NE(file.find("/host/admin/"), std::string::npos) << file;
    EXPECT_EQ(kd_test::read_file(file), "/data  0 2005/05/30.14:30:00 UTC tok\n");
    int32_t time = 0;
    char got[QSD_BDFILE_TOKEN_SIZE];
    ASSERT_TRUE(qsd__lookup_bdfile(&host, "/data", 1, &time, got, sizeof got, &err));
    EXPECT_EQ(time, 1117463400);
    EXPECT_STREQ(got, "tok");
    ASSERT_TRUE(qsd__delete_from_bdfile(&host, "/data", 0, 1117463400, &err));
    EXPECT_EQ(kd_test::read_file(file), "");
}

TEST(QsdClient, LengthLimitsAreCheckedBeforeSending)
{
    // No shared connection: reaching the wire would fail with its error.
    qsd__init();
    uu_uuid host = requests_uuid(kHost);
    std::string long_path(1024, 'p'), long_token(64, 't');
    int32_t time = 0;
    char token[QSD_BDFILE_TOKEN_SIZE];
    int err = 0;
    EXPECT_FALSE(qsd__lookup_bdfile(&host, long_path.c_str(), 1, &time, token, sizeof token, &err));
    EXPECT_EQ(err, QSD_ERR_PATH_TOO_LONG);
    EXPECT_FALSE(qsd__update_bdfile(&host, long_path.c_str(), 0, 1, "", &err));
    EXPECT_EQ(err, QSD_ERR_PATH_TOO_LONG);
    EXPECT_FALSE(qsd__delete_from_bdfile(&host, long_path.c_str(), 0, 1, &err));
    EXPECT_EQ(err, QSD_ERR_PATH_TOO_LONG);
    EXPECT_FALSE(qsd__update_bdfile(&host, "/data", 0, 1, long_token.c_str(), &err));
    EXPECT_EQ(err, QSD_ERR_TOKEN_TOO_LONG);
    EXPECT_FALSE(qsd__set_sn(&host, std::string(32, 's').c_str(), &err));
    EXPECT_EQ(err, QSD_ERR_BAD_SERIAL);
    EXPECT_FALSE(qsd__set_sn(&host, std::string(31, 's').c_str(), &err));
    EXPECT_EQ(err, CVU_ERR_NO_SHARED_CONN);
    qsd__term();
}
