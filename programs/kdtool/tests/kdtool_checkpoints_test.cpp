// lscheckpoint and rmcheckpoint through kdtool's real command line on the
// restart contexts the administrative server keeps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/jobs/restart_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Stores a backup restart context of this host, logged in as admin: argv
// job id, restartable (0/1), current id, pending id (either may be "").
KD_TEST_HELPER(store_context)
{
    // Each step has its own exit code: 2 for a failed login, 3 for a failed host lookup, 4 for a
    // failed store. Only 0 passes the check in store().
    rre__init();
    if (!kd_test::helper_connection_login()) return 2;
    int err = 0;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, &err)) return 3;
    // Value-initialised, so the fields not assigned below stay zero.
    rre_context c{};
    c.client = id->host;
    c.type = RRE_TYPE_BACKUP;
    std::snprintf(c.job_id, sizeof c.job_id, "%s", argv[0]);
    c.restartable = static_cast<uint8_t>(std::atoi(argv[1]));
    const std::string current = argv[2], pending = argv[3];
    std::snprintf(reinterpret_cast<char *>(c.current_handle), sizeof c.current_handle, "%s",
                  current.c_str());
    // The length leaves out the terminator: "ctx7" gives 4 and "" gives 0. It comes from the
    // argument, not from what snprintf copied, so an id must fit its array.
    c.current_length = static_cast<int32_t>(current.size());
    std::snprintf(reinterpret_cast<char *>(c.pending_handle), sizeof c.pending_handle, "%s",
                  pending.c_str());
    c.pending_length = static_cast<int32_t>(pending.size());
    const int status = rre__set_context(&c, &err) ? 0 : 4;
    // Printed before the teardown calls, because they are handed the same err and could overwrite
    // the reason for the failure.
    if (status != 0) std::printf("set failed %x\n", err);
    qus__rpc_teardown(&err);
    qcl__rpc_teardown(&err);
    return status;
}

// Adds to the scheduler domain a way to seed contexts, so the test can list and remove them
// through the command line.
class Checkpoints : public kd_test::SchedulerDomain
{
  protected:
    // The fields become the helper's argv in order: job id, restartable, current id, pending id. A
    // failed ASSERT returns from store() only, and the test body carries on.
    void store(const std::vector<std::string> &fields)
    {
        kd_test::HelperOptions o;
        o.env = env;
        kd_test::HelperResult r = kd_test::run_helper("store_context", fields, o);
        ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    }
};

// The dashes give the column widths: 16 for the job id plus one space, so the client column starts
// at offset 17.
constexpr const char *kHeader = "Job ID           Client         Created          Restartable?\n"
                                "---------------- -------------- ---------------- ------------\n";

TEST_F(Checkpoints, ListAndRemove)
{
    // With nothing stored, listing succeeds and prints not even the header, while removal without
    // a selection is an error.
    ToolRun r = admin({"lsckpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    r = admin({"rmckpt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: no checkpoints were selected.\n");

    // Stored as 7, 3, 5 so that storage order can't pass for sorted order. The three cover a
    // current id alone, both ids, and a context that isn't restartable and has none.
    store({"admin/7", "1", "ctx7", ""});
    store({"admin/3", "1", "ctx3", "ctx3b"});
    store({"admin/5", "0", "", ""});
    r = admin({"lsckpt"});
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output.substr(0, std::string(kHeader).size()), kHeader) << r.output;
    // Sorted by job id; the ids of a restartable context close its row.
    const size_t a3 = r.output.find("admin/3 "), a5 = r.output.find("admin/5 "),
                 a7 = r.output.find("admin/7 ");
    EXPECT_TRUE(a3 < a5 && a5 < a7) << r.output;
    EXPECT_TRUE(has(r.output, "yes (IDs ctx3, ctx3b)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "yes (ID ctx7)\n")) << r.output;
    // The slice from admin/5 up to admin/7 is the middle row alone, so the "no" can't come from
    // another job.
    EXPECT_TRUE(has(r.output.substr(a5, a7 - a5), " no\n")) << r.output;
    r = admin({"lsckpt", "--short"});
    EXPECT_EQ(r.output, "admin/3\nadmin/5\nadmin/7\n");
    r = admin({"lsckpt", "--long", "admin/3"});
    for (const char *line : {"Job ID:             admin/3\n", "    Operation:          backup\n",
                             "    Restartable:        yes\n", "    Current context ID: ctx3\n",
                             "    Pending context ID: ctx3b\n"})
        EXPECT_TRUE(has(r.output, line)) << line << r.output;
    r = admin({"lsckpt", "-H", "admin/7"});
    EXPECT_EQ(r.output.find("Job ID"), std::string::npos) << r.output;
    EXPECT_TRUE(has(r.output, "admin/7 ")) << r.output;

    // One unknown id lists nothing.
    r = admin({"lsckpt", "admin/3", "admin/99"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: job admin/99 doesn't exist or has no checkpoint data.\n");
    // An unresolvable host is an error, not an empty listing.
    r = admin({"lsckpt", "-h", "nosuchhost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't resolve host nosuchhost")) << r.output;

    // A no keeps the checkpoint; yes removes it.
    r = admin({"rmckpt", "admin/3"}, "n\n");
    // Declining still exits with 0, so only the listing that follows shows whether anything was
    // removed.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(admin({"lsckpt", "-s"}).output, "admin/3\nadmin/5\nadmin/7\n");
    r = admin({"rmckpt", "admin/3"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(admin({"lsckpt", "-s"}).output, "admin/5\nadmin/7\n");
    // The host's checkpoints all go without a question; its name is the
    // client column's.
    const std::string listed = admin({"lsckpt", "-H", "admin/5"}).output;
    // Takes the text from offset 17 up to the next space, which is the client name without its
    // padding.
    const std::string host = listed.substr(17, listed.find(' ', 17) - 17);
    r = admin({"rmckpt", "-h", host, "--nq"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(admin({"lsckpt"}).output, "");
    // The store is empty again, but --all does count as a selection, so the message differs from
    // the one for a bare rmckpt above.
    r = admin({"rmckpt", "--all", "--nq"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "Error: no checkpoints matched the selection criteria.\n");
}

} // namespace
