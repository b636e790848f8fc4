// Reservations, holder lists, the serving checks and backup-dates requests
// against a real service daemon (the core tests' service daemon helper), and the
// local twins on their own.
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "core/testsupport/service_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

const char kHost[] = "11111111-1111-1111-1111-111111111111";
const char kDrive[] = "33333333-3333-3333-3333-333333333333";
const char kFree[] = "44444444-4444-4444-4444-444444444444";
const char kHundredResource[] = "22222222-2222-2222-2222-222222222222";
constexpr int kOwnComponent = 5;

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

void register_client(int *err)
{
    cvu_host_id id{};
    id.host = uuid(kHost);
    id.admin = id.host;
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
    for (; list != nullptr; list = list->next) ++n;
    return n;
}

// Sends a raw request of length on the shared handle; returns the STATUS
// code (0 for any other reply).
int raw(int message, int length, const unsigned char *body)
{
    cvd_bhandle *h = cvu__get_shared_conn_int();
    ns_header header{CVD_MODULE_QSD, static_cast<uint8_t>(message), 0,
                     static_cast<uint32_t>(length), 0, {}};
    int err = 0, code = 0;
    if (!cvd__sar(h->conn, &header, body, &err)) return err;
    cvd__error_response(h->conn, &code);
    return code;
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
    uu_uuid r = uuid(argv[1]);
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

class QsdDaemon : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    kd_test::HelperProcess daemon;
    int port = 0;

    // mode: "admin" (the administrative server), "other", or "hundred"
    // (admin, with 100 holders of a resource made first); rights: the
    // QSD_PEER_* granted to every peer.
    void start(const std::string &mode, int rights, int trusted_hosts = 0)
    {
        std::vector<std::string> args{"qsd", "rights=" + std::to_string(rights),
                                      "bd=" + dir.path(), "15=4015:777", "51:lib one=4051:778"};
        if (mode != "admin") args.push_back("qsd-" + mode);
        if (trusted_hosts) args.push_back("trusted-hosts");
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, args));
        ASSERT_TRUE(daemon.wait_ready());
        port = kd_test::service_daemon_port(daemon);
        ASSERT_GT(port, 0);
        qsd__init();
        int err = 0;
        register_client(&err);
        ASSERT_TRUE(share(port, &err)) << std::hex << err;
    }
    void TearDown() override
    {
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
};

TEST_F(QsdDaemon, CookiesShareAndRefuseAReservation)
{
    start("admin", 0);
    uu_uuid drive = uuid(kDrive);
    uint32_t cookie = 0;
    int err = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err)) << std::hex << err;
    ASSERT_NE(cookie, 0u);
    const std::string me = "holder " + std::to_string(pr__getpid()) + " 0\n";

    // Without a cookie: refused, with this process as the holder and no
    // cookie shown.
    EXPECT_EQ(client(kDrive, 0), "reserve 0 0x2000a609\n" + me);
    // With the cookie: shared, both listed (the client's share goes with
    // its connection).
    EXPECT_EQ(client(kDrive, cookie), "reserve 1 0x0\nlisted 2\n");
    EXPECT_EQ(client(kDrive, cookie + 1), "reserve 0 0x2000a614\n");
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

TEST_F(QsdDaemon, AHundredHoldersArriveInThreeReplies)
{
    start("hundred", 0);
    uu_uuid r = uuid(kHundredResource);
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
        EXPECT_EQ(x->component, 20);
    }
    qsd__free_res(&list);

    uint32_t cookie = 0;
    EXPECT_FALSE(qsd__reserve(QSD_RES_DEVICE, &r, &cookie, &list, &err));
    EXPECT_EQ(err, QSD_ERR_IN_USE);
    EXPECT_EQ(count(list), 100);
    qsd__free_res(&list);
}

TEST_F(QsdDaemon, ClosingAConnectionReleasesItsReservations)
{
    start("admin", 0);
    uu_uuid drive = uuid(kDrive), other = uuid(kFree);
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
    // The drive is free again.
    cookie = 0;
    EXPECT_TRUE(qsd__reserve(QSD_RES_DEVICE, &drive, &cookie, nullptr, &err)) << std::hex << err;
}

TEST_F(QsdDaemon, BadInputAndUnprovenPeersAreRefused)
{
    start("admin", 0);
    uu_uuid drive = uuid(kDrive), net{};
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

    // "trusted hosts" is off, and changes still need a proven trusted host.
    std::memset(body, 0, sizeof body);
    put32(body, 12345);
    EXPECT_EQ(raw(QSD__KILL_REQ_MT, QSD_KILL_REQ_LEN, body), CVD_ERR_UNTRUSTED_HOST);
    EXPECT_FALSE(qsd__update_bdfile(&drive, "/data", 0, 1117463400, "tok", &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(raw(QSD__INQ_NDMPD_REQ_MT, QSD_EMPTY_REQ_LEN, body), CVD_ERR_UNTRUSTED_HOST);
}

TEST_F(QsdDaemon, ProvenTrustedPeersMayChange)
{
    start("admin", QSD_PEER_PROVEN_HOST | QSD_PEER_TRUSTED_HOST);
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

    // The service daemon did not start this process.
    EXPECT_EQ(raw(QSD__REGISTER_REQ_MT, QSD_EMPTY_REQ_LEN, body), 0);
    const unsigned char *r = cvd__reply_body(h->conn);
    EXPECT_EQ(cvd__reply_header(h->conn)->message, QSD__REGISTER_RES_MT);
    EXPECT_EQ(r[QSD_REGISTER_KDSD_AT], 0);
    EXPECT_EQ(r[QSD_REGISTER_IS_PRIV_AT], 0);
    EXPECT_EQ(r[QSD_REGISTER_OS_AT], QSD_OS_UNKNOWN_PROCESS);

    // Backup dates over the wire land in the host's file.
    uu_uuid host = uuid(kHost);
    ASSERT_TRUE(qsd__update_bdfile(&host, "/data", 0, 1117463400, "tok", &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(dir.path() + "/" + kHost),
              "/data  0 2005/05/30.14:30:00 UTC tok\n");
    int32_t time = 0;
    char got[QSD_BDFILE_TOKEN_SIZE];
    ASSERT_TRUE(qsd__lookup_bdfile(&host, "/data", 1, &time, got, sizeof got, &err));
    EXPECT_EQ(time, 1117463400);
    EXPECT_STREQ(got, "tok");
    ASSERT_TRUE(qsd__delete_from_bdfile(&host, "/data", 0, 1117463400, &err));
    EXPECT_EQ(kd_test::read_file(dir.path() + "/" + kHost), "");
}

TEST_F(QsdDaemon, HostIdentityDaemonsAndChangeMask)
{
    start("admin", 0);
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(qsd__get_host_id(cvu__get_shared_conn_int(), &id, &err)) << std::hex << err;
    const uu_uuid host = uuid(kHost);
    EXPECT_EQ(uu__compare(&id.host, &host), 0);
    EXPECT_EQ(uu__compare(&id.admin, &host), 0);
    ASSERT_NE(id.admin_ips, nullptr);
    ASSERT_EQ(id.admin_ips->count, 2);
    EXPECT_STREQ(id.admin_ips->entries[0], "admin.example");
    EXPECT_STREQ(id.admin_ips->entries[1], "192.0.2.7");
    EXPECT_EQ(id.cert_key_size, 0);
    cvu__free_host_id_contents(&id);
    tx_text_list *daemons = nullptr;
    ASSERT_TRUE(qsd__inq_daemons(cvu__get_shared_conn_int(), &daemons, &err)) << std::hex << err;
    ASSERT_NE(daemons, nullptr);
    ASSERT_EQ(daemons->count, 3);
    EXPECT_EQ(std::string(daemons->entries[0]), "10 " + std::to_string(daemon.pid()) + " \"\" 400");
    EXPECT_STREQ(daemons->entries[1], "51 778 \"lib one\" 4051"); // newest first
    EXPECT_STREQ(daemons->entries[2], "15 777 \"\" 4015");
    tx__free_text_list(&daemons);
    int mask = 0;
    ASSERT_TRUE(qsd__get_policy_change_mask(cvu__get_shared_conn_int(), &mask, &err));
    EXPECT_EQ(mask, 0x24);
    ASSERT_TRUE(qsd__get_policy_change_mask(cvu__get_shared_conn_int(), &mask, &err));
    EXPECT_EQ(mask, 0);
    // Without load balancing the NDMP daemon is given no interface.
    int index = 5;
    EXPECT_TRUE(qsd__get_ifaceixd(cvu__get_shared_conn_int(), &index, &err)) << std::hex << err;
    EXPECT_EQ(index, -1);
}

TEST_F(QsdDaemon, AdministrativeRequestsNeedTheAdministrativeServer)
{
    start("other", QSD_PEER_PROVEN_HOST | QSD_PEER_TRUSTED_HOST);
    uu_uuid host = uuid(kHost);
    int err = 0;
    EXPECT_FALSE(qsd__import_qix(cvu__get_shared_conn_int(), &host, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_ADMIN_SERVER);
}

TEST(QsdClient, LengthLimitsAreCheckedBeforeSending)
{
    // No shared connection: reaching the wire would fail with its error.
    qsd__init();
    uu_uuid host = uuid(kHost);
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
