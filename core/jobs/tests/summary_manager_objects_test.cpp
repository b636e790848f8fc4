/*
 * Tests summary objects in their three forms: in memory, as lines of an object file, and packed
 * into bytes. Expected file lines are written out in full, and each object is then reloaded
 * through a flushed cache and compared with a copy fetched beforehand. Hand-written files and
 * packed bytes with one deliberate fault each pin down which inputs are accepted and which code
 * the others give. Hosts are set up beside summaries because a summary can be selected by the
 * hosts it lists.
 */
#include "core/jobs/summary_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{

// An array rather than a pointer, so sizeof counts the closing zero: 36 characters give 37 bytes,
// which the packed test uses in its arithmetic.
constexpr char kHostA[] = "0a0b0c0d-0000-0000-0000-00000000000a";

// Fixture for summaries. Its helpers create, reload, compare and pack them, and objects a test
// fetches or unpacks are its own to free.
class Summaries : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        // The base comes first, then both inits, then both local set-ups. TearDown undoes this in
        // reverse.
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(qsm__init(), QSM_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qsm__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        qho__term();
        qsm__term();
        Objects::TearDown();
    }

    std::string path(const std::string &name) const { return admin + "/config/summary/" + name; }

    // A null fill keeps the defaults. Tests of refused objects read the code through err_out.
    static qsm_summary *create(const std::string &name,
                               const std::function<void(qsm_summary *)> &fill,
                               int *err_out = nullptr)
    {
        return create_object<qsm_summary>(QOB_TYPE_SUMMARY, name, fill, err_out);
    }

    // A failed ASSERT leaves only this helper, so the calling test carries on without the entry.
    static void add(tx_text_list **list, const char *text)
    {
        int e = 0;
        ASSERT_TRUE(tx__add_to_text_list(list, text, 0, &e));
    }

    // The summary read again from its file into a fresh cache (null when
    // the load failed; *err gets its error).
    static qsm_summary *reread(const std::string &name, int *err)
    {
        qob__local_flush(QOB_TYPE_SUMMARY);
        // The result is ignored because the code in err and the lookup below tell the same story:
        // after a failed load there is no object to find.
        qob__local_read(QOB_TYPE_SUMMARY, nullptr, name.c_str(), err);
        return reinterpret_cast<qsm_summary *>(qob__local_find_name(QOB_TYPE_SUMMARY, name.c_str()));
    }

    // Leaves out name and uuid, so a null second argument or a differing field or list is what
    // fails here.
    static void expect_same(const qsm_summary *a, const qsm_summary *b)
    {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->days, b->days);
        EXPECT_EQ(a->time, b->time);
        EXPECT_EQ(a->span_mode, b->span_mode);
        EXPECT_EQ(a->span_value, b->span_value);
        EXPECT_EQ(a->span_unit, b->span_unit);
        EXPECT_EQ(a->flags, b->flags);
        EXPECT_TRUE(tx__equiv_text_list(a->recipients, b->recipients));
        EXPECT_TRUE(tx__equiv_text_list(a->comments, b->comments));
        EXPECT_TRUE(tx__equiv_text_list(a->hosts, b->hosts));
    }

    // Gives the packed bytes, or an empty vector when packing fails, in which case err has the
    // code.
    static std::vector<unsigned char> pack(const qsm_summary *s, int *err)
    {
        int size = 0, used = 0;
        EXPECT_TRUE(qob__get_size(&s->header, &size, 1, QOB_VERSION_ANY, err));
        std::vector<unsigned char> buf(static_cast<size_t>(size));
        if (!qob__pack(&s->header, buf.data(), size, &used, 1, QOB_VERSION_ANY, err)) return {};
        // The computed size may be larger than what was written. Trimming makes the last byte of
        // the vector the last packed one, as the tests that remove or add a byte at the end need.
        buf.resize(static_cast<size_t>(used));
        return buf;
    }
};

// Each case fills a new summary and lists the exact lines its file must have, in order.
TEST_F(Summaries, ObjectLinesReadBackTheSame)
{
    struct Case {
        std::function<void(qsm_summary *)> fill;
        std::vector<std::string> lines;
    } cases[] = {
        {[](qsm_summary *s) {
             s->days = CVU_MONDAY;
             // Times are seconds from midnight, so 8 * 3600 is written as 08:00:00.
             s->time = 8 * 3600;
             s->span_mode = QSM_SPAN_SINCE;
             s->span_unit = QSM_SPAN_TODAY;
             // For a "since" span this is again a time of day, while for a "last" span the same
             // field is a count.
             s->span_value = 8 * 3600;
             // The three flags together are the 0x409 expected in the file.
             s->flags = QSM_FLAG_BACKUPS | QSM_FLAG_SCHEDULED | QSM_FLAG_CATALOG;
             add(&s->comments, "two words");
             add(&s->recipients, "ops@example.org");
             add(&s->recipients, "0a0b0c0d-0000-0000-0000-0000000000ff");
             add(&s->hosts, kHostA);
         },
         {"flags:          0x409", "produce backup summary:  Monday at 08:00:00",
          "backup summary spans:   since today at 08:00:00", "comment:        \"two words\"",
          "mail backup summary to: ops@example.org",
          "mail backup summary to: 0a0b0c0d-0000-0000-0000-0000000000ff",
          std::string("limit summary to hosts: ") + kHostA}},
        {[](qsm_summary *s) {
             // Monday to Friday, which the writer shortens to "weekday".
             s->days = 0x3e;
             // 84605 seconds, chosen so that hours, minutes and seconds are all non-zero and
             // differ.
             s->time = 23 * 3600 + 30 * 60 + 5;
             s->span_mode = QSM_SPAN_LAST;
             s->span_value = 2;
             // With a count of 2 the unit is written in the plural.
             s->span_unit = CVU_UNIT_DAY;
         },
         {"flags:          0x0", "produce backup summary:  weekday at 23:30:05",
          "backup summary spans:   last 2 days"}},
        {[](qsm_summary *s) {
             s->days = CVU_SATURDAY;
             // No production time is set here, so the line shows midnight.
             s->span_mode = QSM_SPAN_SINCE;
             s->span_unit = 6; // Friday
             // 60 seconds after midnight becomes 00:01:00.
             s->span_value = 60;
         },
         {"flags:          0x0", "produce backup summary:  Saturday at 00:00:00",
          "backup summary spans:   since Friday at 00:01:00"}},
        // No span: no line.
        {[](qsm_summary *s) { s->days = CVU_SUNDAY; },
         {"flags:          0x0", "produce backup summary:  Sunday at 00:00:00"}},
    };
    // Numbers the cases s0, s1 and so on, giving each its own file.
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "s" + std::to_string(n++);
        SCOPED_TRACE(name);
        qsm_summary *made = create(name, c.fill);
        ASSERT_NE(made, nullptr);
        std::vector<std::string> body;
        // The name and uuid lines differ from case to case, so only the rest is compared.
        for (const std::string &l : lines_of(read_admin(path(name))))
            if (l.rfind("name:", 0) != 0 && l.rfind("uuid:", 0) != 0) body.push_back(l);
        // Compares all remaining lines, so an extra one fails as well as a missing one.
        EXPECT_EQ(body, c.lines);
        qob_object *before = nullptr;
        int err = 0;
        // Fetched before reread flushes the cache, so there is a copy of the original to compare
        // with.
        ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_SUMMARY, name.c_str(), &before, &err));
        expect_same(reinterpret_cast<qsm_summary *>(before), reread(name, &err));
        // Checks the code that reread stored while the argument above was evaluated.
        EXPECT_EQ(err, 0) << std::hex << err;
        qob__free(before);
    }
}

// Shows how forgiving the reader is about case, word order and repeats, and which lines make the
// whole load fail.
TEST_F(Summaries, HandWrittenLines)
{
    struct Case {
        std::string lines;
        // Code the load must give. For a non-zero one there is no object, so check stays empty.
        int err;
        std::function<void(const qsm_summary *)> check;
    } cases[] = {
        // Kinds on the production line add to the flags read so far.
        {"flags: 0x400\nproduce backup summary: --Backup -oid --user MON wed at 8:15 junk friday\n", 0,
         [](const qsm_summary *s) {
             // The flags line is read first, and the words on the production line then add to it
             // instead of replacing it.
             EXPECT_EQ(s->flags, uint32_t(QSM_FLAG_CATALOG | QSM_FLAG_BACKUPS | QSM_FLAG_USER));
             // Day names are read in any case. What follows the unknown word, here "friday", is
             // dropped without an error.
             EXPECT_EQ(s->days, uint32_t(CVU_MONDAY | CVU_WEDNESDAY)); // "junk" ends the line
             // An hour of one digit is accepted: 8:15 is 29700 seconds.
             EXPECT_EQ(s->time, 8 * 3600 + 15 * 60);
         }},
        {"backup summary spans: since at 07:00 yesterday\n", 0,
         [](const qsm_summary *s) {
             // The time may stand before the day.
             EXPECT_EQ(s->span_mode, QSM_SPAN_SINCE);
             EXPECT_EQ(s->span_unit, QSM_SPAN_YESTERDAY);
             EXPECT_EQ(s->span_value, 7 * 3600);
         }},
        {"backup summary spans: since 07:00\nflags: twelve\n", 0,
         [](const qsm_summary *s) {
             // "since" alone does not make a span. The fields keep the values of a summary without
             // one, even though a time was given.
             EXPECT_EQ(s->span_mode, QSM_SPAN_LAST); // no day: no span
             EXPECT_EQ(s->span_unit, CVU_UNIT_DISABLED);
             // Flags that are not a hexadecimal number leave the field at 0, and the load still
             // succeeds.
             EXPECT_EQ(s->flags, 0u);
         }},
        {"mail backup summary to: a@b.example\nmail backup summary to: a@b.example\n"
         "limit summary to hosts: x\nlimit summary to hosts: x\n",
         0,
         [](const qsm_summary *s) {
             // Repeated recipients and hosts are kept once each.
             EXPECT_EQ(s->recipients->count, 1);
             EXPECT_EQ(s->hosts->count, 1);
         }},
        {"produce backup summary: monday\nsummary color: blue\n", QLO_ERR_INVALID_NAME, nullptr},
        {"mail backup summary to: a@b@c.example\n", QLO_ERR_INVALID_NAME, nullptr},
        {"mail backup summary to: \"a@b.example <c@d>\"\n", QLO_ERR_INVALID_NAME, nullptr},
        {"mail backup summary to: operators\n", QLO_ERR_INVALID_NAME, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines);
        // Overwrites the same file each round, while reread drops the object of the round before.
        write_admin(path("hand"), "name:           hand\nuuid:           "
                                  "44444444-4444-4444-4444-444444444444\n" + c.lines);
        int err = 0;
        qsm_summary *s = reread("hand", &err);
        EXPECT_EQ(err, c.err) << std::hex << err;
        // A refused file must leave nothing in the cache. Going on to the next case also avoids
        // calling the empty check.
        if (c.err != 0) {
            EXPECT_EQ(s, nullptr);
            continue;
        }
        ASSERT_NE(s, nullptr);
        c.check(s);
    }
}

// Covers what happens at creation: default names, a refused name and a refused recipient.
TEST_F(Summaries, NamesAndRecipientsOfNewSummaries)
{
    qsm_summary *a = create("", nullptr);
    qsm_summary *b = create("", nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a->header.name, "New-Summary");
    // The default name is taken by then, so a number is added.
    EXPECT_STREQ(b->header.name, "New-Summary-1");
    int err = 0;
    // The reserved word is refused in capitals too.
    create("ALL", nullptr, &err);
    EXPECT_EQ(err, QLO_ERR_INVALID_NAME);
    // The blank in front of the "@" makes the address invalid, so recipients are checked on
    // creation and not just on reading.
    create("bad", [](qsm_summary *s) { add(&s->recipients, "a b@c"); }, &err);
    EXPECT_EQ(err, QLO_ERR_INVALID_NAME);
    // The check comes before writing, so no file is left behind.
    EXPECT_FALSE(admin_exists(path("bad")));
    EXPECT_STREQ(er__text_from_code(QLO_ERR_BAD_SELECTION), "bad selection expression");
}

// Checks the round trip, then the layout of the type's own bytes, then single faults, and last the
// limits when packing.
TEST_F(Summaries, PackedForm)
{
    // Each list gets one entry of known length, so the start of the type's own part can be worked
    // out from the end.
    qsm_summary *s = create("w", [](qsm_summary *r) {
        r->days = CVU_FRIDAY;
        r->time = 3600;
        r->span_mode = QSM_SPAN_LAST;
        r->span_value = 3;
        r->span_unit = CVU_UNIT_WEEK;
        r->flags = QSM_FLAG_RESTORES | QSM_FLAG_USER;
        add(&r->comments, "c1");
        add(&r->recipients, "x@y.example");
        add(&r->hosts, kHostA);
    });
    ASSERT_NE(s, nullptr);
    int err = 0, pv = 0, fv = 0;
    std::vector<unsigned char> full = pack(s, &err);
    ASSERT_FALSE(full.empty()) << std::hex << err;
    qob_object *back = nullptr;
    ASSERT_TRUE(qob__unpack(&back, full.data(), static_cast<int>(full.size()), &pv, &fv, &err))
        << std::hex << err;
    expect_same(s, reinterpret_cast<qsm_summary *>(back));
    qob__free(back);

    // The type's own part: where it starts in the packed object.
    size_t fields = full.size() - (QSM_PACKED_FIXED + 3 + 12 + sizeof kHostA);
    // Counted back from the end: the fixed part, then "c1" with 3 bytes, the recipient with 12 and
    // the host with 37, each including its closing zero. Finding the format version here confirms
    // that sum.
    ASSERT_EQ(full[fields], QSM_FORMAT_VERSION);
    EXPECT_EQ(full[fields + 1], 1); // recipients
    // The texts follow the fixed part with the comments first. The closing zero in the packed data
    // ends the string built here.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&full[fields + QSM_PACKED_FIXED])), "c1");

    struct Case {
        const char *what;
        // Makes one change to a fresh copy of the good form, so an error can be traced to that
        // change alone.
        std::function<void(std::vector<unsigned char> &)> change;
        int err;
    } cases[] = {
        {"59 bytes", [&](std::vector<unsigned char> &b) { b.resize(fields + 59); }, QOB_ERR_TOO_FEW_BYTES},
        {"text cut", [](std::vector<unsigned char> &b) { b.pop_back(); }, QOB_ERR_TOO_FEW_BYTES},
        {"count past the end", [&](std::vector<unsigned char> &b) { b[fields + 3] = 2; },
         QOB_ERR_TOO_FEW_BYTES},
        {"byte left over", [](std::vector<unsigned char> &b) { b.push_back(0); }, QOB_ERR_TOO_MANY_BYTES},
        {"version 2", [&](std::vector<unsigned char> &b) { b[fields] = 2; }, QOB_ERR_BAD_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> b = full;
        c.change(b);
        // Reset so that the free at the end of the round cannot get an object of an earlier one.
        back = nullptr;
        EXPECT_FALSE(qob__unpack(&back, b.data(), static_cast<int>(b.size()), &pv, &fv, &err));
        EXPECT_EQ(err, c.err) << std::hex << err;
        qob__free(back);
    }

    int used = 0;
    // Exactly the packed length, so one byte less is the smallest shortage that can be tested.
    std::vector<unsigned char> buf(full.size());
    EXPECT_FALSE(qob__pack(&s->header, buf.data(), static_cast<int>(full.size()) - 1, &used, 1,
                           QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
    // The buffer is large enough this time. Only the requested version 2 is at fault.
    EXPECT_FALSE(qob__pack(&s->header, buf.data(), static_cast<int>(buf.size()), &used, 1, 2, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_VERSION);
    // A count that does not fit its byte is refused, not wrapped.
    for (int i = 0; i < 256; i++)
        add(&s->comments, ("c" + std::to_string(i + 2)).c_str());
    int size = 0;
    // There are now 257 comments, which in a single byte would wrap to 1. The size is taken again,
    // so the buffer has room and the refusal below comes from the count.
    ASSERT_TRUE(qob__get_size(&s->header, &size, 1, QOB_VERSION_ANY, &err));
    buf.resize(static_cast<size_t>(size));
    EXPECT_FALSE(qob__pack(&s->header, buf.data(), size, &used, 1, QOB_VERSION_ANY, &err));
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
}

// Three summaries tell the cases apart: one with the host in second place, one without hosts, and
// one with an unreadable entry before the host.
TEST_F(Summaries, SelectionByHost)
{
    int err = 0;
    qob_object *host = create_object<qob_object>(QOB_TYPE_HOST, "alpha", [](qob_object *h) {
        int e = 0;
        // Gives the host a known uuid, so that the summaries can list it as text.
        uu__from_string(&h->uuid, kHostA, &e);
        reinterpret_cast<qho_host *>(h)->preferred_index = QHO_PNI_NONE;
    }, nullptr);
    ASSERT_NE(host, nullptr);
    create("for-alpha", [](qsm_summary *s) {
        // Another host stands first, so a match needs more than a look at the first entry.
        add(&s->hosts, "0a0b0c0d-0000-0000-0000-0000000000bb");
        add(&s->hosts, kHostA);
    });
    create("no-hosts", nullptr);
    // The right host follows an entry that is not a uuid, and the expected results leave this
    // summary out.
    create("bad-first", [](qsm_summary *s) {
        add(&s->hosts, "not-a-uuid");
        add(&s->hosts, kHostA);
    });
    struct Case {
        // Null selects all summaries. Key names are read in any case.
        const char *selection;
        std::vector<std::string> names;
        // A uuid that no summary lists gives an empty result without an error, while a host name
        // that does not exist is an error.
        int err;
    } cases[] = {
        {nullptr, {"bad-first", "for-alpha", "no-hosts"}, 0},
        {"host.name alpha", {"for-alpha"}, 0},
        {"HOST.UUID 0a0b0c0d-0000-0000-0000-00000000000a", {"for-alpha"}, 0},
        {"host.uuid 0a0b0c0d-0000-0000-0000-0000000000cc", {}, 0},
        {"host.name nosuch", {}, QOB_ERR_NAME_NOT_FOUND},
        {"device.name x", {}, QLO_ERR_BAD_SELECTION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.selection != nullptr ? c.selection : "(null)");
        qob_object_list *list = nullptr;
        // Sorting fixes the order, so the names can be compared as a plain vector.
        EXPECT_EQ(qob__enum(QOB_TYPE_SUMMARY, c.selection, QOB_ENUM_SORT, &list, &err), c.err == 0);
        EXPECT_EQ(err, c.err) << std::hex << err;
        std::vector<std::string> names;
        // The list may still be null after a refused selection, which then counts as no names.
        for (int i = 0; list != nullptr && i < list->count; i++)
            names.push_back(list->entries[i].name);
        qob__free_object_list(list);
        EXPECT_EQ(names, c.names);
    }
}

// Object files and packed forms with bytes changed load or fail with a
// code, never a crash or an overread.
TEST_F(Summaries, MutatedFilesAndPackedFormsLoadSafely)
{
    qsm_summary *s = create("m", [](qsm_summary *r) {
        // Two days, Sunday and Saturday, at opposite ends of the mask.
        r->days = 0x41;
        r->span_mode = QSM_SPAN_SINCE;
        r->span_unit = 2;
        add(&r->comments, "a comment");
        add(&r->recipients, "m@example.org");
        add(&r->hosts, kHostA);
    });
    ASSERT_NE(s, nullptr);
    int err = 0, pv = 0, fv = 0;
    std::vector<unsigned char> base = pack(s, &err);
    ASSERT_FALSE(base.empty());
    std::string text = read_admin(path("m"));
    // The name and uuid lines are kept whole and only the text from "flags:" on is changed, so the
    // object can still be found by its name.
    std::string head = text.substr(0, text.find("flags:"));
    std::string body = text.substr(head.size());
    // Fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(17);
    for (int round = 0; round < 400; ++round) {
        std::vector<unsigned char> b = base;
        // Overwrites 1 to 3 random bytes of the packed form.
        for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e)
            b[rng() % b.size()] = static_cast<unsigned char>(rng());
        // Roughly a quarter of the rounds also shorten the data, down to nothing at times.
        int len = static_cast<int>(rng() % 4 == 0 ? rng() % b.size() : b.size());
        qob_object *back = nullptr;
        // Both outcomes are fine here. What counts is that the call returns and that its object,
        // or null, can be freed.
        qob__unpack(&back, b.data(), len, &pv, &fv, &err);
        qob__free(back);

        std::string t = body;
        // The 21 characters are mostly separators and digits, which break lines, quotes, addresses
        // and numbers more often than random bytes would.
        for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e)
            t[rng() % t.size()] = static_cast<char>(" \t\n\"@:-0123456789abcz"[rng() % 21]);
        write_admin(path("m"), head + t);
        qsm_summary *r = reread("m", &err);
        // An object and an error exclude each other. err may still hold a code from the unpacking
        // above, so a successful read has to set it back to 0.
        EXPECT_EQ(r == nullptr, err != 0) << t;
    }
}

} // namespace
