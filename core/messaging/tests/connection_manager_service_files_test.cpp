// The test service daemon serves the configuration file requests and the
// remote log requests beside the connection manager's own: a file fetched
// and written back, the device list sent through the text-list transfer,
// and a log line written on the administrative server.
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/util/tools.h"
#include "core/testsupport/service_daemon.h"
#include "platform/logs/log_files.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace
{

class ServiceFiles : public kd_test::Installation
{
  protected:
    kd_test::HelperProcess service;
    ndaddr address{};
    cvd_cdesc host{CVD_CDESC_ADDRESS, &address, nullptr};
    int port = 0;

    bool admin_server() const override { return false; }

    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        std::string p = root;
        for (const char *part : {"/sys", "/bus", "/scsi", "/devices"})
            ASSERT_EQ(mkdir((p += part).c_str(), 0755), 0);
        for (const char *unit : {"3:0:1:0", "2:0:4:0", "3:0:2:0"}) {
            ASSERT_EQ(mkdir((p + "/" + unit).c_str(), 0755), 0);
            kd_test::write_file(p + "/" + unit + "/type",
                                std::string(unit) == "2:0:4:0" ? "8\n" : "1\n");
        }
        // The names the pass-through driver gave them.
        for (const char *d : {"/run", "/run/map"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
        kd_test::write_file(root + "/run/map/3:0:1:0", "DeviceName=kdt0\n");
        kd_test::write_file(root + "/run/map/2:0:4:0", "DeviceName=kdl0\n");
        kd_test::write_file(root + "/run/map/3:0:2:0", "DeviceName=kdt1\n");
        kd_test::HelperOptions options;
        options.env = {"KDSYSFS=" + root + "/sys", "KDRUNDIR=" + root + "/run"};
        // The daemon trusts this test with its files as it would its
        // administrative server.
        ASSERT_TRUE(service.start(kd_test::kServiceDaemon,
                                  {"admin", "print", "ports", "credentials", "trust-all"},
                                  options));
        ASSERT_TRUE(service.wait_ready());
        port = kd_test::service_daemon_port(service);
        int err = 0;
        nd__init_loopback(&address, ND_FAMILY_INET);
        nd__set_port_number(&address, port, &err);
        cvd__force_nonlocal_ref(1); // the loopback daemon stands for another host
    }
    void TearDown() override
    {
        qtl__term();
        Installation::TearDown();
    }
};

TEST_F(ServiceFiles, FilesAndDevicesOfAnotherHost)
{
    std::string text(5000, 'x');
    kd_test::write_file(class_file("media"), text);
    cvcf_cached_file *f = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__cache_file(&host, CVCF_NK_POLICY_CLASS, "media", &f, &err))
        << std::hex << err << service.output();
    EXPECT_EQ(std::string(f->data, static_cast<size_t>(f->length)), text);
    ASSERT_TRUE(cvcf__replace_text(f, "short\n", 6, &err));
    ASSERT_TRUE(cvcf__update(f, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(class_file("media")), "short\n");

    tx_text_list *list = nullptr;
    ASSERT_TRUE(cvcf__enum_phys_devices(&host, CVCF_ENUM_CHANGERS | CVCF_ENUM_TAPES, &list, &err))
        << std::hex << err << service.output();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    EXPECT_STREQ(list->entries[0], "//./kdl0");
    EXPECT_STREQ(list->entries[1], "//./kdt0");
    EXPECT_STREQ(list->entries[2], "//./kdt1");
    tx__free_text_list(&list);
    std::string out = service.output();
    EXPECT_NE(out.find("CVCF__ENUM_DEV_REQ_MT 20 0\n"), std::string::npos) << out;
}

TEST_F(ServiceFiles, ALogLineArrivesInTheAdministrativeServersFile)
{
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    uu__from_string(&id.admin, "22222222-2222-2222-2222-222222222222", &err);
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    cvu__register_host_id(nullptr, &err);
    ASSERT_TRUE(cvu__register_host_id(&id, &err));
    tx__free_text_list(&id.admin_ips);
    cvd__force_nonlocal_ref(0);
    ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                   CVD_PORT_KEEP, &err));
    int log = -1;
    ASSERT_TRUE(qtl__log_open(CVCF_NK_LOG, "jobs", &log, &err)) << std::hex << err;
    ASSERT_TRUE(log__write(log, 0, 0, LOG_OPT_ALWAYS | LOG_OPT_RAW, 0, "line one\n"));
    ASSERT_TRUE(qtl__log_close(log, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(admin + "/log/jobs"), "line one\n");
    std::string out = service.output();
    EXPECT_NE(out.find("QTL__LOG_WRITE_REQ_MT 26 0\n"), std::string::npos) << out;
}

} // namespace
