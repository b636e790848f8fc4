// The pass-through path on a real kernel: Debian's kernel under qemu with
// scsi_debug as a tape drive (peripheral type 1) and as a changer (type 8),
// named by the driver's naming (the kernel's st or ch driver let go of it)
// and driven by the device layer's own calls through kd inside the guest. This kernel's
// scsi_debug answers the block-device command set whatever type it claims:
// READ(6) and WRITE(6) carry a block address in bytes 1-3 and a count of
// blocks in byte 4, LOAD/UNLOAD is START STOP UNIT, and commands of a
// tape or a changer alone are unsupported. What the tests check is what
// the kernel's sg driver does with them: sense delivered with the failed
// command, large transfers, residuals. A tape drive and a changer that
// answer their own command sets come from tgt over iSCSI in the same
// kind of guest (tgt_guest_boot).
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"
#include "core/devices/tests/kernel_guest.h"
#include "core/config/configuration.h"
#include "driver/kd/kd.h"
#include "driver/names/names.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <map>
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
// the drive and robot tables (drive_rows before the canned drive); the
// configuration and the device layer started.
bool guest_installation(const std::string &drive_rows = "")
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
    kd_test::write_file(root + "/device/kd_drives",
                        "version 8\n" + drive_rows + "\"canned\" \"\" \"canned\"" + zeros + "\n");
    std::string robot;
    for (int i = 0; i < 28; ++i)
        robot += i == 0 ? " 7" : " 0";
    kd_test::write_file(root + "/device/kd_robots", "version 10\n\"debug\" \"\" \"scsi_debug\"" + robot + "\n");
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    // The driver's state dir with an empty name store, and its run dir.
    for (const std::string &d : {root + "/drv", root + "/drv/names", root + "/drv/devices"})
        mkdir(d.c_str(), 0700);
    setenv("KDSTATEDIR", (root + "/drv").c_str(), 1);
    setenv("KDRUNDIR", (root + "/run").c_str(), 1);
    if (cvcf__init() != CVCF_VERSION) return false;
    return wst__init() == WST_VERSION;
}

// The scsi_debug unit: a tape or a changer.
std::string debug_unit()
{
    return kd_test::unit_of_type({"1", "8"});
}

// The name of a unit's sg node ("sg0"), or "".
std::string sg_node(const std::string &unit)
{
    std::string node;
    if (DIR *d = opendir(("/sys/bus/scsi/devices/" + unit + "/scsi_generic").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] == 's') node = e->d_name;
        closedir(d);
    }
    return node;
}

// Hands the scsi_debug unit to kd and reports the kernel driver it had
// and has, its name and the kernel's own limits of its sg node.
bool name_unit()
{
    std::string unit = debug_unit();
    char before[KDN_VALUE_MAX] = {};
    int err = 0;
    kdn__service(unit.c_str(), before, &err);
    std::printf("KDG driver_before %s\n", before[0] != '\0' ? before : "none");
    if (!kd_test::hand_to_kd(unit, "name")) return false;
    std::string driver = kd_test::read_file("/sys/bus/scsi/devices/" + unit + "/driver/uevent");
    std::printf("KDG driver_after %s\n", driver.empty() ? "none" : "bound");
    int fd = ::open(("/dev/" + sg_node(unit)).c_str(), O_RDWR | O_NONBLOCK);
    int largest = 0, entries = 0;
    if (fd >= 0) {
        ioctl(fd, BLKSECTGET, &largest);
        ioctl(fd, SG_GET_SG_TABLESIZE, &entries);
        close(fd);
    }
    std::printf("KDG kernel_limits %d %d\n", largest, entries);
    std::fflush(stdout);
    return true;
}

wst_status move(int lib, int from, int to)
{
    const int elements[3] = {1, from, to};
    wst_status s{};
    wst__exec(lib, WST_OP_LIB_MOVE, nullptr, 0, reinterpret_cast<intptr_t>(elements), &s);
    return s;
}

// The pass-through executor on the sg node of a drive, without the open's
// probing: this kernel's scsi_debug has no tape mode pages to probe.
struct GuestDrive {
    kd::wst::Record r;
    int err = 0;

    // In the handle table, so that the REQUEST SENSE after a check
    // condition runs as on an opened handle.
    GuestDrive() { kd::wst::state()->handles[0] = &r; }
    ~GuestDrive() { kd::wst::state()->handles[0] = nullptr; }

    bool open(const char *name)
    {
        r.conn = WST_CONN_NT;
        r.path = kd::wst::do_nt_cmd;
        r.handle = 0;
        r.a = kd::wst::A_OPEN | kd::wst::A_SCSI | kd::wst::A_TAPE;
        return kd::wst::open_kd(&r, name, O_RDWR, &err);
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
    // A command block of twelve bytes (b0 bytes 0-3, b4 4-7, b8 8-11).
    wst_status raw(int direction, uint32_t b0, uint32_t b4, uint32_t b8, void *buf, int count)
    {
        int32_t p[4] = {direction};
        unsigned char *c = reinterpret_cast<unsigned char *>(p + 1);
        for (int i = 0; i < 4; ++i) {
            c[i] = uint8_t(b0 >> (24 - 8 * i));
            c[4 + i] = uint8_t(b4 >> (24 - 8 * i));
            c[8 + i] = uint8_t(b8 >> (24 - 8 * i));
        }
        wst_status s{};
        r.op = WST_OP_RAW;
        r.buf = buf;
        r.count = count;
        r.parm = reinterpret_cast<intptr_t>(p);
        kd::wst::do_nt_cmd(&r, &s);
        return s;
    }
};

// udevadm's dry run of the rules for the unit's sg node, when the guest has
// udevadm: its lines go to the console.
void udev_test()
{
    if (access("/bin/udevadm", X_OK) != 0) return;
    std::string unit = debug_unit();
    std::string devpath = "/class/scsi_generic/" + sg_node(unit);
    char *argv[] = {const_cast<char *>("udevadm"), const_cast<char *>("test"),
                    const_cast<char *>("--action=add"), devpath.data(), nullptr};
    std::printf("KDG udev_unit %s\n", unit.c_str());
    std::fflush(stdout);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, "/bin/udevadm", nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
    std::printf("\nKDG udev_status %d\n", status);
    std::fflush(stdout);
}

KD_TEST_HELPER(guest_tape)
{
    if (!guest_installation() || !name_unit()) return 2;
    udev_test();
    GuestDrive d;
    bool opened = d.open("//./kdt0");
    report("open", d.err);
    if (!opened) return 1;
    kd_caps_record caps{};
    caps.size = KD_CAPS_SIZE;
    int returned = 0, err = 0;
    kd__ioctl(d.r.kd_handle, KD_IOCTL_XFER_CAPS, nullptr, 0, &caps, sizeof caps, &returned, &err);
    std::printf("KDG caps %u %u\n", caps.max_xfer_len, caps.max_phys_pages);
    std::fflush(stdout);
    // Just switched on: the first command meets a unit attention.
    report_status("attention", d.run(WST_OP_NOP));
    // The largest transfer as the open sets it (block limits, then the
    // driver's capabilities).
    report("limits", kd::wst::open_limits(&d.r, &err) ? 0 : err);
    report("dma_max", d.r.dma_max);
    // A 2 MiB block through the layer's own size check, then the kernel,
    // which carries all of it: WRITE(6) and READ(6) of 2 MiB, which the
    // disk command set takes as 256 blocks of 4 KiB at block 0x2000 (the
    // count's upper bytes), so the device keeps the block's first 1 MiB
    // and the read brings that back, each with a residual of 1 MiB.
    {
        const int size = 2 * 1024 * 1024;
        std::vector<unsigned char> out(size), in(size, 0);
        for (int i = 0; i < size; ++i)
            out[i] = static_cast<unsigned char>(i * 11 + 5);
        wst_status w{}, r{};
        wst__exec(0, WST_OP_WRITE, out.data(), size, 0, &w);
        report_status("layer_write2m", w);
        wst__exec(0, WST_OP_READ, in.data(), size, 0, &r);
        report_status("layer_read2m", r);
        report("layer_equal1m", std::equal(in.begin(), in.begin() + size / 2, out.begin()));
    }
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
    // 2 MiB and 4 MiB in one command each, above what the queue says it
    // takes (BLKSECTGET): WRITE(10) and READ(10) of 4 KiB blocks from block
    // 1024 (the six-byte commands above carry at most 256 blocks).
    for (int size : {2 * 1024 * 1024, 4 * 1024 * 1024}) {
        std::vector<unsigned char> out(size), in(size, 0);
        for (int i = 0; i < size; ++i)
            out[i] = static_cast<unsigned char>(i * 13 + size / 1024);
        std::string tag = std::to_string(size >> 20) + "m";
        uint32_t blocks = uint32_t(size / 4096);
        wst_status w = d.raw(WST_RAW_OUT, 0x2A000000u, 0x04000000u | (blocks >> 8), (blocks & 0xFF) << 24,
                             out.data(), size);
        report_status(("write" + tag).c_str(), w);
        wst_status r = d.raw(WST_RAW_IN, 0x28000000u, 0x04000000u | (blocks >> 8), (blocks & 0xFF) << 24,
                             in.data(), size);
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
    kd__close(d.r.kd_handle, &err);
    return 0;
}

KD_TEST_HELPER(guest_changer)
{
    if (!guest_installation() || !name_unit()) return 2;
    // The device layer's own open: a changer is not probed for tape modes.
    int err = 0;
    int h = wst__open(nullptr, "//./kdl0", O_RDWR, &err);
    report("open", err);
    if (h < 0) return 1;
    // MOVE MEDIUM, transport 1 from storage 100 to the drive at 300.
    report_status("move", move(h, 100, 300));
    wst__close(h, &err);
    return 0;
}

// A block's bytes: different for every size and seed.
std::vector<unsigned char> pattern(int size, int seed)
{
    std::vector<unsigned char> b(static_cast<size_t>(size));
    uint32_t x = uint32_t(size) * 2654435761u + uint32_t(seed);
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

// READ ELEMENT STATUS of the elements of one type with volume tags, as
// "address:barcode" (or "address:-" for an empty element) in order. One
// type a request: one element status page to read.
std::string inventory(int lib, int type)
{
    std::vector<unsigned char> buf(4096);
    wst_status s{};
    uint32_t n = uint32_t(buf.size());
    // B8, VOLTAG and the type, from 0, 0xFFFF elements, allocation length.
    if (wst_raw_cmd(lib, WST_RAW_IN, 0xB8100000u | uint32_t(type) << 16, 0xFFFF0000u | (n >> 16),
                    (n & 0xFFFF) << 16, buf.data(), int(buf.size()), &s) < 0)
        return "failed " + std::to_string(s.code);
    std::string out;
    size_t desc = size_t(buf[10] << 8 | buf[11]);
    bool voltag = (buf[9] & 0x80) != 0;
    size_t end = std::min(buf.size(), 16 + size_t(buf[13] << 16 | buf[14] << 8 | buf[15]));
    for (size_t e = 16; desc >= 12 && e + desc <= end; e += desc) {
        int address = buf[e] << 8 | buf[e + 1];
        bool full = (buf[e + 2] & 0x01) != 0;
        std::string tag = "?";
        if (voltag && desc >= 48) {
            tag.assign(reinterpret_cast<const char *>(&buf[e + 12]), 32);
            tag.erase(tag.find_last_not_of(std::string(" \0", 2)) + 1);
        }
        out += (out.empty() ? "" : " ") + std::to_string(address) + ":" + (full ? tag : "-");
    }
    return out;
}

void report_inventory(const char *name, int lib)
{
    std::printf("KDG %s %s | %s | %s\n", name, inventory(lib, 2).c_str(), inventory(lib, 4).c_str(),
                inventory(lib, 3).c_str());
    std::fflush(stdout);
}

// The sense kd kept from the last failed command: key/code/qualifier.
void report_sense(const char *name, int h)
{
    unsigned char sense[32] = {};
    wst_status s{};
    wst__exec(h, WST_OP_SENSE, sense, sizeof sense, 0, &s);
    std::printf("KDG %s %x/%02x/%02x\n", name, sense[2] & 0x0F, sense[12], sense[13]);
    std::fflush(stdout);
}

// The drive's paths through the device layer: blocks of several sizes in
// two tape files, filemarks, end of data, rewind and space, reads into a
// smaller and a larger buffer, unload. Returns the open handle.
int tape_paths()
{
    int err = 0;
    int h = wst__open(nullptr, "//./kdt0", O_RDWR, &err);
    report("tape_open", err);
    if (h < 0) return h;
    unsigned char info[WST_INFO_SIZE] = {};
    report("info", wst__info(h, sizeof info, info, &err) ? 0 : err);
    int dma = 0;
    std::memcpy(&dma, info + WST_INFO_DMA_MAX, 4);
    report("dma_max", dma);
    struct Block {
        int size, seed;
    };
    const std::vector<std::vector<Block>> files = {{{64 * 1024, 1}, {256 * 1024, 1}, {1024 * 1024, 1}},
                                                   {{1024 * 1024, 2}, {64 * 1024, 2}}};
    wst_status s{};
    for (const auto &file : files) {
        for (const Block &b : file) {
            wst__exec(h, WST_OP_WRITE, pattern(b.size, b.seed).data(), b.size, 0, &s);
            report_status(("write_" + std::to_string(b.size >> 10) + "_" + std::to_string(b.seed)).c_str(), s);
        }
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &s);
        report_status("wfm", s);
    }
    // Above the drive's block limit: refused before the drive is asked.
    std::vector<unsigned char> in(2 * 1024 * 1024);
    wst__exec(h, WST_OP_WRITE, in.data(), int(in.size()), 0, &s);
    report_status("write_above_limit", s);
    wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s);
    report_status("rewind", s);
    int fm = 0;
    for (const auto &file : files) {
        for (const Block &b : file) {
            wst__exec(h, WST_OP_READ, in.data(), b.size, 0, &s);
            std::string tag = std::to_string(b.size >> 10) + "_" + std::to_string(b.seed);
            report_status(("read_" + tag).c_str(), s);
            report(("equal_" + tag).c_str(),
                   std::equal(in.begin(), in.begin() + b.size, pattern(b.size, b.seed).begin()));
        }
        wst__exec(h, WST_OP_READ, in.data(), 64 * 1024, 0, &s);
        report_status(("filemark_" + std::to_string(++fm)).c_str(), s);
    }
    wst__exec(h, WST_OP_READ, in.data(), 64 * 1024, 0, &s);
    report_status("end_of_data", s);
    // Space over the first file: the next block is the second file's first.
    wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s);
    wst__exec(h, WST_OP_SFM, nullptr, 1, 0, &s);
    report_status("space_file", s);
    wst__exec(h, WST_OP_READ, in.data(), 1024 * 1024, 0, &s);
    report_status("read_after_space", s);
    report("equal_after_space", std::equal(in.begin(), in.begin() + 1024 * 1024, pattern(1024 * 1024, 2).begin()));
    // A 64 KiB block into 1 KiB, a 256 KiB block into 1 MiB: the residual
    // is what was asked less the block.
    wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s);
    wst__exec(h, WST_OP_READ, in.data(), 1024, 0, &s);
    report_status("read_short", s);
    wst__exec(h, WST_OP_READ, in.data(), 1024 * 1024, 0, &s);
    report_status("read_long", s);
    wst__exec(h, WST_OP_UNLOAD, nullptr, 0, 0, &s);
    report_status("unload", s);
    return h;
}

// Resets tgt's drive times (a logical unit reset over iSCSI, through its
// sg node): 0, or the errno of the first that failed.
int reset_drive(int times)
{
    int sg = ::open(("/dev/" + sg_node(kd_test::unit_of_type({"1"}))).c_str(), O_RDWR | O_NONBLOCK);
    if (sg < 0) return errno;
    int failed = 0;
    for (int i = 0; i < times && failed == 0; ++i) {
        int how = SG_SCSI_RESET_DEVICE;
        if (ioctl(sg, SG_SCSI_RESET, &how) != 0) failed = errno;
    }
    ::close(sg);
    return failed;
}

KD_TEST_HELPER(guest_tgt)
{
    // tgt's drive as a drive type whose MODE SELECT carries the vendor
    // page 0x21, which tgt refuses (ILLEGAL REQUEST 26/00) whatever the
    // mode: the open goes on only while the drive's mode is what it asks.
    std::string rest;
    for (int i = 1; i < WST_DRIVE_FIELDS; ++i)
        rest += " 0";
    if (!guest_installation("\"tgt\" \"IET\" \"VIRTUAL-TAPE\" 27" + rest + "\n")) return 2;
    if (!kd_test::hand_to_kd(kd_test::unit_of_type({"1"}), "name_tape") ||
        !kd_test::hand_to_kd(kd_test::unit_of_type({"8"}), "name_changer"))
        return 3;
    int err = 0;
    int lib = wst__open(nullptr, "//./kdl0", O_RDWR, &err);
    report("changer_open", err);
    if (lib < 0) return 1;
    report_inventory("inventory_start", lib);
    report_status("move_from_empty", move(lib, 1005, 500));
    report_sense("move_from_empty_sense", lib);
    report_status("load", move(lib, 1000, 500));
    report_inventory("inventory_loaded", lib);
    int tape = tape_paths();
    if (tape < 0) return 1;
    report_status("put_back", move(lib, 500, 1000));
    report_inventory("inventory_end", lib);
    wst_status s{};
    wst__exec(tape, WST_OP_NOP, nullptr, 0, 0, &s);
    report_status("empty_drive", s);
    report_sense("empty_drive_sense", tape);
    // Another cartridge through the changer, loaded on the open handle
    // (tgt reports no attention for it; a drive that does has it met by
    // the load). A new tape is blank.
    report_status("load_second", move(lib, 1001, 500));
    // A reset of the drive leaves it a reset attention, which the load
    // meets and sends again.
    report("drive_reset", reset_drive(1));
    wst__exec(tape, WST_OP_LOAD, nullptr, 0, 0, &s);
    report_status("tape_load", s);
    std::vector<unsigned char> in(64 * 1024);
    wst__exec(tape, WST_OP_READ, in.data(), int(in.size()), 0, &s);
    report_status("read_blank", s);
    // tgt keeps an attention for each reset: more of them than the
    // command path sends a command again for, which the open's mode sense
    // goes on sending until the drive has told them all.
    wst__close(tape, &err);
    report("drive_resets", reset_drive(6));
    tape = wst__open(nullptr, "//./kdt0", O_RDWR, &err);
    report("open_after_resets", err);
    if (tape < 0) return 1;
    // tgt states a largest block of 1 MiB in variable mode, which the
    // layer keeps to; the kernel's sg, the iSCSI session and tgt's tape
    // carry a 2 MiB block whole all the same. Sent on the open handle as
    // the drive's own WRITE(6) and READ(6), below the layer's size check,
    // it comes back equal with nothing left over: the 1 MiB cap is the
    // drive's word, not a limit of the path.
    {
        const int size = 2 * 1024 * 1024;
        std::vector<unsigned char> out = pattern(size, 3), back(size, 0);
        wst__exec(tape, WST_OP_REWIND, nullptr, 0, 0, &s);
        wst_raw_cmd(tape, WST_RAW_OUT, 0x0A000000u | uint32_t(size) >> 8, uint32_t(size) << 24, 0,
                    out.data(), size, &s);
        report_status("raw_write_2m", s);
        wst__exec(tape, WST_OP_WFM, nullptr, 1, 0, &s);
        wst__exec(tape, WST_OP_REWIND, nullptr, 0, 0, &s);
        wst_raw_cmd(tape, WST_RAW_IN, 0x08000000u | uint32_t(size) >> 8, uint32_t(size) << 24, 0,
                    back.data(), size, &s);
        report_status("raw_read_2m", s);
        report("raw_equal_2m", back == out);
        wst__exec(tape, WST_OP_REWIND, nullptr, 0, 0, &s);
    }
    // Fixed blocks of 512 bytes set behind the layer's back: the refused
    // MODE SELECT of the next open cannot be let go. tgt unloads the
    // drive for the move and reads the next cartridge in variable blocks.
    unsigned char fixed[12] = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 2, 0};
    wst_raw_cmd(tape, WST_RAW_OUT, 0x15100000u, uint32_t(sizeof fixed) << 24, 0, fixed,
                int(sizeof fixed), &s);
    report_status("fixed_blocks", s);
    wst__close(tape, &err);
    tape = wst__open(nullptr, "//./kdt0", O_RDWR, &err);
    report("open_fixed_blocks", err);
    if (tape >= 0) wst__close(tape, &err);
    report_status("put_back_second", move(lib, 500, 1001));
    wst__close(lib, &err);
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
    // The guest's results once it ran its helper to a good end.
    void ended_well(const kd_test::GuestRun &run, std::map<std::string, std::string> *r)
    {
        ASSERT_TRUE(run.started);
        ASSERT_TRUE(run.finished) << run.console;
        *r = kd_test::guest_results(run.console);
        ASSERT_EQ((*r)["exit"], "0") << run.console;
    }
    kd_test::ScratchDir dir;
};

struct Status {
    int code = -1, resid = -1, checks = 0;
};

// A status as report_status wrote it.
Status parse_status(const std::string &text)
{
    Status s;
    std::stringstream in(text);
    in >> std::hex >> s.code >> std::dec >> s.resid >> std::hex >> s.checks;
    return s;
}

std::string status(int code, int resid, int checks)
{
    char text[64];
    std::snprintf(text, sizeof text, "%x %d %x", code, resid, checks);
    return text;
}

// udevadm for the guest with the libraries it needs (loaded here, so that
// the guest gets them with this program's), the rules file and a group
// tape; none when udev's package is not unpacked.
kd_test::GuestFiles udev_files()
{
    std::string udevadm = kd_test::udevadm_path();
    if (udevadm.empty()) return {};
    for (const char *lib : {"libkmod.so.2", "libacl.so.1", "libblkid.so.1", "libcap.so.2", "libselinux.so.1"})
        if (dlopen(lib, RTLD_LAZY | RTLD_LOCAL) == nullptr) return {};
    std::string rules = kd_test::read_file(std::string(KD_TEST_SOURCE_DIR) + "/../../../driver/udev/60-keldrin-kd.rules");
    for (size_t at = rules.find("{KDNAME}"); at != std::string::npos; at = rules.find("{KDNAME}", at))
        rules.replace(at, 8, "/drv/kdname");
    return {{"bin/udevadm", kd_test::read_file(udevadm)},
            {"etc/udev/rules.d/60-keldrin-kd.rules", rules},
            {"etc/group", "root:x:0:\ntape:x:26:\n"},
            {"etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"}};
}

TEST_F(KernelDevices, TapeOverTheKernelsPassThrough)
{
    kd_test::GuestFiles udev = udev_files();
    kd_test::GuestRun run = kd_test::run_in_kernel_guest(
        dir.path(),
        "ptype=1 sector_size=4096 dev_size_mb=34 opts=2 medium_error_start=2048 medium_error_count=8",
        "guest_tape", {}, std::chrono::seconds(240), udev);
    std::map<std::string, std::string> r;
    ended_well(run, &r);
    if (HasFatalFailure()) return;
    // st held the drive; kd has it now, named kdt0, and sg serves it.
    EXPECT_EQ(r["driver_before"], "st");
    EXPECT_EQ(r["driver_after"], "none");
    EXPECT_EQ(r["name"], "kdt0");
    EXPECT_EQ(r["open"], "0");
    // The capabilities are the kernel's limits: the queue's largest request,
    // and its scatter-gather entries less one.
    std::stringstream kernel(r["kernel_limits"]), caps(r["caps"]);
    long largest = 0, entries = 0, max_xfer = 0, pages = 0;
    kernel >> largest >> entries;
    caps >> max_xfer >> pages;
    EXPECT_EQ(pages, entries - 1);
    EXPECT_EQ(max_xfer, std::min(largest, (entries - 1) * 4096));
    // This kernel's scsi_debug knows no READ BLOCK LIMITS: the open's
    // 2 MiB, neither the queue's largest request (BLKSECTGET) nor the sg
    // reserve (32 KiB), which are no limits.
    EXPECT_EQ(r["limits"], "0");
    EXPECT_EQ(r["dma_max"], "200000");
    EXPECT_LT(largest, 2 * 1024 * 1024);
    // A 2 MiB block passes the layer's size check and reaches the
    // device, which moves 1 MiB of it: the kernel's residual says so, and
    // the layer reports a write that did not put the whole block down and
    // a read that brought a shorter block, never a whole block.
    EXPECT_EQ(r["layer_write2m"],
              status(WST_ERR_CHECK_CONDITION, 1024 * 1024, WST_CHK_INCORRECT_COUNT));
    EXPECT_EQ(r["layer_read2m"], status(0, 1024 * 1024, WST_CHK_INCORRECT_COUNT));
    EXPECT_EQ(r["layer_equal1m"], "1");
    // The sense of every failure below reaches the layer through kd, which
    // kept it for the REQUEST SENSE.
    EXPECT_EQ(r["attention"], status(WST_ERR_UNKNOWN_ATTENTION, 0, WST_CHK_ATTENTION)); // 6/29/01
    EXPECT_EQ(r["unsupported"], status(WST_ERR_ILLEGAL_OPERATION, 0, 0)); // 5/20/00
    for (const char *size : {"256k", "1m", "2m", "4m"}) {
        EXPECT_EQ(r[std::string("write") + size], status(0, 0, 0)) << size;
        EXPECT_EQ(r[std::string("read") + size], status(0, 0, 0)) << size;
        EXPECT_EQ(r[std::string("equal") + size], "1") << size;
    }
    // 3/11/00 with the information field: the residual it gives.
    EXPECT_EQ(r["medium_error"], status(WST_ERR_UNRECOVERABLE, 0x1234, WST_CHK_INCORRECT_COUNT));
    EXPECT_EQ(r["unload"], status(0, 0, 0));
    EXPECT_EQ(r["not_ready"], status(WST_ERR_OFFLINE, 0, 0)); // 2/04/02
    // A later REQUEST SENSE gets the sense kd kept.
    EXPECT_EQ(r["sense_again"], "20402");
    if (udev.empty()) {
        std::printf("udev's package is not unpacked (scripts/install-deps.sh does it): rules not tried\n");
        return;
    }
    // The rules give the node to the group tape, mode 0660, and run kdname
    // with the unit's address.
    EXPECT_EQ(r["udev_status"], "0") << run.console;
    EXPECT_NE(r["udev_unit"], "");
    const std::string &c = run.console;
    EXPECT_NE(c.find("GROUP 26"), std::string::npos) << c;
    EXPECT_NE(c.find("MODE 0660"), std::string::npos) << c;
    EXPECT_NE(c.find("run: '/drv/kdname add " + r["udev_unit"] + "'"), std::string::npos) << c;
}

TEST_F(KernelDevices, ChangerOverTheKernelsPassThrough)
{
    kd_test::GuestRun run = kd_test::run_in_kernel_guest(dir.path(), "ptype=8", "guest_changer");
    std::map<std::string, std::string> r;
    ended_well(run, &r);
    if (HasFatalFailure()) return;
    EXPECT_EQ(r["driver_before"], "ch");
    EXPECT_EQ(r["name"], "kdl0");
    EXPECT_EQ(r["open"], "0");
    // This kernel's changer knows no MOVE MEDIUM (5/20/00): the move fails
    // instead of reading as done.
    EXPECT_EQ(r["move"], status(WST_ERR_ILLEGAL_OPERATION, 0, 0));
}

// An SSC drive and an SMC changer that another program serves: tgt over
// iSCSI on the guest's loopback, bound by the kernel's st and ch, then
// handed to kd. Where tgt departs from SSC (end of data, the end-of-medium
// bit there) the checks take what it does without holding it as right.
TEST_F(KernelDevices, TapeAndChangerServedByTgt)
{
    std::string why = kd_test::tgt_guest_missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kd_test::GuestRun run = kd_test::boot_guest(dir.path(), kd_test::tgt_guest_boot(), "guest_tgt");
    std::map<std::string, std::string> r;
    ended_well(run, &r);
    if (HasFatalFailure()) return;
    EXPECT_EQ(r["bound_1"], "st");
    EXPECT_EQ(r["bound_8"], "ch");
    EXPECT_EQ(r["name_tape"], "kdt0");
    EXPECT_EQ(r["name_changer"], "kdl0");
    EXPECT_EQ(r["changer_open"], "0");
    // Storage | drive | import/export, with the barcodes.
    const std::string start = "1000:KD0001 1001:KD0002 1002:KD0003 1003:- 1004:- 1005:- | 500:- | 10:-";
    EXPECT_EQ(r["inventory_start"], start);
    EXPECT_EQ(r["move_from_empty"], status(WST_ERR_ILLEGAL_REQUEST, 0, 0));
    EXPECT_EQ(r["move_from_empty_sense"], "5/3b/0e");
    EXPECT_EQ(r["load"], status(0, 0, 0));
    EXPECT_EQ(r["inventory_loaded"], "1000:- 1001:KD0002 1002:KD0003 1003:- 1004:- 1005:- | 500:KD0001 | 10:-");
    // The first command of the open meets the drive's power-on attention
    // (29/00): the open sends it again.
    EXPECT_EQ(r["tape_open"], "0") << run.console;
    EXPECT_NE(run.console.find("unit attention (code 0x20008128) on modesen"), std::string::npos) << run.console;
    // The drive's state and information after a command of the open that
    // tgt refused: TEST UNIT READY, then the sense of now, not that one's.
    EXPECT_EQ(r["info"], "0");
    // The drive's block limit (1 MiB) is the largest transfer.
    EXPECT_EQ(r["dma_max"], "100000");
    EXPECT_EQ(r["write_above_limit"], status(WST_ERR_COUNT_TOO_LARGE, 0, 0));
    for (const char *tag : {"64_1", "256_1", "1024_1", "1024_2", "64_2"}) {
        EXPECT_EQ(r[std::string("write_") + tag], status(0, 0, 0)) << tag;
        EXPECT_EQ(r[std::string("read_") + tag], status(0, 0, 0)) << tag;
        EXPECT_EQ(r[std::string("equal_") + tag], "1") << tag;
    }
    EXPECT_EQ(r["wfm"], status(0, 0, 0));
    EXPECT_EQ(r["rewind"], status(0, 0, 0));
    for (const char *fm : {"filemark_1", "filemark_2"})
        EXPECT_EQ(r[fm], status(0, 64 * 1024, WST_CHK_FILEMARK | WST_CHK_INCORRECT_COUNT)) << fm;
    // End of data: blank tape, nothing moved.
    Status eod = parse_status(r["end_of_data"]);
    EXPECT_EQ(eod.code, 0) << r["end_of_data"];
    EXPECT_EQ(eod.checks & WST_CHK_BLANK_TAPE, WST_CHK_BLANK_TAPE) << r["end_of_data"];
    EXPECT_EQ(r["space_file"], status(0, 0, 0));
    EXPECT_EQ(r["read_after_space"], status(0, 0, 0));
    EXPECT_EQ(r["equal_after_space"], "1");
    // A block larger than the buffer: the residual is negative, the block
    // less the buffer; a smaller one leaves the rest of the buffer.
    EXPECT_EQ(r["read_short"], status(0, 1024 - 64 * 1024, WST_CHK_INCORRECT_COUNT));
    EXPECT_EQ(r["read_long"], status(0, 1024 * 1024 - 256 * 1024, WST_CHK_INCORRECT_COUNT));
    EXPECT_EQ(r["unload"], status(0, 0, 0));
    EXPECT_EQ(r["put_back"], status(0, 0, 0));
    EXPECT_EQ(r["inventory_end"], start);
    EXPECT_EQ(r["empty_drive"], status(WST_ERR_OFFLINE, 0, 0));
    EXPECT_EQ(r["empty_drive_sense"], "2/3a/00");
    EXPECT_EQ(r["load_second"], status(0, 0, 0));
    // The load after a reset of the drive met its attention (29/00) and
    // was sent again.
    EXPECT_EQ(r["drive_reset"], "0");
    EXPECT_EQ(r["tape_load"], status(0, 0, 0)) << run.console;
    Status blank = parse_status(r["read_blank"]);
    EXPECT_EQ(blank.code, 0) << r["read_blank"];
    EXPECT_EQ(blank.checks & WST_CHK_BLANK_TAPE, WST_CHK_BLANK_TAPE) << r["read_blank"];
    // Six resets, six attentions: the open went on through all of them.
    EXPECT_EQ(r["drive_resets"], "0");
    EXPECT_EQ(r["open_after_resets"], "0") << run.console;
    // A 2 MiB block, above the drive's stated limit, moved whole by the
    // kernel and the iSCSI session.
    EXPECT_EQ(r["raw_write_2m"], status(0, 0, 0)) << run.console;
    EXPECT_EQ(r["raw_read_2m"], status(0, 0, 0)) << run.console;
    EXPECT_EQ(r["raw_equal_2m"], "1");
    // The drive refused the vendor page of every open (26/00); in the
    // mode asked the opens went on, in fixed blocks the last one fails.
    EXPECT_EQ(r["fixed_blocks"], status(0, 0, 0));
    char refused[128];
    std::snprintf(refused, sizeof refused,
                  "the drive refused block size 0 (code 0x%x); it has block size 512",
                  WST_ERR_BAD_PARAM);
    EXPECT_EQ(std::stol(r["open_fixed_blocks"], nullptr, 16), WST_ERR_BAD_PARAM) << run.console;
    EXPECT_NE(run.console.find(refused), std::string::npos) << run.console;
    EXPECT_EQ(r["put_back_second"], status(0, 0, 0));
}

} // namespace
