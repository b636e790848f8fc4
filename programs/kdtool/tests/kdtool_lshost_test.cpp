// lshost by kdtool's real command line against the real kdserviced, over a
// domain of four hosts: the administrative server, a media server with an
// environment and a preferred interface, an NDMP file server and a client
// out of service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/tests/support/kdtool_fixture.h"

namespace
{

using kd_test::run_kdtool;
using kd_test::ToolRun;

// Puts three hosts beside the domain's own "admin" host and compares what lshost prints about
// them, in rows and in blocks. add_objects fills each host in a callback, using text() to make
// tagged heap copies for the string fields, then attaches an environment and a preferred interface
// to hostb through its uuid. ls() runs the command as user u1, line() builds an expected row and
// has_lshost() looks for it in the output. Expected texts are searched for and not compared whole,
// because the output may hold other lines around them.
char *text(const char *tag, const char *value)
{
    char *t = static_cast<char *>(mm__malloc(tag, std::strlen(value) + 1));
    std::strcpy(t, value);
    return t;
}

// The hosts differ on purpose in role, access mode, service state and rekey setting, so that
// between them they reach the different wordings of the listing. The uuid of hostb is kept as a
// member because add_objects files further data under it and the long form prints it.
class Lshost : public kd_test::KdtoolDomain
{
  protected:
    void add_objects() override
    {
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_HOST, &err)) << std::hex << err;
        qob_object *admin = nullptr;
        // The administrative host is already in the domain, so it is fetched and not made. Its
        // uuid is needed for the client list of the interface below.
        ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_HOST, "admin", &admin, &err)) << std::hex << err;
        qob_object *b = make(QOB_TYPE_HOST, "hostb", [](qob_object *o) {
            auto *h = reinterpret_cast<qho_host *>(o);
            h->roles = QHO_ROLE_MEDIASERVER | QHO_ROLE_CLIENT;
            h->access_mode = QHO_ACCESS_KD;
            h->in_service = 1;
            h->cert_key_size = 2048;
            h->algorithm = QSE_ALG_AES256;
            // With this value the host has no rekey frequency of its own, and the long form shows
            // "1 month (system default)".
            h->rekey_count = QHO_REKEY_SYSDEFAULT;
            // The lambda captures nothing, so the err of the enclosing function is out of its
            // reach and it needs a variable of its own.
            int e = 0;
            tx__add_to_text_list(&h->ip_names, "hostb.example", 0, &e);
            tx__add_to_text_list(&h->ip_names, "10.0.0.2", 0, &e);
        });
        make(QOB_TYPE_HOST, "nas1", [](qob_object *o) {
            auto *h = reinterpret_cast<qho_host *>(o);
            h->roles = QHO_ROLE_MEDIASERVER;
            // NDMP access changes the long form: it gains the NDMP lines, and the encryption
            // policy line gets its remark about encrypting drives.
            h->access_mode = QHO_ACCESS_NDMP;
            h->in_service = 1;
            h->ndmp_port = 10000;
            h->ndmp_version = 4;
            // The long form is expected to print this value as md5.
            h->ndmp_auth = 8;
            h->ndmp_user = text("CVqho/NDMP user name", "root");
            // This text must not come back out. The long form prints "(set)" in its place, and
            // TheLongForm searches the output for the first half of it.
            h->ndmp_password = text("CVqho/NDMP pass", "0123456789ABCDEF0123456789ABCDEF");
        });
        make(QOB_TYPE_HOST, "zclient", [](qob_object *o) {
            auto *h = reinterpret_cast<qho_host *>(o);
            // in_service is left unset for this host, and its row is expected to read "not in
            // service".
            h->roles = QHO_ROLE_CLIENT;
            h->access_mode = QHO_ACCESS_KD;
            h->tcpip_buffer_size = 65536;
            h->disable_rds = QHO_RDS_YES;
            h->data_buffer_size = 8;
            // A count of 2 with the week unit is printed as "2 weeks".
            h->rekey_count = 2;
            h->rekey_unit = CVU_UNIT_WEEK;
        });
        hostb = b->uuid;
        tx_text_list *env = nullptr;
        // The list holds a name and then its value as two separate entries, which lshost joins to
        // "TYPE=dump". An odd number of entries would leave a name without a value.
        tx__add_to_text_list(&env, "TYPE", 0, &err);
        tx__add_to_text_list(&env, "dump", 0, &err);
        // The environment is filed under the host's uuid, so the host must have been made first.
        EXPECT_TRUE(qob__set_supp(QOB_TYPE_HOST, &hostb, CVT_SUPP_BACKUP_ENV, env, &err))
            << std::hex << err;
        tx__free_text_list(&env);
        uu_list *clients = nullptr;
        // The nil uuid is printed as "*". Being added first, it comes before admin in "*, admin".
        uu__add_to_uuid_list(&clients, &uu__nil, 0, &err);
        uu__add_to_uuid_list(&clients, &admin->uuid, 0, &err);
        char ip[] = "10.0.0.2";
        // This entry lives on the stack and only points at ip and clients, so both must stay valid
        // until the call below has returned. The list is freed after that.
        qho_pni_entry pni{nullptr, ip, clients};
        EXPECT_TRUE(qho__set_pni_list(&hostb, &pni, &err)) << std::hex << err;
        uu__free_uuid_list(&clients);
        // The host is freed only now because its uuid was read while the client list was being
        // built.
        qob__free(admin);
        qho__local_teardown(&err);
        qho__term();
    }
    // The login options must stand before the command word, and args follow it.
    ToolRun ls(const std::vector<std::string> &args, const std::vector<std::string> &before = {})
    {
        std::vector<std::string> all{"-u", "u1", "-p", "u1pw"};
        all.insert(all.end(), before.begin(), before.end());
        all.push_back("lshost");
        all.insert(all.end(), args.begin(), args.end());
        return run_kdtool(all);
    }
    uu_uuid hostb{};
};

bool has_lshost(const ToolRun &r, const std::string &text)
{
    return r.output.find(text) != std::string::npos;
}

// The name is padded to 16 columns and the roles to 33, while access and service bring their own
// blanks. For the gui form the colon is passed as part of the name, so "nas1:" takes five of the
// 16 columns.
std::string line(const char *name, const char *roles, const char *access, const char *service)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-16s %-33s%s%s\n", name, roles, access, service);
    return buf;
}

TEST_F(Lshost, OneLineNamesAndSelections)
{
    // " (via KD)  " carries two trailing blanks to be as wide as " (via NDMP)", and " in service "
    // ends in a blank that lshost prints too. Trimming either would break the matches.
    const std::string admin = line("admin", "admin", " (via KD)  ", " in service ");
    const std::string hostb = line("hostb", "mediaserver,client", " (via KD)  ", " in service ");
    const std::string nas1 = line("nas1", "mediaserver", " (via NDMP)", " in service ");
    const std::string zclient = line("zclient", "client", " (via KD)  ", " not in service");
    // The "Hostb" case shows that names are matched with regard to case, and that an unknown host
    // gives status 1 without holding back nas1. Without names the hosts come in name order.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output; // the listing, after the login's lines
    } cases[] = {
        {{}, 0, hostb + nas1 + zclient},
        {{"--short"}, 0, "hostb\nnas1\nzclient\n"},
        {{"--noroles", "nas1"}, 0, "nas1             (via NDMP) in service \n"},
        {{"--roles", "mediaserver"}, 0, hostb + nas1},
        {{"-r", "c", "--notinservice"}, 0, zclient},
        // Named hosts in their order; --inservice drops the others silently.
        {{"--inservice", "zclient", "nas1", "hostb"}, 0, nas1 + hostb},
        {{"Hostb", "nas1"}, 1, "Error: host Hostb - name not found\n" + nas1},
        {{"-l", "-s"}, 1, "Error: specify only one of --long, --short.\n"},
    };
    for (const Case &c : cases) {
        ToolRun r = ls(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        // The administrative server sorts first in name order.
        std::string out = r.output;
        // The admin row is cut out so that the expected listings need not carry it. Where a
        // selection leaves that host out, nothing is found and the text stays as it is.
        const size_t at = out.find(admin);
        if (at != std::string::npos) out.erase(at, admin.size());
        EXPECT_NE(out.find(c.output), std::string::npos)
            << (c.args.empty() ? "" : c.args[0]) << ":\n"
            << r.output;
    }
    ToolRun all = ls({});
    // This makes up for the row removed in the loop: admin must stand directly before hostb.
    EXPECT_TRUE(has_lshost(all, admin + hostb)) << all.output;
    ToolRun gui = run_kdtool({"--gui", "-u", "u1", "lshost", "nas1"}, "u1pw\n");
    EXPECT_TRUE(has_lshost(gui, line("nas1:", "mediaserver", " (via NDMP)", " in service ")))
        << gui.output;
}

TEST_F(Lshost, TheLongForm)
{
    ToolRun r = ls({"--long", "hostb", "nas1", "zclient"});
    ASSERT_EQ(r.status, 0) << r.output;
    char uuid[UU_STRING_SIZE];
    // The uuid is not known until the host has been made, so the expected block is put together at
    // run time.
    uu__to_string(&hostb, uuid);
    const std::string hostb_block = "hostb:\n"
                                    "    Access mode:            KD\n"
                                    "    IP names:               hostb.example,10.0.0.2\n"
                                    "    Disable RDS:            not set (system default)\n"
                                    "    TCP/IP buffer size:     not set (global policy)\n"
                                    "    Algorithm:              aes256\n"
                                    "    Encryption policy:      allowed\n"
                                    "    Rekey frequency:        1 month (system default)\n"
                                    "    Key type:               transparent\n"
                                    "    In service:             yes\n"
                                    "    Roles:                  mediaserver,client\n"
                                    "    Trusted host:           yes\n"
                                    "    Certificate key size:   2048\n"
                                    "    UUID:                   " +
                                    std::string(uuid) +
                                    "\n"
                                    "    Backup environment:     TYPE=dump\n"
                                    "    PNI 1:\n"
                                    "        Interface:              10.0.0.2\n"
                                    "        Clients:                *, admin\n";
    // The block is matched as one piece, so a line that is missing, added or moved within it fails
    // the test.
    EXPECT_TRUE(has_lshost(r, hostb_block)) << r.output;
    const std::string nas_block = "nas1:\n"
                                  "    Access mode:            NDMP\n"
                                  "    NDMP port:              10000\n"
                                  "    NDMP user name:         root\n"
                                  "    NDMP password:          (set)\n"
                                  "    NDMP backup type:       (default)\n"
                                  "    NDMP protocol version:  4\n"
                                  "    NDMP auth type:         md5\n";
    // This block stops at the authentication type. The encryption line further down is looked for
    // separately.
    EXPECT_TRUE(has_lshost(r, nas_block)) << r.output;
    EXPECT_TRUE(has_lshost(r, "    Encryption policy:      allowed (Encryption supported only with "
                              "encrypting drives)\n"))
        << r.output;
    EXPECT_FALSE(has_lshost(r, "0123456789ABCDEF")) << r.output;
    // zclient was given no IP names, so Disable RDS follows the access mode directly. Its own
    // buffer size of 65536 is printed without a remark about the global policy.
    EXPECT_TRUE(has_lshost(r, "zclient:\n"
                              "    Access mode:            KD\n"
                              "    Disable RDS:            yes\n"
                              "    TCP/IP buffer size:     65536\n"
                              "    data buffer size:       8\n"))
        << r.output;
    EXPECT_TRUE(has_lshost(r, "    Rekey frequency:        2 weeks\n")) << r.output;

    // The operations policy's size stands in for a host's 0.
    write_class("operations", "TCP/IP buffer size:          131072\n");
    // hostb never set a TCP/IP buffer size and showed "not set" above. The class written just
    // before must show up in this next call.
    r = ls({"--long", "hostb"});
    EXPECT_TRUE(has_lshost(r, "    TCP/IP buffer size:     131072 (global policy)\n")) << r.output;

    // Under --gui the authorization label is spelt out and clients are
    // joined without a blank.
    ToolRun gui = run_kdtool({"--gui", "-u", "u1", "lshost", "-l", "nas1", "hostb"}, "u1pw\n");
    EXPECT_TRUE(has_lshost(gui, "    NDMP authorization type: md5\n")) << gui.output;
    EXPECT_TRUE(has_lshost(gui, "        Clients:                *,admin\n")) << gui.output;
}

} // namespace
