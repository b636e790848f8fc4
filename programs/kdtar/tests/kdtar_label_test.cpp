// Volume labels on the virtual tape with the service daemon's catalog:
// the version-10 layout on tape, older versions read back, the tag and
// master-value rules of writing, the catalog events of a write, and
// damaged labels read under the sanitizer.
#include "programs/kdtar/tests/label_tape_fixture.h"

#include <algorithm>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "core/testsupport/volume_labels.h"
#include "core/tools/tools.h"
#include "programs/archive/format/archive.h"

namespace
{

class Label : public kd_test::LabelTape
{
  protected:
    // Writes a raw label image (size bytes of it) as the label entry at
    // the current position.
    void write_raw(const kd_test::VolumeLabel &label, int size)
    {
        qtar_entry e{};
        std::strcpy(e.path, QVL_LABEL_NAME);
        e.mode = 0777;
        kd_test::Bytes bytes(label.bytes);
        bytes.resize(std::max(bytes.size(), size_t(size)), 'y');
        ASSERT_EQ(qtar__write_typed_record(bytes.data(), size, QVL_LABEL_NAME, LF_LABEL, &e, size),
                  1);
    }
    kd_test::Bytes first_block()
    {
        kd_test::Bytes b(size_t(QTAR_DEFAULT_FACTOR) * QTAR_RECORD);
        wst_status st{};
        op(WST_OP_REWIND);
        wst__exec(handle, WST_OP_READ, b.data(), int(b.size()), 0, &st);
        op(WST_OP_REWIND);
        return b;
    }
};

TEST_F(Label, AVersionTenLabelTakesAHeaderAndThreeRecordsAndReadsBackFieldForField)
{
    buffer(false);
    qtar__label_session()->family = nullptr;
    std::strcpy(qtar__label_source()->image_uuid, "00112233-4455-6677-8899-aabbccddeeff");
    qtar__label_source()->enc_state = 'Y';
    std::strcpy(qtar__label_source()->enc_algorithm, "AES256");
    char *label = make(1);
    ASSERT_EQ(volume_label_write(label), 1);
    char written[QVL_LABEL_SIZE];
    std::memcpy(written, label, sizeof written);
    // At BOT: the write, the volume's size, then kb remaining "unknown".
    EXPECT_EQ(events(), (std::vector<std::string>{"write", "set_vol_size", "set_kb_rem"}));
    finish_and_rewind();

    kd_test::Bytes b = first_block();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[QTAR_OFF_SIZE]), 11), "00000002724");
    EXPECT_EQ(b[QTAR_OFF_TYPEFLAG], 'A');
    EXPECT_EQ(std::memcmp(&b[QTAR_RECORD], written, QVL_LABEL_SIZE), 0);
    for (int i = QVL_LABEL_SIZE; i < 3 * QTAR_RECORD; ++i)
        ASSERT_EQ(b[size_t(QTAR_RECORD + i)], 0) << i;
    EXPECT_EQ(b[4 * QTAR_RECORD], 0); // the next entry, none here

    qtar__label_reset();
    qtar__set_label_device(&uu__nil, nullptr, 1, 0);
    char *got = nullptr;
    ASSERT_EQ(qtar__read_label_here(0, &got), 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, written, QVL_LABEL_SIZE), 0);
    EXPECT_STREQ(qtar__volume_id(), "V1");
    EXPECT_EQ(text(got, QVL_LB_SET_OWNER, 32), "oper");
    EXPECT_EQ(text(got, QVL_LB_SET_HOST, 64), "client1");
    EXPECT_EQ(qvl__label_number(got, QVL_LB_SET_CREATE, 12), 1700000000);
    EXPECT_EQ(qvl__label_number(got, QVL_LB_INTRO, 12), 1700000000);
    EXPECT_EQ(text(got, QVL_LB_VOLUME_UUID, 37).size(), 36u);
    EXPECT_EQ(text(got, QVL_LB_ORIGINAL_UUID, 37), text(got, QVL_LB_VOLUME_UUID, 37));
    EXPECT_EQ(got[QVL_LB_ENC_STATE], 'Y');
}

// Each older version reads with the fields it lacks empty; the encryption
// letter of a label before version 10 reads "F".
TEST_F(Label, OlderVersionsReadWithTheFieldsTheyLackEmpty)
{
    struct Case {
        int version;
        int kept;    // a field the version has, still filled
        int cleared; // the first field it lacks, read empty
    };
    const Case cases[] = {
        {1, QVL_LB_MARKER - 2, QVL_LB_SET_OWNER},  {2, QVL_LB_TAG, QVL_LB_FAMILY},
        {4, QVL_LB_SET_CLOSE, QVL_LB_INTRO},       {5, QVL_LB_PERMANENT, QVL_LB_NDMP_TYPE},
        {6, QVL_LB_EDCF_UUID, QVL_LB_VOLUME_UUID}, {7, QVL_LB_CLIENT_UUID, QVL_LB_OWNER_UUID},
        {8, QVL_LB_CLASS_UUID, QVL_LB_DB_PIECE},   {9, QVL_LB_DB_NAME, QVL_LB_ENC_ALGORITHM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        op(WST_OP_REWIND);
        buffer(false);
        kd_test::VolumeLabel l;
        // Every field holds text, as bytes past a version's size may.
        for (int at : {QVL_LB_MARKER - 2, QVL_LB_SET_OWNER, QVL_LB_TAG, QVL_LB_FAMILY,
                       QVL_LB_SET_CLOSE, QVL_LB_INTRO, QVL_LB_PERMANENT, QVL_LB_NDMP_TYPE,
                       QVL_LB_EDCF_UUID, QVL_LB_VOLUME_UUID, QVL_LB_CLIENT_UUID, QVL_LB_OWNER_UUID,
                       QVL_LB_CLASS_UUID, QVL_LB_DB_PIECE, QVL_LB_DB_NAME, QVL_LB_ENC_ALGORITHM})
            l.text(at, at == QVL_LB_MARKER - 2 || at == QVL_LB_PERMANENT ? "" : "x");
        l.byte(QVL_LB_MARKER - 2, 'C').byte(QVL_LB_PERMANENT, 'S');
        l.text(QVL_LB_VOLUME_ID, "OLD").octal(QVL_LB_FILE, 12, 1).version(c.version);
        l.byte(QVL_LB_ENC_STATE, 'Y');
        write_raw(l, qtl__volume_label_size(c.version));
        finish_and_rewind();
        qtar__label_reset();
        qtar__set_label_device(&uu__nil, nullptr, 1, 0);
        char *got = nullptr;
        ASSERT_EQ(qtar__read_label_here(0, &got), 1);
        EXPECT_NE(got[c.kept], 0);
        EXPECT_EQ(got[c.cleared], 0);
        EXPECT_EQ(text(got, QVL_LB_ENC_STATE, 2), "F");
        for (int i = qtl__volume_label_size(c.version); i < QVL_LABEL_SIZE; ++i) {
            if (i == QVL_LB_ENC_STATE) continue;
            ASSERT_EQ(got[i], 0) << i;
        }
    }
}

TEST_F(Label, VersionZeroEndsWithStatus93)
{
    buffer(false);
    kd_test::VolumeLabel l;
    l.text(QVL_LB_VOLUME_ID, "Z").version(0);
    write_raw(l, QVL_LABEL_SIZE);
    finish_and_rewind();
    EXPECT_EXIT((plain_output(), qtar__read_label_here(0, nullptr)), ::testing::ExitedWithCode(93),
                "label version 0 encountered");
}

TEST_F(Label, AGivenTagMayNotReplaceAnotherAtBot)
{
    buffer(false);
    qtar__set_given_tag("A");
    volume_label_write(make(1));
    EXPECT_EQ(text(qtar__current_label(), QVL_LB_TAG, 32), "A");
    qtar__flush_block();
    op(WST_OP_REWIND);
    buffer(false);
    qtar__set_given_tag("B");
    char *again = make(1);
    EXPECT_EXIT((plain_output(), volume_label_write(again)), ::testing::ExitedWithCode(1),
                "not allowed to change volume tag from \"A\" to \"B\"");
}

// A label appended after the first on the same volume takes the volume-set
// fields of the master values, whatever its own session would default to.
TEST_F(Label, AppendingFillsVolumeSetFieldsFromTheMasterValues)
{
    buffer(false);
    qtar__label_session()->volume_expiry = 1800000000;
    char *first = make(1);
    volume_label_write(first);
    std::string volume_uuid = text(first, QVL_LB_VOLUME_UUID, 37);
    qtar__flush_block();
    op(WST_OP_WFM);
    qtar__label_session()->volume_expiry = 1900000000;
    std::strcpy(qtar__label_source()->owner, "someone");
    qtar__label_source()->create_time = 1700005000;
    char *second = make(2);
    kd_test::output().clear();
    volume_label_write(second);
    EXPECT_EQ(text(second, QVL_LB_SET_OWNER, 32), "oper");
    EXPECT_EQ(qvl__label_number(second, QVL_LB_SET_CREATE, 12), 1700000000);
    EXPECT_EQ(qvl__label_number(second, QVL_LB_SET_EXPIRE, 12), 1800000000);
    EXPECT_EQ(text(second, QVL_LB_VOLUME_UUID, 37), volume_uuid);
    EXPECT_EQ(text(second, QVL_LB_OWNER, 32), "someone");
    // Not at BOT: no volume size is sent.
    EXPECT_EQ(events(), (std::vector<std::string>{"write", "set_kb_rem"}));
}

// Damaged labels (fields without their NUL, sizes and versions changed)
// end with a status or read as labels; none crashes or reads past the
// label under the sanitizer.
TEST_F(Label, DamagedLabelsEndWithAStatusNeverACrash)
{
    std::mt19937 random(63);
    const int widths[][2] = {{QVL_LB_VOLUME_ID, 32}, {QVL_LB_FILE, 12},
                             {QVL_LB_VERSION, 8},    {QVL_LB_TAG, 32},
                             {QVL_LB_SET_HOST, 64},  {QVL_LB_VOLUME_UUID, 37},
                             {QVL_LB_DB_PIECE, 513}, {QVL_LB_ORIGINAL_UUID, 37}};
    // The catalog is reachable; each child then makes a connection of its
    // own, since one going on with the parent's would advance its TLS
    // session and the next child's records would be refused.
    int err = 0;
    ASSERT_NE(qtar__catalog(&err), nullptr) << std::hex << err;
    int read_back = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        op(WST_OP_REWIND);
        buffer(false);
        kd_test::VolumeLabel l;
        l.text(QVL_LB_VOLUME_ID, "M1").octal(QVL_LB_FILE, 12, 1).version(10);
        for (int k = int(random() % 3); k < 2; ++k) {
            const auto &f = widths[random() % std::size(widths)];
            l.unterminated(f[0], f[1]);
        }
        int version = int(random() % 13);
        if (random() % 2) l.version(version);
        int size = random() % 3 == 0 ? int(random() % (2 * QVL_LABEL_SIZE)) : QVL_LABEL_SIZE;
        write_raw(l, size);
        finish_and_rewind();
        qtar__catalog_close();
        pid_t child = fork();
        if (child == 0) {
            qtar__read_label_here(0, nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 93 || code == 52 || code == 9 || code == 38) << code;
        read_back += code == 0;
    }
    EXPECT_GT(read_back, 0);
}

} // namespace

namespace
{

TEST_F(Label, ANewVolumeMatchesByIdAndSequenceAndAWantedSequenceOfOneTakesAny)
{
    const struct {
        const char *found_id;
        int found_sequence;
        int wanted_sequence;
        int match;
        const char *message;
    } cases[] = {
        {"V2", 3, 1, 1, ""},
        {"V2", 3, 3, 1, ""},
        {"V2", 3, 2, 0, "volume sequence number (3) does not matched desired sequence number (2)"},
        {"V9", 2, 2, 0, "volume ID on media (V9) does not match volume ID requested (V2)"},
    };
    for (const auto &c : cases) {
        kd_test::VolumeLabel found, wanted;
        found.text(QVL_LB_VOLUME_ID, c.found_id).octal(QVL_LB_SEQUENCE, 12, c.found_sequence);
        wanted.text(QVL_LB_VOLUME_ID, "V2").octal(QVL_LB_SEQUENCE, 12, c.wanted_sequence);
        kd_test::output().clear();
        EXPECT_EQ(volume_label_check_match(reinterpret_cast<const char *>(found.data()),
                                           reinterpret_cast<const char *>(wanted.data()), 1),
                  c.match)
            << c.message;
        EXPECT_NE(all_output().find(c.message), std::string::npos) << all_output();
    }
}

} // namespace
