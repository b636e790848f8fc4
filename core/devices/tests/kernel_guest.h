// A real Linux kernel for device tests: Debian's kernel booted under qemu
// (no KVM needed) with an initramfs of busybox, this test program, the
// libraries it has loaded, kernel modules with what they depend on, and
// other programs with their libraries (boot_guest). The guest loads the
// modules, runs a setup script, then one helper of this program
// (KD_TEST_HELPER) and powers off. The helper reports through lines
// "KDG <name> <value>" on the serial console, which guest_results() reads.
// run_in_kernel_guest loads scsi_debug with the given parameters (the
// device: "ptype=1" a tape, "ptype=8" a changer); tgt_guest_boot() is a
// drive and a changer that tgt serves over iSCSI.
//
//   std::string why = kd_test::kernel_guest_missing();
//   if (!why.empty()) GTEST_SKIP() << why;
//   kd_test::GuestRun run = kd_test::run_in_kernel_guest(dir, "ptype=1", "my_helper");
//   ASSERT_TRUE(run.finished) << run.console;
//   auto results = kd_test::guest_results(run.console);
//
// The kernel is the image package scripts/install-deps.sh unpacks into
// KD_KERNEL_ROOT (default ~/.cache/keldrin/linux-image); udev's package is
// unpacked into KD_UDEV_ROOT (default ~/.cache/keldrin/udev) for tests
// that run udevadm in the guest (udevadm_path()).
#ifndef KD_CORE_DEVICES_TESTS_KERNEL_GUEST_H
#define KD_CORE_DEVICES_TESTS_KERNEL_GUEST_H

#include "driver/names/names.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <link.h>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kd_test
{

struct GuestRun {
    bool started = false;
    bool finished = false; // the guest powered off before the deadline
    std::string console;   // everything the serial console showed
};

namespace guest
{

inline std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

inline std::string kernel_root()
{
    std::string cache = env_or("XDG_CACHE_HOME", env_or("HOME", "/root") + "/.cache");
    return env_or("KD_KERNEL_ROOT", cache + "/keldrin/linux-image");
}

inline bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

inline std::string find_in_path(const std::string &name)
{
    std::string path = env_or("PATH", "/usr/bin:/bin");
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');)
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

// The kernel image and its modules folder ("" when not there).
inline std::pair<std::string, std::string> kernel()
{
    std::string root = kernel_root();
    if (DIR *d = opendir((root + "/boot").c_str())) {
        std::string image;
        while (dirent *e = readdir(d))
            if (std::strncmp(e->d_name, "vmlinuz-", 8) == 0) image = e->d_name;
        closedir(d);
        if (!image.empty()) {
            std::string version = image.substr(8);
            return {root + "/boot/" + image, root + "/lib/modules/" + version};
        }
    }
    return {"", ""};
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return "";
    std::string body(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(body.data(), std::streamsize(body.size()));
    return body;
}

inline std::string module_key(std::string name)
{
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
}

// The modules to load for name, dependencies first, as paths under the
// modules folder (from modules.order and each module's "depends=").
inline std::vector<std::string> module_chain(const std::string &modules, const std::string &name)
{
    std::map<std::string, std::string> where;
    std::ifstream order(modules + "/modules.order");
    for (std::string line; std::getline(order, line);) {
        size_t slash = line.rfind('/');
        std::string base = line.substr(slash + 1);
        if (base.size() > 3 && base.compare(base.size() - 3, 3, ".ko") == 0)
            where[module_key(base.substr(0, base.size() - 3))] = line;
    }
    std::vector<std::string> chain;
    std::set<std::string> seen;
    std::function<void(const std::string &)> add = [&](const std::string &m) {
        std::string key = module_key(m);
        if (!seen.insert(key).second || where.count(key) == 0) return;
        std::string body = slurp(modules + "/" + where[key]);
        static const std::string tag("depends=");
        size_t at = body.find(std::string(1, '\0') + tag);
        if (at != std::string::npos) {
            size_t from = at + 1 + tag.size();
            std::stringstream deps(body.substr(from, body.find('\0', from) - from));
            for (std::string dep; std::getline(deps, dep, ',');)
                if (!dep.empty()) add(dep);
        }
        chain.push_back(where[key]);
    };
    add(name);
    return chain;
}

// Calls f for path and everything below it, folders before what they
// hold, links not followed.
inline void walk(const std::string &path,
                 const std::function<void(const std::string &, const struct stat &)> &f)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    f(path, st);
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string &n : names)
        walk(path + "/" + n, f);
}

// A newc archive written as it goes.
class Cpio
{
  public:
    explicit Cpio(const std::string &path) : out_(path, std::ios::binary) {}
    void dir(const std::string &name, int mode = 0755)
    {
        parents(name);
        if (made_.insert(name).second) entry(name, 040000 | mode, "");
    }
    void file(const std::string &name, const std::string &body, int mode = 0755)
    {
        parents(name);
        entry(name, 0100000 | mode, body);
    }
    // Ends the archive; true when all of it reached the file.
    bool finish()
    {
        entry("TRAILER!!!", 0, "");
        out_.close();
        return !out_.fail();
    }

  private:
    void parents(const std::string &name)
    {
        for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
            if (at > 0 && made_.count(name.substr(0, at)) == 0) dir(name.substr(0, at));
    }
    void entry(const std::string &name, unsigned mode, const std::string &body)
    {
        char head[111];
        std::snprintf(head, sizeof head, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
                      ++ino_, mode, 0u, 0u, 1u, 0u, unsigned(body.size()), 0u, 0u, 0u, 0u,
                      unsigned(name.size() + 1), 0u);
        out_.write(head, 110);
        out_.write(name.c_str(), std::streamsize(name.size() + 1));
        pad(110 + name.size() + 1);
        out_.write(body.data(), std::streamsize(body.size()));
        pad(body.size());
    }
    void pad(size_t n)
    {
        static const char zeros[4] = {};
        out_.write(zeros, std::streamsize((4 - n % 4) % 4));
    }
    std::ofstream out_;
    std::set<std::string> made_;
    unsigned ino_ = 0;
};

// The shared objects this process has loaded, by the names the loader
// looked them up with (so the guest's loader finds them the same way).
inline std::set<std::string> loaded_objects()
{
    std::set<std::string> objects;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/' && is_file(info->dlpi_name))
                static_cast<std::set<std::string> *>(data)->insert(info->dlpi_name);
            return 0;
        },
        &objects);
    return objects;
}

} // namespace guest

// udevadm of the unpacked udev package, or "" when it is not there.
inline std::string udevadm_path()
{
    std::string cache = guest::env_or("XDG_CACHE_HOME", guest::env_or("HOME", "/root") + "/.cache");
    std::string path = guest::env_or("KD_UDEV_ROOT", cache + "/keldrin/udev") + "/bin/udevadm";
    return guest::is_file(path) ? path : "";
}

// Why a kernel guest cannot run here, or "" when it can.
inline std::string kernel_guest_missing()
{
#if defined(KD_SANITIZE_BUILD)
    // The guest emulates its processors (no KVM), and sanitized programs
    // ran there three times slower than optimized ones, five minutes for
    // one test: CI runs the guest in its optimized half, and the code the
    // guest drives runs sanitized against the scripted devices. Set the
    // variable to run the guest here all the same.
    if (guest::env_or("KD_GUEST_SANITIZED", "").empty())
        return "the kernel guest runs in the optimized build (set KD_GUEST_SANITIZED=1 to run it here)";
#endif
    if (guest::find_in_path("qemu-system-x86_64").empty())
        return "qemu-system-x86_64 is not installed (scripts/install-deps.sh installs it)";
    if (!guest::is_file("/bin/busybox"))
        return "busybox-static is not installed (scripts/install-deps.sh installs it)";
    auto [image, modules] = guest::kernel();
    if (image.empty())
        return "no kernel image under " + guest::kernel_root() + " (scripts/install-deps.sh unpacks it)";
    if (guest::module_chain(modules, "scsi_debug").empty() || guest::module_chain(modules, "sg").empty())
        return "the kernel under " + guest::kernel_root() + " has no scsi_debug or sg module";
    return "";
}

// Files for the guest besides the program: the path in the guest (no
// leading "/") and the contents.
using GuestFiles = std::vector<std::pair<std::string, std::string>>;

// What a guest boots with besides busybox, this test program and the
// libraries it has loaded.
struct GuestBoot {
    std::string memory = "768M";
    int cpus = 1;
    // The kernel modules to load in this order, each with its parameters;
    // what each depends on is loaded before it.
    std::vector<std::pair<std::string, std::string>> modules;
    // Programs copied with the shared objects ldd lists for them (looked
    // for in libdir first): the path in the guest (no leading "/") and the
    // file. The objects go to the guest's /lib/x86_64-linux-gnu.
    std::vector<std::pair<std::string, std::string>> programs;
    std::string libdir;
    // Files (those under etc/ mode 0644, others 0755); a file named twice
    // is taken the first time.
    GuestFiles files;
    // Folders of this host copied whole to the same paths, with their
    // modes (regular files and folders).
    std::vector<std::string> trees;
    // Shell lines run before the helper, busybox as $B.
    std::string setup;
    std::chrono::seconds deadline = std::chrono::seconds(240);
};

namespace guest
{

// The shared objects a program needs (ldd's list, libdir's libraries
// first): soname and the file.
inline std::vector<std::pair<std::string, std::string>> libraries_of(const std::string &program,
                                                                     const std::string &libdir)
{
    std::vector<std::pair<std::string, std::string>> libs;
    std::string cmd = "LD_LIBRARY_PATH='" + libdir + "' ldd '" + program + "' 2>/dev/null";
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) return libs;
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::stringstream words(line);
        std::string name, arrow, path;
        words >> name >> arrow >> path;
        if (arrow == "=>" && !path.empty() && path[0] == '/') {
            size_t slash = name.rfind('/');
            libs.emplace_back(slash == std::string::npos ? name : name.substr(slash + 1), path);
        }
    }
    pclose(f);
    return libs;
}

} // namespace guest

// Boots the guest in dir (an empty scratch folder) with what boot says,
// runs helper with args and waits for the power-off, at most boot's
// deadline.
inline GuestRun boot_guest(const std::string &dir, const GuestBoot &boot, const std::string &helper,
                           const std::vector<std::string> &args = {})
{
    GuestRun run;
    auto [image, modules] = guest::kernel();
    std::string program = test_program_path();
    std::string init = "#!/bin/busybox sh\n"
                       "B=/bin/busybox\n"
                       "$B mount -t proc proc /proc\n"
                       "$B mount -t sysfs sys /sys\n"
                       "$B mount -t devtmpfs dev /dev\n";
    guest::Cpio cpio(dir + "/initrd");
    for (const char *d : {"proc", "sys", "dev", "tmp", "run"})
        cpio.dir(d);
    std::set<std::string> loaded, placed;
    auto place = [&](const std::string &at, const std::string &body, int mode) {
        if (placed.insert(at).second) cpio.file(at, body, mode);
    };
    place("bin/busybox", guest::slurp("/bin/busybox"), 0755);
    for (const auto &[name, params] : boot.modules)
        for (const std::string &ko : guest::module_chain(modules, name)) {
            if (!loaded.insert(ko).second) continue;
            place("modules/" + ko, guest::slurp(modules + "/" + ko), 0644);
            std::string key = guest::module_key(ko.substr(ko.rfind('/') + 1));
            bool named = key == guest::module_key(name) + ".ko";
            init += "$B insmod /modules/" + ko;
            init += (named && !params.empty() ? " " + params : "") + "\n";
        }
    // The program and its libraries at the paths it found them. The
    // initramfs itself is writable, so nothing is mounted over /tmp: a
    // build tree under /tmp would vanish beneath it.
    place(program.substr(1), guest::slurp(program), 0755);
    for (const std::string &so : guest::loaded_objects())
        place(so.substr(1), guest::slurp(so), 0755);
    for (const auto &[at, from] : boot.programs) {
        place(at, guest::slurp(from), 0755);
        for (const auto &[name, path] : guest::libraries_of(from, boot.libdir))
            place("lib/x86_64-linux-gnu/" + name, guest::slurp(path), 0755);
    }
    for (const auto &[path, body] : boot.files)
        place(path, body, path.rfind("etc/", 0) == 0 ? 0644 : 0755);
    for (const std::string &tree : boot.trees)
        guest::walk(tree, [&](const std::string &path, const struct stat &st) {
            if (S_ISDIR(st.st_mode))
                cpio.dir(path.substr(1), int(st.st_mode & 07777));
            else if (S_ISREG(st.st_mode))
                place(path.substr(1), guest::slurp(path), int(st.st_mode & 07777));
        });
    init += boot.setup;
    init += "cd /tmp\n'" + program + "' --kd-helper=" + helper;
    for (const std::string &a : args)
        init += " '" + a + "'";
    init += "\necho \"KDG exit $?\"\n$B poweroff -f\n";
    place("init", init, 0755);
    if (!cpio.finish()) return run;

    OutsideProgram qemu;
    run.started = qemu.start(guest::find_in_path("qemu-system-x86_64"),
                             {"-nographic", "-no-reboot", "-net", "none", "-m", boot.memory, "-smp",
                              std::to_string(boot.cpus), "-kernel", image, "-initrd",
                              dir + "/initrd", "-append", "console=ttyS0 panic=-1 quiet"});
    if (!run.started) return run;
    int status = 0;
    run.finished = qemu.wait_exit(&status, boot.deadline);
    run.console = qemu.output();
    return run;
}

// Boots the guest with st, ch and scsi_debug with params loaded, runs
// helper with args and waits for the power-off, at most deadline.
inline GuestRun run_in_kernel_guest(const std::string &dir, const std::string &params,
                                    const std::string &helper, const std::vector<std::string> &args = {},
                                    std::chrono::seconds deadline = std::chrono::seconds(240),
                                    const GuestFiles &files = {})
{
    GuestBoot boot;
    boot.modules = {{"sg", ""}, {"st", ""}, {"ch", ""}, {"scsi_debug", params}};
    boot.files = files;
    boot.deadline = deadline;
    return boot_guest(dir, boot, helper, args);
}

// The "KDG <name> <value>" lines of a console, by name.
inline std::map<std::string, std::string> guest_results(const std::string &console)
{
    std::map<std::string, std::string> results;
    std::stringstream ss(console);
    for (std::string line; std::getline(ss, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t at = line.find("KDG ");
        if (at == std::string::npos) continue;
        std::stringstream words(line.substr(at + 4));
        std::string name, value;
        words >> name;
        std::getline(words >> std::ws, value);
        results[name] = value;
    }
    return results;
}

// Where scripts/install-deps.sh unpacked tgt, open-iscsi, mt-st and mtx.
inline std::string tgt_root()
{
    std::string cache = guest::env_or("XDG_CACHE_HOME", guest::env_or("HOME", "/root") + "/.cache");
    return guest::env_or("KD_TGT_ROOT", cache + "/keldrin/tgt");
}

// The modules an iSCSI guest loads, in this order (each after what it
// depends on).
inline const std::vector<std::string> &iscsi_modules()
{
    static const std::vector<std::string> m = {"crc32c_generic", "scsi_common", "scsi_mod",
                                                "scsi_transport_iscsi", "libiscsi", "libiscsi_tcp",
                                                "iscsi_tcp", "st", "sg", "ch"};
    return m;
}

// The programs an iSCSI guest gets, by their paths under tgt_root() (and
// in the guest).
inline const std::vector<std::string> &iscsi_programs()
{
    static const std::vector<std::string> p = {"usr/sbin/tgtd", "usr/sbin/tgtadm", "usr/sbin/tgtimg",
                                               "sbin/iscsid", "sbin/iscsiadm", "bin/mt-st", "usr/sbin/mtx"};
    return p;
}

// Why an iSCSI guest cannot run here, or "" when it can.
inline std::string tgt_guest_missing()
{
    std::string why = kernel_guest_missing();
    if (!why.empty()) return why;
    for (const std::string &p : iscsi_programs())
        if (access((tgt_root() + "/" + p).c_str(), X_OK) != 0)
            return "no " + p + " under " + tgt_root() + " (scripts/install-deps.sh unpacks tgt and open-iscsi)";
    auto [image, modules] = guest::kernel();
    for (const std::string &m : iscsi_modules())
        if (guest::module_chain(modules, m).empty()) return "the kernel has no module " + m;
    return "";
}


// The iSCSI guest's target: LUN 1 an SSC drive (element 500 of the
// changer, empty at the start), LUN 2 an SMC changer with transport 1,
// import/export element 10 and storage 1000-1005 holding the tapes
// KD0001-KD0003 (each a 64 MB image made by tgtimg in /tmp/tapes).
inline std::string tgt_setup_script()
{
    return "A='/usr/sbin/tgtadm --lld iscsi'\n"
           "$B mkdir -p /tmp/tapes /run/lock/iscsi /var/run /var/lock /etc/iscsi/nodes "
           "/etc/iscsi/send_targets /var/lib/iscsi\n"
           "$B ip link set lo up\n"
           "for t in KD0001 KD0002 KD0003; do /usr/sbin/tgtimg --op new --device-type tape --barcode $t "
           "--size 64 --type data --file /tmp/tapes/$t >/dev/null; done\n"
           "$B dd if=/dev/zero of=/tmp/tapes/smc bs=1k count=1 2>/dev/null\n"
           "/usr/sbin/tgtd -f --iscsi portal=127.0.0.1:3260 >/tmp/tgtd.log 2>&1 &\n"
           "n=0; until /usr/sbin/tgtadm --op show --mode system >/dev/null 2>&1; do n=$((n+1)); "
           "[ $n -gt 300 ] && break; $B sleep 0.1; done\n"
           "$A --op new --mode target --tid 1 -T iqn.2026-12.test.keldrin:vtl\n"
           "$A --mode logicalunit --op new --tid 1 --lun 1 --bstype ssc --device-type tape -b /tmp/tapes/KD0001\n"
           "$A --mode logicalunit --op update --tid 1 --lun 1 --params online=0\n"
           "$A --mode logicalunit --op new --tid 1 --lun 2 -b /tmp/tapes/smc --device-type changer\n"
           "$A --mode logicalunit --op update --tid 1 --lun 2 --params media_home=/tmp/tapes\n"
           "$A --mode logicalunit --op update --tid 1 --lun 2 --params element_type=1,start_address=1,quantity=1\n"
           "$A --mode logicalunit --op update --tid 1 --lun 2 --params element_type=4,start_address=500,quantity=1\n"
           "$A --mode logicalunit --op update --tid 1 --lun 2 --params element_type=4,address=500,tid=1,lun=1\n"
           "$A --mode logicalunit --op update --tid 1 --lun 2 --params element_type=3,start_address=10,quantity=1\n"
           "$A --mode logicalunit --op update --tid 1 --lun 2 --params element_type=2,start_address=1000,quantity=6\n"
           "for i in 1 2 3; do $A --mode logicalunit --op update --tid 1 --lun 2 --params "
           "element_type=2,address=$((999+i)),barcode=KD000$i,sides=1; done\n"
           "$A --op bind --mode target --tid 1 -I ALL\n"
           "/sbin/iscsid -f >/tmp/iscsid.log 2>&1 &\n"
           "n=0; until /sbin/iscsiadm -m discovery -t st -p 127.0.0.1:3260; do n=$((n+1)); "
           "[ $n -gt 300 ] && break; $B sleep 0.1; done\n"
           "/sbin/iscsiadm -m node --login\n"
           "n=0; until [ -e /sys/class/scsi_tape/nst0 ] && [ -e /sys/class/scsi_changer/sch0 ]; do "
           "n=$((n+1)); [ $n -gt 300 ] && break; $B sleep 0.1; done\n"
           "for u in /sys/bus/scsi/devices/*:*:*:*; do echo \"KDG bound_$($B cat $u/type) "
           "$($B basename $($B readlink $u/driver 2>/dev/null) 2>/dev/null)\"; done\n";
}

// What a guest with the iSCSI stack boots with: tgtd serving a drive and
// a changer on the guest's loopback and open-iscsi logged in to it (see
// tgt_setup_script()), on two processors. Programs and files may be
// added before boot_guest.
inline GuestBoot tgt_guest_boot()
{
    GuestBoot boot;
    boot.memory = "1024M";
    boot.cpus = 2;
    for (const std::string &m : iscsi_modules())
        boot.modules.emplace_back(m, "");
    std::string root = tgt_root();
    boot.libdir = root + "/usr/lib/x86_64-linux-gnu";
    for (const std::string &p : iscsi_programs())
        boot.programs.emplace_back(p, root + "/" + p);
    boot.files = {{"etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"},
                  {"etc/group", "root:x:0:\ntape:x:26:\n"},
                  {"etc/iscsi/initiatorname.iscsi",
                   "InitiatorName=iqn.2026-12.test.keldrin:guest\n"},
                  {"etc/iscsi/iscsid.conf", guest::slurp(root + "/etc/iscsi/iscsid.conf")}};
    boot.setup = tgt_setup_script();
    return boot;
}

// In the guest: the address ("H:C:T:L") of the unit whose peripheral type
// is one of types, or "".
inline std::string unit_of_type(std::initializer_list<const char *> types)
{
    std::string found;
    if (DIR *d = opendir("/sys/bus/scsi/devices")) {
        while (dirent *e = readdir(d)) {
            std::string type =
                read_file(std::string("/sys/bus/scsi/devices/") + e->d_name + "/type");
            for (const char *t : types)
                if (type == std::string(t) + "\n") found = e->d_name;
        }
        closedir(d);
    }
    return found;
}

// In the guest: hands a unit to kd as the installer does (its key's
// service), names it as udev's kdname does, and reports the name it got
// as "KDG <key> <name>". The driver's folders are KDSTATEDIR's and
// KDRUNDIR's.
inline bool hand_to_kd(const std::string &unit, const char *key)
{
    char device_key[KDN_KEY_MAX + 1], name[16] = {};
    int err = 0;
    if (unit.empty() || !kdn__device_key(unit.c_str(), device_key, &err)) return false;
    if (!kdn__key_set(device_key, "Service", "kd", &err) || !kdn__restart(unit.c_str(), &err))
        return false;
    kdn__map_name(unit.c_str(), name, &err);
    std::printf("KDG %s %s\n", key, name);
    std::fflush(stdout);
    return name[0] != '\0';
}

} // namespace kd_test

#endif
