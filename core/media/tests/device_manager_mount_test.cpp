// Mount and unmount on a virtual drive: the tape is inspected where it
// stands, the catalog served by the real service daemon hears of it, the
// mount database records it, and the unmount forgets it again.
#include "core/media/library_client.h"
#include "core/media/tests/device_manager_fixture.h"

#include <cstdlib>

#include "core/objects/host_objects.h"
#include "platform/logs/terminal_output.h"

namespace
{

using kd_test::Bytes;
using kd_test::VolumeLabel;

// Runs the device manager's mount and unmount against a virtual tape and compares what the call
// returns, what the mount database holds and what the catalog stores. SetUp loads a tape and opens
// the drive; a test then lays out blocks with write_tape(), calls mount(), and unmounts before
// mounting again, because a recorded mount blocks the next one unless the caller asks for an
// unmount first. Tests that look at volume records start the catalog before they mount. Most
// mounts pass kQuiet so that no scheduler is told. The last two tests need no drive: they check
// label decoding and path prefixes.
constexpr int kQuiet = QDV_MOUNT_NO_SCHEDULER;

class Mount : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        make_tape("T1", 64);
        open_drive();
    }
    void TearDown() override
    {
        // Runs for each test, so the variable one of them sets cannot reach the next, even after a
        // failed assertion.
        unsetenv("CVNOWPCHECK");
        DeviceManager::TearDown();
    }

    struct Result {
        bool ok;
        int err, unmounted, written;
        qdv_mount_info info;
    };
    // info is both input and output: what the caller put into in, such as flags_word, travels into
    // the call and the finished record comes back in its place.
    Result mount(int mode, int flags, const qdv_mount_info &in = {})
    {
        Result r{false, 0, 0, 0, in};
        r.ok = qdv__mount(&ref, mode, flags, &handle, &r.info, &r.unmounted, &r.written, &r.err);
        return r;
    }
    qdv_mount_info recorded()
    {
        qdv_mount_info m{};
        int err = 0;
        EXPECT_TRUE(qdv__read_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
        return m;
    }
    // Plants a record directly, so a test can act as if an earlier mount had happened.
    void record(const qdv_mount_info &m)
    {
        int err = 0;
        ASSERT_TRUE(qdv__write_mount_db(&drive->header.uuid, &m, &err)) << std::hex << err;
    }
    // An empty element stands for a filemark, and one more filemark closes the tape. {label, {},
    // data} thus becomes label, filemark, data, filemark, with the tape rewound at the end.
    void write_tape(const std::vector<Bytes> &blocks)
    {
        ASSERT_EQ(rewind(), 0);
        for (const Bytes &b : blocks) {
            ASSERT_EQ(b.empty() ? filemark() : write_block(b), 0);
        }
        ASSERT_EQ(filemark(), 0);
        ASSERT_EQ(rewind(), 0);
    }
    // Catalog volumes with this volume id.
    std::vector<int32_t> volumes(const std::string &id)
    {
        std::vector<int32_t> out;
        qdb_item_value v{};
        std::strcpy(v.text, id.c_str());
        int32_t oid = 0;
        int err = 0;
        // The first call passes 0 and starts the search, later ones pass QDB_FIND_NEXT, and a
        // false return ends the list.
        for (int f = 0; qdb__find_object(catalog, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &v, f, &oid,
                                         nullptr, &err);
             f = QDB_FIND_NEXT)
            out.push_back(oid);
        return out;
    }
};

TEST_F(Mount, AModeOutsideOneToFourIsRefusedBeforeAnythingIsOpened)
{
    for (int mode : {0, 5, -1}) {
        int h = -1;
        qdv_mount_info m{};
        // Both start at 1 so that the check below proves the call resets them even when it refuses
        // the mode.
        int unmounted = 1, written = 1, err = 0;
        EXPECT_FALSE(qdv__mount(&ref, mode, kQuiet, &h, &m, &unmounted, &written, &err));
        EXPECT_EQ(err, QDV_ERR_BAD_MODE);
        EXPECT_EQ(h, -1);
        EXPECT_EQ(unmounted + written, 0);
    }
    EXPECT_FALSE(admin_exists(mountdata()));

    // With the trace flag each step says what it did.
    int h = -1, unmounted = 0, written = 0, err = 0;
    qdv_mount_info m{};
    static std::string said;
    said.clear();
    tio__callbacks capture{[](int level, const char *, const char *text) {
                               said += std::to_string(level) + " " + text;
                               return 0;
                           },
                           nullptr};
    const tio__callbacks *before = tio__set_callback(&capture);
    qdv__mount(&ref, 7, kQuiet | QDV_TRACE, &h, &m, &unmounted, &written, &err);
    qdv__mount(&ref, 7, kQuiet, &h, &m, &unmounted, &written, &err);
    // Restored before leaving, since capture is a local of this test. Of the two calls only the
    // traced one speaks; the leading 1 is the level the lambda put in front.
    tio__set_callback(before);
    EXPECT_EQ(said, "1 (mt)   bad RW mode 7\n");
}

TEST_F(Mount, ALabelledVolumeIsRecordedReportedAndItsRecordKept)
{
    start_catalog();
    VolumeLabel l = label("VOL001");
    l.text(420, "fam").byte(476, 'S');
    write_tape({label_block(l)});
    qdv_mount_info in{};
    in.flags_word = QDV_MFW_SKIP_VALID_BACKUPS;
    Result r = mount(QDV_MODE_WRITE, kQuiet | QDV_MOUNT_REWIND, in);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.written, 1);
    EXPECT_EQ(r.info.rw_mode, QDV_MODE_WRITE);
    EXPECT_EQ(r.info.lformat, QDV_LFMT_KDTAR);
    EXPECT_STREQ(r.info.volume_id, "VOL001");
    EXPECT_STREQ(r.info.volset_id, "VOL001") << "sequence 1 without a set id names the volume";
    EXPECT_STREQ(r.info.media_family, "fam");
    EXPECT_EQ(r.info.family_sticky, 'S');
    EXPECT_EQ(r.info.mount_flags, uint32_t(QDV_MF_BOT));
    EXPECT_EQ(r.info.flags_word, uint32_t(QDV_MFW_SKIP_VALID_BACKUPS));
    EXPECT_EQ(volumes("VOL001"), std::vector<int32_t>{r.info.vol_oid});
    EXPECT_NE(r.info.vol_oid, 0);
    EXPECT_NE(get32(catalog_read(QDB_VOLUME, r.info.vol_oid), 328), 0) << "its arrival is recorded";
    EXPECT_TRUE(at_bot()) << "the caller's handle stays open where it was";

    qdv_mount_info db = recorded();
    // The reread record must equal the returned one byte for byte, not just in the fields checked
    // above.
    EXPECT_EQ(std::memcmp(&db, &r.info, sizeof db), 0);

    Result again = mount(QDV_MODE_READ, kQuiet);
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.err, QDV_ERR_ALREADY_MOUNTED);

    int written = 0, err = 0;
    ASSERT_TRUE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err)) << std::hex << err;
    EXPECT_EQ(written, 1);
    EXPECT_EQ(read_admin(mountdata()), "");
    // written is still 1 from the unmount before, so the check for 0 shows that the failed call
    // resets it.
    EXPECT_FALSE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err));
    EXPECT_EQ(err, QDV_ERR_NOT_MOUNTED);
    EXPECT_EQ(written, 0);
}

TEST_F(Mount, ARemountCarriesTheOldRecordIntoTheInnerMount)
{
    start_catalog();
    // An end-of-volume label of version 3: volume id names the next volume.
    VolumeLabel v = label("VOLB");
    v.version(3).text(128, "VOLA").byte(226, 'V');
    write_tape({label_block(v)});
    // At version 3 the call does not accept the name at offset 128 as the volume in the drive, so
    // with no earlier record to name it the mount is refused.
    Result plain = mount(QDV_MODE_READ, kQuiet);
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.err, QDV_ERR_EOV_LABEL);

    qdv_mount_info old{};
    old.rw_mode = QDV_MODE_WRITE;
    std::strcpy(old.volume_id, "VOLX");
    record(old);
    // The unmount inside this call would erase VOLX, but the name is carried over; VOLB from the
    // label goes into adj_volume_id.
    Result r = mount(QDV_MODE_READ, kQuiet | QDV_MOUNT_UNMOUNT_FIRST);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.unmounted, 1);
    EXPECT_STREQ(r.info.volume_id, "VOLX") << "the previous mount names the volume in the drive";
    EXPECT_STREQ(r.info.adj_volume_id, "VOLB");
    EXPECT_EQ(r.info.mount_flags & QDV_MF_EOV, uint32_t(QDV_MF_EOV));
    EXPECT_STREQ(recorded().volume_id, "VOLX");
}

TEST_F(Mount, WhereTheTapeStandsDecidesOverwriteAndBlank)
{
    // Becomes label, filemark, data, filemark. Spacing over one filemark leaves the tape in front
    // of the data, where overwriting is refused because it is not the beginning of the tape.
    write_tape({label_block(label("V1")), {}, Bytes(4096, 1)});
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    Result r = mount(QDV_MODE_OVERWRITE, kQuiet);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_NO_OVERWRITE_HERE);
    // Behind the last filemark the tape is blank.
    ASSERT_EQ(op(WST_OP_SFM, 2), 0);
    r = mount(QDV_MODE_WRITE, kQuiet);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_BLANK);
    EXPECT_EQ(read_admin(mountdata()), "");

    // A new tape: blank at BOT mounts as such, with no catalog to tell.
    wst__close(handle, &r.err);
    handle = -1;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &r.err));
    make_tape("T2", 64);
    open_drive();
    r = mount(QDV_MODE_OVERWRITE, kQuiet | QDV_MOUNT_REWIND);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.info.lformat, QDV_LFMT_BLANK);
    EXPECT_EQ(r.info.mount_flags, uint32_t(QDV_MF_BOT | QDV_MF_BLANK));
    EXPECT_EQ(r.info.vol_oid, 0);
}

TEST_F(Mount, OtherFirstBlocksMountWithTheirFormat)
{
    // The first row puts a label body under the header name etc/passwd and is still a plain tar
    // archive, so the name decides. The last row holds one empty element, which write_tape turns
    // into a filemark.
    struct Case {
        const char *what;
        std::vector<Bytes> blocks;
        int lformat;
    } cases[] = {
        {"tar archive", {label_block(label("X"), 10240, "etc/passwd")}, QDV_LFMT_TAR},
        {"foreign data", {Bytes(8192, 'q')}, QDV_LFMT_FOREIGN},
        {"filemark first", {{}}, QDV_LFMT_UNLABELED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_tape(c.blocks);
        Result r = mount(QDV_MODE_READ, kQuiet | QDV_MOUNT_REWIND);
        ASSERT_TRUE(r.ok) << std::hex << r.err;
        EXPECT_EQ(r.info.lformat, c.lformat);
        EXPECT_EQ(recorded().lformat, c.lformat);
        int written = 0, err = 0;
        // Without this the next row would fail with QDV_ERR_ALREADY_MOUNTED.
        ASSERT_TRUE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err));
    }
}

TEST_F(Mount, AWriteProtectedTapeMountsOnlyForReadingUnlessTheCheckIsOff)
{
    write_tape({Bytes(8192, 'q')});
    ASSERT_EQ(raw(handle, WST_RAW_NONE, {0x1D, 0x04}), 0);
    Result r = mount(QDV_MODE_WRITE, kQuiet);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_WRITE_PROTECTED);
    r = mount(QDV_MODE_READ, kQuiet);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    int written = 0, err = 0;
    ASSERT_TRUE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err));
    setenv("CVNOWPCHECK", "", 1);
    r = mount(QDV_MODE_WRITE, kQuiet);
    EXPECT_TRUE(r.ok) << std::hex << r.err;
}

TEST_F(Mount, MarkerLabelsTellTheCatalogWhatIsLeft)
{
    start_catalog();
    // An end-of-volume label: the volume is full.
    VolumeLabel v = label("NEXT", 3);
    // The end-of-volume byte swaps the names: VOLV is the volume in the drive and NEXT the one
    // after it. The later label VOLV therefore finds the same catalog record.
    v.text(128, "VOLV").byte(226, 'V');
    write_tape({label_block(v)});
    Result r = mount(QDV_MODE_READ, kQuiet);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.info.mount_flags, uint32_t(QDV_MF_BOT | QDV_MF_EOV));
    std::vector<unsigned char> vol = catalog_read(QDB_VOLUME, r.info.vol_oid);
    // The count is read as two 32-bit words; the first becomes 1 rather than 0, and the check at
    // the end finds it unchanged.
    EXPECT_EQ(uint32_t(get32(vol, QDB_VOL_KB_REMAINING)), 1u);
    EXPECT_EQ(uint32_t(get32(vol, QDB_VOL_KB_REMAINING + 4)), QDB_KB_UNKNOWN);

    // An end-of-data label on a drive that does not know what is left
    // leaves the catalog's count as it was.
    int written = 0, err = 0;
    ASSERT_TRUE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err));
    VolumeLabel p = label("VOLV", 4);
    p.byte(226, 'P');
    write_tape({label_block(p)});
    r = mount(QDV_MODE_WRITE, kQuiet);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.info.mount_flags, uint32_t(QDV_MF_BOT | QDV_MF_EOD));
    vol = catalog_read(QDB_VOLUME, r.info.vol_oid);
    EXPECT_EQ(uint32_t(get32(vol, QDB_VOL_KB_REMAINING)), 1u);
}

TEST_F(Mount, TheSchedulerHearsOfWriteMountsOnly)
{
    ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, {"admin", "flags"}));
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    int err = 0;
    ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr,
                                   kd_test::service_daemon_port(daemon), CVD_PORT_KEEP, &err));
    write_tape({Bytes(8192, 'q')});
    struct Case {
        // The first row shows that reading stays silent even without the flag, the second that the
        // flag silences a write, the third that a plain write is told.
        int mode, flags;
        bool told;
    } cases[] = {{QDV_MODE_READ, 0, false},
                 {QDV_MODE_WRITE, QDV_MOUNT_NO_SCHEDULER, false},
                 {QDV_MODE_WRITE, 0, true}};
    for (const Case &c : cases) {
        // Marks the end of earlier output, so that only what this mount and unmount caused is
        // searched.
        size_t before = daemon.output().size();
        Result r = mount(c.mode, c.flags | QDV_MOUNT_REWIND);
        ASSERT_TRUE(r.ok) << std::hex << r.err;
        int written = 0;
        ASSERT_TRUE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err));
        std::string said = daemon.output().substr(before);
        EXPECT_EQ(said.find("flags 0x2") != std::string::npos, c.told) << c.mode << said;
    }
}

TEST_F(Mount, UnmountRewindsAndALibraryUnloadNeedsTheLibraryClient)
{
    write_tape({Bytes(4096, 1), {}, Bytes(4096, 2)});
    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_READ;
    // Recorded by hand, so that the unmount has something to forget; the tape itself is then moved
    // off its beginning to make the rewind visible.
    record(m);
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    ASSERT_FALSE(at_bot());
    int written = 0, err = 0;
    ASSERT_TRUE(qdv__unmount(&ref, QDV_UNMOUNT_REWIND, &handle, nullptr, &written, &err))
        << std::hex << err;
    EXPECT_TRUE(at_bot());
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_UNKNOWN);

    // The drive belongs to a library: its unload is the library manager's,
    // and without the library client set up no session is had.
    record(m);
    EXPECT_FALSE(qdv__unmount(&ref, QDV_UNMOUNT_UNLOAD, &handle, nullptr, &written, &err));
    EXPECT_EQ(err, QLM_ERR_NOT_OPEN) << std::hex << err;
    // The record is erased before the unload is tried, so the call can fail and still report
    // written as 1. A caller must not take a failure to mean that the drive is still recorded as
    // mounted.
    EXPECT_EQ(written, 1);
    EXPECT_EQ(recorded().rw_mode, QDV_MODE_UNKNOWN);
}

// Without a handle the calls open the drive through the NDMP interface
// manager on this host's attachment and close it again.
TEST_F(Mount, WithoutAHandleTheCallsOpenAndCloseTheDriveThemselves)
{
    start_catalog();
    int err = 0;
    ASSERT_EQ(qho__init(), QHO_VERSION);
    ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
    create_object<qho_host>(QOB_TYPE_HOST, "thishost", [&](qho_host *h) {
        h->header.uuid = host;
        h->in_service = 1;
    }, nullptr);
    drive->in_service = 1;
    kd_test::write_file(class_file("devices"), "check serial numbers: no\n");
    // Drops the cached policy, so that the line just written is read.
    cvcf__free_some_class_data(CVCF_CLASS_DEVICES);
    // Two files of VOL9: the first with a data block, the second an end-of-data label. label()
    // gives an expiry of 0x10000000 + 1000 at offset 408; here a much later one replaces it.
    write_tape({label_block(label("VOL9", 1, 1, 1).octal(408, 12, 0x70000000)), Bytes(8192, 1),
                {}, label_block(label("VOL9", 2, 1, 1).octal(408, 12, 0x70000000).byte(226, 'P')),
                {}});
    wst__close(handle, &err);
    // -1 means no open handle; mount and unmount must leave it so once they have closed the drive.
    handle = -1;

    Result r = mount(QDV_MODE_WRITE, kQuiet | QDV_MOUNT_REWIND);
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(ref.host, nullptr) << "the host object it fetched is released";
    EXPECT_EQ(ref.attachment, nullptr);
    EXPECT_STREQ(r.info.volume_id, "VOL9");

    qdv_pos_state state{};
    ASSERT_TRUE(qdv__pos_vol_for_write(0, &ref, &r.info, QDV_MODE_WRITE, &state, &err))
        << std::hex << err;
    // The call moved from file 1 to the end-of-data label of file 2 and updated r.info in place,
    // dropping the BOT flag.
    EXPECT_EQ(r.info.file_no, 2);
    EXPECT_EQ(r.info.mount_flags, uint32_t(QDV_MF_EOD));
    EXPECT_EQ(ref.host, nullptr);

    int written = 0;
    ASSERT_TRUE(qdv__unmount(&ref, QDV_UNMOUNT_REWIND, &handle, nullptr, &written, &err))
        << std::hex << err;
    EXPECT_EQ(handle, -1);
    open_drive();
    EXPECT_TRUE(at_bot());

    qho__local_teardown(&err);
    qho__term();
}

TEST(DeviceManagerLabels, MountInfoIsBuiltFromTheLabelByItsVersion)
{
    struct Case {
        const char *what;
        VolumeLabel label;
        std::function<void(const qdv_mount_info &)> check;
    } cases[] = {
        {"sequence 0 with file and section 1",
         kd_test::DeviceManager::label("V", 1, 0, 1),
         [](const qdv_mount_info &m) {
             // With sequence 0 the label's file 1 and section 1 are both reported as 0, and no set
             // id is made up from the volume id.
             EXPECT_EQ(m.file_no, 0);
             EXPECT_EQ(m.file_section, 0);
             EXPECT_STREQ(m.volset_id, "");
         }},
        {"a set id of its own",
         kd_test::DeviceManager::label("V", 4, 2, 2).text(96, "SET1"),
         [](const qdv_mount_info &m) {
             EXPECT_STREQ(m.volset_id, "SET1");
             EXPECT_EQ(m.file_no, 4);
             EXPECT_EQ(m.file_section, 2);
             EXPECT_EQ(m.volume_seq, 2);
             EXPECT_EQ(m.vs_create_time, 0x10000000);
             EXPECT_EQ(m.vs_expire_time, 0x10000000 + 1000);
             EXPECT_EQ(m.arch_create_time, 0x10000000 + 4);
         }},
        {"version 2 has no family", 
         kd_test::DeviceManager::label("V").version(2).text(420, "fam").octal(452, 12, 77),
         [](const qdv_mount_info &m) {
             EXPECT_STREQ(m.media_family, "");
             EXPECT_EQ(m.vs_close_time, 0);
             EXPECT_EQ(m.vs_create_time, 0x10000000);
         }},
        {"version 1 has no set times", kd_test::DeviceManager::label("V").version(1),
         [](const qdv_mount_info &m) { EXPECT_EQ(m.vs_create_time, 0); }},
        {"version 4 has no sticky family",
         kd_test::DeviceManager::label("V").version(4).text(420, "abcdefghijklmnopqrstuvwxyz")
             .byte(476, 'S').byte(756, 'C'),
         [](const qdv_mount_info &m) {
             EXPECT_STREQ(m.media_family, "abcdefghijklmnopqrstuvwx");
             // The S and C bytes are present, yet at version 4 neither is read; at version 8 the C
             // is.
             EXPECT_EQ(m.family_sticky, 0);
             EXPECT_EQ(m.content_managed, 0);
         }},
        {"version 8 is content managed", kd_test::DeviceManager::label("V").version(8).byte(756, 'C'),
         [](const qdv_mount_info &m) { EXPECT_EQ(m.content_managed, 'C'); }},
        {"end of volume swaps the ids",
         kd_test::DeviceManager::label("NEXT").text(128, "THIS").byte(226, 'V'),
         [](const qdv_mount_info &m) {
             EXPECT_STREQ(m.volume_id, "THIS");
             EXPECT_STREQ(m.adj_volume_id, "NEXT");
             EXPECT_EQ(m.mount_flags, uint32_t(QDV_MF_EOV));
         }},
        {"end of data and volume", kd_test::DeviceManager::label("V").byte(226, 'X'),
         [](const qdv_mount_info &m) { EXPECT_EQ(m.mount_flags, uint32_t(QDV_MF_EOD | QDV_MF_EOV)); }},
        {"texts filled to their width",
         kd_test::DeviceManager::label("V").unterminated(0, 32).unterminated(96, 32),
         [](const qdv_mount_info &m) {
             // Both fields use their full 32 bytes without a terminator, so one character is given
             // up for it.
             EXPECT_EQ(std::strlen(m.volume_id), 31u);
             EXPECT_EQ(std::strlen(m.volset_id), 31u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qdv_mount_info m{};
        EXPECT_TRUE(qdv__build_mount_info(c.label.data(), QDV_MODE_READ, QDV_LFMT_KDTAR, 0, 0, &m));
        c.check(m);
    }
    qdv_mount_info m{};
    // The label is valid, but the format passed is QDV_LFMT_FOREIGN, so its id is ignored while
    // the flags passed in still arrive.
    qdv__build_mount_info(kd_test::DeviceManager::label("V").data(), QDV_MODE_WRITE,
                          QDV_LFMT_FOREIGN, QDV_MF_BOT, QDV_MMT_NORMAL, &m);
    EXPECT_STREQ(m.volume_id, "") << "only a volume label of this system is read";
    EXPECT_EQ(m.mount_flags, uint32_t(QDV_MF_BOT));
}

// The prefix is the host name plus a colon, and both must match: HB: is not H:, a bare H stays as
// it is, H: leaves an empty path, and an empty host strips nothing.
TEST(DeviceManagerPaths, TheHostPrefixComesOffOnlyForThatHost)
{
    struct Case {
        const char *host, *path, *canon;
    } cases[] = {{"H", "H:/dev/x", "/dev/x"},
                 {"H", "HB:/dev/x", "HB:/dev/x"},
                 {"", "H:/dev/x", "H:/dev/x"},
                 {"H", "H", "H"},
                 {"H", "H:", ""}};
    for (const Case &c : cases)
        EXPECT_STREQ(qdv__canon_devpath(c.host, c.path), c.canon) << c.host << " " << c.path;
}

} // namespace
