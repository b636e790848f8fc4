// The library commands' tests: this process is the administrative server of
// an installation in a scratch directory with a virtual library of 20 slots
// and 5 import/export elements and its drive vdrive1, served by the test
// robot daemon; one test service daemon serves reservations and starts
// programs (INV, traced, so its output holds every command line), another
// serves the catalog. A test names what the slots hold before the robot
// daemon starts (the virtual library's state lines, "in se<slot - 1>:
// ..."); barcoded cartridges get their tape files.
#ifndef KD_CORE_MEDIA_TESTS_LIBRARY_COMMANDS_FIXTURE_H
#define KD_CORE_MEDIA_TESTS_LIBRARY_COMMANDS_FIXTURE_H

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/media/device_manager.h"
#include "core/media/internal/library_client_internal.h"
#include "core/media/tests/support/robot_setup.h"
#include "core/media/library_commands.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/tools.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

namespace kd_test
{

// Lines the manual dialogue reads, one per read; an empty deque reads as
// a failed read.
inline std::deque<std::string> &typed_lines()
{
    static std::deque<std::string> lines;
    return lines;
}

inline int read_typed_line(int, char *buf, int size)
{
    if (typed_lines().empty()) return -1;
    std::snprintf(buf, size_t(size), "%s", typed_lines().front().c_str());
    typed_lines().pop_front();
    return int(std::strlen(buf));
}

class LibraryCommands : public VirtualDevices
{
  protected:
    static constexpr const char *kProgramsAdminIp = "127.0.0.2";
    static constexpr const char *kProgramsAdminMap = "127_0_0_2";

    void SetUp() override
    {
        VirtualDevices::SetUp();
        register_host(true, "127.0.0.1");
        int e = 0;
        // The programs the service daemon starts (kdtar) read this host's
        // identity from its file; they reach the administrative server's
        // daemon (the catalog one below) at an address of its own.
        const cvu_host_id *id = nullptr;
        ASSERT_TRUE(cvu__get_host_id(&id, &e)) << e;
        cvu_host_id programs = *id;
        programs.admin_ips = nullptr;
        ASSERT_TRUE(tx__add_to_text_list(&programs.admin_ips, kProgramsAdminIp, 0, &e));
        int written = cvcf__local_write_host_id(&programs, &e);
        tx__free_text_list(&programs.admin_ips);
        ASSERT_TRUE(written) << std::hex << e;
        ASSERT_TRUE(cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &e)) << e;
        kd_test::write_test_robot_table(root);
        // A load waits for the drive to read the beginning of tape (field 14).
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                   zeros(8) + " 6" + zeros(4) + " 1" + zeros(19) +
                                                   "\n");
        int err = 0;
        library->n_iees = 5;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &library->header, nullptr, &err)) << err;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        kd_test::create_self_host(host);
        drive = make_device("vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/vdrive1", library,
                            1, [](qde_device *d) { d->in_service = 1; });
        ASSERT_EQ(mkdir((root + "/bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(kdtar_program().c_str(), (root + "/bin/kdtar").c_str()), 0);

        std::vector<std::string> catalog_words{"catalog", "admin", "catalog-rights=4"};
        if (kdtar_program() != kNoKdtar) {
            // kdtar reaches the administrative server over SSL as this host,
            // for the objects too.
            certified();
            if (HasFatalFailure()) return;
            for (const char *w : {"qsd", "login", "objects"})
                catalog_words.push_back(w);
            catalog_words.push_back("wallet=" + certs.wallet_dir(kThisHost));
        }
        ASSERT_TRUE(catalog.start(kServiceDaemon, catalog_words));
        ASSERT_TRUE(catalog.wait_ready()) << catalog.output();
        int catalog_port = service_daemon_port(catalog);
        ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                       catalog_port, CVD_PORT_KEEP, &err));
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
        before_robot();
        if (HasFatalFailure()) return;

        char path[CS_PATH_MAX], rel[128];
        cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
        state_file = path;
        write_admin(state_file, slots());

        kd_test::RobotIds ids;
        kd_test::robot_ids(library->header.uuid, &ids);
        if (HasFatalFailure()) return;
        std::vector<std::string> service_words{"qsd", "rights=0", "trust-all", "trace"};
        HelperOptions service_options;
        if (kdtar_program() != kNoKdtar) {
            // kdtar takes the service daemon that starts it for its host's,
            // and reaches the administrative server at an address of its own.
            service_words.push_back("map-self");
            service_options.env.push_back(std::string("TBR_MAP_") + kProgramsAdminMap + "_" +
                                          std::to_string(CVD_SERVICE_DAEMON_PORT) + "=127_0_0_1_" +
                                          std::to_string(catalog_port));
        }
        ASSERT_TRUE(service.start(kServiceDaemon, service_words, service_options));
        ASSERT_TRUE(service.wait_ready());
        int sd_port = service_daemon_port(service);
        ASSERT_EQ(rlm__init(), RLM_VERSION);
        // A user who manages devices: kdtar runs in the operator group.
        ASSERT_TRUE(qtl__set_rights(QCL_RIGHT_MANAGEDEVS, 0, &err)) << err;
        ASSERT_TRUE(pr__register_component(51, &err));
        kd_test::connect_shared_service_conn(sd_port);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                       sd_port, CVD_PORT_KEEP, &err));
        int port = 0;
        kd_test::start_test_robot(robot,
                                  {std::to_string(sd_port), ids.library, ids.self, ids.admin,
                                   "catalog=" + std::to_string(catalog_port), "trace"},
                                  &port);
        if (HasFatalFailure()) return;
        kd_test::register_robot_port(port);
        if (HasFatalFailure()) return;
        // The programs the service daemon starts ask it for the robot's port.
        register_service_daemon_port(20, library->header.name, port);
        if (HasFatalFailure()) return;
        kd::qlm::set_pass_timing(50, 750);
        static const tio__callbacks terminal{capture_terminal_line, read_typed_line};
        captured_terminal().clear();
        typed_lines().clear();
        tio__set_callback(&terminal);
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        int err = 0;
        for (int i = 0; i < QLM_HANDLES; ++i)
            if (kd::qlm::state() != nullptr && kd::qlm::state()->slots[i] != nullptr)
                qlm__close(i, &err);
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        rlm__term(&err);
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        if (HasFailure())
            std::fprintf(stderr, "terminal:\n%s\nrobot:\n%s\n", captured_terminal().c_str(),
                         robot.output().c_str());
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }

    // The virtual library's state lines when the robot daemon starts.
    virtual std::string slots() const { return ""; }
    virtual void before_robot() {}
    // Enters a daemon's port into the service daemon's registry.
    static void register_service_daemon_port(int component, const char *qualifier, int port)
    {
        char body[64] = {};
        std::snprintf(body, sizeof body, "%d:%s=%d", component, qualifier, port);
        cvd_bhandle *h = cvu__get_shared_conn_int();
        ASSERT_NE(h, nullptr);
        ns_header request{kServiceDaemonTestModule,
                          kServiceDaemonRegisterMessage,
                          0,
                          uint32_t(NS_HEADER_SIZE + sizeof body),
                          0,
                          {}};
        int err = 0;
        ASSERT_TRUE(cvd__sar(h->conn, &request, body, &err)) << std::hex << err;
        int code = 0;
        ASSERT_FALSE(cvd__error_response(h->conn, &code) && code != 0) << std::hex << code;
    }

    // What bin/kdtar is.
    virtual std::string kdtar_program() const { return kNoKdtar; }
    static constexpr const char *kNoKdtar = "/bin/true";
    static constexpr const char *kThisHost = "11111111-1111-1111-1111-111111111111";

    // This host's certificate and identity wallet, and the domain's (empty)
    // revocation list, where the installation's programs find them.
    void certified()
    {
        ASSERT_TRUE(certs.make(certs_dir.path()));
        ASSERT_TRUE(certs.host(kThisHost));
        const std::string at = certs_dir.path(), wallet = Installation::db + "/wallet";
        ASSERT_EQ(std::system(("cd '" + at +
                               "' && openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile "
                               "root.key -out root.crl >/dev/null 2>&1 && mkdir -p '" +
                               wallet + "' && cp -r '" + certs.wallet_dir(kThisHost) + "'/. '" +
                               wallet + "/' && cp root.crl '" + wallet + "/crl.txt'")
                                  .c_str()),
                  0);
    }
    ScratchDir certs_dir;
    HostCertificates certs;

    // A barcoded cartridge in slot, with its tape file.
    std::string cartridge(int slot, const std::string &barcode) const
    {
        int err = 0;
        EXPECT_TRUE(rvt__make_tape((lib_dir + "/" + barcode).c_str(), 8, 0, &err)) << err;
        return "in se" + std::to_string(slot - 1) + ": barcode " + barcode + "\n";
    }

    int open_drive_session()
    {
        int err = 0;
        int index = qlm__open(nullptr, drive, nullptr, &err);
        EXPECT_GE(index, 0) << std::hex << err << "\n" << robot.output();
        return index;
    }
    int open_library_session()
    {
        int err = 0;
        int index = qlm__open(library, nullptr, nullptr, &err);
        EXPECT_GE(index, 0) << std::hex << err << "\n" << robot.output();
        return index;
    }

    // The library manager's state of slot (1-based) as the daemon keeps it.
    lm_element_state slot_state(int index, int slot)
    {
        lm_element_state *states = nullptr;
        int n = 0, err = 0;
        uint32_t counts[5] = {};
        lm_element_state s{};
        EXPECT_TRUE(qlm__inq_inventory(index, &states, &n, counts, &err)) << std::hex << err;
        int at = int(counts[LM_MTE]) + slot - 1;
        if (states != nullptr && at < n) s = states[at];
        mm__free("QLMinv", states);
        return s;
    }
    bool slot_full(int index, int slot)
    {
        lm_element_state s = slot_state(index, slot);
        return (s.flags & LM_ES_VALID) && !(s.flags & LM_ES_VACANT);
    }
    lm_element_state port_state(int index, int port)
    {
        lm_element_state *states = nullptr;
        int n = 0, err = 0;
        uint32_t counts[5] = {};
        lm_element_state s{};
        EXPECT_TRUE(qlm__inq_inventory(index, &states, &n, counts, &err)) << std::hex << err;
        int at = int(counts[LM_MTE] + counts[LM_SE]) + port - 1;
        if (states != nullptr && at < n) s = states[at];
        mm__free("QLMinv", states);
        return s;
    }

    // The command lines the service daemon started kdtar with.
    std::vector<std::string> kdtar_lines()
    {
        std::vector<std::string> lines;
        std::string out = service.output();
        for (size_t at = 0; (at = out.find("CVDi: cmd: ", at)) != std::string::npos;) {
            at += 11;
            size_t nl = out.find('\n', at);
            lines.push_back(out.substr(at, nl - at));
        }
        return lines;
    }

    static std::string terminal() { return captured_terminal(); }

    qde_device *drive = nullptr;
    std::string state_file;
    qdb_rhandle *db = nullptr;
    HelperProcess service, catalog, robot;
};

} // namespace kd_test

#endif
