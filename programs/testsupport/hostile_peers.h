// What the daemons' hostile-peer tests share: a good client timed through
// identification and an echo, the stalled SSL handshake, a peer that never
// reads its replies, and rounds of random requests in each connection
// state. Every daemon answers module 22's echo, so the same peers serve the
// frame test daemon and kdserviced.
//
//   long long took = kd_test::echo_client_ms(port);
//   EXPECT_GE(took, 0); EXPECT_LT(took, 1000);
//   kd_test::RandomRequestRules rules; rules.seed = 1; rules.favoured = {23, 22};
//   kd_test::RandomRequestResult r = kd_test::random_requests(port, rules);
//   ASSERT_TRUE(r.failure.empty()) << r.failure;
#ifndef KD_PROGRAMS_TESTSUPPORT_HOSTILE_PEERS_H
#define KD_PROGRAMS_TESTSUPPORT_HOSTILE_PEERS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/testsupport/raw_peer.h"

namespace kd_test
{

// A daemon deadline (30 s) and some slack.
constexpr int kHostileDropWithinMs = 40000;
// Module 22's echo.
constexpr int kHostileEcho = 3;

// Raises this process's open-file limit to its hard limit (the daemons it
// starts inherit it), room for a crowd of peers.
void raise_open_file_limit();
// A fresh client through identification and an echo of 100 bytes: the time
// it took in ms, or -1 when it was not served.
long long echo_client_ms(int port);
// Connects p and sends an IDENT asking for an anonymous SSL session; true
// when the IDENT reply came.
bool ident_asking_ssl(RawPeer *p, int port);
// The first 45 bytes of a handshake record announcing 512.
Bytes partial_client_hello();
// Shrinks p's receive buffer and writes echo requests of 2,112 bytes
// without reading until the daemon stops taking them; the count written
// (4,000 when it never stopped).
int fill_unread_replies(RawPeer *p);

// One round of random requests over one connection, reconnected (half of
// the time identified) when the daemon closes it.
struct RandomRequestRules {
    uint32_t seed = 1;
    int rounds = 3000;
    std::vector<int> favoured; // modules drawn half of the time
    // Or the daemon's own draw of a module from pick(n) (0 to n - 1).
    std::function<int(const std::function<int(int)> &pick)> choose_module;
    int common_messages = 24; // three of four message ids below this, the rest below 256
    // Requests that by design get no answer on an identified connection
    // (sink and source of module 22 always).
    bool (*unanswered)(int module, int message) = nullptr;
    // Keeps a random body from doing what would end the daemon under test.
    void (*tame)(int module, int message, Bytes *body) = nullptr;
};
struct RandomRequestResult {
    int answered = 0;
    std::string failure; // empty unless a connection could not be made or
                         // an identified one ended without a lying length
};
RandomRequestResult random_requests(int port, const RandomRequestRules &rules);

} // namespace kd_test

#endif
