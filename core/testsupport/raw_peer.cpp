/*
 * Builds and parses framed messages over one loopback socket, so that a test controls each byte it
 * writes. A frame starts with a 16-byte header: module in byte 0, message in byte 1, the
 * big-endian total length in bytes 4 to 7 and the version in byte 8. The handshake and status_of
 * are a send followed by a read on the same connection, so a reply left unread is taken for the
 * answer to the next request. Reads work against a deadline on the steady clock. The free
 * functions make random requests, edit bodies and measure a process's memory.
 */
#include "core/testsupport/raw_peer.h"
#include "testsupport/loopback_listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kd_test
{

namespace
{

constexpr size_t kHeader = 16;
constexpr int kGenModule = 23;
constexpr int kStatus = 1;
constexpr int kIdentRequest = 2;
constexpr int kIdentReply = 3;
constexpr int kSetUserRequest = 4;
constexpr int kSetUserReply = 8;

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, unsigned char *to, size_t n, long long deadline)
{
    size_t got = 0;
    while (got < n) {
        // The time left is worked out anew each round, so short reads and interrupted calls cannot
        // stretch the deadline.
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = recv(fd, to + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        // A recv of 0 is the peer's close; in the middle of a message it fails the read like an
        // error does.
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

} // namespace

RawPeer::~RawPeer()
{
    close();
}

bool RawPeer::connect(int port)
{
    // Dropping the old socket first lets one object connect repeatedly without leaking
    // descriptors.
    close();
    fd_ = kd_test::connect_to_loopback(port);
    return fd_ >= 0;
}

void RawPeer::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawPeer::send_bytes(const Bytes &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the test process.
        ssize_t k = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        sent += static_cast<size_t>(k);
    }
    return true;
}

Bytes RawPeer::frame(int module, int message, const Bytes &body, int version)
{
    Bytes b(kHeader + body.size(), 0);
    b[0] = static_cast<unsigned char>(module);
    b[1] = static_cast<unsigned char>(message);
    // The length counts the header too: a 5-byte body gives 21, stored as 00 00 00 15.
    put_word(b, 4, static_cast<uint32_t>(b.size()));
    b[8] = static_cast<unsigned char>(version);
    std::copy(body.begin(), body.end(), b.begin() + kHeader);
    return b;
}

bool RawPeer::send(int module, int message, const Bytes &body, int version)
{
    return send_bytes(frame(module, message, body, version));
}

bool RawPeer::read(RawMessage *out, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    unsigned char h[kHeader];
    if (fd_ < 0 || !read_exact(fd_, h, kHeader, deadline)) return false;
    Bytes hb(h, h + kHeader);
    uint32_t length = word_at(hb, 4);
    // A length below 16 would wrap the unsigned subtraction below to a huge body; the upper bound
    // of 16 MiB limits the allocation.
    if (length < kHeader || length > (1u << 24)) return false;
    out->module = h[0];
    out->message = h[1];
    out->version = h[8];
    out->body.assign(length - kHeader, 0);
    // The body shares the header's deadline. When it fails to arrive, *out already holds the new
    // header fields.
    return out->body.empty() || read_exact(fd_, out->body.data(), out->body.size(), deadline);
}

bool RawPeer::closed_within(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    unsigned char buf[512];
    while (fd_ >= 0) {
        long long left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t k = recv(fd_, buf, sizeof buf, 0);
        // A reset counts as closed just like an orderly end of stream.
        if (k <= 0) return true;
    }
    return true;
}

Bytes RawPeer::ident_body(uint32_t pid)
{
    Bytes b(40, 0);
    put_word(b, 0, 100400);
    put_word(b, 4, 7);
    put_word(b, 8, 65536);
    put_word(b, 32, pid != 0 ? pid : static_cast<uint32_t>(getpid()));
    return b;
}

bool RawPeer::handshake(const char *user, uint32_t pid)
{
    RawMessage m;
    if (!send(kGenModule, kIdentRequest, ident_body(pid), 5) || !read(&m) || m.module != kGenModule ||
        m.message != kIdentReply)
        return false;
    Bytes su(108, 0);
    // The text and its NUL fit the 108 bytes up to 99 characters (8 + 99 + 1); a longer name makes
    // the body grow.
    put_text(su, 8, user);
    return send(kGenModule, kSetUserRequest, su, 1) && read(&m) && m.module == kGenModule &&
           m.message == kSetUserReply;
}

int RawPeer::status_of(int module, int message, const Bytes &body, int version, RawMessage *reply)
{
    RawMessage m;
    if (!send(module, message, body, version) || !read(&m)) return -1;
    if (reply != nullptr) *reply = m;
    // A STATUS too short to hold a code falls through to 0, as do replies of other kinds.
    if (m.module == kGenModule && m.message == kStatus && m.body.size() >= 4)
        return static_cast<int>(word_at(m.body, 0));
    return 0;
}

RandomRequest random_request(uint32_t (*next)(void *), void *rng,
                             const std::vector<std::string> &texts)
{
    // GEN, CVD, CVCF, QSD, QBIO, QTL, QOB, QZN and the test group.
    static const int kModules[] = {23, 136, 137, 166, 152, 153, 135, 170, 200};
    constexpr int kCvdDyn = 11, kQbioSolicit = 4;
    auto roll = [&](uint32_t n) { return static_cast<int>(next(rng) % n); };
    RandomRequest r;
    do {
        r.module = kModules[roll(std::size(kModules))];
        r.message = roll(64);
    } while ((r.module == 136 && r.message == kCvdDyn) ||
             (r.module == 152 && r.message == kQbioSolicit));
    r.version = roll(3);
    // About a quarter of the bodies may reach 2199 bytes; the others stay below 64, and either may
    // be empty.
    r.body.resize(static_cast<size_t>(roll(4) == 0 ? roll(2200) : roll(64)));
    for (unsigned char &b : r.body)
        b = static_cast<unsigned char>(roll(4) == 0 ? next(rng) : next(rng) % 3);
    // The start lies inside the body, but the text may run past its end and lengthen it: 5
    // characters at offset 9 of 10 bytes make 15.
    if (!r.body.empty() && !texts.empty() && roll(2) == 0)
        put_text(r.body, static_cast<size_t>(roll(static_cast<uint32_t>(r.body.size()))),
                 texts[static_cast<size_t>(roll(static_cast<uint32_t>(texts.size())))]);
    return r;
}

void put_word(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 4) b.resize(at + 4, 0);
    uint32_t n = htonl(v);
    std::memcpy(b.data() + at, &n, 4);
}

void put_text(Bytes &b, size_t at, const std::string &text)
{
    if (b.size() < at + text.size() + 1) b.resize(at + text.size() + 1, 0);
    std::memcpy(b.data() + at, text.c_str(), text.size() + 1);
}

uint32_t word_at(const Bytes &b, size_t at)
{
    uint32_t n = 0;
    // A word not wholly inside the body reads as 0, so callers need no length check to avoid
    // reading past the end.
    if (b.size() >= at + 4) std::memcpy(&n, b.data() + at, 4);
    return ntohl(n);
}

long long resident_bytes(int pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    long long size = 0, resident = 0;
    // The second number in statm is the resident size in pages, hence the multiplication by the
    // page size.
    int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

} // namespace kd_test
