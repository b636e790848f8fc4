// kdcfg's command line run on a scratch host: the daemon's unit, the
// driver's rules, kdconfig.txt and the run's steps as the options set them.
#include "install/kdcfg/tests/kdcfg_fixture.h"

#include <sys/xattr.h>

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

class KdcfgOptions : public kd_test::KdcfgHost
{
  protected:
    std::string exec_start() const
    {
        std::string d = dropin();
        size_t at = d.rfind("ExecStart=");
        return at == std::string::npos ? "" : d.substr(at + 10, d.find('\n', at) - at - 10);
    }
    bool has_acl(const std::string &path) const
    {
        return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    }
};

TEST_F(KdcfgOptions, EmptyCommandLineConfiguresStartsAndShowsTheWizard)
{
    std::string out = kdcfg({});
    EXPECT_NE(out.find("Keldrin Configuration - Welcome"), std::string::npos) << out;
    EXPECT_NE(unit().find("Description=Keldrin Services\n"), std::string::npos);
    EXPECT_NE(unit().find("ExecStart=" + root + "/bin/kdserviced \n"), std::string::npos);
    // The daemon's command line ends in a blank even without options.
    EXPECT_EQ(exec_start(), root + "/bin/kdserviced ");
    EXPECT_EQ(dropin().find("User="), std::string::npos);
    EXPECT_EQ(enabled(), "enabled");
    EXPECT_EQ(read_file(states), "kdserviced.service=active\n");
    EXPECT_TRUE(exists(root + "/db/kdconfig.txt"));
    // The unit stands on its own for systemd.
    kd_test::ProgramResult v =
        kd_test::run_program("/usr/bin/systemd-analyze",
                             {"verify", sysroot + "/usr/lib/systemd/system/kdserviced.service"});
    EXPECT_TRUE(WIFEXITED(v.status) && WEXITSTATUS(v.status) == 0) << v.output;
}

TEST_F(KdcfgOptions, DaemonOptions)
{
    struct Case {
        std::vector<std::string> args;
        std::string exec;
    } cases[] = {
        {{"-dvsd_options", "'-d -D 3'"}, "/bin/kdserviced -d -D 3"},
        {{"-dvsd_options", "\"-d", "-D", "3\""}, "/bin/kdserviced -d -D 3"},
        {{"-dvsd_options", "-d", "-D", "3"}, "/bin/kdserviced -d"},
        // No closing quote: no options, and the words go on at the quote.
        {{"-dvsd_options", "'-d", "-D", "3"}, "/bin/kdserviced "},
        {{"-dvsd_options", "'50%'"}, "/bin/kdserviced 50%%"},
        {{"-dvsd_options", "-x", "-dvsd_options", "-y"}, "/bin/kdserviced -y"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-quiet");
        kdcfg(args);
        EXPECT_EQ(exec_start(), root + c.exec) << args[2];
    }
}

TEST_F(KdcfgOptions, SuffixNamesTheServiceAndTheListFindsIt)
{
    kdcfg({"-quiet", "-svc_suffix", "2"});
    EXPECT_NE(unit("kdserviced_2").find("Description=Keldrin Services_2\n"), std::string::npos);
    EXPECT_FALSE(exists(sysroot + "/usr/lib/systemd/system/kdserviced.service"));
    // The list matches the base name whatever the options say.
    std::string list = dir.path() + "/services";
    kdcfg({"-get_svc_list", list, "-service_name", "other"});
    EXPECT_EQ(read_file(list), "kdserviced_2\n");
    // A service name that is no unit name is refused.
    std::string out = kdcfg({"-quiet", "-service_name", "../../x"});
    EXPECT_NE(out.find("OpenService(../../x,983551):\nInvalid argument"), std::string::npos) << out;
}

TEST_F(KdcfgOptions, DriverInstallation)
{
    struct Case {
        std::string options;
        std::vector<std::string> args;
        bool rules;
    } cases[] = {
        {"mediaserver", {"-quiet", "-install_driver"}, true},
        {"mediaserver", {"-quiet", "-skip_driver_install", "-install_driver"}, false},
        {"mediaserver", {"-quiet", "-install_driver", "-skip_driver_install"}, false},
        {"client", {"-quiet", "-install_driver"}, false},
    };
    for (const Case &c : cases) {
        registry(c.options);
        unlink((rules + "/60-keldrin-kd.rules").c_str());
        kdcfg(c.args);
        EXPECT_EQ(exists(rules + "/60-keldrin-kd.rules"), c.rules) << c.args[1];
    }
    // Installed already: the run goes on.
    registry("mediaserver");
    kdcfg({"-quiet", "-install_driver", "-start_immediately"});
    EXPECT_EQ(read_file(states), "kdserviced.service=active\n");

    // The rules cannot be written: said unless quiet; without an answer
    // (the input ends) the failure is ignored and the run goes on.
    setenv("KDRULESDIR", (dir.path() + "/no-rules").c_str(), 1);
    for (bool quiet : {true, false}) {
        write_file(states, "");
        std::string out = kdcfg(quiet ? std::vector<std::string>{"-quiet", "-install_driver"}
                                      : std::vector<std::string>{"-install_driver"});
        EXPECT_EQ(out.find("Failed to install KDN device driver:\n\nNo such file or directory") !=
                      std::string::npos,
                  !quiet)
            << out;
        EXPECT_EQ(read_file(states), "kdserviced.service=active\n");
    }
}

TEST_F(KdcfgOptions, ExistingUnitIsStoppedAndOnlyItsCommandChanges)
{
    kdcfg({"-quiet", "-dvsd_options", "-a"});
    ASSERT_EQ(kd_test::run_program("/usr/bin/systemctl",
                                   {"--root=" + sysroot, "disable", "kdserviced.service"})
                  .status,
              0);
    std::string drop = sysroot + "/etc/systemd/system/kdserviced.service.d/kdcfg.conf";
    write_file(drop, read_file(drop) + "User=nobody\n");
    std::string u = unit();
    write_file(sysroot + "/usr/lib/systemd/system/kdserviced.service",
               u.replace(u.find("Description=Keldrin Services"), 28, "Description=Renamed"));
    write_file(states, "kdserviced.service=active\n");
    unlink(calls.c_str());

    kdcfg({"-quiet", "-dvsd_options", "-b"});
    EXPECT_EQ(exec_start(), root + "/bin/kdserviced -b");
    EXPECT_NE(unit().find("ExecStart=" + root + "/bin/kdserviced -b\n"), std::string::npos);
    EXPECT_NE(unit().find("Description=Renamed\n"), std::string::npos);
    EXPECT_NE(dropin().find("User=nobody\n"), std::string::npos);
    EXPECT_EQ(enabled(), "disabled");
    // Stopped first; a manual service is not started again.
    EXPECT_EQ(read_file(calls),
              "show -p ActiveState --value kdserviced.service\nstop kdserviced.service\n"
              "show -p ActiveState --value kdserviced.service\n");
    EXPECT_EQ(read_file(states), "kdserviced.service=inactive\n");
}

TEST_F(KdcfgOptions, InitialConfigurationOfAnAdministrativeServer)
{
    struct Case {
        std::string options;
        std::vector<std::string> args;
        std::string state;
    } cases[] = {
        {"admin", {"-quiet", "-initial_configuration"}, "inactive"},
        {"admin", {"-quiet", "-initial_configuration", "-start_immediately"}, "active"},
        {"admin", {"-quiet"}, "active"},
        {"client", {"-quiet", "-initial_configuration"}, "active"},
    };
    for (const Case &c : cases) {
        registry(c.options);
        kdcfg({"-delete"});
        write_file(states, "");
        kdcfg(c.args);
        EXPECT_EQ(read_file(states),
                  c.state == "inactive" ? "" : "kdserviced.service=" + c.state + "\n")
            << c.options << " " << c.args.size();
        // The administrative server's file names its admin dir.
        EXPECT_EQ(read_file(root + "/db/kdconfig.txt").find("admin dir: " + root + "/admin\n") !=
                      std::string::npos,
                  c.options == "admin");
    }
}

TEST_F(KdcfgOptions, TestEnvironmentIsQuietAndGoesOnAfterAFailedFile)
{
    // The new file's name is taken: kdconfig.txt cannot be written.
    write_file(root + "/db/kdconfig.txt.new", "");
    registry("admin");
    unlink((dir.path() + "/registry").c_str()); // and no root in the registry
    std::string out = kdcfg({"-test_env", "-tervane_home", root, "-initial_configuration"});
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(states), "kdserviced.service=active\n");
    EXPECT_FALSE(has_acl(root + "/db"));

    // Without it the run ends there, and says so.
    write_file(states, "");
    out = kdcfg({"-tervane_home", root});
    EXPECT_NE(out.find("Cannot create/open configuration file " + root + "/db/kdconfig.txt"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(states), "");
    // No root at all: said unless quiet.
    out = kdcfg({"-get_svc_list", dir.path() + "/l"});
    EXPECT_NE(out.find("Keldrin installation path not found"), std::string::npos);
}

} // namespace
