// Volume ids handed out from the volume-id file of the real service daemon,
// which serves as the administrative server its catalog, its files and the
// reservation of the file; this process is a program of the server's host
// whose requests go over the wire.
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"
#include "core/catalog/tests/support/catalog_daemon.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/terminal_capture.h"
#include "testsupport/helper_process.h"
#include "platform/processes/program_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

using kd_test::read_file;
using kd_test::write_file;

// The component both this process and the holder register as before they connect to the daemon.
constexpr int kKdtar = 1;
// The log line of a reservation request.
constexpr char kReserve[] = "-> QSD__RESERVE_RES_REQ_MT";

// Another labelling program of the host: holds the volume-id file's
// reservation until it is ended. argv[0]: the daemon's port.
KD_TEST_HELPER(volume_id_holder)
{
    cvcf__init();
    qzn__init();
    qsd__init();
    int err = 0;
    pr__register_component(kKdtar, &err);
    cvd_bhandle *shared = nullptr;
    // Exit codes tell the failures apart: 1 when the daemon can't be joined or connected to, 2
    // when the reservation is refused.
    if (!kd_test::join_domain(std::atoi(argv[0]), &err) ||
        !qsd__connect(&cvd__admin_cdesc, 0, &shared, &err))
        return 1;
    // Registered before the reservation, because qsd__reserve is handed no connection of its own.
    cvu__register_shared_conn(shared);
    uint32_t cookie = 0;
    const uu_uuid nil = uu__nil;
    if (!qsd__reserve(QSD_RES_VOLUME_IDS, &nil, &cookie, nullptr, &err)) return 2;
    // Reported only once the reservation is held, so a parent returning from wait_ready() knows
    // that the file is locked.
    kd_test::helper_ready();
    for (;;)
        pause();
}

// Counts occurrences, overlapping ones too, as each search resumes one character after the start
// of the last match.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The daemon logs each request it is sent (-M).
class VolumeIds : public kd_test::CatalogDaemon
{
  protected:
    void SetUp() override
    {
        CatalogDaemon::SetUp();
        qsd__init();
        qtl__init();
        options = {"-M"};
        start();
        // A fatal failure inside start() ends only start(), so SetUp has to check for it before
        // using the daemon.
        if (HasFatalFailure()) return;
        // The files too are fetched from the daemon, not read here.
        daemon.map_service_port();
        cvd__force_nonlocal_ref(1);
        int err = 0;
        pr__register_component(kKdtar, &err);
        cvd_bhandle *shared = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &shared, &err)) << std::hex << err;
        cvu__register_shared_conn(shared);
        // Begun last, so what the connection setup prints stays out of the text the tests compare.
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        int err = 0;
        cvd_bhandle *shared = cvu__get_shared_conn_int();
        // The connection is closed while the messaging layer is still up, and then unregistered so
        // that no later user picks up a dead handle. It is null when SetUp stopped early.
        if (shared != nullptr) qsd__disconnect(shared, &err);
        cvu__register_shared_conn(nullptr);
        cvd__force_nonlocal_ref(0);
        qtl__term();
        qsd__term();
        CatalogDaemon::TearDown();
    }
    std::string log() const { return kd_test::serviced_log(inst); }

    // The volume-id file of the default series ("") or of a media family.
    std::string file_of(const std::string &family) const
    {
        // Series are told apart by the directory around a file of the same name: general for the
        // default, the family's name otherwise. An empty path means that no such file was made,
        // which the test with the locked file relies on.
        for (const auto &e : std::filesystem::recursive_directory_iterator(admin))
            if (e.path().filename() == "vol-sequence" &&
                (family.empty() ? e.path().parent_path().filename() == "general"
                                : e.path().parent_path().filename() == family))
                return e.path().string();
        return {};
    }
    static std::string first_line(const std::string &path)
    {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }

    // Asks for one id. Without code a failure fails the test and shows the terminal text; with
    // code the caller judges the error itself. Either way the result and err have to agree.
    std::string make(int kind, const std::string &name, const char *prefix = nullptr,
                     int *code = nullptr)
    {
        char id[QTL_VOLUME_ID_SIZE] = "junk";
        int err = 0;
        bool ok = qtl__volume_id_make(h, kind, name.c_str(), prefix, id, sizeof id, &err) != 0;
        if (code != nullptr)
            *code = err;
        else
            EXPECT_TRUE(ok) << std::hex << err << "\n" << kd_test::captured_terminal();
        EXPECT_EQ(ok, err == 0);
        return id;
    }
};

TEST_F(VolumeIds, NewFilesStartTheirSeries)
{
    // The file holds the next id, not the last one given: handing out VOL000001 leaves VOL000002
    // as the first line, which the following call returns.
    EXPECT_EQ(make(CVCF_NK_VOL_SEQUENCE, ""), "VOL000001");
    EXPECT_EQ(first_line(file_of("")), "VOL000002");
    EXPECT_EQ(make(CVCF_NK_VOL_SEQUENCE, ""), "VOL000002");
    EXPECT_EQ(make(CVCF_NK_VOL_SEQUENCE, "weekly"), "weekly-000001");
    EXPECT_EQ(first_line(file_of("weekly")), "weekly-000002");

    std::string path = admin + "/ids";
    // A file named by path has to exist beforehand; empty, it starts a series with the prefix
    // passed in.
    write_file(path, "");
    EXPECT_EQ(make(CVCF_NK_ADMIN_FILE, "ids", "LIB"), "LIB-000001");
    EXPECT_EQ(first_line(path), "LIB-000002");
}

TEST_F(VolumeIds, TheFirstLineGivesPrefixNumberAndWidth)
{
    struct Case {
        const char *line, *given, *next;
    };
    // The trailing digits set the width. TAPE-99 has two, so the number wraps to 01, neither
    // growing to 100 nor giving 00. ABC has none and gets six, starting at 1. Blanks and tabs in
    // the line are dropped.
    const Case cases[] = {{"VOL000123\nkept line\n", "VOL000123", "VOL000124"},
                          {"ABC\n", "ABC000001", "ABC000002"},
                          {"TAPE-99\n", "TAPE-99", "TAPE-01"},
                          {"12345\n", "12345", "12346"},
                          {" A B\t007 \n", "AB007", "AB008"},
                          // Thirty digits count and wrap without overflowing.
                          {"A999999999999999999999999999999\n", "A999999999999999999999999999999",
                           "A000000000000000000000000000001"}};
    std::string path = admin + "/ids";
    for (const Case &c : cases) {
        write_file(path, c.line);
        EXPECT_EQ(make(CVCF_NK_ADMIN_FILE, "ids"), c.given) << c.line;
        EXPECT_EQ(first_line(path), c.next) << c.line;
    }
    // Later lines are left as they were.
    write_file(path, "VOL000123\nkept line\n");
    make(CVCF_NK_ADMIN_FILE, "ids");
    EXPECT_EQ(read_file(path), "VOL000124\nkept line\n");
}

TEST_F(VolumeIds, IdsInTheCatalogAreSkipped)
{
    // With 1 and 2 taken the third is given and the file moves on to 4, past the skipped ids, so
    // the next call doesn't meet them again.
    write(QDB_VOLUME, volume("VOL000001", 1000));
    write(QDB_VOLUME, volume("VOL000002", 1000));
    EXPECT_EQ(make(CVCF_NK_VOL_SEQUENCE, ""), "VOL000003");
    EXPECT_EQ(first_line(file_of("")), "VOL000004");
    EXPECT_NE(kd_test::captured_terminal().find(
                  "3:Info: next volume ID to assign was in use, skipped to next free volume ID\n"),
              std::string::npos)
        << kd_test::captured_terminal();
}

TEST_F(VolumeIds, IdsThatCannotBeFormedLeaveTheFileAlone)
{
    struct Case {
        const char *line;
        int code;
        const char *said;
    };
    // The first line has 28 characters but only two digits at the end. The second is 32 letters,
    // and the six digits added to it make 38, over the limit of 31.
    const Case cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ12\n", QTL_ERR_VOLUME_ID_FORM,
         "7:Error: last 6 characters of volume ID 'ABCDEFGHIJKLMNOPQRSTUVWXYZ12' must be "
         "numeric\n"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF\n", QTL_ERR_VOLUME_ID_TOO_LONG,
         "7:Error: volume ID 'ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF000001' must be 31 characters or "
         "fewer\n"},
    };
    std::string path = admin + "/ids";
    for (const Case &c : cases) {
        write_file(path, c.line);
        kd_test::captured_terminal().clear();
        int code = 0;
        make(CVCF_NK_ADMIN_FILE, "ids", nullptr, &code);
        EXPECT_EQ(code, c.code) << c.line;
        EXPECT_EQ(kd_test::captured_terminal(), c.said);
        // An unusable line is refused before anything is written back.
        EXPECT_EQ(read_file(path), c.line);
    }

    // A file named by path must exist.
    int code = 0;
    make(CVCF_NK_ADMIN_FILE, "missing", nullptr, &code);
    EXPECT_NE(code, 0);
    EXPECT_FALSE(std::filesystem::exists(admin + "/missing"));

    // One byte below the required size is refused, however short the id would be.
    char small[QTL_VOLUME_ID_SIZE - 1];
    EXPECT_FALSE(
        qtl__volume_id_make(h, CVCF_NK_VOL_SEQUENCE, "", nullptr, small, sizeof small, &code));
    EXPECT_EQ(code, QTL_ERR_BUFFER_TOO_SMALL);
}

TEST_F(VolumeIds, TheReservationIsHeldAroundTheReadAndTheWrite)
{
    make(CVCF_NK_VOL_SEQUENCE, "");
    // The reservation comes before the file is fetched and is released
    // after it is written.
    std::string said = log();
    size_t reserve = said.find(kReserve), release = said.find("-> QSD__RELEASE_RES_REQ_MT");
    ASSERT_NE(reserve, std::string::npos) << said;
    ASSERT_NE(release, std::string::npos) << said;
    size_t first_file = said.find("-> CVCF__", reserve);
    // rfind walks back from the release. npos is the largest size_t, so a missing file request
    // fails the comparison with release, and last_file above first_file proves at least two
    // requests, as a read and a write need.
    size_t last_file = said.rfind("-> CVCF__", release);
    EXPECT_LT(reserve, first_file) << said;
    EXPECT_LT(last_file, release) << said;
    EXPECT_GT(last_file, first_file) << said;

    // Released: another taker gets it at once.
    uint32_t cookie = 0;
    int err = 0;
    const uu_uuid nil = uu__nil;
    EXPECT_TRUE(qsd__reserve(QSD_RES_VOLUME_IDS, &nil, &cookie, nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(qsd__release(QSD_RES_VOLUME_IDS, &nil, &err));
}

TEST_F(VolumeIds, AFileHeldElsewhereIsAskedForOneHundredAndTwentyTimes)
{
    kd_test::HelperProcess holder;
    ASSERT_TRUE(holder.start("volume_id_holder", {std::to_string(daemon.port())}));
    ASSERT_TRUE(holder.wait_ready()) << holder.output();
    // No pause between the tries, so all 120 run through at once.
    kd::qtl::state()->wait_ms = 0;
    // The holder's own request is in the same log, so only the growth from here on counts.
    size_t asked = count_of(log(), kReserve);
    int code = 0;
    make(CVCF_NK_VOL_SEQUENCE, "", nullptr, &code);
    EXPECT_EQ(code, QSD_ERR_IN_USE);
    EXPECT_EQ(count_of(log(), kReserve) - asked, 120u) << log();
    EXPECT_EQ(file_of(""), "") << "the file is not touched";
    std::string said = kd_test::captured_terminal();
    const char *lines[] = {
        "3:Note: The volume-id file is locked by host ",
        "6:      Waiting for it.\n",
        "3:Note: The volume-id file is still locked.  Waiting further.\n",
        "3:Note: The volume-id file is still locked after a minute.  Waiting one more minute.\n",
        "7:Error: the volume-id file never became available.  Can't continue.\n",
    };
    // Each search starts where the previous line was found, so the messages have to come in this
    // order, and once each.
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = said.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << said;
        EXPECT_EQ(count_of(said, line), 1u) << line;
        at = found;
    }
    // The process named is the one that holds the reservation, not this one that waits.
    EXPECT_NE(said.find(", process " + std::to_string(holder.pid()) + " ("), std::string::npos)
        << said;
}

} // namespace
