// kdt run as an administrator runs it: the program by its command line, in
// a scratch installation whose administrative server is the real
// kdserviced (login, rights, reservations, objects), run as the root of a
// domain of its own and this host's own service daemon too. The installation
// holds a virtual library "vlib" of four slots (VT0001 to VT0003 in the
// first three), two import/export elements and two drives; "vdrive1" holds
// a blank tape "T1" unless a test empties it before SetUp.
#ifndef KD_PROGRAMS_UTILITIES_KDT_TESTS_KDT_FIXTURE_H
#define KD_PROGRAMS_UTILITIES_KDT_TESTS_KDT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/tools/tests/login_fixture.h"
#include "programs/testsupport/this_host_installation.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Kdt : public Login
{
  protected:
    static constexpr const char *kThisHost = "11111111-1111-1111-1111-111111111111";
    static constexpr const char *kAdminIp = "127.0.0.2";

    CatalogServiceDaemon daemon;
    ScratchDir work;
    // The library's directory and the drives'.
    std::string lib_dir, drive_dir, drive2_dir;
    uu_uuid me{};
    qde_device *library = nullptr;
    // Set before SetUp: the blank tape "T1" in drive 1; the capacities in
    // megabytes of the library's tapes and of T1.
    bool tape_in_drive = true;
    uint32_t tape_megabytes = 8, drive_tape_megabytes = 64;

    void SetUp() override
    {
        Login::SetUp();
        if (HasFatalFailure()) return;
        int err = 0;
        uu__from_string(&me, kThisHost, &err);
        const uu_uuid id = me;
        create_object<qho_host>(
            QOB_TYPE_HOST, "me",
            [&](qho_host *h) {
                int e = 0;
                h->header.uuid = id;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_KD;
                h->preferred_index = QHO_PNI_NONE;
                h->roles = QHO_ROLE_ADMIN;
                tx__add_to_text_list(&h->ip_names, kAdminIp, 0, &e);
            },
            nullptr);
        ASSERT_EQ(qde__init(), QDE_VERSION);
        devices = true;
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        write_drive_type({});
        write_file(root + "/device/kd_robots",
                   "version 10\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
        lib_dir = root + "/vlib";
        drive_dir = root + "/vdrive1";
        drive2_dir = root + "/vdrive2";
        ASSERT_EQ(mkdir(lib_dir.c_str(), 0755), 0);
        library = attached_device(me, "vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir, nullptr,
                                  0, [](qde_device *d) {
                                      d->n_ses = 4;
                                      d->n_iees = 2;
                                  });
        ASSERT_NE(library, nullptr);
        // The drives' serial numbers are what the library reports as their
        // identities.
        ASSERT_NE(
            attached_device(me, "vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, drive_dir, library, 1,
                            [](qde_device *d) { std::snprintf(d->vsn, sizeof d->vsn, "SN-ONE"); }),
            nullptr);
        ASSERT_NE(
            attached_device(me, "vdrive2", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, drive2_dir, library, 2,
                            [](qde_device *d) { std::snprintf(d->vsn, sizeof d->vsn, "SN-TWO"); }),
            nullptr);
        std::string slots;
        for (int i = 1; i <= 3; ++i) {
            const std::string name = "VT000" + std::to_string(i);
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + name).c_str(), tape_megabytes, 0, &err))
                << err;
            slots += "in se" + std::to_string(i - 1) + ": barcode " + name + "\n";
        }
        if (tape_in_drive) {
            ASSERT_TRUE(rvt__make_tape((lib_dir + "/T1").c_str(), drive_tape_megabytes, 0, &err))
                << err;
            ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err)) << err;
            slots += "in dte0: barcode T1\n";
        }
        write_file(state_file(), slots);
    }
    void TearDown() override
    {
        for (const char *v : kAdminPortMaps)
            unsetenv(v);
        daemon.stop();
        int err = 0;
        if (devices) {
            qde__local_teardown(&err);
            qde__term();
        }
        Login::TearDown();
    }

    static std::string zeros(int n)
    {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += " 0";
        return s;
    }

    // The drive table's one type: block position hints (field 9) and BOT
    // from READ POSITION (field 14), and the fields given (by number).
    void write_drive_type(const std::map<int, int> &more)
    {
        std::map<int, int> fields = {{0, 99}, {9, 6}, {14, 1}};
        for (const auto &f : more)
            fields[f.first] = f.second;
        std::string line = "version 8\n\"canned\" \"\" \"canned\"";
        for (int i = 0; i < WST_DRIVE_FIELDS; ++i)
            line += " " + std::to_string(fields.count(i) ? fields[i] : 0);
        write_file(root + "/device/kd_drives", line + "\n");
    }

    // The virtual library's state file: its element lines.
    std::string state_file() const
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 1, &err));
        return path;
    }

    // The daemon over the objects made so far, with the one who runs the
    // test logged in as "operator" of a class with rights (no login at all
    // without login).
    void start(uint32_t rights = QCL_RIGHT_MANAGEDEVS, bool login = true)
    {
        if (login) log_in_operator(rights);
        daemon.start(root, false);
        if (HasFatalFailure()) return;
        write_host_id();
        if (HasFatalFailure()) return;
        route_admin_port(daemon.port());
    }

    // The one who runs the test (and the operating-system user who) logged
    // in as "operator" of a class with rights.
    void log_in_operator(uint32_t rights, const std::string &who = getpwuid(geteuid())->pw_name)
    {
        qob_object *cls = create_class("kdt-users", rights);
        qus_user *u = create_user("operator", cls);
        write_admin(token_path("me." + who + ".u"), token_line(-60, u->header.uuid));
    }

    // This host's identity: its own administrative server, at kAdminIp.
    void write_host_id()
    {
        cvu_host_id id{};
        int err = 0;
        id.host = me;
        id.admin = me;
        tx__add_to_text_list(&id.admin_ips, kAdminIp, 0, &err);
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(written) << std::hex << err;
    }

    struct Run {
        int status = -1;
        std::string output;
    };

    // kdt with args, input on its standard input, env entries added; with
    // descriptors, at most that many open descriptors.
    Run kdt(const std::vector<std::string> &args, const std::string &input = "",
            const std::vector<std::string> &env = {}, int descriptors = 0)
    {
        OutsideProgram p;
        Run r;
        std::vector<std::string> words = args;
        std::string program = KDT_PROGRAM;
        if (descriptors > 0) {
            words.insert(words.begin(),
                         {"-c",
                          "ulimit -n " + std::to_string(descriptors) + " && exec \"$0\" \"$@\"",
                          KDT_PROGRAM});
            program = "/bin/sh";
        }
        if (!p.start(program, words, env)) {
            ADD_FAILURE() << "kdt did not start";
            return r;
        }
        if (!input.empty()) p.write_input(input);
        p.close_input();
        int status = 0;
        EXPECT_TRUE(p.wait_exit(&status, std::chrono::seconds(120))) << p.output() << "\ndaemon:\n"
                                                                     << daemon.log();
        r.status = exit_code(status);
        r.output = p.output();
        return r;
    }

    static bool has(const Run &r, const std::string &text)
    {
        return r.output.find(text) != std::string::npos;
    }

  private:
    bool devices = false;
};

} // namespace kd_test

#endif
