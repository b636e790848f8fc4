// Object, catalog and certificate requests of the real program as the
// administrative server of a test domain, from this process as a program of
// the server's host: over SSL, proven by the server's own certificate, with
// a user logged in on the connection. What a user may change of their own
// user object, changes in chunks, the catalog's length checks and trace, a
// revocation closing the revoked host's connections, and object changes
// that outlive a SIGKILL.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "core/tools/tools.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr char kMember[] = "33333333-3333-3333-3333-333333333333";
constexpr unsigned char kMemberByte = 0x33;

Bytes joined(Bytes x, const Bytes &y)
{
    x.insert(x.end(), y.begin(), y.end());
    return x;
}

class KdservicedLoggedIn : public kd_test::ServicedObjects
{
  protected:
    void SetUp() override
    {
        ServicedObjects::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_root(registry(), &error)) << error;
        // The identity as the domain's root left it (where the server is
        // reached).
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        // Plain connections for raw peers; SSL when a client asks for it.
        write_class("security", "securecomms:                 off\n"
                                "trusted hosts:               off\n");
        before_start();
        if (HasFatalFailure()) return;
        start();
        daemon.map_service_port();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        qzn__init();
        qtl_ready = true;
    }
    void TearDown() override
    {
        logout();
        if (qtl_ready) {
            qzn__term();
            qtl__term();
        }
        ServicedObjects::TearDown();
    }
    std::string registry() const { return inst.root + "/registry"; }
    // What a fixture adds to the installation while no daemon keeps its
    // caches yet.
    virtual void before_start() {}

    // An SSL connection to the daemon, the thread's shared one, with name
    // logged in on it.
    void login(const char *name, const char *password)
    {
        int err = 0;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &shared, &err))
            << std::hex << err << log();
        cvu__register_shared_conn(shared);
        qob_object *user = nullptr;
        ASSERT_TRUE(qtl__user_login(name, password, &user, &err)) << std::hex << err << log();
        qob__free(user);
    }
    void logout()
    {
        if (shared == nullptr) return;
        int err = 0;
        cvu__register_shared_conn(nullptr);
        qsd__disconnect(shared, &err);
        shared = nullptr;
    }

    // The STATUS code of one request on the logged-in connection, 0 for any
    // other reply (kept in *reply), -1 when the exchange failed.
    int status(int module, int message, const Bytes &body, int version = 0,
               RawMessage *reply = nullptr)
    {
        ns_header h{static_cast<uint8_t>(module),
                    static_cast<uint8_t>(message),
                    0,
                    static_cast<uint32_t>(NS_HEADER_SIZE + body.size()),
                    static_cast<uint8_t>(version),
                    {}};
        int err = 0, code = 0;
        if (!cvd__sar(shared->conn, &h, body.data(), &err)) return -1;
        if (!cvd__error_response(shared->conn, &code)) code = 0;
        if (reply != nullptr) {
            const ns_header *r = cvd__reply_header(shared->conn);
            const unsigned char *b = cvd__reply_body(shared->conn);
            reply->module = r->module;
            reply->message = r->message;
            reply->body.assign(b, b + (r->length - NS_HEADER_SIZE));
        }
        return code;
    }

    // A copy of the user u1 with its password, or its e-mail, changed.
    qob_object *changed_u1(bool email) const
    {
        qob_object *c = copy_of(u1);
        auto *u = reinterpret_cast<qus_user *>(c);
        int err = 0;
        if (email)
            std::snprintf(u->email, 32, "%s", "elsewhere@example.com");
        else
            EXPECT_TRUE(qus__hash_password("newpw", u->salt, u->hash, &err));
        return c;
    }

    cvd_bhandle *shared = nullptr;
    bool qtl_ready = false;
};

// A user without modconfig may change the password of their own user
// object (the hash itself never travels: UPD_PASS sets it), nothing that
// decides their rights or mail; another user's object not at all.
TEST_F(KdservicedLoggedIn, AUserChangesTheirOwnPasswordOnly)
{
    login("u1", "u1pw");
    qob_object *email = changed_u1(true), *password = changed_u1(false);
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__UPDATE_REQ_MT, packed(email)), QOB_ERR_NO_RIGHTS);
    EXPECT_TRUE(log_shows(
        "user u1 is attempting illegal modifications to their user object (e-mail field)"))
        << log();
    EXPECT_TRUE(log_shows("for user u1 from user u1 component"));
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__UPDATE_REQ_MT, packed(password)), 0) << log();
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__UPDATE_REQ_MT, packed(boss)), QOB_ERR_NO_RIGHTS);
    qob__free(email);
    qob__free(password);
}

// A change in chunks is answered after each chunk, the last with the
// change's own status; one announcing more than 1 MiB is refused at once;
// a chunk past its total ends the transfer, and the pieces after it are
// refused until a first chunk starts again.
TEST_F(KdservicedLoggedIn, ChangesInChunks)
{
    login("boss", "bosspw");
    qob_object *shell = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "chunked", &shell, &err));
    Bytes whole = packed(shell);
    qob__free(shell);
    const auto total = static_cast<uint32_t>(whole.size());
    const size_t third = whole.size() / 3;
    Bytes a(whole.begin(), whole.begin() + third),
        b(whole.begin() + third, whole.begin() + 2 * third),
        c(whole.begin() + 2 * third, whole.end());
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__CREATE_REQ_MT, chunk(total, true, false, a),
                     QOB_CHUNKED_VERSION),
              0);
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__CREATE_REQ_MT, chunk(total, false, false, b),
                     QOB_CHUNKED_VERSION),
              0);
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__CREATE_REQ_MT, chunk(total, false, true, c),
                     QOB_CHUNKED_VERSION),
              0)
        << log();
    EXPECT_TRUE(kd_test::exists(inst.admin + "/config/class/chunked"));
    // The same again: the name is taken, and the last chunk says so.
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__CREATE_REQ_MT, chunk(total, true, false, a),
                     QOB_CHUNKED_VERSION),
              0);
    EXPECT_NE(status(CVD_MODULE_QOB, QOB__CREATE_REQ_MT, chunk(total, false, true, joined(b, c)),
                     QOB_CHUNKED_VERSION),
              0);

    Bytes past = whole;
    past.insert(past.end(), 8, 0);
    struct Step {
        const char *what;
        Bytes body;
        int code;
    };
    const Step steps[] = {
        {"announcing 1.75 GiB", chunk(0x70000000, true, false, a), QOB_ERR_TOO_MANY_BYTES},
        {"first", chunk(total, true, false, a), 0},
        {"past the total", chunk(total, false, false, past), QOB_ERR_LENGTH_SKEWED},
        {"next piece", chunk(total, false, true, c), QOB_ERR_LENGTH_SKEWED},
    };
    for (const Step &s : steps)
        EXPECT_EQ(status(CVD_MODULE_QOB, QOB__UPDATE_REQ_MT, s.body, QOB_CHUNKED_VERSION), s.code)
            << s.what;
}

// The catalog's length checks, a write that fails leaves the catalog's
// trace in the log, and acknowledged writes, updates and deletes outlive a
// SIGKILL.
TEST_F(KdservicedLoggedIn, CatalogLengthsAndTheTraceOfAFailedWrite)
{
    login("boss", "bosspw");
    Bytes label(4, 0);
    kd_test::put_word(label, 0, QDB_LEV_SET_KB_REM);
    Bytes write(8 + QDB_VOLUME_LEN, 0);
    kd_test::put_word(write, 0, QDB_VOLUME);
    kd_test::put_word(write, 4, QDB_VOLUME_LEN + 1);
    struct Case {
        const char *what;
        int message;
        Bytes body;
        int code;
    };
    const Case cases[] = {
        {"kilobytes left with 12 bytes", QDB__LABEL_EV_REQ_MT, joined(label, Bytes(12, 0)),
         CVD_ERR_MALFORMED},
        // Whole: on to the catalog, which has no volume for it.
        {"kilobytes left with 8 bytes", QDB__LABEL_EV_REQ_MT, joined(label, Bytes(8, 0)),
         QDB_ERR_NO_CURRENT_VOLUME},
        {"device without a name", QDB__LABEL_EV_REQ_MT, Bytes(4, 0), 0},
        {"write not n + 24", QDB__WRITE_OBJ_REQ_MT, write, CVD_ERR_MALFORMED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(status(CVD_MODULE_QDB, c.message, c.body), c.code) << c.what << log();
    const std::string marker = "(CVqdb/";
    EXPECT_EQ(log().find(marker), std::string::npos);
    // A record of an oid the table does not hold.
    Bytes unknown(8 + QDB_VOLUME_LEN, 0);
    kd_test::put_word(unknown, 0, QDB_VOLUME);
    kd_test::put_word(unknown, 4, QDB_VOLUME_LEN);
    kd_test::put_word(unknown, 8, 999999);
    EXPECT_NE(status(CVD_MODULE_QDB, QDB__WRITE_OBJ_REQ_MT, unknown), 0);
    EXPECT_TRUE(log_shows(marker)) << log();

    // Volumes written, updated and deleted with acknowledgement are as
    // they were left after a SIGKILL.
    auto write_volume = [&](const char *id) -> uint32_t {
        Bytes fresh = unknown;
        kd_test::put_word(fresh, 8, 0);
        kd_test::put_text(fresh, 8 + QDB_VOL_VOLUME_ID, id);
        RawMessage reply;
        EXPECT_EQ(status(CVD_MODULE_QDB, QDB__WRITE_OBJ_REQ_MT, fresh, 0, &reply), 0) << log();
        EXPECT_EQ(reply.message, QDB__WRITE_OBJ_RES_MT);
        return reply.body.size() >= 4 ? kd_test::word_at(reply.body, 0) : 0;
    };
    const uint32_t kept = write_volume("KILL1"), renamed = write_volume("KILL2"),
                   deleted = write_volume("KILL3");
    ASSERT_NE(kept, 0u);
    Bytes update(QDB_UPDATE_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(update, 0, QDB_VOLUME);
    kd_test::put_word(update, 4, renamed);
    kd_test::put_word(update, 8, QDB_ITEM_VOLUME_ID);
    kd_test::put_text(update, 16, "KILL2B");
    EXPECT_EQ(status(CVD_MODULE_QDB, QDB__UPDATE_OBJ_REQ_MT, update), 0) << log();
    Bytes erase(QDB_DELETE_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_word(erase, 0, QDB_VOLUME);
    kd_test::put_word(erase, 4, deleted);
    EXPECT_EQ(status(CVD_MODULE_QDB, QDB__DELETE_OBJ_REQ_MT, erase), 0) << log();
    logout();
    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << log();
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    struct Found {
        const char *id;
        uint32_t oid; // 0: not found
    };
    const Found found[] = {{"KILL1", kept}, {"KILL2B", renamed}, {"KILL2", 0}, {"KILL3", 0}};
    for (const Found &f : found) {
        Bytes find(QDB_FIND_REQ_LEN - NS_HEADER_SIZE, 0);
        kd_test::put_word(find, 0, QDB_VOLUME);
        kd_test::put_word(find, 4, QDB_ITEM_VOLUME_ID);
        kd_test::put_text(find, 16, f.id);
        RawMessage reply;
        int code = p.status_of(CVD_MODULE_QDB, QDB__FIND_OBJ_REQ_MT, find, 0, &reply);
        if (f.oid == 0) {
            EXPECT_NE(code, 0) << f.id;
            continue;
        }
        EXPECT_EQ(code, 0) << f.id << log();
        ASSERT_EQ(reply.message, QDB__FIND_OBJ_RES_MT) << f.id;
        EXPECT_EQ(kd_test::word_at(reply.body, 0), f.oid) << f.id;
    }
}

// A member host of the domain, its host object there before the
// administrative server's daemon reads its caches, as when an administrator
// added it through that daemon.
class KdservicedLoggedInWithMember : public KdservicedLoggedIn
{
  protected:
    void before_start() override
    {
        ASSERT_TRUE(kd_test::make_serviced_installation(member_dir.path(), &member, false));
        // Making an installation names it this process's; ours stays the
        // server's.
        setenv("KDREGISTRY", registry().c_str(), 1);
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_member(registry(), member.root + "/registry", kMember,
                                                "member", &error))
            << error;
    }
    kd_test::ScratchDir member_dir;
    kd_test::NdmpdInstallation member;
};

// A revocation by a user holding modconfig is answered, then every
// connection of the revoked host is closed and the security class is
// marked changed for the domain; the revocation outlives a SIGKILL.
TEST_F(KdservicedLoggedInWithMember, ARevocationClosesTheHostsConnections)
{
    // The member's daemon gets its certificate.
    kd_test::ServicedServer member_daemon;
    const std::string map = "TBR_MAP_127_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                            "=127_0_0_1_" + std::to_string(daemon.port());
    ASSERT_TRUE(member_daemon.start(KDSERVICED_PROGRAM, member, {}, {map}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (kd_test::serviced_log(member).find("host certification successful") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < until)
        wait_a_little();
    ASSERT_NE(kd_test::serviced_log(member).find("host certification successful"),
              std::string::npos)
        << kd_test::serviced_log(member) << log();
    setenv("KDREGISTRY", registry().c_str(), 1);
    RawPeer claimed;
    ASSERT_TRUE(claimed.connect(daemon.port()));
    Bytes ident = RawPeer::ident_body();
    std::fill_n(ident.begin() + CVD_IDENT_REQ_HOST_AT, 16, kMemberByte);
    RawMessage m;
    ASSERT_TRUE(claimed.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident, 5) && claimed.read(&m));
    Bytes user(108, 0);
    user[8] = 'u';
    ASSERT_TRUE(claimed.send(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, user, 1) && claimed.read(&m));
    RawPeer other;
    ASSERT_TRUE(greet(&other));

    login("boss", "bosspw");
    uu_uuid host{};
    int err = 0;
    uu__from_string(&host, kMember, &err);
    const std::string master = inst.admin + "/security/crl.txt";
    const std::string listed = kd_test::read_file(master);
    EXPECT_TRUE(qzn__request_revocation(&host, &err)) << std::hex << err << log();
    EXPECT_TRUE(log_shows("closing socket fd")) << log();
    EXPECT_FALSE(claimed.read(&m, 5000));
    Bytes none;
    EXPECT_EQ(other.status_of(CVD_MODULE_QSD, QSD__GET_CHANGE_MASK_REQ_MT, none, 0, &m), 0);
    ASSERT_EQ(m.message, QSD__GET_CHANGE_MASK_RES_MT);
    EXPECT_NE(kd_test::word_at(m.body, 0) & (1u << CVCF_CLASS_SECURITY), 0u);
    EXPECT_EQ(status(CVD_MODULE_NS, 3, Bytes(4, 1)), 0);

    // The revocation is on disk once answered: a SIGKILL loses nothing.
    const std::string revoked = kd_test::read_file(master);
    EXPECT_NE(revoked, listed);
    logout();
    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << log();
    EXPECT_EQ(kd_test::read_file(master), revoked);
    const std::string object = kd_test::read_file(inst.admin + "/config/host/member");
    const size_t flags = object.find("flags:");
    ASSERT_NE(flags, std::string::npos) << object;
    const std::string line = object.substr(flags, object.find('\n', flags) - flags);
    EXPECT_EQ(line.substr(line.find_last_of(' ') + 1), "0x0") << object;
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    ASSERT_EQ(p.status_of(CVD_MODULE_QZN, QZN__RPC_CRL_REQ_MT, Bytes(4, 0), 0, &m), 0);
    EXPECT_EQ(kd_test::word_at(m.body, QZN_BULK_LENGTH_AT) +
                  kd_test::word_at(m.body, QZN_BULK_REMAINING_AT),
              revoked.size());
}

// A tape drive in a library, and a drive idle time after which the
// daemon unloads the library drives its own reservations left.
class KdservicedLoggedInWithLibrary : public KdservicedLoggedIn
{
  protected:
    void before_start() override
    {
        qob_object *library = make(QOB_TYPE_DEVICE, "lib0", [](qob_object *o) {
            reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_LIBRARY;
        });
        ASSERT_NE(library, nullptr);
        const uu_uuid in = library->uuid;
        libdrive = make(QOB_TYPE_DEVICE, "libdrive0", [&](qob_object *o) {
            auto *d = reinterpret_cast<qde_device *>(o);
            d->flags = QDE_KIND_TAPE;
            d->library = in;
        });
        ASSERT_NE(libdrive, nullptr);
        write_class("devices", "maximum drive idle time:     30 minutes\n");
    }
    qob_object *libdrive = nullptr;
};

// A library drive that another host's service daemon reserved and released
// waits on the unload list (kept in its file); deleting the drive takes it
// off.
TEST_F(KdservicedLoggedInWithLibrary, ADeletedDriveLeavesTheUnloadList)
{
    RawPeer member_daemon;
    ASSERT_TRUE(member_daemon.connect(daemon.port()));
    Bytes ident = RawPeer::ident_body();
    kd_test::put_word(ident, CVD_IDENT_REQ_COMPONENT_AT, QSD_COMPONENT_SERVICE_DAEMON);
    RawMessage m;
    ASSERT_TRUE(member_daemon.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident, 5) &&
                member_daemon.read(&m));
    ASSERT_TRUE(member_daemon.send(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, Bytes(108, 0), 1) &&
                member_daemon.read(&m));
    uu_uuid net{};
    uu__to_network(&libdrive->uuid, &net);
    Bytes reserve(QSD_RESERVE_REQ_LEN - NS_HEADER_SIZE, 0);
    reserve[QSD_RESERVE_KIND_AT] = QSD_RES_DEVICE;
    std::memcpy(reserve.data() + QSD_RESERVE_RESOURCE_AT, &net, sizeof net);
    ASSERT_EQ(member_daemon.status_of(CVD_MODULE_QSD, QSD__RESERVE_RES_REQ_MT, reserve, 0, &m), 0)
        << log();
    ASSERT_EQ(m.message, QSD__RESERVE_RES_RES_MT);
    Bytes release(QSD_RELEASE_REQ_LEN - NS_HEADER_SIZE, 0);
    release[QSD_RELEASE_KIND_AT] = QSD_RES_DEVICE;
    kd_test::put_word(release, QSD_RELEASE_COOKIE_AT,
                      kd_test::word_at(m.body, QSD_RESERVE_RES_COOKIE_AT));
    std::memcpy(release.data() + QSD_RELEASE_RESOURCE_AT, &net, sizeof net);
    ASSERT_EQ(member_daemon.status_of(CVD_MODULE_QSD, QSD__RELEASE_RES_REQ_MT, release), 0)
        << log();
    char path[CVCF_PATH_MAX] = "";
    int err = 0;
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_DRIVES_TO_UNLOAD, nullptr, path, sizeof path, 0, &err));
    char drive[UU_STRING_SIZE] = "";
    uu__to_string(&libdrive->uuid, drive);
    ASSERT_TRUE(kd_test::exists(path)) << log();
    EXPECT_EQ(kd_test::read_file(path).find(drive), 0u);

    login("boss", "bosspw");
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__DELETE_REQ_MT, packed(libdrive)), 0) << log();
    EXPECT_FALSE(kd_test::exists(path)) << kd_test::read_file(path);
}

// Object changes acknowledged before a SIGKILL are there after the
// restart, each object file whole.
TEST_F(KdservicedLoggedIn, AcknowledgedObjectChangesOutliveAKill)
{
    login("boss", "bosspw");
    qob_object *shell = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "made", &shell, &err));
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__CREATE_REQ_MT, packed(shell)), 0) << log();
    qob__free(shell);
    qob_object *more = copy_of(admins);
    reinterpret_cast<qcl_class *>(more)->rights |= QCL_RIGHT_LISTCONFIG;
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__UPDATE_REQ_MT, packed(more)), 0) << log();
    qob__free(more);
    qob_object *renamed = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "ordinary", &renamed, &err));
    renamed->uuid = plain->uuid;
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__RENAME_REQ_MT, packed(renamed)), 0) << log();
    qob__free(renamed);
    EXPECT_EQ(status(CVD_MODULE_QOB, QOB__DELETE_REQ_MT, packed(drive)), 0) << log();
    logout();

    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << log();
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    // An object as the daemon serves it, or null with *code.
    auto fetch = [&](int type, const char *name, int *code) -> qob_object * {
        qob_object *request = nullptr, *got = nullptr;
        int e = 0, pv = 0, fv = 0;
        EXPECT_TRUE(qob__make_shell(type, name, &request, &e));
        RawMessage reply;
        *code = p.status_of(CVD_MODULE_QOB, QOB__FETCH_REQ_MT, packed(request), 0, &reply);
        qob__free(request);
        if (*code != 0) return nullptr;
        EXPECT_TRUE(qob__unpack(&got, reply.body.data(), static_cast<int>(reply.body.size()), &pv,
                                &fv, &e));
        return got;
    };
    int code = 0;
    qob_object *made = fetch(QOB_TYPE_CLASS, "made", &code);
    EXPECT_NE(made, nullptr) << std::hex << code;
    qob__free(made);
    qob_object *ordinary = fetch(QOB_TYPE_CLASS, "ordinary", &code);
    ASSERT_NE(ordinary, nullptr) << std::hex << code;
    EXPECT_EQ(uu__compare(&ordinary->uuid, &plain->uuid), 0);
    qob__free(ordinary);
    EXPECT_EQ(fetch(QOB_TYPE_CLASS, "plain", &code), nullptr);
    EXPECT_EQ(code, QOB_ERR_NAME_NOT_FOUND);
    EXPECT_EQ(fetch(QOB_TYPE_DEVICE, "drive0", &code), nullptr);
    EXPECT_EQ(code, QOB_ERR_NAME_NOT_FOUND);
    qob_object *read = fetch(QOB_TYPE_CLASS, "admins", &code);
    ASSERT_NE(read, nullptr) << std::hex << code;
    EXPECT_EQ(reinterpret_cast<qcl_class *>(read)->rights,
              QCL_RIGHT_MODCONFIG | QCL_RIGHT_MODCATALOG | QCL_RIGHT_LISTCONFIG);
    qob__free(read);
}

// Random object, data object, catalog, certificate and key requests on the
// logged-in connection of a user holding every right: each is answered on
// the one connection, and the daemon goes on serving others.
TEST_F(KdservicedLoggedIn, RandomRequestsAfterALoginAreAnswered)
{
    login("boss", "bosspw");
    std::mt19937 rng(20261214);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int modules[] = {CVD_MODULE_QOB, CVD_MODULE_QOR, CVD_MODULE_QDB, CVD_MODULE_QZN,
                           CVD_MODULE_QSE};
    long long before = kd_test::resident_bytes(daemon.pid());
    for (int i = 0; i < 1000; ++i) {
        int module = modules[pick(5)];
        int message = 1 + pick(pick(8) == 0 ? 40 : 14);
        Bytes body(static_cast<size_t>(pick(4) == 0 ? pick(2000) : pick(600)));
        for (auto &b : body)
            b = static_cast<unsigned char>(pick(3) == 0 ? 0 : rng());
        if (!body.empty()) body[0] = static_cast<unsigned char>(pick(20));
        if (body.size() >= 8 && pick(6) == 0) {
            kd_test::put_word(body, 0, 0x70000000u + static_cast<uint32_t>(pick(0x1000)));
            body[4] = 1;
        }
        ASSERT_NE(status(module, message, body, pick(3)), -1)
            << i << " " << module << "." << message << log();
    }
    EXPECT_LT(kd_test::resident_bytes(daemon.pid()) - before, 64LL << 20);
    RawPeer good;
    ASSERT_TRUE(greet(&good));
    EXPECT_EQ(good.status_of(CVD_MODULE_NS, 3, Bytes(8, 8)), 0) << log();
}

} // namespace
