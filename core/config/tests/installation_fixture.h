// An installation in a scratch directory for the configuration manager's
// tests: the registry stand-in file names it, its db/kdconfig.txt names the
// administrative, database and temporary directories below it, and this
// host is registered as its administrative server (or not).
#ifndef KD_CORE_CONFIG_TESTS_INSTALLATION_FIXTURE_H
#define KD_CORE_CONFIG_TESTS_INSTALLATION_FIXTURE_H

#include "core/config/configuration.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace kd_test
{

class Installation : public ::testing::Test
{
  protected:
    ScratchDir dir;
    std::string root, admin, db, temp;

    void SetUp() override
    {
        root = dir.path();
        admin = root + "/admin";
        db = root + "/db";
        temp = root + "/temp";
        for (const std::string &d : {admin, admin + "/config", admin + "/config/default", db, temp})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        write_file(root + "/registry", "RootDir=" + root + "\nInstallType=server\n");
        write_file(db + "/kdconfig.txt", "admin dir:                   " + admin +
                                             "\nkd dir:                      " + root +
                                             "\nlocal db dir:                " + db +
                                             "\ntemp dir:                    " + temp + "\n");
        setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
        unsetenv("KDCONFIG");
        ASSERT_EQ(cvcf__init(), CVCF_VERSION);
        register_host(admin_server());
    }
    void TearDown() override { cvcf__term(); }

    // Whether this fixture's host is the administrative server.
    virtual bool admin_server() const { return true; }

    // Registers this host's identity (in place of any earlier one); with
    // admin_ip, the address at which the administrative server is reached.
    static void register_host(bool admin, const char *admin_ip = nullptr)
    {
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err));
        id.admin = id.host;
        if (!admin) id.admin.time_low = 2;
        if (admin_ip != nullptr) {
            ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, admin_ip, 0, &err));
        }
        cvu__register_host_id(nullptr, &err);
        int ok = cvu__register_host_id(&id, &err);
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(ok) << std::hex << err;
    }

    std::string class_file(const std::string &name) const
    {
        return admin + "/config/default/" + name;
    }

    static int mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
};

} // namespace kd_test

#endif
