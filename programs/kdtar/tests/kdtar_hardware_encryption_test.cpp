// A backup job that encrypts, onto a drive that enciphers in hardware and a
// tape that takes it: the real kdtar has the data service of the client
// stream the tree to kdndmpd's mover, and the drive enciphers what the
// mover writes with the key of the client's keystore that kdtar handed it.
// The tape file the virtual drive keeps holds no run of the tree's data in
// clear, the image's label and its catalog record say hardware encryption,
// and kdtar -x, which hands the drive the key the label names, restores
// the tree where it was as it was. The client is this system's own data
// service (kdndmpd, the tape host itself) or another maker's (the NDMP test
// server of "filer", which may only be backed up encrypted by the drive,
// and which never sees the key).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_bin.h"
#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdtar/tests/job_bin_file.h"
#include "core/security/network_security.h"
#include "platform/text/text.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "programs/kdtar/tests/sendable_key.h"
#include "testsupport/command_output.h"

namespace
{

using kd_test::kdtar_ended_well;

// Found in the tree's files many times over, and nowhere else.
constexpr const char *kMarker = "hw-cipher-marker:7d1c94e0b2";
// The word of a backup image record that holds its encryption state.
constexpr int kImageEncryption = 224;

class KdtarHardwareEncryption : public kd_test::KdtarNdmpInstallation,
                                public ::testing::WithParamInterface<const char *>
{
  protected:
    std::string tree, dest;

    KdtarHardwareEncryption()
    {
        drive_flags = RVD_FLAG_HW_ENCRYPT;
        tape_media = 0x4;
    }

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        // Under one top directory, restored under its own name (as a NetApp
        // data service wants it): the marker in a small file, all through a
        // file of many records, and beside random data; an empty directory
        // and a symbolic link.
        tree = work.path() + "/tree/top";
        dest = work.path() + "/dest";
        ASSERT_EQ(sh("mkdir -p " + tree + "/a/deep " + tree + "/empty " + dest +
                     " && printf '%s\\n' " + kMarker + " > " + tree +
                     "/a/note && for i in $(seq 4000); do printf '%s %d\\n' " + kMarker +
                     " $i; done > " + tree + "/a/deep/many && head -c 200000 /dev/urandom > " +
                     tree + "/a/random && ln -s note " + tree + "/a/link"),
                  0);
    }

    // A key of the client's keystore as its current key, and the job
    // operator/2 that backs up encrypted under it.
    void encrypting_job(const std::string &client_name)
    {
        ASSERT_EQ(qse__init(), QSE_VERSION);
        int err = 0;
        ASSERT_TRUE(qzn__create_and_store_key_wallet("pw", &err)) << std::hex << err;
        const qob_object *host = qob__local_find_name(QOB_TYPE_HOST, client_name.c_str());
        ASSERT_NE(host, nullptr);
        const uu_uuid client = host->uuid;
        ASSERT_TRUE(qse__local_create_keystore(&client, 0, &err)) << std::hex << err;
        qse_key key{};
        kd_test::make_sendable_key(client, &key);
        if (HasFatalFailure()) return;
        ASSERT_EQ(dvx__init(), DVX_VERSION);
        kd_test::write_encrypting_job_bin("operator/2", key);
        dvx__term();
        explicit_bzero(&key, sizeof key);
        qse__term();
    }

    // The encryption state of every backup image record in the catalog.
    std::vector<int32_t> catalog_states()
    {
        std::vector<int32_t> states;
        qdb_rhandle *h = archive_table();
        int err = 0;
        qdb_item_value any{};
        int32_t oid = 0;
        while (h != nullptr && states.size() < 64 &&
               qdb__find_object(h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &any, QDB_FIND_SCAN, &oid,
                                nullptr, &err)) {
            std::vector<unsigned char> r(QDB_ARCHIVE_LEN);
            int len = 0;
            EXPECT_TRUE(qdb__read_object(h, QDB_ARCHIVE, oid, r.data(), int(r.size()), &len, &err))
                << std::hex << err;
            int32_t state = 0;
            std::memcpy(&state, r.data() + kImageEncryption, sizeof state);
            states.push_back(state);
        }
        leave_archive_table(h);
        return states;
    }

    // Every file the virtual tape keeps, one after another.
    std::string raw_tape() const
    {
        return kd_test::command_output("cat " + lib_dir + "/T1/* 2>/dev/null");
    }
};

TEST_P(KdtarHardwareEncryption, TheDriveEnciphersTheImageAndARestoreGivesItBack)
{
    const std::string client = GetParam();
    encrypting_job(client);
    if (HasFatalFailure()) return;
    const std::string bdf = work.path() + "/hw.bdf";
    kd_test::write_file(bdf, ":" + client + "\n+" + work.path() + "/tree\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU", "-X", "job:operator/2"});
    ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
    ASSERT_NE(b.output.find("path " + work.path() + "/tree completed, status 0"), std::string::npos)
        << b.output;
    EXPECT_EQ(filer.output().find("encryptkey"), std::string::npos) << servers();

    // The label kdtar wrote is plain and says H; the image after it is
    // there, but not in clear.
    const std::string tape = raw_tape();
    ASSERT_GT(tape.size(), 65536u + 200000u) << servers();
    ASSERT_EQ(tape.compare(0, 8, "###LABEL"), 0);
    EXPECT_EQ(tape[QTAR_RECORD + QVL_LB_ENC_STATE], 'H');
    EXPECT_EQ(tape.find(kMarker), std::string::npos) << "the tree's data in clear on tape";
    EXPECT_EQ(tape.find(kd_test::read_file(tree + "/a/random").substr(100000, 64)),
              std::string::npos)
        << "the tree's data in clear on tape";
    EXPECT_EQ(tape.find("a/deep/many"), std::string::npos) << "a file name in clear on tape";
    const std::vector<int32_t> states = catalog_states();
    ASSERT_FALSE(states.empty()) << servers();
    for (int32_t state : states)
        EXPECT_EQ(state, QSE_STATE_HARDWARE);

    ASSERT_EQ(sh("cp -a " + tree + " " + dest + "/ && rm -rf " + tree), 0);
    write_rdf("hw", tree, tree);
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", client, "-X", "rdf:hw"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + dest + "/top " + tree), 0) << r.output << servers();
    EXPECT_EQ(filer.output().find("encryptkey"), std::string::npos) << servers();
}

INSTANTIATE_TEST_SUITE_P(Kdtar, KdtarHardwareEncryption, ::testing::Values("tapehost", "filer"));

} // namespace
