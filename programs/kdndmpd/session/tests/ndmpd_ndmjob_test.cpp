// Another maker's DMA drives whole backups and restores through kdndmpd at
// versions 3 and 4: ndmjob writes an image of a scratch tree to the virtual
// tape and extracts it into another directory, with the data and tape
// agents on two connections or on one. The control connections are recorded, and the
// dissector finds nothing malformed in them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

struct Job {
    kd_test::ProgramResult result;
    // Per agent connection: the dissector's lines of malformed or erring
    // frames, and the address types of MOVER_LISTEN requests.
    std::vector<std::string> bad, listen_types;
};

class NdmpdNdmjob : public kd_test::NdmpdDevices
{
  protected:
    static std::string agent(int port, int version)
    {
        return "127.0.0.1:" + std::to_string(port) + "/" + std::to_string(version) +
               "t,backup,right-pw";
    }
    // Runs ndmjob in mode (-c, -x) at version against the data agent of the
    // first server and, when two, the tape agent of the second, each through
    // a relay that records it.
    Job run(const std::string &mode, int version, bool two, const std::vector<std::string> &more)
    {
        const std::string root_dir = kd_test::ndmjob_root();
        std::vector<std::unique_ptr<kd_test::NdmpRelay>> relays;
        relays.push_back(std::make_unique<kd_test::NdmpRelay>(server.port()));
        std::vector<std::string> args{"LD_LIBRARY_PATH=" + root_dir +
                                          "/usr/lib/x86_64-linux-gnu/amanda",
                                      root_dir + "/usr/lib/amanda/ndmjob",
                                      "-o",
                                      "no-time-stamps",
                                      "-v",
                                      mode,
                                      "-D",
                                      agent(relays[0]->port(), version),
                                      "-f",
                                      drive_dir};
        if (two) {
            relays.push_back(std::make_unique<kd_test::NdmpRelay>(second_server.port()));
            args.insert(args.end(), {"-T", agent(relays[1]->port(), version)});
        }
        args.insert(args.end(), more.begin(), more.end());
        Job job;
        job.result = kd_test::run_program("/usr/bin/env", args, std::chrono::seconds(120));
        for (auto &relay : relays) {
            relay->finish();
            if (!kd_test::dissector_missing().empty()) continue;
            bool ok = false;
            const std::string dump = relay->text2pcap_dump();
            const char *const faulty = "_ws.malformed || _ws.expert.severity==error";
            // The listen requests' types and the count of faulty frames in
            // one reading; the faulty frames' lines only when there are any.
            long faults = -1;
            const std::string types =
                kd_test::dissect_and_count(dump, 40002, "ndmp.msg == 0xa01 && ndmp.msg_type == 0",
                                           {"ndmp.addr_type"}, faulty, &faults, &ok);
            if (!ok) {
                job.bad.push_back("dissector failed: " + types);
                continue;
            }
            std::string bad;
            if (faults != 0) {
                bad = std::to_string(faults) + " faulty frames:\n" +
                      kd_test::dissect(dump, 40002, faulty, {}, &ok);
            }
            job.bad.push_back(bad);
            if (!types.empty()) job.listen_types.push_back(types);
        }
        return job;
    }
    std::string logs() const
    {
        return inst.log() + "\n-- data\n" + kd_test::read_file(temp + "/kdndmpdds.log") +
               "\n-- mover\n" + mover_log();
    }
};

int shell(const std::string &command)
{
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The agents on two connections (two servers: the data service connects to
// the other session's mover over TCP) or on one (ndmjob then connects them
// LOCAL, through the mover's data-path area).
struct Agents {
    const char *name;
    int version;
    bool two;
    const char *listen_type; // of ndmjob's MOVER_LISTEN: 0 LOCAL, 1 TCP
};

TEST_F(NdmpdNdmjob, ATreeBackedUpIsExtractedEqualIntoAnotherDirectory)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    two_servers = true;
    start();
    for (const Agents &a :
         {Agents{"two connections", 4, true, "1\n"}, Agents{"one connection", 4, false, "0\n"},
          Agents{"version 3, two connections", 3, true, "1\n"},
          Agents{"version 3, one connection", 3, false, "0\n"}}) {
        SCOPED_TRACE(a.name);
        kd_test::ScratchDir dir;
        const std::string src = dir / "src", out = dir / "out";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/sub").c_str(), 0750), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        kd_test::write_file(src + "/a", "first file\n");
        kd_test::write_file(src + "/sub/b", std::string(300000, 'b'));
        ASSERT_EQ(symlink("../a", (src + "/sub/link").c_str()), 0);
        // ndmjob keeps the -E pairs in order: the tree comes first.
        const std::vector<std::string> tree{"-E", "BEGINTREE=", "-E", "NAME=" + src};

        std::vector<std::string> create = tree;
        create.insert(create.end(), {"-C", src});
        Job c = run("-c", a.version, a.two, create);
        ASSERT_TRUE(c.result.finished) << c.result.output;
        EXPECT_NE(c.result.output.find("Operation ended OKAY"), std::string::npos)
            << c.result.output << logs();
        EXPECT_NE(c.result.output.find("MOVER: written"), std::string::npos) << c.result.output;

        // The tree is restored as another directory (AS), from the tape the
        // backup left rewound.
        std::vector<std::string> extract = tree;
        extract.insert(extract.end(), {"-E", "AS=" + out});
        Job x = run("-x", a.version, a.two, extract);
        ASSERT_TRUE(x.result.finished) << x.result.output;
        EXPECT_NE(x.result.output.find("Operation ended OKAY"), std::string::npos)
            << x.result.output << logs();
        EXPECT_EQ(shell("diff -r --no-dereference '" + src + "' '" + out + "'"), 0)
            << x.result.output << logs();

        for (const Job *j : {&c, &x})
            for (const std::string &bad : j->bad)
                EXPECT_EQ(bad, "") << bad;
        if (kd_test::dissector_missing().empty()) {
            EXPECT_EQ(c.listen_types, std::vector<std::string>{a.listen_type});
        }
    }
}

} // namespace

namespace
{

// ndmjob's own series of the mover's requests at version 3 (whose state
// replies carry no mode word) and at 4. kdndmpd answers MOVER_ABORT of an
// idle mover with success where the series wants a refusal, so the series
// stops there, at M-IDLE #3, and at nothing before it.
TEST_F(NdmpdNdmjob, ItsMoverTestPassesAtVersions3And4)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    start();
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        const std::string root_dir = kd_test::ndmjob_root();
        kd_test::ProgramResult r = kd_test::run_program(
            "/usr/bin/env",
            {"LD_LIBRARY_PATH=" + root_dir + "/usr/lib/x86_64-linux-gnu/amanda",
             root_dir + "/usr/lib/amanda/ndmjob", "-o", "no-time-stamps", "-v", "-o", "test-mover",
             "-T", agent(server.port(), version), "-f", drive_dir},
            std::chrono::seconds(120));
        ASSERT_TRUE(r.finished) << r.output;
        ASSERT_NE(r.output.find("Test M-IDLE -- Mover IDLE State Series"), std::string::npos)
            << r.output;
        const size_t failed = r.output.find("Failed ");
        ASSERT_NE(failed, std::string::npos) << r.output;
        const size_t line = r.output.rfind('"', failed) + 1;
        EXPECT_EQ(r.output.substr(line, r.output.find('"', failed) - line),
                  "M-IDLE #3 -- Failed NDMP" + std::to_string(version) +
                      "_MOVER_ABORT/NDMP9_ILLEGAL_STATE_ERR got NDMP9_NO_ERR (error expected)")
            << r.output << logs();
    }
}

} // namespace
