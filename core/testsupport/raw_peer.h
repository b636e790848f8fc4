// A peer that speaks the daemon message framing byte by byte over a plain
// loopback socket, for tests that drive a service daemon the way a hostile
// or broken client would: half messages, silence, lying lengths, requests
// written back to back without waiting for their replies.
//
//   kd_test::RawPeer p;
//   ASSERT_TRUE(p.connect(port) && p.handshake());
//   EXPECT_EQ(p.status_of(152, 3, body), CVCF_ERR_BAD_PARAM);
#ifndef KD_CORE_TESTSUPPORT_RAW_PEER_H
#define KD_CORE_TESTSUPPORT_RAW_PEER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kd_test
{

using Bytes = std::vector<unsigned char>;

// One message as it came off the wire.
struct RawMessage {
    int module = 0;
    int message = 0;
    int version = 0;
    Bytes body;
};

class RawPeer
{
  public:
    RawPeer() = default;
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    // Connects to 127.0.0.1:port.
    bool connect(int port);
    void close();
    int fd() const { return fd_; }

    // Writes the bytes as they stand.
    bool send_bytes(const Bytes &bytes);
    // One framed message: the 16-byte header (length = 16 + body) and body.
    bool send(int module, int message, const Bytes &body, int version = 0);
    // The framed bytes of a message, for writing several at once.
    static Bytes frame(int module, int message, const Bytes &body, int version = 0);

    // Reads one message within timeout_ms; false on a close, a reset or
    // the time passing.
    bool read(RawMessage *out, int timeout_ms = 5000);
    // Whether the daemon closed the connection within timeout_ms (bytes it
    // sends first are read and dropped).
    bool closed_within(int timeout_ms);

    // The plain IDENT (component 0, nil host, no SSL; the process id pid,
    // this process's when 0) and SET_USER of user; false unless both are
    // accepted.
    bool handshake(const char *user = "root", uint32_t pid = 0);
    // The body of a plain IDENT.
    static Bytes ident_body(uint32_t pid = 0);

    // Sends a request and reads its reply: the code of a GEN STATUS, 0 for
    // any other reply (kept in *reply when given), -1 when none came.
    int status_of(int module, int message, const Bytes &body, int version = 0,
                  RawMessage *reply = nullptr);

  private:
    int fd_ = -1;
};

// A request of a random group, message and version with a body of random
// bytes, some of them a hostile text (a path, "..", a long name) at a
// random place. Leaves out the requests that by design get no answer (CVD
// DYN, QBIO SOLICIT), so that every one sent is answered or ends the
// connection.
struct RandomRequest {
    int module = 0;
    int message = 0;
    int version = 0;
    Bytes body;
};
RandomRequest random_request(uint32_t (*next)(void *), void *rng,
                             const std::vector<std::string> &texts);

// Big-endian words and fixed-width NUL-padded texts for request bodies.
void put_word(Bytes &b, size_t at, uint32_t v);
void put_text(Bytes &b, size_t at, const std::string &text);
uint32_t word_at(const Bytes &b, size_t at);

// The resident memory of process pid in bytes (0 when unknown).
long long resident_bytes(int pid);

} // namespace kd_test

#endif
