// kdtar's label, overwrite, unlabel and reuse runs as kdserviced starts
// them: the real program, on the drive of the virtual library whose robot
// daemon kdserviced starts for the session that loads the tape, with
// kdserviced's catalog. What each run leaves is read from its status file,
// the tape, the catalog and the drive's mount database.
#include "programs/kdrobotd/tests/support/robot_commands_fixture.h"

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "programs/kdtar/kdtar_label.h"

#include <cstring>
#include <fcntl.h>

namespace
{

using kd_test::Bytes;

constexpr int kBlock = 262144; // more than kdtar's largest block

// A blank barcoded tape in slot 2; the real kdtar in bin.
class KdrobotdLabelProgram : public kd_test::KdrobotdLibraryCommands
{
  protected:
    void before_domain() override
    {
        const std::string kdtar = inst.root + "/bin/kdtar";
        unlink(kdtar.c_str());
        ASSERT_EQ(symlink(KDTAR_PROGRAM, kdtar.c_str()), 0);
        kd_test::write_file(state_file(), "in se1: barcode VT0002\n");
    }
    void SetUp() override
    {
        KdrobotdLibraryCommands::SetUp();
        if (HasFatalFailure()) return;
        int err = 0;
        // kdtar's status file and its run are named by this host's name.
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err)) << err;
        ASSERT_EQ(rvd__init(), RVD_VERSION);
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        devices = true;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        if (devices) {
            qdb__term();
            rvd__term();
        }
        KdrobotdLibraryCommands::TearDown();
    }

    // The tape of slot 2 into the drive, mounted for writing.
    void load()
    {
        int err = 0;
        int drv = qlm__open(nullptr, drives[0], nullptr, &err);
        ASSERT_GE(drv, 0) << std::hex << err << robot_log();
        ASSERT_TRUE(rlm__command(drv, "loadvol -m write 2", &err)) << std::hex << err;
        ASSERT_TRUE(qlm__close(drv, &err)) << std::hex << err;
    }

    // Runs "kdtar <words> -f vdrive1 -y <status file>" through kdserviced,
    // the drive standing alone (the library's own runs are the library
    // commands' tests); returns the status its status file gives (-1 for
    // none).
    int kdtar(const std::string &words)
    {
        const std::string status = inst.temp + "/kdtar.status";
        unlink(status.c_str());
        captured_terminal_before = kd_test::captured_terminal().size();
        const std::string command =
            inst.root + "/bin/kdtar " + words + " -Xsa_drive -f vdrive1 -y " + status;
        cvd__op_group();
        int err = 0;
        cvd__inv_component(&cvd__local_cdesc, CVU_COMPONENT_KDTAR, command.c_str(),
                           CVD_INV_NO_INPUT | CVD_INV_TEXT, nullptr, nullptr, &err);
        std::string text = access(status.c_str(), F_OK) == 0 ? kd_test::read_file(status) : "";
        int value = -1;
        size_t at = text.find("status ");
        if (at != std::string::npos) value = std::atoi(text.c_str() + at + 7);
        return value;
    }
    // What the last run printed.
    std::string said() const { return terminal().substr(captured_terminal_before); }

    int open_drive()
    {
        int err = 0;
        return wst__open(nullptr, (inst.root + "/vdrive1").c_str(), O_RDWR, &err);
    }
    // The first block of the tape in the drive: its label ("" for none),
    // or whether it is a file mark.
    std::string label_at_bot(bool *filemark = nullptr)
    {
        int h = open_drive();
        if (h < 0) return "";
        Bytes block(kBlock);
        wst_status st{};
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        int got = read_block(h, block, &st);
        if (filemark != nullptr) *filemark = got <= 0 && (st.checks & WST_CHK_FILEMARK);
        int err = 0;
        wst__close(h, &err);
        if (got < 512 + QVL_LABEL_SIZE || std::memcmp(block.data(), "###LABEL", 8) != 0) return "";
        return std::string(reinterpret_cast<const char *>(block.data()) + 512, QVL_LABEL_SIZE);
    }
    // Gives the label at BOT another volume id: the tape then holds that
    // label and nothing more.
    void relabel_volume_id(const std::string &id)
    {
        int h = open_drive();
        ASSERT_GE(h, 0);
        Bytes block(kBlock);
        wst_status st{};
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        int got = read_block(h, block, &st);
        ASSERT_GE(got, 512 + QVL_LABEL_SIZE) << std::hex << st.code;
        std::memset(block.data() + 512 + QVL_LB_VOLUME_ID, 0, 32);
        std::memcpy(block.data() + 512 + QVL_LB_VOLUME_ID, id.data(), id.size());
        wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
        ASSERT_GE(wst__exec(h, WST_OP_WRITE, block.data(), got, 0, &st), 0) << std::hex << st.code;
        ASSERT_GE(wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st), 0) << std::hex << st.code;
        int err = 0;
        wst__close(h, &err);
    }
    // The bytes of the block at the tape's position, or -1.
    static int read_block(int h, Bytes &block, wst_status *st)
    {
        if (wst__exec(h, WST_OP_READ, block.data(), kBlock, 0, st) < 0) return -1;
        return kBlock - st->resid;
    }
    static std::string field(const std::string &label, int at, int width)
    {
        const char *p = label.data() + at;
        return std::string(p, strnlen(p, size_t(width)));
    }
    // The catalog's volume of tag: its oid, 0 for none.
    int32_t volume_with_tag(const char *tag)
    {
        qdb_item_value v{};
        std::snprintf(v.text, sizeof v.text, "%s", tag);
        int32_t oid = 0;
        int created = 0, err = 0;
        if (!qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_TAG, &v, QDB_FIND_SKIP_DELETED, &oid,
                              &created, &err))
            return 0;
        return oid;
    }
    std::string mountdata() const
    {
        return kd_test::read_file(inst.admin + "/state/device/vdrive1/mountdata");
    }

    size_t captured_terminal_before = 0;
    qdb_rhandle *db = nullptr;
    bool devices = false;
};

// A blank tape is labelled once; labelling it again is refused unless
// overwriting, which gives it a new volume; unlabelling leaves a file mark
// at BOT.
TEST_F(KdrobotdLabelProgram, LabelOverwriteAndUnlabel)
{
    load();
    if (HasFatalFailure()) return;
    const struct {
        const char *words;
        int status;
        const char *said;
    } runs[] = {
        {"-X label -Xtag:VT0002", 0, ""},
        {"-X label -Xtag:VT0002", 38, "this volume is already labeled.\n"},
        {"-X label -X overwrite -Xtag:VT0002", 0, ""},
        {"-X unlabel", 0, ""},
    };
    std::string uuid;
    for (const auto &r : runs) {
        SCOPED_TRACE(r.words);
        EXPECT_EQ(kdtar(r.words), r.status) << said() << robot_log();
        EXPECT_NE(said().find(r.said), std::string::npos) << said();
        // The drive's error counters are reset as the drive opens.
        EXPECT_EQ(said().find("error ctrs"), std::string::npos) << said();
        if (r.status != 0) continue;
        bool filemark = false;
        std::string label = label_at_bot(&filemark);
        if (std::strcmp(r.words, "-X unlabel") == 0) {
            EXPECT_EQ(label, "");
            EXPECT_TRUE(filemark);
            continue;
        }
        ASSERT_EQ(label.size(), size_t(QVL_LABEL_SIZE)) << said();
        EXPECT_EQ(field(label, QVL_LB_TAG, 32), "VT0002");
        std::string now = field(label, QVL_LB_VOLUME_UUID, 37);
        EXPECT_NE(now, "");
        EXPECT_NE(now, uuid) << "a label or overwrite makes a new volume";
        uuid = now;
        // The catalog knows the volume, and the drive's mount database
        // names it.
        int32_t oid = volume_with_tag("VT0002");
        EXPECT_NE(oid, 0);
        std::string mounts = mountdata();
        EXPECT_NE(mounts.find("mnt volume oid:     " + std::to_string(oid) + "\n"),
                  std::string::npos)
            << mounts;
    }
}

// The owner is checked before the drive is opened (the drive is empty);
// a volume id whose stem leaves fewer than six digits is refused when the
// volume is reused.
TEST_F(KdrobotdLabelProgram, OwnerAndVolumeIdLimitsEndTheRunWith1)
{
    const std::string owner(32, 'o');
    EXPECT_EQ(kdtar("-X label -n " + owner), 1) << said();
    EXPECT_NE(said().find("owner IDs must be 31 characters or fewer\n"), std::string::npos)
        << said();

    load();
    if (HasFatalFailure()) return;
    ASSERT_EQ(kdtar("-X label -Xtag:VT0002"), 0) << said();
    relabel_volume_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ1");
    if (HasFatalFailure()) return;
    EXPECT_EQ(kdtar("-X reuse"), 1) << said();
    EXPECT_NE(said().find("last 6 characters of volume ID 'ABCDEFGHIJKLMNOPQRSTUVWXYZ1' must be "
                          "numeric\n"),
              std::string::npos)
        << said();
    relabel_volume_id("ABC123456");
    if (HasFatalFailure()) return;
    EXPECT_EQ(kdtar("-X reuse"), 0) << said();
}

} // namespace
