// The served one-host domain made ready for devices: this host a media
// server, a second media server "zanhost" of the Linux host type, the real
// kdrobotd and kdtar in the installation's bin directory, the robot table
// that names the virtual library's inquiry, and a scratch directory
// (vdir) for virtual devices. Device objects are read back from the
// store's files.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIBRARY_DOMAIN_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_LIBRARY_DOMAIN_H

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/objects/device_objects.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace kd_test
{

class LibraryDomain : public ServedDomain
{
  protected:
    void prepare_domain() override
    {
        mkdir((inst.root + "/bin").c_str(), 0755);
        ASSERT_EQ(symlink(KDROBOTD_PROGRAM, (inst.root + "/bin/kdrobotd").c_str()), 0);
        ASSERT_EQ(symlink(KDTAR_PROGRAM, (inst.root + "/bin/kdtar").c_str()), 0);
        mkdir((inst.root + "/device").c_str(), 0755);
        std::string fields = " 7";
        for (int i = 1; i < 28; ++i)
            fields += i == 9 || i == 19 ? " 1" : " 0";
        write_file(inst.root + "/device/kd_robots",
                   "version 10\n\"vl\" \"Tervane\" \"VL-1\"" + fields + "\n");
        std::string drive = "version 8\n\"canned\" \"\" \"canned\" 99";
        for (int i = 0; i < 8; ++i)
            drive += " 0";
        drive += " 6 0 0 0 0 1";
        for (int i = 0; i < 19; ++i)
            drive += " 0";
        write_file(inst.root + "/device/kd_drives", drive + "\n");
        // kdrobotd asks the administrative server whether a peer is
        // trusted; the tool's peers are this host's own programs.
        add_policy("security", "trusted hosts:               off");
        vdir = dir.path() + "/vdev";
        ASSERT_EQ(mkdir(vdir.c_str(), 0755), 0);

        // kdrobotd, started by kdserviced, reaches it as this host's and the
        // administrative server's service daemon.
        daemon.map_own_port(admin_ipv4());

        open_store();
        if (HasFatalFailure()) return;
        cvu_host_id id = identity();
        auto *me = reinterpret_cast<qho_host *>(qob__local_find_uuid(QOB_TYPE_HOST, &id.host));
        cvu__free_host_id_contents(&id);
        ASSERT_NE(me, nullptr);
        me_name = me->header.name;
        me->roles |= QHO_ROLE_MEDIASERVER;
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &me->header, nullptr, &err)) << err;
        qob_object *shell = nullptr, *made = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, "zanhost", &shell, &err));
        auto *z = reinterpret_cast<qho_host *>(shell);
        z->roles = QHO_ROLE_MEDIASERVER;
        z->os_type = 15;
        z->in_service = 1;
        z->preferred_index = QHO_PNI_NONE;
        ASSERT_TRUE(qob__local_create(shell, &made, &err)) << std::hex << err;
        qob__free(shell);
        close_store();
    }

    // A copy of the device object of name as the store's file holds it
    // now (zeroed, with found false, when there is none).
    struct Device {
        bool found = false;
        qde_device d{};
        std::string zantu_host, vsn;
        int attachments = 0;
    };
    Device device(const std::string &name)
    {
        Device out;
        EXPECT_EQ(qde__init(), QDE_VERSION);
        int err = 0;
        cvu_host_id id = identity();
        cvu__register_host_id(nullptr, &err);
        cvu__register_host_id(&id, &err);
        cvu__free_host_id_contents(&id);
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        EXPECT_TRUE(qde__local_setup(&err)) << std::hex << err;
        qob__local_load_cache(QOB_TYPE_DEVICE, &err);
        auto *d =
            reinterpret_cast<qde_device *>(qob__local_find_name(QOB_TYPE_DEVICE, name.c_str()));
        if (d != nullptr) {
            out.found = true;
            out.d = *d;
            out.d.attachments = nullptr;
            out.d.header.name = nullptr;
            out.zantu_host = d->zantu_host;
            out.vsn = d->vsn;
            for (qde_attachment *a = d->attachments; a != nullptr; a = a->next)
                ++out.attachments;
        }
        qde__local_teardown(&err);
        qde__term();
        return out;
    }
    // The location object of name: found, and its first comment line.
    bool location(const std::string &name, std::string *comment = nullptr)
    {
        open_store();
        auto *l = find<qlo_location>(QOB_TYPE_LOCATION, name);
        bool found = l != nullptr;
        if (found && comment != nullptr)
            *comment =
                l->comments != nullptr && l->comments->count > 0 ? l->comments->entries[0] : "";
        close_store();
        return found;
    }
    // Runs words as admin; the status and output.
    ToolRun tool(const std::vector<std::string> &words, const std::string &input = "")
    {
        return admin(words, input);
    }

    std::string vdir, me_name;
};

} // namespace kd_test

#endif
