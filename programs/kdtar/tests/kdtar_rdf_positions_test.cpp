// Restoring by positions on the virtual tape drive: the entries of an RDF
// are visited in position order, the tape located at each.

#include <string>

#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_rdf.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/tests/positioning_drive_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

class RdfPositions : public kd_test::PositioningDrive
{
  protected:
    void SetUp() override
    {
        PositioningDrive::SetUp();
        if (HasFatalFailure()) return;
        // Four blocks of 20 records, a file mark, back at the start.
        for (int b = 0; b < 4; ++b) {
            kd_test::Bytes data(size_t(20) * QTAR_RECORD, static_cast<unsigned char>('A' + b));
            wst_status st{};
            ASSERT_GE(wst__exec(handle, WST_OP_WRITE, data.data(), int(data.size()), 0, &st), 0);
        }
        wst_status st{};
        wst__exec(handle, WST_OP_WFM, nullptr, 1, 0, &st);
        wst__exec(handle, WST_OP_REWIND, nullptr, 0, 0, &st);
        qtar_buffer_setup s{};
        s.handle = handle;
        s.display = "vdrive1";
        s.reading = 1;
        s.factor = s.write_factor = s.max_factor = 20;
        s.tape = 1;
        qtar__buffer_open(&s);
    }
    void TearDown() override
    {
        kd::qtar::session().opts = nullptr;
        PositioningDrive::TearDown();
    }
};

// Position bytes of block b, record 0: the drive's four bytes, zeros.
void set_position(qtar_name &n, unsigned char block)
{
    n.position_len = 8;
    n.position[3] = block;
}

TEST_F(RdfPositions, EntriesAreLocatedInTheirOrderOnce)
{
    std::string a = "/a", b = "/b", c = "/c";
    qtar_name third{}, second{}, first{};
    first.name = a.data();
    second.name = b.data();
    third.name = c.data();
    set_position(first, 1);
    set_position(third, 3);
    first.next = &second;
    second.next = &third;
    qtar_options opts{};
    opts.names = &first;
    kd::qtar::session().opts = &opts;

    qtar_name *at = nullptr;
    wst_status st{};
    char text[QTAR_POSITION_TEXT];
    for (qtar_name *want : {&first, &third}) {
        ASSERT_EQ(qtar__next_position(&at), 1);
        EXPECT_EQ(at, want);
        ASSERT_TRUE(qtar__read_position(text, &st)) << std::hex << st.code;
        EXPECT_EQ(std::string(text), want == &first ? "00000001" : "00000003");
    }
    EXPECT_EQ(qtar__next_position(&at), 0) << "an entry without position bytes is never located";
    EXPECT_EQ(at, nullptr);
}

} // namespace
