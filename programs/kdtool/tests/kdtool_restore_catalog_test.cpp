// Catalog restores by kdtool's real command line against the real
// kdserviced and kdixd, beyond the restore fixture's catalog: tree /W of
// kdhost from two full backups of which the older is marked removed (its
// file "old" is in the index but in no usable section), and tree /vol of
// the NDMP host filer. Names that cannot be restored (the super-directory,
// a name in no usable section), who may restore to an NDMP host, and
// kdixd's replies changed on their way.
#include <fstream>
#include <string>
#include <vector>

#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/tests/support/kdtool_mutated_index.h"
#include "programs/kdtool/tests/support/kdtool_mutating_relay.h"
#include "programs/kdtool/tests/support/kdtool_restore_fixture.h"

namespace
{

using kd_test::ToolRun;

constexpr int kOld = 1700200000, kNew = 1700300000, kNas = 1700400000;

class RestoreCatalog : public kd_test::KdtoolRestore
{
  protected:
    void add_objects() override
    {
        KdtoolRestore::add_objects();
        if (HasFatalFailure()) return;
        std::string nas =
            kd_test::index_text("VT0001", 0, kNas, 5, "vol", {"s0,0,7,10644,1700400000", " n"});
        nas.replace(nas.find(":kdhost"), 7, ":filer");
        import("filer", {nas}, 0);
        if (HasFatalFailure()) return;
        import(
            "kdhost",
            {kd_test::index_text(
                 "VT0001", 0, kOld, 3, "W",
                 {"s0,0,7,10644,1700200000", " old", "s0,0,7,10644,1700200000", " keep"}),
             kd_test::index_text("VT0001", 0, kNew, 4, "W", {"s0,0,7,10644,1700300000", " keep"})},
            kOld);
    }

    // Imports the ascii index texts into client's catalog; the section made
    // at removed_time (0: none) is then marked removed.
    void import(const std::string &client, const std::vector<std::string> &texts, int removed_time)
    {
        const std::string at = inst.admin + "/history/host/" + client;
        ASSERT_EQ(system(("mkdir -p '" + at + "'").c_str()), 0);
        qix__init();
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__open((at + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0600,
                              &fh, &err))
            << std::hex << err;
        for (const std::string &text : texts) {
            const std::string path = dir.path() + "/more.ascii";
            std::ofstream(path) << text;
            ASSERT_TRUE(qix__import(fh, path.c_str(), &err)) << std::hex << err << "\n" << text;
        }
        if (removed_time != 0) {
            qix__imrec *map = nullptr;
            ASSERT_TRUE(qix__read_amap(fh, &map, &err)) << std::hex << err;
            bool marked = false;
            for (int amx = 0; amx < qix__amap_slots(map) && !marked; ++amx) {
                qix__arch_rec *rec = nullptr;
                if (!qix__read_arch(fh, amx, &rec, &err)) continue;
                if (rec->ctime == static_cast<uint32_t>(removed_time)) {
                    rec->removed = 1;
                    int slot = 0;
                    EXPECT_TRUE(qix__add_archive(fh, rec, &slot, &err)) << std::hex << err;
                    marked = true;
                }
                qix__free_arch(rec);
            }
            EXPECT_TRUE(marked);
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        qix__term();
    }
};

// The super-directory and a name whose only section is removed are
// refused, nothing of them queued; a name that fails ends the command, the
// names before it stay queued.
TEST_F(RestoreCatalog, NamesWithoutAnInstanceQueueNothing)
{
    const std::string super = "Error: reference to <super-dir> is not permitted here.\n",
                      none = "Error: no instances of \"old\" exist in a cataloged backup.\n";
    struct Case {
        std::string line, message;
    };
    const Case cases[] = {
        {"cd -h kdhost", ""},       {"restore .", super},        {"restore ''", super},
        {"cd -h kdhost /W", ""},    {"restore old", none},       {"restore old keep", none},
        {"restore keep old", none}, {"lsrestore -s *.*", "1\n"},
    };
    std::string input;
    for (const Case &c : cases)
        input += c.line + "\n";
    ToolRun r = as("ru", input + "lsrestore -H\nlsrestore -l 1\n");
    for (const Case &c : cases)
        EXPECT_EQ(answer(r.output, c.line), c.message) << c.line << "\n" << r.output;
    // The one item is keep, from the backup not removed.
    const std::string row = answer(r.output, "lsrestore -H");
    EXPECT_TRUE(has(row, " /W/keep ")) << r.output;
    EXPECT_TRUE(has(answer(r.output, "lsrestore -l 1"), "    Backup ID:          1700300000\n"))
        << r.output;
}

// Restoring to a host reached only through NDMP needs restpriv, whether it
// is named or is where the data came from (or the browsed host); restself
// alone restores to other hosts.
TEST_F(RestoreCatalog, OnlyRestprivRestoresToAnNdmpHost)
{
    const std::string refused =
        "Error: you have insufficient rights to perform this restore operation.\n";
    struct Case {
        const char *line;
        bool needs_restpriv;
    };
    const Case cases[] = {
        {"restore n", true},
        {"restore n -a /elsewhere/n", true},
        {"restore -R -v VT0001 -F 5 x", true},
        {"restore -R -v VT0001 -F 5 y -h filer2", true},
        {"restore -R -v VT0001 -F 5 z -h kdhost", false},
    };
    for (const char *user : {"ru", "pru"}) {
        SCOPED_TRACE(user);
        std::string input = "cd -h filer /vol\n";
        for (const Case &c : cases)
            input += std::string(c.line) + "\n";
        ToolRun r = as(user, input + "lsrestore -s\n");
        const bool privileged = std::string(user) == "pru";
        std::string queued;
        int n = 0;
        for (const Case &c : cases) {
            const bool refuse = c.needs_restpriv && !privileged;
            EXPECT_EQ(answer(r.output, c.line), refuse ? refused : "") << c.line << "\n"
                                                                       << r.output;
            if (refuse) continue;
            ++n;
            queued += (n > 1 ? "  " : "") + std::to_string(n);
        }
        EXPECT_EQ(answer(r.output, "lsrestore -s"), queued.empty() ? "" : queued + "\n")
            << r.output;
    }
}

class RestoreMutatedIndex : public RestoreCatalog
{
  protected:
    void add_objects() override
    {
        RestoreCatalog::add_objects();
        write_class("security", "securecomms:                 off\n"
                                "trusted hosts:               off\n");
    }
};

// kdixd's replies to a restore's lookups (the section list, the names,
// their directories and presence maps) changed on their way: each command
// ends with its message or its items, never a crash, and what was queued
// can be listed and removed.
TEST_F(RestoreMutatedIndex, RestoreLookupsSurviveChangedReplies)
{
    // A first session starts kdixd for kdhost; its port is in its log.
    ToolRun warm = as("ru", "cd -h kdhost /T\n");
    ASSERT_EQ(warm.status, 0) << warm.output;
    const int port = kd_test::index_daemon_port(inst.temp);
    ASSERT_NE(port, 0) << kd_test::read_file(inst.temp + "/kdixd.log");
    const std::string commands = "cd -h kdhost /T\nrestore -s a f\nrestore g -a /R/g\n"
                                 "restore -s =2 tmp\nrestore --preview f new\n"
                                 "cd -h kdhost -f /W /\nrestore keep old\n"
                                 "cd -h kdhost -f /U /\nrestore big\n"
                                 "lsrestore -l *.*\nrmrestore --all\npwd\n";
    // A changed length leaves kdtool waiting for bytes that never come,
    // until its reply deadline.
    const std::vector<std::string> env =
        environment({std::string(CVT_INDEX_TIMEOUT_SETTING) + "=2"});
    // The sessions' catalog traffic went through the relays.
    EXPECT_GT(kd_test::mutated_index_sessions(port, "ru", commands, env, 300), 0);
}

} // namespace
