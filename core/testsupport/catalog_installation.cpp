/*
 * Lays a throwaway installation out on disk, then lets a thread act as its administrative server.
 * The KDREGISTRY change is process-wide, while entering and leaving pair up on each thread.
 */
#include "core/testsupport/catalog_installation.h"

#include <cstdlib>
#include <sys/stat.h>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "testsupport/scratch_dir.h"

namespace
{

int uuid_text_name(const uu_uuid *uuid, char *name, int *err)
{
    *err = 0;
    uu__to_string(uuid, name);
    return 1;
}

} // namespace

std::string kd_test::make_catalog_installation(const std::string &root)
{
    std::string admin = root + "/admin", db = root + "/db", temp = root + "/temp";
    for (const std::string &d : {admin, db, temp})
        mkdir(d.c_str(), 0700);
    write_file(root + "/registry", "RootDir=" + root + "\nInstallType=server\n");
    write_file(db + "/kdconfig.txt", "admin dir: " + admin + "\nkd dir: " + root +
                                         "\nlocal db dir: " + db + "\ntemp dir: " + temp + "\n");
    setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
    // A KDCONFIG inherited from the caller's environment would otherwise stay set beside the
    // scratch registry.
    unsetenv("KDCONFIG");
    return admin;
}

void kd_test::enter_admin_thread()
{
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    // Equal host and admin uuids are what make this host the administrative server.
    id.admin = id.host;
    cvu__register_host_id(&id, &err);
    cvcf__set_u2n_cb(uuid_text_name, nullptr);
}

void kd_test::leave_admin_thread()
{
    // Undoes enter_admin_thread in reverse, with the configuration manager going last.
    cvcf__set_u2n_cb(nullptr, nullptr);
    int err;
    cvu__register_host_id(nullptr, &err);
    cvcf__term();
}
