// Start-up of the real program: the rock file against a second instance,
// the fatal start-up stops, and a start after a SIGKILL.
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "testsupport/outside_program.h"
#include "testsupport/taken_ports.h"

namespace
{

using kd_test::ProgramResult;

// A datagram socket standing in for the system logger.
class SyslogSink
{
  public:
    // Binding in the constructor lets records queue in the socket while the program runs, so no
    // reader thread is needed.
    explicit SyslogSink(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~SyslogSink() { close(fd_); }
    // Every record that came, joined by line feeds.
    std::string records()
    {
        std::string all;
        char buf[4096];
        pollfd p{fd_, POLLIN, 0};
        // A zero time-out takes only what is already queued. Call this after the program has
        // ended; each call also empties the queue, so a later call returns newer records only.
        while (poll(&p, 1, 0) == 1) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            all.append(buf, static_cast<size_t>(n)).push_back('\n');
        }
        return all;
    }
    std::string env() const { return "KDSYSLOG_SOCKET=" + path_; }

  private:
    std::string path_;
    int fd_ = -1;
};

// Runs further copies of the program against the installation that the base fixture set up. They
// get their own port, so that a refusal comes from the rock file and not from a port already in
// use.
class KdservicedStart : public kd_test::ServicedFixture
{
  protected:
    // The program run to its end in the installation, with another port.
    ProgramResult second(std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        // The caller's options end up between these: {"-s"} becomes -f -s -p and the port.
        args.insert(args.begin(), "-f");
        args.push_back("-p");
        args.push_back(std::to_string(other_port));
        std::vector<std::string> all = inst.env;
        // Extra settings go last, because env lets a later assignment of the same name win.
        all.insert(all.end(), env.begin(), env.end());
        std::string cmd = "env";
        // Single quotes keep spaces intact for the shell; no setting or argument may contain a
        // single quote itself.
        for (const std::string &e : all)
            cmd += " '" + e + "'";
        cmd += std::string(" '") + KDSERVICED_PROGRAM + "'";
        for (const std::string &a : args)
            cmd += " '" + a + "'";
        return kd_test::run_program("/bin/sh", {"-c", cmd});
    }
    void SetUp() override
    {
        ServicedFixture::SetUp();
        other_port = taken.take(1);
        // The port was taken only to learn a free number; it has to be released before the program
        // can bind it.
        taken.release_last();
    }
    kd_test::TakenPorts taken;
    int other_port = 0;
};

int exit_status(const ProgramResult &r)
{
    // A run that did not finish or died from a signal gives -1, which matches none of the expected
    // codes.
    return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST_F(KdservicedStart, ASecondInstanceNamesTheFirst)
{
    start();
    // To a pipe: the running instance's interfaces in their encoded form.
    ProgramResult r = second({});
    EXPECT_EQ(exit_status(r), 5) << r.output;
    // The port must be the first instance's, not the one passed to the second.
    EXPECT_NE(r.output.find("]:" + std::to_string(daemon.port())), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("already running"), std::string::npos);
    r = second({"-s"});
    EXPECT_EQ(exit_status(r), 5);
    EXPECT_EQ(r.output, "");
    // On a terminal: who runs where.
    std::string cmd = "env";
    for (const std::string &e : inst.env)
        cmd += " '" + e + "'";
    cmd += std::string(" '") + KDSERVICED_PROGRAM + "' -f -p " + std::to_string(other_port);
    // script runs the command on a pseudo-terminal, and its -e hands back the command's own exit
    // status: 1 here, against 5 when the output is a pipe.
    r = kd_test::run_program("/usr/bin/script", {"-qec", cmd, "/dev/null"});
    EXPECT_EQ(exit_status(r), 1) << r.output;
    char host[128] = "";
    // One byte less than the zero-filled buffer, so the name stays terminated even when it is cut.
    gethostname(host, sizeof host - 1);
    std::string says = std::string("KDN services daemon already running on ") + host + " in pid " +
                       std::to_string(daemon.pid()) + ", listening on --";
    EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" port " + std::to_string(daemon.port())), std::string::npos)
        << r.output;
    // The first one still serves.
    kd_test::RawPeer p;
    EXPECT_TRUE(greet(&p));
}

TEST_F(KdservicedStart, FatalStopsReachTheSystemLog)
{
    SyslogSink sink(dir / "syslog");
    // A temp directory too long for the rock file's name (the platform's
    // directory check, which comes first, stops at 260 characters already).
    std::string longer = inst.temp;
    // Adds components of at most 200 characters, below the usual 255-byte limit for one name, and
    // trims the last to land on 1009. From a length of 50 the steps are 251, 452, 653, 854, then a
    // slash and 154 letters.
    while (longer.size() < 1009)
        longer += "/" + std::string(std::min<size_t>(200, 1009 - longer.size() - 1), 'd');
    ASSERT_EQ(longer.size(), 1009u);
    std::string config = kd_test::read_file(inst.db + "/kdconfig.txt");
    // Everything from the temp dir line onward is replaced; the full text stays in config and is
    // written back before the next case, which needs the normal temp directory.
    kd_test::write_file(inst.db + "/kdconfig.txt", config.substr(0, config.find("temp dir:")) +
                                                       "temp dir:                    " + longer +
                                                       "\n");
    ProgramResult r = second({}, {sink.env()});
    EXPECT_EQ(exit_status(r), 1) << r.output;
    std::string records = sink.records();
    EXPECT_NE(records.find("pathname too long"), std::string::npos) << records;
    kd_test::write_file(inst.db + "/kdconfig.txt", config);

    kd_test::write_file(inst.temp + "/boot_req", "");
    r = second({}, {sink.env()});
    EXPECT_EQ(exit_status(r), 1) << r.output;
    EXPECT_NE(sink.records().find("Please reboot before starting the Keldrin service."),
              std::string::npos);
    EXPECT_NE(log().find("Please reboot before starting the Keldrin service."), std::string::npos);
    // The stop removed the rock file it had taken.
    EXPECT_FALSE(kd_test::exists(inst.temp + "/kdserviced.lck"));
    struct stat st {
    };
    ASSERT_EQ(stat((inst.temp + "/kdserviced.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KdservicedStart, AfterSigkillTheNextStartTakesRockFileAndPort)
{
    start();
    daemon.kill_hard();
    // A killed daemon cannot clean up, so the file left here is what the restart has to cope with.
    EXPECT_TRUE(kd_test::exists(inst.temp + "/kdserviced.lck"));
    auto t = std::chrono::steady_clock::now();
    ASSERT_TRUE(daemon.restart()) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(10));
    kd_test::RawPeer p;
    EXPECT_TRUE(greet(&p));
    EXPECT_EQ(WEXITSTATUS(daemon.stop()), 0);
    // An orderly stop, unlike the kill, removes the file.
    EXPECT_FALSE(kd_test::exists(inst.temp + "/kdserviced.lck"));
}

} // namespace
