/*
 * Checks class objects along four paths: the words and abbreviations for their access levels,
 * records read from admin files into the local cache, selection through qob__enum, and the packed
 * byte form with its round trip. The fixture-based tests share one pattern: a record is written or
 * created, the object layer is called, and the result is compared with values worked out by hand.
 * Errors come back through an err argument beside a zero return. The last test works without the
 * fixture because it has to control which setup call claims the class type first.
 */
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd_test::Objects;

// Browse words may be shortened, but not without limit: "not", "na" and "none" are accepted while
// "no" is refused, and "pe" and "pr" are needed to tell permitted from privileged. Matching
// respects case, so "None" fails, and extra letters after a full word fail too.
TEST(ClassLevels, WordsAndAbbreviations)
{
    struct Case {
        bool browse;
        const char *text;
        int level; // -1: no match
    } cases[] = {
        {true, "no", -1},   {true, "p", -1},     {true, "not", QCL_BROWSE_NOTDENIED},
        {true, "na", QCL_BROWSE_NAMED},          {true, "none", QCL_BROWSE_NONE},
        {true, "pe", QCL_BROWSE_PERMITTED},      {true, "pr", QCL_BROWSE_PRIVILEGED},
        {true, "None", -1}, {true, "nonexx", -1}, {false, "al", -1},
        {false, "all", QCL_ACCESS_ALL},          {false, "classes", -1},
        {false, "own", QCL_ACCESS_OWNER},
    };
    for (const Case &c : cases) {
        int level = -1;
        int ok = c.browse ? qcl__decode_browse_rights(c.text, &level)
                          : qcl__decode_access_rights(c.text, &level);
        // The decoder's result is reduced to true or false and compared with whether the table
        // expects a match. The level itself is compared for matches alone, so a refused word makes
        // no promise about it.
        EXPECT_EQ(ok != 0, c.level >= 0) << c.text;
        if (c.level >= 0) {
            EXPECT_EQ(level, c.level) << c.text;
        }
    }
    // The encoders return text placed in the caller's buffer, which is reused here, so each result
    // has to be checked before the next call. A value without a word becomes UNKNOWN with its
    // number.
    char buf[QCL_LEVEL_TEXT_SIZE];
    EXPECT_STREQ(qcl__encode_browse_rights(7, buf), "UNKNOWN(7)");
    EXPECT_STREQ(qcl__encode_browse_rights(QCL_BROWSE_NOTDENIED, buf), "notdenied");
    EXPECT_STREQ(qcl__encode_access_rights(QCL_ACCESS_CLASS, buf), "class");
}

// Rights are read as a number only in hexadecimal notation: 0xFF gives 255 and 0X10 gives 16,
// while a plain 255 loads as 0 without an error.
TEST_F(Objects, RightsLines)
{
    struct Case {
        const char *name, *line;
        uint32_t rights;
    } cases[] = {
        {"Decimal", "rights:         255", 0},
        {"Hex", "rights:         0xFF", 255},
        {"HexUpper", "rights:         0X10", 16},
    };
    // The counter supplies the last digit of the uuid, so the three records get different
    // identities ending in 0, 1 and 2.
    int n = 0;
    for (const Case &c : cases)
        write_admin(class_path(c.name), std::string("name:           ") + c.name +
                                            "\nuuid:           0a0b0c0d-1111-2222-3333-44445555666" +
                                            std::to_string(n++) + "\n" + c.line +
                                            "\nbrowse rights:  perm\nfile system rights:  bogus\n");
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err));
    for (const Case &c : cases) {
        auto *cls = reinterpret_cast<qcl_class *>(qob__local_find_name(QOB_TYPE_CLASS, c.name));
        ASSERT_NE(cls, nullptr) << c.name;
        EXPECT_EQ(cls->rights, c.rights) << c.name;
        // The file says "perm", so abbreviations work in records as well. The unknown word "bogus"
        // leaves the file system level at none and does not make the load fail.
        EXPECT_EQ(cls->browse, QCL_BROWSE_PERMITTED);
        EXPECT_EQ(cls->file_system, QCL_ACCESS_NONE);
        EXPECT_EQ(cls->header.kept, nullptr);
    }
}

TEST_F(Objects, SelectionByRights)
{
    // Both rights in the selection must be present, and further ones do no harm: Zeta has a third
    // right and still matches, while Mid and Mail each lack one of the two.
    create_class("Zeta", QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILINPUT | QCL_RIGHT_LISTCONFIG);
    create_class("Alpha", QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILINPUT);
    create_class("Mid", QCL_RIGHT_MODCONFIG);
    create_class("Mail", QCL_RIGHT_MAILINPUT);
    qob_object_list *list = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__enum(QOB_TYPE_CLASS, "right mod_config right mail_inp_req", QOB_ENUM_SORT,
                          &list, &err))
        << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[0].name, "Alpha");
    EXPECT_STREQ(list->entries[1].name, "Zeta");
    EXPECT_EQ(list->entries[0].code, 0);
    EXPECT_EQ(uu__compare(&list->entries[0].uuid,
                          &qob__local_find_name(QOB_TYPE_CLASS, "Alpha")->uuid),
              0);
    qob__free_object_list(list);

    // A null selection accepts the four classes, and without the sort flag they come in cache
    // order.
    ASSERT_TRUE(qob__enum(QOB_TYPE_CLASS, nullptr, 0, &list, &err));
    EXPECT_EQ(list->count, 4);
    EXPECT_STREQ(list->entries[0].name, "Mail"); // cache order: newest first
    qob__free_object_list(list);

    // The bad selections are a misspelt right, a right without its operand and an unknown keyword.
    // The list is set to null before each call, so the last check shows that a refused selection
    // hands out no list to free.
    for (const char *bad : {"right modconfig", "right", "left mod_config"}) {
        list = nullptr;
        EXPECT_FALSE(qob__enum(QOB_TYPE_CLASS, bad, 0, &list, &err)) << bad;
        EXPECT_EQ(err, QCL_ERR_BAD_SELECTION) << bad;
        EXPECT_EQ(list, nullptr);
    }
}

// The 44 bytes are a 24-byte header, the name "abc" with its NUL at 24 to 27, and 16 field bytes
// from 28. The header holds the packing version at 0, the type at 1, the uuid at 4 and two offsets
// at 20 and 22.
TEST_F(Objects, PackedClasses)
{
    qob_object *abc = create_class("abc", QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILREKEY);
    reinterpret_cast<qcl_class *>(abc)->browse = QCL_BROWSE_NAMED;
    unsigned char buf[256];
    int used = 0, err = 0;
    ASSERT_TRUE(qob__pack(abc, buf, sizeof buf, &used, QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
    ASSERT_EQ(used, 44);
    EXPECT_EQ(buf[0], QOB_PACKING_VERSION);
    EXPECT_EQ(buf[1], QOB_TYPE_CLASS);
    // Both offsets are 16-bit values with the high byte first, counted from the start of the
    // buffer.
    EXPECT_EQ((buf[20] << 8) | buf[21], 24);
    EXPECT_EQ((buf[22] << 8) | buf[23], 28);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 24)), "abc");
    EXPECT_EQ(buf[28], QCL_FORMAT_VERSION);
    EXPECT_EQ(buf[29], QCL_BROWSE_NAMED);
    uint32_t rights;
    // The rights are copied out because a byte buffer need not be aligned for a 32-bit read, then
    // converted from network order.
    std::memcpy(&rights, buf + 32, 4);
    EXPECT_EQ(ntohl(rights), static_cast<uint32_t>(QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILREKEY));
    uu_uuid net;
    uu__to_network(&abc->uuid, &net);
    EXPECT_EQ(std::memcmp(buf + 4, &net, 16), 0);

    qob_object *back = nullptr;
    int pv = 0, fv = 0;
    ASSERT_TRUE(qob__unpack(&back, buf, used, &pv, &fv, &err)) << err;
    EXPECT_STREQ(back->name, "abc");
    EXPECT_EQ(uu__compare(&back->uuid, &abc->uuid), 0);
    EXPECT_EQ(reinterpret_cast<qcl_class *>(back)->rights,
              static_cast<uint32_t>(QCL_RIGHT_MODCONFIG | QCL_RIGHT_MAILREKEY));
    EXPECT_EQ(fv, QCL_FORMAT_VERSION);
    qob__free(back);

    // One byte less leaves 15 field bytes, and a length of 20 ends before the two offsets. A
    // packing version above the known one gets a different error from version 0, so callers can
    // tell newer data from bad data.
    struct Case {
        int length;
        unsigned char first;
        int err;
    } cases[] = {
        {used - 1, QOB_PACKING_VERSION, QOB_ERR_TOO_FEW_BYTES}, // 15 field bytes
        {used, 2, QOB_ERR_HEADER_TOO_NEW},
        {used, 0, QOB_ERR_BAD_VERSION},
        {20, QOB_PACKING_VERSION, QOB_ERR_TOO_FEW_BYTES},
    };
    for (const Case &c : cases) {
        unsigned char copy[256];
        std::memcpy(copy, buf, sizeof copy);
        copy[0] = c.first;
        back = nullptr;
        EXPECT_FALSE(qob__unpack(&back, copy, c.length, &pv, &fv, &err)) << c.length;
        EXPECT_EQ(err, c.err) << c.length;
        EXPECT_EQ(back, nullptr);
    }
    // The record needs 44 bytes, so 43 is the largest size that must be refused.
    EXPECT_FALSE(qob__pack(abc, buf, 43, &used, QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
    EXPECT_FALSE(qob__pack(abc, buf, sizeof buf, &used, QOB_PACKING_VERSION, 3, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);
    EXPECT_FALSE(qob__pack(abc, buf, sizeof buf, &used, 2, QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);

    // No name: name offset 0, fields at 24. A class cannot tell its size.
    qob_object *unnamed = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, nullptr, &unnamed, &err));
    ASSERT_TRUE(qob__pack(unnamed, buf, sizeof buf, &used, QOB_PACKING_VERSION, QOB_VERSION_ANY,
                          &err));
    EXPECT_EQ(used, 40);
    EXPECT_EQ((buf[20] << 8) | buf[21], 0);
    EXPECT_EQ((buf[22] << 8) | buf[23], 24);
    // Starting from -1 shows that the call really stores 0. A caller cannot use that 0 to allocate
    // a buffer, since the same object packs to 40 bytes.
    int size = -1;
    ASSERT_TRUE(qob__get_size(unnamed, &size, QOB_PACKING_VERSION, QOB_VERSION_ANY, &err));
    EXPECT_EQ(size, 0);
    qob__free(unnamed);
}

// The class type accepts one registration at a time, so local setup fails while the remote one is
// in force. The remote registration is withdrawn before qcl__term.
TEST(ClassSetup, RemoteAndLocalExcludeEachOther)
{
    ASSERT_EQ(qcl__init(), QCL_VERSION);
    int err = 0;
    ASSERT_TRUE(qcl__rpc_setup(&err));
    EXPECT_FALSE(qcl__local_setup(&err));
    EXPECT_EQ(err, QOB_ERR_ALREADY_REGISTERED);
    // Remote registrations have no cache: the local operations refuse them.
    qob_object *request = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "x", &request, &err));
    qob_object *made = nullptr;
    EXPECT_FALSE(qob__local_create(request, &made, &err));
    EXPECT_EQ(err, QOB_ERR_NOT_REGISTERED);
    qob__free(request);
    ASSERT_TRUE(qcl__rpc_teardown(&err));
    qcl__term();
}

} // namespace
