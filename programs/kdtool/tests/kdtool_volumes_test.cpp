// The volume commands by the real kdtool against the real kdserviced: lsvol
// in its forms and refusals, the vol-spec selection with piped answers,
// chvol, releasevol and rmvol, on volume and section records written
// through the catalog client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/catalog/volume_record.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "programs/kdtool/tests/support/kdtool_catalog_records.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using kd_test::Record;
using kd_test::ToolRun;

// Byte offsets into a raw volume record, used beside the QDB_VOL_ names. The tests use them both
// to fill a record before put and to read one value back with field, so a change of the record
// layout shows on both sides.
constexpr int kVolumesExpire = kd::qdb::volume_record::kVsExpireAt,
              kPrev = kd::qdb::volume_record::kPrevVolumeAt,
              kVolumesOrig = kd::qdb::volume_record::kOrigVolumeAt,
              kMediainfo = kd::qdb::volume_record::kMediaInfoAt,
              kVolumesMissingSince = kd::qdb::volume_record::kMissingSinceAt;
constexpr int kContentManaged = kd::qdb::volume_record::kContentManagedAt,
              kRotation = kd::qdb::volume_record::kRotPolicyAt,
              kVolumesCurr = kd::qdb::volume_record::kCurrLocAt,
              kVolumesExpd = kd::qdb::volume_record::kExpdLocAt;

// Looks for the text anywhere in the captured output. A case that must hold to the end of a line
// therefore carries its own newline, and one that starts with blanks pins the column before it.
bool has_volumes(const ToolRun &r, const std::string &text)
{
    return r.output.find(text) != std::string::npos;
}

// Builds one full line of lsvol's default listing for comparison. The empty default for mark
// leaves the marker column unchecked, since the search can start after it; passing " " or "+"
// makes that column part of the match.
std::string row(int32_t oid, int32_t orig, const char *seq, const char *id, const char *tag,
                const char *family, const char *attributes, const char *mark = "")
{
    char buf[256];
    // The column between family and attributes is Created, filled here with eleven blanks, so a
    // row matches only a volume listed without a creation date. A seq of "" and one of "  1" both
    // take three places, which keeps the later columns aligned.
    std::snprintf(buf, sizeof buf, "%s%7d %7d %3s %-18s %-11s %-11s %-11s %s\n", mark, oid, orig,
                  seq, id, tag, family, "", attributes);
    return buf;
}

// Adds to the catalog fixture a linked pair of volumes and a look at the missing flag. The flag is
// read from the stored record, so a test can tell what a command did apart from what it printed.
class Volumes : public kd_test::CatalogRecords
{
  protected:
    // Two volumes chained as one set, VS1 and VS2; their oids.
    std::pair<int32_t, int32_t> make_set(const std::string &first_id, const std::string &second_id)
    {
        // The links hold oids, and an oid exists only once a record is stored. So the first volume
        // is written unlinked, the second is written pointing back at it, and the first is written
        // again with its forward link. The barcode is the id plus T: VS1 gets VS1T.
        Record a = volume(first_id, first_id + "T");
        a.h(QDB_VOL_SEQUENCE, 1);
        const int32_t one = put(QDB_VOLUME, a);
        Record b = volume(second_id, second_id + "T");
        // For the second member the set's first volume and the previous volume are the same oid;
        // in a longer chain they would differ from the third member on.
        b.h(QDB_VOL_SEQUENCE, 2).w(QDB_VOL_FIRST_VOLUME, one).w(kPrev, one);
        const int32_t two = put(QDB_VOLUME, b);
        // The first member names itself as the set's first volume and gets no previous link. The
        // second put rewrites the same record, so the oid in one stays valid for the caller.
        a.w(QDB_VOL_FIRST_VOLUME, one).w(QDB_VOL_NEXT_VOLUME, two);
        put(QDB_VOLUME, a);
        return {one, two};
    }
    bool missing(int32_t oid)
    {
        // Only the one bit is tested, because the flags word can carry others, such as the recall
        // or release flag, at the same time.
        return (field(QDB_VOLUME, oid, QDB_VOL_FLAGS) & QDB__MISSING_VF) != 0;
    }
};

// Argument errors only: the test stores no volumes, so each message has to come from the options
// themselves and not from a search.
TEST_F(Volumes, LsvolRefusals)
{
    // One character over the limit of 31 that the message names.
    const std::string long_id(32, 'L');
    // Messages that go on with variable text are given only as far as they are fixed, which is why
    // some of them stop in the middle of a sentence.
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } const cases[] = {
        // No catalog selector: the library variant.
        {{"lsvol"}, "Error: no library was specified"},
        {{"lsvol", "-H"}, "Error: no library was specified"},
        {{"lsvol", "-L", "vl", "-v", "X"},
         "Error: arguments for both library and catalog lsvol variants were supplied.\n"},
        {{"lsvol", "--all", "-v", "X"},
         "Error: --all and other volume selector(s) are mutually exclusive.\n"},
        {{"lsvol", "-l", "-c", "--all"},
         "Error: contents display is not supported in long listing mode.\n"},
        {{"lsvol", "-l", "-s", "--all"}, "Error: --long and --short are mutually exclusive.\n"},
        {{"lsvol", "-s"}, "Error: no volume selector was provided.\n"},
        {{"lsvol", "-v", long_id}, "is greater than 31 characters.\n"},
        {{"lsvol", "-o", "12x"}, "Error: decimal number required where \"12x\" was found.\n"},
        {{"lsvol", "-A", "sideways"}, "Error: unknown attribute;"},
        {{"lsvol", "--all", "extra"}, "Error: excess text (\"extra\") appears"},
    };
    for (const Case &c : cases) {
        const ToolRun r = vk(c.words);
        // The exit status is checked only for commands of three words or more. That leaves out
        // plain lsvol, lsvol -H and lsvol -s, for which the message alone is compared.
        if (c.words.size() > 2) {
            EXPECT_EQ(r.status, 1) << c.words.back() << r.output;
        }
        EXPECT_TRUE(has_volumes(r, c.message)) << c.words.back() << r.output;
    }
}

// One catalog serves all the listings: VOLA with a live and a deleted section, the set VS1 and
// VS2, a volume with a barcode but no id, and MISS, which is missing and expired. Each command
// must pick its own part of these, so a volume added here can upset checks further down, above all
// the exact comparison for expired volumes.
TEST_F(Volumes, LsvolFormsAndSelections)
{
    const time_t now = std::time(nullptr);
    Record a = volume("VOLA", "TAGA");
    a.t(QDB_VOL_MEDIA_FAMILY, "fam", 24);
    const int32_t va = put(QDB_VOLUME, a);
    const auto [s1, s2] = make_set("VS1", "VS2");
    Record tagonly = volume("", "BARE");
    const int32_t bare = put(QDB_VOLUME, tagonly);
    // Missing since an hour, 2 MB left, a hardware-encryptable tape,
    // closed and expired a day ago.
    Record m = volume("MISS", "TAGM");
    m.w(QDB_VOL_FLAGS, QDB__MISSING_VF).w(kVolumesMissingSince, static_cast<int32_t>(now - 3600));
    // The remaining space is kept in KB: 2048 KB is what the long listing must show as 2.0 MB.
    m.w64(QDB_VOL_KB_REMAINING, 2048).w(kMediainfo, 4).u(kVolumesCurr, vault);
    // Closed two days ago and expired one day ago, so the expiry lies after the close and is still
    // safely in the past while the test runs.
    m.w(QDB_VOL_VS_CLOSE_TIME, static_cast<int32_t>(now - 2 * 86400))
        .w(kVolumesExpire, static_cast<int32_t>(now - 86400));
    const int32_t vm = put(QDB_VOLUME, m);
    // The arguments after the volume are the file and section numbers: this one is file 1, section
    // 1, and the deleted one below is file 2, section 1. They come back in the File and Sect
    // columns of the contents listing.
    Record live = section(va, 1, 1);
    live.t(QDB_ARC_CLIENT, "client1", 63).w64(QDB_ARC_KB, 4);
    const int32_t sec_live = put(QDB_ARCHIVE, live);
    Record gone = section(va, 2, 1);
    gone.w(QDB_ARC_FLAGS, QDB__DELETED_AF);
    const int32_t sec_gone = put(QDB_ARCHIVE, gone);

    ToolRun r = vk({"lsvol", "-v", "VOLA"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(
        has_volumes(r, "    VOID    OOID Seq Volume ID          Barcode     Family      Created"
                       "     Attributes\n"))
        << r.output;
    EXPECT_TRUE(has_volumes(r, row(va, 0, "", "VOLA", "TAGA", "fam", "never closes"))) << r.output;

    // --all leaves out the volume without id; --novid adds it.
    r = vk({"lsvol", "--all", "-s", "-H"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The short form ends its rows with the oid, so the oid followed by a newline is enough to
    // find a volume.
    EXPECT_FALSE(has_volumes(r, std::to_string(bare) + "\n")) << r.output;
    // The listing must hold a volume that does have an id; otherwise an empty output would also
    // pass the check before it.
    EXPECT_TRUE(has_volumes(r, std::to_string(vm) + "\n")) << r.output;
    r = vk({"lsvol", "--all", "-n", "-s", "-H"});
    EXPECT_TRUE(has_volumes(r, std::to_string(bare) + "\n")) << r.output;

    // One member named, the whole set listed, the second marked as related.
    r = vk({"lsvol", "-v", "VS1", "-m", "-r", "-H"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_volumes(r, row(s1, 0, "  1", "VS1", "VS1T", "", "never closes", " ")))
        << r.output;
    EXPECT_TRUE(has_volumes(r, row(s2, 0, "  2", "VS2", "VS2T", "", "never closes", "+")))
        << r.output;
    // Without the set options the named member stands alone, which shows that the VS2 row above
    // came from them and not from the id.
    r = vk({"lsvol", "-v", "VS1", "-H"});
    EXPECT_FALSE(has_volumes(r, "VS2")) << r.output;

    r = vk({"lsvol", "-l", "-v", "MISS"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_volumes(r, "Volume OID:         " + std::to_string(vm) + "\n")) << r.output;
    EXPECT_TRUE(has_volumes(r, "    Space remaining:    2.0 MB\n")) << r.output;
    EXPECT_TRUE(has_volumes(r, "    Status:             missing since ")) << r.output;
    EXPECT_TRUE(has_volumes(r, "    Tape attributes:    hw encryptable\n")) << r.output;
    EXPECT_TRUE(has_volumes(r, " (expired)\n")) << r.output;
    EXPECT_TRUE(has_volumes(r, "    Current location:   vault\n")) << r.output;
    r = vk({"lsvol", "-C", "vault", "-s", "-H"});
    EXPECT_TRUE(has_volumes(r, std::to_string(vm) + "\n")) << r.output;
    EXPECT_FALSE(has_volumes(r, std::to_string(va) + "\n")) << r.output;
    // Compared as a whole: MISS is the only expired volume stored here, and with the header turned
    // off nothing but its row, the oid in six places, may be printed.
    r = vk({"lsvol", "-A", "expired", "-s", "-H"});
    char short_row[32];
    std::snprintf(short_row, sizeof short_row, "%6d\n", vm);
    EXPECT_EQ(r.output, short_row);

    r = vk({"lsvol", "-c", "-v", "VOLA"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_volumes(r, "        BSOID  File Sect  Level")) << r.output;
    char line[128];
    // A deleted section still has its row in the full contents listing. The row is looked up by
    // oid, file 2 and section 1, and its position is kept for the next check.
    std::snprintf(line, sizeof line, "%13d %5d %-3d", sec_gone, 2, 1);
    const size_t at = r.output.find(line);
    ASSERT_NE(at, std::string::npos) << r.output;
    // The search starts at the row of the deleted section, so the word appearing earlier in the
    // output can't satisfy it.
    EXPECT_NE(r.output.find(" deleted\n", at), std::string::npos) << r.output;
    std::snprintf(line, sizeof line, "%13d %5d %-3d", sec_live, 1, 1);
    EXPECT_TRUE(has_volumes(r, line)) << r.output;
    r = vk({"lsvol", "-c", "-s", "-v", "VOLA"});
    // Both lines are sought as one piece: the live section must follow directly after its volume,
    // so a row for the deleted section between them would fail the check.
    std::snprintf(short_row, sizeof short_row, "v %6d\ns %12d\n", va, sec_live);
    EXPECT_TRUE(has_volumes(r, short_row)) << r.output;

    r = vk({"lsvol", "-v", "NOSUCH"});
    // A selection that finds nothing is a warning and not an error: the status stays 0.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_volumes(r, "Warning: no matches.\n")) << r.output;
}

// The choice among the matches of a vol-spec, answered through standard
// input: chvol marks each volume it is applied to missing.
TEST_F(Volumes, SelectionAnswers)
{
    const char *volume_question = "Do you wish to modify this volume (y{es}, n(o), q(uit))? [y]: ";
    const char *volumes_question =
        "Please select the volume(s) that you wish to modify (1, 2, ..., a(ll), n(one), q(uit): ";
    // Input holds the answers line by line. For "1 q" then "2" the first line is refused as a
    // whole, so its 1 selects nothing, and the 2 then marks only the second volume. Answering n
    // leaves all unchanged with status 0, while q or the end of the input gives status 1.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string input;
        int status;
        bool first, second; // the two DUP volumes (ONE: the first only) missing after
        const char *shows;
    } const cases[] = {
        {"one match unasked", {"-v", "ONE"}, "", 0, true, false, nullptr},
        {"prompt asks", {"-v", "ONE", "-V", "prompt"}, "y\n", 0, true, false, volume_question},
        {"number then q", {"-v", "DUP"}, "1 q\n2\n", 0, false, true, "invalid list selection"},
        {"q alone", {"-v", "DUP"}, "q\n", 1, false, false, volumes_question},
        {"past the highest", {"-v", "DUP"}, "3\n1\n", 0, true, false, "invalid list selection"},
        {"all", {"-v", "DUP"}, "a\n", 0, true, true, "Your vol-spec, \"DUP\", matched the "
                                                     "following volumes:\n"},
        {"none", {"-v", "DUP"}, "n\n", 0, false, false, nullptr},
        {"end of input", {"-v", "DUP"}, "", 1, false, false, "user quit out of operation"},
        {"answer too long", {"-v", "DUP"}, std::string(100, '1') + "\nn\n", 0, false,
         false, "invalid list selection"},
    };
    // Each case stores its own three volumes and deletes them at the end. Left in place, the next
    // round would match four DUP volumes, and the numbers 1 to 3 would no longer mean what the
    // table assumes.
    for (const Case &c : cases) {
        Record one = volume("ONE", "T1");
        const int32_t v1 = put(QDB_VOLUME, one);
        Record d1 = volume("DUP", "D1"), d2 = volume("DUP", "D2");
        // The order of the two puts matters: the answers 1 and 2 are expected to stand for D1 and
        // D2 in that order.
        const int32_t a = put(QDB_VOLUME, d1), b = put(QDB_VOLUME, d2);
        std::vector<std::string> words{"chvol", "-g", "yes"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const ToolRun r = vk(words, c.input);
        EXPECT_EQ(r.status, c.status) << c.name << r.output;
        // The id is always the second option word. For ONE only the first flag of the case
        // applies, and it is checked on the single volume.
        if (c.options[1] == "ONE") {
            EXPECT_EQ(missing(v1), c.first) << c.name << r.output;
        } else {
            EXPECT_EQ(missing(a), c.first) << c.name << r.output;
            EXPECT_EQ(missing(b), c.second) << c.name << r.output;
        }
        if (c.shows != nullptr) {
            EXPECT_TRUE(has_volumes(r, c.shows)) << c.name << r.output;
        }
        // Only the unasked case has both no input and status 0. The end-of-input case also has
        // empty input, but it must show a question and ends with 1.
        if (c.input.empty() && c.status == 0) {
            EXPECT_FALSE(has_volumes(r, "Do you wish")) << r.output;
        }
        int err = 0;
        for (int32_t oid : {v1, a, b})
            EXPECT_TRUE(qdb__delete_object(db, QDB_VOLUME, oid, &err)) << std::hex << err;
    }
}

// With damaged links, chvol must fall back to the volume that was named, even when -V all asks for
// the whole set.
TEST_F(Volumes, ABrokenSetCountsAsSingle)
{
    const auto [s1, s2] = make_set("BR1", "BR2");
    Record b = volume("BR2", "BR2T");
    // Rewrites the second member with a previous link to 999999 instead of the first volume. The
    // oid at offset 0 makes this the stored BR2 rather than another volume; sequence and first
    // link stay right, so the back link is the only damage.
    b.h(QDB_VOL_SEQUENCE, 2).w(QDB_VOL_FIRST_VOLUME, s1).w(kPrev, 999999).w(0, s2);
    put(QDB_VOLUME, b);
    const ToolRun r = vk({"chvol", "-g", "yes", "-v", "BR1", "-V", "all"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_volumes(r, "Error: incorrect volume set linkages\n")) << r.output;
    EXPECT_TRUE(has_volumes(r, "       Volume \"BR1\" belongs to a corrupted volume set;\n"))
        << r.output;
    EXPECT_TRUE(has_volumes(r, "       volume set membership will be ignored.\n")) << r.output;
    EXPECT_TRUE(missing(s1));
    // BR2 must stay untouched: following the forward link of BR1 would have marked it as well.
    EXPECT_FALSE(missing(s2));
}

// The refusals run first, on records that must come through them unchanged; the changes that
// succeed follow and start from those same values.
TEST_F(Volumes, ChvolChanges)
{
    const time_t now = std::time(nullptr);
    // Thirty days ahead, so that 2000/01/02 is an earlier time and has to be refused.
    const int32_t later = static_cast<int32_t>(now + 30 * 86400);
    const auto [s1, s2] = make_set("EX1", "EX2");
    Record e = volume("EARLY", "TE");
    e.w(kVolumesExpire, later);
    const int32_t early = put(QDB_VOLUME, e);
    Record n = volume("NEVER", "TN");
    // Never counts as later than any date, so even 2030/01/02 is a step back for this volume.
    n.w(kVolumesExpire, CVT_TIME_NEVER_SET);
    put(QDB_VOLUME, n);
    Record c = volume("CONT", "TC");
    c.byte(kContentManaged, 'C');
    put(QDB_VOLUME, c);
    Record gone = volume("GONE", "TG");
    // The 5 is a start value that neither result can be confused with: clearing the flag must
    // bring it to 0, and setting it again must bring it to the current time.
    gone.w(QDB_VOL_FLAGS, QDB__MISSING_VF).w(kVolumesMissingSince, 5);
    const int32_t g = put(QDB_VOLUME, gone);
    // An id of the full 31 characters. The last case of the table asks for these plus an X, which
    // would hit this volume if the vol-spec were cut to the length of an id.
    const int32_t whole = put(QDB_VOLUME, volume(std::string(31, 'L'), "TL"));

    // Most cases end with status 1. Asking to clear in-transit on a volume that isn't in transit
    // only warns, so that one ends with 0.
    struct Case {
        std::vector<std::string> words;
        int status;
        const char *message;
    } const cases[] = {
        {{"chvol", "-v", "EX1"},
         1,
         "Error: a rotation policy, --relocate, --duplicationpolicy, --missing, --notintransit "
         "or expiration time should be specified.\n"},
        {{"chvol", "-v", "EX1", "-x", "never", "-V", "prompt"},
         1,
         "Error: --vsopt cannot be specified with expiresat or retain options.\n"},
        {{"chvol", "-x", "never"}, 1, "Error: vol-spec of volume(s) to be changed should be"},
        {{"chvol", "-v", "EARLY", "-x", "2000/01/02"},
         1,
         "Error: can't reset expiration time for volume id EARLY to an earlier time.\n"},
        {{"chvol", "-v", "NEVER", "-x", "2030/01/02"},
         1,
         "Error: can't reset expiration time for volume id NEVER to an earlier time.\n"},
        {{"chvol", "-v", "CONT", "-x", "never"},
         1,
         "Error: not allowed to change expiration time on content-managed volume id CONT.\n"},
        {{"chvol", "-v", "GONE", "-O"}, 1, "Error: changes can't be made to the missing volume"},
        {{"chvol", "-v", "EARLY", "-O"}, 0, "Warning: volume EARLY is not in-transit.\n"},
        {{"chvol", "-v", "EARLY", "-M"}, 1, "Error: a new location should be specified for"},
        {{"chvol", "-v", "EARLY", "-t", "vault", "-g", "yes"}, 1, "only with --relocate option.\n"},
        {{"chvol", "-v", "EARLY", "-g", "yes", "-R", "x"}, 1, "Error: can't fetch rotation"},
        {{"chvol", "-v", "EARLY", "-r", "disabled"}, 1, "Error: invalid retention time.\n"},
        {{"chvol", "-v", "EARLY", "-V", "sometimes", "-g", "y"}, 1, "unrecognized volset option"},
        // A vol-spec longer than an id matches nothing, not the ids it begins with.
        {{"chvol", "-v", std::string(31, 'L') + "X", "-g", "y"}, 1, "Error: no matches were found"},
    };
    for (const Case &k : cases) {
        const ToolRun r = vk(k.words);
        EXPECT_EQ(r.status, k.status) << k.words.back() << r.output;
        EXPECT_TRUE(has_volumes(r, k.message)) << k.words.back() << r.output;
    }
    // None of the refused commands on EARLY may have moved its expiration time.
    EXPECT_EQ(field(QDB_VOLUME, early, kVolumesExpire), later);
    EXPECT_FALSE(missing(whole));

    // Every member of the matched set, unasked; the catalog's time now
    // overrides the label's.
    ToolRun r = vk({"chvol", "-v", "EX2", "-x", "never"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has_volumes(r, "Do you wish")) << r.output;
    for (int32_t oid : {s1, s2}) {
        EXPECT_EQ(field(QDB_VOLUME, oid, kVolumesExpire), CVT_TIME_NEVER_SET);
        EXPECT_NE(field(QDB_VOLUME, oid, QDB_VOL_FLAGS) & QDB__NEW_EXPTIME_VF, 0);
    }
    r = vk({"chvol", "-v", "EARLY", "-r", "1year"});
    EXPECT_EQ(r.status, 1) << r.output; // a year after 1970 is earlier
    r = vk({"chvol", "-v", "GONE", "-g", "no"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(missing(g));
    // Taking the flag away has to clear the time as well, or a found volume would keep an old
    // missing-since value.
    EXPECT_EQ(field(QDB_VOLUME, g, kVolumesMissingSince), 0);
    r = vk({"chvol", "-v", "GONE", "-g", "yes"});
    EXPECT_TRUE(missing(g));
    // Not an exact comparison, since the tool takes its own time later than the test took now.
    EXPECT_GE(field(QDB_VOLUME, g, kVolumesMissingSince), static_cast<int32_t>(now));
}

// Named volumes and --all treat a volume that needs no release differently: HOME is passed over in
// silence under --all but gets a warning when named. The status is 1 both times.
TEST_F(Volumes, ReleasevolAllIsQuiet)
{
    uu_uuid policy{};
    // A single non-zero byte is enough to make the uuid differ from an empty one. The test stores
    // no policy record for it.
    policy.bytes[0] = 7;
    Record at_home = volume("HOME", "TH");
    // HOME is where it is expected, so there is nothing to release; AWAY is on the shelf but
    // expected in the vault, and is under recall.
    at_home.u(kRotation, policy).u(kVolumesCurr, vault).u(kVolumesExpd, vault);
    put(QDB_VOLUME, at_home);
    Record away = volume("AWAY", "TA");
    away.u(kRotation, policy)
        .u(kVolumesCurr, shelf)
        .u(kVolumesExpd, vault)
        .w(QDB_VOL_FLAGS, QDB__RECALL_VF);
    const int32_t a = put(QDB_VOLUME, away);
    ToolRun r = vk({"releasevol", "--all"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(has_volumes(r, "Warning")) << r.output;
    // Compared as a whole word: the recall flag must be gone, not just joined by the release flag.
    EXPECT_EQ(field(QDB_VOLUME, a, QDB_VOL_FLAGS), QDB__RELEASE_VF);
    r = vk({"releasevol", "-v", "HOME"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_volumes(r, "Warning: releasevol is not needed for volume HOME.\n")) << r.output;
    r = vk({"releasevol", "--all", "-v", "HOME"});
    EXPECT_TRUE(
        has_volumes(r, "Error: --all and other volume selector(s) are mutually exclusive.\n"));
}

// FRESH has ten days left and OLD expired ten days ago. Their locations are chosen so that one
// rmvol by location meets both, removing one and refusing the other.
TEST_F(Volumes, RmvolRemovesRecordAndSections)
{
    const time_t now = std::time(nullptr);
    Record fresh = volume("FRESH", "TF");
    fresh.w(kVolumesExpire, static_cast<int32_t>(now + 86400 * 10)).u(kVolumesCurr, vault);
    const int32_t f = put(QDB_VOLUME, fresh);
    Record old = volume("OLD", "TO");
    // OLD is now in the vault and expected on the shelf, so each of the two locations given later
    // finds the same volume.
    old.w(kVolumesExpire, static_cast<int32_t>(now - 86400 * 10))
        .u(kVolumesCurr, vault)
        .u(kVolumesExpd, shelf);
    const int32_t o = put(QDB_VOLUME, old);
    Record s = section(o, 1, 1);
    const int32_t sec = put(QDB_ARCHIVE, s);

    ToolRun r = vk({"rmvol", "-v", "FRESH", "--nq"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(
        has_volumes(r, "Error:  volume FRESH has not expired, use --force option to remove it\n"))
        << r.output;
    // An empty read means that the catalog holds no record under the oid; here the refused volume
    // must still be there.
    EXPECT_FALSE(read(QDB_VOLUME, f).empty());
    r = vk({"rmvol", "--nq"});
    EXPECT_TRUE(has_volumes(r, "Error: no volume selector specified.\n")) << r.output;

    // Both locations hold OLD: it is handled once, FRESH is refused once.
    r = vk({"rmvol", "-l", "vault,shelf", "--nq"});
    // One refusal makes the whole command end with 1, although OLD is removed in the same run.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(read(QDB_VOLUME, o).empty()) << r.output;
    EXPECT_TRUE(read(QDB_ARCHIVE, sec).empty()) << r.output;
    // The refusals are counted, since a plain search would also pass if the volume were handled
    // and refused twice.
    size_t refusals = 0;
    for (size_t at = r.output.find("FRESH has not expired"); at != std::string::npos;
         at = r.output.find("FRESH has not expired", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << r.output;

    // Force lifts the expiry check but not the question; --nq is what the earlier commands used to
    // run without one. Answering n keeps the record and still ends with 0.
    r = vk({"rmvol", "-v", "FRESH", "-f"}, "n\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(read(QDB_VOLUME, f).empty());
    r = vk({"rmvol", "-v", "FRESH", "-f"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(read(QDB_VOLUME, f).empty());
}

// The operations the commands are made of, called by their exported names
// in this process against the same catalog.
TEST_F(Volumes, OperationsByName)
{
    // The operations run inside the test process here, so the terminal output is set up before the
    // first call and closed by tio__term after the last one.
    tio__init();
    const auto [s1, s2] = make_set("OP1", "OP2");
    const int32_t single = put(QDB_VOLUME, volume("OPS", "OPT"));
    // The oid of the first TWIN isn't kept, as no lookup below is expected to return it; it is
    // there to make the id ambiguous.
    put(QDB_VOLUME, volume("TWIN", "TW1"));
    const int32_t twin2 = put(QDB_VOLUME, volume("TWIN", "TW2"));

    // A set member's vol-spec brings its whole set in chain order.
    struct ChoiceCase {
        const char *text;
        int flags, item;
        std::vector<std::pair<int32_t, int>> expected; // oid, marker
    } const choice_cases[] = {
        {"OP2", CVT_VS_AS_SETS, QDB_ITEM_VOLUME_ID,
         {{s1, CVT_CHOICE_SET_FIRST}, {s2, CVT_CHOICE_SET_MEMBER}}},
        {"OP2", 0, QDB_ITEM_VOLUME_ID, {{s1, CVT_CHOICE_SINGLE}, {s2, CVT_CHOICE_SINGLE}}},
        {"OP2", CVT_VS_SINGLES, QDB_ITEM_VOLUME_ID, {{s2, CVT_CHOICE_SINGLE}}},
        {"OPT", 0, QDB_ITEM_VOLUME_TAG, {{single, CVT_CHOICE_SINGLE}}},
        {"NOPE", 0, QDB_ITEM_VOLUME_ID, {}},
    };
    for (const ChoiceCase &c : choice_cases) {
        // Zeroed for each case, so a search without a match leaves a count of 0 and the loop below
        // collects nothing.
        cvt_volume_choices choices{};
        int err = 0;
        const int found = cvt__find_volume_choices(db, c.flags, c.item, c.text, &choices, &err);
        // The result only says whether there was a match: it is 1 for OP2 even when two volumes
        // come back.
        EXPECT_EQ(found, c.expected.empty() ? 0 : 1) << c.text;
        EXPECT_EQ(err, found ? 0 : QDB_ERR_NOT_FOUND) << c.text;
        std::vector<std::pair<int32_t, int>> got;
        for (int i = 0; i < choices.count; ++i) {
            int32_t oid;
            // A record is a plain byte array with its oid at the start; copying the bytes avoids
            // reading an integer from an address that may not be aligned for one.
            std::memcpy(&oid, choices.entries[i].record, sizeof oid);
            got.emplace_back(oid, choices.entries[i].marker);
        }
        EXPECT_EQ(got, c.expected) << c.text << " " << c.flags;
        cvt__free_volume_choices(&choices);
    }

    // The set is whole until a member's back link is wrong.
    const std::vector<unsigned char> first = read(QDB_VOLUME, s1);
    EXPECT_EQ(cvt__check_volume_set(db, first.data()), 1);
    Record broken = volume("OP2", "OP2T");
    // The back link names OPS, a volume that exists but isn't the one before, so the check has to
    // compare oids and not just find a record.
    broken.w(0, s2).h(QDB_VOL_SEQUENCE, 2).w(QDB_VOL_FIRST_VOLUME, s1).w(kPrev, single);
    put(QDB_VOLUME, broken);
    EXPECT_EQ(cvt__check_volume_set(db, first.data()), 0);

    // lsvol's match of a record against the options.
    cvt_volume_options o{};
    int err = 0;
    tx__add_to_text_list(&o.vids, "OPS", 0, &err);
    EXPECT_EQ(cvt__volume_matches(read(QDB_VOLUME, single).data(), &o, nullptr, nullptr), 1);
    EXPECT_EQ(cvt__volume_matches(first.data(), &o, nullptr, nullptr), 0);
    cvu_num_list *sets = nullptr;
    cvu__add_to_num_list(&sets, s1, &err);
    // OP1 isn't among the wanted ids and was refused a moment ago; having its oid in the list of
    // sets is enough to make it match.
    EXPECT_EQ(cvt__volume_matches(first.data(), &o, sets, nullptr), 1);
    cvu__free_num_list(&sets);
    cvt__free_volume_options(&o);

    // dupvol's one volume of an id, told apart by its tag.
    unsigned char v[QDB_VOLUME_LEN];
    // OPS is unique and needs no tag. TWIN with an empty tag is ambiguous and gives the duplicates
    // error, TW2 settles it, and TW3 fits neither volume, so it counts as not found.
    struct DupCase {
        const char *id, *tag;
        int result, err;
        int32_t oid;
    } const dup_cases[] = {
        {"OPS", nullptr, 1, 0, single},
        {"TWIN", "", 0, CVT_ERR_DUPLICATES, 0},
        {"TWIN", "TW2", 1, 0, twin2},
        {"TWIN", "TW3", 0, QDB_ERR_NOT_FOUND, 0},
    };
    for (const DupCase &c : dup_cases) {
        EXPECT_EQ(cvt__find_volume_for_dup(c.id, c.tag, v, &err), c.result) << c.id;
        // The variable err carries over from case to case, so the 0 expected for TW2, right after
        // the duplicates error, also shows that a success clears it.
        EXPECT_EQ(err, c.err) << c.id;
        int32_t oid = 0;
        // The record buffer is read only after a success. Otherwise the oid stays 0, as the table
        // expects, and what an earlier case left in the buffer doesn't matter.
        if (c.result) std::memcpy(&oid, v, sizeof oid);
        EXPECT_EQ(oid, c.oid) << c.id;
    }

    // The option parsers hand out records, or nothing after a refusal.
    using Words = std::vector<std::string>;
    // The words start with the command name, as in main's argv, and what selects the parser. A
    // reversed range such as 4-2 is accepted by the parser, while -p 0 for vault and a second -v
    // for dupvol are refused.
    struct ParseCase {
        const char *what;
        Words words;
        int result;
    } const parse_cases[] = {
        {"section", {"lssection", "-v", "A", "-f", "1-3"}, 1},
        {"section", {"lssection", "-f", "1"}, 0},
        {"piece", {"lspiece", "-c", "nonsense"}, 0},
        {"piece", {"lspiece", "-o", "4-2", "name"}, 1},
        {"rmpiece", {"rmpiece", "--nq", "-o", "1"}, 1},
        {"rmvol", {"rmvol", "-v", "A", "stray"}, 0},
        {"rmvol", {"rmvol", "-f", "-l", "vault"}, 1},
        {"vault", {"vault", "-p", "0"}, 0},
        {"vault", {"vault", "-x", "2days"}, 1},
        {"dupvol", {"dupvol", "-v", "A", "-f", "fam", "-m", "YES"}, 1},
        {"dupvol", {"dupvol", "-v", "A", "-v", "B"}, 0},
    };
    for (const ParseCase &c : parse_cases) {
        std::vector<char *> argv;
        // The parsers take writable char pointers, so they get a copy and the table stays const.
        // The copy must outlive the parsed options' use and must not be resized, because argv
        // points into its strings.
        Words copy = c.words;
        for (std::string &w : copy)
            argv.push_back(w.data());
        const int argc = static_cast<int>(argv.size());
        const std::string what = c.what;
        int got = 0;
        bool handed = false;
        // Each kind of options has its own free function, so the parse, the check for a handed-out
        // record and the free stay together in one branch.
        if (what == "vault") {
            cvt_vault_options *r = nullptr;
            got = cvt__parse_vault_options(argc, argv.data(), &r);
            handed = r != nullptr;
            cvt__free_vault_options(&r);
        } else if (what == "dupvol") {
            cvt_dupvol_options *r = nullptr;
            got = cvt__parse_dupvol_options(argc, argv.data(), &r);
            handed = r != nullptr;
            cvt__free_dupvol_options(&r);
        } else {
            cvt_section_options *r = nullptr;
            if (what == "section") got = cvt__parse_section_options(argc, argv.data(), &r);
            // Both commands share one parser, and the flag tells it which of the two it is reading
            // for.
            if (what == "piece" || what == "rmpiece")
                got = cvt__parse_piece_options(argc, argv.data(), what == "rmpiece", &r);
            if (what == "rmvol") got = cvt__parse_rmvol_options(argc, argv.data(), &r);
            handed = r != nullptr;
            // Reached after a refusal too, when the pointer is still null.
            cvt__free_section_options(&r);
        }
        EXPECT_EQ(got, c.result) << c.words.back();
        // Result and pointer must agree: a record comes with 1 only, so a caller that gets 0 has
        // nothing to free.
        EXPECT_EQ(handed, c.result == 1) << c.words.back();
    }
    tio__term();
}

} // namespace
