// The EDCF at the end of NDMP images on the virtual tape: read back into
// the administrative server's EDCF objects by a restore that lacks one, by
// a session that wants one image's EDCF, and by one that wants them all.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/objects/object_repository.h"
#include "core/testsupport/volume_labels.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_positioning.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"

namespace
{

// Writes a small volume set of two NDMP images to the virtual tape, lets qtar__position_to_file
// work on it and compares the EDCF objects then stored with the texts written. The fixture lays
// out the tape in write mode first and only then turns the archive state to reading. The restore
// case returns to the test, while the other two end the process, so they run in a child and the
// parent examines what the child left in the object repository.
const char kFirst[] = "0a0b0c0d-1111-2222-3333-000000000001";
const char kSecond[] = "0a0b0c0d-1111-2222-3333-000000000002";

// The notes serve only to add length. Each note line has 51 bytes, so 600 of them add 30600 bytes,
// while a text with none stays very short.
std::string edcf_text(const std::string &path, int notes)
{
    std::string text = "#NDMP environment data container created 2026/01/01.00:00:00 UTC\n";
    text += "i" + path + "\nvTYPE=dump\nvQTAR_FIRST_BLOCK=0x1\n";
    for (int i = 0; i < notes; ++i)
        text += "vNOTE" + std::to_string(1000 + i) + "=" + std::string(40, 'n') + "\n";
    return text;
}

struct Image {
    const char *uuid;
    std::string edcf;
};

class PositioningEdcf : public kd_test::LabelTape
{
  protected:
    qtar_options opts{};
    // Image 1's EDCF takes one block; image 2's several, with the pointer
    // back to its start in the last.
    const std::vector<Image> images = {{kFirst, edcf_text("/vol/vol1", 0)},
                                       {kSecond, edcf_text("/vol/vol2", 600)}};

    void SetUp() override
    {
        LabelTape::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(qor__init(), QOR_VERSION);
        // The session keeps a pointer to this fixture's member, so TearDown has to clear it before
        // the fixture goes away.
        kd::qtar::session().opts = &opts;
        kd::qtar::ArchiveState &a = kd::qtar::archive_state();
        a = kd::qtar::ArchiveState{};
        a.tape = a.extensions = a.labeled = true;
        a.info[WST_INFO_DRIVE_TYPE] = 0;
        lay_out();
        if (HasFatalFailure()) return;
        // Set only after lay_out, which needs the same archive state for writing.
        a.reading = true;
        buffer(true);
        qtar__label_reset();
        qtar__set_label_device(&uu__nil, nullptr, 1, 0);
        int err = 0;
        ASSERT_NE(qtar__catalog(&err), nullptr) << std::hex << err;
        // Drops what the set-up printed, so that the tests search only the messages of the
        // positioning itself.
        kd_test::output().clear();
        // The session's warnings so far (a restore's included) would turn
        // an exit with 0 into 114.
        int warnings = 0, errors = 0;
        cvterm_ctrs(&warnings, &errors, 1);
    }
    // Session and archive state outlive a single test. The extract flag set by the restore test
    // would otherwise carry over into the next one.
    void TearDown() override
    {
        kd::qtar::session().opts = nullptr;
        kd::qtar::session().extract = false;
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        qor__term();
        LabelTape::TearDown();
    }

    // Writes the label of one tape file. A null edcf_uuid leaves out the NDMP type and the EDCF
    // reference, as the closing label needs; the creation time rises with the file number, for
    // example 1700000002 for file 2.
    static void write_label(int file, char marker, const char *edcf_uuid)
    {
        kd_test::VolumeLabel l;
        l.text(QVL_LB_VOLUME_ID, "V1").octal(QVL_LB_FILE, 12, file);
        l.octal(QVL_LB_SEQUENCE, 12, 1).octal(QVL_LB_SECTION, 12, 1);
        l.octal(QVL_LB_CREATE, 12, 1700000000 + file).byte(QVL_LB_MARKER, marker);
        if (edcf_uuid) l.text(QVL_LB_NDMP_TYPE, "dump").text(QVL_LB_EDCF_UUID, edcf_uuid);
        l.version(10);
        qtar_entry e{};
        std::strcpy(e.path, QVL_LABEL_NAME);
        e.mode = 0777;
        // A failure here leaves only this function; SetUp notices it after lay_out by asking for
        // fatal failures.
        ASSERT_EQ(qtar__write_typed_record(l.data(), QVL_LABEL_SIZE, QVL_LABEL_NAME, LF_LABEL, &e,
                                           QVL_LABEL_SIZE),
                  1);
    }
    // Pads and writes out the current block, so that the next record starts at the beginning of a
    // block.
    static void end_block()
    {
        qtar__clear_block_rest();
        qtar__flush_block();
    }
    // Each image: its label, the data service's stream, then the EDCF
    // entry and, past its first block, the backpointer; the set ends with
    // the end-of-data label.
    void lay_out()
    {
        op(WST_OP_REWIND);
        buffer(false);
        // Counts on through the images: they become files 1 and 2, and the closing label gets 3.
        int file = 1;
        for (const Image &image : images) {
            write_label(file++, 0, image.uuid);
            end_block();
            std::string stream(30000, 's');
            qtar__write_typed_record(stream.data(), int32_t(stream.size()), "stream", '0', nullptr,
                                     int64_t(stream.size()));
            end_block();
            std::string name = std::string("###EDCF-") + image.uuid;
            int32_t length = int32_t(image.edcf.size());
            ASSERT_EQ(qtar__write_typed_record(image.edcf.data(), length, name.c_str(), '0',
                                               nullptr, length),
                      1);
            end_block();
            // The block count becomes part of the backpointer's name. It must be computed from the
            // block size the tape is written with, or the name would not match the distance back
            // to the start of the EDCF.
            int blocks = qtarndmp__edcf_blocks(QTAR_DEFAULT_FACTOR * QTAR_RECORD, length);
            if (blocks > 1) {
                std::string back = "###EDCF-BACKPOINTER-" + std::to_string(blocks);
                ASSERT_EQ(qtar__write_typed_record("", 0, back.c_str(), '0', nullptr, 0), 1);
                end_block();
            }
            op(WST_OP_WFM);
        }
        write_label(file, 'P', nullptr);
        qtar__write_eof();
        qtar__flush_block();
        op(WST_OP_WFM);
        op(WST_OP_WFM);
        // Leaves the tape at its start, where the positioning under test begins.
        op(WST_OP_REWIND);
    }

    // The stored EDCF object, or "" when there is none.
    static std::string stored(const char *uuid)
    {
        uu_uuid id{};
        int err = 0;
        EXPECT_TRUE(uu__from_string(&id, uuid, &err));
        FILE *f = nullptr;
        if (!qor__fetch(1, &id, &f, QOR_MODE_READ, &err)) return "";
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        std::fclose(f);
        return text;
    }
    // Parses the stored text with the program's own reader. The stream reads straight from text,
    // which must therefore live until the stream is closed, and the path is copied before the
    // trees are freed.
    static std::string first_tree_path(const char *uuid)
    {
        std::string text = stored(uuid);
        FILE *f = fmemopen(text.data(), text.size(), "r");
        if (f == nullptr) return "";
        qtarndmp_edcf_tree *trees = nullptr;
        std::string path;
        if (qtarndmp__read_edcf(f, &trees) == 0 && trees && trees->path) path = trees->path;
        qtarndmp__free_edcf(&trees);
        std::fclose(f);
        return path;
    }
    std::string label_here()
    {
        // Discards what is buffered, so that the label comes from the tape's present position and
        // not from an earlier read.
        qtar__empty_block();
        char *l = nullptr;
        if (!qtar__read_label_here(0, &l)) return "none";
        return std::to_string(qvl__label_number(l, QVL_LB_FILE, 12));
    }
};

TEST_F(PositioningEdcf, ARestoreReadsTheMissingEdcfAndStandsAtTheImage)
{
    kd::qtar::session().extract = true;
    ASSERT_EQ(qtar__position_to_file(1), 1);
    std::string said = all_output();
    EXPECT_NE(said.find("the NDMP environment data needed to restore data from this backup "
                        "image\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("will read it from the end of the\n"), std::string::npos) << said;
    EXPECT_EQ(stored(kFirst), images[0].edcf);
    EXPECT_EQ(first_tree_path(kFirst), "/vol/vol1");
    EXPECT_EQ(stored(kSecond), "") << "only the image restored";
    // The EDCF lies behind the image's data, so the positioning has to come back to the label of
    // file 1 after reading it.
    EXPECT_EQ(label_here(), "1");
}

TEST_F(PositioningEdcf, OneImagesEdcfIsReadFromBehindItsBackpointer)
{
    opts.edcf = 1;
    // Marks the image number as given; the next test leaves this count at 0 and gets every EDCF.
    opts.count['F'] = 1;
    // Both calls of the comma expression run in the child, so the change to plain output does not
    // reach the parent.
    EXPECT_EXIT((plain_output(), qtar__position_to_file(2)), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(stored(kSecond), images[1].edcf);
    EXPECT_EQ(first_tree_path(kSecond), "/vol/vol2");
    EXPECT_EQ(stored(kFirst), "");
}

TEST_F(PositioningEdcf, WithoutAnImageNumberEveryEdcfOfTheSetIsRead)
{
    opts.edcf = 1;
    // The text is a pattern matched against what the child wrote to standard error.
    EXPECT_EXIT((plain_output(), qtar__position_to_file(1)), ::testing::ExitedWithCode(0),
                "End of volume set.");
    EXPECT_EQ(stored(kFirst), images[0].edcf);
    EXPECT_EQ(stored(kSecond), images[1].edcf);
}

} // namespace
