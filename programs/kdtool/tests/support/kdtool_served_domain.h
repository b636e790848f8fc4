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
#include <thread>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_new_domain_fixture.h"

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
        const std::string log_file = inst.temp + "/kdserviced.log";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!has(read_file(log_file), "note: this machine is an administrative server") &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(has(read_file(log_file), "note: this machine is an administrative server"));
        map_service_port(daemon.port());
        env.push_back("KDSYSTEMCTL=/bin/false");
        map_admin_addresses(daemon.port());
    }

    void map_admin_addresses(int port)
    {
        for (const std::string &text : admin_ipv4()) {
            std::string key(text);
            for (char &c : key)
                if (c == '.') c = '_';
            env.push_back("TBR_MAP_" + key + "_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=" +
                          key + "_" + std::to_string(port));
        }
    }

    // The IPv4 addresses of the identity's administrative server entries.
    std::vector<std::string> admin_ipv4()
    {
        std::vector<std::string> out;
        cvu_host_id id = identity();
        for (int i = 0; id.admin_ips != nullptr && i < id.admin_ips->count; ++i) {
            struct addrinfo hints {
            };
            hints.ai_family = AF_INET;
            struct addrinfo *found = nullptr;
            if (getaddrinfo(id.admin_ips->entries[i], nullptr, &hints, &found) != 0) continue;
            for (struct addrinfo *a = found; a != nullptr; a = a->ai_next) {
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text,
                          sizeof text);
                out.emplace_back(text);
            }
            freeaddrinfo(found);
        }
        cvu__free_host_id_contents(&id);
        return out;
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

    ServicedServer daemon;
};

} // namespace kd_test

#endif
