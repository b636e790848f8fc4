// The tools module's set-up of the configuration object types: remotely
// for a program that reaches them through the administrative server (the
// real service daemon over the test's installation),
// locally with the cache loads for the administrative server's daemon.
// The tests sit with the objects tests for that daemon.
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/support/serviced_remote_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

// A reference to the capture's own buffer, so clearing it in a test discards what earlier calls
// printed and the next comparison sees new text.
std::string &captured = kd_test::captured_terminal();

// Puts the tools module on top of the remote service fixture. Objects are made through short local
// set-ups and stay in the store. The tests then reach them again, either over the daemon or by
// loading the caches in this process, and compare both the objects and the text printed on the
// way.
class TypeSetUp : public kd_test::ServicedRemote
{
  protected:
    void SetUp() override
    {
        ServicedRemote::SetUp();
        // Every real type is set up here, the summary type among them.
        int e = 0;
        // The cache of the test type is emptied before the type is unregistered. Neither result is
        // checked, so this step cannot end the set-up.
        qob__local_flush(kd_test::kTestType);
        qob__unregister(kd_test::kTestType, &e);
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        pr__init();
        int err = 0;
        // The last part of this path is the name that messages begin with, which is why the
        // expected text below says "kdtool: Error:".
        ASSERT_TRUE(pr__register_arg0("/opt/kd/bin/kdtool", &err));
        // Capture starts last, so nothing printed by the steps above counts when a test expects no
        // output.
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order; the base fixture goes last because the tools module was
        // set up on top of it.
        kd_test::stop_terminal_capture();
        pr__term();
        qtl__term();
        ServicedRemote::TearDown();
    }

    // Tells whether a type is registered by trying to make an empty object of it, which is refused
    // for an unknown type. The shell is freed straight away, so asking changes nothing for the
    // test.
    static bool registered(int type)
    {
        qob_object *o = nullptr;
        int err = 0;
        bool made = qob__make_shell(type, "x", &o, &err) != 0;
        qob__free(o);
        return made;
    }

    // A host, a device, a class and a user made locally, as the
    // administrative server keeps them.
    void make_one_of_each()
    {
        // An object can be made here while its type is set up locally, so all four types are set
        // up first and given up again at the end. For the class type this nests inside the
        // fixture's set-up, unless the test has given that one up beforehand.
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_TRUE(qcl__local_setup(&err)) << err;
        ASSERT_TRUE(qus__local_setup(&err)) << err;
        ASSERT_NE(create_object<qob_object>(QOB_TYPE_HOST, "filer", nullptr, nullptr), nullptr);
        // The fill function receives the generic object, so the device's own flags are reached
        // through a cast.
        ASSERT_NE(
            create_object<qob_object>(
                QOB_TYPE_DEVICE, "tape0",
                [](qob_object *d) { reinterpret_cast<qde_device *>(d)->flags = QDE_KIND_TAPE; },
                nullptr),
            nullptr);
        ASSERT_NE(create_class("operators", QCL_RIGHT_MODCONFIG), nullptr);
        ASSERT_NE(create_object<qob_object>(QOB_TYPE_USER, "alice", nullptr, nullptr), nullptr);
        // Giving up the types does not remove the objects: the daemon or a later cache load still
        // finds them in the store.
        ASSERT_TRUE(qho__local_teardown(&err));
        ASSERT_TRUE(qde__local_teardown(&err));
        ASSERT_TRUE(qcl__local_teardown(&err));
        ASSERT_TRUE(qus__local_teardown(&err));
    }

    // The path of a file of the administrative directory as it is on disk.
    std::string on_disk(const std::string &path) const
    {
        // The store may spell a path differently on disk. The tests rename and unlink with plain C
        // calls, which need the mapped spelling; 0 means the mapping worked.
        char mapped[CS_PATH_MAX];
        EXPECT_EQ(cs__map(mapped, (admin + "/" + path).c_str()), 0);
        return mapped;
    }

    void register_admin_host()
    {
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err));
        // Equal host and administrative server ids are what make this process count as the
        // administrative server.
        id.admin = id.host;
        // Null drops the identity registered before, so that the new one can take its place.
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
    }
};

TEST_F(TypeSetUp, EveryTypeIsFetchedFromTheDaemonAndTornDownAgain)
{
    // The objects are made before the daemon starts, so it has them in its store when the fetches
    // arrive.
    make_one_of_each();
    start_real();
    int err = 0;
    // The 0 asks for messages on failure, so the empty capture at the end also shows that nothing
    // was reported.
    ASSERT_TRUE(qtl__rpc_setup_objects(0, &err)) << std::hex << err;
    const struct {
        int type;
        const char *name;
    } objects[] = {{QOB_TYPE_HOST, "filer"},
                   {QOB_TYPE_DEVICE, "tape0"},
                   {QOB_TYPE_CLASS, "operators"},
                   {QOB_TYPE_USER, "alice"}};
    for (const auto &o : objects) {
        qob_object *fetched = nullptr;
        ASSERT_TRUE(qob__fetch_by_name(o.type, o.name, &fetched, &err))
            << o.name << std::hex << err;
        EXPECT_STREQ(fetched->name, o.name);
        qob__free(fetched);
    }
    // A matching name could come from the common header alone; the rights show that the class's
    // own fields cross the connection too.
    qob_object *c = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_CLASS, "operators", &c, &err));
    EXPECT_EQ(reinterpret_cast<qcl_class *>(c)->rights, uint32_t(QCL_RIGHT_MODCONFIG));
    qob__free(c);

    ASSERT_TRUE(qtl__rpc_teardown_objects(0, &err));
    EXPECT_FALSE(registered(QOB_TYPE_HOST));
    EXPECT_FALSE(registered(QOB_TYPE_DEVICE));
    EXPECT_FALSE(registered(QOB_TYPE_USER));
    // The class type stays: the fixture set it up too, and set-ups nest.
    EXPECT_TRUE(registered(QOB_TYPE_CLASS));
    EXPECT_EQ(captured, "");
}

TEST_F(TypeSetUp, AFailedSetUpUndoesTheTypesBeforeIt)
{
    // The class type is set up locally here, so its remote set-up is refused
    // after the host and device types were set up.
    for (int quiet : {0, 1}) {
        captured.clear();
        int err = 0;
        // Both rounds must return the same code and undo the same types. The quiet flag decides
        // just whether the line is printed: round 0 expects the full message, round 1 an empty
        // capture.
        EXPECT_FALSE(qtl__rpc_setup_objects(quiet, &err));
        EXPECT_EQ(err, QOB_ERR_ALREADY_REGISTERED);
        EXPECT_FALSE(registered(QOB_TYPE_HOST));
        EXPECT_FALSE(registered(QOB_TYPE_DEVICE));
        EXPECT_EQ(captured, quiet ? std::string()
                                  : std::string("7:kdtool: Error: can't setup qcl object RPC - ") +
                                        er__get_error(QOB_ERR_ALREADY_REGISTERED) + "\n");
    }
    // A local set-up of its own is what the class type still has.
    ASSERT_NE(create_class("still-local"), nullptr);
}

TEST_F(TypeSetUp, TheAdministrativeServerLoadsEveryCacheAndGivesThemUpAgain)
{
    int err = 0;
    // Drops the fixture's own set-up of the class type. The set-up and teardown in
    // make_one_of_each then balance, and no local class registration is left to refuse the load.
    ASSERT_TRUE(qcl__local_teardown(&err));
    register_admin_host();
    make_one_of_each();
    // Starting from remote mode makes the qob__is_local check below meaningful: the load itself
    // has to switch the mode.
    qob__local_set_cvserviced(QOB_MODE_REMOTE);
    ASSERT_TRUE(qtl__local_load_objects(&err)) << std::hex << err;
    EXPECT_TRUE(qob__is_local());
    EXPECT_EQ(cached_names(QOB_TYPE_HOST), std::vector<std::string>{"filer"});
    EXPECT_EQ(cached_names(QOB_TYPE_DEVICE), std::vector<std::string>{"tape0"});
    EXPECT_EQ(cached_names(QOB_TYPE_CLASS), std::vector<std::string>{"operators"});
    EXPECT_EQ(cached_names(QOB_TYPE_USER), std::vector<std::string>{"alice"});
    EXPECT_EQ(captured, "");

    // Leaving the role: caches emptied, every type reached remotely.
    ASSERT_TRUE(qtl__local_unload_objects(&err)) << std::hex << err;
    // After the unload a type is still registered, so a shell can be made, but its cache is empty
    // and a local load is refused as not registered. That combination is how a type reached
    // remotely looks from here.
    for (int type : {QOB_TYPE_HOST, QOB_TYPE_DEVICE, QOB_TYPE_CLASS, QOB_TYPE_USER}) {
        EXPECT_TRUE(registered(type)) << type;
        EXPECT_EQ(qob__local_find_first(type), nullptr) << type;
        EXPECT_FALSE(qob__local_load_cache(type, &err)) << type;
        EXPECT_EQ(err, QOB_ERR_NOT_REGISTERED);
    }
    // The unload leaves the remote registrations behind, and they have to be given up separately.
    ASSERT_TRUE(qtl__rpc_teardown_objects(0, &err));
}

TEST_F(TypeSetUp, CachesLoadInTableOrderAndOneThatCannotLoadIsReported)
{
    int err = 0;
    ASSERT_TRUE(qcl__local_teardown(&err));
    make_one_of_each();
    // A type directory that is a file cannot be listed.
    const struct {
        const char *dir;
        const char *line;
    } broken[] = {{"host", "7:couldn't cache host objects\n"},
                  {"device", "7:couldn't cache device objects\n"},
                  {"class", "7:couldn't cache class objects\n"},
                  {"user", "7:couldn't cache user objects\n"}};
    for (const auto &b : broken) {
        std::string dir = on_disk("config/" + std::string(b.dir));
        // The real directory is moved aside rather than deleted, because the second half of the
        // test puts it back with its objects.
        ASSERT_EQ(std::rename(dir.c_str(), (dir + ".saved").c_str()), 0) << dir;
        kd_test::write_file(dir, "");
    }
    // One failing type does not end the load: all four lines appear, in the order of the table
    // above, and the call as a whole still fails.
    EXPECT_FALSE(qtl__local_load_objects(&err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(captured,
              std::string(broken[0].line) + broken[1].line + broken[2].line + broken[3].line);
    // A failed load has to be undone like a successful one, with the unload first and the remote
    // teardown after it, before the next load can begin.
    ASSERT_TRUE(qtl__local_unload_objects(&err));
    ASSERT_TRUE(qtl__rpc_teardown_objects(0, &err));

    // Only the device directory broken: the others load all the same.
    for (const auto &b : broken) {
        std::string dir = on_disk("config/" + std::string(b.dir));
        // The device entry keeps its plain file, so it is the one type that still fails.
        if (std::string(b.dir) == "device") continue;
        ASSERT_EQ(unlink(dir.c_str()), 0);
        ASSERT_EQ(std::rename((dir + ".saved").c_str(), dir.c_str()), 0);
    }
    captured.clear();
    EXPECT_FALSE(qtl__local_load_objects(&err));
    EXPECT_EQ(captured, broken[1].line);
    EXPECT_EQ(cached_names(QOB_TYPE_HOST), std::vector<std::string>{"filer"});
    EXPECT_EQ(cached_names(QOB_TYPE_CLASS), std::vector<std::string>{"operators"});
    EXPECT_EQ(cached_names(QOB_TYPE_USER), std::vector<std::string>{"alice"});
    ASSERT_TRUE(qtl__local_unload_objects(&err));
    ASSERT_TRUE(qtl__rpc_teardown_objects(0, &err));
}

// Breaks one type directory per round and expects exactly one message, with hosts and users still
// cached.
TEST_F(TypeSetUp, APlaceOrPolicyTypeThatCannotLoadLeavesTheOthersLoaded)
{
    int err = 0;
    ASSERT_TRUE(qcl__local_teardown(&err));
    make_one_of_each();
    const struct {
        const char *dir;
        const char *line;
    } types[] = {{"ssel", "7:couldn't cache ssel objects\n"},
                 {"location", "7:couldn't cache location objects\n"},
                 {"duplication", "7:couldn't cache duplication policy objects\n"},
                 {"family", "7:couldn't cache media family objects\n"},
                 {"schedule", "7:couldn't cache schedule objects\n"}};
    for (const auto &t : types) {
        SCOPED_TRACE(t.dir);
        std::string dir = on_disk("config/" + std::string(t.dir));
        // The directory is removed with whatever it holds, and a plain file of the same name then
        // makes the listing fail.
        std::system(("rm -rf '" + dir + "'").c_str());
        kd_test::write_file(dir, "");
        captured.clear();
        EXPECT_FALSE(qtl__local_load_objects(&err));
        EXPECT_EQ(captured, t.line);
        EXPECT_EQ(cached_names(QOB_TYPE_HOST), std::vector<std::string>{"filer"});
        EXPECT_EQ(cached_names(QOB_TYPE_USER), std::vector<std::string>{"alice"});
        ASSERT_TRUE(qtl__local_unload_objects(&err));
        ASSERT_TRUE(qtl__rpc_teardown_objects(0, &err));
        // The file is removed but the directory is not made again. From the second round on, the
        // earlier types load with no directory at all, and the single expected line shows that
        // this is not reported.
        ASSERT_EQ(unlink(dir.c_str()), 0);
    }
}

} // namespace
