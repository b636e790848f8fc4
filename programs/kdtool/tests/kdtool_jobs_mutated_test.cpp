// Mutated backup, job and transcript command lines (fixed seed) typed into
// the real kdtool against the real kdserviced and kdscheduled: every one is
// answered with a message and a status, never with a fault.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_mutated_words.h"
#include "programs/kdtool/tests/support/kdtool_mutating_relay.h"
#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Every reply message keeps its header's length and has up to two bytes of
// its header's codes or its body changed (one generator for all of the
// relay's connections).
kd_test::Relay::Pass framed_mutating(unsigned seed)
{
    // The generator sits behind a shared pointer because a lambda's by-value captures are const
    // and each copy of the lambda would otherwise carry its own generator. Every call thus draws
    // from one continuing sequence.
    auto rng = std::make_shared<std::mt19937>(seed);
    return [=](int, std::string &pending) {
        std::string out;
        // Works on whole messages only: a chunk may hold several or end inside one, and an
        // unfinished tail stays in pending until a later call completes it. Fewer than 16 bytes
        // cannot hold a header, so the length is not read yet.
        while (pending.size() >= 16) {
            const auto *b = reinterpret_cast<const unsigned char *>(pending.data());
            // Bytes 4 to 7 hold the message length, high byte first and counting the header: 00 00
            // 01 2C is 300 bytes in all.
            const uint32_t total =
                (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
            if (total < 16 || pending.size() < total) break;
            // Zero, one or two changes per message, so some replies pass through untouched.
            for (int k = static_cast<int>((*rng)() % 3); k > 0; --k) {
                size_t at = (*rng)() % total;
                // A pick inside the length field goes to byte 0 instead. A changed length would
                // make the receiver lose the message boundaries and wait for bytes that never
                // come.
                if (at >= 4 && at < 8) at = 0;
                // The mask runs from 1 to 255, never 0, so each step really alters its byte.
                pending[at] = static_cast<char>(static_cast<unsigned char>(pending[at]) ^
                                                static_cast<unsigned char>(1 + (*rng)() % 255));
            }
            out += pending.substr(0, total);
            pending.erase(0, total);
        }
        return out;
    };
}

// The listening TCP ports of a process.
std::vector<int> listening_ports(int pid)
{
    // Joins two views of /proc: the process's descriptors give the inodes of its sockets, and the
    // TCP tables give the state and port for each inode.
    std::vector<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fd_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            char target[128] = "";
            // readlink adds no terminating zero, so the length n bounds every later use of target.
            // Entries that are no links, such as "." and "..", fail here and are skipped.
            const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // A socket's link reads like "socket:[12345]": n is 14, the prefix takes 8 characters
            // and the closing bracket one, leaving n - 9 = 5 digits.
            if (n > 0 && std::string(target, n).rfind("socket:[", 0) == 0)
                inodes.push_back(std::string(target + 8, n - 9));
        }
        closedir(d);
    }
    std::vector<int> ports;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string row;
        // The first row holds the column titles.
        std::getline(in, row);
        while (std::getline(in, row)) {
            std::istringstream f(row);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // 0A is the kernel's code for a listening socket; connected sockets of the same
            // process are passed over.
            if (state != "0A") continue;
            // The local address is in hex, port after the colon: "0100007F:1F90" gives 8080.
            for (const std::string &i : inodes)
                if (i == inode) ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}

// The pids of the children of pid.
std::vector<int> children(int pid)
{
    std::vector<int> out;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            // atoi gives 0 for names that are not numbers, which drops the entries of /proc that
            // are no processes.
            const int child = std::atoi(e->d_name);
            if (child <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The program name stands in parentheses and may itself hold spaces or parentheses, so
            // fields are counted from the last one. A process that ended meanwhile yields empty
            // text and is skipped.
            const size_t close_paren = text.rfind(')');
            if (close_paren == std::string::npos) continue;
            // Skips the parenthesis and the space: from "42 (a b) S 7" this reads state S and
            // parent 7.
            std::istringstream f(text.substr(close_paren + 2));
            char state = 0;
            int ppid = 0;
            f >> state >> ppid;
            if (ppid == pid) out.push_back(child);
        }
        closedir(d);
    }
    return out;
}

class MutatedJobs : public kd_test::SchedulerDomain
{
  protected:
    // The port the scheduler that this test's service daemon started
    // listens on; 0 when there is none.
    int scheduler_port()
    {
        char real[4096] = "";
        // The exe link of a process names the resolved file, so the configured path must be
        // resolved too before the two can be compared.
        if (realpath(KDSCHEDULED_PROGRAM, real) == nullptr) return 0;
        for (int child : children(daemon.pid())) {
            char exe[4096] = "";
            const ssize_t n =
                readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0 || std::string(exe, n) != real) continue;
            const std::vector<int> ports = listening_ports(child);
            if (!ports.empty()) return ports.front();
        }
        return 0;
    }
};

// Well-formed command lines to mutate. Most carry the id of a real job, so lines that survive
// mutation can get past the job lookup.
std::vector<std::vector<std::string>> seeds(const std::string &job)
{
    return {
        {"backup", "-D", "ds", "-a", "12:00", "-l", "incr", "-f", "tf", "-p", "3", "-x", "2weeks",
         "-r", "@localhost"},
        {"backup", "-D", "ds", "-e", "transient", "-P", "secret", "-L", "aes256", "-d", "-s", "-q"},
        {"backup", "-D", "ds", "--pr", "5", "--prio", "5", "-G", "--expirerequest", "forever"},
        {"lsbackup", "-l", "1", "2"},
        {"lsbackup", "-H", "-s", "3"},
        {"rmbackup", "1", "--all", "2"},
        {"catxcr", "-l", "debug1", "-m", "-t", "3", "-N", job},
        {"catxcr", "-s", "2", "-h", "4", "-N", job, job},
        {"rpyjob", "-r", "yes", job},
        {"runjob", "-p", "7", "-v", job},
        {"runjob", "-n", "-d", "drive0", "-a", job},
        {"canceljob", "-v", "admin/999", job + ".1"},
        {"rmjob", "--nq", "-k", "-q", "admin/999"},
        {"lsjob", "-l", "-C", "-R", "-r", "-o", "-L", job},
        {"lsjob", "-A", "-Y", "bu,re", "-f", "12:00", "-s", "-1", "-u", "admin"},
        {"lsrpt", "-l", "-t", "pick", job},
        {"lsckpt", "-l", "-h", "localhost", job},
    };
}

std::vector<std::string> mutate_jobs_mutated(std::mt19937 &rng,
                                             const std::vector<std::vector<std::string>> &s)
{
    return kd_test::mutated_words(rng, s, "-+:,*@/ab=yno19.\t\x01\x7f", 1500);
}

TEST_F(MutatedJobs, AnsweredWithoutFault)
{
    // A fatal assertion inside a called function only leaves that function, so the test has to
    // check for it and stop itself.
    await_scheduler();
    if (HasFatalFailure()) return;
    ASSERT_EQ(admin({"mkmf", "tf", "-r", "2weeks"}).status, 0);
    const std::string job = pending_job();
    ASSERT_FALSE(job.empty());
    // Besides plain entries, the transcript has a 3000-character line without a bracketed prefix
    // and a prefix that starts with a letter.
    write_transcript(job, "[5100000001]one\n[7000000002]half\n[7100000002]two\n" +
                              std::string(3000, 'z') + "\n[A100000003]Go on? \n[5100000004]three\n");
    const auto s = seeds(job);
    std::mt19937 rng(123);
    std::string input;
    int lines = 0;
    while (lines < 250) {
        // rmjob asks for confirmation: its answers would be the next lines.
        const std::vector<std::string> words = mutate_jobs_mutated(rng, s);
        if (words[0] == "rmjob") continue;
        input += kd_test::quoted_line(words) + "\n";
        ++lines;
    }
    input += "quit --force\n";
    ToolRun r = admin({}, input);
    // Shows only the last 4000 characters on failure: output of 10000 is printed from 6000 on.
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.size() > 4000 ? r.output.size() - 4000 : 0);
    EXPECT_FALSE(has(r.output, "Internal error")) << r.output;
    EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
    EXPECT_FALSE(has(r.output, "Sanitizer")) << r.output;
    // Every line was read and answered.
    int prompts = 0;
    for (size_t at = r.output.find("kd> "); at != std::string::npos; at = r.output.find("kd> ", at + 1))
        ++prompts;
    // 250 mutated lines plus the quit make 251 prompts; a session that ended early would show
    // fewer.
    EXPECT_GE(prompts, 251) << r.output.substr(r.output.size() > 3000 ? r.output.size() - 3000 : 0);
    // The generator carries on, so these are new lines, each given as arguments to its own kdtool
    // run, where the exit status belongs to that one command.
    for (int i = 0; i < 10; ++i) {
        const std::vector<std::string> words = mutate_jobs_mutated(rng, s);
        ToolRun one = admin(words);
        EXPECT_TRUE(one.status == 0 || one.status == 1)
            << kd_test::quoted_line(words) << one.output;
        EXPECT_FALSE(has(one.output, "Internal error")) << one.output;
        if (one.status == 1) {
            EXPECT_FALSE(one.output.empty()) << kd_test::quoted_line(words);
        }
    }
}

// Scheduler replies changed on the way: every command ends with a message
// and a status, never with a fault.
TEST_F(MutatedJobs, MutatedSchedulerRepliesAnsweredWithoutFault)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    const std::string job = pending_job();
    ASSERT_FALSE(job.empty());
    write_transcript(job, "[5100000001]one\n[7100000002]two\n");
    const int port = scheduler_port();
    ASSERT_NE(port, 0);
    kd_test::Relay relay(port, framed_mutating(7));
    ASSERT_NE(relay.port(), 0);
    std::vector<std::string> addresses;
    for (std::string ip : admin_ipv4()) {
        for (char &c : ip)
            if (c == '.') c = '_';
        addresses.push_back(ip);
    }
    // Replaced only after the job, its transcript and the scheduler's port are in place, so the
    // setup does not depend on altered replies.
    env = relay.mapped(env, addresses);
    const std::vector<std::vector<std::string>> commands = {
        {"catxcr", "-N", job},           {"catxcr", "-t", "1", job},  {"rpyjob", "-r", "x", job},
        {"runjob", "-v", "-p", "9", job}, {"canceljob", "-v", job},    {"rmjob", "--nq", "-k", job},
        {"backup", "-D", "ds", "--at", tomorrow(), "--go"},
        {"lsjob", "-l", "-C", "-R", "-L", job}, {"lsjob", "-A", "-r", "-o"}, {"lsrpt", "-l", job},
    };
    int failures = 0;
    // Repeating the list meets different changes each round, since the relay's generator moves on.
    // Either status is accepted: a change may be harmless, and an earlier round may already have
    // cancelled or removed the job.
    for (int round = 0; round < 6; ++round)
        for (const std::vector<std::string> &words : commands) {
            ToolRun r = admin(words);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << words[0] << " " << r.status << "\n" << r.output;
            EXPECT_FALSE(has(r.output, "runtime error")) << r.output;
            EXPECT_FALSE(has(r.output, "Sanitizer")) << r.output;
            if (r.status == 1) {
                ++failures;
                EXPECT_TRUE(has(r.output, "Error")) << words[0] << "\n" << r.output;
            }
        }
    // The replies went through the relay, and changes were seen.
    EXPECT_GT(relay.relayed(), 0);
    EXPECT_GT(failures, 0);
}

} // namespace
