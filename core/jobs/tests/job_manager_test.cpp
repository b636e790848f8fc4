/*
 * Checks how job ids are parsed, turned into file names and back, and handed out, and how jobs are
 * kept in the tree and freed. It also checks the words printed for numeric codes and the log entry
 * left by a failed encryption set-up. Jobs come from the fixture's make, and those that go into
 * the tree or are freed by the test are released from the fixture first. Numbering and the tree
 * use state shared through the job manager, so the order of calls within a test matters.
 */
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/memory/memory.h"

namespace
{

using JobIds = kd_test::Jobs;

// One id and what decoding it must give; for rows with ok 0 the user and seq values are not looked
// at.
struct IdCase {
    const char *id;
    int ok;
    // Length of the user part, which is also the index of the slash: 5 for "alice/12.3", 0 for an
    // id without a user.
    int user;
    // Levels the id does not have are 0. That is why 0 itself is refused as a number, as in "0"
    // and "5.0".
    int seq[3];
};

TEST_F(JobIds, DecodeSplitsUserAndNumbersAndRefusesMalformedIds)
{
    const IdCase cases[] = {
        {"alice/12.3", 1, 5, {12, 3, 0}},
        {"5.", 1, 0, {5, 0, 0}},
        {"1.2.3", 1, 0, {1, 2, 3}},
        {"/5", 0, 0, {}},
        {"0", 0, 0, {}},
        {"5.0", 0, 0, {}},
        {"5..2", 0, 0, {}},
        {"5.1.2.3", 0, 0, {}},
        {"", 0, 0, {}},
        {"-3", 0, 0, {}},
        {"a b/3", 0, 0, {}},
        {"a@b/3", 0, 0, {}},
        {"a\\b/3", 0, 0, {}},
        {"a\tb/3", 0, 0, {}},
    };
    for (const IdCase &c : cases) {
        // Starts from values no good row expects, so an output the decoder leaves unset shows up:
        // "5." must turn the last two 9s into 0.
        int user = -1, seq[3] = {9, 9, 9}, err = 0;
        EXPECT_EQ(rj__decode_jobid(c.id, &user, seq, &err), c.ok) << c.id;
        if (c.ok) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(user, c.user) << c.id;
            EXPECT_EQ(seq[0], c.seq[0]) << c.id;
            EXPECT_EQ(seq[1], c.seq[1]) << c.id;
            EXPECT_EQ(seq[2], c.seq[2]) << c.id;
        } else {
            EXPECT_EQ(err, RJ_ERR_NOT_JOBID) << c.id;
        }
    }
    // Finds the length limit: 168 letters and "/123" make 172 characters and pass, one digit more
    // makes 173 and fails.
    std::string longest(168, 'u');
    int user = 0, seq[3], err = 0;
    EXPECT_TRUE(rj__decode_jobid((longest + "/123").c_str(), &user, seq, &err));
    EXPECT_FALSE(rj__decode_jobid((longest + "/1234").c_str(), &user, seq, &err));
    EXPECT_EQ(err, RJ_ERR_NOT_JOBID);
}

TEST_F(JobIds, ExternalIdsRoundTripWithTheNoCacheSuffix)
{
    rj_job *j = make(RJ_TYPE_BACKUP, "alice/12");
    j->flags |= RJ_FLAG_NO_CACHE;
    char x[RJ_XJOBID_BUF], back[RJ_XJOBID_BUF];
    // The slash becomes "@" so that the id can serve as a file name, and NO_CACHE adds "-nc".
    EXPECT_STREQ(rj__make_xjobid(j, x), "alice@12-nc");
    // cached starts at 1, so the 0 expected below must have been set by the decoder.
    int user = 0, seq[3], cached = 1, err = 0;
    ASSERT_TRUE(rj__decode_xjobid(x, &user, seq, &cached, &err));
    EXPECT_EQ(user, 5);
    EXPECT_EQ(seq[0], 12);
    EXPECT_EQ(cached, 0);
    // The way back drops the suffix, so the cache state is known only from the cached output of
    // the decoder.
    EXPECT_STREQ(rj__xjobid_to_jobid(x, back), "alice/12");
    EXPECT_STREQ(rj__make_xjobid(nullptr, x), "?NO JOB/ID?");

    ASSERT_TRUE(rj__decode_xjobid("12-nc", &user, seq, &cached, &err));
    EXPECT_EQ(seq[0], 12);
    EXPECT_EQ(cached, 0);
    ASSERT_TRUE(rj__decode_xjobid("7.1", &user, seq, &cached, &err));
    EXPECT_EQ(cached, 1);
    const std::string too_long(184, '1');
    // In order: no number, letters where the number belongs, an empty user, a suffix with no id,
    // and a number that is too long.
    for (const char *bad : {"abc", "a@b", "@5", "-nc", too_long.c_str()}) {
        EXPECT_FALSE(rj__decode_xjobid(bad, &user, seq, &cached, &err)) << bad;
        EXPECT_EQ(err, RJ_ERR_NOT_XJOBID) << bad;
    }
}

TEST_F(JobIds, AssignmentNumbersUsersAndSubordinates)
{
    int err = 0;
    rj_job *a = make(RJ_TYPE_BACKUP);
    ASSERT_TRUE(rj__assign_job_id("newuser", nullptr, a, &err));
    EXPECT_STREQ(a->id, "newuser/1");
    EXPECT_NE(a->flags & RJ_FLAG_CHANGED, 0u);
    EXPECT_EQ(rj__need_update, 1);

    // Numbers found on disk push the next one past them; wrapped numbers
    // start again at 1.
    rj__note_jobid("bob/5");
    rj__note_jobid("bob/9");
    rj_job *b = make(RJ_TYPE_BACKUP);
    ASSERT_TRUE(rj__assign_job_id("bob", nullptr, b, &err));
    EXPECT_STREQ(b->id, "bob/10");
    for (const char *id : {"90001", "90003", "90005"})
        rj__note_jobid(id);
    // The empty user name gives ids without a slash, and these share their numbering with the
    // noted ids above.
    for (const char *want : {"1", "2", "3"}) {
        rj_job *n = make(RJ_TYPE_BACKUP);
        ASSERT_TRUE(rj__assign_job_id("", nullptr, n, &err));
        EXPECT_STREQ(n->id, want);
    }

    rj_job *seven = make(RJ_TYPE_DATASET, "7");
    const char *want[] = {"7.1", "7.2"};
    rj_job *kids[2];
    for (int i = 0; i < 2; i++) {
        kids[i] = make(RJ_TYPE_BACKUP);
        // With a parent given the user is null: the new id is the parent's id, a dot and the next
        // number. Each kid is linked under the parent before the next one is numbered.
        ASSERT_TRUE(rj__assign_job_id(nullptr, seven, kids[i], &err));
        EXPECT_STREQ(kids[i]->id, want[i]);
        release(kids[i]);
        rj__link(seven, nullptr, kids[i]);
    }
    // Never linked into the tree, so it is not released and stays with the fixture.
    rj_job *grand = make(RJ_TYPE_BACKUP);
    ASSERT_TRUE(rj__assign_job_id(nullptr, kids[1], grand, &err));
    EXPECT_STREQ(grand->id, "7.2.1");
    rj_job *user_kid = make(RJ_TYPE_BACKUP);
    ASSERT_TRUE(rj__assign_job_id(nullptr, b, user_kid, &err));
    EXPECT_STREQ(user_kid->id, "bob/10.1");
    release(seven);
    rj__unlink_and_free(seven);
}

int type_frees = 0;
// Takes the address of the job's pointer so that it can clear it after freeing the data.
void counting_free(void **data)
{
    type_frees++;
    mm__free("test data", *data);
    *data = nullptr;
}

TEST_F(JobIds, TreeKeepsIdOrderAndFreeCallsTheTypeOnce)
{
    int err = 0;
    // Inserted out of order on purpose, though "1" has to come before "1.1", which hangs below it.
    for (const char *id : {"3", "1", "alice/2", "1.1"}) {
        rj_job *j = make(RJ_TYPE_BACKUP, id);
        release(j);
        ASSERT_TRUE(rj__insert(j, &err)) << id;
    }
    // The walk visits a parent before its children. A "^" marks a job that is not at the top
    // level, and ids without a user come before those with one.
    std::string walk;
    for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j))
        walk += std::string(j->id) + (j->parent == &rj__thread ? " " : "^ ");
    EXPECT_EQ(walk, "1 1.1^ 3 alice/2 ");
    // Not released, because the insert is refused and the job stays with the fixture.
    rj_job *dup = make(RJ_TYPE_BACKUP, "3");
    EXPECT_FALSE(rj__insert(dup, &err));
    EXPECT_EQ(err, RJ_ERR_DUP_JOBID);

    // The free slot of the type's table entry is what rj__free calls.
    rj_type_ops *ops = const_cast<rj_type_ops *>(rj__type_ops(RJ_TYPE_SCAN_CONTROL));
    ASSERT_NE(ops, nullptr);
    ops->free = counting_free;
    rj_job *j = make(RJ_TYPE_SCAN_CONTROL);
    release(j);
    j->type_data = mm__malloc("test data", 8);
    type_frees = 0;
    rj__free(&j);
    EXPECT_EQ(type_frees, 1);
    EXPECT_EQ(j, nullptr);
    ops->free = nullptr;
}

TEST_F(JobIds, CodesReadAsTheirWords)
{
    char buf[RJ_CODE_BUF * 2];
    EXPECT_STREQ(rj__encode_job_state(42, buf), "waiting_for_usr_input");
    // A code without a word is printed as its number with a newline after it; defer codes do this
    // in hex, so 10 reads 0xA.
    EXPECT_STREQ(rj__encode_job_state(7, buf), "unknown(7)\n");
    EXPECT_STREQ(rj__encode_job_state_phrase(95, buf), "was killed");
    int n = 5;
    // A word that does not match exactly returns false and still overwrites the output, here 5
    // with 0.
    EXPECT_FALSE(rj__decode_job_state("Running", &n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(rj__decode_job_state("running", &n));
    EXPECT_EQ(n, 41);
    EXPECT_TRUE(rj__decode_job_type("Tervane-parent", &n));
    EXPECT_EQ(n, 6);
    EXPECT_STREQ(rj__encode_job_type_char(9), "p");
    EXPECT_STREQ(rj__encode_job_type_char(10), "");
    EXPECT_STREQ(rj__encode_fail_action(16, buf), "16 (unknown)\n");
    EXPECT_STREQ(rj__encode_defer_code(10, buf), "unknown(0xA)\n");
    EXPECT_STREQ(rj__encode_rsrc_type(5, buf), "writable_vol");
    // For state 95 the code is read as a signal number, except that 141 means the operator; with 0
    // the number is left out.
    EXPECT_STREQ(rj__encode_fail_code(95, 141, buf), "killed by operator");
    EXPECT_STREQ(rj__encode_fail_code(95, 9, buf), "exited due to signal 9");
    EXPECT_STREQ(rj__encode_fail_code(95, 0, buf), "exited due to signal");
    EXPECT_STREQ(rj__encode_fail_code(92, 0, buf), "");
    EXPECT_STREQ(rj__encode_fail_code(92, RJ_ERR_DUP_JOBID, buf), "duplicate job id (KD job mgr)");
    // Each set bit gives one word, joined by blanks: 0x100001 has two bits, 0 has none and gives
    // an empty text.
    EXPECT_STREQ(rj__score_to_text(0x100001, buf), "contains-vol remote-from-data");
    EXPECT_STREQ(rj__score_to_text(0, buf), "");
    // 86400 is one full day and 3661 is 1 h 1 min 1 s, so the time falls on the second of January.
    EXPECT_STREQ(rj__fmt_time(86400 + 3661, buf), "90061 (1970/01/02.01:01:01)");
}

TEST_F(JobIds, EncryptionSetUpFailureIsLoggedIntoTheJob)
{
    // No host object behind the backup data: the key manager refuses, and
    // the job's log says why.
    rj_job *j = make(RJ_TYPE_BACKUP, "4");
    auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
    int err = 0;
    uu__create(&bu->host_uuid, &err);
    j->type_data = bu;
    j->encryption = 1;
    int mode = -1, algorithm = -1;
    unsigned char hash[20];
    EXPECT_FALSE(rj__get_encryption_info(j, 0, &mode, &algorithm, hash, &err));
    EXPECT_NE(err, 0);
    // The buffer may be null when nothing was logged, and a std::string must not be built from a
    // null pointer.
    const std::string log(j->log.buf != nullptr ? j->log.buf : "", j->log.length);
    EXPECT_NE(log.find(" Error: could not get encryption information when setting up for backup "
                       "job ("),
              std::string::npos)
        << log;
    // The entry ends its line, so whatever is logged next starts on a new one.
    EXPECT_EQ(log.back(), '\n');
}

} // namespace
