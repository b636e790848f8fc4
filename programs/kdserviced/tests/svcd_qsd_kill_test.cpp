// What a certificate-proven peer changes through the service-daemon
// requests and has acknowledged is on disk: a SIGKILL right after the
// acknowledgement loses none of it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace
{

class KdservicedQsdKill : public kd_test::ServicedProvenFixture
{
};

bool lists(const tx_text_list *l, const char *text)
{
    for (int i = 0; l != nullptr && i < l->count; ++i)
        if (std::strcmp(l->entries[i], text) == 0) return true;
    return false;
}

TEST_F(KdservicedQsdKill, AcknowledgedChangesOutliveAKill)
{
    start_proven();
    int err = 0;
    // Backup dates of this host: two backups recorded, the second deleted.
    ASSERT_TRUE(qsd__update_bdfile(&host, "/data", 1, 1000, "t-1", &err)) << std::hex << err
                                                                          << log();
    ASSERT_TRUE(qsd__update_bdfile(&host, "/data", 2, 2000, "t-2", &err)) << std::hex << err;
    ASSERT_TRUE(qsd__delete_from_bdfile(&host, "/data", 2, 2000, &err)) << std::hex << err;
    // This host's identity with one more address of its administrative
    // server.
    cvu_host_id id{};
    ASSERT_TRUE(qsd__get_host_id(shared, &id, &err)) << std::hex << err;
    tx__add_to_text_list(&id.admin_ips, "127.0.0.9", 0, &err);
    EXPECT_TRUE(qsd__set_host_id(shared, &id, &err)) << std::hex << err << log();
    cvu__free_host_id_contents(&id);
    disconnect();
    daemon.kill_hard();

    cvu_host_id kept{};
    ASSERT_TRUE(cvcf__local_read_host_id(&kept, &err)) << std::hex << err;
    EXPECT_TRUE(lists(kept.admin_ips, "127.0.0.9"));
    EXPECT_TRUE(lists(kept.admin_ips, "127.0.0.1"));
    cvu__free_host_id_contents(&kept);
    ASSERT_TRUE(daemon.restart()) << log();
    connect_proven();
    int32_t time = 0;
    char token[QSD_BDFILE_TOKEN_SIZE] = "";
    ASSERT_TRUE(qsd__lookup_bdfile(&host, "/data", 3, &time, token, sizeof token, &err))
        << std::hex << err << log();
    EXPECT_EQ(time, 1000);
    EXPECT_STREQ(token, "t-1");
}

// Index imports acknowledged and kdixd's reports taken are in the queue's
// state file: after a SIGKILL the queue holds both hosts' requests, the
// reported one with its state, and the kdixd started for this host's
// import (the stand-in, installed meanwhile) finds the host's index files.
TEST_F(KdservicedQsdKill, AcknowledgedIndexUpdatesOutliveAKill)
{
    // The stand-in serves plain connections only.
    plain_security();
    start_proven({"-d"}, {standin_env()});
    uu_uuid member{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&member, kMember, &err));
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err << log();
    ASSERT_TRUE(qsd__import_qix(shared, &member, &err)) << std::hex << err << log();
    ASSERT_TRUE(qsd__set_qix_state(shared, &member, 2, 28, 1, &err)) << std::hex << err << log();
    disconnect();
    daemon.kill_hard();

    install_standin("kdixd");
    install_notifier(KDNOTIFY_PROGRAM);
    kd_test::write_file(dir / "kdixd.serve", "");
    kd_test::write_file(dir / "kdixd.find", inst.admin + "/history/host/%q/index");
    std::filesystem::create_directories(inst.admin + "/history/host/admin/index");
    ASSERT_TRUE(daemon.restart()) << log();
    ASSERT_TRUE(wait_for([&] { return kd_test::read_file(dir / "kdixd-admin.found") == "found\n"; }))
        << log();
    connect_proven();
    // The member's request is there to take another report; the file,
    // written afresh from the queue, holds both.
    EXPECT_TRUE(qsd__set_qix_state(shared, &member, 2, 5, 3, &err)) << std::hex << err << log();
    const std::string file = kd_test::read_file(inst.temp + "/kdserviced.qix");
    char host_text[UU_STRING_SIZE] = "";
    uu__to_string(&host, host_text);
    EXPECT_NE(file.find(std::string("1 1 0 0 0 0 ") + host_text), std::string::npos) << file;
    EXPECT_NE(file.find(std::string(" 5 3 ") + kMember), std::string::npos) << file;
}

} // namespace
