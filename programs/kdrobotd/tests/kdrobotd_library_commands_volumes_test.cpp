// The library volume operations against the robot daemon kdserviced starts
// for the session: identify and label runs of kdtar (a program that records
// its words, then runs the real kdtar where a test asks for it, else leaves
// no status file) as kdserviced starts them,
// import from and export to import/export elements, and the catalog's
// volumes during an inventory and an export.
#include "programs/kdrobotd/tests/support/robot_commands_fixture.h"

#include "core/catalog/catalog_database.h"
#include "core/objects/media_family_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <cstring>
#include <fstream>
#include <ostream>
#include <sys/stat.h>
#include <vector>

namespace
{

std::string cookie_word(int index)
{
    int err = 0;
    char text[40];
    std::snprintf(text, sizeof text, "-Xrescookie:0x%X",
                  unsigned(qlm__get_handle(index, &err)->drive_cookie));
    return text;
}

// The session's library cookie, which kdtar presents to the robot daemon.
std::string library_cookie_word(int index)
{
    int err = 0;
    const uint32_t cookie = qlm__get_handle(index, &err)->library_cookie;
    EXPECT_NE(cookie, 0u);
    char text[40];
    std::snprintf(text, sizeof text, "-Xlibcookie:0x%X", unsigned(cookie));
    return text;
}

// The library's cartridges as a test names them, and sessions on it.
class KdrobotdVolumes : public kd_test::KdrobotdLibraryCommands
{
  protected:
    void SetUp() override
    {
        KdrobotdLibraryCommands::SetUp();
        if (HasFatalFailure()) return;
        // The commands name kdtar's status file and ask kdserviced for
        // its run by this host's name.
        int err = 0;
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err)) << err;
    }
    void before_domain() override
    {
        // bin/kdtar records each run's words, unit-separated, one run a
        // line, and then is the real kdtar if the test asks for it.
        const std::string kdtar = inst.root + "/bin/kdtar";
        unlink(kdtar.c_str());
        kd_test::write_file(kdtar, "#!/bin/sh\nfor w in \"$0\" \"$@\"; do printf '%s\\037' \"$w\"; "
                                   "done >>'" +
                                       runs_path() + "'\necho >>'" + runs_path() + "'\n" +
                                       (real_kdtar ? "exec '" KDTAR_PROGRAM "' \"$@\"\n" : ""));
        ASSERT_EQ(chmod(kdtar.c_str(), 0755), 0);
        kd_test::write_file(state_file(), cartridges());
    }
    // The state file's lines; cartridge() makes a barcoded one's tape.
    virtual std::string cartridges() { return ""; }
    std::string cartridge(int slot, const std::string &barcode) const
    {
        int err = 0;
        if (access((lib_dir + "/" + barcode).c_str(), F_OK) != 0) {
            EXPECT_TRUE(rvt__make_tape((lib_dir + "/" + barcode).c_str(), 8, 0, &err)) << err;
        }
        return "in se" + std::to_string(slot - 1) + ": barcode " + barcode + "\n";
    }
    std::string runs_path() const { return inst.root + "/kdtar.runs"; }
    // A handle to kdserviced's catalog of volumes, in db.
    void connect_catalog()
    {
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        qdb = true;
        int err = 0;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
    }
    // Writes a known volume of the id and tag barcode; its oid.
    int32_t catalog_volume(const char *barcode, const char *family = "", bool duplicated = false)
    {
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), 32, "%s", barcode);
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), 32, "%s", barcode);
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), 25, "%s", family);
        if (duplicated) std::memset(r.data() + 344, 0x5a, 16); // a duplication policy
        int err = 0;
        EXPECT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        int32_t oid = 0;
        std::memcpy(&oid, r.data(), sizeof oid);
        return oid;
    }
    void TearDown() override
    {
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        if (qdb) qdb__term();
        KdrobotdLibraryCommands::TearDown();
    }
    qdb_rhandle *db = nullptr;
    bool qdb = false, real_kdtar = false;
    // The words of each kdtar run, in order, without the ones kdserviced
    // adds to hand over the text streams.
    std::vector<std::vector<std::string>> kdtar_runs() const
    {
        std::vector<std::vector<std::string>> runs;
        if (access(runs_path().c_str(), F_OK) != 0) return runs;
        std::ifstream in(runs_path());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> words;
            for (size_t at = 0, end; (end = line.find('\037', at)) != std::string::npos;
                 at = end + 1) {
                std::string w = line.substr(at, end - at);
                if (w.rfind("-Xstdin_sock:", 0) != 0 && w.rfind("-Xstderr_sock:", 0) != 0)
                    words.push_back(w);
            }
            runs.push_back(words);
        }
        return runs;
    }
    std::string status_path() const
    {
        const char *host = nullptr;
        int err = 0;
        cvu__get_host_name(&host, &err);
        return inst.temp + "/cvst." + (host != nullptr ? host : "localhost") + "." +
               std::to_string(getpid());
    }
    int open_session(qde_device *drive)
    {
        int err = 0;
        int index = drive != nullptr ? qlm__open(nullptr, drive, nullptr, &err) : open_library(&err);
        EXPECT_GE(index, 0) << std::hex << err << "\n" << robot_log();
        return index;
    }
    // The library manager's state of the n-th element (1-based) of kind,
    // as the daemon keeps it.
    lm_element_state element(int index, int kind, int n)
    {
        lm_element_state *states = nullptr;
        int count = 0, err = 0;
        uint32_t counts[5] = {};
        lm_element_state s{};
        EXPECT_TRUE(qlm__inq_inventory(index, &states, &count, counts, &err)) << std::hex << err;
        int at = n - 1;
        if (kind != LM_MTE) at += int(counts[LM_MTE]);
        if (kind == LM_IEE) at += int(counts[LM_SE]);
        if (states != nullptr && at < count) s = states[at];
        mm__free("QLMinv", states);
        return s;
    }
    bool port_vacant(int index, int port)
    {
        return (element(index, LM_IEE, port).flags & LM_ES_VACANT) != 0;
    }
};

// Twelve slots, a volume of media family FAM1 (scratch pool 42) in slot
// 11, and the real kdtar.
class KdrobotdLibraryUnlabelling : public KdrobotdVolumes
{
  protected:
    KdrobotdLibraryUnlabelling()
    {
        slots = 12;
        real_kdtar = true;
    }
    std::string cartridges() override { return cartridge(11, "SCR001"); }
    void before_domain() override
    {
        KdrobotdVolumes::before_domain();
        int err = 0;
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_TRUE(qmf__local_setup(&err)) << err;
        families = true;
        kd_test::Objects::create_object<qmf_family>(
            QOB_TYPE_FAMILY, "FAM1", [](qmf_family *f) { f->scratch_pool = 42; }, nullptr);
    }
    void SetUp() override
    {
        KdrobotdVolumes::SetUp();
        if (HasFatalFailure()) return;
        connect_catalog();
        if (HasFatalFailure()) return;
        catalog_volume("SCR001", "FAM1");
    }
    void TearDown() override
    {
        KdrobotdVolumes::TearDown();
        int err = 0;
        if (families) {
            qmf__local_teardown(&err);
            qmf__term();
        }
    }
    bool families = false;
};

// Unlabelling a volume gives its slot the scratch pool of its family.
TEST_F(KdrobotdLibraryUnlabelling, TheSlotTakesTheFamilysScratchPool)
{
    // Traced from the session's OPEN on: what reaches the daemon is logged.
    kd_test::RobotPeer keeper;
    ASSERT_TRUE(keeper.connect(kLibrary)) << robot_log();
    kd_test::Bytes debug2(4, 0);
    debug2[0] = 1;
    ASSERT_EQ(keeper.request(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, debug2), 0);
    int drv = open_session(drives[0]);
    ASSERT_GE(drv, 0);
    int err = 0;
    const int noisy_mode = 3; // the client's own mode: messages per tape
    ASSERT_TRUE(qlm__set_mode(drv, noisy_mode, 1, &err));
    EXPECT_TRUE(rlm__command(drv, "unlabelvol 11", &err)) << std::hex << err << robot_log();
    EXPECT_NE(terminal().find("3:Unlabeling tape in 11...\n"), std::string::npos) << terminal();
    EXPECT_EQ(terminal().find("trouble"), std::string::npos) << terminal();
    std::vector<std::vector<std::string>> runs = kdtar_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 3u);
    EXPECT_EQ(runs[0][2], "unlabel");
    // The last requests: the unload back to slot 11, then the scratch
    // pool.
    EXPECT_TRUE(slot_full(11));
    const std::string log = robot_log();
    size_t unload = log.rfind("move, op=unload");
    ASSERT_NE(unload, std::string::npos) << log;
    EXPECT_NE(log.find("manip_vid, op=set_scratchid, vidref=scratch, vid=\"42\"", unload),
              std::string::npos)
        << log;
}

// Labelling three blank tapes with a tag counted up from tape to tape, by
// the real kdtar. A barcode the library reads stands as the tape's tag, so
// kdtar refuses another one for each tape; a library whose barcodes are
// not read leaves the tag to the command.
struct LabellingCase {
    int barcodes; // the library's barcode reader setting
    bool counted; // whether the tags given stand
};

void PrintTo(const LabellingCase &c, std::ostream *os)
{
    *os << "barcodes " << c.barcodes;
}

class KdrobotdLibraryLabelling : public KdrobotdVolumes,
                                 public ::testing::WithParamInterface<LabellingCase>
{
  protected:
    KdrobotdLibraryLabelling() { real_kdtar = true; }
    std::string cartridges() override
    {
        return cartridge(2, "VT0002") + cartridge(3, "VT0003") + cartridge(4, "VT0004");
    }
    void before_domain() override
    {
        KdrobotdVolumes::before_domain();
        library->barcodes = uint8_t(GetParam().barcodes);
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err)) << err;
    }
    void SetUp() override
    {
        KdrobotdVolumes::SetUp();
        if (HasFatalFailure()) return;
        connect_catalog();
    }
};

TEST_P(KdrobotdLibraryLabelling, ATagCountedUpFromTapeToTape)
{
    const LabellingCase &c = GetParam();
    int drv = open_session(drives[0]);
    ASSERT_GE(drv, 0);
    int err = 0;
    // kdtar's refusal of the tags is the command's failure.
    const bool labelled = rlm__command(drv, "labelvol -b A0009 2-4", &err) != 0;
    EXPECT_EQ(labelled, c.counted) << std::hex << err;
    if (!c.counted) {
        EXPECT_EQ(err, CVU_DVTAR_BASE + 1) << std::hex << err;
    }
    std::vector<std::vector<std::string>> runs = kdtar_runs();
    ASSERT_EQ(runs.size(), 3u) << terminal();
    const char *tags[] = {"A0009", "A0010", "A0011"};
    const char *barcodes[] = {"VT0002", "VT0003", "VT0004"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(tags[i]);
        ASSERT_GE(runs[i].size(), 5u);
        EXPECT_EQ(runs[i][1], "-X");
        EXPECT_EQ(runs[i][2], "label");
        EXPECT_EQ(runs[i][runs[i].size() - 3], cookie_word(drv));
        EXPECT_EQ(runs[i][runs[i].size() - 2], library_cookie_word(drv));
        EXPECT_EQ(runs[i].back(), std::string("-Xtag:") + tags[i]);
        EXPECT_TRUE(slot_full(int(i) + 2));
        // The catalog knows a labelled volume by its tag.
        qdb_item_value v{};
        std::snprintf(v.text, sizeof v.text, "%s", tags[i]);
        int32_t oid = 0;
        int created = 0;
        bool found = qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_TAG, &v,
                                      QDB_FIND_SKIP_DELETED, &oid, &created, &err) &&
                     oid != 0;
        EXPECT_EQ(found, c.counted) << terminal();
        const std::string refused = std::string("not allowed to change volume tag from \"") +
                                    barcodes[i] + "\" to \"" + tags[i] + "\"";
        EXPECT_EQ(terminal().find(refused) != std::string::npos, !c.counted) << terminal();
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, KdrobotdLibraryLabelling,
                         ::testing::Values(LabellingCase{QDE_BARCODES_UNSET, false},
                                           LabellingCase{QDE_BARCODES_DISABLED, true}),
                         [](const ::testing::TestParamInfo<LabellingCase> &i) {
                             return std::string(i.param.counted ? "BarcodesNotRead"
                                                                : "BarcodesRead");
                         });

// Six slots, barcoded blank tapes in slots 2 and 4.
class KdrobotdLibraryTapes : public KdrobotdVolumes
{
  protected:
    KdrobotdLibraryTapes() { slots = 6; }
    std::string cartridges() override { return cartridge(2, "VT0002") + cartridge(4, "VT0004"); }
};

TEST_F(KdrobotdLibraryTapes, IdentifyingSkipsWhatItCannotHandle)
{
    int drv = open_session(drives[0]);
    ASSERT_GE(drv, 0);
    int err = 0;
    ASSERT_TRUE(rlm__command(drv, "insertvol clean -u 1 -m 10 6", &err)) << std::hex << err;
    struct Case {
        const char *line;
        int err;
    } cases[] = {
        {"identifyvol 2-4", LM_ERR_INVALID_SKIPPED},
        {"identifyvol 3", LM_ERR_SOURCE_EMPTY},
        {"identifyvol 6", LM_ERR_CLEANING_TAPE_SOURCE},
        {"identifyvol 5-6", LM_ERR_NO_VALID_ELEMENTS},
    };
    for (const Case &c : cases) {
        err = 0;
        EXPECT_FALSE(rlm__command(drv, c.line, &err)) << c.line;
        EXPECT_EQ(err, c.err) << c.line << std::hex << " 0x" << err;
    }
    // Each tape went back to its slot; plain identifying ran no kdtar.
    EXPECT_TRUE(slot_full(2));
    EXPECT_TRUE(slot_full(4));
    EXPECT_TRUE(kdtar_runs().empty());
    EXPECT_FALSE(rlm__identify(drv, 8, "2", nullptr, nullptr, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_BAD_IDENTIFY_OP);
    EXPECT_FALSE(rlm__identify(drv, RLM_ID_LABEL, "2", nullptr, std::string(32, 'T').c_str(),
                               nullptr, &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
}

// The tape in the drive: plain identifying mounts it for reading and runs
// no kdtar unless an option asks for more than the tool's own markers.
TEST_F(KdrobotdLibraryTapes, TheTapeInTheDrive)
{
    int drv = open_session(drives[0]);
    ASSERT_GE(drv, 0);
    int err = 0;
    ASSERT_TRUE(rlm__command(drv, "loadvol 2", &err)) << std::hex << err;
    char word[] = "identifyvol";
    char *argv[] = {word, nullptr};
    EXPECT_TRUE(rlm__exec(drv, RLM_CMD_IDENTIFYVOL, 1, argv, nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(rlm__exec(drv, RLM_CMD_IDENTIFYVOL, 1, argv, "-Xkdtool -Xgui", &err))
        << std::hex << err;
    EXPECT_TRUE(kdtar_runs().empty());
    std::string mounts = kd_test::read_file(inst.admin + "/state/device/vdrive1/mountdata");
    EXPECT_EQ(mounts.find("mnt rw mode:"), std::string::npos) << mounts;

    EXPECT_FALSE(rlm__exec(drv, RLM_CMD_IDENTIFYVOL, 1, argv, "-Xkdtool -v", &err));
    EXPECT_EQ(err, QLM_ERR_NO_KDTAR_STATUS) << std::hex << err;
    std::vector<std::vector<std::string>> runs = kdtar_runs();
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> expected{inst.root + "/bin/kdtar", "-z",       "-f",
                                      "vdrive1",                "-y",       status_path(),
                                      cookie_word(drv),         library_cookie_word(drv),
                                      "-Xkdtool",               "-v"};
    EXPECT_EQ(runs[0], expected);
}

// The status file is this run's or none: one left by an earlier process
// of the same id is removed before kdtar starts. Names and tags go to
// kdtar as one word each, whatever blanks and quotes they hold.
TEST_F(KdrobotdLibraryTapes, EveryRunHasItsOwnStatusFileAndWords)
{
    int drv = open_session(drives[0]);
    ASSERT_GE(drv, 0);
    kd_test::write_file(status_path(), "status 0\n");
    int err = 0;
    const char *tag = "T\"1 -Xevil";
    EXPECT_FALSE(rlm__identify(drv, RLM_ID_FORCE_LABEL, "2", nullptr, tag, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_NO_KDTAR_STATUS) << std::hex << err;
    EXPECT_FALSE(std::ifstream(status_path()).good());
    std::vector<std::vector<std::string>> runs = kdtar_runs();
    ASSERT_EQ(runs.size(), 1u);
    std::vector<std::string> expected{inst.root + "/bin/kdtar",
                                      "-X",
                                      "label",
                                      "-X",
                                      "overwrite",
                                      "-f",
                                      "vdrive1",
                                      "-y",
                                      status_path(),
                                      cookie_word(drv),
                                      library_cookie_word(drv),
                                      std::string("-Xtag:") + tag};
    EXPECT_EQ(runs[0], expected);
    EXPECT_TRUE(slot_full(2));

    // Without a library session only the drive is named, and no cookie.
    EXPECT_FALSE(rlm__identify(-1, RLM_ID_REUSE, "2-4", "vdrive1", nullptr, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_NO_KDTAR_STATUS) << std::hex << err;
    runs = kdtar_runs();
    ASSERT_EQ(runs.size(), 2u);
    expected = {inst.root + "/bin/kdtar", "-X", "reuse", "-f", "vdrive1", "-y", status_path()};
    EXPECT_EQ(runs[1], expected);
    EXPECT_FALSE(rlm__identify(-1, RLM_ID_REUSE, nullptr, "nosuch", nullptr, nullptr, &err));
    EXPECT_NE(err, 0);
}

// Twenty slots and five ports; ports 1, 3 and 5 hold tapes P0001, P0003
// and P0005; every slot is full but 4 and 9.
class KdrobotdLibraryPorts : public KdrobotdVolumes
{
  protected:
    KdrobotdLibraryPorts()
    {
        slots = 20;
        iees = 5;
    }
    std::string cartridges() override
    {
        std::string lines;
        for (int port : {1, 3, 5}) {
            std::string barcode = "P000" + std::to_string(port);
            int err = 0;
            EXPECT_TRUE(rvt__make_tape((lib_dir + "/" + barcode).c_str(), 8, 0, &err)) << err;
            lines += "in iee" + std::to_string(port - 1) + ": barcode " + barcode + "\n";
        }
        for (int se = 0; se < 20; ++se)
            if (se != 3 && se != 8) lines += "in se" + std::to_string(se) + ":\n";
        return lines;
    }
};

TEST_F(KdrobotdLibraryPorts, ImportFillsTheVacantSlotsInOrder)
{
    int lib = open_session(nullptr);
    ASSERT_GE(lib, 0);
    int err = 0;
    EXPECT_FALSE(rlm__import(lib, RLM_IMPORT_PLAIN, "IEE0", nullptr, 0, 0, &err));
    EXPECT_EQ(err, LM_ERR_BAD_IEE_LIST);
    for (const char *bad : {"iee1,", "1-", "6", "x", "iee", "1--2"}) {
        EXPECT_FALSE(rlm__import(lib, RLM_IMPORT_PLAIN, bad, nullptr, 0, 0, &err)) << bad;
        EXPECT_EQ(err, LM_ERR_BAD_IEE_LIST) << bad;
    }
    EXPECT_FALSE(rlm__import(lib, RLM_IMPORT_IDENTIFY, "1", nullptr, 0, 0, &err));
    EXPECT_EQ(err, LM_ERR_NO_SESSION_DRIVE);
    char word[] = "importvol", list[] = "iee3-1,5";
    char *argv[] = {word, list, nullptr};
    EXPECT_FALSE(rlm__exec(lib, RLM_CMD_IMPORTVOL, 2, argv, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_OUT_OF_SE) << std::hex << err;
    EXPECT_NE(terminal().find("4:Warning: IEE 2 is empty, skipped.\n"), std::string::npos)
        << terminal();
    EXPECT_STREQ(element(lib, LM_SE, 4).barcode, "P0001");
    EXPECT_STREQ(element(lib, LM_SE, 9).barcode, "P0003");
    EXPECT_TRUE(port_vacant(lib, 1));
    EXPECT_TRUE(port_vacant(lib, 3));
    EXPECT_FALSE(port_vacant(lib, 5));

    // Export takes a slot's tape to the first vacant port.
    EXPECT_TRUE(rlm__command(lib, "exportvol 4", &err)) << std::hex << err;
    EXPECT_FALSE(slot_full(4));
    EXPECT_FALSE(port_vacant(lib, 1));
    EXPECT_FALSE(rlm__command(lib, "exportvol -v NOSUCH", &err));
    EXPECT_EQ(err, LM_ERR_VOLUME_NOT_FOUND);
    EXPECT_TRUE(rlm__command(lib, "exportvol 5-7", &err)) << std::hex << err;
    EXPECT_FALSE(rlm__command(lib, "exportvol 8", &err));
    EXPECT_EQ(err, QLM_ERR_OUT_OF_IEE);
    EXPECT_TRUE(slot_full(8));
}

// Identifying imports go through the session's drive; kdtar's failure to
// report does not stop them.
TEST_F(KdrobotdLibraryPorts, IdentifyingImportsPassThroughTheDrive)
{
    int drv = open_session(drives[0]);
    ASSERT_GE(drv, 0);
    int err = 0;
    EXPECT_TRUE(rlm__import(drv, RLM_IMPORT_IDENTIFY, "iee1", nullptr, 0, 0, &err))
        << std::hex << err;
    EXPECT_TRUE(rlm__import(drv, RLM_IMPORT_READ_LABELS, "3", nullptr, 0, 0, &err))
        << std::hex << err;
    EXPECT_STREQ(element(drv, LM_SE, 4).barcode, "P0001");
    EXPECT_STREQ(element(drv, LM_SE, 9).barcode, "P0003");
    std::vector<std::vector<std::string>> runs = kdtar_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 2u);
    EXPECT_EQ(runs[0][1], "-zz");
    EXPECT_FALSE(rlm__import(drv, RLM_IMPORT_UNLABELED, "5", nullptr, 0, 0, &err));
    EXPECT_EQ(err, QLM_ERR_OUT_OF_SE);
}

// A barcoded volume kdserviced's catalog knows, whose duplication policy
// still wants copies, in slot 11 of twelve; the library has a location.
class KdrobotdLibraryDuplicated : public KdrobotdVolumes
{
  protected:
    KdrobotdLibraryDuplicated() { slots = 12; }
    void before_domain() override
    {
        KdrobotdVolumes::before_domain();
        library->location.time_low = 0x10ca7e;
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err)) << err;
    }
    std::string cartridges() override { return cartridge(11, "DUP001"); }
    void SetUp() override
    {
        KdrobotdVolumes::SetUp();
        if (HasFatalFailure()) return;
        connect_catalog();
        if (HasFatalFailure()) return;
        oid = catalog_volume("DUP001", "", true);
    }
    int32_t oid = 0;
};

// After an inventory the catalog has each volume of a slot in the library.
TEST_F(KdrobotdLibraryDuplicated, AnInventoryPutsTheVolumesInTheLibrary)
{
    int lib = open_session(nullptr);
    ASSERT_GE(lib, 0);
    int err = 0;
    EXPECT_TRUE(rlm__command(lib, "inventory", &err)) << std::hex << err;
    unsigned char r[QDB_VOLUME_LEN] = {};
    int len = 0;
    ASSERT_TRUE(qdb__read_object(db, QDB_VOLUME, oid, r, sizeof r, &len, &err)) << std::hex << err;
    uu_uuid net{};
    uu__to_network(&library->location, &net);
    EXPECT_EQ(std::memcmp(r + 280, &net, sizeof net), 0) << terminal(); // current location
}

TEST_F(KdrobotdLibraryDuplicated, AVolumeDueForCopiesStaysUnlessForced)
{
    int lib = open_session(nullptr);
    ASSERT_GE(lib, 0);
    int err = 0;
    ASSERT_NE(element(lib, LM_SE, 11).u.oid, 0u) << robot_log();
    EXPECT_FALSE(rlm__command(lib, "exportvol -b DUP001", &err));
    EXPECT_EQ(err, QDB_ERR_NEEDS_DUPLICATION) << std::hex << err;
    EXPECT_TRUE(slot_full(11));
    EXPECT_TRUE(rlm__command(lib, "exportvol --force 11", &err)) << std::hex << err;
    EXPECT_FALSE(slot_full(11));
    EXPECT_FALSE(port_vacant(lib, 1));
}

} // namespace
