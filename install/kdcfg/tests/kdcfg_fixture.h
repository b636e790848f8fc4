// A host for kdcfg's tests in a scratch directory: an installation root
// that the registry stand-in names, a systemd root for the units, the
// systemctl stand-in with its state file and call log, a udev rules folder,
// and a fake sysfs tree with the driver's run and state dirs.
#ifndef KD_INSTALL_KDCFG_TESTS_KDCFG_FIXTURE_H
#define KD_INSTALL_KDCFG_TESTS_KDCFG_FIXTURE_H

#include "driver/testsupport/fake_devices.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace kd_test
{

class KdcfgHost : public ::testing::Test
{
  protected:
    ScratchDir dir;
    FakeHost host{dir.path()};
    std::string root = dir.path() + "/kd";
    std::string sysroot = dir.path() + "/sysroot";
    std::string rules = dir.path() + "/rules";
    std::string states = dir.path() + "/states";
    std::string calls = dir.path() + "/calls";

    void SetUp() override
    {
        for (const std::string &d : {root, root + "/bin", root + "/db", sysroot, rules})
            mkdir(d.c_str(), 0755);
        write_file(root + "/bin/kdserviced", "#!/bin/true\n");
        chmod((root + "/bin/kdserviced").c_str(), 0755);
        registry("mediaserver");
        setenv("KDREGISTRY", (dir.path() + "/registry").c_str(), 1);
        setenv("KDSYSTEMDROOT", sysroot.c_str(), 1);
        setenv("KDSYSTEMCTL", KDCFG_SYSTEMCTL, 1);
        setenv("KDSYSTEMCTL_STATE", states.c_str(), 1);
        setenv("KDSYSTEMCTL_LOG", calls.c_str(), 1);
        setenv("KDRULESDIR", rules.c_str(), 1);
        setenv("KDUDEVADM", (dir.path() + "/no-udevadm").c_str(), 1);
        unsetenv("KDCONFIG");
    }

    // The registry stand-in with RootDir and InstallOptions.
    void registry(const std::string &options)
    {
        write_file(dir.path() + "/registry",
                   "RootDir=" + root + "\nInstallOptions=" + options + "\n");
    }

    // Runs kdcfg to its end (standard input empty: the wizard, when shown,
    // ends at once); its output and error.
    std::string kdcfg(const std::vector<std::string> &args)
    {
        ProgramResult r = run_program(KDCFG_PROGRAM, args);
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
        return r.output;
    }

    std::string unit(const std::string &name = "kdserviced") const
    {
        return read_file(sysroot + "/usr/lib/systemd/system/" + name + ".service");
    }
    std::string dropin(const std::string &name = "kdserviced") const
    {
        return read_file(sysroot + "/etc/systemd/system/" + name + ".service.d/kdcfg.conf");
    }
    // systemctl --root ... is-enabled.
    std::string enabled(const std::string &name = "kdserviced") const
    {
        ProgramResult r = run_program("/usr/bin/systemctl",
                                      {"--root=" + sysroot, "is-enabled", name + ".service"});
        return r.output.substr(0, r.output.find('\n'));
    }
};

} // namespace kd_test

#endif
