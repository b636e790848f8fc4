// How duplication jobs end: the command line the job's kddupvol is given,
// the checks of the two volumes and of their sizes, a block of another size
// inside a tape file, and the catalog of on-demand copies and migrations.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

#include <algorithm>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/outside_program.h"

namespace
{

struct OutcomesCase {
    const char *name;
    std::function<void(kd_test::KddupvolJob *)> before_setup;
    bool wrong_volume;
    uint32_t flags;
    int status;
    const char *text; // in the transcript ("": none)
    bool cut_segment = false; // the source tape's first segment file cut short
    int output_fault = -1;    // the output tape's bad spot (a block), none below 0
    // What the drives' hardware error logs hold afterwards.
    std::function<void(kd_test::KddupvolJob *)> logged = nullptr;
};

// Whether drive's log holds a failed op that ended as wanted.
bool logged(kd_test::KddupvolJob *t, int drive, int op,
            const std::function<bool(const kd_test::KddupvolJob::LoggedCommand &)> &wanted)
{
    const auto commands = t->logged_commands(drive);
    return std::any_of(commands.begin(), commands.end(), [&](const auto &c) {
        return c.op == op && c.code != 0 && wanted(c);
    });
}

void PrintTo(const OutcomesCase &c, std::ostream *os)
{
    *os << c.name;
}

const OutcomesCase kOutcomesCases[] = {
    {"Version9", [](kd_test::KddupvolJob *t) { t->label_version = 9; }, false, 0, 9,
     "Error: volume was written by and older version of Keldrin and cannot be duplicated\n"},
    {"WrongVolume", nullptr, true, 0, 55, "Error: wrong volume mounted\n"},
    {"OutputTooSmall", [](kd_test::KddupvolJob *t) { t->output_megabytes = 4; }, false, 0, 43,
     "Error: output media is smaller than data size of input media (4096 vs 8192)\n"},
    {"SizeCheckSkipped",
     [](kd_test::KddupvolJob *t) {
         t->output_megabytes = 4;
         t->skip_capacity_check = true;
     },
     false, 0, 0, "Supressing capacity check for output media\n"},
    {"CapacityUnknown", [](kd_test::KddupvolJob *t) { t->capacity_known = false; }, false, 0, 43,
     "Error: can not decide input media size\n"},
    {"CapacityUnknownSkipped",
     [](kd_test::KddupvolJob *t) {
         t->capacity_known = false;
         t->skip_capacity_check = true;
     },
     false, 0, 0, "Supressing capacity check for output media\n"},
    // The read that met the short block is in the input drive's log: asked
    // for a whole block, it moved half of one.
    {"ShortBlockInsideAFile", [](kd_test::KddupvolJob *t) { t->short_block = true; }, false, 0, 45,
     "Error: error performing read operation: ", false, -1,
     [](kd_test::KddupvolJob *t) {
         EXPECT_TRUE(logged(t, 0, WST_OP_READ, [](const auto &c) {
             return c.code == WST_ERR_CHECK_CONDITION &&
                    c.resid == kd_test::KddupvolJob::kBlock / 2 &&
                    (c.checks & WST_CHK_INCORRECT_COUNT);
         })) << "the input drive's log holds no short read";
     }},
    {"SegmentCutShort", nullptr, false, 0, 45, "Error: error performing read operation: ", true},
    // The output drive fails a write inside the first image: the drive
    // halts the copy with a medium error.
    {"OutputMediumError", nullptr, false, 0, 45, "Error: error performing write operation: ", false,
     2,
     [](kd_test::KddupvolJob *t) {
         EXPECT_TRUE(logged(t, 1, WST_OP_WRITE, [](const auto &c) {
             return c.code == WST_ERR_UNRECOVERABLE;
         })) << "the output drive's log holds no failed write";
     }},
    {"BothNdmpAndLocal", [](kd_test::KddupvolJob *t) { t->extra_words = "-n -s"; }, false, 0, 1,
     ""},
    {"FamilyTwice", [](kd_test::KddupvolJob *t) { t->extra_words = "-f A -f B"; }, false, 0, 1, ""},
    {"FamilyTooLong",
     [](kd_test::KddupvolJob *t) { t->extra_words = "-f " + std::string(25, 'x'); }, false, 0, 1,
     ""},
    {"Help", [](kd_test::KddupvolJob *t) { t->extra_words = "-h"; }, false, 0, 1, ""},
    {"Version", [](kd_test::KddupvolJob *t) { t->extra_words = "-V"; }, false, 0, 1, ""},
    // Job "0" is none: without devices or family only the usage is left.
    {"NoJob", [](kd_test::KddupvolJob *t) { t->extra_words = "-j 0"; }, false, 0, 1, ""},
    {"JobFamilyWins", [](kd_test::KddupvolJob *t) { t->extra_words = "-f X"; }, false, 0, 0,
     "    media family:   F\n"},
};

class KddupvolOutcome : public kd_test::KddupvolJob,
                        public ::testing::WithParamInterface<OutcomesCase>
{
  protected:
    KddupvolOutcome()
    {
        if (GetParam().before_setup) GetParam().before_setup(this);
    }
};

TEST_P(KddupvolOutcome, TheJobEndsWithItsStatus)
{
    const OutcomesCase &c = GetParam();
    mount_both();
    if (HasFatalFailure()) return;
    if (c.wrong_volume) {
        // The drive's mount description names another volume than the
        // catalog's of that id.
        qdv_mount_info mi{};
        int err = 0;
        ASSERT_TRUE(qdv__read_mount_db(&drives[0]->header.uuid, &mi, &err)) << std::hex << err;
        mi.vs_create_time += 1;
        ASSERT_TRUE(qdv__write_mount_db(&drives[0]->header.uuid, &mi, &err)) << std::hex << err;
    }
    if (c.cut_segment) {
        // The label and a block of the first image stay readable.
        ASSERT_EQ(truncate((lib_dir + "/VT0001/0").c_str(), 2 * kBlock + kBlock / 2), 0);
    }
    if (c.output_fault >= 0) fail_output_write_at(c.output_fault);
    send_job("6");
    EXPECT_EQ(job_status("6"), c.status) << job_log << transcript("6") << log();
    const std::string t = transcript("6");
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    const auto out = tape_files(1);
    if (c.status == 0) {
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0].size(), size_t(kDataBlocks + 1));
    } else if (c.status == 45) {
        // The labels already written do not survive a copy cut short.
        EXPECT_NE(t.find("Unlabeling volume in device : vdrive2\n"), std::string::npos) << t;
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(out[0].empty() || std::memcmp(out[0][0].data(), "###LABEL", 8) != 0);
    }
    if (c.output_fault >= 0) {
        EXPECT_TRUE(output_write_failed());
    }
    if (c.logged) c.logged(this);
}

INSTANTIATE_TEST_SUITE_P(Table, KddupvolOutcome, ::testing::ValuesIn(kOutcomesCases),
                         [](const ::testing::TestParamInfo<OutcomesCase> &i) {
                             return i.param.name;
                         });

using kd_test::KddupvolJob;

// Not started by the service daemon, kddupvol refuses to run.
TEST_F(KddupvolJob, StartedByHandItRefuses)
{
    kd_test::OutsideProgram p;
    ASSERT_TRUE(p.start(KDDUPVOL_PROGRAM, {"-f", "F", "vdrive1", "vdrive2"}, {}));
    p.close_input();
    int status = 0;
    ASSERT_TRUE(p.wait_exit(&status, std::chrono::seconds(60))) << p.output();
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << p.output();
    EXPECT_NE(p.output().find("can not run \"kddupvol\" from command line\n"), std::string::npos)
        << p.output();
}

// A stop asked for by a signal ends the run with the signal's status:
// SIGTERM 13 (which the service daemon hands to the scheduler as a kill),
// SIGINT 7.
TEST_F(KddupvolJob, SignalsEndTheRunWithTheirStatus)
{
    mount_both();
    if (HasFatalFailure()) return;
    kd_test::write_file(dir.path() + "/kddupvol.env", "KDDUPSTARTDELAY=120\n");
    const struct {
        int signal;
        const char *id;
        const char *notice;
    } cases[] = {{SIGINT, "40", ""}, {SIGTERM, "41", "-j 41 -x -o kill -S 13"}};
    for (const auto &c : cases) {
        const std::string pid_file = dir.path() + "/kddupvol.pid";
        unlink(pid_file.c_str());
        send_job(c.id);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_for([&] { return kd_test::exists(pid_file) && kd_test::read_file(pid_file).find('\n') != std::string::npos; }, 60000));
        const int pid = std::atoi(kd_test::read_file(pid_file).c_str());
        // Once its handlers are in place (the signals it catches), the
        // program is told to stop.
        const uint64_t bit = uint64_t(1) << (c.signal - 1);
        ASSERT_TRUE(wait_for(
            [&] {
                // The program itself, no more the script that starts it: the
                // script's shell catches SIGINT while it waits for a command
                // of its own. The program first, as an exec is not undone;
                // the signals it catches after.
                char exe[4096] = "";
                const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe,
                                           sizeof exe - 1);
                if (n <= 0 || std::string(exe, size_t(n)) != KDDUPVOL_PROGRAM) return false;
                const std::string status = kd_test::read_file("/proc/" + std::to_string(pid) + "/status");
                const size_t at = status.find("SigCgt:");
                return at != std::string::npos &&
                       (std::strtoull(status.c_str() + at + 7, nullptr, 16) & bit) != 0;
            },
            60000));
        ASSERT_EQ(kill(pid, c.signal), 0);
        const int status = job_status(c.id);
        const std::string notices = kd_test::read_file(dir.path() + "/kdnotify.args");
        if (c.signal == SIGINT) {
            EXPECT_EQ(status, 7) << job_log << notices;
        } else {
            EXPECT_NE(notices.find(c.notice), std::string::npos) << notices;
        }
    }
}

// The volume id of the tape in drive (0 or 1), "" when unlabelled.
std::string tape_vid(KddupvolJob *t, int drive)
{
    const auto files = t->tape_files(drive);
    if (files.empty() || files[0].empty() || files[0][0].size() < 1024 ||
        std::memcmp(files[0][0].data(), "###LABEL", 8) != 0)
        return "";
    return std::string(reinterpret_cast<const char *>(files[0][0].data()) + 512);
}

// An on-demand copy counts for nothing among the source volume's duplicates; a
// close time already past stays.
TEST_F(KddupvolJob, AnOnDemandCopyIsNoDuplicateOfThePolicy)
{
    const int32_t original = mount_both();
    if (HasFatalFailure()) return;
    qdb_item_value past{};
    past.words[0] = int32_t(time(nullptr)) - 3600;
    int err = 0;
    ASSERT_TRUE(qdb__update_object(db, QDB_VOLUME, original, QDB_ITEM_CLOSE_TIME, &past, 0, &err))
        << std::hex << err;
    send_job("7", [](rj_dp_data *dp) { dp->flags = DUPVOL_JOB_ON_DEMAND; });
    ASSERT_EQ(job_status("7"), 0) << job_log << transcript("7");
    auto o = volume_record(original);
    EXPECT_EQ(word(o, QDB_VOL_FLAGS) & QDB__DUPDONE_VF, 0u);
    EXPECT_EQ(int32_t(word(o, QDB_VOL_VS_CLOSE_TIME)), past.words[0]);
    qdb_item_value v{};
    std::snprintf(v.text, 33, "%s", tape_vid(this, 1).c_str());
    int32_t dup = 0;
    int created = 0;
    ASSERT_TRUE(qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &v, QDB_FIND_SKIP_DELETED,
                                 &dup, &created, &err))
        << v.text;
    EXPECT_NE(word(volume_record(dup), QDB_VOL_FLAGS) & QDB__DUPKDT_VF, 0u);
}

// A migration unlabels the source volume and marks the copy migrated; the
// original's duplicates are not counted.
TEST_F(KddupvolJob, AMigrationUnlabelsTheSourceVolume)
{
    mount_both();
    if (HasFatalFailure()) return;
    send_job("8", [](rj_dp_data *dp) { dp->flags = DUPVOL_JOB_MIGRATE; });
    ASSERT_EQ(job_status("8"), 0) << job_log << transcript("8");
    const std::string t = transcript("8");
    EXPECT_NE(t.find("Unlabeling volume in device : vdrive1\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("All required duplicates"), std::string::npos) << t;
    EXPECT_EQ(tape_vid(this, 0), "") << "the source volume is unlabelled";
    qdb_item_value v{};
    std::snprintf(v.text, 33, "%s", tape_vid(this, 1).c_str());
    int32_t dup = 0;
    int created = 0, err = 0;
    ASSERT_TRUE(qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &v, QDB_FIND_SKIP_DELETED,
                                 &dup, &created, &err));
    EXPECT_NE(word(volume_record(dup), QDB_VOL_FLAGS) & QDB__MIGRATE_VF, 0u);
}

} // namespace
