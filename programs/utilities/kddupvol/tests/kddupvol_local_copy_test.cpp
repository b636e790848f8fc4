// A duplication job run by the real service daemon: kddupvol copies the
// volume in vdrive1 onto the tape in vdrive2 block for block, the labels
// rewritten for the duplicate, and brings the catalog up to date.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

#include "platform/time/time_calendar.h"

namespace
{

using kd_test::KddupvolJob;

std::string text_at(const std::vector<unsigned char> &block, int at, int width = 32)
{
    const char *p = reinterpret_cast<const char *>(block.data()) + 512 + at;
    return std::string(p, strnlen(p, size_t(width)));
}

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

TEST_F(KddupvolJob, TheDuplicateIsTheSourceVolumeWithItsOwnLabels)
{
    const int32_t original = mount_both();
    if (HasFatalFailure()) return;
    const int32_t before = int32_t(time(nullptr));
    send_job("5");
    ASSERT_EQ(job_status("5"), 0) << job_log << transcript("5") << log();
    const std::string t = transcript("5");
    for (const char *line : {"Using input device - vdrive1\n", "Using output device - vdrive2\n",
                             "Starting duplication \n", " in 2 files copied, dev_iosecs ",
                             "Duplication completed\n",
                             "All required duplicates created for SRC001 \n"})
        EXPECT_TRUE(has(t, line)) << line << "\n" << t;

    // Block for block, filemark for filemark; the labels differ only where
    // the duplicate's identity is written.
    const auto in = tape_files(0), out = tape_files(1);
    ASSERT_EQ(in.size(), 3u);
    ASSERT_EQ(out.size(), in.size());
    std::string vid, uuid;
    for (size_t f = 0; f < in.size(); ++f) {
        ASSERT_EQ(out[f].size(), in[f].size()) << f;
        for (size_t b = 1; b < in[f].size(); ++b)
            EXPECT_TRUE(in[f][b] == out[f][b]) << f << "/" << b;
        const auto &l = out[f][0];
        ASSERT_EQ(l.size(), in[f][0].size());
        EXPECT_EQ(text_at(l, QVL_LB_FAMILY), "F");
        EXPECT_EQ(text_at(l, QVL_LB_TAG), "VT0002");
        EXPECT_NE(text_at(l, QVL_LB_VOLUME_UUID, 37), kSourceUuid);
        EXPECT_NE(text_at(l, QVL_LB_VOLUME_ID), kSourceVid);
        if (f == 0) vid = text_at(l, QVL_LB_VOLUME_ID), uuid = text_at(l, QVL_LB_VOLUME_UUID, 37);
        EXPECT_EQ(text_at(l, QVL_LB_VOLUME_ID), vid) << f;
        EXPECT_EQ(text_at(l, QVL_LB_VOLUME_UUID, 37), uuid) << f;
        const int32_t closes = cvu__from_oct_proc(12, reinterpret_cast<const char *>(l.data()) +
                                                          512 + QVL_LB_SET_CLOSE);
        EXPECT_GE(closes, before);
        const int32_t expires = cvu__from_oct_proc(12, reinterpret_cast<const char *>(l.data()) +
                                                           512 + QVL_LB_SET_EXPIRE);
        EXPECT_GE(expires, before + 30 * 86400 - 5);
        EXPECT_LE(expires, int32_t(time(nullptr)) + 30 * 86400 + 5);
        // Everything else of the label is the source volume's.
        for (int k : {QVL_LB_MARKER, 160, 196, 268, 1455})
            EXPECT_EQ(text_at(l, k, 12), text_at(in[f][0], k, 12)) << f << " " << k;
    }
    EXPECT_TRUE(has(t, "Duplicate volume OID: ")) << t;

    // The catalog: the duplicate as its label says, with the output's size
    // and its flags; the source volume closed.
    qdb_item_value v{};
    std::snprintf(v.text, 33, "%s", vid.c_str());
    int32_t dup = 0;
    int created = 0, err = 0;
    ASSERT_TRUE(qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &v, QDB_FIND_SKIP_DELETED,
                                 &dup, &created, &err))
        << std::hex << err;
    EXPECT_TRUE(has(t, "Duplicate volume OID: " + std::to_string(dup) + " updated successfully\n"))
        << t;
    const auto d = volume_record(dup);
    EXPECT_NE(word(d, QDB_VOL_FLAGS) & QDB__AUTHORITATIVE_VF, 0u);
    EXPECT_EQ(word(d, QDB_VOL_FLAGS) & (QDB__DUPKDT_VF | QDB__MIGRATE_VF), 0u);
    EXPECT_GE(int32_t(word(d, 332)), before);
    EXPECT_EQ(word(d, QDB_VOL_VOL_SIZE + 4), 0u);
    EXPECT_EQ(word(d, QDB_VOL_VOL_SIZE), 8u << 10);
    const auto o = volume_record(original);
    EXPECT_GE(int32_t(word(o, QDB_VOL_VS_CLOSE_TIME)), before);
    EXPECT_NE(word(o, QDB_VOL_FLAGS) & QDB__DUPDONE_VF, 0u);
}

} // namespace
