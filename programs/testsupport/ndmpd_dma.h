// A DMA for the server's tests: a connection of the NDMP library with the
// client table, which keeps the posts the server sends (connection status,
// LOG messages), and a raw peer that writes NDMP records byte by byte.
#ifndef KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_DMA_H
#define KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_DMA_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ndmp/common/connection/ndmp_connection.h"
#include "testsupport/outside_program.h"

namespace kd_test
{

struct DmaPost {
    uint32_t code = 0;
    uint32_t reason = 0;   // NOTIFY_*
    uint64_t seek = 0;     // NOTIFY_MOVER_PAUSED
    uint16_t version = 0;  // NOTIFY_CONNECTION_STATUS
    uint32_t log_type = 0; // LOG_MESSAGE
    uint32_t associated = 0;
    std::string text; // LOG text; NOTIFY_PATH_DATA "name=value" lines; index records
    uint64_t bytes_written = 0; // KDN NOTIFY_STAT_DATA_V2: archive bytes sent
};

class Dma
{
  public:
    Dma();
    ~Dma();
    Dma(const Dma &) = delete;
    Dma &operator=(const Dma &) = delete;

    // Connects to 127.0.0.1:port and waits for the connection status.
    bool connect(int port);
    ndmp_connection *conn() const { return conn_; }
    const std::vector<DmaPost> &posts() const { return posts_; }
    // Waits (at most 5 s) until count posts arrived.
    bool wait_posts(size_t count);

    // Sends code with body and returns the reply header's error as
    // ndmpSendRequest does; *reply (may be null) gets the body.
    int request(uint32_t code, void *body, void **reply = nullptr);
    // The body error of a reply that carries one (error_reply layout), or
    // 1000 + the request's result when the reply failed.
    uint32_t body_error(uint32_t code, void *body);
    // CONNECT_OPEN; on 0 the client's version follows.
    uint32_t open(uint16_t version);
    uint32_t text_auth(const char *user, const char *password);
    uint32_t token_auth(const unsigned char token[16]);

    void add_post(const DmaPost &p) { posts_.push_back(p); }

  private:
    ndmp_connection *conn_ = nullptr;
    std::vector<ndmp_msg_row> table_;
    std::vector<DmaPost> posts_;
};

using Bytes = std::vector<unsigned char>;

// XDR pieces of hand-made request bodies: a word, an opaque or string (its
// length, claimed or true, then the bytes padded to 4), a list of words;
// the first word of a body (all ones when there is none).
void put32(Bytes *b, uint32_t v);
void opaque(Bytes *b, const std::string &t, uint32_t claimed);
void opaque(Bytes *b, const std::string &t);
Bytes words(std::initializer_list<uint32_t> w);
uint32_t first_word(const Bytes &b);

// An NDMP reply as it came off the wire.
struct RawReply {
    uint32_t sequence = 0, type = 0, code = 0, reply_sequence = 0, error = 0;
    Bytes body;
};

class RawDma
{
  public:
    ~RawDma();
    bool connect(int port);
    // Connects to a socket of this process and hands its accepted end to
    // kdndmpd -s, as the service daemon does.
    bool hand_over(OutsideProgram &server);
    int fd() const { return fd_; }
    void close();
    // One record: the header of a request of code, then body.
    bool send(uint32_t code, const Bytes &body = {});
    bool send_bytes(const Bytes &bytes);
    static Bytes record(uint32_t sequence, uint32_t code, const Bytes &body);
    // The next message that is a reply (posts are skipped) within timeout.
    bool read_reply(RawReply *out, int timeout_ms = 10000);
    // Whether the server closed within timeout.
    bool closed_within(int timeout_ms);

  private:
    bool read_record(Bytes *out, int timeout_ms);
    int fd_ = -1;
    uint32_t sequence_ = 0;
};

} // namespace kd_test

#endif
