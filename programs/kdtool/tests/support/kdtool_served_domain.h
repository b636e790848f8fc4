// The one-host domain of kdtool --initnewdomain (admin's password "pw")
// served by the real kdserviced, which every later kdtool run of the test
// reaches at the addresses of the new identity; the help file installed.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_SERVED_DOMAIN_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_SERVED_DOMAIN_H

#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_new_domain_fixture.h"
#include "testsupport/file_watch.h"

namespace kd_test
{

inline bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ServedDomain : public NewDomain
{
  protected:
    void SetUp() override
    {
        NewDomain::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(mkdir((inst.root + "/help").c_str(), 0755) == 0 || errno == EEXIST, true);
        write_file(inst.root + "/help/kdtoolhelp.msg", read_file(KDTOOL_HELP_FILE));
        std::vector<std::string> options{"-A", "pw", "-K", "keypw", "--noserviced"};
        for (const std::string &o : init_options())
            options.push_back(o);
        ToolRun r = init(options);
        ASSERT_EQ(r.status, 0) << r.output;
        prepare_domain();
        if (HasFatalFailure()) return;
        serve();
    }

    // More options of the initialisation.
    virtual std::vector<std::string> init_options() { return {}; }
    // What a test changes in the installation before the daemon starts.
    virtual void prepare_domain() {}
    // The daemon's options (besides -f and -p).
    virtual std::vector<std::string> daemon_args() { return {}; }

    // Starts the daemon on the installation and routes this host's service
    // port and the identity's addresses to it.
    void serve()
    {
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst, daemon_args())) << daemon.output();
        // The daemon answers before it has read its role.
        ASSERT_TRUE(serviced_log_shows("note: this machine is an administrative server"))
            << read_file(inst.temp + "/kdserviced.log");
        map_service_port(daemon.port());
        env.push_back("KDSYSTEMCTL=/bin/false");
        map_admin_addresses(daemon.port());
    }

    // Whether the daemon's log comes to hold text within limit.
    bool serviced_log_shows(const std::string &text,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        const std::string log = inst.temp + "/kdserviced.log";
        return until_files_change({inst.temp}, [&] { return has(read_file(log), text); }, limit);
    }

    // kdtool logged in as user with password, running words.
    ToolRun as(const std::string &user, const std::string &password,
               const std::vector<std::string> &words, const std::string &input = "")
    {
        std::vector<std::string> args{"-u", user, "-p", password};
        args.insert(args.end(), words.begin(), words.end());
        return run_kdtool(args, input, env);
    }
    ToolRun admin(const std::vector<std::string> &words, const std::string &input = "")
    {
        return as("admin", "pw", words, input);
    }
    // Appends a setting to a policy class file of the installation.
    void add_policy(const std::string &policy_class, const std::string &line)
    {
        const std::string path = inst.admin + "/config/default/" + policy_class;
        write_file(path, (exists(path) ? read_file(path) : std::string()) + line + "\n");
    }
#if defined(KDSCHEDULED_PROGRAM) && defined(KDNOTIFY_PROGRAM)
    // The daemon starts the real kdscheduled and kdnotify from the
    // installation's bin and serves them, and this process, without a host
    // certificate at the administrative address. Called from
    // prepare_domain.
    void serve_real_scheduler()
    {
        add_policy("security", "trusted hosts: off");
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0755);
        ASSERT_EQ(symlink(KDSCHEDULED_PROGRAM, (bin + "/kdscheduled").c_str()), 0);
        ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (bin + "/kdnotify").c_str()), 0);
        daemon.map_own_port(admin_ipv4());
    }
#endif

    ServicedServer daemon;
};

} // namespace kd_test

#endif
