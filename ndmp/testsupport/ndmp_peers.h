// Outside NDMP tools the tests use: ndmjob (an NDMP v2-v4 implementation
// from Debian's amanda-common, unpacked by scripts/install-deps.sh into a
// cache), tshark and text2pcap (the NDMP dissector), and a relay that
// records both directions of a connection for the dissector.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_PEERS_H
#define KD_NDMP_TESTSUPPORT_NDMP_PEERS_H

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/outside_program.h"

namespace kd_test
{

// Where install-deps.sh unpacks amanda-common: $KD_NDMJOB_ROOT, else
// ${XDG_CACHE_HOME:-$HOME/.cache}/keldrin/amanda-common.
std::string ndmjob_root();

// Empty when the tool can be used, else why not. A test skips on a reason,
// except under CI (CI set), where the tools are part of the set-up and a
// missing one fails the test.
std::string ndmjob_missing();
std::string dissector_missing();
#define KD_NDMP_NEED_TOOL(why)                                                                     \
    do {                                                                                           \
        std::string kd_missing = (why);                                                            \
        if (!kd_missing.empty()) {                                                                 \
            if (getenv("CI") != nullptr) FAIL() << kd_missing;                                     \
            GTEST_SKIP() << kd_missing;                                                            \
        }                                                                                          \
    } while (0)

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();

// ndmjob serving NDMP on port as a test daemon (user "ndmp", password
// "ndmp"); ready once it printed READY, gone once its input closes.
bool start_ndmjob(OutsideProgram &peer, int port);

// A relay on 127.0.0.1 that forwards each connection to target_port and
// records what passes, each chunk with its direction.
class NdmpRelay
{
  public:
    explicit NdmpRelay(int target_port);
    ~NdmpRelay();
    NdmpRelay(const NdmpRelay &) = delete;
    NdmpRelay &operator=(const NdmpRelay &) = delete;

    int port() const { return port_; }
    // Waits until both sides of the relayed connection ended.
    void finish();
    // The record as text2pcap input with directions: I from the client,
    // O from the server. TLS records (a login the server's offer secured
    // before the connection returned to plain records) are left out.
    std::string text2pcap_dump() const;

  private:
    struct Chunk {
        bool from_client;
        std::string bytes;
    };
    void run();
    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Chunk> chunks_;
};

// Dissects a text2pcap dump whose client port is client_port (the server
// side is given port 10000, the one tshark takes NDMP on) and returns
// tshark's output for filter (-Y) and fields (-T fields -e ...; none for the
// summary lines). *ok is false when a tool failed.
std::string dissect(const std::string &dump, int client_port, const std::string &filter,
                    const std::vector<std::string> &fields, bool *ok);
// As dissect, and in the same reading of the dump the number of frames that
// match counted, in *count (-1 with *ok false when it could not be read):
// one tshark run where two would each pay its start.
std::string dissect_and_count(const std::string &dump, int client_port, const std::string &filter,
                              const std::vector<std::string> &fields, const std::string &counted,
                              long *count, bool *ok);

} // namespace kd_test

#endif
