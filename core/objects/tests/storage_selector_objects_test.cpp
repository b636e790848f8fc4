/*
 * Takes selector objects through the local object store and checks the names they get by default,
 * the text of their files, their packed bytes and how a selection string picks among them. A
 * selector starts as a shell that a callback fills, and the tests then work on the cached object
 * that create returns. The file and packing tests go out and back and compare, then feed in
 * altered input with the result expected for it. The selection test stores three selectors whose
 * rules overlap, and its expected lists hold just for that set.
 */
#include "core/objects/host_objects.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

// Fixed uuids for which no test here makes an object. Lists can hold them and "hostuuid" can ask
// for one without a host being looked up by name.
const char kSelectorHost[] = "0a0b0c0d-0000-0000-0000-0000000000a1";
const char kSelectorDrive[] = "0a0b0c0d-0000-0000-0000-0000000000d1";

class Selectors : public kd_test::TypedObjects
{
  protected:
    void SetUp() override
    {
        TypedObjects::SetUp();
        type_dir = "ssel";
        type = QOB_TYPE_SSEL;
        // The host type is started beside the selectors because the selection test creates a host
        // and "host filer" has to be turned into that host's uuid.
        start_types({{roc__init, ROC_VERSION, roc__local_setup, roc__local_teardown, roc__term},
                     {qho__init, QHO_VERSION, qho__local_setup, qho__local_teardown, qho__term}});
    }
    // The cast relies on a selector beginning with its qob_object header.
    static roc_selector *ssel(qob_object *o) { return reinterpret_cast<roc_selector *>(o); }

    // Without err a store error fails the test at once. A test that expects a refusal passes err
    // and checks the code itself, as Names does with "-x".
    static roc_selector *create(const std::string &name,
                                const std::function<void(roc_selector *)> &fill = nullptr,
                                int *err = nullptr)
    {
        return create_object<roc_selector>(QOB_TYPE_SSEL, name, fill, err);
    }

    // The assertion returns from this helper alone, so after a failed add the caller goes on with
    // a shorter list and the test is marked failed. Repeated uuids are accepted here, which
    // Packing needs to add one drive 255 times.
    static void add(uu_list **list, const uu_uuid &u)
    {
        int err = 0;
        ASSERT_TRUE(uu__add_to_uuid_list(list, &u, 0, &err));
    }

    static void add(tx_text_list **list, const char *text)
    {
        int err = 0;
        ASSERT_TRUE(tx__add_to_text_list(list, text, 0, &err));
    }

    // The names and scores roc__find_match gives in mode, "name:score".
    static std::vector<std::string> found(const std::string &selection, int mode, int *err_out)
    {
        roc_match_list *list = nullptr;
        int err = 0;
        int ok = roc__find_match(selection.c_str(), mode, &list, &err);
        *err_out = err;
        // The return value and the error code must agree. Finding nothing is a success with err 0
        // and an empty result, as "content autobackup" shows.
        EXPECT_EQ(ok != 0, err == 0) << selection;
        std::vector<std::string> names;
        for (uint32_t i = 0; list != nullptr && i < list->count; i++) {
            // The name is copied before the selector is released. The caller owns every selector
            // in the list as well as the list, so the entries go first and the list last.
            names.push_back(std::string(list->entries[i].selector->header.name) + ":" +
                            std::to_string(list->entries[i].score));
            qob__free(&list->entries[i].selector->header);
        }
        if (list != nullptr) mm__free(ROC_MATCH_LIST_TAG, list);
        return names;
    }
};

TEST_F(Selectors, Names)
{
    EXPECT_STREQ(create("")->header.name, "New-Wconf");
    // The first unnamed selector is still stored, so the default name is taken and the second one
    // gets a number.
    EXPECT_STREQ(create("")->header.name, "New-Wconf-1");
    int err = 0;
    EXPECT_EQ(create("-x", nullptr, &err), nullptr);
    EXPECT_EQ(err, ROC_ERR_INVALID_NAME);
}

TEST_F(Selectors, FileRoundTrip)
{
    create("nightly", [](roc_selector *s) {
        s->flags = ROC_FLAG_ANY_DBID;
        s->contents = ROC_CONTENT_FULL | ROC_CONTENT_INCREMENTAL;
        s->copy_number = 2;
        s->kdnenc = 0x10;
        add(&s->db_names, "TRVDB");
        add(&s->db_ids, "1234");
        add(&s->hosts, uuid(kSelectorHost));
        add(&s->restrictions, uuid(kSelectorHost));
        add(&s->restrictions, uuid(kSelectorDrive));
        std::strcpy(s->family, "Weekly");
        s->wait_count = 30;
        s->wait_unit = CVU_UNIT_MINUTE;
    });
    std::vector<std::string> written = {
        "flags:          0x2",
        "contents:       0x6",
        "copy number:    2",
        "kdnenc:         0x10",
        "database:       TRVDB",
        "database id:    1234",
        std::string("host:           ") + kSelectorHost,
        std::string("restriction:    ") + kSelectorHost,
        std::string("restriction:    ") + kSelectorDrive,
        "media family:   Weekly",
        "wait time:      30 minutes",
    };
    EXPECT_EQ(body_lines("nightly"), written);
    // Emptying the cache and loading it again makes the checks below depend on the file reader,
    // not on the object that was still in memory.
    qob__local_flush(QOB_TYPE_SSEL);
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_SSEL, &err)) << std::hex << err;
    ASSERT_NE(cached("nightly"), nullptr);
    EXPECT_EQ(body_lines("nightly"), written);
    EXPECT_EQ(ssel(cached("nightly"))->wait_unit, uint32_t(CVU_UNIT_MINUTE));

    // A family of 24 characters fits, while one of 25 leaves the field empty instead of being cut.
    // Hosts and database names must not repeat, but restrictions may. Values that cannot be used
    // leave their fields at 0 without an error, and a line with an unknown key is kept with the
    // object.
    const std::vector<kd_test::ReadCase<roc_selector>> cases = {
        {"media family:   " + std::string(25, 'f') + "\n", 0,
         [](const roc_selector *s) { EXPECT_STREQ(s->family, ""); }},
        {"media family:   " + std::string(24, 'f') + "\n", 0,
         [](const roc_selector *s) { EXPECT_EQ(std::strlen(s->family), 24u); }},
        {std::string("host:           ") + kSelectorHost + "\nhost:           " + kSelectorHost +
             "\n",
         UU_ERR_DUPLICATE, nullptr},
        {"host:           nonsense\n", UU_ERR_INVALID_STRING, nullptr},
        {std::string("restriction:    ") + kSelectorHost + "\nrestriction:    " + kSelectorHost +
             "\n",
         0, [](const roc_selector *s) { EXPECT_EQ(s->restrictions->count, 2); }},
        {"database:       A\ndatabase:       A\n", TX_ERR_DUPLICATE, nullptr},
        {"copy number:    x\nwait time:      soon\ncontents:       3\n", 0,
         [](const roc_selector *s) {
             EXPECT_EQ(s->copy_number, 0);
             EXPECT_EQ(s->wait_unit, 0u);
             EXPECT_EQ(s->contents, 0);
         }},
        {"colour:         blue\n", 0,
         [](const roc_selector *s) { EXPECT_NE(s->header.kept, nullptr); }},
    };
    expect_reads(cases, "s", 1);
}

TEST_F(Selectors, Packing)
{
    roc_selector *s = create("packed", [](roc_selector *r) {
        r->flags = 1;
        r->contents = 8;
        r->copy_number = 3;
        r->kdnenc = 0x21;
        r->wait_unit = CVU_UNIT_HOUR;
        // 70000 does not fit 16 bits, so a count packed too narrowly would come back as 4464.
        r->wait_count = 70000;
        std::strcpy(r->family, "Weekly");
        add(&r->hosts, uuid(kSelectorHost));
        add(&r->restrictions, uuid(kSelectorHost));
        add(&r->db_names, "db1");
        add(&r->db_ids, "id1");
    });
    std::vector<unsigned char> f = fields_of(&s->header);
    // 32 is two uuids of 16 bytes, one host and one restriction, and 8 is "db1" and "id1" with
    // their NULs. The strings start at 76, so the fixed part is 44 bytes and the whole is 84.
    ASSERT_EQ(f.size(), size_t(ROC_PACKED_FIXED + 32 + 8));
    EXPECT_EQ(f[10], 0x21);
    EXPECT_STREQ(reinterpret_cast<const char *>(&f[16]), "Weekly");
    // The length is given because the text holds NULs, at which a plain C string would end.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[76]), 8), std::string("db1\0id1\0", 8));
    qob_object *back = nullptr;
    ASSERT_EQ(unpack_fields(f, &back), 0);
    roc_selector *b = ssel(back);
    EXPECT_EQ(b->flags, 1);
    EXPECT_EQ(b->contents, 8);
    EXPECT_EQ(b->copy_number, 3);
    EXPECT_EQ(b->wait_count, 70000u);
    EXPECT_EQ(b->wait_unit, uint32_t(CVU_UNIT_HOUR));
    EXPECT_STREQ(b->family, "Weekly");
    EXPECT_TRUE(uu__equiv_uuid_list(b->hosts, s->hosts));
    EXPECT_TRUE(uu__equiv_uuid_list(b->restrictions, s->restrictions));
    EXPECT_TRUE(tx__equiv_text_list(b->db_names, s->db_names));
    EXPECT_TRUE(tx__equiv_text_list(b->db_ids, s->db_ids));
    qob__free(back);

    // Bytes 6 to 9 count names, ids, hosts and restrictions. Moving a count from one list to its
    // neighbour keeps the total length right, so the same bytes are read differently: with 2 names
    // and 0 ids, "id1" becomes a second name. Writing "db" at 80 turns it into "db1", now a
    // duplicate.
    const std::vector<kd_test::UnpackCase> cases = {
        {"one byte more", [](auto &v) { v.push_back(0); }, QOB_ERR_TOO_MANY_BYTES},
        {"restrictions raised", [](auto &v) { v[9]++; }, QOB_ERR_TOO_FEW_BYTES},
        {"names raised", [](auto &v) { v[6]++; }, QOB_ERR_TOO_FEW_BYTES},
        {"last id without its NUL", [](auto &v) { v.pop_back(); }, QOB_ERR_TOO_FEW_BYTES},
        {"cut into the fixed part", [](auto &v) { v.resize(43); }, QOB_ERR_TOO_FEW_BYTES},
        {"version 2", [](auto &v) { v[0] = 2; }, QOB_ERR_BAD_VERSION},
        {"a host twice", [](auto &v) { v[8] = 2, v[9] = 0; }, UU_ERR_DUPLICATE},
        {"an id that is a name too", [](auto &v) { v[6] = 2, v[7] = 0; }, 0},
        {"names twice", [](auto &v) { v[6] = 2, v[7] = 0, v[80] = 'd', v[81] = 'b'; },
         TX_ERR_DUPLICATE},
    };
    expect_unpacks(f, cases);

    int err = 0;
    // With the one already there this makes 256 restrictions, one more than a count byte can hold
    // and 4096 bytes of uuids.
    for (int i = 0; i < 255; i++)
        add(&s->restrictions, uuid(kSelectorDrive));
    fields_of(&s->header, &err);
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Selectors, SelectionAndBestMatch)
{
    qob_object *filer = create_object<qob_object>(QOB_TYPE_HOST, "filer", nullptr, nullptr);
    ASSERT_NE(filer, nullptr);
    // The uuid is taken from the created host, since filer-only must list the one that "host
    // filer" resolves to.
    uu_uuid filer_uuid = filer->uuid;
    create("any-host", [](roc_selector *s) {
        s->flags = ROC_FLAG_ANY_HOST | ROC_FLAG_ANY_DBNAME;
        s->contents = ROC_CONTENT_FULL;
    });
    create("filer-only", [&](roc_selector *s) {
        s->contents = ROC_CONTENT_FULL | ROC_CONTENT_ARCHIVELOG;
        add(&s->hosts, filer_uuid);
        add(&s->db_names, "TRVDB");
    });
    create("by-id", [&](roc_selector *s) {
        s->flags = ROC_FLAG_ANY_HOST | ROC_FLAG_ANY_DBNAME;
        s->contents = ROC_CONTENT_FULL;
        s->copy_number = 2;
        add(&s->db_ids, "42");
    });
    // A copy number of 0 in a selector accepts whatever is asked, so "copynumber 3" drops by-id
    // alone, which has 2. Database names compare with case: "trvdb" misses filer-only. With two
    // content words, filer-only still matches although it lacks autobackup. any-host has neither
    // an id nor the any-id flag, so "dbid 42" leaves it out.
    const std::vector<kd_test::SelectionCase> cases = {
        {"content FULL", {"any-host", "by-id", "filer-only"}, 0},
        {"content archivelog", {"filer-only"}, 0},
        {"content archivelog content autobackup", {"filer-only"}, 0},
        {"host filer dbname TRVDB", {"any-host", "by-id", "filer-only"}, 0},
        {"hostuuid " + std::string(kSelectorHost), {"any-host", "by-id"}, 0},
        {"copynumber 2", {"any-host", "by-id", "filer-only"}, 0},
        {"copynumber 3", {"any-host", "filer-only"}, 0},
        {"dbid 42", {"by-id"}, 0},
        {"dbname trvdb", {"any-host", "by-id"}, 0},
        {"averyveryverylongkeywordofthirtytwo dbid 42", {"by-id"}, 0},
        {"content", {"any-host", "by-id", "filer-only"}, 0},
        {"content bogus", {}, ROC_ERR_BAD_SELECTION},
        {"copynumber two", {}, ROC_ERR_BAD_SELECTION},
        {"dbname " + std::string(ROC_DBNAME_MAX + 1, 'd'), {}, ROC_ERR_BAD_SELECTION},
        {"dbid " + std::string(ROC_DBID_MAX + 1, 'i'), {}, ROC_ERR_BAD_SELECTION},
        {"colour red", {}, ROC_ERR_BAD_SELECTION},
        {"hostuuid nonsense", {}, UU_ERR_INVALID_STRING},
        {"host nosuch", {}, QOB_ERR_NAME_NOT_FOUND},
    };
    expect_selections(cases);

    // Scores: the host named outranks any host; the database id outranks
    // the name and the host together.
    int err = 0;
    // Mode 0 gives one selector and reports 0 as its score, though mode 3 ranks the same selector
    // at 6.
    EXPECT_EQ(found("content full host filer", 0, &err), std::vector<std::string>{"filer-only:0"});
    // The scores fit 1 for the copy number, 2 for the contents, 4 for a listed host, 8 for a
    // listed database name and 16 for a database id, with nothing for an "any" flag. Here
    // filer-only has 2 + 4 = 6; with host, name and copy number it has 4 + 8 + 1 = 13. An id's 16
    // exceeds the 12 of host and name together.
    EXPECT_EQ(found("content full host filer", 3, &err),
              (std::vector<std::string>{"filer-only:6", "any-host:2", "by-id:2"}));
    EXPECT_EQ(found("host filer dbname TRVDB dbid 42", 3, &err),
              (std::vector<std::string>{"by-id:16"}));
    EXPECT_EQ(found("host filer dbname TRVDB copynumber 2", 3, &err),
              (std::vector<std::string>{"filer-only:13", "any-host:1", "by-id:1"}));
    EXPECT_EQ(found("content autobackup", 0, &err), std::vector<std::string>{});
    EXPECT_EQ(err, 0);
    found("content bogus", 0, &err);
    EXPECT_EQ(err, ROC_ERR_BAD_SELECTION);

    // Equal scores: the first in enumeration order, or by name in mode 3.
    qob_object_list *order = nullptr;
    // The enumeration order is asked for instead of assumed. "dbname X" matches any-host and by-id
    // through their any-name flag, both scoring 0, so order alone decides.
    ASSERT_TRUE(qob__enum(QOB_TYPE_SSEL, "dbname X", 0, &order, &err));
    ASSERT_NE(order, nullptr);
    ASSERT_EQ(order->count, 2);
    // The names are copied because the list is freed before they are compared.
    std::string first = order->entries[0].name, second = order->entries[1].name;
    qob__free_object_list(order);
    EXPECT_EQ(found("dbname X", 0, &err), std::vector<std::string>{first + ":0"});
    EXPECT_EQ(found("dbname X", 2, &err), (std::vector<std::string>{first + ":0", second + ":0"}));
    EXPECT_EQ(found("dbname X", 3, &err), (std::vector<std::string>{"any-host:0", "by-id:0"}));
}

} // namespace
