// A program a proven peer starts for one of the domain's users runs as the
// local account that user's domain list names for this host, with that
// account's groups.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/utilities.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "testsupport/outside_program.h"

namespace
{

class KdservicedInvocation : public kd_test::ServicedProvenFixture
{
  protected:
    void TearDown() override
    {
        cvu__register_user(&uu__nil);
        cvd__force_nonlocal_ref(0);
        ServicedProvenFixture::TearDown();
        if (objects) qus__term();
    }
    struct User {
        const char *name;
        std::vector<std::string> domains; // triples: domain, account, password form
    };
    // Makes the users, in the object files the daemon loads when it starts;
    // their uuids in order.
    std::vector<uu_uuid> make_users(const std::vector<User> &users)
    {
        EXPECT_EQ(qus__init(), QUS_VERSION);
        objects = true;
        int err = 0;
        cvu_host_id id{};
        EXPECT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        EXPECT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        EXPECT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        EXPECT_TRUE(qcl__local_setup(&err) && qus__local_setup(&err)) << std::hex << err;
        qob_object *cls = made(QOB_TYPE_CLASS, "plain", [](qob_object *o) {
            reinterpret_cast<qcl_class *>(o)->rights = QCL_RIGHT_LISTCONFIG;
        });
        std::vector<uu_uuid> uuids;
        for (const User &made_user : users) {
            qob_object *user = made(QOB_TYPE_USER, made_user.name, [&](qob_object *o) {
                auto *u = reinterpret_cast<qus_user *>(o);
                u->class_uuid = cls->uuid;
                int e = 0;
                for (const std::string &word : made_user.domains)
                    EXPECT_TRUE(tx__add_to_text_list(&u->domains, word.c_str(), 0, &e));
            });
            uuids.push_back(user != nullptr ? user->uuid : uu__nil);
        }
        qus__local_teardown(&err);
        qcl__local_teardown(&err);
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        return uuids;
    }
    template <typename Fill> static qob_object *made(int type, const char *name, Fill fill)
    {
        qob_object *request = nullptr, *object = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name, &request, &err));
        fill(request);
        EXPECT_TRUE(qob__local_create(request, &object, &err)) << name << std::hex << err;
        qob__free(request);
        return object;
    }
    // Installs, as the program of kdtar, a script the account must be able
    // to reach and run.
    void install_program(const std::string &text)
    {
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0755);
        for (const std::string &d : {dir.path(), inst.root, bin})
            ASSERT_EQ(chmod(d.c_str(), 0755), 0) << d;
        const std::string path = bin + "/kdtar";
        kd_test::write_file(path, text);
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    // All the started program writes on its call-back connection (handed
    // over non-blocking).
    static std::string output_of(int conn)
    {
        fcntl(conn, F_SETFL, fcntl(conn, F_GETFL) & ~O_NONBLOCK);
        std::string text;
        char buf[512];
        ssize_t n = 0;
        while ((n = read(conn, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(conn);
        return text;
    }
    bool objects = false;
};

TEST_F(KdservicedInvocation, AProgramRunsAsTheAccountTheUsersDomainListNames)
{
    if (geteuid() != 0) GTEST_SKIP() << "starting a program as another account needs root";
    int err = 0;
    ug__id *nobody = nullptr;
    if (!ug__get_id_from_name(UG_KIND_USER, "nobody", &nobody, &err))
        GTEST_SKIP() << "no account nobody here";
    ug__free(nobody);
    // The operator's first entry names a domain this host is not; "." is
    // this host's. Password forms are stored encoded, never empty.
    const std::string pw(32, 'A');
    std::vector<uu_uuid> users =
        make_users({{"operator", {"elsewhere", "root", pw, ".", "nobody", pw}},
                    {"stranger", {"elsewhere", "root", pw}}});
    install_program("#!/bin/sh\nexec id\n");
    start_proven();
    cvd__force_nonlocal_ref(1);
    ASSERT_TRUE(cvu__register_host_data("admin", nullptr, "admin", nullptr, &err));
    cvu__register_user(&users[0]);
    int conn = -1, pid = 0;
    ASSERT_TRUE(cvd__inv_component(&cvd__admin_cdesc, CVU_COMPONENT_KDTAR, "kdtar",
                                   CVD_INV_NO_WAIT | CVD_INV_NO_INPUT, &conn, &pid, &err))
        << std::hex << err << log();
    EXPECT_GT(pid, 0);
    const std::string id = output_of(conn);
    const kd_test::ProgramResult expected = kd_test::run_program("/usr/bin/id", {"nobody"});
    ASSERT_TRUE(expected.finished);
    EXPECT_EQ(id, expected.output) << log();
    EXPECT_EQ(id.find("uid=0("), std::string::npos);

    // A user with no entry for this host's domain starts nothing.
    cvu__register_user(&users[1]);
    EXPECT_FALSE(cvd__inv_component(&cvd__admin_cdesc, CVU_COMPONENT_KDTAR, "kdtar",
                                    CVD_INV_NO_WAIT | CVD_INV_NO_INPUT, &conn, &pid, &err));
    EXPECT_EQ(err, CVD_ERR_NOT_IN_DOMAIN);
}

} // namespace
