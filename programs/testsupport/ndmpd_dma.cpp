/*
 * Gives the server tests two NDMP clients, one going through the NDMP library and one writing and
 * reading records on a bare socket. In the library client, on_post turns each arriving post into a
 * DmaPost on a list that only grows, and connect and wait_posts pump the connection until that
 * list is long enough. The raw client lets a test choose the bytes it sends, false lengths
 * included, and takes replies apart by fixed offsets.
 */
#include "programs/testsupport/ndmpd_dma.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "ndmp/testsupport/ndmp_test_tables.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/loopback_listener.h"

namespace kd_test
{

namespace
{

// Casts the body by message code and, where two layouts exist, by the connection's version, so a
// new branch must name the struct the message is decoded into. A post without a body or with an
// unlisted code is still recorded by its code, so wait_posts counts it.
void on_post(ndmp_connection *c, void *body)
{
    auto *dma = static_cast<Dma *>(ndmpGetClientData(c));
    const ndmp_header *h = ndmpGetCurrentHeader(c);
    DmaPost p;
    p.code = h->message;
    int version = ndmpGetVersion(c);
    if (body != nullptr) {
        if (p.code == 0x502) {
            auto *b = static_cast<ndmp_notify_connection_status_post *>(body);
            p.reason = b->reason;
            p.version = b->protocol_version;
            p.text = b->text_reason != nullptr ? b->text_reason : "";
        } else if (p.code == 0x600) {
            auto *b = static_cast<ndmp_log_log_request *>(body);
            p.text = b->entry != nullptr ? b->entry : "";
        } else if (p.code == 0x603 && version == 3) {
            auto *b = static_cast<ndmp_log_message_request_v3 *>(body);
            p.log_type = b->log_type;
            p.text = b->entry != nullptr ? b->entry : "";
        } else if (p.code == 0x603) {
            auto *b = static_cast<ndmp_log_message_post *>(body);
            p.log_type = b->log_type;
            p.associated = b->associated_message_valid;
            p.text = b->entry != nullptr ? b->entry : "";
        } else if ((p.code == 0x501 || p.code == 0x503) && version == 4) {
            p.reason = static_cast<ndmp_notify_halted_post *>(body)->reason;
        } else if (p.code == 0x501 || p.code == 0x503) {
            p.reason = static_cast<ndmp_notify_halted_request_v2_3 *>(body)->reason;
        } else if (p.code == 0x20C00359) {
            // NOTIFY_PATH_DATA: "name=value" lines.
            auto *b = static_cast<ndmp_kdn_pval_list *>(body);
            for (uint32_t i = 0; i < b->pvals_len; i++)
                p.text += std::string(b->pvals_val[i].name) + "=" + b->pvals_val[i].value + "\n";
        } else if (p.code == 0x20C00360) {
            // NOTIFY_INDEX_DATA: the records as they came.
            auto *b = static_cast<ndmp_kdn_notify_index_data_post *>(body);
            p.text.assign(b->index_data_val, b->index_data_len);
        } else if (p.code == 0x20C00361) {
            const ndmp_u_quad &q =
                static_cast<ndmp_kdn_notify_stat_data_v2_post *>(body)->device_bytes_written;
            // Widened before the shift, since a 32-bit value cannot be shifted by 32; high 1 and
            // low 5 give 0x100000005.
            p.bytes_written = (uint64_t{q.high} << 32) | q.low;
        } else if (p.code == 0x504) {
            auto *b = static_cast<ndmp_notify_mover_paused_post *>(body);
            p.reason = b->reason;
            p.seek = (uint64_t{b->seek_position.high} << 32) | b->seek_position.low;
        }
    }
    if (dma != nullptr) dma->add_post(p);
}

// Most significant byte first: 80 00 00 1C reads as 0x8000001C. The casts keep a high first byte
// out of an int's sign bit.
uint32_t get32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

Dma::Dma()
{
    ndmp__init();
    table_ = ndmp_client_table(on_post);
}

Dma::~Dma()
{
    if (conn_ != nullptr) ndmpDestroyConnection(conn_);
    ndmp__term();
}

bool Dma::connect(int port)
{
    conn_ = ndmpCreateConnection(table_.data(), ndmp_table_size(table_));
    if (conn_ == nullptr) return false;
    // Set before connecting, so that on_post finds this object when the first post comes.
    ndmpSetClientData(conn_, this);
    // The posts of the server arrive whatever this side's login.
    ndmpSetAuthorized(conn_, 1);
    ndmpSetVersion(conn_, 4);
    if (ndmpConnect(conn_, "127.0.0.1", port, nullptr) != 0) return false;
    // A served session's process may still be starting (a loaded machine
    // takes seconds): the status is its first word, and a session that
    // ends before it closes the socket, which is the failure to wait for.
    while (posts_.empty()) {
        pollfd p{ndmpGetFd(conn_), POLLIN, 0};
        int ready = poll(&p, 1, -1);
        if (ready < 0 && errno != EINTR) return false;
        // A poll that fails at the close may have delivered the status first, so the list decides
        // the result.
        if (ready > 0 && ndmpPoll(conn_, 0) < 0) return !posts_.empty();
    }
    return true;
}

// count is the total since the connection began, not a number of new posts; for the next one, pass
// posts().size() + 1. Polling in slices of 100 ms keeps the deadline in view on a silent
// connection.
bool Dma::wait_posts(size_t count)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (posts_.size() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        pollfd p{ndmpGetFd(conn_), POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && ndmpPoll(conn_, 0) < 0) return posts_.size() >= count;
    }
    return true;
}

int Dma::request(uint32_t code, void *body, void **reply)
{
    return ndmpSendRequest(conn_, code, 0, body, reply);
}

// Folds three outcomes into one number: the body's own error, 1000 plus a failed request's result
// (9 gives 1009), or 2000 when success brought no body. The error is copied out before
// ndmpFreeMessage releases the reply.
uint32_t Dma::body_error(uint32_t code, void *body)
{
    void *reply = nullptr;
    int r = request(code, body, &reply);
    if (r != 0) return 1000u + static_cast<uint32_t>(r);
    uint32_t error = reply != nullptr ? static_cast<ndmp_error_reply *>(reply)->error : 2000u;
    ndmpFreeMessage(conn_);
    return error;
}

uint32_t Dma::open(uint16_t version)
{
    ndmp_connect_open_request req{version};
    uint32_t error = body_error(0x900, &req);
    // Changed only after the server agrees, so a refused open leaves posts decoded as before.
    if (error == 0) ndmpSetVersion(conn_, version);
    return error;
}

uint32_t Dma::text_auth(const char *user, const char *password)
{
    ndmp_connect_client_auth_request req{};
    req.auth_data.auth_type = 1;
    req.auth_data.u.auth_text.name = const_cast<char *>(user);
    req.auth_data.u.auth_text.value = const_cast<char *>(password);
    return body_error(0x901, &req);
}

uint32_t Dma::token_auth(const unsigned char token[16])
{
    ndmp_connect_client_auth_request req{};
    req.auth_data.auth_type = 0x7FFFFFFF;
    std::memcpy(req.auth_data.u.token, token, 16);
    return body_error(0x901, &req);
}

RawDma::~RawDma()
{
    close();
}

void RawDma::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Cleared so that a later close, such as the destructor's, cannot hit a descriptor number
    // reused by then.
    fd_ = -1;
}

bool RawDma::connect(int port)
{
    fd_ = connect_to_loopback(port);
    return fd_ >= 0;
}

bool RawDma::hand_over(OutsideProgram &server)
{
    int port = 0;
    const int listener = listen_on_loopback(1, &port);
    // The kernel completes the connection into the listener's backlog, so one thread can connect
    // first and accept afterwards.
    bool ok = listener >= 0 && connect(port);
    int accepted = ok ? accept(listener, nullptr, nullptr) : -1; // inherited by the program
    if (listener >= 0) ::close(listener);
    if (accepted < 0) return false;
    // This process's copy of the accepted end is closed whether or not the start worked; while it
    // stayed open, the server's closing would not reach fd_ as an end of file.
    ok = server.start(KDNDMPD_PROGRAM, {"-s", std::to_string(accepted)});
    ::close(accepted);
    return ok;
}

// The mark's top bit says last fragment, and its low bits count the six header words and the body
// but not the mark: a 4-byte body gives 0x8000001C. The last two header words, reply sequence and
// error, are zero in a request.
Bytes RawDma::record(uint32_t sequence, uint32_t code, const Bytes &body)
{
    Bytes r;
    put32(&r, 0x80000000u | static_cast<uint32_t>(24 + body.size()));
    put32(&r, sequence);
    put32(&r, 0); // time stamp
    put32(&r, 0); // request
    put32(&r, code);
    put32(&r, 0);
    put32(&r, 0);
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

bool RawDma::send(uint32_t code, const Bytes &body)
{
    return send_bytes(record(++sequence_, code, body));
}

bool RawDma::send_bytes(const Bytes &bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool RawDma::read_record(Bytes *out, int timeout_ms)
{
    out->clear();
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Each poll gets only what remains of the one deadline, so a peer sending a byte at a time
    // cannot stretch it.
    auto read_exact = [&](unsigned char *p, size_t n) {
        size_t got = 0;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
            ssize_t r = read(fd_, p + got, n - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };
    for (;;) {
        unsigned char mark[4];
        if (!read_exact(mark, 4)) return false;
        uint32_t m = get32(mark);
        size_t len = m & 0x7FFFFFFFu;
        size_t at = out->size();
        out->resize(at + len);
        if (len > 0 && !read_exact(out->data() + at, len)) return false;
        // A clear top bit means more fragments follow: marks 0x0000000A and 0x8000000E join into
        // one 24-byte message.
        if (m & 0x80000000u) return true;
    }
}

// The timeout starts afresh for each record, so skipped posts can lengthen the wait. They also
// overwrite out, whose contents are a reply only when the result is true.
bool RawDma::read_reply(RawReply *out, int timeout_ms)
{
    Bytes rec;
    while (read_record(&rec, timeout_ms)) {
        if (rec.size() < 24) return false;
        out->sequence = get32(&rec[0]);
        out->type = get32(&rec[8]);
        out->code = get32(&rec[12]);
        out->reply_sequence = get32(&rec[16]);
        out->error = get32(&rec[20]);
        out->body.assign(rec.begin() + 24, rec.end());
        if (out->type == 1) return true;
    }
    return false;
}

// Throws away data still arriving. An end of file or a read error such as a reset counts as
// closed; a peer still sending at the deadline does not.
bool RawDma::closed_within(int timeout_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    unsigned char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t r = read(fd_, buf, sizeof buf);
        if (r <= 0) return true;
    }
}

void put32(Bytes *b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        b->push_back(static_cast<unsigned char>(v >> shift));
}

// Padding is counted from the start of b, so b must already be a multiple of 4 long: "abcde" then
// adds 4 + 5 + 3 bytes.
void opaque(Bytes *b, const std::string &t, uint32_t claimed)
{
    put32(b, claimed);
    b->insert(b->end(), t.begin(), t.end());
    while (b->size() % 4 != 0)
        b->push_back(0);
}

void opaque(Bytes *b, const std::string &t)
{
    opaque(b, t, static_cast<uint32_t>(t.size()));
}

Bytes words(std::initializer_list<uint32_t> w)
{
    Bytes b;
    for (uint32_t v : w)
        put32(&b, v);
    return b;
}

uint32_t first_word(const Bytes &b)
{
    return b.size() < 4 ? 0xFFFFFFFFu
                        : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

} // namespace kd_test
