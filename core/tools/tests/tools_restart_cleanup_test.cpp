// The cleanup of stale restart contexts: own contexts and the scheduler's
// jobs served by the test service daemon, NetApp contexts by the NDMP test
// server, checkpoint files in the installation's NDMP temporary directory.
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/terminal_capture.h"
#include "core/tools/tests/ndmp_session.h"
#include "platform/processes/program_manager.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

namespace
{

// The same text names a context's file in the restart store, appears in the trace lines and ends
// the checkpoint file names, so the tests compare all three through it.
std::string text_of(const uu_uuid &u)
{
    char buf[UU_STRING_SIZE];
    uu__to_string(&u, buf);
    return buf;
}

// A plain substring search: an empty what matches any text, and a caller that means a whole line
// has to include its newline.
bool cleanup_has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

class RestartCleanup : public kd_test::DomainObjects
{
  protected:
    kd_test::HelperProcess daemon;
    // Stays null until start() gets as far as its last connect, so TearDown can tell whether there
    // is anything to disconnect.
    cvd_bhandle *jm = nullptr;
    // Only an identifier: the tests on RestartCleanup itself create no host object for it and hand
    // it to the cleanup as the client.
    uu_uuid filer{};

    void SetUp() override
    {
        DomainObjects::SetUp();
        // The modules come up in the order qtl, rre, rj, np, and TearDown takes them down in
        // reverse.
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        ASSERT_EQ(rre__init(), RRE_VERSION);
        ASSERT_EQ(rj__init(), RJ_VERSION);
        np__init();
        int err = 0;
        uu__create(&filer, &err);
        kd_test::start_terminal_capture();
    }
    // Runs after a failed SetUp or start() too, so each connection is checked for null. Both are
    // closed while the modules are still up.
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        int err = 0;
        if (jm != nullptr) cvd__disconnect_buffered(jm, &err);
        cvd_bhandle *shared = cvu__get_shared_conn_int();
        if (shared != nullptr) qsd__disconnect(shared, &err);
        // The registration is process-wide; cleared here, the next test can't pick up the handle
        // just disconnected.
        cvu__register_shared_conn(nullptr);
        // The environment outlives the fixture, and a mapping left behind would send later tests
        // to the port of a daemon that has gone.
        unsetenv("TBR_MAP_127_0_0_1_400");
        rj__free_bulk();
        np__term();
        rj__term();
        rre__term();
        qtl__term();
        DomainObjects::TearDown();
    }

    // A context of client stored at the administrative server.
    static uu_uuid context(const uu_uuid &client, const char *job, const std::string &current,
                           int created, const std::string &pending = "", int pending_created = 0)
    {
        // The uuid is left zero on the way in; the one returned is what c holds after the store
        // call, and it is the name stored() looks for.
        rre_context c{};
        c.client = client;
        c.type = RRE_TYPE_BACKUP;
        // Handles are bytes with a separate length, not terminated strings. The default pending
        // handle is empty, so nothing is copied for it and its length is 0.
        std::memcpy(c.current_handle, current.data(), current.size());
        c.current_length = static_cast<int32_t>(current.size());
        c.current_created = created;
        std::memcpy(c.pending_handle, pending.data(), pending.size());
        c.pending_length = static_cast<int32_t>(pending.size());
        c.pending_created = pending_created;
        std::snprintf(c.job_id, sizeof c.job_id, "%s", job);
        int err = 0;
        EXPECT_TRUE(rre__local_set_context(&c, &err)) << std::hex << err;
        return c.uuid;
    }
    bool stored(const uu_uuid &u) const
    {
        // Looks at the store's own directory, so the answer depends neither on the daemon nor on
        // what the cleanup reported.
        return admin_exists(admin + "/state/restart/" + text_of(u));
    }

    // The administrative server's daemon, serving the restart contexts and
    // answering job inquiries from the table jobs.
    void start(const std::string &jobs)
    {
        // Each line of jobs is a job number, two numbers and the restart UUID the job claims.
        // Contexts are therefore stored before start() is called, as their UUIDs go into the
        // table.
        const std::string table = root + "/jobs";
        kd_test::write_file(table, jobs);
        int err = 0;
        ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"admin", "rre-any", "jobs", "jobs-table=" + table}));
        ASSERT_TRUE(daemon.wait_ready());
        const int port = kd_test::service_daemon_port(daemon);
        // The port is known only once the daemon is ready, and the mapping must be in place before
        // the first connect. With port 40123 the value is 127_0_0_1_40123.
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        register_host(true, "127.0.0.1");
        cvd_bhandle *shared = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &shared, &err)) << std::hex << err;
        // The process-wide connection that TearDown fetches back and closes; jm below is a second,
        // buffered one that the tests pass explicitly.
        cvu__register_shared_conn(shared);
        ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                          &jm, &err))
            << std::hex << err;
    }
};

} // namespace

TEST_F(RestartCleanup, StaleContextsGoOnBothSides)
{
    uu_uuid other{};
    int err = 0;
    uu__create(&other, &err);
    // 60 bytes make 120 hex digits, more than the trace prints of a handle, so this one shows the
    // cut.
    const std::string long_handle(60, 'x');
    // One context for each verdict. Job 7 names live's UUID, job 9 names another one than wrong's,
    // job 10 agrees but its handle NOPE isn't on the NDMP server, and job 404 isn't in the table.
    // The context called elsewhere repeats ended's job and handle under another client, so only
    // the client keeps it.
    const uu_uuid live = context(filer, "7", "L1", 100, "P1", 600),
                  ended = context(filer, "8", "O1", 200), wrong = context(filer, "9", "W1", 300),
                  unlisted = context(filer, "10", "NOPE", 400),
                  unreadable = context(filer, "404", "U1", 500),
                  elsewhere = context(other, "8", "O1", 200);
    // Jobs 7 and 8 both name the right UUID and differ in the third column: 20 is left alone, 60
    // is expected to be reported as not qualifying.
    start("7 2 20 " + text_of(live) + "\n8 2 60 " + text_of(ended) + "\n9 2 20 " + text_of(other) +
          "\n10 2 20 " + text_of(unlisted) + "\n");
    // Each entry is a handle, its creation time and a third number. L1:100 and P1:600 are live's
    // current and pending handles. K8, with 8 as its third number, and Z0, created at 0, are
    // unknown to the store and must still stay, while the empty handle and the long one must go.
    const std::string contexts = "contexts=L1:100:0,P1:600:0,O1:200:0,K8:700:8,Z0:0:0,:800:0," +
                                 long_handle + ":900:0,W1:300:0";
    std::string &out = kd_test::captured_terminal();
    struct Case {
        int flags;
        bool deletes;
    };
    // The dry run comes first because it has to leave everything in place for the real run, which
    // must then print the same verdicts.
    for (const Case &c :
         {Case{QTL_RCX_TRACE | QTL_RCX_DRY_RUN, false}, Case{QTL_RCX_TRACE, true}}) {
        SCOPED_TRACE(c.flags);
        // A new server for each pass starts with the full context list again, and its output holds
        // only the deletions of that pass.
        kd_test::HelperProcess server;
        np_handle *h = nullptr;
        kd_test::open_ndmp_session(server, {contexts}, 4, true, &h);
        ASSERT_NE(h, nullptr);
        // The reference is to the capture itself, so clearing it here leaves only what the cleanup
        // prints for the checks below.
        out.clear();
        EXPECT_TRUE(qtl__cleanup_restart_contexts(c.flags, &filer, h, jm, &err)) << std::hex << err;
        EXPECT_EQ(err, 0);
        // Comes after err has been checked, since the call is handed the same variable, and before
        // wait_exit below, which needs the session closed.
        np__disconnect(h, &err);

        // Matches the whole trace line, newline included, so a context reported for a different
        // reason doesn't pass.
        const auto says = [&](const uu_uuid &u, const std::string &job, const char *why) {
            return cleanup_has(out, "1:Debug1: delete KD cxt " + text_of(u) + " because job " +
                                        job + " " + why + "\n");
        };
        EXPECT_TRUE(says(ended, "8", "doesn't qualify")) << out;
        EXPECT_TRUE(says(wrong, "9", "has wrong restart UUID")) << out;
        EXPECT_TRUE(says(unlisted, "10", "has no NDMP restart context")) << out;
        // U1 is missing from the server's list just as NOPE is, but the job is judged first: the
        // unreadable job is the reason given, not the missing NDMP context.
        EXPECT_TRUE(says(unreadable, "404", "unreadable")) << out;
        EXPECT_TRUE(cleanup_has(out, "1:Debug1: the error is " +
                                         std::string(er__get_error(RJ_ERR_JOB_NOT_FOUND)) + "\n"))
            << out;
        // A context that is kept isn't mentioned at all, not even in the trace.
        EXPECT_FALSE(cleanup_has(out, text_of(live))) << out;
        // Handles are traced in hex: 4f31 is O1, 5731 is W1, and 7878787878 is the start of the
        // long run of x. The empty handle has no digits to look for; the server's output below
        // tells it apart.
        for (const char *hex : {"4f31", "5731", "", "7878787878"})
            EXPECT_TRUE(cleanup_has(out, std::string("1:Debug1: delete NDMP context ") + hex))
                << hex;
        std::string cut;
        // Two digits for each x (78), so half the digit limit gives the longest text printed: 50
        // of the 60 bytes. The semicolon right after it in the expected line proves that nothing
        // more was printed.
        for (int i = 0; i < QTL_CXT_HEX_MAX / 2; i++)
            cut += "78";
        EXPECT_TRUE(cleanup_has(out, "context " + cut + "; it's unknown to us\n"))
            << "cut to 100 digits";
        // The handles L1, P1, K8 and Z0 in hex, none of which may be named as deleted.
        for (const char *kept : {"4c31", "5031", "4b38", "5a30"})
            EXPECT_FALSE(cleanup_has(out, std::string("context ") + kept)) << kept;

        for (const uu_uuid &u : {live, elsewhere})
            EXPECT_TRUE(stored(u));
        // The trace is the same in both passes; only here and in the server's output does the dry
        // run differ from the real one.
        for (const uu_uuid &u : {ended, wrong, unlisted, unreadable})
            EXPECT_EQ(stored(u), !c.deletes);
        int status = 0;
        // The output is read after the server has ended, so a deletion can't be missing merely
        // because it wasn't written yet.
        ASSERT_TRUE(server.wait_exit(&status));
        const std::string served = server.output();
        // The newline makes the handle exact. For the empty handle the line is "bre delete " with
        // nothing behind it, which no other deletion matches.
        for (const std::string &gone :
             {std::string("O1"), std::string("W1"), std::string(""), long_handle})
            EXPECT_EQ(cleanup_has(served, "bre delete " + gone + "\n"), c.deletes)
                << gone << served;
        for (const char *kept : {"L1", "P1", "K8", "Z0"})
            EXPECT_FALSE(cleanup_has(served, std::string("bre delete ") + kept)) << served;
    }
}

// A caller that could not reach the scheduler has no job manager
// connection: nothing is judged stale, nothing goes on either side.
TEST_F(RestartCleanup, WithoutTheJobManagerNothingIsDeleted)
{
    // Job 8 is left out of the table below, so ended would be stale if the jobs could be asked.
    const uu_uuid live = context(filer, "7", "L1", 100), ended = context(filer, "8", "O1", 200);
    start("7 2 20 " + text_of(live) + "\n");
    kd_test::HelperProcess server;
    np_handle *h = nullptr;
    // X9 belongs to no stored context and would go as unknown in a normal run.
    kd_test::open_ndmp_session(server, {"contexts=L1:100:0,O1:200:0,X9:300:0"}, 4, true, &h);
    ASSERT_NE(h, nullptr);
    int err = 0;
    // The daemon is running and jm is connected; only the null argument stands for the scheduler
    // that couldn't be reached.
    EXPECT_FALSE(qtl__cleanup_restart_contexts(QTL_RCX_TRACE, &filer, h, nullptr, &err));
    EXPECT_EQ(err, RJ_ERR_NO_ADMIN) << std::hex << err;
    np__disconnect(h, &err);
    // Both contexts are still there, the one with a listed job and the one without, so the call
    // gave up before judging either.
    for (const uu_uuid &u : {live, ended})
        EXPECT_TRUE(stored(u));
    int status = 0;
    ASSERT_TRUE(server.wait_exit(&status));
    EXPECT_FALSE(cleanup_has(server.output(), "bre delete")) << server.output();
}

TEST_F(RestartCleanup, AContextListThatCannotBeHadEndsTheCall)
{
    context(filer, "7", "L1", 100);
    start("");
    struct Case {
        std::vector<std::string> options;
        // Passed on to the session: without it the server offers no restartable backups, and the
        // cleanup ends with a warning instead of an error.
        bool restartable;
        int error; // 0: any but success
        // Only the beginning of the output. The second case stops before the reason, which depends
        // on how the altered reply is read.
        std::string printed;
    };
    for (const Case &c : {
             Case{{},
                  false,
                  NP_ERR_NOT_SUPPORTED,
                  "6:Warning: host does not support restartable backups\n"},
             Case{{"mutate-replies"}, true, 0, "7:Error: np__bre_get_context_list() failed - "},
         }) {
        SCOPED_TRACE(c.restartable);
        kd_test::HelperProcess server;
        np_handle *h = nullptr;
        kd_test::open_ndmp_session(server, c.options, 4, c.restartable, &h);
        ASSERT_NE(h, nullptr);
        int err = 0;
        // Opening the session may print as well, and the comparison below starts at the first
        // character.
        kd_test::captured_terminal().clear();
        EXPECT_FALSE(qtl__cleanup_restart_contexts(QTL_RCX_TRACE, &filer, h, jm, &err));
        if (c.error != 0) {
            EXPECT_EQ(err, c.error);
        }
        EXPECT_NE(err, 0);
        EXPECT_EQ(kd_test::captured_terminal().substr(0, c.printed.size()), c.printed);
        // The same session serves a second call, which shows that the first left it usable and
        // that the warning belongs to the trace bit.
        if (c.error != 0) {
            kd_test::captured_terminal().clear();
            EXPECT_FALSE(qtl__cleanup_restart_contexts(0, &filer, h, jm, &err));
            EXPECT_EQ(kd_test::captured_terminal(), "") << "quiet without the trace bit";
        }
        np__disconnect(h, &err);
    }
}

namespace
{

// NDMP-accessed hosts whose sessions the test opened beforehand: connecting
// to a host hands out its session, with the server kind given for it.
struct Sessions {
    // The entry itself is the connection: connect() hands out its address, and the other callbacks
    // cast it back.
    struct Session {
        np_handle *h = nullptr;
        int kind = 0;
    };
    // A map keeps its entries in place while others are added, so the addresses handed out as
    // connections remain valid.
    std::map<std::string, Session> by_name;
    std::vector<std::string> disconnected;

    // A host with no entry fails with NP_ERR_NOT_RUNNING. A test makes a host unreachable simply
    // by opening no session for it.
    static int connect(void *arg, qho_host *host, void **conn, int *err)
    {
        auto *s = static_cast<Sessions *>(arg);
        auto it = s->by_name.find(host->header.name);
        if (it == s->by_name.end()) {
            *err = NP_ERR_NOT_RUNNING;
            return 0;
        }
        *conn = &it->second;
        return 1;
    }
    static int kind(void *, void *conn) { return static_cast<Session *>(conn)->kind; }
    static np_handle *handle(void *, void *conn) { return static_cast<Session *>(conn)->h; }
    static int disconnect(void *arg, void **conn, int *err)
    {
        auto *session = static_cast<Session *>(*conn);
        // The connection carries no name, so the entry is found by comparing addresses; the name
        // is recorded for the test to count.
        for (auto &[name, s] : static_cast<Sessions *>(arg)->by_name)
            if (&s == session) static_cast<Sessions *>(arg)->disconnected.push_back(name);
        np__disconnect(session->h, err);
        // Marks the session as closed, so the fixture's TearDown doesn't disconnect it a second
        // time.
        session->h = nullptr;
        *conn = nullptr;
        return 1;
    }
    // The result points back to this object through arg, so the Sessions must outlive the cleanup
    // call it is given to.
    kd::qtl::NdmpReach reach()
    {
        kd::qtl::NdmpReach r;
        r.arg = this;
        r.connect = connect;
        r.kind = kind;
        r.handle = handle;
        r.disconnect = disconnect;
        return r;
    }
};

class DomainCleanup : public RestartCleanup
{
  protected:
    std::string ckpt_dir;
    // Held by pointer so that the references session() returns survive the vector's growth.
    std::vector<std::unique_ptr<kd_test::HelperProcess>> servers;
    Sessions sessions;

    void SetUp() override
    {
        RestartCleanup::SetUp();
        char dir[1024];
        int err = 0;
        ASSERT_TRUE(cvcf__ndmp_temp_dir(dir, sizeof dir, &err)) << std::hex << err;
        ckpt_dir = dir;
        // The directory need not exist yet in a new installation; mkdir -p succeeds either way.
        ASSERT_EQ(std::system(("mkdir -p '" + ckpt_dir + "'").c_str()), 0);
    }
    void TearDown() override
    {
        // Closes the sessions that the cleanup never asked for. This comes before the base
        // TearDown, which ends the NDMP module.
        int err = 0;
        for (auto &[name, s] : sessions.by_name)
            if (s.h != nullptr) np__disconnect(s.h, &err);
        RestartCleanup::TearDown();
    }

    uu_uuid ndmp_host(const std::string &name, bool in_service = true)
    {
        qho_host *h = create_host(name, {"192.0.2.1"}, QHO_ROLE_CLIENT);
        h->access_mode = QHO_ACCESS_NDMP;
        h->in_service = in_service ? 1 : 0;
        int err = 0;
        // The fields above were changed in the object in memory; without this update the store
        // would still hold the host as created. The address is from the documentation range and is
        // never connected to, as Sessions answers for the host.
        EXPECT_TRUE(qob__local_update(QOB_TYPE_HOST, &h->header, nullptr, &err)) << std::hex << err;
        return h->header.uuid;
    }
    kd_test::HelperProcess &session(const std::string &name, int kind,
                                    const std::vector<std::string> &options, bool restartable)
    {
        servers.push_back(std::make_unique<kd_test::HelperProcess>());
        np_handle *h = nullptr;
        kd_test::open_ndmp_session(*servers.back(), options, 4, restartable, &h);
        EXPECT_NE(h, nullptr);
        // The name has to be the one given to ndmp_host(), because connect() looks the session up
        // by the host object's name.
        sessions.by_name[name] = {h, kind};
        return *servers.back();
    }
    // A checkpoint file changed age seconds ago.
    std::string ckpt(const std::string &name, int age)
    {
        const std::string path = ckpt_dir + "/" + name;
        kd_test::write_file(path, "checkpoint");
        struct utimbuf t {
        };
        // Set after the write, which would otherwise reset the change time to now.
        t.actime = t.modtime = std::time(nullptr) - age;
        EXPECT_EQ(utime(path.c_str(), &t), 0);
        return path;
    }
};

} // namespace

TEST_F(DomainCleanup, EveryNetAppHostIsCleanedAndUnclaimedCheckpointFilesGo)
{
    // Each host ends differently: cleaned, without restartable backups, not a NetApp, out of
    // service, and unreachable. The last two get no session below.
    const uu_uuid netapp = ndmp_host("netapp"), old = ndmp_host("old-netapp");
    ndmp_host("kdn");
    ndmp_host("resting", false);
    ndmp_host("gone");
    uu_uuid stranger{}, unclaimed{}, young{};
    int err = 0;
    for (uu_uuid *u : {&stranger, &unclaimed, &young})
        uu__create(u, &err);
    // The stranger has no host object, so its context goes with the client unheard of. The job
    // table is empty, which makes job 404 unknown for the other two.
    const uu_uuid orphan = context(stranger, "7", "S1", 10),
                  stale = context(netapp, "404", "N1", 20),
                  kept_old = context(old, "404", "Q1", 30);
    start("");
    // Only the first file fits on all counts: the prefix with its dot, an old enough change time
    // (700 seconds, where 100 is too young) and a UUID that belongs to no context. The claimed
    // file stays although its context is deleted in the same run.
    const std::string unclaimed_file = ckpt("dvndmpckpt." + text_of(unclaimed), 700),
                      young_file = ckpt("dvndmpckpt.job." + text_of(young), 100),
                      claimed_file = ckpt("dvndmpckpt.x." + text_of(stale), 700),
                      other_file = ckpt("other." + text_of(unclaimed), 700),
                      no_dot_file = ckpt("dvndmpckpt" + text_of(unclaimed), 700);

    kd_test::HelperProcess &netapp_server =
        session("netapp", QNP_SERVER_NETAPP, {"contexts=N1:20:0,X9:40:0"}, true);
    session("old-netapp", QNP_SERVER_NETAPP, {}, false);
    session("kdn", QNP_SERVER_KELDRIN, {}, true);

    // Hosts that can't be reached or lack restartable backups don't fail the whole: the result is
    // success and err is 0.
    EXPECT_TRUE(kd::qtl::cleanup_domain(QTL_RCX_TRACE, jm, sessions.reach(), &err))
        << std::hex << err;
    EXPECT_EQ(err, 0);
    const std::string &out = kd_test::captured_terminal();
    for (const std::string &line : {
             "1:Debug1: deleting KD cxt " + text_of(orphan) + " - non-existent client\n",
             std::string("1:Debug1: cleaning up host netapp's restart contexts\n"),
             std::string("1:Debug1: cleaning up host old-netapp's restart contexts\n"),
             std::string("6:Warning: host does not support restartable backups\n"),
             std::string("1:Debug1: ignore host kdn - not a NetApp\n"),
             std::string("1:Debug1: ignore host resting - not in service\n"),
             "1:Debug1: can't connect to gone - " + std::string(er__get_error(NP_ERR_NOT_RUNNING)) +
                 "\n",
             "0:Debug2: unclaimed checkpoint files:\n0:Debug2:     " + unclaimed_file + "\n",
         })
        EXPECT_TRUE(cleanup_has(out, line)) << line << "\n" << out;
    // netapp, old-netapp and kdn. The kind is known only from an open connection, so kdn is
    // connected to before it is ignored, and must be released too.
    EXPECT_EQ(sessions.disconnected.size(), 3u);
    EXPECT_FALSE(stored(orphan));
    EXPECT_FALSE(stored(stale)) << "the per-host cleanup ran for the NetApp host";
    EXPECT_TRUE(stored(kept_old)) << "a server without restartable backups leaves them";
    EXPECT_TRUE(cleanup_has(netapp_server.output(), "bre delete N1\n"));
    EXPECT_TRUE(cleanup_has(netapp_server.output(), "bre delete X9\n"));
    EXPECT_FALSE(kd_test::exists(unclaimed_file));
    for (const std::string &f : {young_file, claimed_file, other_file, no_dot_file})
        EXPECT_TRUE(kd_test::exists(f)) << f;
}

TEST_F(DomainCleanup, ADryRunListsUnclaimedCheckpointFilesAndKeepsEverything)
{
    uu_uuid stranger{}, unclaimed{};
    int err = 0;
    uu__create(&stranger, &err);
    uu__create(&unclaimed, &err);
    const uu_uuid orphan = context(stranger, "7", "S1", 10);
    start("");
    const std::string file = ckpt("dvndmpckpt." + text_of(unclaimed), 700);
    EXPECT_TRUE(kd::qtl::cleanup_domain(QTL_RCX_DRY_RUN, jm, sessions.reach(), &err))
        << std::hex << err;
    // The whole output: without the trace bit the orphan isn't named, but the checkpoint files are
    // listed all the same.
    EXPECT_EQ(kd_test::captured_terminal(),
              "0:Debug2: unclaimed checkpoint files:\n0:Debug2:     " + file + "\n");
    EXPECT_TRUE(stored(orphan));
    EXPECT_TRUE(kd_test::exists(file));
}

TEST_F(DomainCleanup, TheHostsAreReachedThroughTheInterfaceManager)
{
    struct Server {
        const char *host;
        std::vector<std::string> options;
    };
    std::map<std::string, std::unique_ptr<kd_test::HelperProcess>> running;
    std::map<std::string, uu_uuid> uuids;
    // The os option decides the kind the interface manager finds. The server for gone is started
    // only to obtain a port that really belonged to a server.
    for (const Server &s : {Server{"netapp", {"os=NetApp", "contexts=N1:20:0"}},
                            Server{"kdn", {"os=Tervane"}}, Server{"gone", {}}}) {
        auto server = std::make_unique<kd_test::HelperProcess>();
        std::vector<std::string> words = {"once"};
        words.insert(words.end(), s.options.begin(), s.options.end());
        ASSERT_TRUE(server->start(kd_test::kNdmpTestServer, words));
        ASSERT_TRUE(server->wait_ready());
        const int port = kd_test::ndmp_test_server_port(*server);
        // Made after the server is ready, as its port goes into the host object.
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, s.host,
            [&](qho_host *o) {
                int err = 0;
                o->preferred_index = QHO_PNI_NONE;
                o->interface_index = QHO_INTERFACE_NONE;
                o->in_service = 1;
                o->access_mode = QHO_ACCESS_NDMP;
                o->ndmp_port = static_cast<uint32_t>(port);
                o->ndmp_user = tx__malloc_and_copy("test", "ndmp");
                o->ndmp_password = tx__malloc_and_copy("test", "ndmp");
                EXPECT_TRUE(tx__add_to_text_list(&o->ip_names, "127.0.0.1", 0, &err));
            },
            nullptr);
        uuids[s.host] = h->header.uuid;
        running[s.host] = std::move(server);
    }
    int status = 0;
    running["gone"]->signal(SIGKILL); // its port refuses from now on
    running["gone"]->wait_exit(&status);
    // Needs the UUID of the host object made above, so it can't be stored any earlier.
    const uu_uuid stale = context(uuids["netapp"], "404", "N1", 20);
    start("");

    int err = 0;
    EXPECT_TRUE(qtl__cleanup_a_restart_contexts(QTL_RCX_TRACE, jm, &err)) << std::hex << err;
    const std::string &out = kd_test::captured_terminal();
    // The last line ends before the reason, which comes from the failed connect.
    for (const char *line :
         {"1:Debug1: cleaning up host netapp's restart contexts\n",
          "1:Debug1: ignore host kdn - not a NetApp\n", "1:Debug1: can't connect to gone - "})
        EXPECT_TRUE(cleanup_has(out, line)) << line << "\n" << out;
    EXPECT_FALSE(stored(stale));
    // Nothing signals this server: it ends by itself once the cleanup has closed the session, and
    // its output is then complete.
    EXPECT_TRUE(running["netapp"]->wait_exit(&status));
    EXPECT_TRUE(cleanup_has(running["netapp"]->output(), "bre delete N1\n"));
}
