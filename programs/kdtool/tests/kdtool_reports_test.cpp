// catrpt through kdtool's real command line: the per-location reports on
// volume records of the running catalog, and the pick and distribution
// report files of a media-movement job.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/tests/support/kdtool_catalog_records.h"

namespace
{

using kd_test::Record;
using kd_test::ToolRun;

bool has_reports(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

constexpr int kOrigin = kd::qdb::volume_record::kOrigLocAt,
              kCurr = kd::qdb::volume_record::kCurrLocAt,
              kExpd = kd::qdb::volume_record::kExpdLocAt,
              kMissingSince = kd::qdb::volume_record::kMissingSinceAt,
              kInTransitSince = kd::qdb::volume_record::kIntransitSinceAt,
              kNextLoc = kd::qdb::volume_record::kNextLocAt;

// The fixture extends the catalog's records with a rotation policy and keeps its uuid for volume
// records to refer to. Tests put volumes into the catalog or write report files, run kdtool on
// them and look for exact pieces of its output.
class Reports : public kd_test::CatalogRecords
{
  protected:
    // Besides vault and shelf, the rotation policy "r": a week after the
    // first write where volumes start, then a week at shelf.
    void add_objects() override
    {
        // The policy type stays set up across the locations' own set-up.
        ASSERT_EQ(qrp__init(), QRP_VERSION);
        int err = 0;
        ASSERT_TRUE(qrp__local_setup(&err)) << std::hex << err;
        CatalogRecords::add_objects();
        // A failed ASSERT in the base method leaves just that method, so without this check the
        // code would go on without the locations it needs.
        if (HasFatalFailure()) return;
        qob_object *shell = nullptr, *made = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_ROTATION, "r", &shell, &err));
        auto *p = reinterpret_cast<qrp_policy *>(shell);
        // The calloc leaves the fields not set here at zero: the first rule names no location, and
        // the second has no successor and so ends the list.
        auto *first = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
        auto *second = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
        first->event = QRP_EVENT_FIRSTWRITE;
        first->amount = 1;
        first->unit = CVU_UNIT_WEEK;
        first->next = second;
        second->location = shelf;
        second->event = QRP_EVENT_ARRIVAL;
        second->amount = 1;
        second->unit = CVU_UNIT_WEEK;
        // The policy keeps both ends of its rule list, so the tail must point at the last rule. A
        // third rule would have to be linked behind second and become the new tail.
        p->rules = first;
        p->rules_tail = second;
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        // The uuid is copied out because the created object belongs to the cache and is not held
        // beyond this method.
        policy = made->uuid;
        qob__free(shell); // made stays the cache's
        qrp__local_teardown(&err);
        qrp__term();
    }
    uu_uuid policy{};
    // A time as the reports write it: local "yyyy/mm/dd.hh:mm".
    static std::string when(int32_t t)
    {
        const time_t tt = t;
        struct tm lt {
        };
        // The conversion uses this process's time zone, so kdtool has to run in the same zone for
        // its times to match.
        localtime_r(&tt, &lt);
        char buf[32];
        strftime(buf, sizeof buf, "%Y/%m/%d.%H:%M", &lt);
        return buf;
    }
    // kdtool as vk under the gui invocation option.
    ToolRun gui(const std::vector<std::string> &words)
    {
        // The invocation options stand before the command word, so a test passes the command and
        // its own options alone.
        std::vector<std::string> args{"-g", "-u", "vk"};
        args.insert(args.end(), words.begin(), words.end());
        return kd_test::run_kdtool(args, "vkpw\n");
    }
    void write_report(const std::string &job, const std::string &kind, const std::string &text)
    {
        // For job "admin@4" and kind "pick" the path is report/admin@4/admin@4-pick.xml under the
        // database directory. The command line writes the same job as admin/4.
        const std::string dir = inst.db + "/report", jobdir = dir + "/" + job;
        // The results of mkdir are not looked at: a second report of the same job finds both
        // directories there already.
        mkdir(dir.c_str(), 0755);
        mkdir(jobdir.c_str(), 0755);
        kd_test::write_file(jobdir + "/" + job + "-" + kind + ".xml", text);
    }
};

TEST_F(Reports, RefusedOptions)
{
    // The first case names no report type. In "location,weekly" one unknown name refuses the whole
    // list. Messages given here without a line end are matched as far as they go, so further
    // details may follow them in the output.
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"admin/1"}, "Error: any one report type must be specified\n"},
        {{"-t", "location", "--from", "2026/1/1"},
         "Error: --from or --to options are applicable only to schedule reports\n"},
        {{"-t", "schedule", "--intransit"},
         "Error: --intransit option is applicable only to location reports\n"},
        {{"-t", "location,weekly"}, "Error: unknown report type, weekly.\n"},
        {{"-t", "schedule", "--to", "1/2"}, "Error: --to expression 1/2 is invalid.\n"},
        {{"-t", "location", "-L", "vault", "-L", "shelf"},
         "Error: only one location name may be specified.\n"},
        {{"-t", "location", "-L", "nowhere"}, "Error: can't fetch location object"},
        {{"-t", "pick"}, "Error: at least one job id should be specified for this report type.\n"},
        {{"-t", "pick", "admin/2"}, "Error: unable to open pick report for job admin/2"},
        {{"-t", "dist", "../x"}, "Error: unable to open dist report for job ../x"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"catrpt"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ToolRun r = vk(words);
        // The status is checked apart from the text, because a message followed by a successful
        // exit would mislead scripts.
        EXPECT_EQ(r.status, 1) << c.message << "\n" << r.output;
        EXPECT_TRUE(has_reports(r.output, c.message)) << c.message << "\n" << r.output;
    }
}

// Location, exception and missing reports of the volumes at vault.
TEST_F(Reports, PerLocationReports)
{
    // One value is both stored in the records and formatted for the expected rows, so the
    // comparison does not depend on when kdtool runs.
    const int32_t since = static_cast<int32_t>(std::time(nullptr)) - 3600;
    // The volumes differ in one state each: PLAIN has no flag, MOVING is on its way to shelf,
    // RECALLED is in transit and expected at vault, STUCK is stranded and expected at shelf, GONE
    // is missing, and ELSEWHERE is at shelf. The checks below rely on a volume showing up in one
    // report and staying out of another.
    put(QDB_VOLUME, volume("PLAIN", "BP").u(kCurr, vault).u(kOrigin, vault));
    put(QDB_VOLUME, volume("MOVING", "BM")
                        .u(kCurr, vault)
                        .u(kNextLoc, shelf)
                        .w(QDB_VOL_FLAGS, QDB__INTRANSIT_VF)
                        .w(kInTransitSince, since));
    put(QDB_VOLUME, volume("RECALLED", "BR")
                        .u(kCurr, vault)
                        .u(kExpd, vault)
                        .w(QDB_VOL_FLAGS, QDB__RECALL_VF | QDB__INTRANSIT_VF)
                        .w(kInTransitSince, since));
    put(QDB_VOLUME, volume("STUCK", "BS")
                        .u(kCurr, vault)
                        .u(kExpd, shelf)
                        .w(QDB_VOL_FLAGS, QDB__RECALL_VF | QDB__STRANDED_VF));
    put(QDB_VOLUME, volume("GONE", "BG")
                        .u(kCurr, vault)
                        .w(QDB_VOL_FLAGS, QDB__MISSING_VF)
                        .w(kMissingSince, since));
    put(QDB_VOLUME, volume("ELSEWHERE", "BE").u(kCurr, shelf));

    // Without -L the report covers both locations under headings of their own, which is why a
    // heading for shelf is looked for as well. "Expected Location" belongs to the missing report,
    // which was not asked for.
    ToolRun r = vk({"catrpt", "-t", "location,exception"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string head =
        "                    Location: vault\n" + std::string(78, '-') +
        "\n    Volume ID             Barcode           Next Location            Move Date\n";
    EXPECT_TRUE(has_reports(r.output, head)) << r.output;
    EXPECT_FALSE(has_reports(r.output, "Expected Location")) << r.output;
    // No policy: both columns empty.
    char row[160];
    // The formats pad to fixed columns, so a shifted column fails the comparison: "PLAIN" is
    // followed by 13 blanks to fill its 18, then by the gap of 4.
    std::snprintf(row, sizeof row, "    %-18s    %-18s     %-18s    %18s\n", "PLAIN", "BP", "", "");
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    // In transit, also when recalled to where it is expected.
    const std::string moving = "In-transit from vault since " + when(since);
    // The width in %18s is a minimum, so the 44 characters of the in-transit text are not cut. The
    // row comes to 116 characters, well within the buffer.
    std::snprintf(row, sizeof row, "    %-18s    %-18s     %-18s    %18s\n", "MOVING", "BM",
                  "shelf", moving.c_str());
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    std::snprintf(row, sizeof row, "    %-18s    %-18s     %-18s    %18s\n", "RECALLED", "BR", "",
                  moving.c_str());
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    EXPECT_TRUE(has_reports(r.output, "                    Location: shelf\n")) << r.output;

    // The -I option keeps volumes that are in transit: MOVING carries that flag and stays, PLAIN
    // has none and drops out.
    r = vk({"catrpt", "-t", "location", "-I", "-L", "vault"});
    EXPECT_TRUE(has_reports(r.output, "MOVING")) << r.output;
    EXPECT_FALSE(has_reports(r.output, "PLAIN")) << r.output;

    r = vk({"catrpt", "-t", "exception", "-L", "vault"});
    EXPECT_EQ(r.status, 0) << r.output;
    // STUCK has two flags set and the last column names both. That text is 27 characters long,
    // more than the width of 12, so its leading blank is part of the text and not padding.
    std::snprintf(row, sizeof row, "    %-18s    %-18s    %-18s    %12s\n", "STUCK", "BS", "",
                  " Stranded Manually recalled");
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    EXPECT_FALSE(has_reports(r.output, "PLAIN")) << r.output;

    r = vk({"catrpt", "-t", "missing", "-L", "vault"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_reports(
        r.output, "    Volume ID    Last location       Expected Location     Missing since\n"))
        << r.output;
    // GONE was put with a current location alone, and both location columns read vault. The time
    // is 16 characters and overruns its width of 12 without being cut.
    std::snprintf(row, sizeof row, "    %-14s    %-14s    %12s    %12s\n", "GONE", "vault", "vault",
                  when(since).c_str());
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    EXPECT_FALSE(has_reports(r.output, "STUCK")) << r.output;

    // Under the gui option the same report comes as XML. It is checked in four pieces, so what
    // stands between them, such as further rows, is left open.
    r = gui({"catrpt", "-t", "location", "-L", "vault"});
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char *line :
         {"<report>\n<product>Keldrin</product>\n<type>location</type>\n"
          "<location>vault</location>\n",
          "<row>\n  <volume>PLAIN</volume>\n  <bar>BP</bar>\n", "</row>\n", "</report>\n"})
        EXPECT_TRUE(has_reports(r.output, line)) << line << r.output;
}

// A job's pick report, then its distribution report, formatted; under
// the gui invocation option the files' own lines.
TEST_F(Reports, PickAndDistributionFiles)
{
    // Both files share these rows, so they differ in their type and in the customer id that the
    // distribution report alone carries.
    const std::string rows =
        "<row>\n  <volume>VT0001</volume>\n  <bar>B1</bar>\n"
        "  <movedate>2026/12/13</movedate>\n  <nextloc>shelf</nextloc>\n</row>\n";
    write_report("admin@4", "pick",
                 "<report>\n<product>Keldrin</product>\n<type>pick</type>\n"
                 "<location>vault</location>\n" +
                     rows + "</report>\n");
    write_report("admin@4", "dist",
                 "<report>\n<product>Keldrin</product>\n<type>dist</type>\n"
                 "<location>vault</location>\n<custid>C7</custid>\n" +
                     rows + "</report>\n");
    ToolRun r = vk({"catrpt", "-t", "pick,dist", "admin/4"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The two titles are located so that their positions can be compared: the reports must come in
    // the order of the type list, pick before dist.
    const size_t pick = r.output.find("                 Keldrin Pick List Report\n"),
                 dist = r.output.find("                 Keldrin Distribution List Report\n");
    ASSERT_NE(pick, std::string::npos) << r.output;
    EXPECT_GT(dist, pick) << r.output;
    EXPECT_TRUE(has_reports(r.output, "                       Location - vault\n")) << r.output;
    // The search starts at the distribution title, so a customer id printed in the pick report
    // would not satisfy it.
    EXPECT_TRUE(has_reports(r.output.substr(dist), "                       Customer ID - C7\n"))
        << r.output;
    EXPECT_TRUE(has_reports(
        r.output, "  Volume ID          Barcode            Move Date       Next Loc        \n" +
                      std::string(72, '-') + "\n"))
        << r.output;
    char row[160];
    std::snprintf(row, sizeof row, "%-18s %-18s %-12s %s\n", "VT0001", "B1", "2026/12/13", "shelf");
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    // The formatted title and column headings give way to the file's own tags here, with the row
    // directly after the location.
    r = gui({"catrpt", "-t", "pick", "admin/4"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_reports(
        r.output,
        "<type>pick</type>\n<location>vault</location>\n<row>\n  <volume>VT0001</volume>\n"))
        << r.output;
}

// Damaged report files, odd volume records and mangled command lines end
// in a message and a status, never a crash.
TEST_F(Reports, BadInput)
{
    const std::string longline(3000, 'x');
    // The files are empty, have rows opened again before they are closed, hold overlong values, or
    // break tags. The one with control bytes is given a length of 16 although its literal has 17
    // characters, so it loses the last newline and ends in the middle of a line.
    const std::string files[] = {
        "",
        "<row>\n<row>\n<row>\n",
        "<location>" + longline + "</location>\n",
        "<row>\n  <volume>" + std::string(200, 'v') + "</volume>\n  <movedate>" +
            std::string(40, '9') + "</movedate>\n</row>\n",
        std::string("\x01<\x02>\xff<<>>\n<>\n</>\n", 16),
        "<row\n  <bar>unclosed\n",
    };
    int n = 0;
    for (const std::string &f : files) {
        // The six files get jobs 100 to 105, so a run cannot pick up the file of an earlier case.
        const std::string job = "admin@" + std::to_string(100 + n);
        write_report(job, "pick", f);
        ToolRun r = vk({"catrpt", "-t", "pick", "admin/" + std::to_string(100 + n)});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << n << "\n" << r.output;
        // The line of 3000 characters is the one case with a fixed outcome, a parse error with
        // status 1. For the other files either status is accepted.
        if (f.find(longline) != std::string::npos) {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_TRUE(has_reports(r.output, "Error: unable to parse pick report for job admin/"))
                << r.output;
        }
        // The gui option takes another way through the same file, since it gives out the file's
        // lines instead of formatting them, so the damage is tried on both.
        ToolRun g = gui({"catrpt", "-t", "pick", "admin/" + std::to_string(100 + n)});
        EXPECT_TRUE(g.status == 0 || g.status == 1) << n << "\n" << g.output;
        ++n;
    }
    // Every flag, a policy that does not exist, unterminated texts.
    uu_uuid ghost{};
    // One byte that is not zero makes this differ from the null uuid, so it counts as a reference,
    // but to an object that was not created.
    ghost.bytes[0] = 9;
    Record odd = volume(std::string(40, 'V'), std::string(40, 'B'));
    // The -1 sets all bits of the flags, including combinations that exclude each other in
    // practice. The two times lie at odd ends as well: -5 is just before the epoch, and INT32_MAX
    // falls in January 2038.
    odd.u(kCurr, vault)
        .u(kExpd, shelf)
        .u(312, ghost)
        .u(kNextLoc, ghost)
        .w(QDB_VOL_FLAGS, -1)
        .w(kInTransitSince, -5)
        .w(kMissingSince, INT32_MAX);
    put(QDB_VOLUME, odd);
    // The four types are run on the same record because they look at different parts of it: flags,
    // locations, times and policy.
    for (const char *type : {"location", "exception", "missing", "schedule"}) {
        ToolRun r = vk({"catrpt", "-t", type, "-L", "vault"});
        EXPECT_TRUE(r.status == 0 || r.status == 1) << type << "\n" << r.output;
        ToolRun g = gui({"catrpt", "-t", type, "-L", "vault"});
        EXPECT_TRUE(g.status == 0 || g.status == 1) << type << "\n" << g.output;
    }
    // A line needs at least two words, because the failure message below prints w[1]. The lengths
    // of 129 are one more than the 128 that the check after the loop names as the limit for a
    // report type.
    const std::vector<std::vector<std::string>> lines = {
        {"catrpt", "-t", ""},
        {"catrpt", "-t", ",,,"},
        {"catrpt", "-t", std::string(129, 'p')},
        {"catrpt", "-t", "pick", std::string(300, '/')},
        {"catrpt", "-t", "schedule", "-F", "2026/13/40"},
        {"catrpt", "-L", ""},
        {"lsrpt", "-s", "-l"},
        {"lsckpt", "-h", std::string(129, 'h')},
        {"rmckpt", "-h", ",", "--nq"},
        {"catrpt", "-t", "missing", "-L"},
    };
    for (const auto &w : lines) {
        ToolRun r = vk(w);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << w[0] << " " << w[1] << "\n" << r.output;
    }
    // For the overlong type the text is checked too, as the loop above accepts either status
    // without looking at the message.
    EXPECT_TRUE(has_reports(vk({"catrpt", "-t", std::string(129, 'p')}).output,
                            "exceeds maximum length of 128 characters.\n"));
}

// Next location and move date from the volume's rotation policy, and the
// schedule report's window.
TEST_F(Reports, RotationPolicyMoves)
{
    ToolRun r;
    const uu_uuid pid = policy;
    const int32_t now = static_cast<int32_t>(std::time(nullptr)), day = 86400;
    // Written 5 and -3 days before a week ago: due in 2 and 10 days.
    const int32_t soon = now - 5 * day, later = now + 3 * day;
    // Current and original location are both vault, so the policy's first rule applies: one week
    // after the first write the volume moves on to the second rule's location, shelf.
    put(QDB_VOLUME, volume("SOON", "BS")
                        .u(kCurr, vault)
                        .u(kExpd, vault)
                        .u(kOrigin, vault)
                        .u(312, pid)
                        .w(QDB_VOL_VS_CREATE_TIME, soon));
    put(QDB_VOLUME, volume("LATER", "BL")
                        .u(kCurr, vault)
                        .u(kExpd, vault)
                        .u(kOrigin, vault)
                        .u(312, pid)
                        .w(QDB_VOL_VS_CREATE_TIME, later));
    r = vk({"catrpt", "-t", "location", "-L", "vault"});
    EXPECT_EQ(r.status, 0) << r.output;
    char row[200];
    // SOON was written 5 days ago, so adding the rule's 7 days gives a move 2 days from now. The
    // record itself names no next location; shelf comes from the policy.
    std::snprintf(row, sizeof row, "    %-18s    %-18s     %-18s    %18s\n", "SOON", "BS", "shelf",
                  when(soon + 7 * day).c_str());
    EXPECT_TRUE(has_reports(r.output, row)) << r.output;
    // The bounds are given as whole days, so this is the same local time as in when() without the
    // hour and minute.
    auto date = [](int32_t t) {
        const time_t tt = t;
        struct tm lt {
        };
        localtime_r(&tt, &lt);
        char buf[16];
        strftime(buf, sizeof buf, "%Y/%m/%d", &lt);
        return std::string(buf);
    };
    // The middle lies 5 days ahead, between the moves at 2 and 10 days, so a single bound there
    // separates the two volumes.
    const std::string middle = date(now + 5 * day);
    // With --from the middle, 10 days is inside and 2 is not, so LATER alone is listed; --to turns
    // that round. The window from today to 20 days ahead takes in both, and without bounds neither
    // volume is listed.
    struct Case {
        std::vector<std::string> bounds;
        bool soon, later;
    } cases[] = {
        {{}, false, false},
        {{"--from", middle}, false, true},
        {{"--to", middle}, true, false},
        {{"--from", date(now), "--to", date(now + 20 * day)}, true, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"catrpt", "-t", "schedule", "-L", "vault"};
        words.insert(words.end(), c.bounds.begin(), c.bounds.end());
        r = vk(words);
        EXPECT_EQ(r.status, 0) << r.output;
        // The blank after the name comes from the padding of the volume column, so the name is
        // matched as a complete column entry.
        EXPECT_EQ(has_reports(r.output, "SOON "), c.soon) << r.output;
        EXPECT_EQ(has_reports(r.output, "LATER "), c.later) << r.output;
    }
}

} // namespace
