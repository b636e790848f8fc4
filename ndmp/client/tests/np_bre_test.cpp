// The restartable-backup requests against the NDMP test server, whose
// replies are built in the filer's layouts (no filer is needed).
#include <cstring>
#include <string>

#include "ndmp/client/tests/support/np_test_support.h"

namespace
{

using np_test::NpSession;

// Runs the backup-context requests through one session and checks both the returned values and the
// text the server printed. The order matters: creation is refused until version 2 of class 0x2050
// is selected, and the context created after that is used by the restart and delete steps. The
// server's output is collected last, and has looks for exact fragments in it.
bool has(const std::string &log, const std::string &what)
{
    return log.find(what) != std::string::npos;
}

TEST_F(NpSession, RestartableBackupAgainstFilerLayouts)
{
    start({"once"});
    open_session(4);
    int err = 0;
    // The class is carried at version 1 until the negotiation picks 2.
    np_bre_cxth *cxth = nullptr;
    EXPECT_EQ(np__bre_create_context(h_, &cxth, &err), 0);
    EXPECT_EQ(err, NP_ERR_NOT_SUPPORTED);
    EXPECT_EQ(cxth, nullptr);
    np_class_versions *sel = nullptr;
    ASSERT_EQ(np__add_class_version(&sel, 0x2050, 2, &err), 1);
    ASSERT_EQ(np__config_set_ext_list(h_, sel, &err), 1) << err;
    np__free_class_versions(&sel);

    uint32_t flags = 0;
    ASSERT_EQ(np__bre_get_path_info(h_, "/vol/vol0", &flags, &err), 1) << err;
    EXPECT_EQ(flags, 0x80000001u);
    ASSERT_EQ(np__bre_create_context(h_, &cxth, &err), 1) << err;
    ASSERT_EQ(cxth->length, 5u);
    EXPECT_EQ(std::memcmp(cxth->bytes, "ctx-1", 5), 0);
    // A second context comes back with no bytes. It is still a record, so callers must look at
    // length and not at the pointer alone.
    np_bre_cxth *empty = nullptr;
    ASSERT_EQ(np__bre_create_context(h_, &empty, &err), 1) << err;
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length, 0u);
    np__bre_free_cxth(&empty);
    EXPECT_EQ(empty, nullptr);
    np__bre_free_cxth(&empty); // pointer to null: nothing
    np__bre_free_cxth(nullptr);

    EXPECT_EQ(np__bre_flush_file_history(h_, &err), 1) << err;
    // The value is 8589934592 + 5 = 8589934597, too big for 32 bits, so losing the upper half
    // would show in the server's log.
    EXPECT_EQ(np__bre_preset_mover(h_, (uint64_t{1} << 33) + 5, 17, &err), 1) << err;
    np_bre_node_pos pos{42, 43};
    EXPECT_EQ(np__bre_restart_backup_node(h_, cxth, 1000, &pos, &err), 1) << err;
    // Filled with 9 so that an element the call did not write would stand out.
    uint32_t info[4] = {9, 9, 9, 9};
    ASSERT_EQ(np__bre_get_server_info(h_, info, &err), 1) << err;
    EXPECT_EQ(info[0], 1u);
    EXPECT_EQ(info[3], 4u);

    // The two records differ on purpose: the first has context bytes and an environment, the
    // second has neither.
    np_bre_context *list = nullptr;
    ASSERT_EQ(np__bre_get_context_list(h_, &list, &err), 1) << err;
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(list->cxth->length, 3u);
    EXPECT_EQ(list->time_stamp, 100u);
    EXPECT_EQ(list->flags, 3u);
    EXPECT_STREQ(list->butype, "dump");
    ASSERT_NE(list->env, nullptr);
    EXPECT_EQ(list->halt_reason, static_cast<uint32_t>(NP_REASON_ABORTED));
    EXPECT_EQ(list->next->cxth->length, 0u);
    EXPECT_STREQ(list->next->butype, "tar");
    EXPECT_EQ(list->next->env, nullptr);
    EXPECT_EQ(list->next->halt_reason, 0u);
    np__bre_free_context_list(&list);
    EXPECT_EQ(list, nullptr);

    EXPECT_EQ(np__bre_delete_context(h_, cxth, &err), 1) << err;
    // Freed only now because the delete request above still sends its bytes.
    np__bre_free_cxth(&cxth);
    std::string log = server_output();
    EXPECT_TRUE(has(log, "bre preset 8589934597 17\n")) << log;
    EXPECT_TRUE(has(log, "bre restart ctx-1 1000 type 0 node 42 fh 43\n")) << log;
    EXPECT_TRUE(has(log, "bre delete ctx-1\n")) << log;
    // Names the sequence number as well as the code, so the same code under another number does
    // not fail the test.
    EXPECT_FALSE(has(log, "request 0x20500500 seq 3 ")) << log;
}

} // namespace
