// Labelling through the library commands with the real kdtar, against the
// test robot daemon on a virtual library: the tag is counted up from tape
// to tape. Against the real robot daemon kdtar stops at the first barcoded
// tape with "not allowed to change volume tag from "VT0002" to "A0009"",
// the barcode already standing as its tag; the test stays here until that
// is settled. The other volume operations are tested against the real
// robot daemon (programs/kdrobotd/tests).
#include "core/media/tests/library_commands_fixture.h"

#include "core/config/configuration.h"
#include "core/util/utilities.h"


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

} // namespace
