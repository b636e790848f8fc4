// The pass-through path on a real kernel: Debian's kernel under qemu with
// scsi_debug as a tape drive (peripheral type 1) and as a changer (type 8),
// driven by the device layer's own calls inside the guest. This kernel's
// scsi_debug answers the block-device command set whatever type it claims:
// READ(6) and WRITE(6) carry a block address in bytes 1-3 and a count of
// blocks in byte 4, LOAD/UNLOAD is START STOP UNIT, and commands of a
// tape or a changer alone are unsupported. What the tests check is what
// the kernel's sg driver does with them: sense delivered with the failed
// command, large transfers, residuals.
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"
#include "core/devices/tests/kernel_guest.h"
#include "core/config/configuration.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

void report(const char *name, long value)
{
    std::printf("KDG %s %lx\n", name, value);
    std::fflush(stdout);
}

void report_status(const char *name, const wst_status &s)
{
    std::printf("KDG %s %x %d %x\n", name, s.code, s.resid, s.checks);
    std::fflush(stdout);
}

// An installation in the guest's /tmp: the registry file, its folders and
// the drive and robot tables; the configuration and the device layer
// started.
bool guest_installation()
{
    char tmpl[] = "/tmp/kdgXXXXXX";
    const char *made = mkdtemp(tmpl);
    if (made == nullptr) return false;
    std::string root = made, admin = root + "/admin", db = root + "/db";
    for (const std::string &d : {admin, admin + "/config", admin + "/config/default", db,
                                 root + "/temp", root + "/device"})
        mkdir(d.c_str(), 0700);
    kd_test::write_file(root + "/registry", "RootDir=" + root + "\nInstallType=server\n");
    kd_test::write_file(db + "/kdconfig.txt", "admin dir: " + admin + "\nkd dir: " + root +
                                                  "\nlocal db dir: " + db + "\ntemp dir: " + root +
                                                  "/temp\n");
    std::string zeros;
    for (int i = 0; i < 34; ++i)
        zeros += " 0";
    kd_test::write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\"" + zeros + "\n");
    std::string robot;
    for (int i = 0; i < 28; ++i)
        robot += i == 0 ? " 7" : " 0";
    kd_test::write_file(root + "/device/kd_robots", "version 10\n\"debug\" \"\" \"scsi_debug\"" + robot + "\n");
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    if (cvcf__init() != CVCF_VERSION) return false;
    return wst__init() == WST_VERSION;
}

// The pass-through executor on the sg node of a drive, without the open's
// probing: this kernel's scsi_debug has no tape mode pages to probe.
struct GuestDrive {
    kd::wst::Record r;
    int err = 0;

    bool open(const char *name)
    {
        r.conn = WST_CONN_NT;
        r.path = kd::wst::do_nt_cmd;
        r.dma_max = 0x200000;
        return kd::wst::open_sg(&r, name, O_RDWR, &err) && kd::wst::sg_xfer_caps(&r, &err);
    }
    // One operation as the device layer runs it: refused above the largest
    // transfer, else the command sent and its status decoded.
    wst_status run(int op, void *buf = nullptr, int count = 0)
    {
        wst_status s{};
        if (count > r.dma_max) {
            s.code = WST_ERR_COUNT_TOO_LARGE;
            return s;
        }
        r.op = op;
        r.buf = buf;
        r.count = count;
        r.parm = 0;
        kd::wst::do_nt_cmd(&r, &s);
        return s;
    }
};

KD_TEST_HELPER(guest_tape)
{
    if (!guest_installation()) return 2;
    GuestDrive d;
    bool opened = d.open("//./kdt0");
    report("open", d.err);
    if (!opened) return 1;
    report("dma_max", d.r.dma_max);
    int reserved = 0;
    ioctl(d.r.sg_fd, SG_GET_RESERVED_SIZE, &reserved);
    report("reserved", reserved);
    // Just switched on: the first command meets a unit attention.
    report_status("attention", d.run(WST_OP_NOP));
    report_status("unsupported", d.run(WST_OP_SFM));
    // 256 KiB and 1 MiB blocks, written and read back. The block address
    // the disk command set sees in bytes 1-3 is the count's upper bits, and
    // byte 4 (0) asks 256 blocks of 4 KiB: the whole buffer either way.
    for (int size : {256 * 1024, 1024 * 1024}) {
        std::vector<unsigned char> out(size), in(size, 0);
        for (int i = 0; i < size; ++i)
            out[i] = static_cast<unsigned char>(i * 7 + size / 1024);
        std::string tag = size == 256 * 1024 ? "256k" : "1m";
        wst_status w = d.run(WST_OP_WRITE, out.data(), size);
        report_status(("write" + tag).c_str(), w);
        wst_status r = d.run(WST_OP_READ, in.data(), size);
        report_status(("read" + tag).c_str(), r);
        report(("equal" + tag).c_str(), w.code == 0 && r.code == 0 && in == out);
    }
    // 512 KiB from block 2048, where the device has medium errors.
    std::vector<unsigned char> buf(512 * 1024);
    report_status("medium_error", d.run(WST_OP_READ, buf.data(), int(buf.size())));
    // UNLOAD stops the unit: the medium is then not there to use.
    report_status("unload", d.run(WST_OP_UNLOAD));
    report_status("not_ready", d.run(WST_OP_NOP));
    unsigned char sense[32] = {};
    wst_status s = d.run(WST_OP_SENSE, sense, sizeof sense);
    report("sense_again", s.code == 0 ? sense[2] << 16 | sense[12] << 8 | sense[13] : -1);
    close(d.r.sg_fd);
    return 0;
}

KD_TEST_HELPER(guest_changer)
{
    if (!guest_installation()) return 2;
    // The device layer's own open: a changer is not probed for tape modes.
    int err = 0;
    int h = wst__open(nullptr, "//./kdl0", O_RDWR, &err);
    report("open", err);
    if (h < 0) return 1;
    // MOVE MEDIUM, transport 1 from storage 100 to the drive at 300.
    const int elements[3] = {1, 100, 300};
    wst_status s{};
    wst__exec(h, WST_OP_LIB_MOVE, nullptr, 0, reinterpret_cast<intptr_t>(elements), &s);
    report_status("move", s);
    wst__close(h, &err);
    return 0;
}

class KernelDevices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why = kd_test::kernel_guest_missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    kd_test::ScratchDir dir;
};

std::string status(int code, int resid, int checks)
{
    char text[64];
    std::snprintf(text, sizeof text, "%x %d %x", code, resid, checks);
    return text;
}

TEST_F(KernelDevices, TapeOverTheKernelsPassThrough)
{
    kd_test::GuestRun run = kd_test::run_in_kernel_guest(
        dir.path(),
        "ptype=1 sector_size=4096 dev_size_mb=24 opts=2 medium_error_start=2048 medium_error_count=8",
        "guest_tape");
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished) << run.console;
    auto r = kd_test::guest_results(run.console);
    ASSERT_EQ(r["exit"], "0") << run.console;
    EXPECT_EQ(r["open"], "0");
    // Far above the sg reserve, which is no limit.
    EXPECT_EQ(r["reserved"], "8000");
    EXPECT_GE(std::stol(r["dma_max"], nullptr, 16), 1024 * 1024);
    // Every failure below used to read as success: the sense came with the
    // command and a REQUEST SENSE found nothing pending.
    EXPECT_EQ(r["attention"], status(0x20008150, 0, WST_CHK_ATTENTION)); // 6/29/01
    EXPECT_EQ(r["unsupported"], status(WST_ERR_ILLEGAL_OPERATION, 0, 0)); // 5/20/00
    for (const char *size : {"256k", "1m"}) {
        EXPECT_EQ(r[std::string("write") + size], status(0, 0, 0)) << size;
        EXPECT_EQ(r[std::string("read") + size], status(0, 0, 0)) << size;
        EXPECT_EQ(r[std::string("equal") + size], "1") << size;
    }
    // 3/11/00 with the information field: the residual it gives.
    EXPECT_EQ(r["medium_error"], status(WST_ERR_UNRECOVERABLE, 0x1234, WST_CHK_INCORRECT_COUNT));
    EXPECT_EQ(r["unload"], status(0, 0, 0));
    EXPECT_EQ(r["not_ready"], status(WST_ERR_OFFLINE, 0, 0)); // 2/04/02
    // A later REQUEST SENSE gets the sense the kernel delivered.
    EXPECT_EQ(r["sense_again"], "20402");
}

TEST_F(KernelDevices, ChangerOverTheKernelsPassThrough)
{
    kd_test::GuestRun run = kd_test::run_in_kernel_guest(dir.path(), "ptype=8", "guest_changer");
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished) << run.console;
    auto r = kd_test::guest_results(run.console);
    ASSERT_EQ(r["exit"], "0") << run.console;
    EXPECT_EQ(r["open"], "0");
    // This kernel's changer knows no MOVE MEDIUM (5/20/00): the move fails
    // instead of reading as done.
    EXPECT_EQ(r["move"], status(WST_ERR_ILLEGAL_OPERATION, 0, 0));
}

} // namespace
