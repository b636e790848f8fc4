// The label read and the mount on a drive that refuses a block whose length
// differs from the request (it delivers no data, reports the block's real
// length and moves past it) and whose reads can be made to fail. The drive is a stand-in behind the
// device layer's phantom provider, a tape held in memory that records every READ it was sent.
#include "core/media/tests/device_manager_fixture.h"
#include "core/devices/tests/phantom_stubs.h"

#include <cstring>

namespace
{

using kd_test::Bytes;

// The provider's callbacks and the tests share this one object: a test lays out the records and
// later reads back the position and the requested lengths.
struct StrictTape {
    std::vector<Bytes> records; // an empty record is a filemark
    // Index of the next record in the forward direction. It ranges from 0, which is BOT, to the
    // number of records, which is the end of data.
    size_t pos = 0;
    std::vector<int> reads; // the length of every READ
    bool offline = false;
    Bytes read_fails; // the sense every READ then gets
    // The reply to the last command. They live here because ph_exec hands out pointers into them,
    // which stay good only until the next command clears them.
    Bytes data, sense;
} tape;

// Builds fixed-format sense data. The flags share byte 2 with the key: 0x80 is filemark, 0x40 end
// of medium and 0x20 incorrect length. The information field is big-endian, so 32768 is stored as
// 00 00 80 00.
Bytes fixed_sense(int key, int asc, int ascq, int32_t info, uint8_t flags)
{
    Bytes s(18, 0);
    s[0] = 0xF0; // current error, information valid
    s[2] = uint8_t(key | flags);
    // The cast to unsigned gives a negative value its two's complement bytes: -983040 becomes FF
    // F1 00 00.
    s[3] = uint8_t(uint32_t(info) >> 24);
    s[4] = uint8_t(uint32_t(info) >> 16);
    s[5] = uint8_t(uint32_t(info) >> 8);
    s[6] = uint8_t(info);
    // The additional length counts the bytes after the first eight, so 10 here stands for the 18
    // bytes in total.
    s[7] = 10;
    s[12] = uint8_t(asc);
    s[13] = uint8_t(ascq);
    return s;
}

// Reads a signed 24-bit big-endian number, as SPACE uses it for moving backward: FF FF FF is
// 16777215, less 16777216, which gives -1.
int32_t be24(const unsigned char *p)
{
    int32_t v = p[0] << 16 | p[1] << 8 | p[2];
    return (v & 0x800000) ? v - 0x1000000 : v;
}

/* Answers one command block; a non-empty tape.sense makes it a check
 * condition. */
void answer(const unsigned char *cdb, int wanted)
{
    // Both are emptied first, so a command that sets neither has succeeded without data, and no
    // sense is carried over from the command before.
    tape.data.clear();
    tape.sense.clear();
    // The reply is cut or padded with zeros to exactly the length the caller asked for, and a
    // negative length counts as 0.
    auto reply = [&](Bytes b) {
        b.resize(size_t(std::max(wanted, 0)), 0);
        tape.data = b;
    };
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
        if (tape.offline) tape.sense = fixed_sense(2, 0x3A, 0, 0, 0);
        break;
    case 0x12: { // INQUIRY
        Bytes b(36, 0);
        b[0] = 1;
        b[2] = 2;
        b[4] = 31;
        std::memcpy(b.data() + 8, "STRICT  TAPE            0001", 28);
        reply(b);
        break;
    }
    case 0x05: // READ BLOCK LIMITS
        // The largest block is given as FF FF FF, which is 16777215 bytes, and the smallest as 1,
        // so the limits do not restrict the lengths used in these tests.
        reply({0, 0xFF, 0xFF, 0xFF, 0, 1});
        break;
    case 0x01: // REWIND
        tape.pos = 0;
        break;
    case 0x1B: // LOAD UNLOAD
        // Bit 0 of byte 4 asks for a load. Only when it is clear does the drive go offline, which
        // the unload test relies on.
        if (!(cdb[4] & 1)) tape.offline = true;
        break;
    case 0x08: { // READ (variable)
        // A transfer length is unsigned, so the mask takes back the sign that be24 gives to values
        // from 0x800000 upward.
        int n = be24(cdb + 2) & 0xFFFFFF;
        // Recorded before anything can fail, so refused and failing reads are counted too.
        tape.reads.push_back(n);
        if (!tape.read_fails.empty()) {
            tape.sense = tape.read_fails;
            break;
        }
        if (tape.pos >= tape.records.size()) {
            tape.sense = fixed_sense(8, 0, 5, n, 0x40);
            break;
        }
        // The position moves on before the length is compared, so a refused block is already
        // behind the head and the reader has to space back to get it.
        const Bytes &r = tape.records[tape.pos++];
        if (r.empty()) {
            tape.sense = fixed_sense(0, 0, 1, n, 0x80);
        } else if (int(r.size()) != n) {
            // The information field is the requested length minus the real one. Asking 65536 for a
            // block of 32768 gives 32768, and for one of 1048576 gives -983040; subtracting it
            // from the request yields the real length in both cases.
            tape.sense = fixed_sense(0, 0, 0, n - int(r.size()), 0x20);
        } else {
            reply(r);
        }
        break;
    }
    case 0x11: { // SPACE
        int count = be24(cdb + 2);
        // The count rises towards 0, and -count is what is still left to do. A break leaves only
        // this loop, and the forward loop below is then skipped because the count is still
        // negative.
        for (; count < 0; ++count) {
            if (tape.pos == 0) {
                tape.sense = fixed_sense(0, 0, 4, -count, 0x40);
                break;
            }
            // The step is taken before the test, so the tape ends on the BOT side of the filemark.
            // With a count of -3 and a mark met at once, the residue is 2.
            if (tape.records[--tape.pos].empty() && (cdb[1] & 7) == 0) {
                tape.sense = fixed_sense(0, 0, 1, -count - 1, 0x80);
                break;
            }
        }
        for (; count > 0; --count) {
            if (tape.pos >= tape.records.size()) {
                tape.sense = fixed_sense(8, 0, 5, count, 0x40);
                break;
            }
            if (tape.records[tape.pos++].empty() && (cdb[1] & 7) == 0) {
                tape.sense = fixed_sense(0, 0, 1, count - 1, 0x80);
                break;
            }
        }
        break;
    }
    case 0x34: { // READ POSITION
        Bytes b(20, 0);
        if (tape.pos == 0) b[0] = 0x80;
        b[4] = uint8_t(tape.pos >> 24);
        b[5] = uint8_t(tape.pos >> 16);
        b[6] = uint8_t(tape.pos >> 8);
        b[7] = uint8_t(tape.pos);
        reply(b);
        break;
    }
    case 0x2B: // LOCATE
        // Takes the same big-endian record index that READ POSITION gives out, so a saved position
        // can be returned to.
        tape.pos = size_t(cdb[3]) << 24 | size_t(cdb[4]) << 16 | size_t(cdb[5]) << 8 | cdb[6];
        break;
    default:
        // Other commands succeed with zeros of the wanted length.
        reply({});
        break;
    }
}

int ph_open(const char *, int, int, void **data, int *err)
{
    static int token;
    *data = &token;
    *err = 0;
    return 1;
}
int ph_close(void *, int *err)
{
    *err = 0;
    return 1;
}
int ph_config(const char *, int, char *host, char *attach, char *device, int *target, int *lun,
              int *err)
{
    std::strcpy(host, "strict");
    std::strcpy(attach, "0");
    std::strcpy(device, "tape0");
    *target = 0;
    *lun = 0;
    *err = 0;
    return 1;
}
// A check condition is still a completed exchange, so this returns 1 and puts the failure in the
// status, where 2 means check condition. Data and sense exclude each other: with sense present no
// data is passed on.
int ph_exec(void *, wst_phantom_request *q, int *err)
{
    *err = 0;
    answer(q->cdb, q->flags == WST_PH_IN ? q->datain_wanted : 0);
    q->cdb_status = tape.sense.empty() ? 0 : 2;
    q->datain = tape.sense.empty() && !tape.data.empty() ? tape.data.data() : nullptr;
    q->datain_len = q->datain != nullptr ? int32_t(tape.data.size()) : 0;
    q->sense = tape.sense.empty() ? nullptr : tape.sense.data();
    q->sense_len = int32_t(tape.sense.size());
    return 1;
}
// Nothing to release, since the buffers belong to the tape object.
void ph_free(void *, wst_phantom_request *) {}
const wst_phantom_ops kStrict =
    kd_test::phantom_ops(ph_open, ph_close, ph_config, ph_exec, ph_free);

class StrictDrive : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        // The tape is a global that outlives each test, so it is reset before the drive is opened.
        tape = StrictTape{};
        int err = 0;
        // The provider has to be in place before the open, which names a device behind it.
        ASSERT_TRUE(wst__set_phantom_devices(&kStrict, &err)) << std::hex << err;
        handle = wst__open(nullptr, "strict:tape0", O_RDWR, &err);
        ASSERT_GE(handle, 0) << std::hex << err;
    }
    struct Read {
        bool ok;
        int err, size;
        Bytes body;
    };
    Read read_label()
    {
        Read r{false, 0, 0, Bytes(QVL_LABEL_SIZE)};
        int valid = 0, lost = 0;
        // Forgets the requests of earlier calls, so the list holds only the reads of this one.
        tape.reads.clear();
        r.ok = qdv__read_label(handle, r.body.data(), &valid, &lost, &r.size, &r.err);
        EXPECT_EQ(lost, 0);
        return r;
    }
};

// The first request of 65536 is refused and reveals the length of 32768, which the second read
// uses. Raising the policy to factor 256 afterwards allows larger blocks but does not change the
// size of that first request.
TEST_F(StrictDrive, AShorterBlockIsSpacedBackOverAndReadAtItsOwnLength)
{
    tape.records = {label_block(label("VOL1"), 32768), {}};
    Read r = read_label();
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.size, 32768);
    EXPECT_EQ(r.body, label("VOL1").bytes);
    EXPECT_EQ(tape.reads, (std::vector<int>{65536, 32768}));
    EXPECT_EQ(tape.pos, 0u);

    media_policy("max blocking factor: 256\n");
    r = read_label();
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(tape.reads, (std::vector<int>{65536, 32768}));
}

// The tape starts at record 1, behind a filemark, so going back to BOT would be the wrong place.
// The length is learned once from the 65536 request; the three tries then ask for 4096 directly.
TEST_F(StrictDrive, AnotherNameIsTriedThreeTimesAndTheTapePutBackEachTime)
{
    tape.records = {{}, label_block(label("V"), 4096, "###LABEX"), {}};
    tape.pos = 1;
    Read r = read_label();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_INVALID_LABEL);
    EXPECT_EQ(tape.reads, (std::vector<int>{65536, 4096, 4096, 4096}));
    EXPECT_EQ(tape.pos, 1u);
}

// The refused read reports 65536 + 983040 = 1048576 bytes, more than the policy allows. The list
// with a single READ shows that no second one is tried at that length.
TEST_F(StrictDrive, ABlockBeyondThePolicyIsRefusedWithoutItsBuffer)
{
    tape.records = {Bytes(1 << 20, 'x'), {}};
    Read r = read_label();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_BLOCK_TOO_BIG);
    EXPECT_EQ(tape.reads, (std::vector<int>{65536}));
    EXPECT_EQ(tape.pos, 0u);
}

TEST_F(StrictDrive, ATapeThatCannotBeReadMountsWithItsFormat)
{
    // The last two rows share key 2 and code 0x30, and only the qualifier tells an incompatible
    // tape from a blank one. The record on the tape holds data, so the format comes from the sense
    // alone.
    struct Case {
        Bytes sense;
        int lformat;
    } cases[] = {
        {fixed_sense(3, 0x11, 0, 0, 0), QDV_LFMT_UNREADABLE},
        {fixed_sense(4, 0x44, 0, 0, 0), QDV_LFMT_UNREADABLE},
        {fixed_sense(2, 0x30, 0, 0, 0), QDV_LFMT_INCOMPATIBLE},
        {fixed_sense(2, 0x30, 1, 0, 0), QDV_LFMT_BLANK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lformat);
        tape.records = {Bytes(4096, 1), {}};
        tape.read_fails = c.sense;
        qdv_mount_info m{};
        int unmounted = 0, written = 0, err = 0;
        ASSERT_TRUE(qdv__mount(&ref, QDV_MODE_READ, QDV_MOUNT_NO_SCHEDULER, &handle, &m, &unmounted,
                               &written, &err))
            << std::hex << err;
        EXPECT_EQ(m.lformat, c.lformat);
        EXPECT_EQ(m.mount_flags & QDV_MF_BLANK, c.lformat == QDV_LFMT_BLANK ? QDV_MF_BLANK : 0u);
        // The same drive is mounted again in the next round, so each mount has to be undone first.
        ASSERT_TRUE(qdv__unmount(&ref, 0, &handle, nullptr, &written, &err));
    }
    // Any other failure fails the mount.
    tape.read_fails = fixed_sense(5, 0x24, 0, 0, 0);
    qdv_mount_info m{};
    int unmounted = 0, written = 0, err = 0;
    EXPECT_FALSE(qdv__mount(&ref, QDV_MODE_READ, QDV_MOUNT_NO_SCHEDULER, &handle, &m, &unmounted,
                            &written, &err));
    EXPECT_NE(err, 0);
    EXPECT_EQ(written, 0);
}

// The device reference names only a drive and nothing else, so the unload must go to the drive
// itself.
TEST_F(StrictDrive, AStandAloneDriveUnloadsItself)
{
    qnp_device_ref solo{};
    solo.device = make_device("solo", QDE_KIND_TAPE, "strict:tape0", nullptr, 0);
    ASSERT_NE(solo.device, nullptr);
    qdv_mount_info m{};
    m.rw_mode = QDV_MODE_READ;
    int written = 0, err = 0;
    // The mount database must first say that something is mounted, or the unknown mode read back
    // at the end would prove nothing.
    ASSERT_TRUE(qdv__write_mount_db(&solo.device->header.uuid, &m, &err));
    tape.records = {Bytes(512, 1), {}};
    tape.pos = 2;
    ASSERT_TRUE(qdv__unmount(&solo, QDV_UNMOUNT_UNLOAD, &handle, nullptr, &written, &err))
        << std::hex << err;
    EXPECT_EQ(written, 1);
    // SetUp left this false and only an unload command sets it, so the command did reach the
    // drive.
    EXPECT_TRUE(tape.offline);
    ASSERT_TRUE(qdv__read_mount_db(&solo.device->header.uuid, &m, &err));
    EXPECT_EQ(m.rw_mode, QDV_MODE_UNKNOWN);
}

TEST_F(StrictDrive, AnOfflineDriveFailsAtOnceWithoutALogEntry)
{
    tape.offline = true;
    int err = 0;
    EXPECT_FALSE(qdv__wait_ready(handle, &err));
    EXPECT_EQ(err, WST_ERR_OFFLINE);
    unsigned char entry[WST_LOG_ENTRY_MAX];
    // A positive length can only come from the dump, as the preset is negative.
    int length = -1;
    EXPECT_TRUE(wst__dump_log(handle, WST_DUMP_NO_SEND, entry, sizeof entry, &length, &err));
    EXPECT_GT(length, 0) << "the failed command's record is still pending, not logged";
}

} // namespace
