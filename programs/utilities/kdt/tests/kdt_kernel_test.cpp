// kdt as an operator runs it, on a drive and a changer behind a real
// kernel: Debian's kernel under qemu, tgt serving an SSC drive and an SMC
// changer over iSCSI on the guest's loopback (core/devices/tests/
// kernel_guest.h), handed to kd. The installation is the kdt tests' own,
// made here and copied into the guest whole; in the guest the real
// kdserviced is its administrative server (kdt logs in and needs the
// right to manage devices), and kdt, with object I/O off, runs a command
// file against //./kdl0 and //./kdt0.
#include "core/devices/tests/kernel_guest.h"
#include "core/testsupport/domain_members.h"
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include <sstream>
#include <string>
#include <vector>

namespace
{

// In the guest: the drive and the changer handed to kd, the daemon started
// over the installation at argv[0], and kdt run on the command file
// argv[1]. kdt's output lines come out as "KDT| <line>".
KD_TEST_HELPER(kdt_tgt_guest)
{
    if (argc < 2) return 2;
    const std::string root = argv[0];
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    setenv("KDSTATEDIR", (root + "/drv").c_str(), 1);
    setenv("KDRUNDIR", (root + "/run").c_str(), 1);
    if (!kd_test::hand_to_kd(kd_test::unit_of_type({"1"}), "name_tape") ||
        !kd_test::hand_to_kd(kd_test::unit_of_type({"8"}), "name_changer"))
        return 3;
    kd_test::NdmpdInstallation inst{
        root, root + "/db", root + "/temp", root + "/admin", {"KDREGISTRY=" + root + "/registry"}};
    kd_test::ServicedServer daemon;
    if (!daemon.start(KDSERVICED_PROGRAM, inst)) {
        std::printf("%s\n", kd_test::serviced_log(inst).c_str());
        return 4;
    }
    kd_test::route_admin_port(daemon.port());
    kd_test::OutsideProgram kdt;
    if (!kdt.start(KDT_PROGRAM, {"-O"})) return 5;
    kdt.write_input(std::string("<") + argv[1] + "\nq\n");
    kdt.close_input();
    int status = -1;
    bool ended = kdt.wait_exit(&status, std::chrono::seconds(120));
    std::stringstream out(kdt.output());
    for (std::string line; std::getline(out, line);)
        std::printf("KDT| %s\n", line.c_str());
    std::printf("KDG kdt_status %d\n", ended ? kd_test::exit_code(status) : -1);
    std::fflush(stdout);
    daemon.stop();
    return 0;
}

class KdtKernel : public kd_test::Kdt
{
  protected:
    void SetUp() override
    {
        std::string why = kd_test::tgt_guest_missing();
        if (!why.empty()) GTEST_SKIP() << why;
        tape_in_drive = false;
        Kdt::SetUp();
        if (HasFatalFailure()) return;
        // tgt's drive as the canned drive; its changer with a barcode
        // reader (field 9).
        kd_test::write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\"" +
                                                            zeros(WST_DRIVE_FIELDS) + "\n");
        kd_test::write_file(root + "/device/kd_robots", "version 10\n\"tgt\" \"IET\" \"\" 7" +
                                                            zeros(8) + " 1" + zeros(18) + "\n");
        for (const char *d : {"/drv", "/drv/names", "/drv/devices", "/run"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    }

    static std::vector<std::string> lines_of(const std::string &text, const std::string &start)
    {
        std::vector<std::string> lines;
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(start, 0) == 0) lines.push_back(line);
        return lines;
    }

    // kdt's lines in the guest's console.
    static std::string kdt_output(const std::string &console)
    {
        std::string out;
        std::stringstream in(console);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("KDT| ", 0) == 0) out += line.substr(5) + "\n";
        }
        return out;
    }
};

TEST_F(KdtKernel, AnOperatorsCommandFileOnTgtsDriveAndChanger)
{
    // Logged in in the guest as root. This host is the root of a domain of
    // its own and its own administrative server, whose daemon starts in
    // the guest.
    log_in_operator(QCL_RIGHT_MANAGEDEVS, "root");
    write_host_id();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(kd_test::make_domain_root(root + "/registry", &error)) << error;
    kd_test::write_file(root + "/admin/config/default/security",
                        "securecomms:                 on\ntrusted hosts:               off\n");
    const std::string commands = root + "/tgt.kdt";
    kd_test::write_file(commands, "# a cartridge into the drive\n"
                                  "oh //./kdl0\n"
                                  "se\n"
                                  "mv se1 dte1\n"
                                  "# a block and a filemark written and read back\n"
                                  "o //./kdt0 w\n"
                                  "a 65536\n"
                                  "fi 0x5a\n"
                                  "w\n"
                                  "weof\n"
                                  "rew\n"
                                  "fi 0\n"
                                  "r\n"
                                  "d 0 31\n"
                                  "r\n"
                                  "st\n"
                                  "unl\n"
                                  "c\n"
                                  "mv dte1 se1\n"
                                  "se\n"
                                  "ch\n");
    kd_test::GuestBoot boot = kd_test::tgt_guest_boot();
    boot.programs.emplace_back(std::string(KDT_PROGRAM).substr(1), KDT_PROGRAM);
    boot.programs.emplace_back(std::string(KDSERVICED_PROGRAM).substr(1), KDSERVICED_PROGRAM);
    boot.trees.push_back(root);
    // The daemon listens where the host has Ethernet interfaces: a dummy
    // one.
    boot.modules.emplace_back("dummy", "");
    boot.setup += "$B ip link add kd0 type dummy && $B ip addr add 10.99.0.1/24 dev kd0 && "
                  "$B ip link set kd0 up\n";
    kd_test::ScratchDir guest_dir;
    kd_test::GuestRun run =
        kd_test::boot_guest(guest_dir.path(), boot, "kdt_tgt_guest", {root, commands});
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.finished) << run.console;
    auto r = kd_test::guest_results(run.console);
    ASSERT_EQ(r["exit"], "0") << run.console;
    const std::string out = kdt_output(run.console);
    EXPECT_EQ(r["kdt_status"], "0") << out;
    // The changer's geometry as tgt set it up, its barcodes, the cartridge
    // back in its slot from the drive.
    for (const char *line : {"     6 se : 1000 - 1005\n", "     1 iee: 10\n", "     1 dte: 500\n",
                             "   state of barcode reader is: present\n",
                             "full=1,  volid = \"KD0001\",      volseq=0, source=[unknown]\nse2 : ",
                             "full=1,  volid = \"KD0001\",      volseq=0, source=dte1\nse2 : "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The drive empty before the move in and after the move out.
    std::vector<std::string> drive = lines_of(out, "dte1: ");
    EXPECT_EQ(drive.size(), 2u) << out;
    for (const std::string &line : drive)
        EXPECT_NE(line.find(" full=0, "), std::string::npos) << line;
    // The block read back after the rewind, then the filemark; no
    // operation failed.
    EXPECT_NE(out.find("0x0000:  5A5A 5A5A 5A5A 5A5A  5A5A 5A5A 5A5A 5A5A  ZZZZZZZZZZZZZZZZ\n"
                       "0x0010:  5A5A 5A5A 5A5A 5A5A  5A5A 5A5A 5A5A 5A5A  ZZZZZZZZZZZZZZZZ\n"
                       "r\nactual count = 0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("   online=1, bot=0, partition=0\n"), std::string::npos) << out;
    for (const char *failure : {"exec, op=", "can't open", "couldn't", "move: "})
        EXPECT_EQ(out.find(failure), std::string::npos) << failure << "\n" << out;
}

} // namespace
