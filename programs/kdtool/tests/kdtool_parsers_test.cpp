// The option-value parsers on tables of cases; restrictions and family
// selections against objects of a scratch installation kept in this
// process.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

using kd_test::KdtoolParse;

// A null list gives an empty vector, so a parser that never creates a list compares equal to an
// expected {}.
std::vector<std::string> words(const tx_text_list *l)
{
    std::vector<std::string> w;
    for (int i = 0; l && i < l->count; ++i)
        w.emplace_back(l->entries[i]);
    return w;
}

// The list is created by the first add, so an empty vector returns null. The caller frees the
// result.
tx_text_list *list_of(const std::vector<std::string> &w)
{
    tx_text_list *l = nullptr;
    int err = 0;
    for (const std::string &s : w)
        tx__add_to_text_list(&l, s.c_str(), 0, &err);
    return l;
}

TEST_F(KdtoolParse, ListsOfWords)
{
    using Parser = int (*)(const char *, tx_text_list **, int *);
    // Commas, spaces and tabs separate words, and a run of them counts as one, so "x,,y" has no
    // empty word. A blank value still succeeds, with no words. The host parser also turns
    // backslashes into forward slashes.
    struct Case {
        const char *text;
        Parser parse;
        std::vector<std::string> expected;
    } cases[] = {
        {"a,b a", cvt__parse_list, {"a", "b"}},
        {"a,b a", cvt__parse_list_dups, {"a", "b", "a"}},
        {"  ", cvt__parse_list, {}},
        {"x,,y\tz", cvt__parse_list, {"x", "y", "z"}},
        {"h:C:\\x", cvt__parse_host_list, {"h:C:/x"}},
        {"h:/a/b g:/c", cvt__parse_host_list, {"h:/a/b", "g:/c"}},
    };
    for (const Case &c : cases) {
        // Starts from null in each case, because the parsers append to a list that already exists.
        tx_text_list *l = nullptr;
        int err = 0;
        EXPECT_EQ(c.parse(c.text, &l, &err), 1) << c.text;
        EXPECT_EQ(words(l), c.expected) << c.text;
        tx__free_text_list(&l);
    }
    // Words of another value are kept; duplicates across values dropped.
    tx_text_list *l = nullptr;
    int err = 0;
    EXPECT_EQ(cvt__parse_list("a b", &l, &err), 1);
    // The "b" is already there from the first value, so only "c" is appended.
    EXPECT_EQ(cvt__parse_list("b c", &l, &err), 1);
    EXPECT_EQ(words(l), (std::vector<std::string>{"a", "b", "c"}));
    tx__free_text_list(&l);
}

TEST_F(KdtoolParse, YesNoValues)
{
    // The result is 1 for a word that was understood, 2 for an empty value, which sets CVT_NO, and
    // 0 for a refusal, which leaves the state at 0. Words are matched by case, so "Yes" is
    // refused.
    struct Case {
        const char *value;
        int result;
        unsigned char state;
    } cases[] = {{"yes", 1, CVT_YES},    {"y", 1, CVT_YES}, {"on", 1, CVT_YES},
                 {"enable", 1, CVT_YES}, {"no", 1, CVT_NO}, {"off", 1, CVT_NO},
                 {"disable", 1, CVT_NO}, {"", 2, CVT_NO},   {"Yes", 0, 0},
                 {"maybe", 0, 0}};
    for (const Case &c : cases) {
        unsigned char state = 0;
        EXPECT_EQ(cvt__parse_yes_no_option("opt", &state, c.value), c.result) << c.value;
        EXPECT_EQ(state, c.state) << c.value;
    }
    // Searched for instead of compared, because errors also holds the message for "Yes" from the
    // same loop.
    EXPECT_NE(errors.find("Error: invalid value (\"maybe\") follows --opt; use \"yes\" or \"no\" "
                          "instead.\n"),
              std::string::npos);
    // The state is kept across the two calls this time: once it is set, a second use of the option
    // is refused even with the same value.
    unsigned char state = 0;
    EXPECT_EQ(cvt__parse_yes_no_option("opt", &state, "yes"), 1);
    EXPECT_EQ(cvt__parse_yes_no_option("opt", &state, "yes"), 0);
    EXPECT_NE(errors.find("Error: multiple --opt specifications are not permitted.\n"),
              std::string::npos);
}

TEST_F(KdtoolParse, EditingLists)
{
    // A set list replaces the old one, and a set list holding just an empty string clears it.
    // Removal runs after adding: a, plus a and c, minus zz and a, leaves c, where the other order
    // would bring a back. Removing a word that isn't there is no error.
    struct Case {
        std::vector<std::string> start;
        tx_text_list *set, *add, *remove;
        std::vector<std::string> expected;
    } cases[] = {
        {{"a", "b"}, list_of({"x"}), nullptr, nullptr, {"x"}},
        {{"a", "b"}, list_of({""}), nullptr, nullptr, {}},
        {{"a"}, nullptr, list_of({"a", "c"}), list_of({"zz", "a"}), {"c"}},
        {{}, nullptr, nullptr, list_of({"a"}), {}},
    };
    // Not const, because freeing takes the address of each list pointer in the case.
    for (Case &c : cases) {
        tx_text_list *l = list_of(c.start);
        int err = 0;
        EXPECT_EQ(cvt__edit_list(&l, c.set, c.add, c.remove, &err), 1);
        EXPECT_EQ(words(l), c.expected);
        tx__free_text_list(&l);
        // The editing call leaves its three input lists to the caller, so they are freed here
        // along with the result.
        tx__free_text_list(&c.set);
        tx__free_text_list(&c.add);
        tx__free_text_list(&c.remove);
    }
    // Two ids that differ in their first byte are enough to tell which one survived.
    uu_uuid a{}, b{};
    a.bytes[0] = 1;
    b.bytes[0] = 2;
    uu_list *l = nullptr, *add = nullptr, *rm = nullptr;
    int err = 0;
    // The same order of steps for ids: the list holds a, a and b are added, a is removed, and b
    // alone remains.
    uu__add_to_uuid_list(&l, &a, 0, &err);
    uu__add_to_uuid_list(&add, &a, 0, &err);
    uu__add_to_uuid_list(&add, &b, 0, &err);
    uu__add_to_uuid_list(&rm, &a, 0, &err);
    EXPECT_EQ(cvt__edit_uuid_list(&l, nullptr, add, rm, &err), 1);
    // Asserts, so that a null or empty list ends the test before the entry is read.
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1);
    EXPECT_EQ(uu__compare(&l->uuids[0], &b), 0);
    uu__free_uuid_list(&l);
    uu__free_uuid_list(&add);
    uu__free_uuid_list(&rm);
}

TEST_F(KdtoolParse, UuidTexts)
{
    const char *text = "0a1b2c3d-0000-4000-8000-00000000abcd";
    uu_uuid expected{}, got{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&expected, text, &err));
    // The prefix is accepted in any case, with or without an equals sign, and with blanks or a tab
    // around the sign.
    for (const std::string &spec : {std::string(text), "uuid" + std::string(text),
                                    "UUID = " + std::string(text), "Uuid\t=" + std::string(text)}) {
        // Reset to nil so that a value left from the spelling before can't make the comparison
        // pass.
        got = uu__nil;
        EXPECT_EQ(cvt__parse_uuid_spec(spec.c_str(), &got), 1) << spec;
        EXPECT_EQ(uu__compare(&got, &expected), 0) << spec;
    }
    // A prefix with no id behind it fails just like an empty text.
    for (const char *bad : {"", "uuid", "uuid = ", "nonsense"})
        EXPECT_EQ(cvt__parse_uuid_spec(bad, &got), 0) << bad;
    EXPECT_EQ(cvt__parse_uuid_spec(nullptr, &got), 0);
}

TEST_F(KdtoolParse, NameValuePairs)
{
    // The list is flat: each name is followed by its value, and here C is left without one.
    tx_text_list *l = list_of({"A", "1", "B", "2", "C"});
    // Setting an existing name takes out its old pair and appends the new one, which is why A
    // moves to the end.
    EXPECT_EQ(cvt__set_nv_pair(&l, "A", "3"), 1);
    EXPECT_EQ(words(l), (std::vector<std::string>{"B", "2", "C", "A", "3"}));
    // The odd entry at the end is never a name.
    EXPECT_EQ(cvt__unset_nv_pair(&l, "B"), 1);
    EXPECT_EQ(words(l), (std::vector<std::string>{"C", "A", "3"}));
    // The list now reads as C with the value A, then a lone 3. A search that looked at every entry
    // would find the 3; stepping by pairs doesn't.
    EXPECT_EQ(cvt__unset_nv_pair(&l, "3"), 0);
    EXPECT_NE(errors.find("Error: environment variable \"3\" not defined.\n"), std::string::npos);
    // A null list counts as one without the name, and the call answers 0.
    tx_text_list *none = nullptr;
    EXPECT_EQ(cvt__unset_nv_pair(&none, "X"), 0);
    tx__free_text_list(&l);
}

TEST_F(KdtoolParse, DeviceAndLocationRestrictions)
{
    // One character over the limit of 254. The case with 254 passes the length check and fails
    // later, at the name lookup.
    const std::string long_text(255, 'd');
    struct Case {
        // Picks the parser: 0 for a device with an optional host, 1 for a location with an
        // optional cap.
        int location;
        std::string text;
        // The first output belongs to the part after the "@", the second to the part before it, so
        // "drive0@h1" gives h1 and then drive. A part left out must come back nil, and leaving out
        // both is an error.
        const qob_object *first, *second; // expected outputs; null is nil
        // Some cases give just a piece of the message, so it is searched for, not compared whole.
        const char *message;              // expected on failure
    } cases[] = {
        {0, "@h1", h1, nullptr, nullptr},
        {0, "drive0@", nullptr, drive, nullptr},
        {0, "drive0@h1", h1, drive, nullptr},
        {0, "drive0", nullptr, drive, nullptr},
        {0, "@", nullptr, nullptr, "Error: explicit null restriction is not permitted.\n"},
        {0, "lib", nullptr, nullptr,
         "Error: restricting an operation to a library isn't permitted.\n"},
        {0, "nodev@h1", nullptr, nullptr, "Error: can't interpret device name \"nodev\""},
        {0, "@nohost", nullptr, nullptr, "Error: can't interpret host name \"nohost\""},
        {0, long_text, nullptr, nullptr, "is longer than 254 characters.\n"},
        {0, std::string(254, 'd'), nullptr, nullptr, "can't interpret device name"},
        {1, "inlib@cap1", cap1, inlib, nullptr},
        {1, "vault", nullptr, vault, nullptr},
        {1, "@cap2", cap2, nullptr, nullptr},
        {1, "inlib@cap2", nullptr, nullptr, "Error: library \"inlib\" does not contain CAP cap2\n"},
        {1, "vault@cap1", nullptr, nullptr,
         "Error: can't specify cap with a non-active location \"vault\"\n"},
        {1, "@", nullptr, nullptr, "Error: explicit null restriction is not permitted.\n"},
    };
    for (const Case &c : cases) {
        errors.clear();
        uu_uuid a{}, b{};
        int ok = c.location ? cvt__parse_location_restrict(c.text.c_str(), &a, &b)
                            : cvt__parse_device_restrict(c.text.c_str(), &a, &b);
        if (c.message) {
            EXPECT_EQ(ok, 0) << c.text;
            EXPECT_NE(errors.find(c.message), std::string::npos) << c.text << ": " << errors;
            // On failure only the result and the message are checked; nothing is expected of the
            // two ids.
            continue;
        }
        EXPECT_EQ(ok, 1) << c.text << ": " << errors;
        EXPECT_EQ(uu__compare(&a, c.first ? &c.first->uuid : &uu__nil), 0) << c.text;
        EXPECT_EQ(uu__compare(&b, c.second ? &c.second->uuid : &uu__nil), 0) << c.text;
    }

    // A list of both forms, and a word over the longest.
    char text[] = "drive0@h1,@h1 \"drive0\"";
    uu_list *l = nullptr;
    ASSERT_EQ(cvt__parse_restrict_list(0, &l, text), 1) << errors;
    ASSERT_NE(l, nullptr);
    // Each word adds two ids, the host first and then the device, so three words make six entries.
    // "@h1" has nil at index 3 for its device, and the quoted "drive0" fills index 5 with its
    // quotes taken off.
    ASSERT_EQ(l->count, 6);
    EXPECT_EQ(uu__compare(&l->uuids[0], &h1->uuid), 0);
    EXPECT_EQ(uu__compare(&l->uuids[1], &drive->uuid), 0);
    EXPECT_EQ(uu__compare(&l->uuids[3], &uu__nil), 0);
    EXPECT_EQ(uu__compare(&l->uuids[5], &drive->uuid), 0);
    uu__free_uuid_list(&l);
    // A single word of 1100 characters, over the 1023 allowed. The parser takes a writable buffer,
    // hence data() and not c_str().
    std::string huge(1100, 'x');
    errors.clear();
    EXPECT_EQ(cvt__parse_restrict_list(1, &l, huge.data()), 0);
    EXPECT_NE(errors.find("exceeds maximum length of 1023 characters"), std::string::npos);
    // Freed after the failure too, since the list pointer stays with the caller.
    uu__free_uuid_list(&l);
}

TEST_F(KdtoolParse, MediaFamilies)
{
    // A known name gives the id of its family object; an unknown one answers 0 and is quoted in
    // the message.
    uu_uuid got{};
    EXPECT_EQ(cvt__parse_family_select("fam", &got), 1) << errors;
    EXPECT_EQ(uu__compare(&got, &family->uuid), 0);
    EXPECT_EQ(cvt__parse_family_select("nofam", &got), 0);
    EXPECT_NE(errors.find("Error: can't interpret media family name \"nofam\""), std::string::npos);
}

TEST_F(KdtoolParse, TreePaths)
{
    // Named strings, because the table keeps bare pointers into them and they must outlive it. The
    // limit of 255 is on the single name: "a/" plus 255 characters passes at 257.
    const std::string leaf256(256, 'l'), leaf255(255, 'l'), long_ok = "a/" + leaf255;
    // Without CVT_PATH_ABSOLUTE results have no leading slash: a given "/x" drops the current path
    // and becomes "x", and ".." from "a" ends at the empty root. With it, ".." from "/a" ends at
    // "/". One step above either root fails. A leading "./" with no current path is refused only
    // in the first form. Doubled and trailing slashes in the current path are dropped.
    struct Case {
        int flags;
        const char *current;
        const char *given;
        const char *expected; // null: fails with message
        const char *message;
    } cases[] = {
        {0, "a/b", "../c", "a/c", nullptr},
        {0, "a/b", "/x", "x", nullptr},
        {0, "a", "..", "", nullptr},
        {0, "", "..", nullptr, "Error: too many parent directory references \"..\".\n"},
        {0, "", "./a", nullptr, "Error: invalid name \"./a\", \".\" not permitted here.\n"},
        {0, "a", "./b", "a/b", nullptr},
        {0, "a//b/", "c", "a/b/c", nullptr},
        {0, "", nullptr, "", nullptr},
        {CVT_PATH_ABSOLUTE, "/a", "b", "/a/b", nullptr},
        {CVT_PATH_ABSOLUTE, "/a", "..", "/", nullptr},
        {CVT_PATH_ABSOLUTE, "/a", "../..", nullptr, "too many parent directory references"},
        {CVT_PATH_ABSOLUTE, "", "./x", "x", nullptr},
        {0, "a", leaf256.c_str(), nullptr,
         "Error: Specified filename (length 256) is longer than the permitted length (255).\n"},
        {0, "a", leaf255.c_str(), long_ok.c_str(), nullptr},
    };
    for (const Case &c : cases) {
        errors.clear();
        // Larger than the longest expected path of 257 characters, so no case here fails for lack
        // of room.
        char out[600];
        int ok = cvt__resolve_path(c.flags, c.current, c.given, out, sizeof out);
        if (c.expected) {
            EXPECT_EQ(ok, 1) << c.current << " + " << c.given << ": " << errors;
            EXPECT_STREQ(out, c.expected) << c.current << " + " << c.given;
        } else if (c.message) {
            EXPECT_EQ(ok, 0) << c.current << " + " << c.given;
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        }
    }
    // "ab/cd" and its terminator need six bytes. With four the call fails and names both parts,
    // and doesn't hand back a cut path as a success.
    char small[4];
    EXPECT_EQ(cvt__resolve_path(0, "ab", "cd", small, sizeof small), 0);
    EXPECT_NE(errors.find("Error: failed to append leafname \"cd\" to pathname \"ab\""),
              std::string::npos);
}

} // namespace

namespace
{

// Option values mutated from valid ones (fixed seed): every parser answers
// with a result of its own and leaves nothing behind.
TEST_F(KdtoolParse, MutatedValuesAreAnsweredWithoutFault)
{
    // Valid values for the parsers called below, so that a few changes still reach past their
    // first checks.
    const std::vector<std::string> seeds = {
        "a,b a",
        "h:C:\\x y",
        "drive0@h1",
        "inlib@cap1",
        "@h1,drive0@ \"q\"",
        "uuid=0a1b2c3d-0000-4000-8000-00000000abcd",
        "a/b/../c",
        "/x/./y",
        "yes",
    };
    // Mostly characters that the parsers treat specially. The draw below uses sizeof minus one to
    // keep the terminator out.
    const char alphabet[] = "@,:/.\\\" \t+=*ab0-";
    // The standard fixes the sequence of mt19937, and the draws use a plain remainder rather than
    // a library distribution, so a failing round comes back on each run.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 400; ++round) {
        std::string v = seeds[rng() % seeds.size()];
        for (int m = 1 + static_cast<int>(rng() % 4); m > 0; --m) {
            // The position may equal the length, which is valid for an insert but has nothing to
            // erase, hence the check in the second branch.
            size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
            switch (rng() % 3) {
            case 0:
                v.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
                break;
            case 1:
                if (at < v.size()) v.erase(at, 1);
                break;
            default:
                // Up to 299 characters at once, enough to cross the 254 and 255 limits; with four
                // such inserts in a round, even the 1023 of the list parser can be passed.
                v.insert(at, std::string(rng() % 300, 'x'));
                break;
            }
        }
        errors.clear();
        tx_text_list *l = nullptr;
        uu_list *u = nullptr;
        uu_uuid a{}, b{};
        int err = 0;
        unsigned char state = 0;
        char out[512];
        // The list parser gets its own writable copy, so the other calls see v unchanged.
        std::string copy = v;
        // Whether a mutated value is valid isn't known, so only the upper bound of each result is
        // checked: 1, or 2 for the yes/no parser with its extra answer for an empty value.
        EXPECT_LE(cvt__parse_list(v.c_str(), &l, &err), 1);
        EXPECT_LE(cvt__parse_host_list(v.c_str(), &l, &err), 1);
        EXPECT_LE(cvt__parse_yes_no_option("o", &state, v.c_str()), 2);
        EXPECT_LE(cvt__parse_uuid_spec(v.c_str(), &a), 1);
        EXPECT_LE(cvt__parse_device_restrict(v.c_str(), &a, &b), 1);
        EXPECT_LE(cvt__parse_location_restrict(v.c_str(), &a, &b), 1);
        // Odd and even rounds switch between the location and device forms, and likewise between
        // two flag values for the path below.
        EXPECT_LE(cvt__parse_restrict_list(static_cast<int>(round & 1), &u, copy.data()), 1);
        EXPECT_LE(cvt__resolve_path(round & 1, "a/b", v.c_str(), out, sizeof out), 1);
        // Both lists are freed in each round, whether the parsers filled them or refused the
        // value.
        tx__free_text_list(&l);
        uu__free_uuid_list(&u);
    }
}

} // namespace
