// Connections to the NDMP port that never log in, by the hundred, beside a
// real backup whose kdtar reaches its mover through the same listener: the
// service daemon starts a kdndmpd for no more of them than its cap allows
// (the defaults: 16 at once, 4 from one address), refuses the rest at
// accept, and the backup gets its session all the same.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_domain.h"

namespace
{

class LiveNdmpCap : public kd_test::LiveDomain
{
  protected:
    void TearDown() override
    {
        for (int fd : idle)
            close(fd);
        idle.clear();
        LiveDomain::TearDown();
    }

    // A TCP connection to the NDMP port from the loopback address source
    // that never says a word; -1 when it cannot be made.
    int idle_connection(const char *source) const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ndmp_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }

    // Lines of the service daemon's log that hold every one of words.
    int log_lines(const std::vector<std::string> &words) const
    {
        const std::string log = serviced_log();
        int n = 0;
        for (size_t at = 0; at < log.size();) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            bool all = true;
            for (const std::string &w : words)
                all = all && line.find(w) != std::string::npos;
            n += all ? 1 : 0;
            at = end + 1;
        }
        return n;
    }
    // kdndmpd processes the daemon started (its log names the peer by
    // host name, so these count for every source).
    int started() const { return log_lines({"NDMP daemon started in pid "}); }
    int refused_from(const std::string &source) const
    {
        return log_lines({"NDMP connection from " + source + " refused: "});
    }

    std::vector<int> idle;
};

TEST_F(LiveNdmpCap, TwoHundredIdleConnectionsStartNoMoreThanTheCapBesideABackup)
{
    constexpr int kIdle = 200;
    constexpr int kPerAddressCap = 4;
    constexpr int kCap = 16;
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    // The backup's kdtar waits at its start while the idle connections come.
    hold("kdtar");
    const std::string id = backup_go();
    ASSERT_FALSE(id.empty());
    ASSERT_GT(wait_held("kdtar"), 0) << logs();
    const int started_before = started();
    const int ended_before = log_lines({"ended before a login"});

    std::vector<int> made(sources.size(), 0);
    for (int i = 0; i < kIdle; ++i) {
        const size_t from = i % sources.size();
        const int fd = idle_connection(sources[from].c_str());
        ASSERT_GE(fd, 0) << sources[from] << " " << i;
        idle.push_back(fd);
        ++made[from];
    }
    // Every connection is either started or refused.
    const auto accepted = [&] {
        int n = started() - started_before;
        for (const std::string &s : sources)
            n += refused_from(s);
        return n;
    };
    ASSERT_TRUE(kd_test::until_files_change({inst.temp}, [&] { return accepted() == kIdle; },
                                            std::chrono::seconds(60)))
        << accepted() << logs();
    const int idle_started = started() - started_before;
    EXPECT_LE(idle_started, kCap);
    EXPECT_EQ(idle_started, kPerAddressCap * static_cast<int>(sources.size())) << logs();
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(made[i] - refused_from(sources[i]), kPerAddressCap) << sources[i] << logs();

    // kdtar reaches its mover through the same listener while the started
    // ones still wait for their login, and the backup succeeds.
    release("kdtar");
    std::string state;
    ASSERT_TRUE(wait_job_end(id, &state)) << logs();
    EXPECT_EQ(state, "succeeded") << logs();
    EXPECT_GE(log_lines({"NDMP connection from ", " logged in"}), 1) << logs();

    for (int fd : idle)
        close(fd);
    idle.clear();
    ASSERT_TRUE(kd_test::until_files_change(
        {inst.temp},
        [&] { return log_lines({"ended before a login"}) - ended_before == idle_started; },
        std::chrono::seconds(60)))
        << logs();
}

} // namespace
