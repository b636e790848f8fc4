// The programs of the live domain's installation: a program's starts held
// at a gate until the test lets them run (a job stays running for as long as
// the test needs), and the processes that still run of the installation.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIVE_PROGRAMS_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIVE_PROGRAMS_H

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"
#include "testsupport/file_watch.h"

namespace kd_test
{

class LivePrograms : public SchedulerDomain
{
  protected:
    // From now on every start of program (kdtar, kdexec) of the
    // installation's bin directory waits at its start, before the real
    // program runs, until release(program): a job stays running for as
    // long as the test needs. wait_held() tells when one start waits.
    void hold(const std::string &program)
    {
        const std::string gate = inst.root + "/gate." + program;
        ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << program;
        // Held open for reading and writing: a start opening the gate never
        // blocks in its open, only in its read, until this end closes.
        const int fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        gates_.emplace_back(program, fd);
        unlink((inst.root + "/held." + program).c_str());
        const std::string bin = inst.root + "/bin/" + program;
        write_file(bin + ".held", "#!/bin/sh\necho $$ > '" + inst.root + "/held." + program +
                                      "'\n{ read line < '" + gate + "'; } 2>/dev/null\nexec '" +
                                      real_program(program) + "' \"$@\"\n");
        ASSERT_EQ(chmod((bin + ".held").c_str(), 0755), 0);
        ASSERT_EQ(rename((bin + ".held").c_str(), bin.c_str()), 0);
    }
    // The pid of a held start of program (the real program's once
    // released) once one waits; 0 when none did within limit.
    pid_t wait_held(const std::string &program,
                    std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const std::string held = inst.root + "/held." + program;
        pid_t pid = 0;
        until_files_change(
            {inst.root},
            [&] { return (pid = static_cast<pid_t>(std::atoi(read_file(held).c_str()))) > 0; },
            limit);
        return pid;
    }
    // Lets every held start of program run, and later ones start at once.
    void release(const std::string &program)
    {
        const std::string bin = inst.root + "/bin/" + program;
        symlink(real_program(program).c_str(), (bin + ".held").c_str());
        rename((bin + ".held").c_str(), bin.c_str());
        unlink((inst.root + "/gate." + program).c_str());
        for (auto it = gates_.begin(); it != gates_.end(); ++it) {
            if (it->first != program) continue;
            close(it->second);
            gates_.erase(it);
            break;
        }
    }

    // The processes that run with this installation's registry in their
    // environment.
    std::vector<pid_t> our_processes() const
    {
        const std::string mark = "KDREGISTRY=" + inst.root + "/registry";
        DIR *proc = opendir("/proc");
        if (proc == nullptr) return {};
        std::vector<pid_t> ours;
        while (dirent *p = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(p->d_name));
            if (pid <= 0 || pid == getpid()) continue;
            const std::string environ = "/proc/" + std::string(p->d_name) + "/environ";
            std::string env_text;
            if (FILE *f = std::fopen(environ.c_str(), "re")) {
                char buf[4096];
                size_t n;
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                    env_text.append(buf, n);
                std::fclose(f);
            }
            if (env_text.find(mark + '\0') != std::string::npos) ours.push_back(pid);
        }
        closedir(proc);
        return ours;
    }
    // Kills, by pid, whatever still runs of this installation.
    void stop_leftovers()
    {
        for (pid_t pid : our_processes())
            kill(pid, SIGKILL);
    }

    std::vector<std::pair<std::string, int>> gates_;

  private:
    static std::string real_program(const std::string &program)
    {
        return program == "kdexec" ? KDEXEC_PROGRAM : program == "kdtar" ? KDTAR_PROGRAM : "";
    }
};

} // namespace kd_test

#endif
