// Restoring by positions on the virtual tape drive: the entries of an RDF
// are visited in position order, the tape located at each.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <string>

#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_rdf.h"
#include "programs/kdtar/kdtar_records.h"
#include "testsupport/scratch_dir.h"

namespace
{

class RdfPositions : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        // The canned drive with block positions (field 9).
        std::string fields = " 99" + zeros(8) + " 6" + zeros(24);
        kd_test::write_file(root + "/device/kd_drives",
                            "version 8\n\"canned\" \"\" \"canned\"" + fields + "\n");
        drive_dir = make_drive(1);
        make_tape("T1", 100);
        handle = open(drive_dir);
        ASSERT_GE(handle, 0);
        *qtar__drive() = qtar_drive{};
        qtar__drive()->tape = qtar__drive()->extensions = qtar__drive()->positioning = 1;
        qtar__drive()->max_factor = 128;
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
        qtar__buffer_close();
        int err = 0;
        wst__close(handle, &err);
        VirtualDevices::TearDown();
    }
    std::string drive_dir;
    int handle = -1;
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
