// What the installations around a real kdtar run share: this host the
// root and administrative server of a domain of its own (its certificate,
// its administrative port routed to the real kdserviced), the device
// objects with the canned drive and robot types, a virtual library "vlib"
// of four slots and a port whose drive 1 is the virtual drive "vdrive1",
// the one who runs the test logged in as "operator", and restore
// descriptions. Tests link the daemon's starter (KDSERVICED_PROGRAM).
#ifndef KDTAR_TESTS_KDTAR_INSTALLATION_H
#define KDTAR_TESTS_KDTAR_INSTALLATION_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "core/tools/tests/login_fixture.h"
#include "platform/text/text.h"
#include "programs/testsupport/this_host_installation.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

namespace kd_test
{

// A filer's restore of a tree under another name warns that the filer may
// not take the new name and goes on: the run ends 114 for that warning.
inline bool kdtar_ended_with_rename_warning(const ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 114 &&
           r.output.find("It required that all pathname components following the top-level") !=
               std::string::npos;
}

inline std::string rdf_be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A field of a restore description record: its length, then its bytes.
inline std::string rdf_field(const std::string &data)
{
    return rdf_be32(static_cast<uint32_t>(data.size())) + data;
}

// A restore description of one entry: from restored as to.
inline std::string rdf_one(const std::string &from, const std::string &to)
{
    return rdf_be32(1) + rdf_be32(3) + rdf_field(from) + rdf_field(to) + rdf_field("");
}

class KdtarInstallation : public Login
{
  protected:
    static constexpr const char *kThisHost = "11111111-1111-1111-1111-111111111111";
    static constexpr const char *kAdminIp = "127.0.0.2";

    ServicedServer serviced;
    ScratchDir work;
    // The library's directory and the drive's, below the installation.
    std::string drive_dir, lib_dir;
    // Set before SetUp: more flags of the drive (RVD_FLAG_HW_ENCRYPT: it
    // enciphers), and the media information of the tapes made (0x4: a
    // tape that takes hardware encryption).
    uint32_t drive_flags = 0, tape_media = 0;
    uu_uuid me{};

    void SetUp() override
    {
        Login::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(root_this_host(root, kThisHost, kAdminIp, &me));
        int err = 0;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        lib_dir = root + "/vlib";
        drive_dir = root + "/vdrive1";
    }
    void TearDown() override
    {
        if (HasFailure() && serviced.pid() > 0)
            std::fprintf(stderr, "kdserviced:\n%s\n", serviced_log(installation()).c_str());
        serviced.stop();
        unroute_admin_port();
        int err = 0;
        qde__local_teardown(&err);
        qde__term();
        Login::TearDown();
    }

    static int sh(const std::string &command) { return std::system(command.c_str()); }

    // The catalog's archive table, reached as a program of this host (the
    // administrative server) would; null where it could not be. Each table
    // opened is left with leave_archive_table.
    qdb_rhandle *archive_table()
    {
        EXPECT_EQ(qdb__init(), QDB_VERSION);
        cvu_host_id id{};
        id.host = id.admin = me;
        int err = 0;
        tx__add_to_text_list(&id.admin_ips, kAdminIp, 0, &err);
        cvu__register_host_id(nullptr, &err);
        EXPECT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        qdb_rhandle *h = nullptr;
        EXPECT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &h, &err))
            << std::hex << err;
        return h;
    }
    static void leave_archive_table(qdb_rhandle *h)
    {
        int err = 0;
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        qdb__term();
        cvu__register_host_id(nullptr, &err);
    }

    static std::string zeros(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += " 0";
        return s;
    }

    // The canned drive type; with positions, the drive has block positions
    // (field 9) and its position query tells BOT (field 14), as a loaded
    // tape's does. A drive of drive_flags that enciphers is asked what it
    // can encipher (field 13): the type says so for no other drive. Its
    // type number is a known one: an unknown type is warned of at every
    // open, which ends the session with exceptions.
    void write_drive_types(bool positions)
    {
        const std::string probe = drive_flags & RVD_FLAG_HW_ENCRYPT ? " 1" : " 0";
        write_file(root + "/device/kd_drives",
                   "version 8\n\"canned\" \"\" \"canned\" 1" +
                       (positions ? zeros(8) + " 6" + zeros(3) + probe + " 1" + zeros(19)
                                  : zeros(12) + probe + zeros(20)) +
                       "\n");
    }

    void write_robot_types()
    {
        write_file(root + "/device/kd_robots",
                   "version 10\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
    }

    qde_device *virtual_device(const std::string &name, uint32_t flags, const std::string &raw,
                               const qde_device *lib, int dte,
                               const std::function<void(qde_device *)> &fill = nullptr)
    {
        return attached_device(me, name, flags, raw, lib, dte, fill);
    }

    // The virtual library "vlib" in lib_dir, made here; null after a
    // failure.
    qde_device *virtual_library()
    {
        if (mkdir(lib_dir.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot make " << lib_dir;
            return nullptr;
        }
        return virtual_device("vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir, nullptr, 0,
                              [](qde_device *d) {
                                  d->n_ses = 4;
                                  d->n_iees = 1;
                              });
    }

    // The library with the virtual drive "vdrive1" (drive_dir) as its
    // drive 1.
    void library_with_drive()
    {
        qde_device *lib = virtual_library();
        ASSERT_NE(lib, nullptr);
        ASSERT_NE(virtual_device("vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL | drive_flags,
                                 drive_dir, lib, 1),
                  nullptr);
    }

    // Makes the blank tape name of megabytes in the library and puts it
    // into the drive.
    void blank_tape_in_drive(const std::string &name, uint32_t megabytes)
    {
        int err = 0;
        ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + name).c_str(), megabytes, tape_media, &err))
            << err;
        ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, name.c_str(), &err)) << err;
    }

    // The one who runs the test, logged in as "operator" of the class
    // named cls with rights; reading every file-system image when
    // all_images.
    void log_in_operator(const std::string &cls, uint32_t rights, bool all_images)
    {
        qob_object *c = create_object<qob_object>(
            QOB_TYPE_CLASS, cls,
            [&](qob_object *o) {
                auto *k = reinterpret_cast<qcl_class *>(o);
                k->rights = rights;
                if (all_images) k->file_system = QCL_ACCESS_ALL;
            },
            nullptr);
        qus_user *u = create_user("operator", c);
        const std::string who = getpwuid(geteuid())->pw_name;
        write_admin(token_path("me." + who + ".u"), token_line(-60, u->header.uuid));
    }

    NdmpdInstallation installation() const
    {
        return {root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
    }
    // Starts (again: it reads the objects when it starts) the real
    // kdserviced as the administrative server and routes its port. It
    // listens for NDMP connections, which it needs to issue the NDMP
    // logins' tokens; with a scheduler, the test service daemon with
    // scheduler_words runs as the scheduler it starts.
    void start_serviced(bool scheduler, const std::vector<std::string> &scheduler_words = {"jobs"})
    {
        serviced.stop();
        if (!serviced_ready) {
            mkdir((root + "/bin").c_str(), 0700);
            ASSERT_EQ(symlink(KDNDMPD_PROGRAM, (root + "/bin/kdndmpd").c_str()), 0);
            serviced_ready = true;
        }
        const std::string scheduler_path = root + "/bin/kdscheduled";
        unlink(scheduler_path.c_str());
        if (scheduler) {
            ASSERT_TRUE(install_component_daemon(scheduler_path, scheduler_words));
        }
        ASSERT_TRUE(start_admin_daemon(serviced, KDSERVICED_PROGRAM, installation(), &ndmp_port));
    }
    bool serviced_ready = false;
    int ndmp_port = 0;

    // kdtar (program) with args, then the words of on, its status file in
    // the work directory; the tape stays in the drive for the next run.
    ProgramResult run_kdtar(std::vector<std::string> args, const std::vector<std::string> &on,
                            const std::string &program = KDTAR_PROGRAM,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        args.insert(args.end(), on.begin(), on.end());
        args.insert(args.end(), {"-y", work.path() + "/status"});
        setenv("QTARNOUNLOAD", "1", 1);
        ProgramResult r = run_program(program, args, timeout);
        unsetenv("QTARNOUNLOAD");
        return r;
    }

    // Writes the restore description name holding one entry.
    static void write_rdf(const std::string &name, const std::string &from, const std::string &to)
    {
        int err = 0;
        char path[1025];
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_RDF, name.c_str(), path, sizeof path, 0, &err))
            << std::hex << err;
        write_file(path, rdf_one(from, to));
    }
};

} // namespace kd_test

#endif
