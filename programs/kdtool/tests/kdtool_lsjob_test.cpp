// lsjob through kdtool's real command line on jobs that backup requests
// made in the real kdscheduled, and on jobs sent through the job protocol
// as the proxy daemon and the restore command send them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// The type data of the job kind argv[0] names, the rest its values:
// "restore N" (N items of four texts), "backup N" (restarted N times), "trvrestore PIECE",
// "trvbackup DB ID", "scan KIND", "mm V1 V2 ...".
bool fill(rj_job *job, int argc, char **argv)
{
    // The kind comes first, and the values after it are read by position without a look at argc,
    // so a test must pass as many words as its kind needs. trvbackup needs two and the other kinds
    // with a fixed number need one.
    const std::string kind = argv[0];
    if (kind == "restore") {
        auto *d = static_cast<rj_re_data *>(mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data)));
        job->type_data = d;
        d->raw = 1;
        int err = 0;
        // Each item takes four entries: the original path, the target path and two empty texts.
        // "restore 2" therefore adds eight entries, /T, /R, "", "" twice over, and lsjob --long
        // prints two pairs of paths from them.
        for (int i = 0; i < 4 * std::atoi(argv[1]); ++i)
            tx__add_to_text_list(&d->odpi, i % 4 == 0 ? "/T" : i % 4 == 1 ? "/R" : "", 0, &err);
        tx__add_to_text_list(&d->kdtar_opt, "-v", 0, &err);
        tx__add_to_text_list(&d->r_vid_list, "VT0001", 0, &err);
        return true;
    }
    if (kind == "trvrestore") {
        auto *d = static_cast<rj_tr_data *>(mm__calloc("DVrj/tr job data", 1, sizeof(rj_tr_data)));
        job->type_data = d;
        // snprintf limits the name to the field and always ends it with a zero.
        std::snprintf(d->piecename, sizeof d->piecename, "%s", argv[1]);
        return true;
    }
    if (kind == "trvbackup") {
        auto *d = static_cast<rj_tb_data *>(mm__calloc("DVrj/tb job data", 1, sizeof(rj_tb_data)));
        job->type_data = d;
        d->file_type = 1;
        std::snprintf(d->db_name, sizeof d->db_name, "%s", argv[1]);
        d->db_id = static_cast<uint32_t>(std::atol(argv[2]));
        return true;
    }
    if (kind == "scan") {
        rj_sc_data *d = nullptr;
        int err = 0;
        if (!rj__new_sc_jobdata(&d, &err)) return false;
        // ContentsByJobType expects 1 to be listed as a vaulting scan and 2 as a duplication scan.
        d->scantype = std::atoi(argv[1]);
        job->type_data = d;
        return true;
    }
    if (kind == "backup") {
        // A backup of this host that restarted argv[1] times from a
        // restartable checkpoint.
        const cvu_host_id *id = nullptr;
        int err = 0;
        // The checkpoint and the job must name the same client, so both take this machine's host
        // uuid.
        if (!cvu__get_host_id(&id, &err)) return false;
        rre_context c{};
        c.client = id->host;
        c.type = RRE_TYPE_BACKUP;
        c.restartable = 1;
        std::snprintf(c.job_id, sizeof c.job_id, "admin/1000");
        // The context starts zeroed and nothing here sets its uuid, so the value the job refers to
        // below comes from this call. Filling in the job first would leave it without a link to
        // its checkpoint.
        if (!rre__set_context(&c, &err)) return false;
        auto *d = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        job->type_data = d;
        d->host_uuid = id->host;
        d->restart_uuid = c.uuid;
        d->n_restarts = static_cast<int16_t>(std::atoi(argv[1]));
        return true;
    }
    if (kind == "mm") {
        auto *d = static_cast<rj_mm_data *>(mm__calloc("DVrj/mm job data", 1, sizeof(rj_mm_data)));
        job->type_data = d;
        int err = 0;
        // Starts at 1 because argv[0] is the kind itself.
        for (int i = 1; i < argc; ++i)
            tx__add_to_text_list(&d->vol_names, argv[i], 0, &err);
        return true;
    }
    // An unknown kind ends here, and send_job turns that into exit code 3.
    return false;
}

// The last branch takes whatever is not listed, so a misspelt kind first gets the media movement
// type. It goes no further, because fill() then rejects the word.
int type_of(const std::string &kind)
{
    return kind == "restore"      ? RJ_TYPE_RESTORE
           : kind == "trvrestore" ? RJ_TYPE_DB_RESTORE
           : kind == "trvbackup"  ? RJ_TYPE_DB_BACKUP
           : kind == "scan"       ? RJ_TYPE_SCAN_CONTROL
           : kind == "backup"     ? RJ_TYPE_BACKUP
                                  : RJ_TYPE_MEDIA_MOVEMENT;
}

// Sends one job, due tomorrow, logged in as admin; prints "job <id>".
KD_TEST_HELPER(send_job)
{
    rj__init();
    rre__init();
    // The exit codes tell the stages apart: 2 for the login, 3 for building the job and 4 for
    // connecting or sending. send() expects 0 and shows the output otherwise.
    if (!kd_test::helper_connection_login()) return 2;
    int err = 0;
    rj_job *job = nullptr;
    // argv[0] is the job kind and not a program name. The type is set before fill(), which
    // attaches the matching type data.
    if (!rj__make_shell(type_of(argv[0]), &job, &err) || !fill(job, argc, argv)) return 3;
    // A day ahead in seconds, so the scheduler does not start the job while a test is looking at
    // it. lsjob shows such a job as "future work".
    job->sched_time = job->do_time = static_cast<int32_t>(time(nullptr)) + 86400;
    // The submitter's name travels in the id field.
    job->id = tx__malloc_and_copy("DVrj/job id", "admin");
    cvd_bhandle *h = nullptr;
    int status = 0;
    // If the connection fails, the send is skipped and err keeps the reason for the connection
    // failure.
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err) ||
        !rj__send_job(h, job, 0, nullptr, &err)) {
        std::printf("send failed %x\n", err);
        status = 4;
    } else {
        // By now the id field holds the job id and no longer the submitter's name put there before
        // the send. send() cuts it out of this line.
        std::printf("job %s\n", job->id);
    }
    // The handle is still null when no connection was made.
    if (h != nullptr) cvd__disconnect_buffered(h, &err);
    rj__free(&job);
    qus__rpc_teardown(&err);
    qcl__rpc_teardown(&err);
    return status;
}

// Adds to the scheduler domain a way to submit jobs that no kdtool command in these tests makes,
// and a way to pick one job's row out of a listing.
class Lsjob : public kd_test::SchedulerDomain
{
  protected:
    void SetUp() override
    {
        SchedulerDomain::SetUp();
        // A fatal failure in the base setup only returns from that function. Waiting for a
        // scheduler that may not have started would hide the real cause.
        if (HasFatalFailure()) return;
        await_scheduler();
    }
    // Runs send_job in its own process with the domain's environment and returns the job id, or an
    // empty string if none was printed. For "job admin/1\n" at position 0 the newline is at 11, so
    // 11 - 0 - 4 = 7 characters are taken from position 4, giving "admin/1".
    std::string send(const std::vector<std::string> &words)
    {
        kd_test::HelperOptions o;
        o.env = env;
        kd_test::HelperResult r = kd_test::run_helper("send_job", words, o);
        EXPECT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
        const size_t at = r.output.find("job ");
        if (at == std::string::npos) return std::string();
        const size_t end = r.output.find('\n', at);
        return r.output.substr(at + 4, end - at - 4);
    }
    // The row of id in a normal listing (empty when not listed).
    static std::string row(const std::string &output, const std::string &id)
    {
        // The id column is 16 wide, so "admin/1" gets nine blanks. The padding keeps it from
        // matching the row of "admin/10". An id longer than the column gets none, and std::min
        // keeps the unsigned subtraction from wrapping.
        const std::string start = id + std::string(16 - std::min<size_t>(16, id.size()), ' ');
        const size_t at = output.find(start + " ");
        if (at == std::string::npos) return std::string();
        return output.substr(at, output.find('\n', at) - at);
    }
};

constexpr const char *kLsjobHeader =
    "Job ID           Sched time  Contents                       State\n"
    "---------------- ----------- ------------------------------ "
    "---------------------------------------\n";

// Which jobs each state class selects; ids alone show any state; one id
// that is not found keeps the others from being shown.
TEST_F(Lsjob, StateClassesAndNamedJobs)
{
    // Both jobs start out pending. Cancelling c leaves one job on each side of the state filters.
    const std::string p = pending_job(), c = pending_job();
    ASSERT_FALSE(p.empty() || c.empty());
    ASSERT_EQ(admin({"canceljob", "-q", c}).status, 0);
    // Without options only the pending job is shown, and --superseded alone keeps it. --complete
    // replaces that default instead of adding to it, so p drops out. Naming a job overrides the
    // filter, which is why c is shown without --complete.
    struct Case {
        std::vector<std::string> words;
        bool pending, cancelled;
    } cases[] = {
        {{}, true, false},
        {{"--superseded"}, true, false},
        {{"--complete"}, false, true},
        {{"--superseded", "--complete"}, false, true},
        {{"-A"}, true, true},
        {{"-p"}, true, false},
        {{"-a"}, false, false},
        {{c}, false, true},
        {{p, c}, true, true},
    };
    for (const Case &k : cases) {
        std::vector<std::string> words{"lsjob"};
        words.insert(words.end(), k.words.begin(), k.words.end());
        ToolRun r = admin(words);
        const std::string what = k.words.empty() ? "(none)" : k.words[0];
        EXPECT_EQ(r.status, 0) << what << "\n" << r.output;
        EXPECT_EQ(!row(r.output, p).empty(), k.pending) << what << "\n" << r.output;
        EXPECT_EQ(!row(r.output, c).empty(), k.cancelled) << what << "\n" << r.output;
        // The header goes with the rows: a listing that selects nothing, as with -a here, must not
        // print one.
        EXPECT_EQ(has(r.output, kLsjobHeader), k.pending || k.cancelled) << what << "\n"
                                                                         << r.output;
    }
    EXPECT_TRUE(
        has(row(admin({"lsjob"}).output, p), " dataset ds                     future work"));
    ToolRun r = admin({"lsjob", p, "admin/999"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: job admin/999 not found or doesn't match selection criteria.\n");
    r = admin({"lsjob", "--today", "--from", "12:00"});
    EXPECT_EQ(r.status, 1);
    // --today already sets a starting time, so a --from beside it counts as a second one.
    EXPECT_TRUE(has(r.output,
                    "Error: duplicate --from specification (or use with --today) not permitted.\n"))
        << r.output;
}

// The header, the gui form's shorter last column, --noheader, the short
// and long forms and the times and requirement lines.
TEST_F(Lsjob, FormsOfOnePendingJob)
{
    const std::string p = pending_job();
    ASSERT_FALSE(p.empty());
    ToolRun r = admin({"lsjob", p});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.substr(0, std::strlen(kLsjobHeader)), kLsjobHeader);
    r = admin({"lsjob", "--gui", p});
    EXPECT_TRUE(has(r.output, "------------------------------ ------------------------\n"))
        << r.output;
    r = admin({"lsjob", "--noheader", p});
    EXPECT_EQ(r.output.find("Job ID"), std::string::npos) << r.output;
    // With the header off, the id must be the very first text of the output.
    EXPECT_EQ(r.output.substr(0, p.size()), p);
    r = admin({"lsjob", "-C", "-R", p});
    // The times vary from run to run, so only the fixed text around them is looked for.
    EXPECT_TRUE(has(r.output, "\n    introduced ")) << r.output;
    EXPECT_TRUE(has(r.output, ", expires never\n    requires any device\n")) << r.output;
    r = admin({"lsjob", "-l", "-C", "-R", p});
    // Each line is searched for on its own, because lines with varying times may stand between
    // them.
    for (const char *line :
         {"    Type:                   dataset ds\n", "    Level:                  full\n",
          "    Family:                 (null)\n", "    Expire time:            never\n",
          "    State:                  future work\n",
          "    Run on host:            (administrative server)\n",
          "    Requires:               any device\n", "    Attempts:               0\n"})
        EXPECT_TRUE(has(r.output, line)) << line << r.output;
    EXPECT_EQ(r.output.substr(0, p.size() + 2), p + ":\n");
    r = admin({"lsjob", "-s", "-1", p});
    // Compared whole: the short form has neither a header nor padding after the id.
    EXPECT_EQ(r.output, p + "\n");
    // No process waits for input: nothing is kept.
    r = admin({"lsjob", "--inputrequest", "-A"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(row(r.output, p).empty()) << r.output;
    r = admin({"lsjob", "-i", p});
    // A filter that finds nothing is a success when no job is named, as just above. A named job
    // that the filter drops counts as not found and gives status 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: job " + p + " not found or doesn't match selection criteria.\n");
}

// The contents column by job type, and the type filter that the short
// form without --log does not apply.
TEST_F(Lsjob, ContentsByJobType)
{
    // The two names lie on either side of the limit. The 14 characters of piece14 are printed
    // whole, while the 16 of piece16 become the first three, three dots and the last eight, again
    // 14 in total.
    const std::string piece16 = "abcdefghijklmnop", piece14 = "abcdefghijklmn";
    struct Case {
        std::vector<std::string> words;
        std::string contents;
    } cases[] = {
        {{"restore", "2"}, "restore 2 items"},
        {{"restore", "1"}, "restore 1 item"},
        {{"trvrestore", piece16}, "restore piece 'abc...ijklmnop'"},
        {{"trvrestore", piece14}, "restore piece 'abcdefghijklmn'"},
        {{"trvbackup", "orcl", "4242"}, "datafile backup"},
        {{"scan", "1"}, "volume vaulting scan"},
        {{"scan", "2"}, "volume duplication scan"},
    };
    // These ids are kept for the type filter below, which must keep both of them.
    std::vector<std::string> restores;
    for (const Case &c : cases) {
        const std::string id = send(c.words);
        ASSERT_FALSE(id.empty()) << c.words[0];
        if (c.words[0] == "restore") restores.push_back(id);
        ToolRun r = admin({"lsjob", id});
        EXPECT_EQ(r.status, 0) << r.output;
        // The blanks around the contents make the match exact on both sides, so "restore 1 item"
        // is not satisfied by "restore 1 items".
        EXPECT_TRUE(has(row(r.output, id), " " + c.contents + " ")) << c.contents << "\n"
                                                                    << r.output;
    }
    // The database backup's parent, which the scheduler made for it.
    ToolRun r = admin({"lsjob"});
    EXPECT_TRUE(has(r.output, " database orcl (dbid=4242) ")) << r.output;
    r = admin({"lsjob", "--long", restores[0]});
    // Both items that fill() built appear as a pair of lines, and the empty texts of each item
    // print nothing.
    EXPECT_TRUE(has(r.output, "    Type:                   restore 2 items\n"
                              "        Volume:                 VT0001\n"
                              "    Restore original path:  /T\n"
                              "        To path:                /R\n"
                              "    Restore original path:  /T\n"
                              "        To path:                /R\n"
                              "    Kdtar options:          -v\n"))
        << r.output;
    // A dataset job gives the filter something to drop. It has to appear in the short form without
    // --log and be gone from the other filtered listings.
    const std::string ds = pending_job();
    r = admin({"lsjob", "--short", "--oneperline", "--type", "restore"});
    EXPECT_TRUE(has(r.output, ds + "\n")) << r.output;
    r = admin({"lsjob", "--type", "restore"});
    EXPECT_TRUE(row(r.output, ds).empty()) << r.output;
    for (const std::string &id : restores)
        EXPECT_FALSE(row(r.output, id).empty()) << r.output;
    // Adding -L to the short form makes the type filter count. "re" is enough to name the restore
    // type.
    r = admin({"lsjob", "-s", "-L", "-1", "-Y", "re"});
    EXPECT_FALSE(has(r.output, ds + "\n")) << r.output;
    r = admin({"lsjob", "-Y", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: unrecognized job type, \"nosuch\".\n")) << r.output;
}

// A media-movement job's volumes, four to a line, each line labelled
// under the gui invocation option.
TEST_F(Lsjob, MediaMovementVolumes)
{
    // Five names are one more than a line holds, which forces the second line.
    const std::string id = send({"mm", "V1", "V2", "V3", "V4", "V5"});
    ASSERT_FALSE(id.empty());
    ToolRun r = admin({"lsjob", "-l", id});
    // A blank follows each name, including the last on a line.
    EXPECT_TRUE(has(r.output, "    Volumes:                V1 V2 V3 V4 \n"
                              "                            V5 \n"))
        << r.output;
    r = kd_test::run_kdtool({"-g", "-u", "admin", "lsjob", "-l", id}, "pw\n", env);
    EXPECT_TRUE(has(r.output, "    Volumes:                V1 V2 V3 V4 \n"
                              "    Volumes:                V5 \n"))
        << r.output;
}

// A restartable backup that restarted from its checkpoint.
TEST_F(Lsjob, RestartedBackup)
{
    const std::string id = send({"backup", "2"});
    ASSERT_FALSE(id.empty());
    ToolRun r = admin({"lsjob", "-l", id});
    EXPECT_TRUE(has(r.output, "    Type:                   backup ")) << r.output;
    // The count is the "2" handed to send(). It is carried in the job's own data.
    EXPECT_TRUE(has(r.output, "    Restartable:            yes\n    # of restarts:          2\n"))
        << r.output;
    r = admin({"lsckpt"});
    // The checkpoint is listed under the job id that fill() wrote into it, which differs from the
    // id the scheduler gave the job sent here.
    EXPECT_TRUE(has(r.output, "admin/1000 ")) << r.output;
}

// lsrpt: the report files of each media-movement job, filtered by type,
// and in the long form the volumes moved and the job's state.
TEST_F(Lsjob, ReportFileNames)
{
    const std::string id = send({"mm", "V1", "V2"});
    ASSERT_FALSE(id.empty());
    std::string leaf = id;
    // A job id contains a slash, which cannot be part of a file name, so "admin/5" is stored as
    // "admin@5". The directory and the files in it both use this form.
    leaf[leaf.find('/')] = '@';
    const std::string dir = inst.db + "/report/" + leaf;
    // The parent directory has to come first, since mkdir makes one level only. The result is not
    // looked at, as the directory may already be there.
    mkdir((inst.db + "/report").c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    for (const char *kind : {"pick", "dist"})
        kd_test::write_file(dir + "/" + leaf + "-" + kind + ".xml", "<report>\n</report>\n");
    // The pick file is written first, but dist is expected first in the full listing, so the
    // output does not follow the order of writing.
    const std::string dist = leaf + "-dist.xml\n", pick = leaf + "-pick.xml\n";
    ToolRun r = admin({"lsrpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, dist + pick);
    r = admin({"lsrpt", "--type", "pick,dist", id});
    // For the list "pick,dist" only the pick file is expected.
    EXPECT_EQ(r.output, pick);
    r = admin({"lsrpt", "-t", "dist", "-l", id});
    // The volumes come from the job's own data, not from the report file, whose body is empty. The
    // state is "future work" because the job is due tomorrow.
    EXPECT_EQ(r.output, leaf + "-dist.xml:\nVolumes moved:\n              V1\n              V2\n"
                               "Job status   :future work\n");
    r = admin({"lsrpt", "-t", "location"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: only \"pick\" or \"distribution\" type may be specified.\n");
    // An unknown id gives status 1 but does not hold back the report of the other job. lsjob
    // differs here and shows none of the named jobs when one is missing.
    r = admin({"lsrpt", "admin/999", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't get info for job admin/999")) << r.output;
    EXPECT_TRUE(has(r.output, pick)) << r.output;
}

// With scheduling suspended a note follows the rows; --noheader drops it
// unless the gui invocation option is set.
TEST_F(Lsjob, SuspendedSchedulerNote)
{
    const std::string p = pending_job();
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(admin({"ctldaemon", "-c", "suspend"}).status, 0);
    const std::string note = "Note: Keldrin's scheduler is suspended. \n";
    ToolRun r = admin({"lsjob"});
    EXPECT_EQ(r.status, 0) << r.output;
    // A blank line parts the rows from the note.
    EXPECT_TRUE(has(r.output, "future work\n\n" + note)) << r.output;
    r = admin({"lsjob", "--complete"});
    // No job is complete, so there are no rows, and the note stands alone without a header or a
    // blank line before it.
    EXPECT_EQ(r.output, note);
    r = admin({"lsjob", "--noheader"});
    EXPECT_FALSE(has(r.output, "Note:")) << r.output;
    r = kd_test::run_kdtool({"-g", "-u", "admin", "lsjob", "--noheader"}, "pw\n", env);
    // With -g the note stays even under --noheader, but the blank line before it is gone.
    EXPECT_TRUE(has(r.output, "future work\n" + note)) << r.output;
    // Resuming shows that the note follows the scheduler's present state and is not left over from
    // the suspension.
    ASSERT_EQ(admin({"ctldaemon", "-c", "resume"}).status, 0);
    EXPECT_FALSE(has(admin({"lsjob"}).output, "Note:"));
}

// Own-jobs rights: another user's job is refused but is no failure;
// selecting another user is.
TEST_F(Lsjob, OwnJobRights)
{
    const std::string p = pending_job();
    ASSERT_FALSE(p.empty());
    // The job p belongs to admin, so a user of this class, which is given only the right to list
    // its own jobs, must not see it.
    ASSERT_EQ(admin({"mkclass", "own", "--listownjobs", "yes"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "olga", "--class", "own", "--password", "pw1"}).status, 0);
    ToolRun r = as("olga", "pw1", {"lsjob", p});
    // The refusal is printed, yet the status stays 0. A script that looks only at the status will
    // not notice that the job was withheld.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Error: no permission to access job " + p + ".\n");
    r = as("olga", "pw1", {"lsjob"});
    EXPECT_EQ(r.status, 0) << r.output;
    // In a general listing the other user's job is left out, and the command still succeeds.
    EXPECT_TRUE(row(r.output, p).empty()) << r.output;
    r = as("olga", "pw1", {"lsjob", "--user", "admin"});
    // Asking for another user's jobs needs a wider right, so the whole command is refused with
    // status 1, unlike the single named job above.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "Error: The user does not have sufficient permissions to perform the operation \n");
}

} // namespace
