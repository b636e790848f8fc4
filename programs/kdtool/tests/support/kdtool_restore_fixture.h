// Restore requests by kdtool's real command line: the real kdserviced
// starts the real kdixd for kdhost, whose catalog holds tree /T from a full
// and an incremental backup on VT0001 and tree /U from one backup spanning
// three tapes (VT0002, VT0003, VT0004). The catalog knows the four volumes;
// VT0001 stands in the storage location "vault" (recall time 2 days),
// VT0002 in "vault" with its recall already started by the system. The
// user ru (password pw) may restore as itself, pru also privileged.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_RESTORE_FIXTURE_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_RESTORE_FIXTURE_H

#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/index/index_database.h"
#include "core/objects/class_objects.h"
#include "core/objects/location_objects.h"
#include "core/util/utilities.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"

namespace kd_test
{

// Builds what a restore needs on disk before the tool runs: an index of backed-up files for one
// host and a table of the volumes they lie on. add_objects adds the two users to the base's
// objects, then make_catalog turns the texts of index_text into the host's index, and make_volumes
// stores the volume records with their places. make_volumes also fills volume_oids, which
// volume_flags later uses to find a record again. Tests then run the tool through as and cut its
// output with answer. The three times lie one day, 86400 seconds, apart.
constexpr int kFullTime = 1700000000, kIncrTime = 1700086400, kSpanTime = 1700172800;

inline std::string joined_lines(const std::vector<std::string> &ls)
{
    // The last line gets its newline too, and an empty list gives an empty text.
    std::string out;
    for (const std::string &l : ls)
        out += l + "\n";
    return out;
}

// The ascii index data of one backup section of tree on vid.
inline std::string index_text(const std::string &vid, int level, int time, int file,
                              const std::string &tree, const std::vector<std::string> &entries)
{
    // vid needs at least two characters, because substr(2) cuts them off for the tag: VT0001 gives
    // the line XTAG0001, matching the TAG0001 that make_volumes stores. The T line holds kFullTime
    // in each section, whatever time is passed.
    std::vector<std::string> ls = {"F2",
                                   "V1.0",
                                   "N1",
                                   "@" + vid,
                                   "XTAG" + vid.substr(2),
                                   "f" + std::to_string(file),
                                   "t" + std::to_string(time),
                                   "T" + std::to_string(kFullTime),
                                   "l" + std::to_string(level),
                                   ":kdhost",
                                   "d/dev/nst0",
                                   "u0,root",
                                   "g0,root",
                                   "i/" + tree,
                                   "a" + std::to_string(level)};
    // Only a section above level 0 gets this line: the level 1 section of T carries P0,1700000000,
    // the time of the full backup it builds on.
    if (level > 0) ls.push_back("P0," + std::to_string(kFullTime));
    ls.push_back("+/");
    ls.push_back("+" + tree);
    ls.insert(ls.end(), entries.begin(), entries.end());
    // These two lines close the "+tree" and "+/" opened above. An entry list that opens a
    // directory must close it itself, as "+tmp" with its "-" does, or the nesting no longer comes
    // out even.
    ls.push_back("-");
    ls.push_back("-");
    return joined_lines(ls);
}

class KdtoolRestore : public KdtoolNdmp
{
  protected:
    void add_objects() override
    {
        KdtoolNdmp::add_objects();
        // A failed ASSERT returns only from the function it stands in, so the caller has to ask
        // before it goes on.
        if (HasFatalFailure()) return;
        const uint32_t base = QCL_RIGHT_LISTCONFIG | QCL_RIGHT_RESTSELF;
        // Both classes share the base rights; privs, the class of pru, differs from restorers only
        // by QCL_RIGHT_RESTPRIV, so a difference between the two users comes from that right.
        for (const auto &[name, rights] :
             {std::pair{"restorers", base}, std::pair{"privs", base | QCL_RIGHT_RESTPRIV}}) {
            qob_object *c = make(QOB_TYPE_CLASS, name, [&](qob_object *o) {
                auto *k = reinterpret_cast<qcl_class *>(o);
                k->rights = rights;
                k->browse = QCL_BROWSE_PRIVILEGED;
                k->file_system = QCL_ACCESS_ALL;
            });
            make_user(std::string(name) == "privs" ? "pru" : "ru", c, "pw");
        }
        make_catalog();
        if (HasFatalFailure()) return;
        make_volumes();
    }

    void make_catalog()
    {
        const std::string client = inst.admin + "/history/host/kdhost";
        // The quotes keep a path with spaces as one word for the shell; -p makes the missing
        // parent directories as well.
        ASSERT_EQ(system(("mkdir -p '" + client + "'").c_str()), 0);
        // In tree T, f stands in both sections with different numbers (100, then 200), g only in
        // the full one and new only in the incremental one, so a result shows which section it
        // came from.
        const std::vector<std::string> texts = {
            index_text("VT0001", 0, kFullTime, 1, "T",
                       {"s0,0,100,10644,1700000000", " f", "s0,0,5,10644,1700000000", " g",
                        "s0,0,0,41777,1700000000", "+tmp", "-"}),
            index_text("VT0001", 1, kIncrTime, 2, "T",
                       {"s0,0,200,10644,1700086400", " f", "s0,0,9,10644,1700086400", " new"}),
            // One backup whose file "big" runs over three tapes: a section
            // on each.
            index_text("VT0002", 0, kSpanTime, 1, "U",
                       {"s0,0,300,10644,1700172800", " big", "@VT0003", "XTAG0003",
                        "s0,0,300,10644,1700172800", " big", "@VT0004", "XTAG0004",
                        "s0,0,300,10644,1700172800", " big"}),
        };
        qix__init();
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__open((client + "/indices.cur").c_str(), QIX_O_READWRITE | QIX_O_CREATE,
                              0600, &fh, &err))
            << std::hex << err;
        for (const std::string &text : texts) {
            // The same path serves each text in turn: opening it empties the file, and the
            // temporary stream closes at the end of its statement, so the whole text is written
            // out before the import reads it.
            const std::string path = dir.path() + "/backup.ascii";
            std::ofstream(path) << text;
            ASSERT_TRUE(qix__import(fh, path.c_str(), &err)) << std::hex << err << "\n" << text;
        }
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        qix__term();
        // The result is not checked because the directory may exist already; if it can't be made,
        // the symlink assertion below fails.
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDIXD_PROGRAM, (inst.root + "/bin/kdixd").c_str()), 0);
    }

    void make_volumes()
    {
        int err = 0;
        // The location module is set up only to create the vault and is shut down again before the
        // volume table is opened.
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        qob_object *vault = make(QOB_TYPE_LOCATION, "vault", [](qob_object *o) {
            auto *l = reinterpret_cast<qlo_location *>(o);
            l->recall_unit = CVU_UNIT_DAY;
            l->recall_count = 2;
        });
        ASSERT_NE(vault, nullptr);
        // The cache owns the object: its uuid outlives the teardown.
        const uu_uuid vault_uuid = vault->uuid;
        qlo__local_teardown(&err);
        qlo__term();
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        for (const char *id : {"VT0001", "VT0002", "VT0003", "VT0004"}) {
            // A fresh zeroed record for each volume: fields not set below stay zero, and an id or
            // tag shorter than its field is followed by zeros.
            unsigned char rec[QDB_VOLUME_LEN] = {};
            std::memcpy(rec + QDB_VOL_VOLUME_ID, id, std::strlen(id));
            const std::string tag = std::string("TAG") + (id + 2);
            std::memcpy(rec + QDB_VOL_VOLUME_TAG, tag.c_str(), tag.size());
            // Numbers in the record are stored big-endian, hence htobe32 here and for the flags;
            // volume_flags turns them back with be32toh.
            const uint32_t vs = htobe32(static_cast<uint32_t>(kFullTime));
            std::memcpy(rec + QDB_VOL_VS_CREATE_TIME, &vs, sizeof vs);
            rec[QDB_VOL_STATE] = QDB_VS_KNOWN;
            if (std::strcmp(id, "VT0002") == 0) {
                const uint32_t flags = htobe32(QDB__SYSRECALLINIT_VF);
                std::memcpy(rec + QDB_VOL_FLAGS, &flags, sizeof flags);
            }
            ASSERT_TRUE(qdb__local_write_object(volumes, rec, sizeof rec, &err)) << std::hex << err;
            // The object id is taken from the first four bytes of rec, which nothing here fills
            // in, so this has to come after the write.
            const int32_t oid = static_cast<int32_t>(be32toh(*reinterpret_cast<uint32_t *>(rec)));
            volume_oids[id] = oid;
            // The place is set by an update that needs the object id, so it follows the write.
            // VT0003 and VT0004 get no place, which leaves the three tapes of tree U with
            // differing states.
            if (std::strcmp(id, "VT0001") == 0 || std::strcmp(id, "VT0002") == 0) {
                qdb_item_value where{};
                uu__to_network(&vault_uuid, reinterpret_cast<uu_uuid *>(where.bytes));
                ASSERT_TRUE(qdb__local_update_object(volumes, oid, QDB_ITEM_CURR_LOC, &where, &err))
                    << std::hex << err;
            }
        }
        qdb__close(volumes, 0, &err);
        qdb__local_term();
    }

    // The flags of a volume's catalog record.
    uint32_t volume_flags(const std::string &vid)
    {
        // The checks are EXPECT because ASSERT can't be used in a function that returns a value.
        // The table is opened anew on each call and closed again, so no handle is held while the
        // tool runs.
        int err = 0;
        uint32_t flags = 0;
        EXPECT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *volumes = nullptr;
        EXPECT_TRUE(qdb__open(QDB_VOLUME, &volumes, &err)) << std::hex << err;
        unsigned char rec[QDB_VOLUME_LEN] = {};
        int len = 0;
        // vid must be one of the ids make_volumes stored: for another one, operator[] would add an
        // entry with object id 0 and the read would ask for that.
        EXPECT_TRUE(qdb__local_read_object(volumes, volume_oids[vid], rec, sizeof rec, &len, &err))
            << std::hex << err;
        std::memcpy(&flags, rec + QDB_VOL_FLAGS, sizeof flags);
        qdb__close(volumes, 0, &err);
        qdb__local_term();
        return be32toh(flags);
    }

    std::map<std::string, int32_t> volume_oids;

    ToolRun as(const std::string &user, const std::string &lines,
               const std::vector<std::string> &before = {})
    {
        // Words in before come ahead of the login options. The password is fixed, as both users
        // from add_objects have the same one.
        std::vector<std::string> args = before;
        for (const char *w : {"-u", "", "-p", "pw"})
            args.push_back(*w ? w : user);
        return run_kdtool(args, lines, environment());
    }
    // The output of one command line within a session's output: from its
    // prompt to the next.
    static std::string answer(const std::string &output, const std::string &command)
    {
        return command_answer(output, command);
    }
};

} // namespace kd_test

#endif
