// The encrypted flag of a backup image record, set in the catalog that the
// real service daemon serves as the administrative server, to this process
// as one of its host's programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/testsupport/catalog_installation.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs one catalog record through a round trip: write it, have kdtar's own code mark it encrypted,
// read it back and compare the flag word. SetUp lays out an installation in a scratch directory,
// gives this process a fixed host id, starts the daemon over that directory and only then
// connects, leaving the table handle in h. The test and flags_of() share that handle, so they see
// what the daemon serves.
class ImageRecords : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string admin = kd_test::make_catalog_installation(root.path());
        for (const std::string &d : {admin + "/config", admin + "/config/default"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        cvcf__init();
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        int err = 0;
        cvu_host_id id{};
        uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
        id.admin = id.host;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err));
        daemon.start(root.path());
        // A fatal assertion inside start() returns only from start(), so without this check SetUp
        // would go on to connect to a daemon that never came up.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &h, &err));
    }
    void TearDown() override
    {
        int err = 0;
        // TearDown also runs after a failed SetUp, when h may still be null. The disconnect comes
        // first, while the daemon is still there to answer it.
        if (h) qdb__disconnect_db_host(h, &err);
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        daemon.stop();
        qdb__term();
        cvu__register_host_id(nullptr, &err);
        cvcf__term();
    }

    int32_t flags_of(int32_t oid)
    {
        std::vector<unsigned char> r(QDB_ARCHIVE_LEN);
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(h, QDB_ARCHIVE, oid, r.data(), QDB_ARCHIVE_LEN, &len, &err));
        int32_t flags = 0;
        std::memcpy(&flags, r.data() + QDB_ARC_FLAGS, 4);
        return flags;
    }

    kd_test::ScratchDir root;
    kd_test::CatalogServiceDaemon daemon;
    qdb_rhandle *h = nullptr;
};

TEST_F(ImageRecords, TheEncryptedFlagJoinsTheImagesOtherFlags)
{
    std::vector<unsigned char> r(QDB_ARCHIVE_LEN);
    // Starting with another flag already set shows whether marking adds its bit or overwrites the
    // word.
    int32_t flags = QDB__LAST_SECT_AF;
    std::memcpy(r.data() + QDB_ARC_FLAGS, &flags, 4);
    int err = 0;
    ASSERT_TRUE(qdb__write_object(h, QDB_ARCHIVE, r.data(), QDB_ARCHIVE_LEN, &err))
        << std::hex << err << daemon.log();
    int32_t oid = 0;
    // The write stores the new record's object id in the buffer's first four bytes, which were
    // zero before.
    std::memcpy(&oid, r.data(), 4);
    ASSERT_NE(oid, 0);
    ASSERT_TRUE(qtar__mark_image_encrypted(oid));
    EXPECT_EQ(flags_of(oid), QDB__LAST_SECT_AF | QDB__QMTENCRYPTED_AF);
    EXPECT_FALSE(qtar__mark_image_encrypted(oid + 1000));
}

} // namespace
