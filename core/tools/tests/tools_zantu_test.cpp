// The helpers around the ZANTU library daemon: its argument text, drive
// address texts, and the start and stop requests to a real service daemon.
#include "core/tools/tools.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/file_watch.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Splits text with the library's own tokenizer, so a test can compare the words a reader would get
// back instead of the quoting used to write them. The list is copied into strings and freed here.
std::vector<std::string> words(const char *text)
{
    tx_text_list *l = nullptr;
    int err = 0;
    EXPECT_TRUE(tx__string_to_text_list(text, &l, &err));
    std::vector<std::string> v;
    for (int i = 0; l != nullptr && i < l->count; i++)
        v.emplace_back(l->entries[i]);
    tx__free_text_list(&l);
    return v;
}

std::string commandline(const char *server, int port, int id, const char *user, const char *library,
                        int size = 512)
{
    // The buffer has eight spare bytes beyond the size the builder is told, all filled with '@'.
    // If the byte at index size has changed, the builder wrote past its limit.
    std::vector<char> buf(static_cast<size_t>(size) + 8, '@');
    qtl__build_kdzanlibd_commandline(buf.data(), size, server, port, id, user, library);
    EXPECT_EQ(buf[static_cast<size_t>(size)], '@') << "written past size";
    return buf.data();
}

} // namespace

TEST(Zantu, CommandLineWithAndWithoutUser)
{
    ASSERT_EQ(qtl__init(), QTL_VERSION);
    EXPECT_EQ(commandline("h", 1, 2, "u", "lib"), " -a h -p 1 -i 2 -u u -l lib");
    EXPECT_EQ(commandline("h", 1, 2, "", "lib"), " -a h -p 1 -i 2 -l lib");
    EXPECT_EQ(commandline("h", 1, 2, nullptr, "lib"), " -a h -p 1 -i 2 -l lib");
    // A size of 10 leaves nine characters and the NUL, so the text is cut right after "-p " and
    // still ends properly.
    EXPECT_EQ(commandline("h", 1, 2, "u", "lib", 10), " -a h -p ");
    qtl__term();
}

TEST(Zantu, WordsTheTokenizerWouldChangeComeBackWhole)
{
    ASSERT_EQ(qtl__init(), QTL_VERSION);
    using V = std::vector<std::string>;
    // Between them the three values hold a space, a tab, double and single quotes, a hash sign, a
    // backslash, a newline and a control byte. The test compares the words after a round trip, so
    // it does not depend on how the builder quotes them.
    const std::string server = "zan server\t\"one\"", user = "o'brien #1 \\x",
                      library = "lib\nname\x01";
    std::string line = commandline(server.c_str(), 4000, 7, user.c_str(), library.c_str());
    EXPECT_EQ(words(line.c_str()),
              (V{"-a", server, "-p", "4000", "-i", "7", "-u", user, "-l", library}));
    // An empty server name stays a word of its own.
    line = commandline("", 1, 2, nullptr, "lib");
    EXPECT_EQ(words(line.c_str()), (V{"-a", "", "-p", "1", "-i", "2", "-l", "lib"}));
    qtl__term();
}

TEST(Zantu, DriveAddressTexts)
{
    ASSERT_EQ(qtl__init(), QTL_VERSION);
    struct Case {
        unsigned address;
        const char *text;
    };
    // With the top bit set, the low 15 bits are three numbers of five bits, lowest first: 0xC41
    // gives 1, then 2, then 3, and all ones give 31 three times. With the top bit clear, the whole
    // value is printed as one decimal number.
    for (const Case &c : {Case{0x80000C41u, "1, 2, 3"}, Case{5, "5"}, Case{0, "0"},
                          Case{0xFFFFFFFFu, "31, 31, 31"}, Case{0x7FFFFFFFu, "2147483647"}})
        EXPECT_STREQ(qtl__decode_zandte(c.address), c.text) << std::hex << c.address;
    qtl__term();
}

namespace
{

// Joins the domain objects of the base fixture with a service daemon in an installation of its
// own. The daemon runs only in tests that call start_daemon().
class ZantuDaemon : public kd_test::DomainObjects
{
  protected:
    // Members are destroyed in reverse order, so the daemon object goes before the directory that
    // holds its installation.
    kd_test::ScratchDir serviced_dir;
    kd_test::NdmpdInstallation serviced;
    kd_test::ServicedServer daemon;

    void SetUp() override
    {
        // The service daemon's installation is its own; the test's
        // environment stays the fixture's.
        const char *registry = std::getenv("KDREGISTRY");
        // Copied into a string because a later change to the environment may invalidate the
        // pointer getenv returned.
        std::string keep = registry != nullptr ? registry : "";
        ASSERT_TRUE(kd_test::make_serviced_installation(serviced_dir.path(), &serviced));
        if (registry != nullptr)
            setenv("KDREGISTRY", keep.c_str(), 1);
        else
            unsetenv("KDREGISTRY");
        // Comes after KDREGISTRY is put back, so the base fixture starts with the value the test
        // began with.
        DomainObjects::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        // The port mappings and the non-local switch belong to the whole process and would
        // otherwise carry over into the tests that run after this one.
        unsetenv("TBR_MAP_127_0_0_1_400");
        unsetenv("TBR_MAP_0_0_0_0_0_0_0_1_400");
        cvd__force_nonlocal_ref(0);
        qtl__term();
        DomainObjects::TearDown();
    }

    void start_daemon()
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the mapping and
        // the switch below are then skipped.
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, serviced, {"-d"}));
        daemon.map_service_port();
        cvd__force_nonlocal_ref(1); // the loopback daemon stands for another host
    }
    // Whether the daemon's log shows text within a few seconds.
    bool logged(const std::string &text) const
    {
        // The daemon is a separate process and may write its log after the request has been
        // answered, so the log is searched again as the files in its temp directory change.
        return kd_test::until_files_change(
            {serviced.temp},
            [&] { return kd_test::serviced_log(serviced).find(text) != std::string::npos; },
            std::chrono::seconds(5));
    }

    // A library of flags attached to host (no attachment when null).
    static qde_device *library(const std::string &name, uint32_t flags, const qho_host *host)
    {
        // The attachment goes onto the copy fetched by UUID, and nothing here writes it back with
        // an update. The caller owns the returned copy and releases it with qob__free.
        qde_device *d = create_device(name, flags);
        int err = 0;
        qde_device *copy = device(d->header.uuid);
        if (host != nullptr) {
            EXPECT_NE(qde__add_attachment(copy, &host->header.uuid, "/dev/changer", nullptr, &err),
                      nullptr);
        }
        return copy;
    }
};

} // namespace

TEST_F(ZantuDaemon, StartAndStopReachTheHostsServiceDaemon)
{
    start_daemon();
    qho_host *h = create_host("media", {"127.0.0.1"}, QHO_ROLE_MEDIASERVER);
    qde_device *lib = library("zan", QDE_KIND_LIBRARY | QDE_FLAG_ZAN, h);
    // Starts as -1 so that the comparison with 0 below proves the call set it.
    int err = -1;
    EXPECT_TRUE(qtl__runstate_kdzanlibd(lib, 1, &err)) << std::hex << err;
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(qtl__runstate_kdzanlibd(lib, 0, &err)) << std::hex << err;
    qob__free(&lib->header);
    // The two run states leave different traces: 1 shows up as a request to reread the
    // configuration, 0 as a request to kill the program.
    EXPECT_TRUE(logged("client requested that configuration be reread now to start kdzanlibd"));
    EXPECT_TRUE(logged("client requested to kill kdzanlibd"));
}

// No daemon is started here: each case has to be refused from the library and host objects alone.
TEST_F(ZantuDaemon, RefusedLibrariesAndHosts)
{
    qho_host *ndmp = create_host("filer", {"192.0.2.1"}, QHO_ROLE_MEDIASERVER);
    ndmp->access_mode = QHO_ACCESS_NDMP;
    qho_host *resting = create_host("resting", {"192.0.2.2"}, QHO_ROLE_MEDIASERVER);
    resting->in_service = 0;
    qho_host *fine = create_host("fine", {"192.0.2.3"}, QHO_ROLE_MEDIASERVER);
    qho_host absent{};
    int err = 0;
    // This host gets a fresh UUID but is never created as an object, so an attachment to it names
    // a host that cannot be fetched.
    uu__create(&absent.header.uuid, &err);
    for (const char *name : {"filer", "resting"}) {
        // Both changed hosts are passed to an update before the cases run; "fine" needs none, as
        // it keeps the settings it was created with.
        qob_object *o = qob__local_find_name(QOB_TYPE_HOST, name);
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, o, nullptr, &err)) << std::hex << err;
    }
    struct Case {
        const char *name;
        uint32_t flags;
        const qho_host *host;
        int error;
    };
    // The first three cases fail on the library itself: no ZAN flag, a tape drive instead of a
    // library, no attachment. The next two fail on the state of the attached host, and the last on
    // fetching that host.
    for (const Case &c : {
             Case{"plain", QDE_KIND_LIBRARY, fine, QTL_ERR_NOT_ZAN_LIBRARY},
             Case{"zandrive", QDE_KIND_TAPE | QDE_FLAG_ZAN, fine, QTL_ERR_NOT_ZAN_LIBRARY},
             Case{"unattached", QDE_KIND_LIBRARY | QDE_FLAG_ZAN, nullptr, QTL_ERR_NOT_ZAN_LIBRARY},
             Case{"onfiler", QDE_KIND_LIBRARY | QDE_FLAG_ZAN, ndmp, QTL_ERR_ZAN_HOST},
             Case{"resting", QDE_KIND_LIBRARY | QDE_FLAG_ZAN, resting, QTL_ERR_ZAN_HOST},
             Case{"nohost", QDE_KIND_LIBRARY | QDE_FLAG_ZAN, &absent, QOB_ERR_UUID_NOT_FOUND},
         }) {
        // Cleared for each case because the captured text is compared as a whole below.
        kd_test::captured_terminal().clear();
        qde_device *lib = library(c.name, c.flags, c.host);
        EXPECT_FALSE(qtl__runstate_kdzanlibd(lib, 1, &err)) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
        qob__free(&lib->header);
        // Only the failed fetch prints anything, and its message carries the library's name,
        // "nohost"; the other refusals are told by the error code alone.
        std::string expected = c.error == QOB_ERR_UUID_NOT_FOUND
                                   ? "7:Error: can't fetch host object for nohost - " +
                                         std::string(er__get_error(QOB_ERR_UUID_NOT_FOUND)) + "\n"
                                   : "";
        EXPECT_EQ(kd_test::captured_terminal(), expected) << c.name;
    }
}
