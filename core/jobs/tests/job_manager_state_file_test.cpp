// The job state file: its lines, the round trip, the names, and mutated
// files.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Saves jobs as text files under the admin directory, then checks the files both as raw text and
// through the reader. Most checks go through two helpers: one writes a job and returns the file's
// text, the other loads a path and gives the resulting job to the fixture. Writing a loaded job
// again must give the same bytes, which also covers fields that no check names. Further tests feed
// the reader hand-made and randomly damaged files, and drive the update of the whole job tree
// through the per-job changed flag and the global rj__need_update.
class StateFile : public kd_test::Jobs
{
  protected:
    std::string dir() const { return admin + "/state/scheduler/job/"; }

    std::string slurp(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The name comes from rj__make_xjobid, so a job with NO_CACHE is read back from its "-nc"
    // file. A failed write is recorded but does not stop the test; the text is then whatever that
    // path holds.
    std::string written(rj_job *j)
    {
        int err = 0;
        EXPECT_TRUE(rj__write_bs(j, &err)) << std::hex << err;
        char x[RJ_XJOBID_BUF];
        return slurp(dir() + rj__make_xjobid(j, x));
    }

    // Returns null when the reader refuses the file, with the reason in err. A job that loads goes
    // on the fixture's list, so callers here do not free it.
    rj_job *read(const std::string &path, int *err)
    {
        rj_job *j = nullptr;
        if (rj__read_bs(path.c_str(), &j, err)) jobs.push_back(j);
        return j;
    }

    static bool has(const std::string &text, const std::string &line)
    {
        return text.find(line) != std::string::npos;
    }
};

TEST_F(StateFile, LinesOfFlagsEncryptionAndLog)
{
    rj_job *j = make(RJ_TYPE_BACKUP, "alice/12");
    // Flags are printed in hex with their names: 0x11 is the two bits 0x10 and 0x01, hence "11"
    // and two words.
    j->flags = 0x11;
    std::string t = written(j);
    EXPECT_TRUE(has(t, "\nflags:              11 (POTENT, NO_CACHE)\n")) << t;
    EXPECT_EQ(access((dir() + "alice@12-nc").c_str(), F_OK), 0);
    EXPECT_FALSE(has(t, "keyhash:"));
    EXPECT_FALSE(has(t, "begin_job_log"));

    // This bit is kept in memory only: the file shows 0, and a successful write clears it in the
    // job as well.
    j->flags = 0x100000;
    rj__need_update = 1;
    t = written(j);
    EXPECT_TRUE(has(t, "\nflags:              0\n")) << t;
    EXPECT_EQ(j->flags, 0u);
    // Without NO_CACHE the "-nc" name goes.
    EXPECT_NE(access((dir() + "alice@12-nc").c_str(), F_OK), 0);
    struct stat st {
    };
    ASSERT_EQ(stat((dir() + "alice@12").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    j->encryption = 2;
    j->storekey = 1;
    // Gives twenty different bytes, 1, 14, 27 up to 248, so a shifted or swapped byte would show.
    // The first one prints as "01", which the keyhash check relies on.
    for (int i = 0; i < 20; i++)
        j->keyhash[i] = (unsigned char)(i * 13 + 1);
    cvu__append_to_str(&j->log, "a\nb\n");
    t = written(j);
    EXPECT_TRUE(has(t, "encryption:         transient\nkeyhash:            01"));
    EXPECT_TRUE(has(t, "\nstorekey:           1\n"));
    // Log lines are indented by four spaces, and so is the end marker; the reader has to take the
    // indent off again to get "a\nb\n".
    EXPECT_TRUE(has(t, "begin_job_log\n    a\n    b\n    end_job_log\n")) << t;

    int err = 0;
    rj_job *back = read(dir() + "alice@12", &err);
    ASSERT_NE(back, nullptr) << std::hex << err;
    EXPECT_EQ(std::memcmp(back->keyhash, j->keyhash, 20), 0);
    EXPECT_EQ(std::string(back->log.buf, back->log.length), "a\nb\n");
    EXPECT_EQ(back->storekey, 1);
    EXPECT_EQ(back->encryption, 2);
    EXPECT_EQ(uu__compare(&back->job_uuid, &j->job_uuid), 0);
    EXPECT_EQ(back->flags & RJ_FLAG_CHANGED, 0u);
    // The whole file comes back as it was written.
    EXPECT_EQ(written(back), t);

    // Leaving the cache: the file moves to the "-nc" name.
    j->flags |= RJ_FLAG_NO_CACHE;
    // Called only for its write; the returned text is not needed.
    written(j);
    EXPECT_NE(access((dir() + "alice@12").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir() + "alice@12-nc").c_str(), F_OK), 0);
    EXPECT_TRUE(rj__rm_bs(j, &err));
    EXPECT_NE(access((dir() + "alice@12-nc").c_str(), F_OK), 0);
    EXPECT_TRUE(rj__rm_bs(j, &err)); // already gone: no error
}

TEST_F(StateFile, BackupJobRoundTripsWithItsDataAndResources)
{
    rj_job *j = make(RJ_TYPE_BACKUP, "7.2");
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    bu->family = tx__malloc_and_copy("DVrj/media family", "fam");
    j->type_data = bu;
    int err = 0;
    uu_uuid host{};
    uu__create(&host, &err);
    // The pointer after the count of the resource depends on its type: a host takes a uuid, a
    // writable volume takes the name of its media family.
    rj__add_rsrc(&j->resources, 1, RJ_RSRC_HOST, 0, &host, nullptr, nullptr, &err);
    rj__add_rsrc(&j->resources, 2, RJ_RSRC_WRITABLE_VOL, 1, "fam", nullptr, nullptr, &err);
    j->superseded_id = tx__malloc_and_copy("DVrj/job id", "7.1");
    j->sched_time = 1700000000;
    j->job_state = RJ_STATE_PENDING_RSRC;
    std::string t = written(j);
    const std::string type = "begin_type_data\n    flags:              0\n    host_uuid:";
    EXPECT_TRUE(has(t, type)) << t;
    // The end marker is searched with its indent, so the range stops right after the newline of
    // the last data line.
    size_t begin = t.find("begin_type_data"), end = t.find("    end_type_data");
    EXPECT_EQ(std::count(t.begin() + begin, t.begin() + end, '\n'), 5); // begin and four lines

    rj_job *back = read(dir() + "7.2", &err);
    ASSERT_NE(back, nullptr) << std::hex << err;
    EXPECT_EQ(back->seq[1], 2);
    EXPECT_EQ(back->sched_time, 1700000000);
    EXPECT_EQ(back->job_state, RJ_STATE_PENDING_RSRC);
    EXPECT_STREQ(back->superseded_id, "7.1");
    ASSERT_NE(back->type_data, nullptr);
    EXPECT_STREQ(static_cast<rj_bu_data *>(back->type_data)->family, "fam");
    EXPECT_EQ(written(back), t);
}

TEST_F(StateFile, ReaderRefusesFilesWithoutAnIdAndRenewsANilUuid)
{
    // Nothing has been written yet in this test, so the directory has to be made by hand; mkdir
    // would fail if it were there already.
    ASSERT_EQ(mkdir((admin + "/state").c_str(), 0700), 0);
    const std::string path = admin + "/state/x";
    kd_test::write_file(path, "flags:              1\njob_state:          Running\n");
    int err = 0;
    EXPECT_EQ(read(path, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_NOT_IN_STORE);
    // An id that does not decode counts as no id at all, and gives the same error as the file
    // without an id line.
    kd_test::write_file(path, "id:                 ../x/1\n");
    EXPECT_EQ(read(path, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_NOT_IN_STORE);

    // Cleared first, so that the 1 seen after the read can only come from the read itself.
    rj__need_update = 0;
    kd_test::write_file(path, "id:                 9\njob_state:          Running\n"
                              "job_uuid:           00000000-0000-0000-0000-000000000000\n"
                              "begin_job_log\n    x\n    end_job_log\n    y\n");
    rj_job *j = read(path, &err);
    ASSERT_NE(j, nullptr) << std::hex << err;
    // State words are case sensitive: "Running" is unknown and leaves the state at 0, without
    // failing the read.
    EXPECT_EQ(j->job_state, 0);
    EXPECT_NE(uu__compare(&j->job_uuid, &uu__nil), 0);
    // The new uuid exists only in memory so far, so the job is marked changed to get it written
    // out.
    EXPECT_NE(j->flags & RJ_FLAG_CHANGED, 0u);
    EXPECT_EQ(rj__need_update, 1);
    // The log stops at its end marker; the indented "y" after it is not taken in.
    EXPECT_EQ(std::string(j->log.buf, j->log.length), "x\n");

    // A blank in the user part makes the id invalid, and the write is refused with the id error.
    rj_job *bad = make(RJ_TYPE_NULL, "a b/1");
    EXPECT_FALSE(rj__write_bs(bad, &err));
    EXPECT_EQ(err, RJ_ERR_NOT_JOBID);
}

TEST_F(StateFile, UpdateWritesEveryChangedJobOfTheTree)
{
    int err = 0;
    for (const char *id : {"1", "1.1", "2"}) {
        rj_job *j = make(RJ_TYPE_NULL, id);
        // The fixture gives the job up before the tree takes it, so that it has one owner.
        release(j);
        ASSERT_TRUE(rj__insert(j, &err));
        rj__changed(j);
    }
    // The tree is in id order, so the last child is job "2". With its flag cleared the update must
    // pass it over, and no file "2" may appear.
    rj__thread.last_child->flags &= ~RJ_FLAG_CHANGED;
    rj_job *failed = nullptr;
    ASSERT_TRUE(rj__update_bs(&failed, &err)) << std::hex << err;
    EXPECT_EQ(rj__need_update, 0);
    EXPECT_EQ(access((dir() + "1").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir() + "1.1").c_str(), F_OK), 0);
    EXPECT_NE(access((dir() + "2").c_str(), F_OK), 0);

    // A directory under a job's name fails that job and keeps the byte.
    ASSERT_EQ(mkdir((dir() + "2").c_str(), 0700), 0);
    rj__changed(rj__thread.last_child);
    EXPECT_FALSE(rj__update_bs(&failed, &err));
    // The caller learns which job failed, and both the job's flag and rj__need_update stay set, so
    // the change still counts as unsaved.
    EXPECT_EQ(failed, rj__thread.last_child);
    EXPECT_NE(err, 0);
    EXPECT_EQ(rj__need_update, 1);
    EXPECT_NE(failed->flags & RJ_FLAG_CHANGED, 0u);
}

TEST_F(StateFile, MutatedFilesReadOrFailCleanly)
{
    rj_job *j = make(RJ_TYPE_BACKUP, "alice/3");
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    cvu__append_to_str(&bu->dsx, "host: a\npath: \"/x y\"\n");
    bu->family = tx__malloc_and_copy("DVrj/media family", "fam");
    j->type_data = bu;
    int err = 0;
    uu_uuid host{};
    uu__create(&host, &err);
    rj__add_rsrc(&j->resources, 1, RJ_RSRC_READABLE_FILE, 0, &host, "/p q", nullptr, &err);
    rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &host, &host, nullptr, &err);
    cvu__append_to_str(&j->log, "one\ntwo\n");
    const std::string good = written(j);
    const std::string path = dir() + "alice@3";
    // The fixed seed makes each run produce the same 400 damaged files, so a failing round can be
    // repeated.
    std::mt19937 rng(4506);
    for (int round = 0; round < 400; round++) {
        std::string t = good;
        for (int i = 0; i < 3; i++)
            t[rng() % t.size()] = (char)(rng() % 256);
        // Every fourth round, 100 in all, also cuts the file to between 0 and size - 1 bytes. The
        // cut must follow the byte changes: on an empty text their rng() % t.size() would divide
        // by zero.
        if (round % 4 == 0) t.resize(rng() % t.size());
        kd_test::write_file(path, t);
        rj_job *back = nullptr;
        // Damage may still leave a readable file, so both outcomes pass. What counts is that a
        // refused file leaves back null and a loaded job can be freed.
        if (rj__read_bs(path.c_str(), &back, &err))
            rj__free(&back);
        else
            EXPECT_EQ(back, nullptr);
    }
}

} // namespace
