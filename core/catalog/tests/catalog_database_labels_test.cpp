// Label and removal events through the protocol: the service daemon keeps
// one label context per connection and turns what a tape program saw into
// volume and backup image records, deleting and logging what an overwrite
// destroys.
#include "core/catalog/tests/support/catalog_daemon.h"
#include "core/catalog/deleted_archives.h"
#include "core/testsupport/catalog_installation.h"
#include "core/objects/object_repository.h"
#include "core/testsupport/volume_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <string>

namespace
{

using kd_test::Bytes;
using kd_test::VolumeLabel;

// Byte offsets into a stored volume record, for get() and text(): the first, previous and next
// volume of a set, the expiry time, the media family, and the original of a duplicate. The links
// hold oids of other volume records, so the tests compare them with the oids that label events
// hand back.
constexpr int kFirst = 108, kPrev = 112, kLabelNext = 116, kLabelExpire = 104, kFamily = 180,
              kLabelOrig = 336;
// kKbRemaining is an offset in a volume record and starts two words, the low one first; the other
// two are offsets of uuids in a backup image record.
constexpr int kKbRemaining = 392, kImageNdmp = 104, kLabelImageUuid = 120;
// Base of the times in a label. label() adds the file number for the time at 196, so file 5 gets
// 0x10000005, while the time at 268 stays the same for every file; labels for different files of
// one id thus agree on the volume.
constexpr int32_t kLabelCreate = 0x10000000;
const char kClient[] = "33333333-3333-3333-3333-333333333333";

// A version-10 section label of volume id, file and sequence.
VolumeLabel label(const std::string &id, int file = 1, int sequence = 1)
{
    // The client's 36 characters do not fit one label field: the first 31 go to offset 64 and the
    // other 5 to offset 280. The daemon has to join them again, as the image record's client is
    // compared with the whole of kClient.
    VolumeLabel l;
    l.version(10)
        .text(0, id)
        .text(64, std::string(kClient).substr(0, 31))
        .text(280, std::string(kClient).substr(31))
        .octal(160, 12, file)
        .octal(172, 12, sequence)
        .octal(184, 12, 1)
        .octal(196, 12, kLabelCreate + file)
        .text(236, "owner")
        .octal(268, 12, kLabelCreate)
        .text(312, "labeller")
        .octal(408, 12, kLabelCreate + 1000);
    return l;
}

class CatalogLabels : public kd_test::CatalogDaemon
{
  protected:
    // A fatal failure in the base SetUp() returns from that function alone, so it is asked for
    // here before going on. The host object is put into the registry before start() brings up the
    // daemon.
    void SetUp() override
    {
        CatalogDaemon::SetUp();
        if (HasFatalFailure()) return;
        // The client's host object, named as the test names the host's
        // deletion files.
        std::string error;
        ASSERT_TRUE(kd_test::add_host_object(inst.root + "/registry", kClient, kClient, "",
                                             QHO_ROLE_CLIENT, &error))
            << error;
        start();
    }

    // A label event: 0 with the oids, or the error.
    int event(int kind, const void *data, int32_t *volume = nullptr, int32_t *image = nullptr)
    {
        // The result of the call is dropped: err starts at 0, and the tests take a 0 that is still
        // there afterwards as success.
        int err = 0;
        qdb__label_event(h, kind, data, volume, image, &err);
        return err;
    }
    int notice(const VolumeLabel &l, int32_t *volume = nullptr, int32_t *image = nullptr)
    {
        return event(QDB_LEV_NOTICED, l.data(), volume, image);
    }
    // Images are filed under the oid of their volume group. That is the volume's own oid when it
    // is its own original, and the original's oid for a duplicate.
    std::vector<int32_t> images(int32_t group) { return all(QDB_ARCHIVE, 10, word(group)); }
    std::vector<int32_t> files(int32_t group)
    {
        // The numbers come in the order in which images() delivers the records and are not sorted
        // here, though callers compare them with ascending lists.
        std::vector<int32_t> out;
        for (int32_t oid : images(group))
            out.push_back(get(read(QDB_ARCHIVE, oid), QDB_ARC_FILE_NUMBER));
        return out;
    }
    std::vector<int32_t> with_tag(const std::string &tag, int state)
    {
        // Several volume records can carry one tag at the same time, for instance a deleted, a
        // scratch and a known one after the tag has moved to another tape, so the state byte picks
        // among them.
        std::vector<int32_t> out;
        for (int32_t oid : all(QDB_VOLUME, QDB_ITEM_VOLUME_TAG, text_value(tag)))
            if (read(QDB_VOLUME, oid)[QDB_VOL_STATE] == state) out.push_back(oid);
        return out;
    }
};

TEST_F(CatalogLabels, NoticeWriteAndCommitRecordVolumeAndImage)
{
    // Nothing has been noticed on this connection yet, so the context has no volume that the event
    // could apply to.
    EXPECT_EQ(event(QDB_LEV_SET_KB_REM, std::array<uint32_t, 2>{1, 0}.data()),
              QDB_ERR_NO_CURRENT_VOLUME);
    EXPECT_EQ(event(QDB_LEV_COMMIT_WRITE, nullptr), QDB_ERR_NO_CURRENT_VOLUME);

    int32_t v = 0, a = 0;
    ASSERT_EQ(notice(label("VOL001"), &v, &a), 0);
    Bytes vol = read(QDB_VOLUME, v);
    EXPECT_EQ(vol[QDB_VOL_STATE], QDB_VS_KNOWN);
    EXPECT_EQ(get(vol, kLabelOrig), v) << "a volume without original is its own";
    EXPECT_EQ(get(vol, kFirst), v);
    EXPECT_EQ(text(vol, QDB_VOL_VOLUME_ID), "VOL001");
    Bytes img = read(QDB_ARCHIVE, a);
    EXPECT_EQ(get(img, QDB_ARC_FLAGS), QDB__INCOMPLETE_BU_AF);
    EXPECT_EQ(get(img, QDB_ARC_VOLUME), v);
    EXPECT_EQ(text(img, QDB_ARC_CLIENT), kClient);
    // Noticing a label does not make its image one that can be committed; that takes the write
    // event further down.
    EXPECT_EQ(event(QDB_LEV_COMMIT_WRITE, nullptr), QDB_ERR_NO_CURRENT_IMAGE);
    // The failure made the context forget its volume.
    EXPECT_EQ(event(QDB_LEV_SET_KB_REM, std::array<uint32_t, 2>{1, 0}.data()),
              QDB_ERR_NO_CURRENT_VOLUME);

    int32_t wv = 0, wa = 0, cv = 0, ca = 0;
    // The same label now arrives as a write. Both events have to come back with the oids of the
    // first notice, which shows that the records are found again and not made twice; the commit
    // then adds QDB__KNOWN_LAST_AF to the flags.
    ASSERT_EQ(event(QDB_LEV_WRITE, label("VOL001").data(), &wv, &wa), 0);
    ASSERT_EQ(event(QDB_LEV_COMMIT_WRITE, nullptr, &cv, &ca), 0);
    EXPECT_EQ(wv, v);
    EXPECT_EQ(cv, v);
    EXPECT_EQ(ca, a);
    EXPECT_EQ(get(read(QDB_ARCHIVE, a), QDB_ARC_FLAGS), QDB__INCOMPLETE_BU_AF | QDB__KNOWN_LAST_AF);

    // The low word comes first: {77, 1} stands for 77 + 1 * 2^32 KB and is stored in that order at
    // kKbRemaining and four bytes on.
    ASSERT_EQ(event(QDB_LEV_SET_KB_REM, std::array<uint32_t, 2>{77, 1}.data()), 0);
    vol = read(QDB_VOLUME, v);
    EXPECT_EQ(get(vol, kKbRemaining), 77);
    EXPECT_EQ(get(vol, kKbRemaining + 4), 1);

    // The same label again touches no record: a field it would rewrite
    // keeps what was set here.
    int err = 0;
    qdb_item_value family = text_value("kept");
    ASSERT_TRUE(qdb__update_object(h, QDB_VOLUME, v, QDB_ITEM_MEDIA_FAMILY, &family, 0, &err));
    int32_t again = 0;
    ASSERT_EQ(notice(label("VOL001"), &again), 0);
    EXPECT_EQ(again, v);
    EXPECT_EQ(text(read(QDB_VOLUME, v), kFamily), "kept");
    // A device change forgets it all.
    ASSERT_EQ(event(QDB_LEV_DEVICE_SPEC, "drive1"), 0);
    EXPECT_EQ(event(QDB_LEV_OVERWRITE, nullptr), QDB_ERR_NO_CURRENT_VOLUME);
}

TEST_F(CatalogLabels, ALaterVolumeOfAnUnknownSetLinksReferencedRecords)
{
    // Sequence 3 of a set whose earlier volumes the catalog has not seen. The label names the
    // first volume at offset 96 and the previous one at 128, and each gets a record in state
    // QDB_VS_REFERENCED so that the links have something to point at.
    VolumeLabel l = label("VOL003", 1, 3);
    l.text(96, "VOL001").text(128, "VOL002");
    int32_t v3 = 0;
    ASSERT_EQ(notice(l, &v3), 0);
    auto one = all(QDB_VOLUME, QDB_ITEM_VOLUME_ID, text_value("VOL001"));
    auto two = all(QDB_VOLUME, QDB_ITEM_VOLUME_ID, text_value("VOL002"));
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    Bytes b1 = read(QDB_VOLUME, one[0]), b2 = read(QDB_VOLUME, two[0]), b3 = read(QDB_VOLUME, v3);
    EXPECT_EQ(b1[QDB_VOL_STATE], QDB_VS_REFERENCED);
    EXPECT_EQ(b2[QDB_VOL_STATE], QDB_VS_REFERENCED);
    EXPECT_EQ(b3[QDB_VOL_STATE], QDB_VS_KNOWN);
    // The link between neighbours is kept on both sides: VOL002's next is VOL003, and VOL003's
    // previous is VOL002.
    EXPECT_EQ(get(b2, kLabelNext), v3);
    EXPECT_EQ(get(b3, kPrev), two[0]);
    EXPECT_EQ(get(b3, kFirst), one[0]);
    EXPECT_EQ(get(b1, kFirst), one[0]);
}

TEST_F(CatalogLabels, ADuplicateOfAnUnknownOriginalIsItsOwn)
{
    // Offset 608 holds the volume's own uuid and offset 1455 that of its original. No record has
    // the 5555 uuid, so the volume falls back to being its own original.
    VolumeLabel l = label("DUP001");
    l.text(608, "44444444-4444-4444-4444-444444444444")
        .text(1455, "55555555-5555-5555-5555-555555555555");
    int32_t v = 0;
    ASSERT_EQ(notice(l, &v), 0);
    EXPECT_EQ(get(read(QDB_VOLUME, v), kLabelOrig), v);

    // A known original lends its group.
    VolumeLabel d = label("DUP002");
    // The original named here is the 4444 uuid that DUP001 carries as its own. DUP002 therefore
    // points to v, and its image is filed under v and not under dv.
    d.text(608, "66666666-6666-6666-6666-666666666666")
        .text(1455, "44444444-4444-4444-4444-444444444444");
    int32_t dv = 0, da = 0;
    ASSERT_EQ(notice(d, &dv, &da), 0);
    EXPECT_EQ(get(read(QDB_VOLUME, dv), kLabelOrig), v);
    EXPECT_EQ(get(read(QDB_ARCHIVE, da), QDB_ARC_VOLUME), v);
}

TEST_F(CatalogLabels, OverwriteDeletesTheImagesFromTheFileOn)
{
    int32_t v = 0;
    ASSERT_EQ(notice(label("VOL001"), &v), 0);
    // Files 2 to 6 behind the first; file 5 has NDMP position data, file 6
    // a QMT piece.
    uu_uuid env{}, pos{}, piece_image{};
    int err = 0;
    uu__from_string(&env, "77777777-7777-7777-7777-777777777777", &err);
    uu__from_string(&pos, "88888888-8888-8888-8888-888888888888", &err);
    uu__from_string(&piece_image, "99999999-9999-9999-9999-999999999999", &err);
    // The images are written directly as records, not through label events; together with the one
    // from the notice the volume then holds files 1 to 6.
    for (int file = 2; file <= 6; ++file) {
        Bytes img = image(v, file);
        // File 6's client is known by a name no host object has.
        put_text(img, QDB_ARC_CLIENT, file == 6 ? "somehost" : kClient);
        if (file == 5) uu__to_network(&env, reinterpret_cast<uu_uuid *>(&img[kImageNdmp]));
        if (file == 6)
            uu__to_network(&piece_image, reinterpret_cast<uu_uuid *>(&img[kLabelImageUuid]));
        write(QDB_ARCHIVE, img);
    }
    Bytes piece(QDB_QMTPIECE_LEN, 0);
    put_text(piece, QDB_QMT_PIECE_NAME, "piece");
    // The piece carries at byte 548 the uuid that file 6 has at kLabelImageUuid. That match is
    // what makes the piece go when file 6 is deleted.
    uu__to_network(&piece_image, reinterpret_cast<uu_uuid *>(&piece[548]));
    int32_t piece_oid = write(QDB_QMTPIECE, piece);
    Bytes other(QDB_QMTPIECE_LEN, 0); // of an image without uuid: stays
    put_text(other, QDB_QMT_PIECE_NAME, "other");
    int32_t other_oid = write(QDB_QMTPIECE, other);
    // The data objects are made and looked at as the administrative server
    // would; the handle's connection stays as it is.
    cvu__register_host_id(nullptr, &err);
    kd_test::enter_admin_thread();
    ASSERT_EQ(qor__init(), QOR_VERSION);
    FILE *f = nullptr;
    ASSERT_TRUE(qor__local_open(1, &env, nullptr, QOR_MODE_CREATE, 0, &f, nullptr, 0, &err))
        << std::hex << err;
    // The line that begins with p names the second data object. No catalog record mentions the
    // 8888 uuid, so the deletion can reach that object only by reading this one before removing
    // it.
    std::fprintf(f, "x something\np88888888-8888-8888-8888-888888888888\n");
    std::fclose(f);
    ASSERT_TRUE(qor__local_open(2, &pos, nullptr, QOR_MODE_CREATE, 0, &f, nullptr, 0, &err));
    std::fclose(f);

    // The label read names the same environment data as the record.
    VolumeLabel at5 = label("VOL001", 5);
    at5.text(558, "77777777-7777-7777-7777-777777777777");
    // The read event makes file 5 the current image, and the overwrite deletes from there on:
    // files 5 and 6 go, 1 to 4 stay, and with images left the volume stays QDB_VS_KNOWN.
    ASSERT_EQ(event(QDB_LEV_READ, at5.data()), 0);
    int32_t over = 0;
    ASSERT_EQ(event(QDB_LEV_OVERWRITE, nullptr, &over), 0);
    EXPECT_EQ(over, v);
    EXPECT_EQ(files(v), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(read(QDB_VOLUME, v)[QDB_VOL_STATE], QDB_VS_KNOWN);
    std::string lines = deletion_lines();
    // One line for each deleted image, files 5 and 6, so the unknown client name of file 6 does
    // not keep it out of the log.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_NE(lines.find(kClient), std::string::npos);
    EXPECT_NE(lines.find("VOL001"), std::string::npos);
    EXPECT_FALSE(qor__local_open(1, &env, nullptr, QOR_MODE_EXISTS, 0, nullptr, nullptr, 0, &err));
    EXPECT_FALSE(qor__local_open(2, &pos, nullptr, QOR_MODE_EXISTS, 0, nullptr, nullptr, 0, &err));
    read(QDB_QMTPIECE, piece_oid, &err);
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
    read(QDB_QMTPIECE, other_oid);
    // After a successful overwrite the context still has its volume but no image, hence this error
    // and not QDB_ERR_NO_CURRENT_VOLUME. The next overwrite needs a new read event first.
    EXPECT_EQ(event(QDB_LEV_OVERWRITE, nullptr), QDB_ERR_NO_CURRENT_IMAGE);

    // At file 1 the whole volume goes.
    ASSERT_EQ(event(QDB_LEV_READ, label("VOL001", 1).data()), 0);
    // Taken before the overwrite, so the expiry time cannot lie below it; the upper bound leaves
    // five seconds for a slow run.
    int32_t now = int32_t(std::time(nullptr));
    ASSERT_EQ(event(QDB_LEV_OVERWRITE, nullptr), 0);
    Bytes gone = read(QDB_VOLUME, v);
    EXPECT_EQ(gone[QDB_VOL_STATE], QDB_VS_DELETED);
    EXPECT_GE(get(gone, kLabelExpire), now);
    EXPECT_LE(get(gone, kLabelExpire), now + 5);
    EXPECT_TRUE(images(v).empty());
    qor__term();
    kd_test::leave_admin_thread();
}

TEST_F(CatalogLabels, ATagOnAnotherTapeEndsItsOldVolume)
{
    VolumeLabel first = label("VOL001");
    first.text(376, "TAG1");
    int32_t old = 0;
    ASSERT_EQ(notice(first, &old), 0);
    // Makes the context forget VOL001, so that the second label is judged by its tag and not as a
    // change on the current volume.
    ASSERT_EQ(event(QDB_LEV_DEVICE_SPEC, nullptr), 0);

    VolumeLabel second = label("VOL002");
    second.text(376, "TAG1");
    int32_t now_on = 0;
    ASSERT_EQ(notice(second, &now_on), 0);
    EXPECT_NE(now_on, old);
    EXPECT_EQ(read(QDB_VOLUME, old)[QDB_VOL_STATE], QDB_VS_DELETED);
    EXPECT_TRUE(images(old).empty());
    EXPECT_NE(deletion_lines().find("VOL001"), std::string::npos);
    // A third record besides the old and the new volume: the event leaves a scratch placeholder
    // with the tag. The count has to be the same after the removal below.
    EXPECT_EQ(with_tag("TAG1", QDB_VS_SCRATCH).size(), 1u);
    EXPECT_EQ(with_tag("TAG1", QDB_VS_KNOWN), std::vector<int32_t>{now_on});

    // A removal leaves no placeholder.
    int err = 0;
    ASSERT_TRUE(qdb__rmvol_event(h, now_on, &err)) << std::hex << err;
    EXPECT_EQ(read(QDB_VOLUME, now_on)[QDB_VOL_STATE], QDB_VS_DELETED);
    EXPECT_EQ(with_tag("TAG1", QDB_VS_SCRATCH).size(), 1u);
    EXPECT_TRUE(images(now_on).empty());
}

TEST_F(CatalogLabels, ATapeKnownByItsTagAlone)
{
    // The label has a tag and a media byte at 756 but no volume id, so no image can be recorded
    // and the image oid comes back as 0.
    VolumeLabel l;
    l.version(10).text(376, "BARCODE").byte(756, 'C');
    int32_t v = 0, a = 0;
    ASSERT_EQ(notice(l, &v, &a), 0);
    EXPECT_EQ(a, 0);
    Bytes r = read(QDB_VOLUME, v);
    EXPECT_EQ(r[QDB_VOL_STATE], QDB_VS_SCRATCH);
    EXPECT_EQ(get(r, kLabelOrig), v);
    EXPECT_EQ(r[256], 'C');
    // Its current image is the no-image mark: an overwrite ends the volume.
    ASSERT_EQ(event(QDB_LEV_OVERWRITE, nullptr), 0);
    EXPECT_EQ(read(QDB_VOLUME, v)[QDB_VOL_STATE], QDB_VS_DELETED);
}

TEST_F(CatalogLabels, ALogThatCannotBeWrittenGoesOutWithTheNextOverwrite)
{
    int32_t v = 0;
    ASSERT_EQ(notice(label("VOL001"), &v), 0);
    for (int file : {2, 3}) {
        Bytes img = image(v, file);
        put_text(img, QDB_ARC_CLIENT, kClient);
        write(QDB_ARCHIVE, img);
    }
    // Every deletion file of the client is held here.
    int err = 0;
    cvu__register_host_id(nullptr, &err);
    kd_test::enter_admin_thread();
    ASSERT_EQ(qda__init(), QDA_VERSION);
    uu_uuid client{};
    uu__from_string(&client, kClient, &err);
    // Holding every file number from 0 to QDA_MAX_FILE open for update leaves the daemon no file
    // to log to. The handles are not kept, since qda__free() below gives them all up at once.
    for (int n = 0; n <= QDA_MAX_FILE; ++n) {
        qda_file *f = nullptr;
        ASSERT_TRUE(qda__open(&client, n, QDA_OPEN_UPDATE | QDA_OPEN_CREATE, &f, &err))
            << std::hex << err;
    }
    // Files 2 and 3 go and file 1 stays. Their two log lines cannot be written, which must not
    // fail the overwrite.
    ASSERT_EQ(event(QDB_LEV_READ, label("VOL001", 2).data()), 0);
    ASSERT_EQ(event(QDB_LEV_OVERWRITE, nullptr), 0) << "the images go all the same";
    EXPECT_EQ(files(v), std::vector<int32_t>{1});
    EXPECT_EQ(deletion_lines(), "");

    qda__free();
    ASSERT_EQ(notice(label("VOL002")), 0);
    ASSERT_EQ(event(QDB_LEV_OVERWRITE, nullptr), 0);
    std::string lines = deletion_lines();
    // Two lines held back for files 2 and 3 of VOL001 and one for the image of VOL002.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    EXPECT_NE(lines.find("VOL001"), std::string::npos);
    EXPECT_NE(lines.find("VOL002"), std::string::npos);
    qda__term();
    kd_test::leave_admin_thread();
}

} // namespace
