/*
 * Builds a small domain on this host for the device tests and runs the service daemon and one or
 * two NDMP servers in it. SetUp writes the installation, the virtual library with its drive and
 * tape, and the user whose password login() sends, but starts no server. A test sets the fields
 * that shape the command lines, calls start and then logs a Dma in. TearDown ends the processes
 * before it takes down the device library and the base fixture.
 */
#include "programs/testsupport/ndmpd_device_fixture.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/user_objects.h"
#include "programs/testsupport/this_host_installation.h"

namespace kd_test
{

namespace
{

// Each value brings its own leading space, so zeros(3) is " 0 0 0" and can follow the 99 directly.
std::string zeros(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += " 0";
    return s;
}

} // namespace

void NdmpdDevices::SetUp()
{
    Login::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(root_this_host(root, kNdmpdHostUuid, "127.0.0.2", &me));
    int err = 0;
    ASSERT_EQ(qde__init(), QDE_VERSION);
    ASSERT_TRUE(qde__local_setup(&err)) << err;
    ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
    write_file(root + "/device/kd_drives",
               "version 8\n\"canned\" \"\" \"canned\" 99" + zeros(33) + "\n");
    write_file(root + "/device/kd_robots",
               "version 10\n\"canned\" \"\" \"canned\" 99" + zeros(27) + "\n");
    lib_dir = root + "/vlib";
    drive_dir = root + "/vdrive1";
    ASSERT_EQ(mkdir(lib_dir.c_str(), 0755), 0);
    // The library is made before the drive, which is attached to it by this pointer; its uuid also
    // gives the path of the state file below.
    qde_device *lib = attached_device(me, "vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir,
                                      nullptr, 0, [](qde_device *d) {
                                          d->n_ses = 4;
                                          d->n_iees = 1;
                                      });
    ASSERT_NE(lib, nullptr);
    char rel[CS_PATH_MAX], path[CS_PATH_MAX];
    cvcf__make_obj_rel_path(&lib->header.uuid, nullptr, rel);
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
    library_state = path;
    ASSERT_NE(attached_device(me, "vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL | drive_extra,
                              drive_dir, lib, 1,
                              [&](qde_device *d) {
                                  std::snprintf(d->vsn, sizeof d->vsn, "%s", drive_serial.c_str());
                              }),
              nullptr);
    ASSERT_TRUE(rvt__make_tape((lib_dir + "/T1").c_str(), 64, tape_media, &err)) << err;
    // Puts T1 into drive 1; load_blank_tape relies on the dte1 entry being there.
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "T1", &err)) << err;
    qob_object *cls = create_class("ndmp-users", 0);
    const uu_uuid class_uuid = cls->uuid;
    create_object<qus_user>(
        QOB_TYPE_USER, "backup",
        [&](qus_user *u) {
            u->class_uuid = class_uuid;
            // The salt has to be in place before the hash, which is computed from it.
            std::strcpy(u->salt, "0A1B2C3D");
            int e = 0;
            u->flags |= QUS_FLAG_PASSWORD | QUS_FLAG_NDMP;
            EXPECT_TRUE(qus__hash_password("right-pw", u->salt, u->hash, &e));
        },
        nullptr);
    // Filled by position, so the order must match the struct: root, db, temp, admin, env. The
    // first four are strings, and a swapped pair would still compile.
    inst = {root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
}

void NdmpdDevices::TearDown()
{
    // googletest calls TearDown after a failed SetUp too, when the daemon may not have been
    // started; the stop() calls below then return -1 and do nothing.
    if (HasFailure() && serviced.pid() > 0)
        std::fprintf(stderr, "kdserviced:\n%s\n", serviced_log(inst).c_str());
    // The servers end before the daemon they are routed to, and the device library is closed
    // before the base fixture.
    server.stop();
    second_server.stop();
    serviced.stop();
    unroute_admin_port();
    int err = 0;
    qde__local_teardown(&err);
    qde__term();
    Login::TearDown();
}

void NdmpdDevices::start(const std::vector<std::string> &args, const std::vector<std::string> &more)
{
    const std::string run = program.empty() ? KDNDMPD_PROGRAM : program;
    // Installed before the daemon starts: it serves the NDMP logins' tokens
    // only where it finds kdndmpd.
    ASSERT_TRUE(install_ndmpd(run, inst));
    ASSERT_TRUE(start_admin_daemon(serviced, KDSERVICED_PROGRAM, inst, &ndmp_port, serviced_args));
    // The daemon's port is known only after its start, so the servers' environment is built here.
    // With port 5123 the first two mappings end in =127_0_0_1_5123.
    const std::string p = std::to_string(serviced.port());
    std::vector<std::string> env = {std::string(kAdminPortMaps[0]) + "=127_0_0_1_" + p,
                                    std::string(kAdminPortMaps[1]) + "=127_0_0_1_" + p,
                                    std::string(kAdminPortMaps[2]) + "=0_0_0_0_0_0_0_1_" + p};
    env.insert(env.end(), more.begin(), more.end());
    // start installs run once more, which changes nothing as the link already names it.
    ASSERT_TRUE(server.start(run, inst, args, env)) << server.output();
    if (two_servers) {
        ASSERT_TRUE(second_server.start(run, inst, args, env));
    }
}

void NdmpdDevices::load_blank_tape(const char *name, uint32_t megabytes)
{
    int err = 0;
    ASSERT_TRUE(rvt__make_tape((lib_dir + "/" + name).c_str(), megabytes, 0, &err)) << err;
    // The new tape is made first, so a failure there leaves the old one loaded. The unlink must
    // succeed: the drive has to hold a tape when this is called. The old tape's own file stays in
    // the library.
    ASSERT_EQ(unlink((lib_dir + "/dte1").c_str()), 0);
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, name, &err)) << err;
}

void NdmpdDevices::login(Dma &dma, uint16_t version, bool second)
{
    // start() must have run, with two_servers set if second is, or there is no server on the port.
    ASSERT_TRUE(dma.connect(second ? second_server.port() : server.port()));
    ASSERT_EQ(dma.open(version), 0u);
    ASSERT_EQ(dma.text_auth("backup", "right-pw"), 0u) << inst.log();
    // As this system's own DMA does, the test's speaks the system's class
    // (its posts, the statistics among them, go only to a DMA that does).
    if (version >= 3) {
        void *reply = nullptr;
        ASSERT_EQ(dma.request(0x20C00381, nullptr, &reply), 0) << inst.log();
        // The reply's content is not needed, but the message is released before the test sends its
        // own requests.
        ndmpFreeMessage(dma.conn());
    }
}

std::string NdmpdDevices::wallet() const
{
    return db + "/wallet";
}

std::string NdmpdDevices::mover_log() const
{
    return exists(temp + "/kdndmpdms.log") ? read_file(temp + "/kdndmpdms.log") : std::string();
}

} // namespace kd_test
