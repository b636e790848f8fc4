// Restore names, environment and direct access recovery of an NDMP restore
// of another maker's image, for the data service identities the session
// set-up learns.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"
#include "programs/kdtar/ndmp/tests/edcf_tree_fixture.h"

namespace
{

// Plans restores against a connection structure filled in by hand, so no server is involved. Names
// builds the list of wanted paths, a tree text stands for the image, and the plan turns the two
// into restore names and an environment whose DIRECT value says whether direct access is used. The
// restore state's flags give the reasons against it, and the captured messages show what the user
// is told. Session, restore state and path map are global, so the fixture and the loops set or
// free them between cases.
std::string g_out_restore;

void capture_restore(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_restore += buf;
}

std::string env_value_restore(const np_env *env, const char *name)
{
    const char *v = nullptr;
    // A missing variable gives a text of its own, so a test can expect absence and a failure
    // message stays readable.
    return np__find_env(env, name, &v) ? v : "(none)";
}

// Name list entries that own their texts.
struct Names {
    void add(const std::string &name, const std::string &as = "", const std::string &pos = "",
             uint64_t inode = 0, int completion = 0)
    {
        // Two texts are stored for an entry, so entry i has its name at 2 * i and its destination
        // at 2 * i + 1. Pointers to them are not set yet, because growing either vector may move
        // its contents.
        texts.push_back(name);
        texts.push_back(as);
        qtar_name n{};
        n.position_len = static_cast<int>(pos.size());
        // Positions are binary and contain zero bytes, so they are copied by length. The text must
        // not be longer than the entry's position field.
        std::memcpy(n.position, pos.data(), pos.size());
        n.inode = inode;
        n.completion = completion;
        nodes.push_back(n);
    }
    // Links the entries and points them at their texts. Call it after the last add; a later add
    // may move the storage and leave the pointers dangling.
    qtar_name *head()
    {
        for (size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].name = texts[2 * i].data();
            // An empty destination becomes a null pointer, which stands for a restore in place.
            nodes[i].restore_as = texts[2 * i + 1].empty() ? nullptr : texts[2 * i + 1].data();
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        return nodes.empty() ? nullptr : &nodes[0];
    }
    std::vector<std::string> texts;
    std::vector<qtar_name> nodes;
};

class NdmpRestore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvtermio_set_vprintf_func(capture_restore);
        g_out_restore.clear();
        // The starting point is a version 4 NetApp server whose mover can set windows. Nothing in
        // it rules out direct access, so a test that expects it off has to bring the reason
        // itself.
        conn_.version = 4;
        conn_.id.server_type = QNP_SERVER_NETAPP;
        conn_.id.mover_window_mask = QNP_WINDOW_SET;
        identify(QNP_SERVER_NETAPP, 4);
        kd::qtar::session().opts = &opts_;
    }
    void TearDown() override
    {
        qtarndmp_session *s = qtarndmp__session();
        // Both pointers lead to a member of this fixture, which is about to be destroyed, while
        // the session lives on.
        s->data = s->mover = nullptr;
        kd::qtar::session().opts = nullptr;
        // Tests that have already freed the lists can come here too: the free calls take the
        // pointer's address and leave it null.
        np__free_rname_list(&names_);
        np__free_env_list(&env_);
        qtarndmp__free_path_map();
        cvtermio_set_vprintf_func(nullptr);
    }
    void identify(int type, int version)
    {
        conn_.version = version;
        qtarndmp_session *s = qtarndmp__session();
        s->data = s->mover = &conn_;
        // The server type is set in the session and not in conn_.id, which stays NetApp; the name
        // cases vary what the session knows of the data service.
        s->data_id.server_type = type;
    }
    void substitute(const char *prefix, const char *replacement)
    {
        // The prefix keeps the caller's pointers without a copy, so the texts must outlive the
        // plan. The closing null makes it a list of one.
        prefix_ = qtar_prefix{const_cast<char *>(prefix), static_cast<int>(std::strlen(prefix)),
                              const_cast<char *>(replacement),
                              static_cast<int>(std::strlen(replacement)), nullptr};
        opts_.prefixes = &prefix_;
    }
    qnp_connection conn_{};
    qtar_options opts_{};
    qtar_prefix prefix_{};
    np_rname *names_ = nullptr;
    np_env *env_ = nullptr;
};

// One row of the name table: the server, the tree and path asked for, an optional destination or
// prefix substitution, and the expected result. Rows with made false carry null expectations,
// which are not read.
struct NameCase {
    const char *what;
    int type, version;
    const char *tree, *path, *as, *prefix, *replacement;
    int levels;
    bool made;
    const char *orig, *dir, *new_name;
    bool rename;
};

TEST_F(NdmpRestore, RestoreNamesFromTreePathAndDestination)
{
    // For /vol/vol0/home/a in tree /vol/vol0 the original path is what follows the tree, /home/a.
    // The destination depends on the protocol version: version 4 splits it into /vol/vol0/home and
    // a, version 3 does the same but keeps a slash after the directory, and version 2 gives the
    // whole path with an empty new name.
    const NameCase cases[] = {
        {"in place, version 4", QNP_SERVER_NETAPP, 4, "/vol/vol0", "/vol/vol0/home/a", "", "", "",
         0, true, "/home/a", "/vol/vol0/home", "a", false},
        {"in place, version 3", QNP_SERVER_NETAPP, 3, "/vol/vol0", "/vol/vol0/home/a", "", "", "",
         0, true, "/home/a", "/vol/vol0/home/", "a", false},
        {"in place, version 2", QNP_SERVER_NETAPP, 2, "/vol/vol0", "/vol/vol0/home/a/", "", "", "",
         0, true, "/home/a", "/vol/vol0/home/a", "", false},
        {"prefix substituted", QNP_SERVER_NETAPP, 4, "/vol/vol0", "/vol/vol0/home/a", "",
         "/vol/vol0", "/vol/vol1", 0, true, "/home/a", "/vol/vol1/home", "a", true},
        {"restore-as path", QNP_SERVER_NETAPP, 4, "/vol/vol0", "/vol/vol0/home/a", "/elsewhere/b",
         "", "", 0, true, "/home/a", "/elsewhere", "b", true},
        {"substitution to a relative path", QNP_SERVER_NETAPP, 4, "/vol/vol0", "/vol/vol0/home/a",
         "", "/vol/vol0/", "", 0, false, nullptr, nullptr, nullptr, false},
        {"restore-as path climbing out", QNP_SERVER_NETAPP, 4, "/vol/vol0", "/vol/vol0/home/a",
         "/vol/vol0/../../etc/a", "", "", 0, false, nullptr, nullptr, nullptr, false},
        {"substitution climbing out", QNP_SERVER_NETAPP, 4, "/vol/vol0", "/vol/vol0/home/a", "",
         "/vol/vol0", "/tmp/..", 0, false, nullptr, nullptr, nullptr, false},
        {"root tree", QNP_SERVER_LINUX, 4, "/", "/home/a", "", "", "", 0, true, "/home/a", "/home",
         "a", false},
        {"server wanting no leading slash", QNP_SERVER_MIRAPOINT, 4, "/vol/vol0",
         "/vol/vol0/home/a", "", "", "", 0, true, "home/a", "/vol/vol0/home", "a", false},
        {"levels below the mount point", QNP_SERVER_VALINUX, 4, "/mnt/vol0", "/mnt/vol0/home/a", "",
         "", "", 1, true, "/vol0/home/a", "/mnt/vol0/home", "a", false},
        {"more levels than the tree has", QNP_SERVER_VALINUX, 4, "/mnt/vol0", "/mnt/vol0/home/a",
         "", "", "", 5, false, nullptr, nullptr, nullptr, false},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        g_out_restore.clear();
        identify(c.type, c.version);
        // Cleared for each row, or a substitution from an earlier one would still apply.
        opts_.prefixes = nullptr;
        if (*c.prefix) substitute(c.prefix, c.replacement);
        // The number says how many trailing parts of the tree path stay in the original name: with
        // 1, /mnt/vol0/home/a becomes /vol0/home/a. A number larger than the tree has parts, such
        // as 5, is refused.
        qtarndmp__restore_state()->levels_below_mountpoint = c.levels;
        Names n;
        n.add(c.path, c.as);
        qtar_name *e = n.head();
        kd_test::EdcfTrees trees(kd_test::edcf_tree_text(c.tree, 1));
        const qtarndmp_edcf_tree &tree = *trees;
        ASSERT_EQ(qtarndmp__add_restore_name(&names_, &tree, e, c.path, 0), c.made ? 1 : 0)
            << g_out_restore;
        qtarndmp_restore_state *r = qtarndmp__restore_state();
        if (!c.made) {
            // A refused name is marked on the entry itself, so the caller can tell it from one
            // that was planned.
            EXPECT_TRUE(e->ndmp_flags & QTARNDMP_TREE_NOT_THIS);
            EXPECT_EQ(names_, nullptr);
            // Nothing was added to the list, so there is nothing to release for this row.
            continue;
        }
        ASSERT_NE(names_, nullptr);
        EXPECT_STREQ(names_->original_path, c.orig);
        EXPECT_STREQ(names_->destination_dir, c.dir);
        EXPECT_STREQ(names_->new_name, c.new_name);
        EXPECT_EQ(r->renames != nullptr, c.rename);
        // The name sent to the server must lead back to the path exactly as the user gave it,
        // including the final slash of the version 2 row. This has to be asked before the path map
        // is freed.
        EXPECT_STREQ(qtarndmp__user_path(c.orig), c.path);
        np__free_rname_list(&names_);
        qtarndmp__free_path_map();
        // A plan frees the rename list; here nothing else does.
        while (qtarndmp_rename *x = r->renames) {
            // The head moves on before its node is freed, so the loop never reads released memory
            // and ends with an empty list for the next row.
            r->renames = x->next;
            mm__free("x", x->path);
            mm__free("x", x->destination);
            mm__free("x", x->tree_path);
            mm__free("x", x);
        }
    }
}

// The length is given because the text starts with a zero byte; without it the string would be
// empty. Read high byte first, the two halves are 1 and 2.
const std::string kPos("\0\0\0\1\0\0\0\2", 8);

TEST_F(NdmpRestore, WholeTreeIsAFullRestoreWithoutDirectAccess)
{
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 1, "vLIST=Y\n"));
    const qtarndmp_edcf_tree &tree = *trees;
    // No list at all and a list holding the tree's own path both mean the whole tree and must give
    // the same plan.
    for (bool no_entries : {false, true}) {
        SCOPED_TRACE(no_entries ? "no entries" : "the tree's own path");
        g_out_restore.clear();
        Names n;
        // The entry has a position and an inode, so direct access is off here because the whole
        // tree is wanted and not because data is missing.
        n.add("/vol/vol0", "", kPos, 9);
        ASSERT_EQ(qtarndmp__plan_tree(&tree, no_entries ? nullptr : n.head(), &env_, &names_), 1);
        // Just this bit is compared, since other reasons may be set beside it when there are no
        // entries.
        EXPECT_EQ(qtarndmp__restore_state()->dar_flags & QTARNDMP_DAR_FULL,
                  unsigned{QTARNDMP_DAR_FULL});
        ASSERT_NE(names_, nullptr);
        EXPECT_STREQ(names_->original_path, "/");
        EXPECT_EQ(env_value_restore(env_, "DIRECT"), "N");
        EXPECT_EQ(env_value_restore(env_, "LIST"), "(none)") << "a NetApp service gets no LIST";
        EXPECT_EQ(env_value_restore(env_, "DEBUG"), "Y");
        EXPECT_NE(
            g_out_restore.find("Info: NDMP direct access restore is disabled: performing a full "
                               "restore.\n"),
            std::string::npos)
            << g_out_restore;
        np__free_rname_list(&names_);
        np__free_env_list(&env_);
        qtarndmp__free_path_map();
    }
}

TEST_F(NdmpRestore, PositionedNamesGoDirect)
{
    Names n;
    n.add("/vol/vol0/home/a", "", kPos, 77);
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 1));
    const qtarndmp_edcf_tree &tree = *trees;
    ASSERT_EQ(qtarndmp__plan_tree(&tree, n.head(), &env_, &names_), 1) << g_out_restore;
    ASSERT_NE(names_, nullptr);
    // The position's halves 1 and 2 are joined as high and low word, giving 0x100000002.
    EXPECT_EQ(names_->fh_info, (uint64_t{1} << 32) | 2);
    EXPECT_EQ(names_->node, 77u);
    EXPECT_EQ(env_value_restore(env_, "DIRECT"), "Y");
    // The notes about direct access being off begin with "Info:", so none may appear when it is
    // used.
    EXPECT_EQ(g_out_restore.find("Info:"), std::string::npos) << g_out_restore;
}

TEST_F(NdmpRestore, RenameWithoutDirectAccessIsWarned)
{
    substitute("/vol/vol0", "/vol/vol1");
    Names n;
    // Neither entry has a position or an inode, which is what rules out direct access.
    n.add("/vol/vol0/home/a");
    n.add("/vol/vol0/home/b");
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 1));
    const qtarndmp_edcf_tree &tree = *trees;
    ASSERT_EQ(qtarndmp__plan_tree(&tree, n.head(), &env_, &names_), 1) << g_out_restore;
    // The whole value is compared, so a missing position must be the single reason.
    EXPECT_EQ(qtarndmp__restore_state()->dar_flags, unsigned{QTARNDMP_DAR_NO_POSITION});
    EXPECT_EQ(env_value_restore(env_, "DIRECT"), "N");
    EXPECT_NE(g_out_restore.find("missing position data"), std::string::npos) << g_out_restore;
    // The first renamed path gets the full warning with source and destination; the second gets
    // the short line that refers back to it.
    EXPECT_NE(g_out_restore.find("restore \"/vol/vol0/home/a\" as \"/vol/vol1/home/a\"."),
              std::string::npos)
        << g_out_restore;
    EXPECT_NE(
        g_out_restore.find("this warning also applies to the restore of \"/vol/vol0/home/b\"."),
        std::string::npos)
        << g_out_restore;
    EXPECT_EQ(qtarndmp__restore_state()->renames, nullptr) << "the plan frees the rename list";
}

TEST_F(NdmpRestore, OnlyWantedEntriesOfTheTreeAreRestored)
{
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 1));
    const qtarndmp_edcf_tree &tree = *trees;
    struct {
        const char *what, *path;
        int completion;
    } const cases[] = {
        {"already found in an earlier tree", "/vol/vol0/home/a", QTAR_PATH_FOUND},
        {"outside the tree", "/vol/vol00/home/a", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Names n;
        n.add(c.path, "", kPos, 0, c.completion);
        // A result of 0 means the tree has nothing to restore, which is not an error.
        EXPECT_EQ(qtarndmp__plan_tree(&tree, n.head(), &env_, &names_), 0);
        EXPECT_EQ(names_, nullptr);
        EXPECT_FALSE(n.nodes[0].in_tree);
    }
    Names refused;
    // The destination home/a is relative, so no restore name can be made from it.
    refused.add("/vol/vol0/home/a", "home/a", kPos);
    EXPECT_EQ(qtarndmp__plan_tree(&tree, refused.head(), &env_, &names_), 0)
        << "a tree without a restore name is skipped";
    EXPECT_TRUE(refused.nodes[0].ndmp_flags & QTARNDMP_TREE_NOT_THIS);
    // With no name planned, no environment may be built either, or the caller would have to free
    // one for a skipped tree.
    EXPECT_EQ(env_, nullptr);
}

TEST_F(NdmpRestore, DataServerLimitsTurnDirectAccessOff)
{
    // A row brings one obstacle: a limit of the data service, a mover without windows, or an image
    // in two sections on a service limited to one tape. The other values are the harmless ones, so
    // the flags must equal that single reason.
    struct {
        const char *what;
        uint8_t limits, window;
        int sections;
        unsigned flags;
        const char *line;
    } const cases[] = {
        {"not supported", QNP_RESTORE_DAR_FORCED, QNP_WINDOW_SET, 1, QTARNDMP_DAR_UNSUPPORTED,
         "disabled: not supported by server."},
        {"not implemented", QNP_RESTORE_NO_DAR, QNP_WINDOW_SET, 1, QTARNDMP_DAR_UNIMPLEMENTED,
         nullptr},
        {"mover without windows", 0, 0, 1, QTARNDMP_DAR_NO_WINDOW,
         "is not supported by the tape server"},
        {"hangs across tapes", QNP_RESTORE_DAR_ONE_TAPE, QNP_WINDOW_SET, 2, QTARNDMP_DAR_MULTI_TAPE,
         "performing a multi-tape restore."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_out_restore.clear();
        qtarndmp__session()->data_id.restore_limits = c.limits;
        conn_.id.mover_window_mask = c.window;
        Names n;
        n.add("/vol/vol0/home/a", "", kPos, 5);
        kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", c.sections));
        const qtarndmp_edcf_tree &tree = *trees;
        // The plan still succeeds: losing direct access makes the restore slower but does not
        // refuse it.
        ASSERT_EQ(qtarndmp__plan_tree(&tree, n.head(), &env_, &names_), 1) << g_out_restore;
        EXPECT_EQ(qtarndmp__restore_state()->dar_flags, c.flags);
        EXPECT_EQ(env_value_restore(env_, "DIRECT"), "N");
        // The row without a text sets its flag with no message to look for.
        if (c.line) {
            EXPECT_NE(g_out_restore.find(c.line), std::string::npos) << g_out_restore;
        }
        np__free_rname_list(&names_);
        np__free_env_list(&env_);
        qtarndmp__free_path_map();
    }
    // The session outlives this test, so the last row's limit is removed before other tests run.
    // The window mask needs no such step, as it belongs to the fixture's own connection.
    qtarndmp__session()->data_id.restore_limits = 0;
}

TEST_F(NdmpRestore, DirectoryDirectAccessOfANetAppServer)
{
    kd_test::EdcfTrees trees(kd_test::edcf_tree_text("/vol/vol0", 1, "vENHANCED_DAR_ENABLED=T\n"));
    const qtarndmp_edcf_tree &tree = *trees;
    Names n;
    // The entry has inode 12 and an empty position. Without the tree's ENHANCED_DAR_ENABLED value
    // and the NetApp type, a missing position would count against direct access.
    n.add("/vol/vol0/home", "", "", 12);
    ASSERT_EQ(qtarndmp__plan_tree(&tree, n.head(), &env_, &names_), 1) << g_out_restore;
    EXPECT_EQ(qtarndmp__restore_state()->dar_flags, 0u)
        << "a directory with an inode but no position goes direct";
    EXPECT_EQ(env_value_restore(env_, "DIRECT"), "Y");
}

TEST_F(NdmpRestore, RecordSizeFallsBackToTheConfiguredOne)
{
    // The first size is the one known for the image and the second the configured one. Zero means
    // not known, so 10240 is taken here, while 65536 in the next call wins over it.
    qtarndmp__set_record_size(0, 10240);
    EXPECT_EQ(qtarndmp__restore_state()->record_size, 10240);
    qtarndmp__set_record_size(65536, 10240);
    EXPECT_EQ(qtarndmp__restore_state()->record_size, 65536);
    qtarndmp__set_skip_records(3);
    EXPECT_EQ(qtarndmp__restore_state()->skip_records, 3);
}

} // namespace
