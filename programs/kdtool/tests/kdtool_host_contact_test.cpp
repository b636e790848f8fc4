// Host contact and identity exchange in this process against the real
// kdserviced of the test domain (host "admin") and an address where nothing
// listens; the wait for certification and the NDMP DMA hosts list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <random>
#include <thread>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/tools/tools.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal_keep.h"
#include "programs/testsupport/kdserviced_server.h"
#include "core/testsupport/raw_peer.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scratch_dir.h"

namespace
{

class HostContact : public kd_test::KdtoolDomain
{
  protected:
    void SetUp() override
    {
        KdtoolDomain::SetUp();
        if (HasFatalFailure()) return;
        tio__init();
        qtl__init();
        qsd__init();
        qnp__init();
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err)) << std::hex << err;
        tio__set_callback(&kd_test::kTerminalKeep);
        kd::cvt::session() = kd::cvt::Session{};
        const cvu_host_id *id = nullptr;
        ASSERT_TRUE(cvu__get_host_id(&id, &err)) << std::hex << err;
        own = id->host;
        // As every command does first: the names of this host and the
        // server, which connections by address need.
        cvt__register_host_data();
        ASSERT_TRUE(kd::cvt::session().host_data_done);
        // An address of its own whose service and NDMP ports lead to a
        // socket that never listens.
        closed_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(closed_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(closed_, reinterpret_cast<sockaddr *>(&a), &len), 0);
        const std::string to = "127_0_0_1_" + std::to_string(ntohs(a.sin_port));
        for (int port : {CVD_SERVICE_DAEMON_PORT, 10000})
            setenv(("TBR_MAP_127_0_0_3_" + std::to_string(port)).c_str(), to.c_str(), 1);
    }
    void TearDown() override
    {
        int err = 0;
        tio__set_callback(nullptr);
        if (closed_ >= 0) close(closed_);
        for (qho_host *h : made)
            tx__free_text_list(&h->ip_names);
        qho__local_teardown(&err);
        qho__term();
        qnp__term();
        qsd__term();
        qtl__term();
        tio__term();
        KdtoolDomain::TearDown();
    }
    // A host record as a command would hold it (not stored).
    qho_host *record(const char *name, const uu_uuid &uuid, const char *ip, uint32_t access)
    {
        auto h = std::make_unique<qho_host>();
        h->header.type = QOB_TYPE_HOST;
        h->header.uuid = uuid;
        h->header.name = const_cast<char *>(name);
        h->access_mode = access;
        int err = 0;
        if (ip != nullptr) tx__add_to_text_list(&h->ip_names, ip, 0, &err);
        h->interface_index = QHO_INTERFACE_NONE;
        h->preferred_index = QHO_PNI_NONE;
        made.push_back(h.get());
        hosts.push_back(std::move(h));
        return made.back();
    }
    static uu_uuid fresh(unsigned char b)
    {
        uu_uuid u{};
        u.time_low = b;
        u.bytes[7] = 0x42;
        return u;
    }

    std::string output;
    std::function<void(const std::string &)> on_output;
    kd_test::TerminalKeepScope keep{{.output = &output, .on_output = &on_output}};
    uu_uuid own{};
    std::vector<std::unique_ptr<qho_host>> hosts;
    std::vector<qho_host *> made;

  private:
    int closed_ = -1;
};

TEST_F(HostContact, ReachingAHost)
{
    qho_host *self = record("admin", own, "127.0.0.1", QHO_ACCESS_KD);
    qho_host *closed = record("closed", fresh(1), "127.0.0.3", QHO_ACCESS_KD);
    struct Case {
        qho_host *host;
        int operation;
        int flags;
        int result;
        int flags_out;
        std::string output; // the start of what was printed
    } cases[] = {
        {self, CVT_CONTACT_CONNECT, CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_PROGRESS, 1,
         0,
         "Info: checking KD service availability on admin.\n"
         "Info: KD services are available on admin.\n"},
        {self, CVT_CONTACT_RELOAD, CVT_CONTACT_REPORT | CVT_CONTACT_KD, 1, 0, ""},
        {closed, CVT_CONTACT_CONNECT, CVT_CONTACT_REPORT | CVT_CONTACT_KD, 0, 0,
         "Error: can't connect to KD host closed - "},
        {closed, CVT_CONTACT_GET_ID, CVT_CONTACT_REPORT | CVT_CONTACT_WARN | CVT_CONTACT_KD, 0, 0,
         "Warning: can't connect to KD host closed - "},
        {closed, CVT_CONTACT_GET_ID, CVT_CONTACT_KD | CVT_CONTACT_NDMP, 0, 0, ""},
        // Nothing answers over NDMP either: the service daemon's error.
        {closed, CVT_CONTACT_CONNECT,
         CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_NDMP | CVT_CONTACT_PROGRESS, 0, 0,
         "Info: checking KD service availability on closed.\n"
         "Info: checking NDMP service availability on closed.\n"
         "Error: can't connect to KD host closed - "},
        {closed, CVT_CONTACT_CONNECT, CVT_CONTACT_REPORT | CVT_CONTACT_NDMP, 0, 0,
         "Error: can't connect to NDMP host closed - "},
    };
    for (const Case &c : cases) {
        output.clear();
        int flags = c.flags | CVT_CONTACT_NDMP_FOUND, err = 0;
        cvu_host_id id{};
        EXPECT_EQ(cvt__contact_host(c.operation, &flags, nullptr, c.host, &id, &err), c.result)
            << c.host->header.name << ' ' << c.flags << ": " << output;
        EXPECT_EQ(flags & CVT_CONTACT_NDMP_FOUND, c.flags_out);
        EXPECT_EQ(output.substr(0, c.output.size()), c.output) << c.flags << ": " << output;
        if (c.output.empty()) {
            EXPECT_EQ(output, "") << c.flags;
        }
        EXPECT_EQ(c.result == 1 ? 0 : 1, err != 0 ? 1 : 0) << c.flags;
        // Refused by the address, not for want of this host's data.
        EXPECT_NE(err, CVU_ERR_NOT_REGISTERED) << c.flags;
        cvu__free_host_id_contents(&id);
    }

    // The host's identity, and a dry run sends nothing.
    cvu_host_id id{};
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD, err = 0;
    ASSERT_TRUE(cvt__contact_host(CVT_CONTACT_GET_ID, &flags, nullptr, self, &id, &err)) << output;
    EXPECT_EQ(uu__compare(&id.host, &own), 0);
    EXPECT_EQ(uu__compare(&id.admin, &own), 0);
    const std::string id_file = inst.db + "/.hostid";
    const std::string before = kd_test::read_file(id_file);
    ASSERT_FALSE(before.empty());
    kd::cvt::session().flags.dryrun = 1;
    id.host = fresh(9);
    EXPECT_TRUE(cvt__contact_host(CVT_CONTACT_SET_ID, &flags, nullptr, self, &id, &err)) << output;
    EXPECT_EQ(kd_test::read_file(id_file), before);
    cvu__free_host_id_contents(&id);
}

TEST_F(HostContact, AHostWhereOnlyAnNdmpServerAnswers)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    const int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port));
    // The service port of the address is refused; its NDMP port answers.
    qho_host *filer = record("filer", fresh(5), "127.0.0.3", QHO_ACCESS_KD);
    filer->ndmp_port = static_cast<uint32_t>(port);
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_NDMP | CVT_CONTACT_PROGRESS;
    int err = 0;
    cvu_host_id id{};
    EXPECT_TRUE(cvt__contact_host(CVT_CONTACT_GET_ID, &flags, nullptr, filer, &id, &err)) << output;
    EXPECT_NE(flags & CVT_CONTACT_NDMP_FOUND, 0);
    EXPECT_EQ(output, "Info: checking KD service availability on filer.\n"
                      "Info: checking NDMP service availability on filer.\n"
                      "Info: NDMP services are available on filer.\n");
    // A host made without --access becomes an NDMP host, with no identity.
    output.clear();
    cvt_host_options options{};
    int got = 1;
    EXPECT_TRUE(cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &options, filer, &got, &id)) << output;
    EXPECT_EQ(got, 0);
    EXPECT_EQ(filer->access_mode, QHO_ACCESS_NDMP);
    EXPECT_EQ(output, "");
}

TEST_F(HostContact, ExchangingIdentities)
{
    cvt_host_options options{};
    cvu_host_id id{};
    int got = 1;
    // --nocomm: no contact at all (the address would refuse it).
    options.no_comm = 1;
    qho_host *closed = record("closed", fresh(1), "127.0.0.3", QHO_ACCESS_KD);
    EXPECT_TRUE(cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &options, closed, &got, &id));
    EXPECT_EQ(got, 0);
    options.no_comm = 0;
    // Hosts reached only through NDMP are not contacted for removal and
    // update.
    qho_host *filer = record("filer", fresh(2), "127.0.0.3", QHO_ACCESS_NDMP);
    for (int kind : {CVT_EXCHANGE_REMOVE, CVT_EXCHANGE_UPDATE}) {
        EXPECT_TRUE(cvt__exchange_host_id(kind, &options, filer, &got, &id));
        EXPECT_EQ(got, 0);
    }
    EXPECT_EQ(output, "");

    // The test domain's server answers with its own identity: a host made
    // under another name finds the name it is registered under.
    qho_host *again = record("again", uu__nil, "127.0.0.1", QHO_ACCESS_KD);
    EXPECT_FALSE(cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &options, again, &got, &id));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(output, "Error: the named host, again, is already a member of this "
                      "administrative\n       domain; its registered name is admin.\n");
    output.clear();
    kd::cvt::session().gui = true;
    EXPECT_FALSE(cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &options, again, &got, &id));
    EXPECT_NE(output.find("administrative domain; its registered name is admin.\n"),
              std::string::npos)
        << output;
    kd::cvt::session().gui = false;

    // Removal of a member of this domain keeps its identity.
    qho_host *other = record("other", fresh(3), "127.0.0.1", QHO_ACCESS_KD);
    EXPECT_TRUE(cvt__exchange_host_id(CVT_EXCHANGE_REMOVE, &options, other, &got, &id));
    EXPECT_EQ(got, 1);
    EXPECT_EQ(uu__compare(&id.admin, &own), 0);
    cvu__free_host_id_contents(&id);

    // Update: the uuids disagree; --force takes the object's.
    output.clear();
    EXPECT_FALSE(cvt__exchange_host_id(CVT_EXCHANGE_UPDATE, &options, other, &got, &id));
    EXPECT_EQ(got, 0);
    EXPECT_EQ(output, "Error: host other's locally stored internal name (UUID) disagrees with the\n"
                      "       internal name stored for other on the administrative server.\n"
                      "       You may force the update using \"updatehost --force\", but doing so\n"
                      "       may create difficulties if you are inheriting other from another\n"
                      "       administrative domain.\n");
    options.force_count = 1;
    output.clear();
    EXPECT_TRUE(cvt__exchange_host_id(CVT_EXCHANGE_UPDATE, &options, other, &got, &id));
    EXPECT_EQ(got, 1);
    EXPECT_EQ(uu__compare(&id.host, &other->header.uuid), 0);
    EXPECT_EQ(uu__compare(&id.admin, &own), 0);
    ASSERT_NE(id.admin_ips, nullptr);
    EXPECT_EQ(output, "");
    cvu__free_host_id_contents(&id);
}

TEST_F(HostContact, AwaitingCertification)
{
    qho_host *h = reinterpret_cast<qho_host *>(make(QOB_TYPE_HOST, "newhost", [](qob_object *o) {
        reinterpret_cast<qho_host *>(o)->flags = QHO_FLAG_CERTIFIED;
    }));
    int err = 0;
    EXPECT_TRUE(cvt__await_certification(&h->header.uuid, &err));
    EXPECT_EQ(output, "");

    // Not yet certified: the host is certified when the waiting line shows.
    qho_host *w = reinterpret_cast<qho_host *>(make(QOB_TYPE_HOST, "waiting", [](qob_object *o) {
        reinterpret_cast<qho_host *>(o)->flags = 0;
    }));
    const uu_uuid wu = w->header.uuid;
    // (The cached object is the one every fetch copies.)
    on_output = [&](const std::string &) { w->flags = QHO_FLAG_CERTIFIED; };
    EXPECT_TRUE(cvt__await_certification(&wu, &err));
    EXPECT_EQ(output, "Info: waiting for host to update certification status...\n");
    on_output = nullptr;

    // An interrupt ends the wait.
    output.clear();
    kd::cvt::watch_interrupts();
    raise(SIGINT);
    qho_host *never =
        reinterpret_cast<qho_host *>(make(QOB_TYPE_HOST, "never", [](qob_object *) {}));
    EXPECT_FALSE(cvt__await_certification(&never->header.uuid, &err));
    EXPECT_EQ(err, PR_ERR_INTERRUPTED);
    kd::cvt::interrupt_byte = 0;
    kd::cvt::interrupted = 0;
}

TEST_F(HostContact, TheDmaHostsList)
{
    struct Case {
        const char *list;
        const char *name;
        int result;
    } cases[] = {
        {"a, hostb", "hostb", 1}, {"a, hostb", "a", 1},      {"a, hostb", "hostbb", 0},
        {"a, hostb", "Hostb", 0}, {"a, hostb", "", 0},       {"", "hostb", 0},
        {"hostb", "hostb", 1},    {"x,,hostb ", "hostb", 1},
    };
    for (const Case &c : cases) {
        write_class("ndmp", std::string("ndmp dma hosts:              ") + c.list + "\n");
        cvcf__free_some_class_data(CVCF_CLASS_NDMP);
        EXPECT_EQ(cvt__in_dma_hosts(c.name), c.result) << c.list << " / " << c.name;
    }
    EXPECT_EQ(output, "");
}

// Host B: a second installation with its own kdserviced, reached at
// 127.0.0.2; fresh (no identity) unless a test makes it the root of a
// domain of its own before starting it.
class SecondHost : public HostContact
{
  protected:
    // Before A's daemon starts, as the member's host object goes into A's
    // installation.
    void add_objects() override
    {
        const std::string own_registry = getenv("KDREGISTRY");
        ASSERT_TRUE(kd_test::make_serviced_installation(b_dir.path(), &b, false));
        setenv("KDREGISTRY", own_registry.c_str(), 1);
        if (!member()) return;
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_member(own_registry, b.root + "/registry", kMember,
                                                "hostb", &error, "127.0.0.2"))
            << error;
        ASSERT_TRUE(kd_test::certify_member(own_registry, b.root + "/registry", &error)) << error;
    }
    virtual bool member() const { return false; }
    static constexpr char kMember[] = "33333333-3333-3333-3333-333333333333";
    // B's daemon reaches A's where its identity says (127.0.0.1); as a
    // member it runs its trust checks in test mode (an environment file),
    // so that a certificate peer on loopback proves the host whose IP name
    // is 127.0.0.1.
    void start_b()
    {
        const std::string map = "TBR_MAP_127_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                                "=127_0_0_1_" + std::to_string(daemon.port());
        std::vector<std::string> args;
        if (member()) {
            const std::string file = b_dir.path() + "/env.txt";
            kd_test::write_file(file, map + "\n");
            // -M: each request it serves is in its log.
            args = {"--envvarfile", file, "-M"};
        }
        ASSERT_TRUE(b_daemon.start(KDSERVICED_PROGRAM, b, args, {map}))
            << kd_test::serviced_log(b);
        setenv(("TBR_MAP_127_0_0_2_" + std::to_string(CVD_SERVICE_DAEMON_PORT)).c_str(),
               ("127_0_0_1_" + std::to_string(b_daemon.port())).c_str(), 1);
    }
    // B a member of another domain: its identity names a server of its own.
    void b_in_another_domain()
    {
        auto line = [](const char *tag, const char *value) {
            char text[256];
            std::snprintf(text, sizeof text, "%-27s %s\n", tag, value);
            return std::string(text);
        };
        kd_test::write_file(b.db + "/.hostid",
                            line("my host uuid:", "61616161-6161-6161-6161-616161616161") +
                                line("admin host uuid:", "62626262-6262-6262-6262-626262626262") +
                                line("admin host ip:", "127.0.0.9"));
    }
    bool b_log_shows(const std::string &text)
    {
        for (int i = 0; i < 500; ++i) {
            if (kd_test::serviced_log(b).find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }

    kd_test::ScratchDir b_dir;
    kd_test::NdmpdInstallation b;
    kd_test::ServicedServer b_daemon;
};

std::string joined_host_contact(const tx_text_list *l)
{
    std::string out;
    for (int i = 0; l != nullptr && i < l->count; ++i)
        out += std::string(l->entries[i]) + ";";
    return out;
}

TEST_F(SecondHost, AFreshHost)
{
    start_b();
    if (HasFatalFailure()) return;
    qho_host *hb = record("hostb", fresh(7), "127.0.0.2", QHO_ACCESS_KD);
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON | CVT_CONTACT_PROGRESS;
    int err = 0;
    cvu_host_id id{};
    id.host = fresh(3);
    ASSERT_TRUE(cvt__contact_host(CVT_CONTACT_GET_ID, &flags, nullptr, hb, &id, &err))
        << std::hex << err << ' ' << output;
    EXPECT_EQ(uu__compare(&id.host, &uu__nil), 0);
    EXPECT_EQ(uu__compare(&id.admin, &uu__nil), 0);
    EXPECT_EQ(output, "Info: checking KD service availability on hostb.\n"
                      "Info: KD services are available on hostb.\n");
    cvu__free_host_id_contents(&id);

    // Made a host of this domain: it is given this domain's server and its
    // addresses, and keeps the uuid of the object being made.
    output.clear();
    const cvu_host_id *mine = nullptr;
    ASSERT_TRUE(cvu__get_host_id(&mine, &err));
    const std::string addresses = joined_host_contact(mine->admin_ips);
    ASSERT_NE(addresses, "");
    cvt_host_options options{};
    int got = 0;
    ASSERT_TRUE(cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &options, hb, &got, &id)) << output;
    EXPECT_EQ(got, 1);
    EXPECT_EQ(uu__compare(&id.admin, &own), 0);
    EXPECT_EQ(uu__compare(&id.host, &uu__nil), 0);
    EXPECT_EQ(joined_host_contact(id.admin_ips), addresses);
    EXPECT_EQ(hb->access_mode, QHO_ACCESS_KD);
    EXPECT_EQ(output, "");
    cvu__free_host_id_contents(&id);
}

TEST_F(SecondHost, AHostOfAnotherDomain)
{
    b_in_another_domain();
    start_b();
    if (HasFatalFailure()) return;
    qho_host *hb = record("hostb", fresh(7), "127.0.0.2", QHO_ACCESS_KD);
    cvt_host_options options{};
    cvu_host_id id{};
    struct Case {
        bool gui;
        const char *refusal;
    } cases[] = {
        {false, "Error: host hostb reports that it is already a member of another\n"
                "       administrative domain.\n"},
        {true, "Error: host hostb reports that it is already a member of another "
               "administrative domain.\n"},
    };
    for (const Case &c : cases) {
        output.clear();
        kd::cvt::session().gui = c.gui;
        int got = 1;
        EXPECT_FALSE(cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &options, hb, &got, &id));
        EXPECT_EQ(got, 0);
        EXPECT_EQ(output, c.refusal);
    }
    kd::cvt::session().gui = false;
    // Removing it leaves it alone: no identity to send back.
    output.clear();
    int got = 1;
    EXPECT_TRUE(cvt__exchange_host_id(CVT_EXCHANGE_REMOVE, &options, hb, &got, &id)) << output;
    EXPECT_EQ(got, 0);
    EXPECT_EQ(output, "");
}

// A service daemon's IDENT reply with the identity flags.
kd_test::Bytes ident_reply(int flags)
{
    kd_test::Bytes body(CVD_IDENT_RES_BODY, 0);
    kd_test::put_word(body, CVD_IDENT_RES_VERSION_AT, CVD_SOFTWARE_VERSION);
    kd_test::put_word(body, CVD_IDENT_RES_ACCEPT_AT, 1);
    kd_test::put_word(body, CVD_IDENT_RES_OS_AT, CVD_OS_CODE);
    kd_test::put_word(body, CVD_IDENT_RES_MAX_BODY_AT, CVD_SERVER_MAX_BODY);
    kd_test::put_word(body, CVD_IDENT_RES_FLAGS_AT, static_cast<uint32_t>(flags));
    return kd_test::RawPeer::frame(CVD_MODULE_GEN, GEN__IDENT_RES_MT, body, CVD_IDENT_RES_VERSION);
}

TEST_F(SecondHost, APeerThatFailsTheHandshakeIsNotAskedForNdmp)
{
    int port = 0;
    const int listener = kd_test::listen_on_loopback(4, &port);
    ASSERT_GE(listener, 0);
    const std::string to = "127_0_0_1_" + std::to_string(port);
    const std::string ndmp = "TBR_MAP_127_0_0_3_10000";
    setenv(("TBR_MAP_127_0_0_4_" + std::to_string(CVD_SERVICE_DAEMON_PORT)).c_str(), to.c_str(), 1);
    setenv("TBR_MAP_127_0_0_4_10000", getenv(ndmp.c_str()), 1);
    // The peer agrees to SSL in its IDENT reply, then answers the SSL
    // greeting with bytes no handshake knows.
    std::thread peer([listener] {
        const int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        unsigned char in[CVD_IDENT_REQ_LEN];
        for (size_t got = 0; got < sizeof in;) {
            const ssize_t n = read(c, in + got, sizeof in - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        kd_test::Bytes out = ident_reply(CVD_IDENT_SSL);
        const char junk[] = "\x15\x03\x03\x00\x02\x02\x28 not a handshake at all";
        out.insert(out.end(), junk, junk + sizeof junk);
        (void)!write(c, out.data(), out.size());
        (void)!read(c, in, sizeof in);
        close(c);
    });
    qho_host *raw = record("raw", fresh(8), "127.0.0.4", QHO_ACCESS_KD);
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON | CVT_CONTACT_NDMP |
                CVT_CONTACT_PROGRESS;
    int err = 0;
    cvu_host_id id{};
    EXPECT_FALSE(cvt__contact_host(CVT_CONTACT_GET_ID, &flags, nullptr, raw, &id, &err));
    peer.join();
    close(listener);
    EXPECT_EQ(err & ~0xff, ZN_ERR_HANDSHAKE & ~0xff) << std::hex << err;
    EXPECT_EQ(flags & CVT_CONTACT_NDMP_FOUND, 0);
    const std::string expected = "Info: checking KD service availability on raw.\n"
                                 "Error: can't connect to KD host raw - ";
    EXPECT_EQ(output.substr(0, expected.size()), expected)
        << output;
    EXPECT_EQ(output.find("NDMP"), std::string::npos) << output;
}

// Reads one framed message from fd; false on a close or a length under
// the header's.
bool read_frame(int fd, kd_test::Bytes *out)
{
    auto exact = [fd](unsigned char *to, size_t n) {
        for (size_t got = 0; got < n;) {
            const ssize_t r = read(fd, to + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    unsigned char h[NS_HEADER_SIZE];
    if (!exact(h, sizeof h)) return false;
    const uint32_t length = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) |
                            (uint32_t{h[6]} << 8) | h[7];
    if (length < NS_HEADER_SIZE || length > 4096) return false;
    out->assign(length - NS_HEADER_SIZE, 0);
    return exact(out->data(), out->size());
}

// GET_HOST_ID answers whose stated lengths disagree with their texts, from
// a plain peer that otherwise speaks the handshake properly: each is
// refused with a message, whatever the bytes.
TEST_F(SecondHost, MutatedIdentityAnswersAreRefused)
{
    int port = 0;
    const int listener = kd_test::listen_on_loopback(4, &port);
    ASSERT_GE(listener, 0);
    setenv(("TBR_MAP_127_0_0_5_" + std::to_string(CVD_SERVICE_DAEMON_PORT)).c_str(),
           ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
    // Plain connections on this side, as the peer offers no SSL.
    cvd__cache_ident_flags(0);

    std::mt19937 rng(113);
    struct Answer {
        kd_test::Bytes bytes;
        const char *kind;
    };
    std::vector<Answer> answers;
    for (int i = 0; i < 60; ++i) {
        const size_t text = std::uniform_int_distribution<size_t>(0, 200)(rng);
        kd_test::Bytes body(QSD_GET_HOST_ID_ADDRESSES_AT + text, 0);
        for (unsigned char &b : body)
            b = static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 255)(rng));
        size_t stated = body.size();
        const char *kind = "";
        switch (i % 3) {
        case 0: // the text runs to the end without its NUL
            kind = "unterminated";
            break;
        case 1: // the NUL lies past the stated end
            if (text > 0) body.push_back(0);
            stated = QSD_GET_HOST_ID_ADDRESSES_AT + text / 2;
            kind = "shorter";
            break;
        default: // more stated than sent: the peer closes after the bytes
            body.back() = 0;
            stated = body.size() + 1 + std::uniform_int_distribution<size_t>(0, 3000)(rng);
            kind = "longer";
            break;
        }
        kd_test::Bytes framed =
            kd_test::RawPeer::frame(CVD_MODULE_QSD, QSD__GET_HOST_ID_RES_MT, body);
        kd_test::put_word(framed, 4, static_cast<uint32_t>(NS_HEADER_SIZE + stated));
        answers.push_back({std::move(framed), kind});
    }
    std::thread peer([listener, &answers] {
        for (const Answer &answer : answers) {
            const int c = accept(listener, nullptr, nullptr);
            if (c < 0) return;
            kd_test::Bytes in;
            if (read_frame(c, &in)) {
                const kd_test::Bytes out = ident_reply(0);
                (void)!write(c, out.data(), out.size());
            }
            if (read_frame(c, &in)) {
                kd_test::Bytes out = kd_test::RawPeer::frame(
                    CVD_MODULE_GEN, GEN__SET_USER_RES_MT,
                    kd_test::Bytes(CVD_SET_USER_RES_LEN - NS_HEADER_SIZE, 0));
                (void)!write(c, out.data(), out.size());
            }
            if (read_frame(c, &in)) (void)!write(c, answer.bytes.data(), answer.bytes.size());
            shutdown(c, SHUT_WR);
            while (read(c, in.data(), 1) > 0) {
            }
            close(c);
        }
    });
    qho_host *raw = record("raw", fresh(8), "127.0.0.5", QHO_ACCESS_KD);
    for (const Answer &answer : answers) {
        output.clear();
        int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON, err = 0;
        cvu_host_id id{};
        EXPECT_FALSE(cvt__contact_host(CVT_CONTACT_GET_ID, &flags, nullptr, raw, &id, &err))
            << answer.kind;
        EXPECT_NE(err, 0) << answer.kind;
        EXPECT_EQ(output.rfind("Error: can't get host id data for raw - ", 0), 0u)
            << answer.kind << ": " << output;
        EXPECT_EQ(id.admin_ips, nullptr) << answer.kind;
    }
    peer.join();
    close(listener);
}

// Host B made a member of A's domain and certified by it.
class MemberHost : public SecondHost
{
  protected:
    bool member() const override { return true; }
    // A proves the member's daemon by the same test mode, the loopback
    // address standing for B's IP name.
    std::vector<std::string> daemon_args() override
    {
        const std::string file = dir.path() + "/env.txt";
        kd_test::write_file(file, "TBR_MAP_127_0_0_2=127_0_0_1\n");
        return {"--envvarfile", file};
    }
};

TEST_F(MemberHost, AReloadReachesTheMember)
{
    start_b();
    if (HasFatalFailure()) return;
    qob_object *o = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "hostb", &o, &err)) << std::hex << err;
    int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD;
    cvu_host_id id{};
    EXPECT_TRUE(cvt__contact_host(CVT_CONTACT_RELOAD, &flags, nullptr,
                                  reinterpret_cast<qho_host *>(o), &id, &err))
        << std::hex << err << ' ' << output;
    EXPECT_TRUE(b_log_shows("QSD__RELOAD_HOST_OBJ_REQ_MT")) << kd_test::serviced_log(b);
    EXPECT_EQ(output, "");
    qob__free(o);
}

// kdtool in B's installation: its session's host data are B's own name
// and the administrative server's, both fetched from A.
TEST_F(MemberHost, TheSessionOfAMemberNamesTheMember)
{
    start_b();
    if (HasFatalFailure()) return;
    kd_test::ToolRun r = kd_test::run_kdtool({"-u", "boss", "-p", "bosspw"}, "show host\n",
                                             {"KDREGISTRY=" + b.root + "/registry"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("host           hostb\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;

    // The same registration in this process under B's identity: both
    // names and both IP names, from the objects A holds.
    int err = 0;
    cvu_host_id saved{};
    ASSERT_TRUE(cvcf__local_read_host_id(&saved, &err)) << std::hex << err;
    cvu_host_id as_b = saved;
    int e = 0;
    uu__from_string(&as_b.host, kMember, &e);
    cvu__register_host_id(nullptr, &err);
    ASSERT_TRUE(cvu__register_host_id(&as_b, &err)) << std::hex << err;
    cvt__reset_host_data();
    cvt__unset_all_vars();
    cvt__register_host_data();
    const char *name = nullptr;
    const tx_text_list *ips = nullptr;
    EXPECT_TRUE(cvu__get_host_name(&name, &err) && std::string(name) == "hostb") << name;
    EXPECT_TRUE(cvu__get_host_iptl(&ips, &err));
    EXPECT_EQ(joined_host_contact(ips), "127.0.0.2;");
    EXPECT_TRUE(cvu__get_admin_name(&name, &err) && std::string(name) == "admin") << name;
    EXPECT_TRUE(cvu__get_admin_iptl(&ips, &err));
    EXPECT_EQ(joined_host_contact(ips), "127.0.0.1;");
    EXPECT_STREQ(cvt__get_var("host"), "hostb");
    EXPECT_EQ(output, "");
    cvu__register_host_id(nullptr, &err);
    EXPECT_TRUE(cvu__register_host_id(&saved, &err));
    cvu__free_host_id_contents(&saved);
}

} // namespace
