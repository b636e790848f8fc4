/*
 * Drives the data service from a test that also plays the mover on a loopback socket. A test
 * connects a LoopbackMover, starts a backup or recover with begin, moves bytes with drain or send,
 * and checks posts and the data log. Those checks retry, since the server writes in its own time,
 * and posts stay on the Dma's list, so one check takes nothing from the next. A null session means
 * the fixture's own dma.
 */
#include "programs/testsupport/ndmpd_engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/taken_ports.h"

namespace kd_test
{

LoopbackMover::LoopbackMover()
{
    int port = 0;
    listen_ = listen_on_loopback(1, &port);
    port_ = static_cast<uint16_t>(port);
}

LoopbackMover::~LoopbackMover()
{
    if (conn_ >= 0) ::close(conn_);
    if (listen_ >= 0) ::close(listen_);
}

// poll ignores a negative descriptor, so a listener that could not be made shows up here as false
// after 10 s.
bool LoopbackMover::accept()
{
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    conn_ = ::accept(listen_, nullptr, nullptr);
    return conn_ >= 0;
}

// The 20 s limit is on silence and starts again with each chunk; a close, an error and a timeout
// all return what has come so far.
std::string LoopbackMover::drain()
{
    std::string all;
    char buf[8192];
    for (;;) {
        pollfd p{conn_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return all;
        ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) return all;
        all.append(buf, static_cast<size_t>(n));
    }
}

// MSG_NOSIGNAL makes a closed peer a false result instead of a SIGPIPE that would end the test
// program.
bool LoopbackMover::send(const std::string &bytes)
{
    return ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

void NdmpdEngine::SetUp()
{
    if (program.empty()) program = KDNDMPD_FRAME_ENGINE;
    NdmpdDevices::SetUp();
    start();
}

std::string NdmpdEngine::data_log() const
{
    return exists(temp + "/kdndmpdds.log") ? read_file(temp + "/kdndmpdds.log") : std::string();
}

namespace
{
uint32_t data_connect(Dma &dma, uint16_t port)
{
    ndmp_tcp_addr a{INADDR_LOOPBACK, port, 0, nullptr};
    ndmp_data_connect_request req{};
    req.addr.addr_type = NDMP_ADDR_TCP;
    req.addr.u.tcp.tcp_len = 1;
    req.addr.u.tcp.tcp_val = &a;
    return dma.body_error(0x40A, &req);
}
} // namespace

uint32_t connect_to_closed_port(Dma &dma)
{
    kd_test::RefusedPorts refused;
    const uint16_t port = refused.take();
    if (port == 0) return 2000u;
    return data_connect(dma, port);
}

// The request can come first because the kernel completes the server's connection into the listen
// backlog; accept is tried only after the server reports no error.
uint32_t NdmpdEngine::connect(LoopbackMover &mover, Dma *session)
{
    const uint32_t error = data_connect(session != nullptr ? *session : dma, mover.port());
    return error == NDMP_NO_ERR && !mover.accept() ? 2000u : error;
}

std::vector<EnvPair> NdmpdEngine::tree(const std::string &name, const std::string &flag)
{
    std::vector<EnvPair> env{{"BEGINTREE", ""}, {"NAME", name}, {"DATA_BLOCK_SIZE", "2"}};
    if (!flag.empty()) env.push_back({flag, ""});
    return env;
}

// The pairs point into env's strings, which must live until the reply. A code other than
// kStartBackup is sent with the recover layout.
uint32_t NdmpdEngine::begin(uint32_t code, const std::vector<EnvPair> &env, Dma *session)
{
    Dma &d = session != nullptr ? *session : dma;
    std::vector<ndmp_pval> v;
    for (const EnvPair &p : env)
        v.push_back(
            ndmp_pval{const_cast<char *>(p.name.c_str()), const_cast<char *>(p.value.c_str())});
    if (code == kStartBackup) {
        ndmp_data_start_backup_request req{const_cast<char *>("tar"),
                                           static_cast<uint32_t>(v.size()), v.data()};
        return d.body_error(code, &req);
    }
    ndmp_data_start_recover_request req{static_cast<uint32_t>(v.size()), v.data(), 0, nullptr,
                                        const_cast<char *>("tar")};
    return d.body_error(code, &req);
}

// Only the first halt at index from or later decides: a wrong reason there is not made good by a
// later right one. Take posts().size() as from before the step that should halt.
bool NdmpdEngine::halted(uint32_t reason, size_t from, Dma *session)
{
    Dma &d = session != nullptr ? *session : dma;
    bool seen = false, right = false;
    within(std::chrono::seconds(20), [&] {
        for (size_t i = from; i < d.posts().size() && !seen; ++i)
            if (d.posts()[i].code == kDataHalted)
                seen = true, right = d.posts()[i].reason == reason;
        if (!seen) d.wait_posts(d.posts().size() + 1);
        return seen;
    });
    return right;
}

// Searches from the first post on, so text from an earlier step also matches, and an empty text
// matches any post of that code.
bool NdmpdEngine::posted(uint32_t code, const std::string &text, Dma *session)
{
    Dma &d = session != nullptr ? *session : dma;
    return within(std::chrono::seconds(20), [&] {
        for (const DmaPost &p : d.posts())
            if (p.code == code && p.text.find(text) != std::string::npos) return true;
        d.wait_posts(d.posts().size() + 1);
        return false;
    });
}

bool NdmpdEngine::in_data_log(const std::string &text) const
{
    return within(std::chrono::seconds(20),
                  [&] { return data_log().find(text) != std::string::npos; });
}

bool NdmpdEngine::reported(const std::string &text, Dma *session)
{
    Dma &d = session != nullptr ? *session : dma;
    return within(std::chrono::seconds(20), [&] {
        if (data_log().find(text) != std::string::npos) return true;
        for (const DmaPost &p : d.posts())
            if (p.code == 0x603 && p.text.find(text) != std::string::npos) return true;
        // Besides spacing the retries, this reads the connection so that new posts reach the list.
        d.wait_posts(d.posts().size() + 1);
        return false;
    });
}

void NdmpdEngine::stop(Dma *session)
{
    Dma &d = session != nullptr ? *session : dma;
    EXPECT_EQ(d.body_error(0x407, nullptr), NDMP_NO_ERR);
    void *reply = nullptr;
    // A failed ASSERT_EQ leaves only this method; the calling test goes on unless it checks for
    // that.
    ASSERT_EQ(d.request(0x400, nullptr, &reply), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<ndmp_data_get_state_reply *>(reply)->state, 0u);
    ndmpFreeMessage(d.conn());
}

} // namespace kd_test
