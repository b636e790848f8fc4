/*
 * Drives schedule objects end to end through the public calls: build one in memory, let it be
 * written to its file, then read it back or pack and unpack it, and compare. The fixture brings up
 * schedules, locations and families together, since schedules refer to objects of the other two
 * types. Reading back depends on order: a test first fetches its own copy, then flushes the cache
 * and reloads, so the comparison is with parsed file text. The later tests check selection,
 * dataset references and damaged packed bytes, the last with a fixed random seed so that a failing
 * round can be repeated.
 */
#include "core/jobs/schedule_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

// Fixture whose helpers share the base fixture's admin directory. Objects returned by create are
// not freed by the tests, while those from qob__fetch_by_name and qob__unpack are.
class Schedules : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        // The base set-up runs first and its teardown last, so the three modules live wholly
        // inside its lifetime.
        Objects::SetUp();
        int err = 0;
        // All three modules are initialised before the first local set-up runs. Each init returns
        // the version it implements, and a mismatch with the header stops the test here.
        ASSERT_EQ(qsk__init(), QSK_VERSION);
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        ASSERT_TRUE(qsk__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qmf__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        // Modules end in the reverse of the order they were initialised in.
        qmf__term();
        qlo__term();
        qsk__term();
        Objects::TearDown();
    }

    std::string schedule_path(const std::string &name) const { return admin + "/config/schedule/" + name; }

    // An empty fill leaves the new object with its defaults. Tests that expect a refusal pass
    // err_out and look at the code instead of the pointer.
    static qsk_schedule *create(const std::string &name, const std::function<void(qsk_schedule *)> &fill,
                                int *err_out = nullptr)
    {
        return create_object<qsk_schedule>(QOB_TYPE_SCHEDULE, name, fill, err_out);
    }

    // Parses one item and links it at the end of the list, so items keep the order in which a test
    // adds them. The schedule holds the item from then on. A failed ASSERT only leaves this
    // helper: the list stays as it was and the calling test goes on.
    static void add_item(qsk_schedule *s, const char *text)
    {
        qsk_item *i = nullptr;
        int err = 0;
        ASSERT_TRUE(qsk__parse_item(text, QSK_PARSE_ALL, &i, nullptr, 0, &err)) << text;
        // With an empty list the tail is null and the item becomes the head. The tail must move in
        // both cases, or the next call would overwrite a link and lose an item.
        if (s->items_tail != nullptr) s->items_tail->next = i;
        else s->items = i;
        s->items_tail = i;
    }

    // The schedule read again from its file into a fresh cache.
    static qsk_schedule *reread(const std::string &name)
    {
        // Without the flush the lookup below could return the object still in memory, and the
        // comparison would say nothing about the file.
        qob__local_flush(QOB_TYPE_SCHEDULE);
        int err = 0;
        EXPECT_TRUE(qob__local_load_cache(QOB_TYPE_SCHEDULE, &err)) << std::hex << err;
        // Gives null when the object did not load. expect_same checks its second argument for
        // that, so callers can pass this result straight on.
        return reinterpret_cast<qsk_schedule *>(qob__local_find_name(QOB_TYPE_SCHEDULE, name.c_str()));
    }

    // Compares the fields and lists of two schedules, but not their headers. The second may be
    // null, which ends the comparison with a failure.
    static void expect_same(const qsk_schedule *a, const qsk_schedule *b)
    {
        // In the calls below, reread runs as an argument, before this body. Lines printed during
        // loading are therefore already captured, and reporting them ahead of the null check shows
        // why a load failed.
        for (const kd_test::OutputLine &l : kd_test::output())
            ADD_FAILURE() << l.text;
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->type, b->type);
        EXPECT_EQ(a->flags, b->flags);
        EXPECT_EQ(a->priority, b->priority);
        EXPECT_EQ(a->encryption, b->encryption);
        EXPECT_TRUE(tx__equiv_text_list(a->datasets, b->datasets));
        EXPECT_TRUE(tx__equiv_text_list(a->comments, b->comments));
        EXPECT_TRUE(tx__equiv_text_list(a->locations, b->locations));
        EXPECT_TRUE(tx__equiv_text_list(a->reports, b->reports));
        EXPECT_TRUE(uu__equiv_uuid_list(a->restrictions, b->restrictions));
        EXPECT_TRUE(uu__equiv_uuid_list(a->families, b->families));
        // Both encoded texts are needed at once in a single comparison, so each has its own
        // buffer. With a shared one, an item would be compared with itself.
        char x[QSK_ITEM_TEXT_MAX], y[QSK_ITEM_TEXT_MAX];
        const qsk_item *i = a->items, *j = b->items;
        for (; i != nullptr && j != nullptr; i = i->next, j = j->next)
            EXPECT_STREQ(qsk__encode_item(i, QSK_ENCODE_ALL, x), qsk__encode_item(j, QSK_ENCODE_ALL, y));
        // The loop stops at the shorter list. Lists of 2 and 3 items would leave j set here, so
        // this line is what catches a lost or extra item.
        EXPECT_TRUE(i == nullptr && j == nullptr);
    }
};

// Covers the object file's text as well as the round trip, because a writer and reader that share
// a mistake would still agree with each other.
TEST_F(Schedules, BackupAndVaultingSchedulesReadBackTheSame)
{
    qob_object *vault = create_object<qob_object>(QOB_TYPE_LOCATION, "vault", nullptr, nullptr);
    qob_object *fam = create_object<qob_object>(QOB_TYPE_FAMILY, "weekly", nullptr, nullptr);
    ASSERT_NE(vault, nullptr);
    ASSERT_NE(fam, nullptr);
    uu_uuid host{}, device{};
    int err = 0;
    uu__from_string(&host, "22222222-2222-2222-2222-222222222222", &err);
    uu__from_string(&device, "33333333-3333-3333-3333-333333333333", &err);

    qsk_schedule *b = create("nightly", [&](qsk_schedule *s) {
        s->type = QSK_TYPE_BACKUP;
        s->flags = QSK_FLAG_SKIP;
        s->priority = 5;
        s->encryption = 1;
        int e = 0;
        tx__add_to_text_list(&s->datasets, "clients/alpha", 0, &e);
        tx__add_to_text_list(&s->comments, "with a blank", 0, &e);
        tx__add_to_text_list(&s->reports, "report scheduler.bu-end >>end.log", 0, &e);
        // Restrictions are a flat list read in pairs, host first and device second. These four
        // make (host, device) and (nil, device), so an odd count or a changed order would pair the
        // wrong ids.
        for (const uu_uuid &u : {host, device, uu__nil, device})
            uu__add_to_uuid_list(&s->restrictions, &u, 0, &e);
        uu__add_to_uuid_list(&s->families, &fam->uuid, 0, &e);
        // The first item is also looked for word for word in the file, so its text has to be in
        // the form the encoder writes.
        add_item(s, "level incr weekdays at 22:00");
        add_item(s, "level full family weekly valid 4 weeks first saturday");
    });
    ASSERT_NE(b, nullptr);
    std::string text = read_admin(schedule_path("nightly"));
    // One search string spans six lines, so it checks their order and column width too. The
    // comment is quoted because it holds blanks, and encryption 1 is written as "on".
    EXPECT_NE(text.find("type:           backup\nflags:          0x1\ncomment:        \"with a blank\"\n"
                        "priority:       5\nencryption:     on\ndataset:        clients/alpha\n"),
              std::string::npos)
        << text;
    // The text form turns the pair round: device, then "@", then host.
    EXPECT_NE(text.find("restrict:       33333333-3333-3333-3333-333333333333@22222222-2222-2222-2222-222222222222"),
              std::string::npos);
    // The schedule stores only the family's uuid. The name in brackets shows that the writer
    // looked the family up.
    EXPECT_NE(text.find("(weekly)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("item:           level incr weekdays at 22:00\n"), std::string::npos) << text;

    qob_object *before = nullptr;
    // Taken before reread flushes the cache, and freed by the test, so this copy must outlast the
    // flush.
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_SCHEDULE, "nightly", &before, &err));
    expect_same(reinterpret_cast<qsk_schedule *>(before), reread("nightly"));
    qob__free(before);

    // A vaulting schedule's locations come back through their restrictions.
    qsk_schedule *v = create("offsite", [&](qsk_schedule *s) {
        s->type = QSK_TYPE_VAULTING;
        int e = 0;
        // Here the second id of each pair is a location: (nil, vault) and (device, vault). Both
        // pairs name the same location, once without a device and once with one.
        for (const uu_uuid &u : {uu__nil, vault->uuid, device, vault->uuid})
            uu__add_to_uuid_list(&s->restrictions, &u, 0, &e);
        add_item(s, "day 1 each month");
    });
    ASSERT_NE(v, nullptr);
    text = read_admin(schedule_path("offsite"));
    EXPECT_NE(text.find("(location vault @ cap "), std::string::npos) << text;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_SCHEDULE, "offsite", &before, &err));
    expect_same(reinterpret_cast<qsk_schedule *>(before), reread("offsite"));
    qob__free(before);
}

// Checks default and refused names first, then how single lines of an object file are read,
// including lines that are ignored rather than refused.
TEST_F(Schedules, ObjectFilesReadAsWritten)
{
    int err = 0;
    auto fresh = [&]() {
        // An empty name asks for a default one.
        qsk_schedule *s = create("", nullptr);
        EXPECT_NE(s, nullptr);
        return s;
    };
    qsk_schedule *a = fresh();
    qsk_schedule *b = fresh();
    // The plain default goes to the first object. The second finds it taken and gets a number
    // appended.
    EXPECT_STREQ(a->header.name, "New-Schedule");
    EXPECT_STREQ(b->header.name, "New-Schedule-1");
    // "All" is refused as a schedule name, with the schedule module's own error.
    create("All", nullptr, &err);
    EXPECT_EQ(err, QSK_ERR_INVALID_NAME);
    // 128 characters is already too long, and this error comes from the general object layer.
    create(std::string(128, 'a'), nullptr, &err);
    EXPECT_EQ(err, QOB_ERR_NAME_TOO_LONG);

    // Hand-written files.
    struct Case {
        // Text placed after the name and uuid lines, which are the same in every case.
        std::string lines;
        // Code the read must give, where 0 means that it succeeds.
        int code;
    } cases[] = {
        {"type: weekly\n", QSK_ERR_BAD_TYPE},
        {"type: backup\nitem: times 49\n", QSK_ERR_BAD_TIMES},
        {"type: duplication\nrestrict: x@y\n", QSK_ERR_BAD_TYPE_OPTIONS},
        {"type: backup\nselect: nofamily\n", QOB_ERR_NAME_NOT_FOUND},
        {"type: backup\ndataset: a\ndataset: a\nmondays\nflags: 12\n", 0},
    };
    // The case that loads has to stay last, because the checks after the loop look at the object
    // it leaves in the cache.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        write_admin(schedule_path("hand"), "name:           hand\nuuid:           "
                                           "44444444-4444-4444-4444-444444444444\n" + c.lines);
        // Drops whatever an earlier round cached, so each read starts from the file just written.
        qob__local_flush(QOB_TYPE_SCHEDULE);
        EXPECT_EQ(qob__local_read(QOB_TYPE_SCHEDULE, nullptr, "hand", &err), c.code == 0);
        // err is not reset between rounds. The last case follows a failing one, so it also shows
        // that a successful read sets the code to 0.
        EXPECT_EQ(err, c.code) << std::hex << err;
    }
    auto *s = reinterpret_cast<qsk_schedule *>(qob__local_find_name(QOB_TYPE_SCHEDULE, "hand"));
    ASSERT_NE(s, nullptr);
    // The same dataset given on two lines is kept once.
    EXPECT_EQ(s->datasets->count, 1);
    EXPECT_EQ(s->flags, 0u); // not "0x…": left alone
    ASSERT_NE(s->items, nullptr);
    // The line "mondays" has no "item:" in front and is still taken as an item. 0x20 is the Monday
    // bit of the weekday mask.
    EXPECT_EQ(s->items->value, 0x20);
}

// Follows one schedule through size, pack and unpack, then damages the buffer in three ways, and
// last selects schedules by location.
TEST_F(Schedules, PackedFormAndSelection)
{
    qob_object *vault = create_object<qob_object>(QOB_TYPE_LOCATION, "vault", nullptr, nullptr);
    qsk_schedule *s = create("dup", [&](qsk_schedule *r) {
        r->type = QSK_TYPE_DUPLICATION;
        int e = 0;
        char u[UU_STRING_SIZE];
        uu__to_string(&vault->uuid, u);
        // Locations are held as text, so the uuid is converted before it is added.
        tx__add_to_text_list(&r->locations, u, 0, &e);
        tx__add_to_text_list(&r->comments, "c", 0, &e);
        add_item(r, "level full family \"f x\" mondays");
        add_item(r, "day 3 each year at 01:00");
        add_item(r, "weekend");
    });
    ASSERT_NE(s, nullptr);
    // Has no location, so the selection further down must leave it out.
    create("plain", [](qsk_schedule *r) { r->type = QSK_TYPE_BACKUP; });

    int err = 0, size = 0, used = 0, pv = 0, fv = 0;
    // The size is an upper bound for the buffer, and used is what packing really filled. Unpacking
    // is given used, since spare bytes at the end count as an error.
    ASSERT_TRUE(qob__get_size(&s->header, &size, 1, QOB_VERSION_ANY, &err));
    std::vector<unsigned char> buf(static_cast<size_t>(size));
    ASSERT_TRUE(qob__pack(&s->header, buf.data(), size, &used, 1, QOB_VERSION_ANY, &err)) << std::hex << err;
    EXPECT_LE(used, size); // the size counts three padding bytes an item
    qob_object *back = nullptr;
    ASSERT_TRUE(qob__unpack(&back, buf.data(), used, &pv, &fv, &err)) << std::hex << err;
    auto *b = reinterpret_cast<qsk_schedule *>(back);
    EXPECT_EQ(b->type, QSK_TYPE_DUPLICATION);
    EXPECT_TRUE(tx__equiv_text_list(b->locations, s->locations));
    char x[QSK_ITEM_TEXT_MAX], y[QSK_ITEM_TEXT_MAX];
    const qsk_item *i = s->items, *j = b->items;
    // Items are compared as encoded text, again with two buffers and a check that both lists end
    // together.
    for (; i != nullptr && j != nullptr; i = i->next, j = j->next)
        EXPECT_STREQ(qsk__encode_item(i, QSK_ENCODE_ALL, x), qsk__encode_item(j, QSK_ENCODE_ALL, y));
    EXPECT_TRUE(i == nullptr && j == nullptr);
    qob__free(back);

    // Short buffers, cut data and bytes left over.
    EXPECT_FALSE(qob__pack(&s->header, buf.data(), size - 1, &used, 1, QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
    // Packed again because the refused call may have changed used or part of the buffer, and the
    // cuts below need a whole form.
    ASSERT_TRUE(qob__pack(&s->header, buf.data(), size, &used, 1, QOB_VERSION_ANY, &err));
    // One byte short, then 30 and 100 short, so the data ends at different places in the form.
    for (int cut : {used - 1, used - 30, used - 100}) {
        // Cleared each round, so that the free below cannot be handed the pointer of an object
        // already freed.
        back = nullptr;
        EXPECT_FALSE(qob__unpack(&back, buf.data(), cut, &pv, &fv, &err));
        EXPECT_EQ(err, QOB_ERR_TOO_FEW_BYTES) << cut;
        qob__free(back);
    }
    // Guarantees that used + 1 bytes exist to be read even when used equals size.
    buf.push_back(0);
    back = nullptr;
    EXPECT_FALSE(qob__unpack(&back, buf.data(), used + 1, &pv, &fv, &err));
    qob__free(back);

    // Selection by location.
    tx_text_list *listed = nullptr;
    ASSERT_TRUE(qob__local_enum(QOB_TYPE_SCHEDULE, "location.name vault", &listed, &err)) << std::hex << err;
    std::string all;
    // The lines are joined into one string, so the checks do not depend on their order. A null
    // list gives an empty string.
    for (int k = 0; listed != nullptr && k < listed->count; ++k)
        all += std::string(listed->entries[k]) + "\n";
    tx__free_text_list(&listed);
    EXPECT_NE(all.find("NA dup"), std::string::npos) << all;
    EXPECT_EQ(all.find("NA plain"), std::string::npos) << all;
    // A key that schedules do not know is an error, not an empty result.
    EXPECT_FALSE(qob__local_enum(QOB_TYPE_SCHEDULE, "host.name x", &listed, &err));
    EXPECT_EQ(err, QSK_ERR_BAD_SELECTION_KEY);
    EXPECT_STREQ(er__text_from_code(QSK_ERR_BAD_SELECTION_KEY), "unknown selection key");
}

// Of the two datasets a schedule names, one has a file and one does not, and the checker must
// report just the second.
TEST_F(Schedules, DatasetReferencesAreChecked)
{
    // The path is quoted for the shell, so blanks in it do not split it.
    ASSERT_EQ(std::system(("mkdir -p '" + admin + "/config/dataset'").c_str()), 0);
    kd_test::write_file(admin + "/config/dataset/here", "include host a\n");
    qsk_schedule *s = create("refs", [](qsk_schedule *r) {
        int e = 0;
        tx__add_to_text_list(&r->datasets, "here", 0, &e);
        tx__add_to_text_list(&r->datasets, "gone", 0, &e);
    });
    std::vector<std::string> reported;
    int err = 0;
    // The callback captures nothing, as a plain function pointer requires, so the vector reaches
    // it through the data argument.
    EXPECT_FALSE(qsk__check_dataset_refs(
        nullptr, s,
        [](void *data, const char *name, int, const char *, int, const char *) {
            static_cast<std::vector<std::string> *>(data)->push_back(name);
        },
        &reported, &err));
    EXPECT_EQ(err, QSK_ERR_MISSING_DATASETS);
    // Comparing the whole vector also proves that "here" was not reported and "gone" came only
    // once.
    EXPECT_EQ(reported, std::vector<std::string>{"gone"});
}

// Packed schedules with bytes flipped, counts raised or cut short unpack to
// an object or a code, never a crash or an overread.
TEST_F(Schedules, MutatedPackedFormsUnpackSafely)
{
    qsk_schedule *s = create("m", [&](qsk_schedule *r) {
        int e = 0;
        tx__add_to_text_list(&r->datasets, "d", 0, &e);
        uu__add_to_uuid_list(&r->families, &uu__nil, 0, &e);
        add_item(r, "level incr family f mondays except first");
        add_item(r, "2024/01/02");
    });
    int err = 0, size = 0, used = 0, pv = 0, fv = 0;
    ASSERT_TRUE(qob__get_size(&s->header, &size, 1, QOB_VERSION_ANY, &err));
    std::vector<unsigned char> base(static_cast<size_t>(size));
    ASSERT_TRUE(qob__pack(&s->header, base.data(), size, &used, 1, QOB_VERSION_ANY, &err));
    // A fixed seed gives the same sequence on each run.
    std::mt19937 rng(16);
    for (int round = 0; round < 1000; ++round) {
        std::vector<unsigned char> b = base;
        // n is drawn once per round and gives 1 to 3 overwritten bytes, which may fall on the same
        // place.
        for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e)
            b[rng() % b.size()] = static_cast<unsigned char>(rng());
        // About one round in four also cuts the data to a random length, possibly zero.
        int len = static_cast<int>(rng() % 4 == 0 ? rng() % b.size() : b.size());
        qob_object *back = nullptr;
        // The result is ignored on purpose, since either outcome is allowed. back starts null each
        // round, so the free has a defined value in both.
        qob__unpack(&back, b.data(), len, &pv, &fv, &err);
        qob__free(back);
    }
}

} // namespace
