// The library volume operations that run the real kdtar, against the test
// robot daemon on a virtual library: labelling counts the tag up from tape
// to tape, unlabelling gives the slot its family's scratch pool. The other
// volume operations are tested against the real robot daemon
// (programs/kdrobotd/tests).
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

} // namespace
