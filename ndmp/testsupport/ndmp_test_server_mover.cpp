// The NDMP test server's mover in TAPE mode (see ndmp_test_server_mover.h).
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "testsupport/loopback_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kd_test
{

namespace
{

// Wire values of version 4.
constexpr uint32_t kIdle = 0, kListen = 1, kActive = 2, kPaused = 3, kHalted = 4;
constexpr uint32_t kHaltConnectClosed = 1, kHaltAborted = 2, kHaltMediaError = 5;
constexpr uint32_t kPauseEom = 1, kPauseEof = 2, kPauseSeek = 3, kPauseEow = 5;
constexpr uint32_t kLoopback = 0x7F000001;

// A backup's records read off the data connection by a thread of its own
// while the loop writes those before them to the tape: the copy out of the
// socket and the copy into the tape's files go on side by side. A record
// here is neither moved nor counted until the tape took it, as if it were
// still in the socket; a halt drops those left.
class ReadAhead
{
  public:
    // Records of size bytes from fd into at least two and about kBytes of
    // slots; false when no thread or event could be had.
    bool start(int fd, uint32_t size)
    {
        fd_ = fd;
        size_ = size;
        const size_t n = std::max<size_t>(2, kBytes / size);
        slots_.assign(n, Slot{});
        for (Slot &s : slots_)
            s.data.assign(size, '\0');
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) return false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return false;
        }
        return true;
    }
    // Readable while records or the connection's end may wait.
    int wake_fd() const { return wake_; }
    // Clears the wake event: what waits is asked for next.
    void drain()
    {
        uint64_t v = 0;
        [[maybe_unused]] const ssize_t r = read(wake_, &v, sizeof v);
    }
    // Makes the loop come back for what waits (after a pause ends, or when
    // it left records for another round).
    void poke()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t r = write(wake_, &one, sizeof one);
    }
    // The oldest record read and not yet taken (null when none); *last when
    // the connection ended in it (padded with zeros).
    const char *front(bool *last)
    {
        std::lock_guard<std::mutex> l(mu_);
        if (count_ == 0) return nullptr;
        *last = slots_[head_].last;
        return slots_[head_].data.data();
    }
    // The record front gave was written: its slot takes the next.
    void pop()
    {
        {
            std::lock_guard<std::mutex> l(mu_);
            head_ = (head_ + 1) % slots_.size();
            count_ -= 1;
        }
        room_.notify_one();
    }
    // The connection ended with no record left behind the ones read.
    bool ended()
    {
        std::lock_guard<std::mutex> l(mu_);
        return ended_ && count_ == 0;
    }
    bool waiting()
    {
        std::lock_guard<std::mutex> l(mu_);
        return count_ > 0 || ended_;
    }
    ~ReadAhead()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> l(mu_);
                stop_ = true;
            }
            // A read waiting on the connection returns.
            shutdown(fd_, SHUT_RD);
            room_.notify_one();
            thread_.join();
        }
        if (wake_ >= 0) close(wake_);
    }

  private:
    static constexpr size_t kBytes = size_t(8) << 20;
    struct Slot {
        std::vector<char> data;
        bool last = false;
    };

    void run()
    {
        for (size_t tail = 0;; tail = (tail + 1) % slots_.size()) {
            {
                std::unique_lock<std::mutex> l(mu_);
                room_.wait(l, [this] { return stop_ || count_ < slots_.size(); });
                if (stop_) return;
            }
            // The slot is this thread's until it is counted.
            Slot &s = slots_[tail];
            size_t filled = 0;
            bool end = false;
            while (filled < size_) {
                const ssize_t n = read(fd_, s.data.data() + filled, size_ - filled);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    end = true;
                    break;
                }
                filled += size_t(n);
            }
            if (end && filled != 0) std::memset(s.data.data() + filled, 0, size_ - filled);
            s.last = end;
            bool signal = false;
            {
                std::lock_guard<std::mutex> l(mu_);
                signal = count_ == 0 || end;
                if (filled != 0) count_ += 1;
                ended_ = end;
            }
            if (signal) poke();
            if (end) return;
        }
    }

    int fd_ = -1, wake_ = -1;
    uint32_t size_ = 0;
    std::vector<Slot> slots_;
    std::mutex mu_;
    std::condition_variable room_;
    size_t head_ = 0, count_ = 0;
    bool ended_ = false, stop_ = false;
    std::thread thread_;
};

// Records written per turn of the loop, so that requests on the control
// connection are not kept waiting behind a full read-ahead.
constexpr int kRecordsPerTurn = 32;

struct Mover {
    uint32_t state = kIdle, pause_reason = 0, halt_reason = 0;
    uint32_t record_size = 10240;
    uint64_t window_offset = 0, window_length = 0;
    uint64_t bytes_moved = 0, records = 0;
    uint64_t early_warning = 0;
    uint64_t fail_after = 0; // "fail-after=N": 0 none
    bool warned = false;
    bool to_data = false;    // mode 1: records from the tape to the data connection
    int listen_fd = -1, data_fd = -1, tape_fd = -1;
    bool local = false; // listening for a local address
    uint16_t port = 0;
    std::vector<char> record;
    size_t filled = 0;
    std::unique_ptr<ReadAhead> ahead; // backing up, from the data connection's accept
    // "pause-told-late": a window's end not yet told, and when it is due.
    bool untold = false;
    std::chrono::steady_clock::time_point tell_at{};
};

Mover g_mover;
// "fail-after=N" fails one backup of the server's life, so that the backup
// run again after it goes through.
bool g_failed_once = false;

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

ndmp_u_quad quad(uint64_t v)
{
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

uint64_t value(const ndmp_u_quad &q)
{
    return (uint64_t{q.high} << 32) | q.low;
}

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

// A refused MOVER_LISTEN: its reply carries an address beside the error.
void refuse_listen(ndmp_connection *c, uint32_t error)
{
    ndmp_mover_listen_reply r{};
    r.error = error;
    r.connect_addr.addr_type = NDMP_ADDR_LOCAL;
    ndmpSendReply(c, 0, &r);
}

void close_fd(int &fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

void tell_pause(ndmp_connection *c)
{
    g_mover.untold = false;
    ndmp_notify_mover_paused_post p{g_mover.pause_reason, quad(g_mover.bytes_moved)};
    ndmpSendRequest(c, 0x504, 0, &p, nullptr);
}

void pause_at(ndmp_connection *c, uint32_t reason)
{
    g_mover.state = kPaused;
    g_mover.pause_reason = reason;
    say("mover paused %s at %llu\n",
        reason == kPauseEom    ? "eom"
        : reason == kPauseEof  ? "eof"
        : reason == kPauseSeek ? "seek"
                               : "eow",
        static_cast<unsigned long long>(g_mover.bytes_moved));
    if (reason == kPauseEow && ndmp_test_server_option("pause-told-late")) {
        g_mover.untold = true;
        g_mover.tell_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return;
    }
    tell_pause(c);
}

void halt(ndmp_connection *c, uint32_t reason)
{
    // Records read ahead and not written are dropped with the connection.
    g_mover.ahead.reset();
    close_fd(g_mover.data_fd);
    close_fd(g_mover.listen_fd);
    g_mover.state = kHalted;
    g_mover.halt_reason = reason;
    say("mover halted %u after %llu records\n", reason,
        static_cast<unsigned long long>(g_mover.records));
    ndmp_notify_halted_post p{reason};
    ndmpSendRequest(c, 0x503, 0, &p, nullptr);
}

// Appends the record to the tape and pauses where the window or the tape
// ends.
void put_record(ndmp_connection *c, const char *record)
{
    Mover &m = g_mover;
    if (m.fail_after != 0 && !g_failed_once && m.bytes_moved + m.record_size > m.fail_after) {
        g_failed_once = true;
        say("mover fails at %llu\n", static_cast<unsigned long long>(m.bytes_moved));
        halt(c, kHaltMediaError);
        return;
    }
    if (write(m.tape_fd, record, m.record_size) != static_cast<ssize_t>(m.record_size)) {
        halt(c, 3);
        return;
    }
    m.filled = 0;
    m.records++;
    m.bytes_moved += m.record_size;
    if (m.early_warning != 0 && !m.warned && m.bytes_moved >= m.early_warning) {
        m.warned = true;
        pause_at(c, kPauseEom);
    } else if (m.bytes_moved >= m.window_offset &&
               m.bytes_moved - m.window_offset >= m.window_length) {
        // Compared without the sum, which an unbounded window (all ones)
        // after a non-zero offset wraps.
        pause_at(c, kPauseEow);
    }
}

// Restoring: the next record of the tape goes to the data connection; the
// tape's end closes it, which ends the reader's input.
void send_record(ndmp_connection *c)
{
    Mover &m = g_mover;
    const ssize_t n = read(m.tape_fd, m.record.data(), m.record_size);
    if (n <= 0) {
        halt(c, kHaltConnectClosed);
        return;
    }
    for (ssize_t sent = 0; sent < n;) {
        const ssize_t w =
            send(m.data_fd, m.record.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            halt(c, kHaltConnectClosed);
            return;
        }
        sent += w;
    }
    m.records++;
    m.bytes_moved += static_cast<uint64_t>(n);
}

// Backing up: the records read ahead go to the tape while the mover runs;
// the connection's end halts it, as the loop's own read would.
void take_ahead(ndmp_connection *c)
{
    Mover &m = g_mover;
    m.ahead->drain();
    for (int i = 0; i < kRecordsPerTurn && m.state == kActive; ++i) {
        bool last = false;
        const char *record = m.ahead->front(&last);
        if (record == nullptr) break;
        put_record(c, record);
        if (!m.ahead) return; // halted: the write failed
        m.ahead->pop();
        if (last) {
            // The padded part record that ended the stream: the halt
            // follows it even when it paused the mover.
            if (m.state == kActive || m.state == kPaused) halt(c, kHaltConnectClosed);
            return;
        }
    }
    if (m.state != kActive) return;
    if (m.ahead->ended()) {
        halt(c, kHaltConnectClosed);
        return;
    }
    if (m.ahead->waiting()) m.ahead->poke();
}

void listen_on(ndmp_connection *c, const ndmp_mover_listen_request &q)
{
    Mover &m = g_mover;
    say("mover listen mode %u type %u\n", q.mode, q.addr_type);
    // A local address (data service and mover in this one server, as a
    // controller asks of one agent) is a loopback listen all the same.
    if (q.mode > 1 || (q.addr_type != NDMP_ADDR_TCP && q.addr_type != NDMP_ADDR_LOCAL) ||
        m.state != kIdle) {
        refuse_listen(c, NDMP_ILLEGAL_STATE_ERR);
        return;
    }
    m.to_data = q.mode == 1;
    m.tape_fd = m.to_data ? open(ndmp_test_server_value("tape-mover", ""), O_RDONLY | O_CLOEXEC)
                          : open(ndmp_test_server_value("tape-mover", ""),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int port = 0;
    m.listen_fd = listen_on_loopback(1, &port);
    if (m.tape_fd < 0 || m.listen_fd < 0) {
        close_fd(m.listen_fd);
        close_fd(m.tape_fd);
        refuse_listen(c, NDMP_IO_ERR);
        return;
    }
    m.port = static_cast<uint16_t>(port);
    m.local = q.addr_type == NDMP_ADDR_LOCAL;
    m.state = kListen;
    m.record.assign(m.record_size, '\0');
    m.early_warning = std::strtoull(ndmp_test_server_value("ew", "0"), nullptr, 10);
    m.fail_after = std::strtoull(ndmp_test_server_value("fail-after", "0"), nullptr, 10);
    ndmp_tcp_addr tcp{kLoopback, m.port, 0, nullptr};
    ndmp_mover_listen_reply r{};
    r.connect_addr.addr_type = m.local ? NDMP_ADDR_LOCAL : NDMP_ADDR_TCP;
    if (!m.local) r.connect_addr.u.tcp = {1, &tcp};
    ndmpSendReply(c, 0, &r);
}

void state(ndmp_connection *c)
{
    const Mover &m = g_mover;
    ndmp_mover_get_state_reply r{};
    r.mode = m.to_data ? 1 : 0;
    r.state = m.state;
    r.pause_reason = m.state == kPaused ? m.pause_reason : 0;
    r.halt_reason = m.state == kHalted ? m.halt_reason : 0;
    r.record_size = m.record_size;
    r.record_num = static_cast<uint32_t>(m.records);
    r.bytes_moved = quad(m.bytes_moved);
    r.window_offset = quad(m.window_offset);
    r.window_length = quad(m.window_length);
    r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
    ndmpSendReply(c, 0, &r);
    if (m.untold) {
        say("mover pause told after its state\n");
        tell_pause(c);
    }
}

} // namespace

int ndmp_test_server_mover_untold_ms()
{
    if (!g_mover.untold) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        g_mover.tell_at - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void ndmp_test_server_mover_tell(ndmp_connection *c)
{
    if (g_mover.untold && ndmp_test_server_mover_untold_ms() == 0) tell_pause(c);
}

bool ndmp_test_server_tape_mover()
{
    return ndmp_test_server_value("tape-mover", nullptr) != nullptr;
}

bool ndmp_test_server_mover_request(ndmp_connection *c, uint32_t code, void *body)
{
    if (!ndmp_test_server_tape_mover() || ndmpGetVersion(c) < 4) return false;
    Mover &m = g_mover;
    switch (code) {
    case 0xA00:
        state(c);
        return true;
    case 0xA01:
        listen_on(c, *static_cast<ndmp_mover_listen_request *>(body));
        return true;
    case 0xA02:
        say("mover continue\n");
        if (m.state != kPaused) {
            reply_error(c, NDMP_ILLEGAL_STATE_ERR);
            return true;
        }
        m.state = kActive;
        // Records read while it was paused wait for the loop.
        if (m.ahead) m.ahead->poke();
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0xA03:
        say("mover abort\n");
        halt(c, kHaltAborted);
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0xA04:
        say("mover stop\n");
        if (m.state != kHalted) {
            reply_error(c, NDMP_ILLEGAL_STATE_ERR);
            return true;
        }
        close_fd(m.tape_fd);
        m = Mover{};
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0xA05: {
        auto *q = static_cast<ndmp_mover_window_request *>(body);
        m.window_offset = value(q->offset);
        m.window_length = value(q->length);
        say("mover window %llu %llu\n", static_cast<unsigned long long>(m.window_offset),
            static_cast<unsigned long long>(m.window_length));
        // A backup's client sets each window from offset 0 (a filer's mover
        // takes it from where the stream stands): a window set while a
        // backup is paused, or after a restart preset the count, starts at
        // the bytes moved so far.
        if (!m.to_data && m.bytes_moved > m.window_offset &&
            (m.state == kPaused || m.state == kIdle))
            m.window_offset = m.bytes_moved;
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0xA08: {
        m.record_size = static_cast<ndmp_mover_set_record_size_request *>(body)->len;
        say("mover record size %u\n", m.record_size);
        // The record buffer is made at MOVER_LISTEN: no size from the wire
        // beyond a record's largest.
        const bool bad = m.record_size == 0 || m.record_size > NDMP_MAX_DATA;
        reply_error(c, bad ? NDMP_ILLEGAL_ARGS_ERR : NDMP_NO_ERR);
        if (bad) m.record_size = 10240;
        return true;
    }
    default:
        return false;
    }
}

void ndmp_test_server_mover_preset(uint64_t bytes_moved, uint32_t record_number)
{
    Mover &m = g_mover;
    if (m.state != kIdle) return;
    // Counts that are no whole records of one size are none a mover keeps.
    if (record_number == 0 ? bytes_moved != 0 : bytes_moved % record_number != 0) return;
    m.bytes_moved = bytes_moved;
    m.records = record_number;
    if (m.window_offset < bytes_moved) m.window_offset = bytes_moved;
}

short ndmp_test_server_mover_events()
{
    return g_mover.to_data && g_mover.state == kActive ? POLLOUT : POLLIN;
}

int ndmp_test_server_mover_local_port()
{
    const Mover &m = g_mover;
    return m.state == kListen && m.local ? m.port : -1;
}

int ndmp_test_server_mover_fd()
{
    const Mover &m = g_mover;
    if (m.state == kListen) return m.listen_fd;
    if (m.state == kActive) return m.ahead ? m.ahead->wake_fd() : m.data_fd;
    return -1;
}

void ndmp_test_server_mover_pump(ndmp_connection *c)
{
    Mover &m = g_mover;
    if (m.state == kListen) {
        m.data_fd = accept4(m.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (m.data_fd < 0) return;
        close_fd(m.listen_fd);
        m.state = kActive;
        say("mover active\n");
        if (!m.to_data) {
            m.ahead = std::make_unique<ReadAhead>();
            // Without its thread the loop reads the connection itself.
            if (!m.ahead->start(m.data_fd, m.record_size)) m.ahead.reset();
        }
        return;
    }
    if (m.state != kActive) return;
    if (m.to_data) {
        send_record(c);
        return;
    }
    if (m.ahead) {
        take_ahead(c);
        return;
    }
    const ssize_t n = read(m.data_fd, m.record.data() + m.filled, m.record_size - m.filled);
    if (n > 0) {
        m.filled += static_cast<size_t>(n);
        if (m.filled == m.record_size) put_record(c, m.record.data());
        return;
    }
    if (n < 0 && errno == EINTR) return;
    if (m.filled != 0) {
        std::memset(m.record.data() + m.filled, 0, m.record_size - m.filled);
        put_record(c, m.record.data());
        if (m.state != kActive && m.state != kPaused) return;
    }
    halt(c, kHaltConnectClosed);
}

void ndmp_test_server_mover_reset()
{
    Mover &m = g_mover;
    m.ahead.reset();
    close_fd(m.data_fd);
    close_fd(m.listen_fd);
    close_fd(m.tape_fd);
    m = Mover{};
}

} // namespace kd_test
