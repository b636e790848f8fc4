// kdtar on a drive behind a real kernel: Debian's kernel under qemu, tgt
// serving an SSC drive and an SMC changer over iSCSI on the guest's
// loopback (core/devices/tests/kernel_guest.h), handed to kd as //./kdt0
// and //./kdl0. The installation is made here (this host the root and
// administrative server of its domain, the tape host "tapehost" whose
// device "ndmpdrive" is //./kdt0, the operator's login) and copied into
// the guest whole; there the real kdserviced and kdndmpd serve it, a
// cartridge is moved into the drive, and the real kdtar labels the blank
// tape, backs up a tree of mixed files through kdndmpd's own data service
// and restores it where it was. Then the library manager on the same
// changer: the library "tgtlib" and its drive 1 "libdrive" (tgt's drive
// again), served by the kdrobotd kdserviced starts for them; kdtool takes
// the library's inventory, mounts the cartridge of slot 1 for reading and
// unloads it, and the changer's own element status shows each move.
// Last, in the same guest, kdmainjob runs the main job's domain path
// (a one-host domain, kdrobotd, kdexec's mount, kdtar through kdndmpd) on
// the same changer and drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/devices/tests/kernel_guest.h"
#include "programs/kdtar/tests/kdndmpd_tape_host.h"
#include "programs/kdtar/tests/kdtar_installation.h"

namespace
{

void guest_report(const std::string &name, const std::string &value)
{
    std::printf("KDG %s %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

// A program's output on the console, each line as "<tag>| <line>".
void guest_echo(const std::string &tag, const std::string &text)
{
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        std::printf("%s| %s\n", tag.c_str(), line.c_str());
    std::fflush(stdout);
}

bool put_file(const std::string &path, const std::string &body, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, body.data(), body.size()) == ssize_t(body.size());
    ok = ::fchmod(fd, mode) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Under top: files of several sizes and modes (one empty, one of a few
// tape blocks, one with a hole), an empty and a nested folder, a hard
// link, a relative and a dangling symbolic link.
bool make_mixed_tree(const std::string &top)
{
    std::string big(700000, '\0');
    uint32_t x = 12345;
    for (char &c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    bool ok = ::mkdir(top.c_str(), 0755) == 0 && ::mkdir((top + "/home").c_str(), 0755) == 0 &&
              ::mkdir((top + "/home/a").c_str(), 0755) == 0 &&
              ::mkdir((top + "/home/a/deep").c_str(), 0751) == 0 &&
              ::mkdir((top + "/empty").c_str(), 0700) == 0 &&
              put_file(top + "/home/a/f1", "one\n", 0600) &&
              put_file(top + "/home/a/deep/big", big, 0644) && put_file(top + "/zero", "", 0644) &&
              put_file(top + "/home/run.sh", "#!/bin/sh\n", 0755) &&
              ::link((top + "/home/a/f1").c_str(), (top + "/home/hard").c_str()) == 0 &&
              ::symlink("f1", (top + "/home/a/link").c_str()) == 0 &&
              ::symlink("../gone", (top + "/home/dangling").c_str()) == 0;
    const int fd = ::open((top + "/holes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    ok = ok && fd >= 0 && ::pwrite(fd, "head", 4, 0) == 4 && ::pwrite(fd, "tail", 4, 3 << 20) == 4;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Every path below dir with its kind, mode, link count, size, link
// target and bytes' sum, one a line.
std::string tree_shape(const std::string &dir)
{
    std::map<std::string, std::string> lines;
    kd_test::guest::walk(dir, [&](const std::string &path, const struct stat &st) {
        std::string rel = path.substr(dir.size());
        char head[160];
        std::snprintf(head, sizeof head, "%o %lu %lld", unsigned(st.st_mode),
                      static_cast<unsigned long>(st.st_nlink), static_cast<long long>(st.st_size));
        std::string line = head;
        if (S_ISLNK(st.st_mode)) {
            char to[256] = {};
            const ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
            line += " -> " + std::string(to, n > 0 ? size_t(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            uint64_t sum = 1469598103934665603ull;
            for (unsigned char c : kd_test::guest::slurp(path))
                sum = (sum ^ c) * 1099511628211ull;
            line += " " + std::to_string(sum);
        }
        lines[rel.empty() ? "." : rel] = line;
    });
    std::string shape;
    for (const auto &[path, line] : lines)
        shape += path + " " + line + "\n";
    return shape;
}

// kdtar with args on the drive, its status file beside the tree; its exit
// reported as "KDG <name> <code>" and its output echoed.
int guest_kdtar(const std::string &name, std::vector<std::string> args, const std::string &work)
{
    args.insert(args.end(), {"-f", "ndmpdrive", "-Xsa_drive", "-y", work + "/status"});
    kd_test::ProgramResult r = kd_test::run_program(KDTAR_PROGRAM, args, std::chrono::seconds(150));
    const int code = r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    guest_echo(name, r.output);
    guest_report(name, std::to_string(code));
    return code;
}

// In the guest: the changer's first cartridge moved into the drive (after
// an unload and a move back to its slot when reload; only those without
// load), as an operator loads it: the drive then stands at the beginning
// of the tape. The
// statuses of the unload and the moves, "0" when all went through.
std::string load_cartridge(bool reload, bool load = true)
{
    int err = 0;
    std::string failed;
    auto note = [&](const char *what, int code) {
        if (code != 0)
            failed += std::string(failed.empty() ? "" : " ") + what + "=" + std::to_string(code);
    };
    wst_status s{};
    if (reload) {
        const int tape = wst__open(nullptr, "//./kdt0", O_RDWR, &err);
        note("open", err);
        if (tape >= 0) {
            wst__exec(tape, WST_OP_UNLOAD, nullptr, 0, 0, &s);
            note("unload", s.code);
            wst__close(tape, &err);
        }
    }
    const int lib = wst__open(nullptr, "//./kdl0", O_RDWR, &err);
    note("changer", err);
    if (lib < 0) return failed;
    const int out[3] = {1, 500, 1000}, in[3] = {1, 1000, 500};
    if (reload) {
        s = {};
        wst__exec(lib, WST_OP_LIB_MOVE, nullptr, 0, reinterpret_cast<intptr_t>(out), &s);
        note("out", s.code);
    }
    if (load) {
        s = {};
        wst__exec(lib, WST_OP_LIB_MOVE, nullptr, 0, reinterpret_cast<intptr_t>(in), &s);
        note("in", s.code);
    }
    wst__close(lib, &err);
    return failed.empty() ? "0" : failed;
}

// In the guest: the changer's elements of type (2 storage, 3 import/
// export, 4 drive) as "address:barcode" ("address:-" when empty) from
// READ ELEMENT STATUS with volume tags.
std::string changer_elements(int type)
{
    int err = 0;
    const int lib = wst__open(nullptr, "//./kdl0", O_RDWR, &err);
    if (lib < 0) return "open " + std::to_string(err);
    std::vector<unsigned char> buf(4096);
    wst_status s{};
    const uint32_t n = uint32_t(buf.size());
    const int rv = wst_raw_cmd(lib, WST_RAW_IN, 0xB8100000u | uint32_t(type) << 16,
                               0xFFFF0000u | (n >> 16), (n & 0xFFFF) << 16, buf.data(), int(n), &s);
    wst__close(lib, &err);
    if (rv < 0) return "failed " + std::to_string(s.code);
    std::string out;
    const size_t desc = size_t(buf[10] << 8 | buf[11]);
    const size_t end = std::min(buf.size(), 16 + size_t(buf[13] << 16 | buf[14] << 8 | buf[15]));
    for (size_t e = 16; desc >= 48 && e + desc <= end; e += desc) {
        std::string tag(reinterpret_cast<const char *>(&buf[e + 12]), 32);
        tag.erase(tag.find_last_not_of(std::string(" \0", 2)) + 1);
        out += (out.empty() ? "" : " ") + std::to_string(buf[e] << 8 | buf[e + 1]) + ":" +
               ((buf[e + 2] & 0x01) != 0 ? tag : "-");
    }
    return out;
}

// kdtool with the words, reported as guest_kdtar reports kdtar.
int guest_kdtool(const std::string &name, const std::vector<std::string> &words)
{
    kd_test::ProgramResult r =
        kd_test::run_program(KDTOOL_PROGRAM, words, std::chrono::seconds(120));
    const int code = r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    guest_echo(name, r.output);
    guest_report(name, std::to_string(code));
    return code;
}

// In the guest, once the daemons above are stopped: the main job's domain
// path on tgt's changer and drive. kdmainjob makes a one-host domain of
// its own under work (its programs linked into work/bin), takes the
// library's inventory, labels the cartridge of slot 2, and backs a small
// tree up through the scheduler, kdexec's mount (the automount loading a
// cartridge) and kdndmpd. Its exit reported as "KDG mainjob <code>", its
// output echoed and, when it failed, its transcripts and daemons' logs.
void guest_main_job(const std::string &tables, const std::string &work)
{
    const std::string bin = work + "/bin", tree = work + "/tree";
    bool ok = ::mkdir(work.c_str(), 0755) == 0 && ::mkdir(bin.c_str(), 0755) == 0 &&
              make_mixed_tree(tree);
    for (const char *program :
         {KDMAINJOB_PROGRAM, KDSERVICED_PROGRAM, KDSCHEDULED_PROGRAM, KDIXD_PROGRAM, KDTOOL_PROGRAM,
          KDTAR_PROGRAM, KDNDMPD_PROGRAM, KDROBOTD_PROGRAM, KDEXEC_PROGRAM, KDNOTIFY_PROGRAM,
          KDCNOTIFY_PROGRAM}) {
        const std::string path = program;
        ok = ok && ::symlink(program, (bin + path.substr(path.rfind('/'))).c_str()) == 0;
    }
    if (!ok) {
        guest_report("mainjob", "setup");
        return;
    }
    kd_test::ProgramResult r =
        kd_test::run_program(bin + "/kdmainjob",
                             {"--keep", "--work", work, "--job-limit", "240", "--devices",
                              "//./kdl0,//./kdt0,2-2", "--tables", tables, tree},
                             std::chrono::seconds(420));
    const int code = r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
    guest_echo("mainjob", r.output);
    guest_report("mainjob", std::to_string(code));
    if (code != 0)
        kd_test::guest::walk(work, [&](const std::string &path, const struct stat &st) {
            if (S_ISREG(st.st_mode) && (path.find("/xcr/") != std::string::npos ||
                                        path.find("/log/device/") != std::string::npos ||
                                        path.find("kdserviced.log") != std::string::npos))
                guest_echo("MJLOG", "== " + path + "\n" + kd_test::guest::slurp(path));
        });
}

// In the guest: the drive and the changer handed to kd, the changer's
// first cartridge moved into the drive, the daemons started over the
// installation at argv[0], a tree made under argv[1] and backed up with
// kdtar (without an index: its volume data window needs the positions the
// drive object does not ask), moved aside to argv[2], the cartridge
// loaded again and the tree restored.
KD_TEST_HELPER(kdtar_tgt_guest)
{
    if (argc < 3) return 2;
    const std::string root = argv[0], tree = argv[1], aside = argv[2];
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    setenv("KDSTATEDIR", (root + "/drv").c_str(), 1);
    setenv("KDRUNDIR", (root + "/run").c_str(), 1);
    setenv("QTARNOUNLOAD", "1", 1);
    if (!kd_test::hand_to_kd(kd_test::unit_of_type({"1"}), "name_tape") ||
        !kd_test::hand_to_kd(kd_test::unit_of_type({"8"}), "name_changer"))
        return 3;
    if (cvcf__init() != CVCF_VERSION || wst__init() != WST_VERSION) return 4;
    guest_report("load", load_cartridge(false));
    kd_test::NdmpdInstallation inst{
        root, root + "/db", root + "/temp", root + "/admin", {"KDREGISTRY=" + root + "/registry"}};
    // The daemon serves NDMP where the installation has kdndmpd.
    if (!kd_test::install_ndmpd(KDNDMPD_PROGRAM, inst)) return 5;
    // kdrobotd, which the daemon starts for the library, reaches it as this
    // host's service daemon and as the administrative server.
    if (::symlink(KDROBOTD_PROGRAM, (root + "/bin/kdrobotd").c_str()) != 0 ||
        ::symlink(KDTAR_PROGRAM, (root + "/bin/kdtar").c_str()) != 0)
        return 5;
    kd_test::ServicedServer daemon;
    daemon.map_own_port({"127.0.0.2"}); // the administrative server's address
    int ndmp_port = 0;
    ::testing::AssertionResult started =
        kd_test::start_admin_daemon(daemon, KDSERVICED_PROGRAM, inst, &ndmp_port);
    if (!started) {
        guest_echo("DAEMON", started.message());
        return 5;
    }
    kd_test::KdndmpdTapeHost ndmpd;
    started = ndmpd.start(root, inst.temp);
    if (!started) {
        guest_echo("NDMPD", started.message());
        return 6;
    }
    const std::string top = tree + "/top";
    if (::mkdir(tree.c_str(), 0755) != 0 || ::mkdir(aside.c_str(), 0755) != 0 ||
        !make_mixed_tree(top))
        return 7;
    const std::string work = aside, bdf = work + "/own.bdf";
    put_file(bdf, ":tapehost\n+" + tree + "\n", 0644);
    const std::string before = tree_shape(top);
    if (guest_kdtar("backup", {"-g", bdf, "-v", "-SG", "-SU"}, work) == 0 &&
        ::rename(top.c_str(), (aside + "/top").c_str()) == 0) {
        guest_report("reload", load_cartridge(true));
        guest_kdtar("restore", {"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:own"}, work);
    }
    const std::string after = tree_shape(top);
    // The library manager: the cartridge back in its slot, then kdrobotd's
    // inventory of the changer and a load of slot 1 into the drive, and an
    // unload; the changer's own element status after each.
    guest_report("put_back", load_cartridge(true, false));
    if (guest_kdtool("tool_load", {"inventory", "-L", "tgtlib", ";", "loadvol", "-m", "read", "-D",
                                   "libdrive", "1"}) == 0)
        guest_report("loaded", changer_elements(2) + " | " + changer_elements(4));
    if (guest_kdtool("tool_unload", {"unloadvol", "-D", "libdrive"}) == 0)
        guest_report("unloaded", changer_elements(2) + " | " + changer_elements(4));
    guest_report("tree_lines", std::to_string(std::count(before.begin(), before.end(), '\n')));
    guest_report("trees_equal", before == after ? "1" : "0");
    if (before != after) guest_echo("BEFORE", before), guest_echo("AFTER", after);
    guest_echo("TAPE", ndmpd.log());
    ndmpd.stop();
    daemon.stop();
    guest_main_job(root + "/mjtables", "/tmp/mainjob");
    return 0;
}

class KdtarKernel : public kd_test::KdtarInstallation
{
  protected:
    void SetUp() override
    {
        std::string why = kd_test::tgt_guest_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        KdtarInstallation::SetUp();
        if (HasFatalFailure()) return;
        // tgt never says where the tape stands: READ POSITION has the
        // block position unknown and no beginning of partition, REQUEST
        // SENSE never 00/04. kdtar waits for the beginning of the tape
        // after each rewind, so the drive table gives tgt's drive the
        // type that takes it from READ POSITION's block number, which tgt
        // leaves 0: its state then says "at the beginning" wherever the
        // tape stands. Each run therefore starts on a cartridge just
        // loaded, where that holds, and the drive object asks no
        // positions of it (query frequency 0).
        kd_test::write_file(root + "/device/kd_drives",
                            "version 8\n\"tgt\" \"IET\" \"VIRTUAL-TAPE\" 18" + zeros(8) + " 6" +
                                zeros(4) + " 1" + zeros(19) + "\n\"canned\" \"\" \"canned\"" +
                                zeros(WST_DRIVE_FIELDS) + "\n");
        // The main job's tables: kdtool makes its drive object without a
        // query frequency, so tgt's row has no block size hint (else every
        // backup asks the positions tgt never tells), and still takes the
        // beginning of tape from READ POSITION.
        ASSERT_EQ(mkdir((root + "/mjtables").c_str(), 0755), 0);
        kd_test::write_file(root + "/mjtables/kd_drives",
                            "version 8\n\"tgt\" \"IET\" \"VIRTUAL-TAPE\" 18" + zeros(13) + " 1" +
                                zeros(19) + "\n\"canned\" \"\" \"canned\"" +
                                zeros(WST_DRIVE_FIELDS) + "\n");
        for (const char *d : {"/drv", "/drv/names", "/drv/devices", "/run", "/bin"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
        // The tape host is kdndmpd in the guest; its drive is tgt's.
        qho_host *tape_host = kd_test::KdndmpdTapeHost::make_host();
        ASSERT_NE(tape_host, nullptr);
        ASSERT_NE(kd_test::attached_device(tape_host->header.uuid, "ndmpdrive", QDE_KIND_TAPE,
                                           "//./kdt0", nullptr, 0,
                                           [](qde_device *d) {
                                               d->flags |= QDE_FLAG_QUERY_FREQ;
                                               d->query_freq = 0;
                                           }),
                  nullptr);
        // The changer as a library of this host, with tgt's drive as its
        // drive 1, which the robot table's row for tgt's changer (with a
        // barcode reader) serves.
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n\"tgt\" \"IET\" \"\" 7" + zeros(8) + " 1" + zeros(18) +
                                "\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
        const qde_device *lib = kd_test::attached_device(me, "tgtlib", QDE_KIND_LIBRARY, "//./kdl0",
                                                         nullptr, 0, [](qde_device *d) {
                                                             d->n_ses = 6;
                                                             d->n_iees = 1;
                                                         });
        ASSERT_NE(lib, nullptr);
        kd_test::write_file(root + "/mjtables/kd_robots",
                            kd_test::guest::slurp(root + "/device/kd_robots"));
        ASSERT_NE(kd_test::attached_device(me, "libdrive", QDE_KIND_TAPE, "//./kdt0", lib, 1),
                  nullptr);
        // The scheduler that takes the sessions' progress: the test service
        // daemon, which the daemon starts through a shell script.
        ASSERT_TRUE(kd_test::install_component_daemon(root + "/bin/kdscheduled", {"jobs"}));
        log_in_operator("operators",
                        QCL_RIGHT_BACKUPSELF | QCL_RIGHT_BACKUPPRIV | QCL_RIGHT_RESTSELF |
                            QCL_RIGHT_RESTPRIV | QCL_RIGHT_MANAGEDEVS | QCL_RIGHT_QUERYDEVS,
                        true);
    }

    // kdtar's lines in the guest's console, of the run tagged tag.
    static std::string echoed(const std::string &console, const std::string &tag)
    {
        std::string out;
        std::stringstream in(console);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(tag + "| ", 0) == 0) out += line.substr(tag.size() + 2) + "\n";
        }
        return out;
    }
};

TEST_F(KdtarKernel, ABackupRestoreAndAMountOnTgtsDriveAndChanger)
{
    const std::string tree = root + "/tree", aside = root + "/aside";
    write_rdf("own", tree + "/top", tree + "/top");
    if (HasFatalFailure()) return;
    kd_test::GuestBoot boot = kd_test::tgt_guest_boot();
    for (const char *program :
         {KDTAR_PROGRAM, KDNDMPD_PROGRAM, KDSERVICED_PROGRAM, KDROBOTD_PROGRAM, KDTOOL_PROGRAM})
        boot.programs.emplace_back(std::string(program).substr(1), program);
    for (const char *program : {KDMAINJOB_PROGRAM, KDSCHEDULED_PROGRAM, KDIXD_PROGRAM,
                                KDEXEC_PROGRAM, KDNOTIFY_PROGRAM, KDCNOTIFY_PROGRAM})
        boot.programs.emplace_back(std::string(program).substr(1), program);
    boot.deadline = std::chrono::seconds(600);
    boot.trees.push_back(root);
    // The daemon listens where the host has Ethernet interfaces: a dummy
    // one.
    boot.modules.emplace_back("dummy", "");
    // kdndmpd's sessions share memory; the scheduler's starter is a
    // shell script.
    boot.setup += "$B mkdir -p /dev/shm && $B mount -t tmpfs shm /dev/shm && "
                  "$B ln -s /bin/busybox /bin/sh\n";
    boot.setup += "$B ip link add kd0 type dummy && $B ip addr add 10.99.0.1/24 dev kd0 && "
                  "$B ip link set kd0 up && $B hostname kdguest\n";
    boot.files.emplace_back("etc/hosts", "127.0.0.1 localhost kdguest\n");
    kd_test::ScratchDir guest_dir;
    kd_test::GuestRun run =
        kd_test::boot_guest(guest_dir.path(), boot, "kdtar_tgt_guest", {root, tree, aside});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished) << run.console;
    auto r = kd_test::guest_results(run.console);
    ASSERT_EQ(r["exit"], "0") << run.console;
    EXPECT_EQ(r["bound_1"], "st");
    EXPECT_EQ(r["bound_8"], "ch");
    EXPECT_EQ(r["load"], "0") << run.console;
    const std::string backup = echoed(run.console, "backup"),
                      restore = echoed(run.console, "restore");
    ASSERT_EQ(r["backup"], "0") << backup << echoed(run.console, "TAPE");
    // The blank tape got the set's first volume label.
    EXPECT_NE(backup.find("\nvolumes VOL000001\n"), std::string::npos) << backup;
    EXPECT_NE(backup.find("path " + tree + " completed, status 0"), std::string::npos) << backup;
    EXPECT_EQ(r["reload"], "0");
    EXPECT_EQ(r["restore"], "0") << restore << echoed(run.console, "TAPE");
    EXPECT_EQ(r["tree_lines"], "13");
    EXPECT_EQ(r["put_back"], "0");
    const std::string loaded = echoed(run.console, "tool_load"),
                      unloaded = echoed(run.console, "tool_unload");
    EXPECT_EQ(r["tool_load"], "0") << loaded;
    EXPECT_EQ(r["loaded"], "1000:- 1001:KD0002 1002:KD0003 1003:- 1004:- 1005:- | 500:KD0001")
        << loaded;
    EXPECT_EQ(r["tool_unload"], "0") << unloaded;
    EXPECT_EQ(r["unloaded"], "1000:KD0001 1001:KD0002 1002:KD0003 1003:- 1004:- 1005:- | 500:-")
        << unloaded;
    EXPECT_EQ(r["trees_equal"], "1") << echoed(run.console, "BEFORE") << "\n"
                                     << echoed(run.console, "AFTER");
    const std::string main_job = echoed(run.console, "mainjob");
    EXPECT_EQ(r["mainjob"], "0") << main_job << echoed(run.console, "MJLOG");
    EXPECT_NE(main_job.find("step labels done"), std::string::npos) << main_job;
    EXPECT_NE(main_job.find("main job: backup of /tmp/mainjob/tree to //./kdt0 done"),
              std::string::npos)
        << main_job;
}

} // namespace
