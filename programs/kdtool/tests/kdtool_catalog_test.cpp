// The catalog browser by kdtool's real command line: the real kdserviced
// starts the real kdixd for the client, whose catalog holds tree T from a
// full and an incremental backup (a file modified, one added, x a file and
// then a directory, special modes, files of two accounts).
#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/catalog/index/index_database.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/location_objects.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/tests/support/kdtool_mutated_index.h"
#include "programs/kdtool/tests/support/kdtool_mutated_words.h"
#include "programs/kdtool/tests/support/kdtool_mutating_relay.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"
#include "programs/kdtool/tests/support/kdtool_terminal.h"
#include "programs/testsupport/tcp_relay.h"

namespace
{

using kd_test::Relay;
using kd_test::ToolRun;

constexpr int kFull = 1700000000, kIncremental = 1700086400;

std::string joined(const std::vector<std::string> &ls)
{
    std::string out;
    for (const std::string &l : ls)
        out += l + "\n";
    return out;
}

// The ascii index data of one backup of T on VOL001.
std::string backup(int level, int time, int file, const std::vector<std::string> &tree)
{
    std::vector<std::string> ls = {"F2",
                                   "V1.0",
                                   "N1",
                                   "@VOL001",
                                   "XTAG1",
                                   "f" + std::to_string(file),
                                   "t" + std::to_string(time),
                                   "T" + std::to_string(kFull),
                                   "l" + std::to_string(level),
                                   ":kdhost",
                                   "d/dev/nst0",
                                   "u0,root",
                                   "u1001,alice",
                                   "u1002,bob",
                                   "g0,root",
                                   "g1001,alice",
                                   "g1002,bob",
                                   "i/T",
                                   "a" + std::to_string(level)};
    if (level > 0) ls.push_back("P0," + std::to_string(kFull));
    ls.push_back("+/");
    ls.push_back("+T");
    ls.insert(ls.end(), tree.begin(), tree.end());
    ls.push_back("-");
    ls.push_back("-");
    return joined(ls);
}

class Catalog : public kd_test::KdtoolNdmp
{
  protected:
    void add_objects() override
    {
        KdtoolNdmp::add_objects();
        if (HasFatalFailure()) return;
        for (const auto &[name, level] :
             {std::pair{"lookers", QCL_BROWSE_PRIVILEGED}, std::pair{"nosy", QCL_BROWSE_NAMED},
              std::pair{"blind", QCL_BROWSE_NONE}}) {
            qob_object *c = make(QOB_TYPE_CLASS, name, [&](qob_object *o) {
                auto *k = reinterpret_cast<qcl_class *>(o);
                k->rights = QCL_RIGHT_LISTCONFIG;
                k->browse = level;
            });
            make_user(std::string(name) + "u", c, "pw");
        }
        // Replies that a relay changes or holds back on their way reach
        // kdtool only on plain connections.
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        if (test == "MutatedIndexDaemonReplies" ||
            test == "AnIndexDaemonReplyCutShortEndsAtTheReplyDeadline")
            write_class("security", "securecomms:                 off\n"
                                    "trusted hosts:               off\n");
        // kdixd's import cycle runs at each of its watchdog ticks, and it
        // reaches kdserviced as its host's service daemon.
        setenv("KDIXD_WATCHDOG_MS", "100", 1);
        daemon.map_own_port();
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err)) << std::hex << err;
        const qob_object *h = qob__local_find_name(QOB_TYPE_HOST, "kdhost");
        ASSERT_NE(h, nullptr);
        kdhost = h->uuid;
        qho__local_teardown(&err);
        qho__term();
        make_catalog();
        make_windows_catalog();
        make_mixed_catalog();
        make_split_catalog();
        make_volumes();
    }

    // The sections database: VOL001, missing, and its copy VOL001D, made
    // on demand (as dupvol makes them), in the location "vault", which is
    // therefore the best to read; the full
    // backup's image record, encrypted, and none for the incremental's.
    // winhost's VOL002 is not there.
    void make_volumes()
    {
        int err = 0;
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        qob_object *vault = make(QOB_TYPE_LOCATION, "vault", [](qob_object *) {});
        ASSERT_NE(vault, nullptr);
        const uu_uuid vault_uuid = vault->uuid;
        qlo__local_teardown(&err);
        qlo__term();
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr, *images = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        ASSERT_TRUE(qdb__open(QDB_ARCHIVE, &images, &err)) << std::hex << err;
        auto put = [](unsigned char *rec, int offset, uint32_t v) {
            const uint32_t n = htobe32(v);
            std::memcpy(rec + offset, &n, sizeof n);
        };
        constexpr int kOrigVolume = kd::qdb::volume_record::kOrigVolumeAt;
        int32_t original = 0;
        for (const auto &[id, tag] : {std::pair{"VOL001", "TAG1"}, std::pair{"VOL001D", "TAGD"}}) {
            unsigned char rec[QDB_VOLUME_LEN] = {};
            std::memcpy(rec + QDB_VOL_VOLUME_ID, id, std::strlen(id));
            std::memcpy(rec + QDB_VOL_VOLUME_TAG, tag, std::strlen(tag));
            put(rec, QDB_VOL_VS_CREATE_TIME, kFull);
            rec[QDB_VOL_STATE] = QDB_VS_KNOWN;
            const bool copy = std::strcmp(id, "VOL001D") == 0;
            if (std::strcmp(id, "VOL001") == 0) put(rec, QDB_VOL_FLAGS, QDB__MISSING_VF);
            if (copy) {
                put(rec, kOrigVolume, static_cast<uint32_t>(original));
                put(rec, QDB_VOL_FLAGS, QDB__AUTHORITATIVE_VF | QDB__DUPKDT_VF);
            }
            ASSERT_TRUE(qdb__local_write_object(volumes, rec, sizeof rec, &err)) << std::hex << err;
            const int32_t oid = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(rec)));
            if (std::strcmp(id, "VOL001") == 0) {
                // An original that has copies names itself.
                original = oid;
                qdb_item_value self{};
                self.words[0] = oid;
                ASSERT_TRUE(
                    qdb__local_update_object(volumes, oid, QDB_ITEM_ORIG_VOLUME, &self, &err))
                    << std::hex << err;
            }
            if (copy) {
                qdb_item_value where{};
                uu__to_network(&vault_uuid, reinterpret_cast<uu_uuid *>(where.bytes));
                ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_CURR_LOC, &where, &err))
                    << std::hex << err;
            }
        }
        // Images are kept under the source volume.
        unsigned char image[QDB_ARCHIVE_LEN] = {};
        put(image, QDB_ARC_VOLUME, static_cast<uint32_t>(original));
        put(image, QDB_ARC_CREATE_TIME, kFull);
        put(image, QDB_ARC_FILE_NUMBER, 1);
        put(image, QDB_ARC_FILE_SECTION, 1);
        put(image, 220, QSE_ALG_AES256);
        put(image, 224, QSE_STATE_ON);
        ASSERT_TRUE(qdb__local_write_object(images, image, sizeof image, &err)) << std::hex << err;
        qdb__close(images, 0, &err);
        qdb__close(volumes, 0, &err);
        qdb__local_term();
    }

    // winhost, a Windows client (OS type NT) whose catalog holds C:/d.
    void make_windows_catalog()
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        make(QOB_TYPE_HOST, "winhost", [](qob_object *o) {
            auto *r = reinterpret_cast<qho_host *>(o);
            r->roles = QHO_ROLE_CLIENT;
            r->access_mode = QHO_ACCESS_KD;
            r->in_service = 1;
            r->os_type = QHO_OS_NT;
            r->preferred_index = QHO_PNI_NONE;
            r->interface_index = QHO_INTERFACE_NONE;
            int e = 0;
            tx__add_to_text_list(&r->ip_names, "127.0.0.12", 0, &e);
        });
        qho__local_teardown(&err);
        qho__term();
        const std::string client = inst.admin + "/history/host/winhost";
        ASSERT_EQ(system(("mkdir -p '" + client + "'").c_str()), 0);
        // A full backup and two incrementals whose index data records no
        // predicate times; z.txt is 5 GiB.
        auto text = [](int level, int time, const char *file, const char *size) {
            return joined({"F2", "V1.0", "N3", "@VOL002", "XTAG2", "f" + std::to_string(level + 1),
                           "t" + std::to_string(time), "T" + std::to_string(kFull),
                           "l" + std::to_string(level), ":winhost", "iC:/d",
                           "a" + std::to_string(level), "+C:", "+d",
                           "s0,0," + std::string(size) + ",10644," + std::to_string(time),
                           std::string(" ") + file, "-", "-"});
        };
        qix__init();
        qix__fh *fh = nullptr;
        ASSERT_TRUE(qix__open((client + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                              0600, &fh, &err))
            << std::hex << err;
        for (const std::string &t :
             {text(0, kFull, "x.txt", "5"), text(1, kIncremental, "y.txt", "5"),
              text(2, kIncremental + 3600, "z.txt", "x140000000")}) {
            const std::string path = dir.path() + "/win.ascii";
            std::ofstream(path) << t;
            ASSERT_TRUE(qix__import(fh, path.c_str(), &err)) << std::hex << err << "\n" << t;
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        qix__term();
    }

    // mixhost, whose backups each hold /etc/x and /home/a (directories):
    // backup 1, of level 1, holds / at level 1 and /home at level 0;
    // backup 2 is a full one of /; backup 3 again holds / at level 1
    // (building on backup 2) and /home at level 0.
    void make_mixed_catalog()
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        make(QOB_TYPE_HOST, "mixhost", [](qob_object *o) {
            auto *r = reinterpret_cast<qho_host *>(o);
            r->roles = QHO_ROLE_CLIENT;
            r->access_mode = QHO_ACCESS_KD;
            r->in_service = 1;
            r->preferred_index = QHO_PNI_NONE;
            r->interface_index = QHO_INTERFACE_NONE;
            int e = 0;
            tx__add_to_text_list(&r->ip_names, "127.0.0.13", 0, &e);
        });
        qho__local_teardown(&err);
        qho__term();
        const std::string client = inst.admin + "/history/host/mixhost";
        ASSERT_EQ(system(("mkdir -p '" + client + "'").c_str()), 0);
        const std::vector<std::string> etc = {"+/", "+etc", "+x", "-", "-", "-"};
        const std::vector<std::string> home = {"+/", "+home", "+a", "-", "-", "-"};
        auto text = [&](int level, int time, int file, const std::vector<std::string> &inclusions) {
            std::vector<std::string> ls = {"F2",  "V1.0", "N4", "@VOL003", "XTAG3",
                                           "f" + std::to_string(file), "t" + std::to_string(time),
                                           "T" + std::to_string(kFull), "l" + std::to_string(level),
                                           ":mixhost"};
            ls.insert(ls.end(), inclusions.begin(), inclusions.end());
            return joined(ls);
        };
        std::vector<std::string> root1 = {"i/", "a1"}, root0 = {"i/", "a0"},
                                 root3 = {"i/", "a1", "P0," + std::to_string(kFull + 100)},
                                 home0 = {"i/home", "a0"};
        for (auto *v : {&root1, &root0, &root3})
            v->insert(v->end(), etc.begin(), etc.end());
        root0.insert(root0.end() - 1, {"+home", "+a", "-", "-"});
        home0.insert(home0.end(), home.begin(), home.end());
        auto both = [](std::vector<std::string> a, const std::vector<std::string> &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        qix__init();
        qix__fh *fh = nullptr;
        ASSERT_TRUE(qix__open((client + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                              0600, &fh, &err))
            << std::hex << err;
        for (const std::string &t :
             {text(1, kFull, 1, both(root1, home0)), text(0, kFull + 100, 2, root0),
              text(1, kFull + 200, 3, both(root3, home0))}) {
            const std::string path = dir.path() + "/mix.ascii";
            std::ofstream(path) << t;
            ASSERT_TRUE(qix__import(fh, path.c_str(), &err)) << std::hex << err << "\n" << t;
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        qix__term();
    }

    void make_catalog()
    {
        const std::string client = client_dir();
        ASSERT_EQ(system(("mkdir -p '" + client + "'").c_str()), 0);
        const std::string full = backup(
            0, kFull, 1,
            {"s1002,1002,0,60700,1700000000", "+bobdir", "-", "s1002,1002,4,10600,1700000000",
             " bobs", "p00000001000A", "s0,0,100,10644,1700000000", " f", "s0,0,1,10644,1700000000",
             " same", "s0,0,8,12644,1700000000", " sg", "s0,0,7,14755,1700000000", " su",
             "s0,0,0,61777,1700000000", "+tmp", "-", "s1001,1001,3,10600,1700000000", " x"});
        const std::string incremental = backup(
            1, kIncremental, 2,
            {"p00000002000B", "s0,0,200,10644,1700086400", " f", "s0,0,9,10644,1700086400", " new",
             "s0,0,1,10644,1700000000", " same", "s1001,1001,0,60755,1700086400", "+x", "-"});
        qix__init();
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__open((client + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                              0600, &fh, &err))
            << std::hex << err;
        for (const std::string *text : {&full, &incremental}) {
            const std::string path = dir.path() + "/backup.ascii";
            std::ofstream(path) << *text;
            ASSERT_TRUE(qix__import(fh, path.c_str(), &err)) << std::hex << err << "\n" << *text;
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        qix__term();
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDIXD_PROGRAM, (inst.root + "/bin/kdixd").c_str()), 0);
        // kdserviced tells a kdixd it started what its run is for through
        // kdnotify.
        ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (inst.root + "/bin/kdnotify").c_str()), 0);
    }

    // splithost: a full backup of / that goes on from VOL004 to VOL005
    // (sections 1 and 2 of one backup), and a level-1 backup of / on
    // VOL005 that records it as its level-0 predecessor (3); between them
    // two level-10 backups of / that hold only f: 4 builds on the full
    // backup, 5 on 4.
    void make_split_catalog()
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        make(QOB_TYPE_HOST, "splithost", [](qob_object *o) {
            auto *r = reinterpret_cast<qho_host *>(o);
            r->roles = QHO_ROLE_CLIENT;
            r->access_mode = QHO_ACCESS_KD;
            r->in_service = 1;
            r->preferred_index = QHO_PNI_NONE;
            r->interface_index = QHO_INTERFACE_NONE;
            int e = 0;
            tx__add_to_text_list(&r->ip_names, "127.0.0.14", 0, &e);
        });
        qho__local_teardown(&err);
        qho__term();
        const std::string client = inst.admin + "/history/host/splithost";
        ASSERT_EQ(system(("mkdir -p '" + client + "'").c_str()), 0);
        auto text = [](const char *volume, int level, int time, int file,
                       const std::vector<std::string> &rest) {
            std::vector<std::string> ls = {"F2", "V1.0", "N5", volume, "f" + std::to_string(file),
                                           "t" + std::to_string(time), "T" + std::to_string(kFull),
                                           "l" + std::to_string(level), ":splithost", "i/",
                                           "a" + std::to_string(level)};
            ls.insert(ls.end(), rest.begin(), rest.end());
            return joined(ls);
        };
        qix__init();
        qix__fh *fh = nullptr;
        ASSERT_TRUE(qix__open((client + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                              0600, &fh, &err))
            << std::hex << err;
        for (const std::string &t :
             {text("@VOL004", 0, kFull, 1, {"+/", "+d", " a", "@VOL005", " b", "-", "-"}),
              text("@VOL005", 1, kIncremental, 2,
                   {"P0," + std::to_string(kFull), "+/", "+d", " c", "-", "-"}),
              text("@VOL005", 10, kFull + 100, 3,
                   {"P0," + std::to_string(kFull), "+/", " f", "-"}),
              text("@VOL005", 10, kFull + 200, 4,
                   {"P0," + std::to_string(kFull), "P10," + std::to_string(kFull + 100), "+/",
                    " f", "-"})}) {
            const std::string path = dir.path() + "/split.ascii";
            std::ofstream(path) << t;
            ASSERT_TRUE(qix__import(fh, path.c_str(), &err)) << std::hex << err << "\n" << t;
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        qix__term();
    }

    std::string client_dir() const { return inst.admin + "/history/host/kdhost"; }
    uu_uuid kdhost{};

    ToolRun as(const std::string &user, const std::string &lines)
    {
        return kd_test::run_kdtool({"-u", user, "-p", "pw"}, lines, environment());
    }
    // kdtool's environment with this host's service port, where the
    // administrative server is, leading to relay.
    std::vector<std::string> service_through(const kd_test::TcpRelay &relay) const
    {
        const std::string service = "_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=";
        const std::string to = "_" + std::to_string(relay.port());
        return environment({"TBR_MAP_127_0_0_1" + service + "127_0_0_1" + to,
                            "TBR_MAP_0_0_0_0_0_0_0_1" + service + "127_0_0_1" + to});
    }
};

// A backup time as the catalog listings write it (local time).
std::string catalog_when(time_t t)
{
    struct tm tm {
    };
    localtime_r(&t, &tm);
    char b[64];
    std::snprintf(b, sizeof b, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

// The long line of an entry as GNU ls -l would write its mode, with the
// owner.group, size, local time and backup ids at their columns.
std::string long_line(const char *mode, const char *owner_group, long size, int when,
                      const std::string &name, const std::string &ids)
{
    const time_t t = when;
    struct tm tm {
    };
    localtime_r(&t, &tm);
    char head[160];
    std::snprintf(head, sizeof head, "%s %-17s %13ld %04d/%02d/%02d.%02d:%02d %s", mode,
                  owner_group, size, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, name.c_str());
    std::string line = head;
    line.resize(60 + 18, ' ');
    return line + " (" + ids + ")\n";
}

TEST_F(Catalog, ListingsOfTheBackedUpTree)
{
    // The day of the incremental backup, as a range of local dates.
    const std::string day = catalog_when(kIncremental).substr(0, 10);
    const std::string range = day + "-" + day;
    ToolRun r = as("lookersu", "cd -h kdhost\n"
                               "ls -v exact\n"
                               "cd -h kdhost /T\n"
                               "ls -1 -e 1\n"
                               "ls -1 -e " +
                                   range +
                                   "\n"
                                   "pwd\n"
                                   "pwd -l\n"
                                   "ls -1\n"
                                   "ls -l\n"
                                   "ls -l -e e f\n"
                                   "ls -l -e a same\n"
                                   "ls -l -L -d -e a x\n"
                                   "ls -1 -e =2\n"
                                   "ls --max ''\n"
                                   "ls -1 --startat 3 --max 2\n"
                                   "ls -v exact -e =2 tmp\n"
                                   "ls -l --ctime\n"
                                   "ls nosuch\n"
                                   "cd -v exact -s =2 /tmp\n"
                                   "pwd\n"
                                   "cd -v exact -s =2 /x\n"
                                   "pwd -l\n"
                                   "ls -b -e a /f\n"
                                   "ls -b -p -H -e a /f\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // A relative cd from the first directory stays in its file system.
    ToolRun down = as("lookersu", "cd -h kdhost /T\ncd bobdir\npwd\ncd ..\npwd\n");
    EXPECT_TRUE(has(down.output, "kd> pwd\n/bobdir on host kdhost, file system /T (browsing "
                                 "catalog data)\nkd> cd ..\nkd> pwd\n/ on host kdhost, file "
                                 "system /T (browsing catalog data)\n"))
        << down.output;
    // The backup form: the entry, then its sections under the one-line
    // header.
    EXPECT_TRUE(has(r.output, "kd> ls -b -e a /f\n/f\n    Backup Date & Time     ID     Volume ID  "
                              "       Volume Tag      File Sect  Level\n    "))
        << r.output;
    // Where f's data starts in each backup, from the positions its index
    // data recorded.
    {
        char rows[400];
        std::snprintf(rows, sizeof rows, "    %s %5d%3s  %-32s %5d %4d%3s %2s%s %s\n",
                      catalog_when(kFull).c_str(), 1, "", "VOL001D                TAGD", 1, 1, "",
                      "", "0", "00000001000A");
        std::string want = rows;
        std::snprintf(rows, sizeof rows, "    %s %5d%3s  %-32s %5d %4d%3s %2s%s %s\n",
                      catalog_when(kIncremental).c_str(), 2, "", "VOL001D                TAGD", 2,
                      1, "", "", "1", "00000002000B");
        EXPECT_TRUE(has(r.output, "kd> ls -b -p -H -e a /f\n/f\n" + want + rows)) << r.output;
    }
    // Exact view: tmp is only in the full backup; a refused cd leaves the
    // browser (and the daemon's directory) where they were.
    EXPECT_TRUE(has(r.output, "kd> cd -v exact -s =2 /tmp\nError: directory \"/T/tmp\" is not "
                              "visible in \"exact\" viewmode.\nkd> pwd\n/ on host kdhost, file "
                              "system /T (browsing catalog data)\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "Data selector:      =2\nViewmode:           exact\n"
                              "Pathname:           /x\n"))
        << r.output;
    EXPECT_TRUE(
        has(r.output, "kd> pwd\n/ on host kdhost, file system /T (browsing catalog data)\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "Data selector:      latest\nViewmode:           inclusive\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -1\nbobdir/\nbobs\nf\nnew\nsame\nsg\nsu\ntmp/\nx|\nkd> "))
        << r.output;
    const std::string lines[] = {
        long_line("drwx------", "     bob.bob", 0, kFull, "bobdir/", "1"),
        long_line("-rw-------", "     bob.bob", 4, kFull, "bobs", "1"),
        long_line("-rw-r--r--", "    root.root", 200, kIncremental, "f", "2"),
        long_line("-rw-r--r--", "    root.root", 9, kIncremental, "new", "2"),
        long_line("-rw-r-Sr--", "    root.root", 8, kFull, "sg", "1"),
        long_line("-rwsr-xr-x", "    root.root", 7, kFull, "su", "1"),
        long_line("drwxrwxrwt", "    root.root", 0, kFull, "tmp/", "1"),
        // A file then a directory: a line for each, under the name with both
        // marks.
        long_line("-rw-------", "   alice.alice", 3, kFull, "x|", "1"),
        long_line("drwxr-xr-x", "   alice.alice", 0, kIncremental, "x|", "2"),
        // The same stat in both backups: one line, the ids wrapped at the
        // width of 80.
        "kd> ls -l -e a same\n" + long_line("-rw-r--r--", "    root.root", 1, kFull, "same",
                                            "1,\n" + std::string(60, ' ') + "2"),
        // The earliest backup's f: its old size.
        "kd> ls -l -e e f\n" + long_line("-rw-r--r--", "    root.root", 100, kFull, "f", "1"),
    };
    for (const std::string &l : lines)
        EXPECT_TRUE(has(r.output, l)) << l << "\n---\n" << r.output;
    // The labelled form: a block for each run of equal stat data.
    const time_t full = kFull, incr = kIncremental;
    auto when = [](time_t t) {
        struct tm tm {
        };
        localtime_r(&t, &tm);
        char b[64];
        std::snprintf(b, sizeof b, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::string(b);
    };
    EXPECT_TRUE(has(r.output, "kd> ls -l -L -d -e a x\nName:               x|\n"
                              "    Backup ID:          1\n"
                              "        Mode & protection:  -rw-------\n"
                              "        Last modified:      " +
                                  when(full) +
                                  "\n        Size:                  3     \n"
                                  "    Backup ID:          2\n"
                                  "        Mode & protection:  drwxr-xr-x\n"
                                  "        Last modified:      " +
                                  when(incr) + "\n"))
        << r.output;
    // Section 2 alone: what changed in the incremental, x now a directory.
    // The whole backup holding section 1, and a date range that holds only
    // the incremental (directories are shown in inclusive view: x, a
    // directory in the catalog, is a file in backup 1).
    EXPECT_TRUE(has(r.output, "kd> ls -1 -e 1\nbobdir/\nbobs\nf\nsame\nsg\nsu\ntmp/\nx|\nkd> "))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -1 -e " + range + "\nbobdir/\nf\nnew\nsame\ntmp/\nx/\nkd> "))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -v exact\nError: super-dir is unusable in \"exact\" "
                              "mode.\nkd> "))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -1 -e =2\nbobdir/\nf\nnew\nsame\ntmp/\nx/\nkd> "))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls --max ''\nkd> ")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -1 --startat 3 --max 2\nf\nnew\nkd> ")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -v exact -e =2 tmp\nError: \"tmp\" is not visible due to the "
                              "current or\n       specified data selection.\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls -l --ctime\nError: only the last-modification time is "
                              "stored in the catalog.\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> ls nosuch\nError: can't resolve \"nosuch\" - ")) << r.output;
}

TEST_F(Catalog, BackupSections)
{
    ToolRun r = as("lookersu", "set host kdhost\n"
                               "lsbu\n"
                               "lsbu -s\n"
                               "lsbu --level 1 -H\n"
                               "lsbu -l =1\n"
                               "lsbu -l =2\n"
                               "lsbu -D\n"
                               "lsbu -D -H =2\n"
                               "lsbu -H -p /T/f\n"
                               "lsbu -H -p /T/f a\n"
                               "lsbu -H -i\n"
                               "lsbu -H -i -d =2\n"
                               "lsbu -H -h kdhost,filer\n");
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_GT(r.output.size(), 12u);
    EXPECT_EQ(r.output.substr(r.output.size() - 12), "Host filer:\n") << r.output;
    const time_t full = kFull, incr = kIncremental;
    auto when = [](time_t t) {
        struct tm tm {
        };
        localtime_r(&t, &tm);
        char b[64];
        std::snprintf(b, sizeof b, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        return std::string(b);
    };
    char row1[160], row2[160];
    std::snprintf(row1, sizeof row1, "%s %5d%3s  %-32s %5d %4d%3s %2s%s\n", when(full).c_str(), 1,
                  "", "VOL001D                TAGD", 1, 1, "", "", "0");
    std::snprintf(row2, sizeof row2, "%s %5d%3s  %-32s %5d %4d%3s %2s%s\n", when(incr).c_str(), 2,
                  "", "VOL001D                TAGD", 2, 1, "", "", "1");
    const std::string header =
        "      Backup       Backup     Volume            Volume          File Sect Backup\n"
        "   Date and Time       ID     ID                Tag                #    #  Level\n";
    EXPECT_TRUE(has(r.output, "kd> lsbu\n" + header + row1 + row2 + "kd> ")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> lsbu -s\n    1\n    2\nkd> ")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> lsbu --level 1 -H\n" + std::string(row2) + "kd> ")) << r.output;
    // The rows and blocks name the best copy of the volume (VOL001 is
    // missing); the sections database adds the encryption, and a section
    // without its record there ends after the program version.
    const std::string block = "    Volume ID:          VOL001D\n"
                              "    Volume tag:         TAGD\n"
                              "    Current location:   vault\n";
    EXPECT_TRUE(has(r.output, "kd> lsbu -l =1\nBackup ID:          1\n    Backup date & time: " +
                                  when(full) + "\n" + block +
                                  "    File number:        1\n"
                                  "    File section:       1\n"
                                  "    Requested level:    0\n"
                                  "    Client:             kdhost\n"
                                  "    Device:             /dev/nst0\n"
                                  "    Program version:    1.0\n"
                                  "    Encryption:         on\n"
                                  "    Algorithm:          aes256\n"
                                  "    Volume creation:    " +
                                  when(full) + "\nkd> "))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> lsbu -l =2\nBackup ID:          2\n    Backup date & time: " +
                                  when(incr) + "\n" + block +
                                  "    File number:        2\n"
                                  "    File section:       1\n"
                                  "    Requested level:    1\n"
                                  "    Client:             kdhost\n"
                                  "    Device:             /dev/nst0\n"
                                  "    Program version:    1.0\n"
                                  "Warning: could not find backup section record for "
                                  "vol_vid(VOL001D) vol_oid("))
        << r.output;
    EXPECT_TRUE(has(r.output, ") filenum(2) section(1)\nkd> lsbu -D\n")) << r.output;
    // The duplicates form: each section on the source volume and on its copy.
    auto copies = [&](time_t t, int id) {
        char b[400];
        std::snprintf(b, sizeof b, "%s %5d%3s  %-32s %s\n%s %5d%3s  %-32s %s\n", when(t).c_str(),
                      id, "", "VOL001                 TAG1", "Original", when(t).c_str(), id, "",
                      "VOL001D                TAGD", "Duplicate");
        return std::string(b);
    };
    EXPECT_TRUE(
        has(r.output, "kd> lsbu -D\n"
                      "      Backup       Backup     Volume            Volume          Duplicate\n"
                      "   Date and Time       ID     ID                Tag             Status\n" +
                          copies(full, 1) + copies(incr, 2) + "kd> lsbu -D -H =2\n" +
                          copies(incr, 2) + "kd> "))
        << r.output;
    // The sections that hold a path: the latest by default, both with "a".
    EXPECT_TRUE(has(r.output, "kd> lsbu -H -p /T/f\n" + std::string(row2) + "kd> ")) << r.output;
    EXPECT_TRUE(has(r.output, "kd> lsbu -H -p /T/f a\n" + std::string(row1) + row2)) << r.output;
    EXPECT_TRUE(has(r.output, "kd> lsbu -H -i\n" + std::string(row1) + "    Include path /T\n" +
                                  row2 + "    Include path /T\n"))
        << r.output;
    // The incremental's inclusion and the full backup it builds on.
    EXPECT_TRUE(has(r.output, "kd> lsbu -H -i -d =2\n" + std::string(row2) +
                                  "    Include path /T\n        Predicate level 0, " + when(full) +
                                  ", Backup ID 1\nkd> "))
        << r.output;
    // Two hosts: a block each, indented; filer has no backup and no error.
    EXPECT_TRUE(has(r.output, "kd> lsbu -H -h kdhost,filer\nHost kdhost:\n    " +
                                  std::string(row1) + "    " + row2 + "Host filer:\n"))
        << r.output;
}

TEST_F(Catalog, AGuiSessionMarksAFileThatBecameADirectoryAsADirectory)
{
    // Under --gui the password comes on the input.
    ToolRun r = kd_test::run_kdtool({"--gui", "-u", "lookersu"},
                                    "pw\ncd -h kdhost /T\nls -1 -d x\n", environment());
    EXPECT_TRUE(has(r.output, "x/\n")) << r.output;
    EXPECT_FALSE(has(r.output, "x|")) << r.output;
}

TEST_F(Catalog, BrowseRights)
{
    struct Case {
        const char *user;
        const char *command;
        const char *answer;
    };
    const Case cases[] = {
        {"nosyu", "ls bobdir", "Error: insufficient browse rights to view \"bobdir\".\n"},
        {"nosyu", "ls -l bobs", "Error: insufficient browse rights to view \"bobs\".\n"},
        {"lookersu", "ls -1 bobs bobdir", "bobs\n"},
        {"blindu", "ls", "Error: you have no browse privileges.\n"},
    };
    for (const Case &c : cases) {
        ToolRun r = as(c.user, std::string("cd -h kdhost /T\n") + c.command + "\n");
        EXPECT_TRUE(has(r.output, std::string("kd> ") + c.command + "\n" + c.answer))
            << c.user << " " << c.command << "\n"
            << r.output;
    }
}

// Mutated browser command lines in one session: each gets its message or
// its listing; the session ends as the input does (a fault would end it
// early, or the sanitizer would report).
TEST_F(Catalog, MutatedCommandLines)
{
    const char *seeds[] = {"cd -h kdhost /T",
                           "ls -l -e e,=2 f",
                           "lsbu -i -p /T/f a",
                           "ls -b -v exact /x",
                           "cd -s 2023/11/14-2023/11/16 /tmp",
                           "ls --startat 2 --max 3 -1",
                           "pwd -l"};
    std::mt19937 rng(119);
    const std::string alphabet = " -=,/.\\'\"*?a1ex";
    std::string input = "cd -h kdhost /T\n";
    for (int round = 0; round < 300; ++round) {
        const std::string line =
            kd_test::mutated_line(rng, seeds[rng() % std::size(seeds)], alphabet);
        input += line + "\n";
    }
    input += "pwd\n";
    ToolRun r = as("lookersu", input);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.output.substr(r.output.size() - 2000);
    EXPECT_EQ(r.output.find("runtime error"), std::string::npos);
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos);
    // The last line ran: the session lived through every mutated one.
    const std::string tail = r.output.substr(r.output.rfind("kd> "));
    EXPECT_EQ(tail.rfind("kd> pwd\n", 0), 0u) << tail;
}

// A Windows client's catalog: backslashes are slashes, a drive is an
// absolute path, and a drive is refused below a file system. A size of
// 4 GiB or more lists whole.
TEST_F(Catalog, AWindowsClientsPaths)
{
    ToolRun r = as("lookersu", "cd -h winhost 'C:\\d'\npwd\nls -1\nls -l z.txt\n"
                               "ls -l -L z.txt\ncd --fs /d C:/x\n"
                               "lsbu -H -i -d -h winhost =3\n"
                               "lsbu -H -h winhost\n");
    // A volume the catalog does not know: its sections show what the index
    // data names, after one warning.
    const std::string tail = r.output.substr(r.output.find("kd> lsbu -H -h winhost\n"));
    EXPECT_EQ(tail.find("Warning: could not get best volume for VOL002\n"), 23u) << tail;
    EXPECT_EQ(tail.find("Warning", 30), std::string::npos) << tail;
    EXPECT_NE(tail.find(" 2     VOL002                 TAG2          2    1      1\n"),
              std::string::npos)
        << tail;
    EXPECT_TRUE(has(r.output, "kd> pwd\n/ on host winhost, file system C:/d (browsing catalog "
                              "data)\nkd> ls -1\nx.txt\ny.txt\nz.txt\nkd> ls -l z.txt\n"))
        << r.output;
    const std::string line = r.output.substr(r.output.find("kd> ls -l z.txt\n") + 16);
    EXPECT_EQ(line.substr(0, line.find('\n')).find(" 5368709120 "), 31u) << r.output;
    EXPECT_TRUE(has(r.output, "        Size:                  5.0 GB\n")) << r.output;
    // Without recorded predicate times the level-2 backup's predicates are
    // the newest older backups of levels 1 and 0 with the same inclusion.
    EXPECT_TRUE(has(r.output, "    Include path C:/d\n"
                              "        Predicate level 1, " +
                                  catalog_when(kIncremental) +
                                  ", Backup ID 2\n"
                                  "        Predicate level 0, " +
                                  catalog_when(kFull) + ", Backup ID 1\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "kd> cd --fs /d C:/x\nError: file system \"/d\" is set or "
                              "specified; volume/drive is not permitted\n       in \"C:/x\".\n"))
        << r.output;
}

// A section whose full inclusion is of /home makes /home/a whole, not
// /etc/x: earliest passes over it for /etc/x to the full backup, and latest
// takes /etc/x in the newest backup with the full backup it builds on.
TEST_F(Catalog, AFullInclusionMakesWholeOnlyThePathsBelowItsRoot)
{
    struct Case {
        const char *path, *selector, *ids;
    };
    const Case cases[] = {
        {"/etc/x", "earliest", "    2\n"},
        {"/home/a", "earliest", "    1\n"},
        {"/etc/x", "latest", "    2\n    3\n"},
        {"/home/a", "latest", "    3\n"},
    };
    std::string input;
    for (const Case &c : cases)
        input += std::string("lsbu -s -h mixhost -p ") + c.path + " " + c.selector + "\n";
    ToolRun r = as("lookersu", input);
    for (const Case &c : cases) {
        const std::string line = std::string("kd> lsbu -s -h mixhost -p ") + c.path + " " +
                                 c.selector + "\n";
        const size_t at = r.output.find(line);
        ASSERT_NE(at, std::string::npos) << r.output;
        const size_t from = at + line.size();
        EXPECT_EQ(r.output.substr(from, r.output.find("kd> ", from) - from), c.ids) << line;
    }
}

// A full backup split over two volumes is both sections' backup: the
// incremental built on it depends on each of them, and latest takes both
// with it. A level-10 backup made after another level-10 one depends on
// that one and on what that one depends on.
TEST_F(Catalog, AnIncrementalDependsOnEachSectionOfASplitFullBackup)
{
    ToolRun r = as("lookersu", "lsbu -i -d -h splithost =3\n"
                               "lsbu -i -d -h splithost =5\n"
                               "lsbu -s -h splithost -p /d latest\n");
    const std::string when = catalog_when(kFull);
    const std::string full = "        Predicate level 0, " + when + ", Backup ID 1\n"
                             "        Predicate level 0, " + when + ", Backup ID 2\nkd> ";
    EXPECT_TRUE(has(r.output, "    Include path /\n" + full)) << r.output;
    const std::string tenth = r.output.substr(r.output.find("kd> lsbu -i -d -h splithost =5\n"));
    EXPECT_TRUE(has(tenth, "    Include path /\n        Predicate level I, " +
                               catalog_when(kFull + 100) + ", Backup ID 4\n" + full))
        << tenth;
    EXPECT_TRUE(has(r.output, "kd> lsbu -s -h splithost -p /d latest\n    1\n    2\n    3\n"))
        << r.output;
}

// lsbu names a path as cd and restore do: an absolute one lies in the file
// system browsed, on the host browsed; on another host it is that host's.
TEST_F(Catalog, LsbuPathsLieInTheFileSystemBrowsed)
{
    ToolRun r = as("lookersu", "cd -h kdhost /T\n"
                               "lsbu -s -p /f\n"
                               "lsbu -s -p /T/f\n"
                               "lsbu -s -p f\n"
                               "lsbu -s -h mixhost -p /etc/x earliest\n"
                               "lsbu -s -p /new\n");
    EXPECT_TRUE(has(r.output, "kd> lsbu -s -p /f\n    2\n"
                              "kd> lsbu -s -p /T/f\n    2\n"
                              "kd> lsbu -s -p f\n    2\n"
                              "kd> lsbu -s -h mixhost -p /etc/x earliest\n    2\n"
                              "kd> lsbu -s -p /new\n    2\n"))
        << r.output;
}

// A backup imported while a session browses: the next cd sees that the
// catalog changed, says so under --verbose, and reads it again (the new
// backup's file is there).
TEST_F(Catalog, ABackupImportedDuringASessionIsSeenByTheNextCd)
{
    kd_test::ToolTerminal t;
    ASSERT_TRUE(
        t.start(KDTOOL_PROGRAM, {"--verbose", "-u", "lookersu", "-p", "pw"}, environment()));
    ASSERT_TRUE(t.type("cd -h kdhost /T\nls -1\n"));
    ASSERT_TRUE(t.wait_for("x|\r\nkd> ")) << t.screen();
    // The third backup's index file, taken up by kdixd's updater when the
    // administrative server asks it to import (as a backup's end does).
    const std::string file = client_dir() + "/23.11.17.1";
    std::ofstream(file) << backup(
        1, kIncremental + 86400, 3,
        {"s0,0,300,10644,1700172800", " f", "s0,0,2,10644,1700172800", " third"});
    int err = 0;
    qsd__init();
    cvd_bhandle *h = nullptr;
    ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &h, &err)) << std::hex << err;
    ASSERT_TRUE(qsd__import_qix(h, &kdhost, &err)) << std::hex << err;
    qsd__disconnect(h, &err);
    qsd__term();
    // The file goes once its import is checked out and the new catalog is
    // current.
    bool gone = false;
    for (int waited = 0; !gone && waited < 60000; waited += 20) {
        gone = access(file.c_str(), F_OK) != 0;
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        if (!gone) nanosleep(&ts, nullptr);
    }
    ASSERT_TRUE(gone) << kd_test::read_file(inst.temp + "/kdixd.log");
    ASSERT_TRUE(t.type("cd\n"));
    ASSERT_TRUE(t.wait_for("cd\r\nInfo: the backup catalog has been updated.\r\nkd> "))
        << t.screen();
    ASSERT_TRUE(t.type("ls -1\nquit\n"));
    ASSERT_TRUE(t.wait_for("third\r\n")) << t.screen();
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
}

// On the first connection, the first reply of the index module goes on
// with its header and half its body, and nothing after it: the header
// promises bytes that never come. Later connections pass untouched.
Relay::Pass stalling()
{
    auto stalled = std::make_shared<bool>(false);
    return [=](int connection, std::string &pending) {
        std::string out;
        if (connection > 1) return std::exchange(pending, out);
        while (!*stalled && pending.size() >= NS_HEADER_SIZE) {
            const auto *b = reinterpret_cast<const unsigned char *>(pending.data());
            const size_t total =
                (size_t(b[4]) << 24) | (size_t(b[5]) << 16) | (size_t(b[6]) << 8) | b[7];
            if (b[0] == CVD_MODULE_QIX) {
                *stalled = true;
                out += pending.substr(0, NS_HEADER_SIZE + (total - NS_HEADER_SIZE) / 2);
                break;
            }
            if (pending.size() < total) break;
            out += pending.substr(0, total);
            pending.erase(0, total);
        }
        if (*stalled) pending.clear();
        return out;
    };
}

// A reply that stops short of its length: the command waits the index
// daemon's reply deadline, fails with the reason, and the session's next
// catalog command connects again and lists. A single command's status is 1.
TEST_F(Catalog, AnIndexDaemonReplyCutShortEndsAtTheReplyDeadline)
{
    ToolRun warm = as("lookersu", "lsbu -s -h kdhost\n");
    ASSERT_EQ(warm.status, 0) << warm.output;
    const int port = kd_test::index_daemon_port(inst.temp);
    ASSERT_NE(port, 0);
    std::vector<std::string> env = environment();
    env.push_back(std::string(CVT_INDEX_TIMEOUT_SETTING) + "=2");
    const std::string timed_out =
        "Error: can't read backup section map record - operation timed out\n";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string output; // after the timed-out command's error
    };
    const Case cases[] = {
        {{"-u", "lookersu", "-p", "pw", "lsbu", "-s", "-h", "kdhost"}, "", 1, ""},
        {{"-u", "lookersu", "-p", "pw"},
         "lsbu -s -h kdhost\ncd -h kdhost /T\npwd\n",
         0,
         "kd> cd -h kdhost /T\nkd> pwd\n/ on host kdhost, file system /T (browsing catalog "
         "data)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Relay relay(port, stalling());
        ASSERT_NE(relay.port(), 0);
        ToolRun r = kd_test::run_kdtool(c.args, c.input, relay.mapped(env));
        EXPECT_EQ(r.status, c.status) << r.output;
        const size_t at = r.output.find(timed_out);
        ASSERT_NE(at, std::string::npos) << r.output;
        const std::string after = r.output.substr(at + timed_out.size());
        EXPECT_EQ(after.rfind(c.output, 0), 0u) << r.output;
    }
}

// kdixd's replies changed on their way: every session ends with a message
// or a listing for each command, never a crash (the sanitizer build checks
// the decoding of what arrives).
TEST_F(Catalog, MutatedIndexDaemonReplies)
{
    // A first session starts kdixd for kdhost; its port is in its log.
    ToolRun warm = as("lookersu", "lsbu -s -h kdhost\n");
    ASSERT_EQ(warm.status, 0) << warm.output;
    const int port = kd_test::index_daemon_port(inst.temp);
    ASSERT_NE(port, 0);
    const std::string commands = "cd -h kdhost /T\nls -l\nls -1 -e a\nlsbu -l -i -d a\n"
                                 "ls -b -p -e a /f\nls -l -L -e a x\ncd bobdir\npwd\n";
    // A changed length leaves kdtool waiting for bytes that never come,
    // until its reply deadline.
    std::vector<std::string> env = environment();
    env.push_back(std::string(CVT_INDEX_TIMEOUT_SETTING) + "=2");
    // The sessions' catalog traffic went through the relays.
    EXPECT_GT(kd_test::mutated_index_sessions(port, "lookersu", commands, env, 400), 0);
}

} // namespace
namespace
{
// kdixd for the client ended and cannot be started again (where the
// client's index directory belongs a plain file stands): the message names
// the index daemon, not another program, and a single command's status is 1.
TEST_F(Catalog, AnIndexDaemonThatEndedAndCannotStartIsNamed)
{
    ToolRun warm = as("lookersu", "lsbu -s -h kdhost\n");
    ASSERT_EQ(warm.status, 0) << warm.output;
    ToolRun listed = command({"lsdaemon", "--noheader", "kdixd"});
    const int pid = std::atoi(listed.output.c_str());
    ASSERT_GT(pid, 0) << listed.output;
    const std::string root = inst.admin + "/history/host";
    ASSERT_EQ(rename(root.c_str(), (root + ".away").c_str()), 0);
    kd_test::write_file(root, "");
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const std::string log = inst.temp + "/kdserviced.log";
    const std::string ended = "kdixd kdhost pid " + std::to_string(pid) + " exited";
    bool seen = false;
    for (int waited = 0; !seen && waited < 30000; waited += 20) {
        seen = has(kd_test::read_file(log), ended);
        if (!seen) usleep(20000);
    }
    ASSERT_TRUE(seen) << kd_test::read_file(log);
    ToolRun r = kd_test::run_kdtool({"-u", "lookersu", "-p", "pw", "lsbu", "-s", "-h", "kdhost"},
                                    "", environment());
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: can't connect to index daemon for client \"kdhost\" - kdixd is "
                        "not running and could not be started\n");
}

// The administrative server's service daemon, through which kdtool reaches
// the index daemon, takes no new connection while the session's own goes
// on: the message names the service daemon, not kdixd.
TEST_F(Catalog, AServiceDaemonThatTakesNoConnectionIsNamed)
{
    kd_test::TcpRelay relay;
    ASSERT_TRUE(relay.start(daemon.port()));
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "lookersu", "-p", "pw"}, service_through(relay)));
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    relay.refuse_new();
    ASSERT_TRUE(t.type("lsbu -s -h kdhost\n"));
    ASSERT_TRUE(t.wait_for("Error: can't connect to index daemon for client \"kdhost\" - "
                           "kdserviced not running\r\nkd> "))
        << t.screen();
    ASSERT_TRUE(t.type("quit\n"));
    EXPECT_EQ(t.wait_exit(), 0) << t.screen();
}

// The administrative server's service daemon goes while the session holds
// a client's backup sections: kdtool ends with its fatal message and
// status 25, and what it held goes with it (the sanitizer finds no leak).
TEST_F(Catalog, ASessionWhoseServiceDaemonGoesEndsHoldingNothing)
{
    kd_test::TcpRelay relay;
    ASSERT_TRUE(relay.start(daemon.port()));
    kd_test::ToolTerminal t;
    ASSERT_TRUE(t.start(KDTOOL_PROGRAM, {"-u", "lookersu", "-p", "pw"}, service_through(relay)));
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    ASSERT_TRUE(t.type("lsbu -s -h kdhost\n"));
    ASSERT_TRUE(t.wait_for("kd> ")) << t.screen();
    ASSERT_EQ(t.screen().find("Error"), std::string::npos) << t.screen();
    relay.stop();
    ASSERT_TRUE(t.type("lsbu -s -h kdhost\n"));
    EXPECT_TRUE(t.wait_for("Fatal: the admin kdserviced connection has been terminated remotely."))
        << t.screen();
    EXPECT_EQ(t.wait_exit(), 25) << t.screen();
    EXPECT_EQ(t.screen().find("Sanitizer"), std::string::npos) << t.screen();
}
} // namespace
