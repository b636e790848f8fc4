// A backup by the real program: kdtar -g with a backup description naming
// an NDMP host, whose data service (the NDMP test server) streams a real
// tree to the mover of kdndmpd in front of a virtual tape drive; the real
// kdserviced is the administrative server with the catalog. What
// reaches the tape is read back through the device layer and handed to GNU
// tar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "programs/kdtar/tests/backup_program_fixture.h"

namespace
{

using kd_test::KdtarBackup;

TEST_F(KdtarBackup, ATreeOfAnNdmpHostGoesToTapeAsGnuTarReadsIt)
{
    logged_in_user();
    start_filer(true);
    start_daemon();
    // No index: the daemon has no index-update queue yet for the import
    // that follows one.
    kd_test::ProgramResult r = backup({"-v", "-SG", "-SU"});
    ASSERT_TRUE(r.finished) << r.output << "\nndmp:\n" << ndmpd.log();
    // The session succeeded, without a warning: the scheduler took its
    // progress and the daemon keeps the image's EDCF.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << r.output << "\nndmp:\n"
        << ndmpd.log() << "\ndaemon:\n"
        << kd_test::serviced_log(installation());
    EXPECT_NE(r.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Backup started on "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Backup complete on "), std::string::npos) << r.output;
    EXPECT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u);

    // The data service connects to the mover, then starts.
    const std::string data = data_server.output();
    EXPECT_NE(data.find("data connect"), std::string::npos) << data;
    EXPECT_LT(data.find("data connect"), data.find("data backup dump of")) << data;

    // On the wire to the drive's server: NDMP version 4, the mover's window
    // before it listens.
    relay->finish();
    const std::string no_dissector = kd_test::dissector_missing();
    if (!no_dissector.empty() && std::getenv("CI") != nullptr) ADD_FAILURE() << no_dissector;
    if (no_dissector.empty()) {
        bool ok = false;
        std::string wire = kd_test::dissect(relay->text2pcap_dump(), 40002, "ndmp",
                                            {"ndmp.msg", "ndmp.version"}, &ok);
        ASSERT_TRUE(ok) << wire;
        std::transform(wire.begin(), wire.end(), wire.begin(), ::tolower);
        EXPECT_NE(wire.find("0x00000900\t4\n"), std::string::npos) << wire;
        const size_t set_window = wire.find("0x00000a05"), listen = wire.find("0x00000a01");
        ASSERT_NE(set_window, std::string::npos) << wire;
        EXPECT_LT(set_window, listen) << wire;
    }

    // GNU tar lists the label, the version stamp and the pad before the
    // stream's members, and extracts the tree.
    const std::string image = work.path() + "/image";
    {
        std::ofstream f(image, std::ios::binary);
        f << first_tape_file(65536);
    }
    std::string listing;
    EXPECT_EQ(shell("tar -tvf " + image, &listing), 0) << listing;
    const size_t label = listing.find("###LABEL"), stamp = listing.find("###VERSION-STAMP");
    const size_t pad = listing.find("###PAD"), member = listing.find("sub/b.bin");
    ASSERT_NE(label, std::string::npos) << listing;
    EXPECT_LT(label, stamp) << listing;
    EXPECT_LT(stamp, pad) << listing;
    EXPECT_LT(pad, member) << listing;
    // After the stream's end the same tape file holds the EDCF entry, whose
    // text names the tree.
    std::string members;
    EXPECT_EQ(shell("tar -t -i -f " + image, &members), 0) << members;
    const size_t edcf = members.find("###EDCF-");
    ASSERT_NE(edcf, std::string::npos) << members;
    const std::string edcf_name = members.substr(edcf, members.find('\n', edcf) - edcf);
    std::string edcf_text;
    EXPECT_EQ(shell("tar -x -i -O -f " + image + " '" + edcf_name + "'", &edcf_text), 0);
    EXPECT_NE(edcf_text.find("\ni" + tree + "\n"), std::string::npos) << edcf_text;
    const std::string x = work.path() + "/x";
    std::string said;
    ASSERT_EQ(shell("mkdir " + x + " && tar -xf " + image + " -C " + x + " && rm -f " + x +
                        "/###* && diff -r " + tree + " " + x,
                    &said),
              0)
        << said;
}

// A second image goes after the first; a tag given for it is ignored and
// the volume keeps the one its first image gave it.
TEST_F(KdtarBackup, AnAppendedImageKeepsTheVolumesTag)
{
    logged_in_user();
    start_filer();
    start_daemon();
    const struct {
        std::vector<std::string> args;
        const char *file;
    } runs[] = {
        {{"-Xtag:FIRST"}, "File number:        1"},
        {{"-F", "end", "-Xtag:SECOND"}, "File number:        2"},
    };
    std::string second;
    for (const auto &run : runs) {
        std::vector<std::string> args = {"-v", "-SG", "-SU"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        kd_test::ProgramResult r = backup(args);
        ASSERT_TRUE(r.finished) << r.output;
        EXPECT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u)
            << r.output;
        EXPECT_NE(r.output.find(run.file), std::string::npos) << r.output;
        second = r.output;
    }
    EXPECT_NE(second.find("a volume tag specification is invalid except when writing file 1; "
                          "ignoring it."),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("FIRST"), std::string::npos) << second;
    EXPECT_EQ(second.find("SECOND\n"), std::string::npos) << second;
}

// What ends a backup before the drive is opened.
TEST_F(KdtarBackup, RefusalsBeforeTheDriveOpens)
{
    logged_in_user();
    start_filer();
    start_daemon();
    const std::string owner32(32, 'o');
    const struct {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"-n", owner32}, 1, "owner IDs must be 31 characters or fewer"},
        {{"-Sz"}, 1, "a labeled volume is required when backing up NDMP data"},
        {{"-X", "restart"}, 37, "restart is not possible without job data."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("-SG");
        kd_test::ProgramResult r = backup(args);
        ASSERT_TRUE(r.finished) << r.output;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status)
            << "wait status " << r.status << "\n"
            << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
    // None of them reached the tape service (the tape host starts it at the
    // first tape or mover request), and the tape is as it was.
    EXPECT_EQ(ndmpd.log().find("started mover service"), std::string::npos) << ndmpd.log();
    EXPECT_EQ(tape_files(), blank_tape);
}

} // namespace
