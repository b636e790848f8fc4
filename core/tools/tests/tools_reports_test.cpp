// The report mark-up, and the pick and distribution reports of a media
// movement job: this process is the administrative server with its objects
// in its own store, the real service daemon serves the catalog of the same
// installation to it as one of the host's programs, and the mail goes to an
// SMTP sink on loopback.
#include "core/tools/tools_reports.h"

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/objects/tests/user_objects_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/utilities.h"
#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Set as the device of the library locations whose reports are written below; the vaults are left
// without one.
const char kLibraryDevice[] = "0a0b0c0d-0000-0000-0000-0000000000d1";

TEST(ReportMarkup, LinesBuiltAndReadBack)
{
    // The line "  <bar>ABC001</bar>" has 19 characters and needs one more for the terminating
    // null, so a size of 19 is refused and 20 is enough. Null text gives a bare tag, while empty
    // text still gives the opening and the closing tag.
    struct Case {
        int tag;
        const char *text;
        int size;
        const char *line; // null: refused with err
        int err;
    } cases[] = {
        {QTL_RXML_BAR, "ABC001", QTL_RXML_LINE_SIZE, "  <bar>ABC001</bar>", 0},
        {QTL_RXML_REPORT, nullptr, QTL_RXML_LINE_SIZE, "<report>", 0},
        {QTL_RXML_END_ROW, nullptr, QTL_RXML_LINE_SIZE, "</row>", 0},
        {QTL_RXML_LOCATION, "", QTL_RXML_LINE_SIZE, "<location></location>", 0},
        {17, "x", QTL_RXML_LINE_SIZE, nullptr, QTL_ERR_BAD_XML_TAG},
        {0, nullptr, QTL_RXML_LINE_SIZE, nullptr, QTL_ERR_BAD_XML_TAG},
        {QTL_RXML_BAR, "ABC001", 19, nullptr, CVCF_ERR_LINE_TOO_LONG},
        {QTL_RXML_BAR, "ABC001", 20, "  <bar>ABC001</bar>", 0},
    };
    for (const Case &c : cases) {
        char line[QTL_RXML_LINE_SIZE] = "untouched";
        // Starts at -1, so the expected 0 shows that a successful call sets the code as well.
        int err = -1;
        EXPECT_EQ(qtl__rxml_createtag(c.tag, c.text, line, c.size, &err), c.line != nullptr ? 1 : 0)
            << c.tag;
        EXPECT_EQ(err, c.err) << c.tag;
        if (c.line != nullptr) {
            EXPECT_STREQ(line, c.line);
        }
    }
    std::string long_text(600, 'x');
    char line[2048];
    int err = 0;
    // The buffer would hold this line easily; it is refused by a limit on the line itself.
    EXPECT_FALSE(qtl__rxml_createtag(QTL_RXML_VOLUME, long_text.c_str(), line, sizeof line, &err));
    EXPECT_EQ(err, CVCF_ERR_LINE_TOO_LONG);
    // The longest line there is: 511 characters.
    std::string fits(511 - std::strlen("  <volume></volume>"), 'v');
    // The tags and indent of a volume line take 19 characters, which leaves 492 for the text. One
    // more makes 512 and is refused, although the buffer has 2048 bytes.
    EXPECT_TRUE(qtl__rxml_createtag(QTL_RXML_VOLUME, fits.c_str(), line, sizeof line, &err));
    EXPECT_FALSE(
        qtl__rxml_createtag(QTL_RXML_VOLUME, (fits + "v").c_str(), line, sizeof line, &err));

    ASSERT_EQ(cvcf__init(), CVCF_VERSION);
    cvcf_cached_file *file = nullptr;
    // The reader works on a cached file, so the text is placed in one held in memory and no file
    // on disk is needed.
    ASSERT_TRUE(cvcf__create_inmem_file(&file, &err));
    std::string text = "  <bar>ABC001</bar>\n</row>\n\n< no close\n" + std::string(600, 'y') +
                       "\n<custid>C7</custid>\n";
    ASSERT_TRUE(cvcf__replace_text(file, text.c_str(), int(text.size()), &err));
    // One entry for each call on the text above. A closing tag alone gives its name and no text; a
    // blank line and a line with no complete tag both succeed with two empty strings. The 600
    // character line fails but is passed over, so the next call returns the customer id. The end
    // also returns 0, and a caller can tell it from a failure by the code being 0.
    struct Read {
        int ok;
        std::string tag, text;
        int err;
    } reads[] = {
        {1, "bar", "ABC001", 0},
        {1, "row", "", 0},
        {1, "", "", 0},
        {1, "", "", 0},
        {0, "", "", CVCF_ERR_LINE_TOO_LONG},
        {1, "custid", "C7", 0},
        {0, "", "", 0},
    };
    for (const Read &r : reads) {
        char tag[QTL_RXML_LINE_SIZE], got[QTL_RXML_LINE_SIZE];
        EXPECT_EQ(qtl__rxml_nexttxt(file, tag, got, &err), r.ok) << r.tag;
        EXPECT_EQ(err, r.err) << r.tag;
        // The strings are compared after a successful read alone; a refused read promises nothing
        // about them here.
        if (r.ok) {
            EXPECT_EQ(tag, r.tag);
            EXPECT_EQ(got, r.text);
        }
    }
    cvcf__free_cached_file(file, 0, &err);
    cvcf__term();
}

// The SMTP sink, accepting every mail: argv[0] is its directory.
KD_TEST_HELPER(report_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

// Prepares a media movement job and everything its report draws on. Locations are made in the
// local object store, volume records are written to the catalog through the connection h, and
// job_moves ties both to the job. A test then creates the report, reads the files under report_dir
// and asks mailed what reached the sink.
class Reports : public kd_test::UserObjects
{
  protected:
    void SetUp() override
    {
        UserObjects::SetUp();
        int err = 0;
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        // This process is registered as the administrative server at the loopback address, before
        // the daemon is started and the catalog connection is made.
        register_host(true, "127.0.0.1");
        ASSERT_TRUE(cvu__register_host_data("adminhost", nullptr, nullptr, nullptr, &err));
        // The text made for a mail is written to this directory, which lets the pick test check
        // that it was removed again.
        cvu__register_temp_dir(temp.c_str());
        daemon.start(root);
        // An assertion that fails inside the daemon's start returns from there alone, so the
        // set-up has to stop itself before connecting.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
            << std::hex << err;
        mail_to_sink(sink, "report_smtp_sink", mail,
                     "mail originator:            keldrin@example.org\n");
        if (HasFatalFailure()) return;
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        int err = 0;
        // The connection is still null when SetUp ended early. It is closed before the daemon it
        // leads to is stopped.
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        daemon.stop();
        // job_moves allocates this list entry by entry, and no report call takes it over, so it is
        // freed here.
        qdb__free_oid_list(&mm.volumes);
        qlo__local_teardown(&err);
        qlo__term();
        cvu__register_temp_dir(nullptr);
        UserObjects::TearDown();
    }

    static qlo_location *location(const std::string &name,
                                  const std::function<void(qlo_location *)> &fill)
    {
        return create_object<qlo_location>(QOB_TYPE_LOCATION, name, fill, nullptr);
    }
    // Writes a volume record straight into the catalog and returns its oid. The record is a zeroed
    // block with fields placed at their offsets.
    int32_t volume(const std::string &id, const std::string &tag)
    {
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        // The length includes the terminating null, so the stored field ends where the text does.
        std::memcpy(r.data() + QDB_VOL_VOLUME_ID, id.c_str(), id.size() + 1);
        std::memcpy(r.data() + QDB_VOL_VOLUME_TAG, tag.c_str(), tag.size() + 1);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        int err = 0;
        EXPECT_TRUE(qdb__write_object(h, QDB_VOLUME, r.data(), int(r.size()), &err));
        int32_t oid;
        // The write puts the new oid into the first four bytes of the caller's buffer. It is
        // copied out bytewise, because a byte buffer promises no alignment for an int32_t.
        std::memcpy(&oid, r.data(), 4);
        return oid;
    }
    // The job "ops/12" moving volumes from one location to another.
    void job_moves(const qlo_location *from, const qlo_location *to, std::vector<int32_t> oids)
    {
        mm.location = from->header.uuid;
        mm.dest_location = to->header.uuid;
        int err = 0;
        for (int32_t oid : oids)
            ASSERT_TRUE(qdb__add_to_oid_list(&mm.volumes, oid, 0, &err));
        // The job points at the fixture's id array and does not copy it. A test can therefore
        // write another id into the array and the same job carries it.
        job.id = id;
        job.job_type = RJ_TYPE_MEDIA_MOVEMENT;
        job.type_data = &mm;
    }
    // The slash of a job id cannot stand in a file name, so "ops/12" becomes "ops@12" in the
    // directory and in the names of its files.
    std::string report_dir() const { return db + "/report/ops@12"; }
    std::vector<std::string> files_in(const std::string &dir) const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // A directory is listed in no particular order, so the names are sorted to make them
        // comparable with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> mailed(const std::string &prefix)
    {
        // The mailer is attended to before the sink's record is read. The record is read afresh on
        // each call, so several prefixes can be asked for in turn.
        ma__check_mailer();
        return lines_starting(mail / "record", prefix);
    }
    static std::string today()
    {
        std::time_t now = std::time(nullptr);
        std::tm t{};
        localtime_r(&now, &t);
        // Month and day carry no leading zero: tm_year 124, tm_mon 2 and tm_mday 5 give
        // "2024/3/5".
        return std::to_string(t.tm_year + 1900) + "/" + std::to_string(t.tm_mon + 1) + "/" +
               std::to_string(t.tm_mday);
    }

    kd_test::CatalogServiceDaemon daemon;
    kd_test::HelperProcess sink;
    kd_test::ScratchDir mail;
    qdb_rhandle *h = nullptr;
    // Holds 15 characters and a terminating null; a test that copies another id into it must stay
    // within that.
    char id[16] = "ops/12";
    rj_mm_data mm{};
    rj_job job{};
};

TEST_F(Reports, PickReportFromALibraryIsMailed)
{
    qus_user *ann = add_user("ann", create_class("Ops"), "", "ann@example.org");
    // Bob has no mail address, so as a recipient he must be passed over.
    add_user("bob", create_class("Quiet"), "", nullptr);
    qob_object *bob = qob__local_find_name(QOB_TYPE_USER, "bob");
    // Bob is put in the list ahead of ann, so her mail also shows that a recipient without an
    // address does not end the sending. Recipients are stored as uuid text, not as names.
    qlo_location *library = location("Lib", [&](qlo_location *l) {
        int e = 0;
        uu__from_string(&l->device, kLibraryDevice, &e);
        l->notification = 1;
        // The source of this job is a library, and its customer id must not appear: the expected
        // lines below have no custid.
        std::strcpy(l->customer_id, "NOTUSED");
        char text[UU_STRING_SIZE];
        uu__to_string(&bob->uuid, text);
        tx__add_to_text_list(&l->recipients, text, 0, &e);
        uu__to_string(&ann->header.uuid, text);
        tx__add_to_text_list(&l->recipients, text, 0, &e);
    });
    qlo_location *vault = location("Vault", nullptr);
    // The elements of a braced list are evaluated from left to right, so VOL001 is written first
    // and the rows come in that order.
    job_moves(library, vault, {volume("VOL001", "ABC001"), volume("VOL002", "ABC002")});
    int err = 0;
    ASSERT_TRUE(qtl__vol_create_report(&job, nullptr, QTL_REPORT_PICK, &err)) << std::hex << err;

    EXPECT_EQ(files_in(report_dir()), std::vector<std::string>{"ops@12-pick.xml"});
    std::vector<std::string> expected = {"<report>", "<product>Keldrin</product>",
                                         "<type>pick</type>", "<location>Lib</location>"};
    // Six lines for each volume, so the whole file has 4 lines of heading, 12 of rows and the
    // closing tag.
    for (const char *v : {"1", "2"})
        for (const std::string &l :
             {std::string("<row>"), "  <volume>VOL00" + std::string(v) + "</volume>",
              "  <bar>ABC00" + std::string(v) + "</bar>", "  <movedate>" + today() + "</movedate>",
              std::string("  <nextloc>Vault</nextloc>"), std::string("</row>")})
            expected.push_back(l);
    expected.push_back("</report>");
    EXPECT_EQ(lines_of(kd_test::read_file(report_dir() + "/ops@12-pick.xml")), expected);

    // A single address is expected, although the location lists two recipients.
    EXPECT_EQ(mailed("RCPT TO:"), std::vector<std::string>{"RCPT TO:<ann@example.org>"});
    EXPECT_EQ(mailed("Subject:"),
              std::vector<std::string>{"Subject: Keldrin (adminhost) pick report \"ops/12\""});
    EXPECT_EQ(mailed("Keldrin Pick"), std::vector<std::string>{"Keldrin Pick List Report"});
    EXPECT_EQ(mailed("Location"), std::vector<std::string>{"Location - Lib"});
    char row[128];
    // The same column widths as the mailed table: 18, 18 and 12 characters, with the last column
    // unpadded.
    std::snprintf(row, sizeof row, "%-18s %-18s %-12s %s", "VOL002", "ABC002", today().c_str(),
                  "Vault");
    EXPECT_EQ(mailed("VOL002"), std::vector<std::string>{row});
    // The text file of the mail went with it: only the daemon's own files
    // (lock, log, job journal, queue state) share the directory.
    for (const std::string &name : files_in(temp))
        EXPECT_EQ(name.rfind("kdserviced.", 0), 0u) << name;
}

TEST_F(Reports, DistributionReportFromAVaultWritesTheCustomerFile)
{
    qlo_location *vault = location("Vault", [](qlo_location *l) {
        // Notification is on but no recipient is listed, which is the case the last check relies
        // on.
        l->notification = 1;
        std::strcpy(l->customer_id, "C7");
    });
    qlo_location *library = location("Lib", [](qlo_location *l) {
        int e = 0;
        uu__from_string(&l->device, kLibraryDevice, &e);
    });
    // A bar code of 31 characters fills its column in the customer file, so it is expected there
    // with no blank after it.
    std::string full(31, 'B');
    // No volume record has the oid 999999. It is reported on the terminal and left out, and the
    // volumes on both sides of it still get their rows.
    job_moves(vault, library, {volume("VOL001", "ABC001"), 999999, volume("VOL003", full)});
    int err = 0;
    ASSERT_TRUE(qtl__vol_create_report(&job, nullptr, QTL_REPORT_DIST, &err)) << std::hex << err;
    EXPECT_NE(kd_test::captured_terminal().find("7:Can't read volume oid 999999 record - "),
              std::string::npos)
        << kd_test::captured_terminal();

    EXPECT_EQ(files_in(report_dir()),
              (std::vector<std::string>{"ops@12-C7_D.IM", "ops@12-dist.xml"}));
    std::vector<std::string> lines =
        lines_of(kd_test::read_file(report_dir() + "/ops@12-dist.xml"));
    // Stops the test before the indexed lines below could reach past the end of a short file.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "<type>dist</type>");
    EXPECT_EQ(lines[4], "<custid>C7</custid>");
    // Five heading lines, with custid as the fifth, then two rows of six lines and the closing tag
    // make 18. The unreadable volume adds none.
    EXPECT_EQ(lines.size(), 5u + 2 * 6 + 1);
    // The customer file lists bar codes between a header and a footer that name the customer and
    // the location. The short code is padded with blanks.
    EXPECT_EQ(lines_of(kd_test::read_file(report_dir() + "/ops@12-C7_D.IM")),
              (std::vector<std::string>{"StartHeaderText~D~C7~Vault~EndHeaderText",
                                        "ABC001                         ", full,
                                        "StartFooterText~D~C7~Vault~EndFooterText"}));
    // No recipients: nothing mailed.
    EXPECT_TRUE(mailed("CONNECT").empty());
}

TEST_F(Reports, DistributionToAVaultNamesItsCustomer)
{
    qlo_location *library = location("Lib", [](qlo_location *l) {
        int e = 0;
        uu__from_string(&l->device, kLibraryDevice, &e);
    });
    qlo_location *vault =
        location("Vault", [](qlo_location *l) { std::strcpy(l->customer_id, "C9"); });
    job_moves(library, vault, {volume("VOL001", "ABC001")});
    int err = 0;
    ASSERT_TRUE(qtl__vol_create_report(&job, nullptr, QTL_REPORT_DIST, &err)) << std::hex << err;
    // With the vault as the destination there is no customer file, just the report itself.
    EXPECT_EQ(files_in(report_dir()), std::vector<std::string>{"ops@12-dist.xml"});
    // The customer id comes from the destination here, since the library has none.
    EXPECT_EQ(lines_of(kd_test::read_file(report_dir() + "/ops@12-dist.xml"))[4],
              "<custid>C9</custid>");
}

TEST_F(Reports, NamesOnlyFromJobIdsThatDecode)
{
    qlo_location *library = location("Lib", nullptr);
    qlo_location *vault = location("Vault", nullptr);
    // The job has no volumes, so the refusals below cannot come from reading the catalog.
    job_moves(library, vault, {});
    for (const char *bad : {"..", "ops/..", "/12", "ops/../12", "ops/12/x", "a b/1"}) {
        // Changes the id the job already points at, so job_moves need not be called again.
        std::strcpy(id, bad);
        int err = 0;
        EXPECT_FALSE(qtl__vol_create_report(&job, nullptr, QTL_REPORT_PICK, &err)) << bad;
        EXPECT_EQ(err, RJ_ERR_NOT_JOBID) << bad;
        std::string out = temp + "/out.txt";
        // The renderer takes the id as an argument of its own and has to refuse it with the same
        // code as the report writer.
        EXPECT_FALSE(qtl__rxml_to_txt(out.c_str(), QTL_REPORT_PICK, bad, &err)) << bad;
        EXPECT_EQ(err, RJ_ERR_NOT_JOBID) << bad;
    }
    // The ids are refused before anything is created, so not even the parent directory of the
    // reports exists.
    EXPECT_FALSE(std::filesystem::exists(db + "/report"));
    int err = 0;
    // A valid id again, so that the refusal below is about the report kind 86 and not about the
    // name.
    std::strcpy(id, "ops/12");
    EXPECT_FALSE(qtl__vol_create_report(&job, nullptr, 86, &err));
    EXPECT_EQ(err, CVCF_ERR_UNSUPPORTED_KIND);
}

TEST_F(Reports, RenderingCutsLongFieldsAndNeverFollowsALink)
{
    std::string dir = db + "/report/ops@12";
    std::filesystem::create_directories(dir);
    // Longer than the renderer keeps: of 40, 45 and 20 characters, 31, 31 and 11 remain in the
    // table.
    std::string long_id(40, 'I'), long_bar(45, 'B'), long_date(20, 'D');
    kd_test::write_file(dir + "/ops@12-dist.xml",
                        "<report>\n<location>Vault</location>\n<custid>C7</custid>\n<row>\n"
                        "  <volume>" +
                            long_id + "</volume>\n  <bar>" + long_bar + "</bar>\n  <movedate>" +
                            long_date +
                            "</movedate>\n  <nextloc>Lib</nextloc>\n</row>\n<row>\n"
                            "  <volume>V2</volume>\n</row>\n</report>\n");
    std::string out = temp + "/table.txt";
    int err = 0;
    ASSERT_TRUE(qtl__rxml_to_txt(out.c_str(), QTL_REPORT_DIST, "ops/12", &err)) << std::hex << err;
    char first[256], second[256];
    // A width such as %-18s pads but does not cut, so the 31 character fields push the rest of
    // their row to the right.
    std::snprintf(first, sizeof first, "%-18s %-18s %-12s %s", std::string(31, 'I').c_str(),
                  std::string(31, 'B').c_str(), std::string(11, 'D').c_str(), "Lib");
    // The second row gives a volume and nothing else. Its other columns are blank, so no value is
    // carried over from the row before.
    std::snprintf(second, sizeof second, "%-18s %-18s %-12s %s", "V2", "", "", "");
    EXPECT_EQ(lines_of(kd_test::read_file(out)),
              (std::vector<std::string>{
                  "Keldrin Distribution List Report", "Location - Vault", "Customer ID - C7",
                  "Volume ID          Barcode            Move Date       Next Loc        ",
                  "------------------ ---------------- ------------------------ "
                  "------------------------",
                  first, second}));
    // The table can be read and written by its owner alone.
    EXPECT_EQ(mode_of(out), 0600);

    // A link at the output path is not followed.
    std::string target = temp + "/target", link = temp + "/link";
    kd_test::write_file(target, "keep\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(qtl__rxml_to_txt(link.c_str(), QTL_REPORT_DIST, "ops/12", &err));
    // ELOOP is the system's answer to opening a symbolic link when following it is forbidden. It
    // comes back added to the base for system errors, and the target keeps its text.
    EXPECT_EQ(err, ER_SYSTEM_BASE + ELOOP);
    EXPECT_EQ(kd_test::read_file(target), "keep\n");
}

// Damaged report files render, or fail with a code, and never read or
// write outside their bytes.
TEST_F(Reports, DamagedReportFilesNeverCrash)
{
    std::string dir = db + "/report/ops@12";
    std::filesystem::create_directories(dir);
    const std::string good = "<report>\n<location>Vault</location>\n<row>\n  <volume>V1</volume>\n"
                             "  <bar>B1</bar>\n  <nextloc>Lib</nextloc>\n</row>\n</report>\n";
    // Mark-up characters and letters from the tag names, so that a change often yields another
    // tag, or half of one, instead of plain text.
    const char alphabet[] = "<>/ \nrowbarvolume";
    // A fixed seed gives the same 300 files on every run, so a failing round can be repeated.
    std::mt19937 random(135);
    std::string out = temp + "/damaged.txt";
    for (int round = 0; round < 300; round++) {
        std::string t = good;
        // One to five characters are replaced, by round number: round 0 changes one and round 4
        // changes five. The alphabet's terminating null is left out of the choice.
        for (int flips = 1 + round % 5; flips > 0; flips--)
            t[random() % t.size()] = alphabet[random() % (sizeof alphabet - 1)];
        // Every seventh round gets a run of 600 characters, more than a line may hold, which leads
        // to the one failure accepted below.
        if (round % 7 == 0) t.insert(random() % t.size(), std::string(600, '<'));
        // Every fifth round cuts the text at a random place, possibly down to nothing. It comes
        // after the insertion, so the long run can be cut as well.
        if (round % 5 == 0) t.resize(random() % t.size());
        kd_test::write_file(dir + "/ops@12-pick.xml", t);
        unlink(out.c_str());
        int err = 0;
        // Rendering may succeed on a damaged file; when it does not, an overlong line is the one
        // reason accepted.
        if (!qtl__rxml_to_txt(out.c_str(), QTL_REPORT_PICK, "ops/12", &err)) {
            EXPECT_EQ(err, CVCF_ERR_LINE_TOO_LONG) << t;
        }
    }
}

} // namespace
