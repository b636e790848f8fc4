// The library volume operations against the test robot daemon on a
// virtual library: identify and label runs of kdtar (the real program, or
// one that leaves no status file) with their command lines as the service
// daemon splits them, import from and export to import/export elements.
#include "core/media/tests/library_commands_fixture.h"

#include "core/config/configuration.h"
#include "core/objects/media_family_objects.h"
#include "core/util/utilities.h"

#include <fstream>

namespace
{

std::vector<std::string> words_of(const std::string &line)
{
    tx_text_list *list = nullptr;
    int err = 0;
    std::vector<std::string> words;
    if (cvu__parse_cmdline(line.c_str(), 0, &list, &err))
        for (int i = 0; i < list->count; ++i)
            words.emplace_back(list->entries[i]);
    tx__free_text_list(&list);
    return words;
}

std::string cookie_word(int index)
{
    int err = 0;
    char text[40];
    std::snprintf(text, sizeof text, "-Xrescookie:0x%X",
                  unsigned(qlm__get_handle(index, &err)->drive_cookie));
    return text;
}

// Barcoded blank tapes in slots 2 and 4; kdtar leaves no status file.
class LibraryTapes : public kd_test::LibraryCommands
{
  protected:
    std::string slots() const override { return cartridge(2, "VT0002") + cartridge(4, "VT0004"); }
    std::string status_path() const
    {
        const char *host = nullptr;
        int err = 0;
        cvu__get_host_name(&host, &err);
        return temp + "/cvst." + (host != nullptr ? host : "localhost") + "." +
               std::to_string(getpid());
    }
};

TEST_F(LibraryTapes, IdentifyingSkipsWhatItCannotHandle)
{
    int drv = open_drive_session();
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
    EXPECT_TRUE(slot_full(drv, 2));
    EXPECT_TRUE(slot_full(drv, 4));
    EXPECT_TRUE(kdtar_lines().empty()) << service.output();
    EXPECT_FALSE(rlm__identify(drv, 8, "2", nullptr, nullptr, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_BAD_IDENTIFY_OP);
    EXPECT_FALSE(rlm__identify(drv, RLM_ID_LABEL, "2", nullptr, std::string(32, 'T').c_str(),
                               nullptr, &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
}

// The tape in the drive: plain identifying mounts it for reading and runs
// no kdtar unless an option asks for more than the tool's own markers.
TEST_F(LibraryTapes, TheTapeInTheDrive)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    int err = 0;
    ASSERT_TRUE(rlm__command(drv, "loadvol 2", &err)) << std::hex << err;
    char word[] = "identifyvol";
    char *argv[] = {word, nullptr};
    EXPECT_TRUE(rlm__exec(drv, RLM_CMD_IDENTIFYVOL, 1, argv, nullptr, &err)) << std::hex << err;
    EXPECT_TRUE(rlm__exec(drv, RLM_CMD_IDENTIFYVOL, 1, argv, "-Xkdtool -Xgui", &err))
        << std::hex << err;
    EXPECT_TRUE(kdtar_lines().empty()) << service.output();
    std::string mounts = read_admin(admin + "/state/device/vdrive1/mountdata");
    EXPECT_EQ(mounts.find("mnt rw mode:"), std::string::npos) << mounts;

    EXPECT_FALSE(rlm__exec(drv, RLM_CMD_IDENTIFYVOL, 1, argv, "-Xkdtool -v", &err));
    EXPECT_EQ(err, QLM_ERR_NO_KDTAR_STATUS) << std::hex << err;
    std::vector<std::string> lines = kdtar_lines();
    ASSERT_EQ(lines.size(), 1u) << service.output();
    std::vector<std::string> words = words_of(lines[0]);
    std::vector<std::string> expected{root + "/bin/kdtar", "-z",       "-f",
                                      "vdrive1",           "-y",       status_path(),
                                      cookie_word(drv),    "-Xkdtool", "-v"};
    EXPECT_EQ(words, expected) << lines[0];
}

// The status file is this run's or none: one left by an earlier process
// of the same id is removed before kdtar starts. Names and tags go to
// kdtar as one word each, whatever blanks and quotes they hold.
TEST_F(LibraryTapes, EveryRunHasItsOwnStatusFileAndWords)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    kd_test::write_file(status_path(), "status 0\n");
    int err = 0;
    const char *tag = "T\"1 -Xevil";
    EXPECT_FALSE(rlm__identify(drv, RLM_ID_FORCE_LABEL, "2", nullptr, tag, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_NO_KDTAR_STATUS) << std::hex << err;
    EXPECT_FALSE(std::ifstream(status_path()).good());
    std::vector<std::string> lines = kdtar_lines();
    ASSERT_EQ(lines.size(), 1u) << service.output();
    std::vector<std::string> words = words_of(lines[0]);
    std::vector<std::string> expected{root + "/bin/kdtar",
                                      "-X",
                                      "label",
                                      "-X",
                                      "overwrite",
                                      "-f",
                                      "vdrive1",
                                      "-y",
                                      status_path(),
                                      cookie_word(drv),
                                      std::string("-Xtag:") + tag};
    EXPECT_EQ(words, expected) << lines[0];
    EXPECT_TRUE(slot_full(drv, 2));

    // Without a library session only the drive is named, and no cookie.
    EXPECT_FALSE(rlm__identify(-1, RLM_ID_REUSE, "2-4", "vdrive1", nullptr, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_NO_KDTAR_STATUS) << std::hex << err;
    lines = kdtar_lines();
    ASSERT_EQ(lines.size(), 2u) << service.output();
    expected = {root + "/bin/kdtar", "-X", "reuse", "-f", "vdrive1", "-y", status_path()};
    EXPECT_EQ(words_of(lines[1]), expected) << lines[1];
    EXPECT_FALSE(rlm__identify(-1, RLM_ID_REUSE, nullptr, "nosuch", nullptr, nullptr, &err));
    EXPECT_NE(err, 0);
}

// Blank barcoded tapes in slots 2 to 4 and the real kdtar.
class LibraryLabelling : public kd_test::LibraryCommands
{
  protected:
    std::string slots() const override
    {
        return cartridge(2, "VT0002") + cartridge(3, "VT0003") + cartridge(4, "VT0004");
    }
    std::string kdtar_program() const override { return KDTAR_PROGRAM; }
};

// kdtar runs once per tape with the session's cookie and the tag counted
// up; each run's status file is read, and the catalog then knows the three
// volumes by their tags.
TEST_F(LibraryLabelling, ATagIsCountedUpFromTapeToTape)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    int err = 0;
    EXPECT_TRUE(rlm__command(drv, "labelvol -b A0009 2-4", &err)) << std::hex << err;
    std::vector<std::string> lines = kdtar_lines();
    ASSERT_EQ(lines.size(), 3u) << service.output();
    const char *tags[] = {"-Xtag:A0009", "-Xtag:A0010", "-Xtag:A0011"};
    for (size_t i = 0; i < 3; ++i) {
        std::vector<std::string> words = words_of(lines[i]);
        ASSERT_GE(words.size(), 3u);
        EXPECT_EQ(words[1], "-X");
        EXPECT_EQ(words[2], "label");
        EXPECT_EQ(words[words.size() - 2], cookie_word(drv)) << lines[i];
        EXPECT_EQ(words.back(), tags[i]) << lines[i];
    }
    for (int slot : {2, 3, 4})
        EXPECT_TRUE(slot_full(drv, slot)) << slot;
    for (const char *tag : {"A0009", "A0010", "A0011"}) {
        qdb_item_value v{};
        std::snprintf(v.text, sizeof v.text, "%s", tag);
        int32_t oid = 0;
        int created = 0;
        EXPECT_TRUE(qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_TAG, &v, QDB_FIND_SKIP_DELETED,
                                     &oid, &created, &err))
            << tag << std::hex << " 0x" << err << "\n"
            << terminal();
        EXPECT_NE(oid, 0) << tag;
    }
}

// A volume of media family FAM1 (scratch pool 42) in slot 11, and the real
// kdtar.
class LibraryUnlabelling : public kd_test::LibraryCommands
{
  protected:
    void before_robot() override
    {
        int err = 0;
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_TRUE(qmf__local_setup(&err)) << err;
        create_object<qmf_family>(
            QOB_TYPE_FAMILY, "FAM1", [](qmf_family *f) { f->scratch_pool = 42; }, nullptr);
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), 32, "SCR001");
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), 32, "SCR001");
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), 25, "FAM1");
        ASSERT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        LibraryCommands::TearDown();
        qmf__local_teardown(&err);
        qmf__term();
    }
    std::string slots() const override { return cartridge(11, "SCR001"); }
    std::string kdtar_program() const override { return KDTAR_PROGRAM; }
};

// Unlabelling a volume gives its slot the scratch pool of its family.
TEST_F(LibraryUnlabelling, TheSlotTakesTheFamilysScratchPool)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    int err = 0;
    const int noisy_mode = 3; // the client's own mode: messages per tape
    ASSERT_TRUE(qlm__set_mode(drv, noisy_mode, 1, &err));
    size_t before = robot.output().size();
    EXPECT_TRUE(rlm__command(drv, "unlabelvol 11", &err)) << std::hex << err;
    EXPECT_NE(terminal().find("3:Unlabeling tape in 11...\n"), std::string::npos) << terminal();
    EXPECT_EQ(terminal().find("trouble"), std::string::npos) << terminal();
    ASSERT_EQ(kdtar_lines().size(), 1u) << service.output();
    EXPECT_EQ(words_of(kdtar_lines()[0])[2], "unlabel");
    // The last requests: the unload back to slot 11, then the scratch pool.
    std::string served = robot.output().substr(before);
    size_t unload = served.rfind("\n23 0x0\n");
    ASSERT_NE(unload, std::string::npos) << served;
    EXPECT_NE(served.find("\n21 0x0\n", unload), std::string::npos) << served;
    EXPECT_TRUE(slot_full(drv, 11));
}

// Ports 1, 3 and 5 hold tapes P0001, P0003 and P0005; every slot is full
// but 4 and 9.
class LibraryPorts : public kd_test::LibraryCommands
{
  protected:
    std::string slots() const override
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

TEST_F(LibraryPorts, ImportFillsTheVacantSlotsInOrder)
{
    int lib = open_library_session();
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
    EXPECT_STREQ(slot_state(lib, 4).barcode, "P0001");
    EXPECT_STREQ(slot_state(lib, 9).barcode, "P0003");
    EXPECT_TRUE(port_state(lib, 1).flags & LM_ES_VACANT);
    EXPECT_TRUE(port_state(lib, 3).flags & LM_ES_VACANT);
    EXPECT_FALSE(port_state(lib, 5).flags & LM_ES_VACANT);

    // Export takes a slot's tape to the first vacant port.
    EXPECT_TRUE(rlm__command(lib, "exportvol 4", &err)) << std::hex << err;
    EXPECT_FALSE(slot_full(lib, 4));
    EXPECT_FALSE(port_state(lib, 1).flags & LM_ES_VACANT);
    EXPECT_FALSE(rlm__command(lib, "exportvol -v NOSUCH", &err));
    EXPECT_EQ(err, LM_ERR_VOLUME_NOT_FOUND);
    EXPECT_TRUE(rlm__command(lib, "exportvol 5-7", &err)) << std::hex << err;
    EXPECT_FALSE(rlm__command(lib, "exportvol 8", &err));
    EXPECT_EQ(err, QLM_ERR_OUT_OF_IEE);
    EXPECT_TRUE(slot_full(lib, 8));
}

// Identifying imports go through the session's drive; kdtar's failure to
// report does not stop them.
TEST_F(LibraryPorts, IdentifyingImportsPassThroughTheDrive)
{
    int drv = open_drive_session();
    ASSERT_GE(drv, 0);
    int err = 0;
    EXPECT_TRUE(rlm__import(drv, RLM_IMPORT_IDENTIFY, "iee1", nullptr, 0, 0, &err))
        << std::hex << err;
    EXPECT_TRUE(rlm__import(drv, RLM_IMPORT_READ_LABELS, "3", nullptr, 0, 0, &err))
        << std::hex << err;
    EXPECT_STREQ(slot_state(drv, 4).barcode, "P0001");
    EXPECT_STREQ(slot_state(drv, 9).barcode, "P0003");
    std::vector<std::string> lines = kdtar_lines();
    ASSERT_EQ(lines.size(), 1u) << service.output();
    EXPECT_EQ(words_of(lines[0])[1], "-zz");
    EXPECT_FALSE(rlm__import(drv, RLM_IMPORT_UNLABELED, "5", nullptr, 0, 0, &err));
    EXPECT_EQ(err, QLM_ERR_OUT_OF_SE);
}

// A barcoded volume the catalog knows, whose duplication policy still
// wants copies, in slot 11.
class LibraryDuplicated : public kd_test::LibraryCommands
{
  protected:
    void before_robot() override
    {
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), 32, "DUP001");
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), 32, "DUP001");
        std::memset(r.data() + 344, 0x5a, 16); // a duplication policy
        int err = 0;
        ASSERT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        std::memcpy(&oid, r.data(), sizeof oid);
        library->location.time_low = 0x10ca7e;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err)) << err;
    }
    std::string slots() const override { return cartridge(11, "DUP001"); }
    int32_t oid = 0;
};

// After an inventory the catalog has each volume of a slot in the library.
TEST_F(LibraryDuplicated, AnInventoryPutsTheVolumesInTheLibrary)
{
    int lib = open_library_session();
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

TEST_F(LibraryDuplicated, AVolumeDueForCopiesStaysUnlessForced)
{
    int lib = open_library_session();
    ASSERT_GE(lib, 0);
    int err = 0;
    ASSERT_NE(slot_state(lib, 11).u.oid, 0u) << robot.output();
    EXPECT_FALSE(rlm__command(lib, "exportvol -b DUP001", &err));
    EXPECT_EQ(err, QDB_ERR_NEEDS_DUPLICATION) << std::hex << err;
    EXPECT_TRUE(slot_full(lib, 11));
    EXPECT_TRUE(rlm__command(lib, "exportvol --force 11", &err)) << std::hex << err;
    EXPECT_FALSE(slot_full(lib, 11));
    EXPECT_FALSE(port_state(lib, 1).flags & LM_ES_VACANT);
}

} // namespace
