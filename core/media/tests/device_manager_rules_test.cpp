// The volume usability rules: answers from the mount info, the media policy
// and the catalog served by the real service daemon.
#include "core/media/tests/device_manager_fixture.h"

#include <ctime>

namespace
{

// Expiry and close times are counted in seconds, so one day is 86400 and the tables step by whole
// days to stay far from the moment at which an answer changes.
constexpr int kRulesDay = 86400;

// The clock is read at each call, not once for the test, so a time in a table is relative to the
// moment its row was built.
int32_t rules_now()
{
    return int32_t(time(nullptr));
}

// Value-initialising the struct matters: whatever is not set here stays zero, which the cases read
// as no expiry, no close time, no family, not sticky and no catalog volume. A test then changes
// just the field it is about.
qdv_mount_info mounted(int mode, int lformat, bool bot)
{
    qdv_mount_info m{};
    m.rw_mode = mode;
    m.lformat = lformat;
    m.mount_flags = bot ? QDV_MF_BOT : 0;
    // The usable-volume cases compare the wanted id and the protect list with this id, so changing
    // it breaks their VOL001 and VOL002 rows.
    std::strcpy(m.volume_id, "VOL001");
    return m;
}

class Rules : public kd_test::DeviceManager
{
  protected:
    struct Answer {
        bool ok;
        int result, err;
    };
    // Called with the mount info alone it asks for no family and no retention. The answer starts
    // zeroed, so a row expecting result 0 on refusal or err 0 on success also holds if the callee
    // leaves that field untouched.
    static Answer write(const qdv_mount_info &m, const char *family = "", int count = 0,
                        int unit = 0)
    {
        qdv_write_request req{family, count, unit};
        Answer a{};
        a.ok = qdv__check_write_possible(&m, &req, &a.result, &a.err);
        return a;
    }
    // A backup image section of the volume.
    void section(int32_t volume, int32_t file, uint32_t flags)
    {
        // The record starts as zeros and only four fields are filled, with the section number
        // fixed at 1. The volume field ties the section to the oid returned by catalog_volume, so
        // the volume has to exist first and the catalog has to be running.
        std::vector<unsigned char> r(QDB_ARCHIVE_LEN, 0);
        put32(r.data(), QDB_ARC_VOLUME, volume);
        put32(r.data(), QDB_ARC_FILE_NUMBER, file);
        put32(r.data(), QDB_ARC_FILE_SECTION, 1);
        put32(r.data(), QDB_ARC_FLAGS, int32_t(flags));
        int err = 0;
        ASSERT_TRUE(qdb__write_object(catalog, QDB_ARCHIVE, r.data(), int(r.size()), &err))
            << std::hex << err;
    }
};

// Each row goes through write() and is compared on all three parts of the answer. The clock rows
// keep a margin: a set closing in 660 seconds still takes an append and one closing in 540 does
// not, so a minute of delay on either side changes nothing. Retention is measured against the
// expiry: 3 days fit into 10 remaining days but not into 1, and with no expiry set even 1 day is
// refused.
TEST_F(Rules, AppendingExpiryAndClosingFollowTheClock)
{
    struct Case {
        const char *what;
        qdv_mount_info m;
        const char *family;
        int count, unit;
        int result, err;
    };
    // The mount info is taken by value, so the shared starting point stays unchanged and no row
    // sees what another row altered.
    auto with = [](qdv_mount_info m, auto change) {
        change(m);
        return m;
    };
    // A labelled volume mounted for writing and standing away from BOT, which would accept an
    // append. The rows that start from it therefore differ from an accepted volume only by the
    // fields they set.
    const qdv_mount_info here = mounted(QDV_MODE_WRITE, QDV_LFMT_KDTAR, false);
    Case cases[] = {
        {"nothing mounted", mounted(QDV_MODE_UNKNOWN, 3, false), "", 0, 0, 0, QDV_ERR_NOT_MOUNTED},
        {"mounted to read", mounted(QDV_MODE_READ, 3, false), "", 0, 0, 0, QDV_ERR_MOUNTED_READ},
        {"foreign data away from BOT", mounted(QDV_MODE_WRITE, QDV_LFMT_FOREIGN, false), "", 0, 0,
         0, QDV_ERR_INVALID_LABEL},
        {"a set that expired yesterday",
         with(here, [](qdv_mount_info &m) { m.vs_expire_time = rules_now() - kRulesDay; }), "", 0,
         0, QDV_WRITE_OVERWRITE, 0},
        {"closing in 11 minutes",
         with(here, [](qdv_mount_info &m) { m.vs_close_time = rules_now() + 660; }), "", 0, 0,
         QDV_WRITE_APPEND, 0},
        {"closing in 9 minutes",
         with(here, [](qdv_mount_info &m) { m.vs_close_time = rules_now() + 540; }), "", 0, 0, 0,
         QDV_ERR_SET_CLOSED},
        {"a sticky family asked by another",
         with(here,
              [](qdv_mount_info &m) {
                  // This set has also expired, which alone would allow an overwrite. The sticky
                  // family still wins and the write is refused.
                  std::strcpy(m.media_family, "fam1");
                  m.family_sticky = 'S';
                  m.vs_expire_time = rules_now() - kRulesDay;
              }),
         "fam2", 0, 0, 0, QDV_ERR_FAMILY_MISMATCH},
        {"another family, not sticky, expired",
         with(here,
              [](qdv_mount_info &m) {
                  // The same family clash and the same expiry as in the row before, without the
                  // sticky mark. The mismatch no longer counts and the expired set is overwritten.
                  std::strcpy(m.media_family, "fam1");
                  m.vs_expire_time = rules_now() - kRulesDay;
              }),
         "fam2", 0, 0, QDV_WRITE_OVERWRITE, 0},
        {"retention with no expiry", here, "", 1, CVU_UNIT_DAY, 0, QDV_ERR_EXPIRES_TOO_SOON},
        {"retention within the expiry",
         with(here, [](qdv_mount_info &m) { m.vs_expire_time = rules_now() + 10 * kRulesDay; }), "",
         3, CVU_UNIT_DAY, QDV_WRITE_APPEND, 0},
        {"retention beyond the expiry",
         with(here, [](qdv_mount_info &m) { m.vs_expire_time = rules_now() + kRulesDay; }), "", 3,
         CVU_UNIT_DAY, 0, QDV_ERR_EXPIRES_TOO_SOON},
        {"retention on a set that never expires",
         with(here, [](qdv_mount_info &m) { m.vs_expire_time = QDV_TIME_NEVER; }), "", 30,
         CVU_UNIT_YEAR, QDV_WRITE_APPEND, 0},
        {"over here at BOT", mounted(QDV_MODE_OVER_HERE, QDV_LFMT_KDTAR, true), "", 0, 0,
         QDV_WRITE_OVERWRITE, 0},
        {"write at BOT of a labelled volume", mounted(QDV_MODE_WRITE, QDV_LFMT_KDTAR, true), "", 0,
         0, QDV_WRITE_APPEND, 0},
        {"overwrite told to skip the catalog",
         with(mounted(QDV_MODE_OVERWRITE, QDV_LFMT_KDTAR, true),
              [](qdv_mount_info &m) { m.flags_word = QDV_MFW_SKIP_VALID_BACKUPS; }),
         "", 0, 0, QDV_WRITE_OVERWRITE, 0},
        {"an unlabeled tape at BOT", mounted(QDV_MODE_WRITE, QDV_LFMT_UNLABELED, true), "", 0, 0,
         QDV_WRITE_OVERWRITE, 0},
        {"an incompatible tape at BOT", mounted(QDV_MODE_WRITE, QDV_LFMT_INCOMPATIBLE, true), "", 0,
         0, 0, QDV_ERR_UNUSABLE_INCOMPATIBLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = write(c.m, c.family, c.count, c.unit);
        // Success is derived from the expected error, so a row cannot describe a success that
        // carries an error code, nor a refusal without one.
        EXPECT_EQ(a.ok, c.err == 0);
        EXPECT_EQ(a.err, c.err) << std::hex << a.err;
        EXPECT_EQ(a.result, c.result);
    }
}

// The same question is put for each format under different policies, always at BOT, because away
// from it the answer would be unknown whatever the policy says.
TEST_F(Rules, TheMediaPolicyDecidesWhatMayBeOverwritten)
{
    // The policy lines do not match the formats one to one. A tar tape falls under the foreign
    // line just as a foreign one does, while an unlabeled tape stays overwritable even when that
    // line says no. Format 9 is outside the known ones and is refused as unknown.
    struct Case {
        int lformat;
        const char *policy;
        int answer, err;
    } cases[] = {
        {QDV_LFMT_BLANK, "", QDV_OW_YES, 0},
        {QDV_LFMT_BLANK, "overwrite blank tape: no\n", QDV_OW_NO, QDV_ERR_UNUSABLE_BLANK},
        {QDV_LFMT_TAR, "", QDV_OW_YES, 0},
        {QDV_LFMT_TAR, "overwrite foreign tape: no\n", QDV_OW_NO, QDV_ERR_UNUSABLE_FOREIGN},
        {QDV_LFMT_FOREIGN, "overwrite foreign tape: no\n", QDV_OW_NO, QDV_ERR_UNUSABLE_FOREIGN},
        {QDV_LFMT_UNREADABLE, "", QDV_OW_NO, QDV_ERR_UNUSABLE_UNREADABLE},
        {QDV_LFMT_UNREADABLE, "overwrite unreadable tape: yes\n", QDV_OW_YES, 0},
        {QDV_LFMT_INCOMPATIBLE, "", QDV_OW_NO, QDV_ERR_UNUSABLE_INCOMPATIBLE},
        {QDV_LFMT_UNLABELED, "overwrite foreign tape: no\n", QDV_OW_YES, 0},
        {QDV_LFMT_KDTAR, "", QDV_OW_KDTAR, 0},
        {QDV_LFMT_DUMMY, "", QDV_OW_UNKNOWN, QDV_ERR_NOT_MOUNTED},
        {9, "", QDV_OW_NO, QDV_ERR_UNUSABLE_UNKNOWN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lformat);
        // The policy has to be written before the question is asked, and it is written for each
        // row so that a row does not depend on the one before it.
        media_policy(c.policy);
        qdv_mount_info m = mounted(QDV_MODE_WRITE, c.lformat, true);
        int err = 0;
        EXPECT_EQ(qdv__volume_overwritable(&m, nullptr, &err), c.answer);
        EXPECT_EQ(err, c.err) << std::hex << err;
    }
    // Away from BOT nobody can tell; the trace says why.
    qdv_mount_info m = mounted(QDV_MODE_WRITE, QDV_LFMT_BLANK, false);
    // The buffer is zeroed and the stream is told of one byte less than its size, so the last byte
    // stays zero and the text can be compared as a string.
    char text[256] = {};
    FILE *trace = fmemopen(text, sizeof text - 1, "w");
    int err = 0;
    EXPECT_EQ(qdv__volume_overwritable(&m, trace, &err), QDV_OW_UNKNOWN);
    // The stream is buffered, so the text is sure to be in the array only after the close.
    // Comparing earlier could see an empty string.
    std::fclose(trace);
    EXPECT_EQ(err, QDV_ERR_NO_OVERWRITE_HERE);
    EXPECT_STREQ(text, "(vow) not at BOT, don't know whether tape is overwritable\n");
}

// Both questions are asked for each case: the direct check, and the overwrite answer that must
// agree with it. Backups that must be kept turn QDV_OW_KDTAR into QDV_OW_VALID_BACKUPS with its
// own error.
TEST_F(Rules, OnlyCompleteSectionsKeepAVolumeFromBeingOverwritten)
{
    start_catalog();
    int32_t incomplete = catalog_volume([](unsigned char *) {});
    section(incomplete, 1, QDB__INCOMPLETE_BU_AF);
    section(incomplete, 2, QDB__INCOMPLETE_BU_AF);
    // One finished section beside an incomplete one is enough to protect the volume.
    int32_t complete = catalog_volume([](unsigned char *) {});
    section(complete, 1, QDB__INCOMPLETE_BU_AF);
    section(complete, 2, 0);
    int32_t empty = catalog_volume([](unsigned char *) {});
    // An expiry of 0 means none is set, not a moment long past: the complete volume is protected
    // with 0 and with QDV_TIME_NEVER, and gives way only when its expiry was yesterday.
    struct Case {
        int32_t oid;
        int32_t expire;
        int must;
    } cases[] = {{incomplete, 0, 0},
                 {complete, 0, 1},
                 {empty, 0, 0},
                 {complete, rules_now() - kRulesDay, 0},
                 {complete, QDV_TIME_NEVER, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.oid << " " << c.expire);
        qdv_mount_info m = mounted(QDV_MODE_OVERWRITE, QDV_LFMT_KDTAR, true);
        m.vol_oid = c.oid;
        m.vs_expire_time = c.expire;
        qdv_overwrite_check check{};
        int err = 0;
        // The call succeeds for either verdict. Its return value only says that the check could be
        // made; the verdict itself is in the struct.
        ASSERT_TRUE(qdv__check_must_not_overwrite(&m, &check, &err)) << std::hex << err;
        EXPECT_EQ(check.must_not_overwrite, c.must);
        int answer = qdv__volume_overwritable(&m, nullptr, &err);
        EXPECT_EQ(answer, c.must ? QDV_OW_VALID_BACKUPS : QDV_OW_KDTAR);
        EXPECT_EQ(err, c.must ? QDV_ERR_VALID_BACKUPS : 0);
    }
    // A blank tape the catalog does not know may always go.
    qdv_mount_info blank = mounted(QDV_MODE_OVERWRITE, QDV_LFMT_BLANK, true);
    // The flag is added to the ones already there, since replacing them would lose the BOT flag.
    // The volume oid stays 0, so no catalog volume is named.
    blank.mount_flags |= QDV_MF_BLANK;
    qdv_overwrite_check check{};
    int err = 0;
    ASSERT_TRUE(qdv__check_must_not_overwrite(&blank, &check, &err));
    EXPECT_EQ(check.must_not_overwrite, 0);
}

// Recycling needs three things together: the content-managed mark, the authoritative flag and a
// deletion time other than 0. Without the flag or the time the call succeeds and answers 0;
// without the mark the question itself is an error.
TEST_F(Rules, ContentManagedVolumesAreRecycledWhenTheCatalogSaysSo)
{
    start_catalog();
    auto volume = [&](char cm, uint32_t flags, int32_t deleted) {
        return catalog_volume([&](unsigned char *r) {
            // The mark and the deletion time are placed by plain byte offsets, 256 and 368, so
            // these must follow the record layout if it ever changes.
            r[256] = uint8_t(cm);
            put32(r, QDB_VOL_FLAGS, int32_t(flags));
            put32(r, 368, deleted);
        });
    };
    struct Case {
        int32_t oid;
        bool ok;
        int recyclable, err;
    } cases[] = {
        {volume('C', QDB__AUTHORITATIVE_VF, rules_now()), true, 1, 0},
        {volume('C', 0, rules_now()), true, 0, 0},
        {volume('C', QDB__AUTHORITATIVE_VF, 0), true, 0, 0},
        {volume(0, QDB__AUTHORITATIVE_VF, rules_now()), false, 0, QDV_ERR_NOT_CONTENT_MANAGED},
    };
    for (const Case &c : cases) {
        // The preset of -1 shows that the callee stores an answer in each case, since even the
        // failing row expects 0.
        int recyclable = -1, err = 0;
        EXPECT_EQ(qdv__volume_recyclable(c.oid, &recyclable, &err) != 0, c.ok);
        EXPECT_EQ(recyclable, c.recyclable);
        EXPECT_EQ(err, c.err);
    }
    // Mid-tape with no expiry, a labelled volume would be appended to. Getting an overwrite here
    // shows that the write check took the catalog's recyclable answer for this oid.
    qdv_mount_info m = mounted(QDV_MODE_WRITE, QDV_LFMT_KDTAR, false);
    m.content_managed = 'C';
    m.vol_oid = cases[0].oid;
    Answer a = write(m);
    EXPECT_TRUE(a.ok) << std::hex << a.err;
    EXPECT_EQ(a.result, QDV_WRITE_OVERWRITE);
}

// The refusals come from different rules. The tar tape carries the wanted id and is still refused
// for its format, yet passes when no id is given. Asked for writing, it fails on its read mount
// instead. The protect list stops a volume that would otherwise be written.
TEST_F(Rules, UsableVolumesForReadingAndWriting)
{
    qdv_mount_info tar = mounted(QDV_MODE_READ, QDV_LFMT_TAR, true);
    qdv_mount_info labelled = mounted(QDV_MODE_WRITE, QDV_LFMT_KDTAR, false);
    tx_text_list *protect = nullptr;
    int err = 0;
    tx__add_to_text_list(&protect, "VOL001", 0, &err);
    struct Case {
        const char *what;
        const qdv_mount_info *m;
        int vtype;
        const char *wanted;
        const tx_text_list *protect;
        int err, overwrite;
    } cases[] = {
        {"a tar tape asked for by id", &tar, QDV_VTYPE_READ, "VOL001", nullptr,
         QDV_ERR_UNUSABLE_TAR, 0},
        {"any tape to read", &tar, QDV_VTYPE_READ, "", nullptr, 0, 0},
        {"another id", &labelled, QDV_VTYPE_READ, "VOL002", nullptr, QDV_ERR_CRITERIA, 0},
        {"the id asked for", &labelled, QDV_VTYPE_READ, "VOL001", nullptr, 0, 0},
        {"a write", &labelled, 2, "VOL001", nullptr, 0, 0},
        {"a protected volume", &labelled, 2, "", protect, QDV_ERR_PROTECTED, 0},
        {"a tar tape to write", &tar, 2, "", nullptr, QDV_ERR_MOUNTED_READ, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row expects 0, also where the volume is refused, so the preset of -1 catches a path
        // that leaves the output unset.
        int overwrite = -1;
        EXPECT_EQ(qdv__usable_vol(c.m, c.vtype, c.wanted, nullptr, c.protect, &overwrite, &err) != 0,
                  c.err == 0);
        EXPECT_EQ(err, c.err) << std::hex << err;
        EXPECT_EQ(overwrite, c.overwrite);
    }
    // A blank tape at BOT is usable for writing, and the overwrite output becomes 1 because there
    // is nothing to append to.
    qdv_mount_info blank = mounted(QDV_MODE_WRITE, QDV_LFMT_BLANK, true);
    int overwrite = 0;
    EXPECT_TRUE(qdv__usable_vol(&blank, 2, nullptr, nullptr, nullptr, &overwrite, &err));
    EXPECT_EQ(overwrite, 1);
    qdv_mount_info none{};
    EXPECT_FALSE(qdv__usable_vol(&none, QDV_VTYPE_READ, nullptr, nullptr, nullptr, &overwrite, &err));
    EXPECT_EQ(err, QDV_ERR_NOT_MOUNTED);
    // The case table holds this pointer, so the list can be freed only after the loop.
    tx__free_text_list(&protect);
}

} // namespace
