// Handles, the file path and opening a SCSI device through the scripted
// drive: what open probes and what it refuses.
#include "core/devices/tests/devices_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

// Opens files and scripted drives through wst__open and checks the handle, the error and what the
// open left behind. The tests call wst__open themselves, since open_scripted would forget the
// probe's command blocks, which some of them examine.
class Handles : public kd_test::Devices
{
};

TEST_F(Handles, FilePath)
{
    int err = 0;
    // The name "-" stands for standard input, hence descriptor 0.
    int h = wst__open(nullptr, "-", O_RDONLY, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    EXPECT_EQ(wst__get_fd(h, &err), 0);
    int type = 0;
    EXPECT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_UNIX);
    EXPECT_STREQ(wst__get_driver_name(type), "unix");
    EXPECT_TRUE(wst__close(h, &err));

    EXPECT_EQ(wst__open(nullptr, (root + "/missing/file").c_str(), O_RDONLY, &err), -1);
    EXPECT_EQ(err, WST_ERR_FILE_NOT_FOUND);

    // A new file is private; a symbolic link as the last component is refused.
    std::string file = root + "/tape.img";
    h = wst__open(nullptr, file.c_str(), O_RDWR | O_CREAT, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int state = 0;
    EXPECT_TRUE(wst__dev_state(h, &state, &err));
    EXPECT_EQ(state, WST_STATE_ONLINE | WST_STATE_BOT);
    wst_status s{};
    char buf[100] = {};
    // Reading the still empty file ends at once: the end of the file is reported as a filemark
    // with all 100 bytes left over, and here as a failure.
    EXPECT_LT(wst__exec(h, WST_OP_READ, buf, 100, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_CHECK_CONDITION);
    EXPECT_EQ(s.resid, 100);
    EXPECT_EQ(s.checks, WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK);
    // On the file path a write returns the byte count; on the scripted drive a successful write
    // returns 0.
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf, 100, 0, &s), 100);
    EXPECT_LT(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_NEEDS_DRIVER);
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE_FINI, nullptr, 0, 0, &s), 0);
    EXPECT_TRUE(wst__close(h, &err));
    // The target exists and opened well above, so the refusal is for the link alone; the system's
    // ELOOP comes back added to ER_SYSTEM_BASE.
    ASSERT_EQ(symlink(file.c_str(), (root + "/link").c_str()), 0);
    EXPECT_EQ(wst__open(nullptr, (root + "/link").c_str(), O_RDWR, &err), -1);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ELOOP);
}

TEST_F(Handles, TableOfThirtyTwo)
{
    int err = 0;
    std::vector<int> handles;
    for (int i = 0; i < WST_MAX_HANDLES; ++i) {
        int h = wst__open(nullptr, "-", O_RDONLY, &err);
        // On an empty table the handles come out in order from 0.
        ASSERT_EQ(h, i) << std::hex << err;
        handles.push_back(h);
    }
    EXPECT_EQ(wst__open(nullptr, "-", O_RDONLY, &err), -1);
    EXPECT_EQ(err, WST_ERR_NO_RESOURCES);
    void *rec = nullptr;
    for (int h : handles)
        EXPECT_TRUE(wst__getw(h, &rec, &err));
    // Frees a slot in the middle: 5 is within range but not open, while -1 and 32 lie outside 0 to
    // 31, and the codes differ.
    EXPECT_TRUE(wst__close(5, &err));
    struct Case {
        int handle;
        int code;
    } cases[] = {{-1, WST_ERR_INVALID_HANDLE}, {32, WST_ERR_INVALID_HANDLE},
                 {5, WST_ERR_NOT_OPEN}};
    for (const Case &c : cases) {
        EXPECT_FALSE(wst__getw(c.handle, &rec, &err)) << c.handle;
        EXPECT_EQ(err, c.code) << c.handle;
    }
    // Slot 5 is free again, so this open fails for the length of its name and not for want of a
    // handle.
    std::string name(1023, 'a');
    EXPECT_EQ(wst__open(nullptr, name.c_str(), O_RDONLY, &err), -1);
    EXPECT_EQ(err, WST_UERR_PATH_TOO_LONG);
}

TEST_F(Handles, NamesOfThePaths)
{
    char path[] = "host:/dev/x:y";
    // Both colons are replaced, the one inside the path as well as the one after the host.
    EXPECT_STREQ(wst__map(path), "host~/dev/x~y");
    EXPECT_STREQ(wst__unmap(path), "host:/dev/x:y");
    EXPECT_TRUE(wst__is_virtual_device("scripted3"));
    EXPECT_FALSE(wst__is_virtual_device("/dev/nst0"));
    // Not 0 beforehand, so the check after the call shows that out is written even when the answer
    // is false.
    int out = 5;
    // Without a phantom provider nothing is a phantom name.
    EXPECT_FALSE(wst__is_phantom_device("ndmphost:tape0", &out));
    EXPECT_EQ(out, 0);
}

TEST_F(Handles, ProbingADrive)
{
    int err = 0;
    int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    EXPECT_EQ(err, 0);
    int type = 0;
    EXPECT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_VIRTUAL);
    char sn[32];
    EXPECT_TRUE(wst__get_sn(h, sn, sizeof sn, &err));
    EXPECT_STREQ(sn, "SN0001");
    EXPECT_STREQ(wst__get_devname(h, &err), "scripted");
    unsigned char info[WST_INFO_SIZE];
    EXPECT_TRUE(wst__info(h, sizeof info, info, &err)) << std::hex << err;
    EXPECT_STREQ(reinterpret_cast<char *>(info + WST_INFO_DEVNAME), "SCRIPTED,TAPE,0001");
    // The type is field 0 of the table row for SCRIPTED and TAPE, {0, 5} in default_table.
    EXPECT_EQ(info[WST_INFO_DRIVE_TYPE], 5);
    // Open selects variable blocks through the 12-byte block descriptor.
    auto sel = scripted().sent_with(0x15);
    ASSERT_EQ(sel.size(), 1u);
    // Four header bytes and one 8-byte descriptor.
    EXPECT_EQ(sel[0][4], 12);
    EXPECT_TRUE(wst__close(h, &err));
}

TEST_F(Handles, ProbingRefusals)
{
    // Both inquiries have 0, a disk, in the type byte. Only the version and length bytes of the
    // second (51 + 5 = 56 bytes) tell a real disk from an answer of nothing but zeros.
    struct Case {
        const char *what;
        int type;
        Bytes inquiry;
        int code;
    } cases[] = {
        {"all zero", 0, Bytes(56, 0), WST_ERR_BAD_INQUIRY},
        {"disk", 0, Bytes{0, 0, 2, 0, 51}, WST_ERR_UNSUPPORTED_TYPE},
    };
    for (const Case &c : cases) {
        kd_test::reset_scripted();
        scripted().inquiry_override = c.inquiry;
        scripted().inquiry_override.resize(56);
        int err = 0;
        EXPECT_EQ(wst__open(nullptr, "scripted0", O_RDWR, &err), -1) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
    }
    void *rec = nullptr;
    int err = 0;
    EXPECT_FALSE(wst__getw(0, &rec, &err)); // a failed open leaves the slot free
}

TEST_F(Handles, ChangerAndUnknownDrive)
{
    scripted().peripheral_type = 8;
    int err = 0;
    int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    unsigned char info[WST_INFO_SIZE];
    EXPECT_TRUE(wst__info(h, sizeof info, info, &err));
    int dma = 0;
    std::memcpy(&dma, info + WST_INFO_DMA_MAX, 4);
    EXPECT_EQ(dma, 5010);
    EXPECT_TRUE(scripted().sent_with(0x1A).empty()); // no mode sense for a changer
    EXPECT_TRUE(wst__close(h, &err));

    kd_test::reset_scripted();
    scripted().product = "MYSTERY";
    h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    // A valid handle comes together with an error code: for this drive the caller must look at
    // both.
    EXPECT_GE(h, 0);
    EXPECT_EQ(err, WST_ERR_UNKNOWN_DEVICE);
}

TEST_F(Handles, ModeSenseRefusedFallsBackToScsi2)
{
    // Only the first MODE SENSE is refused, with 5/24/00, invalid field in the command block, so
    // the next one gets the ordinary answer.
    scripted().next[0x1A].push_back(Answer{Answer::CHECK, {}, sense_data(5, 0x24, 0)});
    int err = 0;
    int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    auto ms = scripted().sent_with(0x1A);
    ASSERT_GE(ms.size(), 2u);
    EXPECT_EQ(ms[0][4], 12);
    EXPECT_EQ(ms[1][4], 18);
    EXPECT_EQ(ms[1][1] & 0x10, 0x10);
    unsigned char info[WST_INFO_SIZE];
    EXPECT_TRUE(wst__info(h, sizeof info, info, &err));
    // The table row says 5; after the fallback the open reports type 7 instead.
    EXPECT_EQ(info[WST_INFO_DRIVE_TYPE], 7);
}

} // namespace
