// The record buffer on the virtual tape drive: the blocking factor of an
// image is taken from its blocks.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <cstdio>
#include <string>

#include "programs/kdtar/kdtar_records.h"

namespace
{

class RecordBufferTape : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        drive = make_drive(1);
        make_tape("T1", 100);
    }
    void TearDown() override
    {
        qtar__buffer_close();
        // The codec's settings are the process's: a verbose listing left
        // here turns a later label display into full labels.
        qtar__codec_settings_reset();
        VirtualDevices::TearDown();
    }

    void write_blocks(int h, int count, int records)
    {
        kd_test::Bytes b(size_t(records) * QTAR_RECORD, 'b');
        for (int i = 0; i < count; ++i) {
            wst_status st{};
            ASSERT_GE(wst__exec(h, WST_OP_WRITE, b.data(), int(b.size()), 0, &st), 0)
                << std::hex << st.code;
        }
        wst_status st{};
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
        wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st);
    }

    std::string drive;
};

TEST_F(RecordBufferTape, AnImageOfSixtyFourRecordBlocksIsReadInThem)
{
    int h = open(drive);
    ASSERT_GE(h, 0);
    write_blocks(h, 3, 64);
    qtar_buffer_setup s{};
    s.handle = h;
    s.display = drive.c_str();
    s.reading = 1;
    s.factor = s.write_factor = QTAR_DEFAULT_FACTOR;
    s.max_factor = 128;
    s.tape = 1;
    qtar__buffer_open(&s);
    qtar__codec_settings()->verbosity = 1;
    kd_test::output().clear();
    int records = 0;
    while (char *r = qtar__next_record()) {
        qtar__use_records(r + QTAR_RECORD - 1);
        ++records;
        if (records == 64) {
            EXPECT_EQ(qtar__blocking_factor(), 64);
        }
    }
    std::string out;
    for (const auto &line : kd_test::output())
        out += line.text;
    EXPECT_EQ(records, 3 * 64);
    EXPECT_EQ(out, "Blocksize = 64 records\n");
    int err = 0;
    wst__close(h, &err);
}

} // namespace
