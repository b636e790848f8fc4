// The real program as the administrative server of a test domain: its
// installation made the domain's root, and member installations beside it
// whose daemons reach it at the loopback address.
#ifndef KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_DOMAIN_FIXTURE_H
#define KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_DOMAIN_FIXTURE_H

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/testsupport/domain_members.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"

namespace kd_test
{

class ServicedDomainFixture : public ServicedFixture
{
  protected:
    static constexpr char kMember[] = "33333333-3333-3333-3333-333333333333";
    static constexpr char kMemberName[] = "member";

    void SetUp() override
    {
        ServicedFixture::SetUp();
        std::string error;
        ASSERT_TRUE(make_domain_root(registry(inst), &error)) << error;
    }
    static std::string registry(const NdmpdInstallation &i) { return i.root + "/registry"; }
    // A class file line as the configuration manager writes it.
    static std::string class_line(const std::string &tag, const std::string &value)
    {
        char line[256];
        std::snprintf(line, sizeof line, "%-28s %s\n", (tag + ":").c_str(), value.c_str());
        return line;
    }
    // The administrative server's security class: plain connections (so
    // that raw peers are served) and no trusted-host limit, plus lines.
    void plain_security(const std::string &more = "")
    {
        write_file(inst.admin + "/config/default/security",
                   class_line("securecomms", "off") + class_line("trusted hosts", "off") + more);
    }
    // A member installation under member_dir, its host object of the roles
    // (QHO_ROLE_* bits) on the administrative server.
    void make_member(int roles = QHO_ROLE_CLIENT)
    {
        ASSERT_TRUE(make_serviced_installation(member_dir.path(), &member_inst, false));
        std::string error;
        ASSERT_TRUE(
            make_domain_member(registry(inst), registry(member_inst), kMember, kMemberName, &error,
                               "127.0.0.1", roles))
            << error;
    }
    // Starts the member's daemon; it finds the administrative server's
    // daemon where the identity says (127.0.0.1, port 400). With proving,
    // both daemons run their trust checks in test mode (an environment
    // file), so a certificate peer on loopback proves the host whose IP
    // name is 127.0.0.1; start() the administrative server with
    // proving_args() first.
    void start_member(const std::vector<std::string> &args = {}, bool proving = false)
    {
        std::string map = "TBR_MAP_127_0_0_1_" + std::to_string(CVD_SERVICE_DAEMON_PORT) +
                          "=127_0_0_1_" + std::to_string(daemon.port());
        std::vector<std::string> all = args;
        if (proving) {
            const std::string file = member_dir.path() + "/env.txt";
            write_file(file, map + "\n");
            all.insert(all.end(), {"--envvarfile", file});
        }
        ASSERT_TRUE(member.start(KDSERVICED_PROGRAM, member_inst, all, {map}))
            << member.output() << member_log();
    }
    // The administrative server's options for the trust test mode.
    std::vector<std::string> proving_args() const
    {
        const std::string file = dir.path() + "/env.txt";
        write_file(file, "");
        return {"--envvarfile", file};
    }
    std::string member_log() const { return serviced_log(member_inst); }
    bool member_log_shows(const std::string &text, int timeout_ms = 30000) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            if (member_log().find(text) != std::string::npos) return true;
        } while (std::chrono::steady_clock::now() < until && (wait_a_little(), true));
        return false;
    }
    ScratchDir member_dir;
    NdmpdInstallation member_inst;
    ServicedServer member;
};

} // namespace kd_test

#endif
