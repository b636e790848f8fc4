// Positioning to a backup image on the virtual tape: volume sets laid out
// label by label, searched for an image, for the end of the set and for
// every label.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <vector>

#include "core/testsupport/volume_labels.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_positioning.h"

namespace
{

struct OnTape {
    int file, section;
    char marker;
};

class Positioning : public kd_test::LabelTape
{
  protected:
    qtar_options opts{};

    void SetUp() override
    {
        LabelTape::SetUp();
        kd::qtar::session().opts = &opts;
        kd::qtar::ArchiveState &a = kd::qtar::archive_state();
        a = kd::qtar::ArchiveState{};
        a.tape = a.extensions = a.labeled = true;
        a.info[WST_INFO_DRIVE_TYPE] = 0; // spaces one file mark at a time
    }
    void TearDown() override
    {
        kd::qtar::session().opts = nullptr;
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        LabelTape::TearDown();
    }

    // One file per label: the label and a data entry, then a file mark;
    // the set ends with a second file mark.
    void lay_out(const std::vector<OnTape> &files)
    {
        op(WST_OP_REWIND);
        buffer(false);
        for (const OnTape &f : files) {
            kd_test::VolumeLabel l;
            l.text(QVL_LB_VOLUME_ID, "V1").octal(QVL_LB_FILE, 12, f.file);
            l.octal(QVL_LB_SEQUENCE, 12, 1).octal(QVL_LB_SECTION, 12, f.section);
            l.octal(QVL_LB_CREATE, 12, 1700000000 + f.file).byte(QVL_LB_MARKER, f.marker);
            l.version(10);
            qtar_entry e{};
            std::strcpy(e.path, QVL_LABEL_NAME);
            e.mode = 0777;
            ASSERT_EQ(qtar__write_typed_record(l.data(), QVL_LABEL_SIZE, QVL_LABEL_NAME, LF_LABEL,
                                               &e, QVL_LABEL_SIZE),
                      1);
            if (!f.marker) qtar__write_typed_record("data", 4, "file", '0', nullptr, 4);
            qtar__write_eof();
            qtar__flush_block();
            op(WST_OP_WFM);
        }
        op(WST_OP_WFM);
        op(WST_OP_REWIND);
    }
    void start(bool reading)
    {
        kd::qtar::archive_state().reading = reading;
        buffer(reading);
        qtar__label_reset();
        qtar__set_label_device(&uu__nil, nullptr, 1, 0);
        // The session's one catalog connection, made before any death test
        // so that each child goes on with it.
        int err = 0;
        ASSERT_NE(qtar__catalog(&err), nullptr) << std::hex << err;
        kd_test::output().clear();
    }
    // The label where the tape stands now.
    std::string label_here()
    {
        qtar__switch_to_read();
        qtar__empty_block();
        char *l = nullptr;
        if (!qtar__read_label_here(0, &l)) return "none";
        return std::to_string(qvl__label_number(l, QVL_LB_FILE, 12)) +
               (l[QVL_LB_MARKER] ? std::string(1, l[QVL_LB_MARKER]) : "");
    }
};

const std::vector<OnTape> kThreeImages = {{1, 1, 0}, {2, 1, 0}, {3, 1, 0}, {4, 1, 'P'}};
const std::vector<OnTape> kTwoImages = {{1, 1, 0}, {2, 1, 0}, {3, 1, 'P'}};

TEST_F(Positioning, SearchesThatEndTheSession)
{
    const struct {
        std::vector<OnTape> tape;
        int number;
        int status;
        const char *message;
    } cases[] = {
        {kThreeImages, 5, 50,
         "you asked for file number 5, but there are only 3 files on the volume set."},
        {kTwoImages, QTAR_FILE_ALL, 0, "End of volume set."},
        {{{1, 1, 0}, {3, 1, 0}, {1, 1, 0}}, 2, 53, "inconsistent file numbering on tape"},
        {{}, 2, 53, "this tape is not labeled."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        lay_out(c.tape);
        start(true);
        EXPECT_EXIT((plain_output(), qtar__position_to_file(c.number)),
                    ::testing::ExitedWithCode(c.status), c.message);
    }
}

TEST_F(Positioning, TheTapeStandsAtTheWantedImage)
{
    const struct {
        std::vector<OnTape> tape;
        bool reading;
        int number;
        int file;
        const char *here;
    } cases[] = {
        {kThreeImages, true, 2, 2, "2"},
        {kThreeImages, true, 1, 1, "1"},
        // Appending: the end-of-data label after image 2 is overwritten by
        // image 3.
        {kTwoImages, false, QTAR_FILE_END, 3, "3P"},
        // A blank tape takes image 1 at BOT.
        {{}, false, 1, 1, "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        lay_out(c.tape);
        start(c.reading);
        ASSERT_EQ(qtar__position_to_file(c.number), 1);
        EXPECT_EQ(qtar__label_session()->file_number, c.file);
        EXPECT_EQ(label_here(), c.here);
    }
}

} // namespace
