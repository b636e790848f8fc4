// kdtool by its real command line against the real kdserviced as the
// administrative server of a test domain on loopback, with the classes and
// users of the objects fixture: boss (class admins: modconfig, modcatalog;
// password bosspw) and u1 (class plain: listconfig; password u1pw), and
// orphan (password orphanpw), whose class does not exist.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_FIXTURE_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

#include "core/objects/host_objects.h"
#include "core/testsupport/domain_members.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"
#include "testsupport/outside_program.h"

namespace kd_test
{

// What one run of kdtool gave.
struct ToolRun {
    int status = -1; // exit status; -1 when it did not end by exit
    std::string output;
};

// The output of one command line within a session's output: from its
// prompt to the next ("<command not run>" when the session did not read
// it).
inline std::string command_answer(const std::string &output, const std::string &command)
{
    const std::string prompt = "kd> " + command + "\n";
    const size_t at = output.find(prompt);
    if (at == std::string::npos) return "<" + command + " not run>";
    const size_t from = at + prompt.size();
    const size_t to = output.find("kd> ", from);
    return output.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Runs kdtool with args, input on its standard input (then closed).
inline ToolRun run_kdtool(const std::vector<std::string> &args, const std::string &input = "",
                          const std::vector<std::string> &env = {})
{
    ToolRun r;
    OutsideProgram p;
    if (!p.start(KDTOOL_PROGRAM, args, env)) return r;
    p.write_input(input);
    p.close_input();
    int status = 0;
    if (p.wait_exit(&status, std::chrono::seconds(60)) && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.output = p.output();
    return r;
}

class KdtoolDomain : public ServicedObjects
{
  protected:
    void SetUp() override
    {
        ServicedObjects::SetUp();
        if (HasFatalFailure()) return;
        qob_object gone{};
        gone.uuid.bytes[0] = 0x77;
        make_user("orphan", &gone, "orphanpw");
        std::string error;
        ASSERT_TRUE(make_domain_root(inst.root + "/registry", &error)) << error;
        // This process as a program of the server's host: the identity as
        // the domain's root left it (where the server is reached).
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        // Certificates on every connection, and this host trusted as the
        // administrative server: its programs are proven by the host's own
        // certificate (catalog writes, saved logins).
        write_class("security", "securecomms:                 on\n"
                                "trusted hosts:               off\n");
        char self[UU_STRING_SIZE] = "";
        cvu_host_id mine{};
        ASSERT_TRUE(cvcf__local_read_host_id(&mine, &err)) << std::hex << err;
        uu__to_string(&mine.host, self);
        cvu__free_host_id_contents(&mine);
        ASSERT_TRUE(add_host_object(inst.root + "/registry", self, "admin", "127.0.0.1",
                                    QHO_ROLE_ADMIN, &error))
            << error;
        add_objects();
        if (HasFatalFailure()) return;
        start(daemon_args());
        daemon.map_service_port();
    }
    // The server's options (besides -f and -p).
    virtual std::vector<std::string> daemon_args() { return {}; }
    // Objects a test adds through the local store before the daemon starts.
    virtual void add_objects() {}
};

} // namespace kd_test

#endif
