// The daemons' hostile peers (see hostile_peers.h).
#include "programs/testsupport/hostile_peers.h"

#include <chrono>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>

#include "core/messaging/connection_manager.h"

namespace kd_test
{

// Lifts the soft limit to the hard one, which needs no privilege; the hard limit still bounds how
// many connections can be opened.
void raise_open_file_limit()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// The time covers connecting and the handshake as well as the echo. A failure at any step, or a
// reply that differs from the 100 bytes sent, gives -1.
long long echo_client_ms(int port)
{
    auto t = std::chrono::steady_clock::now();
    RawPeer p;
    RawMessage m;
    if (!p.connect(port) || !p.handshake() ||
        p.status_of(CVD_MODULE_NS, kHostileEcho, Bytes(100, 5), 0, &m) != 0 ||
        m.body != Bytes(100, 5))
        return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// True once the IDENT reply has arrived. The connection is then left open with no byte of an SSL
// handshake sent, and the caller decides what follows.
bool ident_asking_ssl(RawPeer *p, int port)
{
    Bytes body = RawPeer::ident_body();
    put_word(body, CVD_IDENT_REQ_FLAGS_AT, CVD_IDENT_SSL | CVD_IDENT_ANON_SSL);
    RawMessage m;
    return p->connect(port) && p->send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, body, 5) && p->read(&m) &&
           m.message == GEN__IDENT_RES_MT;
}

Bytes partial_client_hello()
{
    const unsigned char head[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    // 45 bytes in all: head overwrites the first 11, and the other 34 stay filler.
    Bytes hello(5 + 40, 0x5a);
    std::copy(std::begin(head), std::end(head), hello.begin());
    return hello;
}

// Sends echo requests and reads none of the replies; the small receive buffer makes them back up
// sooner. The count is of frames sent whole: the last one may have gone out in part, so the stream
// can end inside a frame.
int fill_unread_replies(RawPeer *p)
{
    int small = 4096;
    setsockopt(p->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Bytes big = RawPeer::frame(CVD_MODULE_NS, kHostileEcho, Bytes(2128 - 16, 2));
    // The cap ends the loop against a server that goes on taking requests. MSG_DONTWAIT makes a
    // full socket fail instead of block, and MSG_NOSIGNAL turns a closed one into an error instead
    // of SIGPIPE.
    int sent = 0;
    for (; sent < 4000; ++sent)
        if (send(p->fd(), big.data(), big.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(big.size()))
            break;
    return sent;
}

// Sends rules.rounds random frames and counts the answers; failure is set only where it returns
// early. The seed fixes the sequence of draws, but a reconnect draws too, so what each round sends
// also depends on how the server behaved before.
RandomRequestResult random_requests(int port, const RandomRequestRules &rules)
{
    RandomRequestResult r;
    std::mt19937 rng(rules.seed);
    // Gives 0 to n - 1; n must be above 0, which also holds for common_messages.
    std::function<int(int)> pick = [&](int n) {
        return static_cast<int>(rng() % static_cast<unsigned>(n));
    };
    RawPeer peer;
    bool identified = false;
    auto reconnect = [&] {
        identified = pick(2) == 1;
        return peer.connect(port) && (!identified || peer.handshake());
    };
    if (!reconnect()) {
        r.failure = "no connection";
        return r;
    }
    for (int i = 0; i < rules.rounds; ++i) {
        int module =
            rules.choose_module ? rules.choose_module(pick)
            : pick(2) == 0 && !rules.favoured.empty()
                ? rules.favoured[static_cast<size_t>(pick(static_cast<int>(rules.favoured.size())))]
                : pick(256);
        int message = pick(4) == 0 ? pick(256) : pick(rules.common_messages);
        Bytes body(static_cast<size_t>(pick(300)));
        for (auto &b : body)
            b = static_cast<unsigned char>(rng());
        // Runs before the framing, so the frame's length matches the body as tame leaves it.
        if (rules.tame != nullptr) rules.tame(module, message, &body);
        Bytes framed = RawPeer::frame(module, message, body, pick(8));
        bool lying = pick(50) == 0;
        // The stated length becomes at least 4096, while a body of up to 299 bytes makes a far
        // shorter frame: the server is left waiting for bytes that do not come.
        if (lying) put_word(framed, 4, rng() | 0x1000); // too large or short of itself
        // Requests for which no reply is expected; waiting would cost the full 5 seconds each.
        bool silent =
            identified && ((module == CVD_MODULE_NS && (message == 1 || message == 2)) ||
                           (rules.unanswered != nullptr && rules.unanswered(module, message)));
        std::string at =
            std::to_string(i) + " " + std::to_string(module) + "." + std::to_string(message);
        // An earlier frame may have ended the connection unnoticed, so a failed send is no failure
        // in itself; only a refused reconnect is.
        if (!peer.send_bytes(framed)) {
            if (!reconnect()) {
                r.failure = "no connection at " + at;
                return r;
            }
            continue;
        }
        if (silent) continue;
        RawMessage m;
        if (peer.read(&m, lying ? 500 : 5000)) {
            ++r.answered;
            continue;
        }
        // Only a lie, or an IDENT asking for SSL followed by bytes that are
        // no handshake, ends a connection.
        if (!lying && identified) {
            r.failure = "identified connection ended at " + at;
            return r;
        }
        // A new connection also drops whatever the server still holds of a half-received frame.
        if (!reconnect()) {
            r.failure = "no connection at " + at;
            return r;
        }
    }
    return r;
}

} // namespace kd_test
