// A one-host domain in which backups run for real: the served domain with
// every program a job needs in its bin directory (kdscheduled, kdexec,
// kdrobotd, kdtar, kdndmpd, kdixd, kdnotify, kdcnotify), a virtual library
// of four slots with tapes VT0001 to VT0004 labelled by kdtar, drive
// vdrive1 attached to this host and to "mover" (this host as the tape
// server its kdndmpd is: kdtar reaches a drive through an NDMP server only
// by an attachment of another host than its own), the time-managed family
// LIVE and dataset ds over a small tree of the test's directory. Every
// object is made by a kdtool line, as an administrator types it.
//
// Tests that use it are named kdtool_live_*_test.cpp: the build gives those
// the program paths. They need root (the daemon's capabilities, kdtar's
// restore of owners) and are skipped without it.
//
//   TEST_F(LiveDomain, ...) {
//       const std::string id = backup_go();              // "admin/N"
//       std::string state;
//       ASSERT_TRUE(wait_job_end(id, &state)) << logs();
//       EXPECT_EQ(state, "succeeded");
//   }
//
// A job is kept running by holding its kdtar (or kdexec) at its start:
// hold("kdtar"); id = backup_go(); wait_held("kdtar"); ...; release("kdtar").
//
// add_filer() adds a NetApp filer, "filer": the NDMP test server with the
// restartable-backup rows, whose data service streams a tree of this host
// to the mover of the jobs' drive, and the dataset "filerds" over it;
// fail_tape_write_at() gives the drive a bad spot, so that a restartable
// backup fails past a checkpoint:
//   add_filer(path); fail_tape_write_at(block);
//   id = backup_go({}, "filerds");
// tape_capacity() makes a tape of the library fill up early: with all four
// full, a backup waits for an operator to swap tapes.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIVE_DOMAIN_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIVE_DOMAIN_H

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/jobs/job_program.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "programs/kdtool/tests/support/kdtool_live_programs.h"
#include "testsupport/helper_process.h"
#include "testsupport/taken_ports.h"
#include "testsupport/file_watch.h"

namespace kd_test
{

class LiveDomain : public LivePrograms
{
  protected:
    static constexpr const char *kLibrary = "vlib";
    static constexpr const char *kDrive = "vdrive1";
    static constexpr const char *kMover = "mover";
    // The jobs ask for the drive on mover (above).
    static constexpr const char *kDriveOnMover = "vdrive1@mover";
    static constexpr const char *kFamily = "LIVE";
    static constexpr const char *kFiler = "filer";
    static constexpr const char *kFilerDataset = "filerds";

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "a live domain needs root";
        SchedulerDomain::SetUp();
        if (HasFatalFailure()) return;
        await_scheduler();
        if (HasFatalFailure()) return;
        const std::string slots = "4";
        const std::vector<std::vector<std::string>> lines = {
            {"chhost", "--addroles", "mediaserver", host_name},
            {"mkhost", "--nocomm", "--inservice", "--ip", "127.0.0.1", "--roles", "mediaserver",
             "--ndmpport", std::to_string(ndmp_port), kMover},
            {"mkdev", "-t", "lib", "--virtual", "--secount", slots, "--ieecount", "1", "-a",
             host_name + ":" + vdir + "/vlib", kLibrary},
            {"mkdev", "-t", "tape", "--virtual", "-l", kLibrary, "-d", "1", "-a",
             host_name + ":" + vdir + "/vdrive1," + kMover + ":" + vdir + "/vdrive1", kDrive},
            {"mkmf", kFamily, "--retain", "1week"},
        };
        for (const std::vector<std::string> &words : lines) {
            ToolRun r = admin(words);
            ASSERT_EQ(r.status, 0) << words[0] << ": " << r.output << logs();
        }
        std::vector<std::string> insert;
        for (int slot = 1; slot <= 4; ++slot) {
            if (!insert.empty()) insert.push_back(";");
            const std::string n = std::to_string(slot);
            insert.insert(insert.end(), {"insertvol", "-L", kLibrary, "-b", "VT000" + n, n});
        }
        library_line(insert);
        if (HasFatalFailure()) return;
        library_line({"labelvol", "-D", kDrive, "1-4"});
        if (HasFatalFailure()) return;
        ToolRun ds = admin({"mkds", "--nq", "--input", "ds"},
                           "dataset ds {\n  include host " + host_name + " {\n    include path " +
                               tree() + "\n  }\n}\n.\n");
        ASSERT_EQ(ds.status, 0) << ds.output;
    }

    void TearDown() override
    {
        for (auto &[program, fd] : gates_)
            close(fd);
        gates_.clear();
        // The daemon stops its children; what it lost (an NDMP session, a
        // kdtar) still names this installation in its environment.
        daemon.stop();
        if (!inst.root.empty()) stop_leftovers();
        SchedulerDomain::TearDown();
    }

    void prepare_domain() override
    {
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0755);
        const std::pair<const char *, const char *> programs[] = {
            {"kdscheduled", KDSCHEDULED_PROGRAM},
            {"kdnotify", KDNOTIFY_PROGRAM},
            {"kdcnotify", KDCNOTIFY_PROGRAM},
            {"kdixd", KDIXD_PROGRAM},
            {"kdtar", KDTAR_PROGRAM},
            {"kdndmpd", KDNDMPD_PROGRAM},
            {"kdrobotd", KDROBOTD_PROGRAM},
            {"kdexec", KDEXEC_PROGRAM},
            {"kdtool", KDTOOL_PROGRAM},
        };
        for (const auto &[name, path] : programs)
            ASSERT_EQ(symlink(path, (bin + "/" + name).c_str()), 0) << name;
        // The canned drive type with block positions whose position query
        // tells BOT, and the virtual library's robot type.
        mkdir((inst.root + "/device").c_str(), 0755);
        std::string robot = " 7";
        for (int i = 1; i < 28; ++i)
            robot += i == 9 || i == 19 ? " 1" : " 0";
        write_file(inst.root + "/device/kd_robots",
                   "version 10\n\"vl\" \"Tervane\" \"VL-1\"" + robot + "\n");
        std::string drive = "version 8\n\"canned\" \"\" \"canned\" 99";
        for (int i = 0; i < 8; ++i)
            drive += " 0";
        drive += " 6 0 0 0 0 1";
        for (int i = 0; i < 19; ++i)
            drive += " 0";
        write_file(inst.root + "/device/kd_drives", drive + "\n");

        vdir = dir.path() + "/vdev";
        ASSERT_EQ(mkdir(vdir.c_str(), 0755), 0);
        make_tree();
        if (HasFatalFailure()) return;

        // The local IPC endpoints of this installation's own: another
        // test's programs keep theirs.
        ASSERT_EQ(mkdir((inst.root + "/tmp").c_str(), 0755), 0);
        inst.env.push_back("TMPDIR=" + inst.root + "/tmp");
        // The NDMP port of this host and of the administrative server's
        // addresses leads to the daemon's NDMP listener; the service port of
        // those addresses to the daemon.
        {
            TakenPorts ports;
            ndmp_port = ports.take(1);
            ASSERT_NE(ndmp_port, 0);
        }
        const std::vector<std::string> addresses = admin_ipv4();
        const std::string to4 = "=127_0_0_1_" + std::to_string(ndmp_port);
        const std::string to6 = "=0_0_0_0_0_0_0_1_" + std::to_string(ndmp_port);
        for (const std::string &a : addresses)
            inst.env.push_back("TBR_MAP_" + key_of(a) + "_10000" + to4);
        inst.env.push_back("TBR_MAP_127_0_0_1_10000" + to4);
        inst.env.push_back("TBR_MAP_0_0_0_0_0_0_0_1_10000" + to6);
        // kdtar's NDMP connector maps an IPv6 address as the host object
        // writes it, others by its eight groups.
        for (const std::string &a : admin_ipv6()) {
            inst.env.push_back("TBR_MAP6_" + key_of(a) + "_10000" + to6);
            in6_addr bin{};
            if (inet_pton(AF_INET6, a.c_str(), &bin) != 1) continue;
            std::string groups;
            for (int i = 0; i < 8; ++i) {
                char g[8];
                std::snprintf(g, sizeof g, "%s%x", i == 0 ? "" : "_",
                              unsigned(bin.s6_addr[2 * i]) << 8 | bin.s6_addr[2 * i + 1]);
                groups += g;
            }
            if (groups != "0_0_0_0_0_0_0_1")
                inst.env.push_back("TBR_MAP6_" + groups + "_10000" + to6);
        }
        daemon.map_own_port(addresses);

        open_store();
        if (HasFatalFailure()) return;
        cvu_host_id id = identity();
        auto *me = reinterpret_cast<qho_host *>(qob__local_find_uuid(QOB_TYPE_HOST, &id.host));
        cvu__free_host_id_contents(&id);
        ASSERT_NE(me, nullptr);
        host_name = me->header.name;
        close_store();
    }

    // Not the proxy nor the library daemons; at debug2, where the job
    // notices show.
    std::vector<std::string> daemon_args() override
    {
        return {"-P", "-A", "-d", "-m", std::to_string(ndmp_port)};
    }

    // The backed-up tree: a few small files, a nested directory, a link.
    std::string tree() const { return dir.path() + "/tree"; }
    // bytes that do not compress (the same for a seed): a tape takes all
    // of them.
    static std::string incompressible(size_t bytes, uint64_t seed)
    {
        std::mt19937_64 bits(seed);
        std::string data(bytes, '\0');
        for (size_t at = 0; at < bytes; at += 8) {
            const uint64_t v = bits();
            std::memcpy(&data[at], &v, std::min<size_t>(8, bytes - at));
        }
        return data;
    }

    // kdtool backup of dataset to the family on the drive, extra words
    // before --go; the job id it reports (empty, and a failure, when none).
    std::string backup_go(const std::vector<std::string> &extra = {},
                          const std::string &dataset = "ds")
    {
        std::vector<std::string> words{"backup",  "-D",   dataset,      "--family",   kFamily,
                                       "--level", "full", "--restrict", kDriveOnMover};
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back("--go");
        ToolRun r = admin(words);
        std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output << logs();
        return ids.empty() ? std::string() : ids[0];
    }

    // The filer kFiler, an NDMP host that tells itself a NetApp and keeps
    // restart contexts (its first one "ctx-1"), and the dataset
    // kFilerDataset of path on it. Its restartable backups take a
    // checkpoint every 256 KB.
    void add_filer(const std::string &path)
    {
        ASSERT_TRUE(filer.start(kNdmpTestServer, {"tape-mover=" + dir.path() + "/filer-tape",
                                                  "os=NetApp Release 8.1", "data-read",
                                                  "contexts=ctx-1:1700000000:0"}));
        ASSERT_TRUE(filer.wait_ready()) << filer.output();
        const std::string port = std::to_string(ndmp_test_server_port(filer));
        const std::vector<std::vector<std::string>> lines = {
            {"mkhost", "--nocomm", "--inservice", "--access", "ndmp", "--ip", "127.0.0.1",
             "--ndmpport", port, "--ndmpuser", "ndmp", "--ndmppass", "ndmp", kFiler},
            {"setp", "operations/fullbackupcheckpointfrequency", "256KB"},
        };
        for (const std::vector<std::string> &words : lines) {
            ToolRun r = admin(words);
            ASSERT_EQ(r.status, 0) << words[0] << ": " << r.output << logs();
        }
        ToolRun ds = admin({"mkds", "--nq", "--input", kFilerDataset},
                           std::string("dataset ") + kFilerDataset + " {\n  include host " +
                               kFiler + " {\n    include path " + path + "\n  }\n}\n.\n");
        ASSERT_EQ(ds.status, 0) << ds.output;
    }
    // The drive's next write at block (the label is block 0) or past it
    // fails once, as a bad spot of the medium would make it.
    void fail_tape_write_at(uint32_t block)
    {
        mkdir((vdir + "/" + kDrive).c_str(), 0755); // made by the drive's first open
        write_file(vdir + "/" + kDrive + "/write-fault", std::to_string(block) + "\n");
    }
    // Gives the library's tape barcode a capacity of bytes (its control
    // file's, big-endian words, the low one first): a write past it meets
    // the end of the medium.
    void tape_capacity(const std::string &barcode, uint64_t bytes)
    {
        const std::string ctl = vdir + "/" + kLibrary + "/" + barcode + "/tape.ctl";
        const int fd = open(ctl.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << ctl;
        unsigned char words[8];
        for (int i = 0; i < 4; ++i) {
            words[i] = static_cast<unsigned char>(bytes >> (24 - 8 * i));
            words[4 + i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
        }
        const ssize_t n = pwrite(fd, words, sizeof words, 16);
        close(fd);
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof words)) << ctl;
    }
    // Whether the drive met the bad spot.
    bool tape_write_failed() const { return !exists(vdir + "/" + kDrive + "/write-fault"); }

    // Waits until the service daemon has finished job id (or one the
    // scheduler made of it: a dataset job's backup of a host is id.N): its
    // end notice in the daemon's log and its journal entry gone. *state is
    // the notice's state word ("succeeded", "failed", ...) or, for a job
    // handed back to the scheduler, its operation ("retry", "kill",
    // "remove", "cancel"); *ran the id that ran. A job handed back runs and
    // ends again: with nth (from 1) the nth end counts, else the last one.
    // False when limit passes, or at once when the scheduler ended the job
    // without launching it (it failed before its start, expired, was
    // cancelled); either way logs() then shows the scheduler's view of it.
    bool wait_job_end(const std::string &id, std::string *state, std::string *ran = nullptr,
                      std::chrono::seconds limit = std::chrono::seconds(600), size_t nth = 0)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
        };
        std::string st, who;
        job_view_.clear();
        bool ended_unlaunched = false;
        std::string stamp;
        auto looked = std::chrono::steady_clock::time_point{};
        const auto done = [&] {
            if (completion(id, &st, &who, nth) && !journal_holds(who)) return true;
            // The scheduler's view costs a kdtool run: asked only once the
            // scheduler wrote something since the last look, and not more
            // often than every two seconds.
            const std::string now_stamp = sched_stamp();
            const auto now = std::chrono::steady_clock::now();
            if (now_stamp == stamp || now - looked < std::chrono::seconds(2)) return false;
            stamp = now_stamp;
            looked = now;
            job_view_ = admin({"lsjob", "--long", id}).output;
            ended_unlaunched = ended_in_scheduler(job_view_) && !journal_holds(id) &&
                               !completion(id, &st, &who, nth);
            return ended_unlaunched;
        };
        if (!until_files_change({inst.temp, inst.temp + "/kdserviced.jobs",
                                 inst.admin + "/log/scheduler", inst.admin + "/state/scheduler/job"},
                                done, left()) ||
            ended_unlaunched) {
            job_view_ = admin({"lsjob", "--long", id}).output;
            if (!ended_unlaunched) keep_stall_report(id);
            return false;
        }
        job_view_.clear();
        // The daemon drops the journal entry once kdnotify has run, which
        // can be before the scheduler has taken the job's end.
        if (!until_sched_changes([&] { return !has(admin({"lsjob", who}).output, "running since"); },
                                 left()))
            return false;
        if (state != nullptr) *state = st;
        if (ran != nullptr) *ran = who;
        return true;
    }

    // Whether an lsjob listing shows a job the scheduler ended for good.
    static bool ended_in_scheduler(const std::string &listing)
    {
        for (const char *end : {"failed at", "cancelled by operator", "expired at", "superseded",
                                "will not run because"})
            if (has(listing, end)) return true;
        return false;
    }
    // Changes whenever the scheduler writes its log or a job's state.
    std::string sched_stamp() const
    {
        std::string stamp;
        for (const std::string &path :
             {inst.admin + "/log/scheduler/log", inst.admin + "/state/scheduler/job"}) {
            struct stat st {};
            if (stat(path.c_str(), &st) == 0)
                stamp += std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_size) +
                         " ";
        }
        return stamp;
    }

    // Whether the daemon's log holds an end notice of job id or of one made
    // of it; its state (or operation) and the id that ran. The nth one (from
    // 1) counts, or with 0 the last one.
    bool completion(const std::string &id, std::string *state, std::string *ran,
                    size_t nth = 0) const
    {
        dvx_end_notice n{};
        if (!dvx__end_notice_nth(serviced_log().c_str(), id.c_str(), nth, &n)) return false;
        *state = n.state;
        *ran = n.ran;
        return true;
    }

    // Whether an entry of the daemon's job journal names job id.
    bool journal_holds(const std::string &id) const
    {
        const std::string journal = inst.temp + "/kdserviced.jobs";
        DIR *d = opendir(journal.c_str());
        if (d == nullptr) return false;
        bool held = false;
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind("job.", 0) != 0) continue;
            const std::string entry = journal + "/" + e->d_name;
            if (!exists(entry)) continue;
            const std::string text = read_file(entry);
            for (size_t at = text.find(id); at != std::string::npos && !held;
                 at = text.find(id, at + 1)) {
                const size_t after = at + id.size();
                held =
                    after == text.size() ||
                    !(std::isdigit(static_cast<unsigned char>(text[after])) || text[after] == '.');
            }
        }
        closedir(d);
        return held;
    }

    // lsbu --host <this host> --long, asked again for up to 2 minutes until
    // it shows a volume id (a backup's image reaches the catalog after the
    // job's end); its last output.
    std::string lsbu_long()
    {
        std::string out;
        until_catalog_changes([&] {
            ToolRun r = admin({"lsbu", "--host", host_name, "--long"});
            out = r.output;
            return r.status == 0 && has(out, "Volume ID");
        });
        return out;
    }
    // Waits until done() holds, asking again each time the catalog's
    // tables (volumes, image sections) change; false when limit passes.
    bool until_catalog_changes(const std::function<bool()> &done,
                               std::chrono::milliseconds limit = std::chrono::seconds(120)) const
    {
        return until_files_change({inst.admin + "/state/general"}, done, limit);
    }

    std::string serviced_log() const
    {
        const std::string path = inst.temp + "/kdserviced.log";
        return exists(path) ? read_file(path) : std::string();
    }
    std::string sched_log() const
    {
        const std::string path = inst.admin + "/log/scheduler/log";
        return exists(path) ? read_file(path) : std::string();
    }
    // The last lines of the service daemon's and the scheduler's logs, for
    // a failure's message.
    std::string logs(size_t lines = 40) const
    {
        return "\n--- kdserviced.log ---\n" + tail(serviced_log(), lines) +
               "--- scheduler log ---\n" + tail(sched_log(), lines) +
               (job_view_.empty() ? "" : "--- the scheduler's view of the job waited for ---\n" +
                                             job_view_) +
               (filer.pid() > 0 ? "--- filer ---\n" + tail(filer.output(), lines) : "") +
               stall_report_;
    }
    // What a job that never ended was doing, taken while the domain still
    // runs: the transcripts of job id and of those made of it, and a stack
    // of every thread of each kdtar and kdndmpd of this installation.
    void keep_stall_report(const std::string &id)
    {
        std::string leaf = id;
        if (const size_t slash = leaf.find('/'); slash != std::string::npos) leaf[slash] = '@';
        std::string report;
        if (DIR *d = opendir((inst.db + "/xcr").c_str())) {
            std::vector<std::string> names;
            while (dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name == leaf || name.rfind(leaf + ".", 0) == 0) names.push_back(name);
            }
            closedir(d);
            std::sort(names.begin(), names.end());
            for (const std::string &name : names)
                report += "--- transcript " + name + " ---\n" +
                          tail(read_file(inst.db + "/xcr/" + name), 200);
        }
        // A job left queued waits for a drive someone still holds or for a
        // volume lookup that fails: the scheduler's log names the first
        // ("already reserved with cookie"), the robot daemons' log which of
        // them ran, under which library cookie, and when each left.
        const std::string robot = inst.admin + "/log/device/" + kLibrary + "/kdrobotd";
        if (exists(robot)) report += "--- robot daemon log ---\n" + tail(read_file(robot), 120);
        for (const pid_t pid : our_processes()) {
            const std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
            if (comm != "kdtar\n" && comm != "kdndmpd\n") continue;
            report += "--- stack of " + comm.substr(0, comm.size() - 1) + " " +
                      std::to_string(pid) + " ---\n";
            const std::string command = "timeout 60 gdb -batch -nx -p " + std::to_string(pid) +
                                        " -ex 'thread apply all bt' 2>&1";
            if (FILE *f = popen(command.c_str(), "r")) {
                char buf[4096];
                for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                    report.append(buf, n);
                pclose(f);
            }
        }
        stall_report_ = report;
    }
    static std::string tail(const std::string &text, size_t lines)
    {
        size_t at = text.size();
        if (at > 0 && text[at - 1] == '\n') --at;
        for (size_t n = 0; n < lines && at > 0; ++n)
            at = text.rfind('\n', at - 1) == std::string::npos ? 0 : text.rfind('\n', at - 1);
        return text.substr(at);
    }

    std::string host_name, vdir;
    // lsjob of the job a wait_job_end gave up on, and what it was doing,
    // for logs().
    std::string job_view_, stall_report_;
    int ndmp_port = 0;
    HelperProcess filer;

  private:
    static std::string key_of(std::string address)
    {
        for (char &c : address)
            if (c == '.' || c == ':') c = '_';
        return address;
    }
    // The identity's administrative addresses written as IPv6 ones.
    std::vector<std::string> admin_ipv6()
    {
        std::vector<std::string> out;
        cvu_host_id id = identity();
        for (int i = 0; id.admin_ips != nullptr && i < id.admin_ips->count; ++i)
            if (std::string(id.admin_ips->entries[i]).find(':') != std::string::npos)
                out.emplace_back(id.admin_ips->entries[i]);
        cvu__free_host_id_contents(&id);
        return out;
    }

    void make_tree()
    {
        const std::string t = tree();
        ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((t + "/nested").c_str(), 0750), 0);
        write_file(t + "/empty", "");
        write_file(t + "/one", "1");
        write_file(t + "/nested/text", std::string(70000, 'k'));
        ASSERT_EQ(symlink("nested/text", (t + "/link").c_str()), 0);
    }

    // A kdtool line of library commands, asked again while the robot
    // daemon, starting, refuses the session as from an untrusted host.
    void library_line(const std::vector<std::string> &words)
    {
        for (int attempt = 0;; ++attempt) {
            ToolRun r = admin(words);
            if (r.status == 0) return;
            ASSERT_TRUE(attempt < 4 && has(r.output, "non-trusted host"))
                << words[0] << ": " << r.output << logs();
        }
    }
};

} // namespace kd_test

#endif
