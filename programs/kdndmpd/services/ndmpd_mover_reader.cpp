// The backup's socket reader: a thread of the mover service reads a plain
// TCP data connection into a bounded queue of whole records while the
// service thread, which owns the tape's handle, writes them and serves the
// DMA. Reading the next records while one is written is what lets the
// transfer run at the speed of the slower of the two, not of their sum.
//
// The thread only reads: the window, the pauses, the halts and every word
// to the DMA stay with the service thread. It hands on no record beyond the
// window's end; the first bytes there stop it until the window moves, and
// the service, once the records before them are on tape, pauses as a
// single thread would have when those bytes arrived. The peer's close or a
// failed read is seen by the service after the last whole record.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

namespace
{

using kd::ndmpd::mover_state;

constexpr const char kHandlerTag[] = "CVndmpd/moverReaderFileHandler";
// What the queue holds at most: enough to ride over a segment's sync on a
// virtual tape or a drive's repositioning, bounded in records both ways.
constexpr uint64_t kQueueBytes = uint64_t{8} << 20;
constexpr size_t kMinRecords = 2, kMaxRecords = 128;
// Records one wake-up writes at most before pending requests are served.
constexpr int kRecordsPerEvent = 64;
constexpr uint64_t kNoLimit = ~uint64_t{0};

using Record = std::unique_ptr<unsigned char[]>;

enum class End { kNone, kClosed, kFailed };

struct Reader {
    std::mutex mu;
    std::condition_variable cv; // the thread waits for room, the window, the stop
    std::thread thread;
    int sock = -1;
    int wake_thread = -1;  // eventfd: the stop, into the thread's poll
    int wake_service = -1; // eventfd: a record, a window's end or the end
    uint32_t size = 0;
    size_t capacity = 0;
    // Under mu:
    std::vector<Record> ring; // whole records, oldest at head
    size_t head = 0, queued = 0;
    std::vector<Record> spare; // as many places as records
    size_t made = 0;
    Record partial; // the record being read
    uint32_t fill = 0;
    uint64_t handed = 0;       // records queued since the start
    uint64_t limit = kNoLimit; // handed stays below it: the window's end
    End end = End::kNone;
    int end_errno = 0;
    bool stop = false;
    // The service thread's own:
    uint64_t written = 0; // records of the queue on tape
    bool writing = false; // one of them is being written
};

Reader *reader_of(const ndmpd_svc_context *cxt)
{
    return static_cast<Reader *>(cxt->mover->reader);
}

void signal_fd(int fd)
{
    const uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the reader of it.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_fd(int fd)
{
    uint64_t n = 0;
    while (read(fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
}

bool beyond_window(const ndmpd_mover_record *m)
{
    return m->window_end_record != 0 && m->record_num >= m->window_end_record;
}

// The records the thread may hand on in all: those up to the window's end
// beyond the ones written. Called under mu.
void set_limit(const ndmpd_mover_record *m, Reader *r)
{
    if (m->window_end_record == 0) {
        r->limit = kNoLimit;
        return;
    }
    const uint64_t left =
        m->window_end_record > m->record_num ? m->window_end_record - m->record_num : 0;
    r->limit = r->written + left;
}

// The ring's records, nothing allocated once it is made. Under mu.
void push(Reader *r, Record record)
{
    r->ring[(r->head + r->queued) % r->ring.size()] = std::move(record);
    ++r->queued;
}

Record pop(Reader *r)
{
    Record record = std::move(r->ring[r->head]);
    r->head = (r->head + 1) % r->ring.size();
    --r->queued;
    return record;
}

// The thread's body. Every wait ends on the stop.
void read_records(Reader *r)
{
    std::unique_lock<std::mutex> lk(r->mu);
    for (;;) {
        if (r->stop) return;
        if (!r->partial) {
            if (!r->spare.empty()) {
                r->partial = std::move(r->spare.back());
                r->spare.pop_back();
            } else if (r->made < r->capacity) {
                r->partial.reset(new (std::nothrow) unsigned char[r->size]);
                if (!r->partial) {
                    if (r->made == 0) {
                        r->end = End::kFailed;
                        r->end_errno = ENOMEM;
                        signal_fd(r->wake_service);
                        return;
                    }
                    r->capacity = r->made;
                    continue;
                }
                ++r->made;
            } else {
                r->cv.wait(lk, [r] { return r->stop || !r->spare.empty(); });
                continue;
            }
            r->fill = 0;
        }
        if (r->fill > 0 && r->handed >= r->limit) {
            signal_fd(r->wake_service);
            r->cv.wait(lk, [r] { return r->stop || r->handed < r->limit; });
            continue;
        }
        if (r->fill == r->size) {
            push(r, std::move(r->partial));
            r->fill = 0;
            ++r->handed;
            signal_fd(r->wake_service);
            continue;
        }
        unsigned char *at = r->partial.get() + r->fill;
        const size_t want = r->size - r->fill;
        lk.unlock();
        const ssize_t n = recv(r->sock, at, want, 0);
        const int e = errno;
        const bool again = n < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR);
        if (n < 0 && e != EINTR && again) {
            pollfd p[2] = {{r->sock, POLLIN, 0}, {r->wake_thread, POLLIN, 0}};
            poll(p, 2, -1);
        }
        lk.lock();
        if (again) continue;
        if (n <= 0) {
            r->end = n == 0 ? End::kClosed : End::kFailed;
            r->end_errno = n == 0 ? 0 : e;
            signal_fd(r->wake_service);
            return;
        }
        r->fill += static_cast<uint32_t>(n);
    }
}

void stop_thread(Reader *r)
{
    {
        std::lock_guard<std::mutex> lk(r->mu);
        r->stop = true;
    }
    r->cv.notify_all();
    signal_fd(r->wake_thread);
    if (r->thread.joinable()) r->thread.join();
}

// Stops the thread (joined) and frees the reader; the mover has none after.
void destroy(ndmpd_svc_context *cxt, Reader *r)
{
    stop_thread(r);
    ndmpdRemoveFileHandler(&cxt->mover->handlers, r->wake_service, NDMPD_SELECT_READ);
    if (r->wake_thread >= 0) close(r->wake_thread);
    if (r->wake_service >= 0) close(r->wake_service);
    cxt->mover->reader = nullptr;
    delete r;
}

// The end of the stream after the last whole record: the partial record
// into the mover's buffer, written padded, and the halt.
void finish(ndmpd_svc_context *cxt, Reader *r)
{
    ndmpd_mover_record *m = cxt->mover;
    const End end = r->end;
    const int end_errno = r->end_errno;
    if (r->fill > 0 && m->buf != nullptr) {
        std::memcpy(m->buf, r->partial.get(), r->fill);
        m->fill = r->fill;
    }
    destroy(cxt, r);
    if (end == End::kClosed) {
        tio__printf(1, "dataRead:    halt connect closed\n");
        kd::ndmpd::flush_and_halt(cxt, NDMPD_HALT_CONNECT_CLOSED);
    } else {
        tio__printf(7, "dataRead:    mover data read failed - %s\n", std::strerror(end_errno));
        kd::ndmpd::flush_and_halt(cxt, NDMPD_HALT_INTERNAL_ERROR);
    }
}

// The service thread's handler of the queue: writes its records in order
// while the mover is ACTIVE, pausing at the window's end and halting at the
// stream's.
void write_records(void *cookie, int, unsigned)
{
    auto *cxt = static_cast<ndmpd_svc_context *>(cookie);
    ndmpd_mover_record *m = cxt->mover;
    Reader *r = reader_of(cxt);
    if (r == nullptr) return;
    drain_fd(r->wake_service);
    for (int records = 0;; ++records) {
        if (mover_state(cxt) != NDMPD_MOVER_ACTIVE) return;
        Record record;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lk(r->mu);
            if (r->queued > 0) {
                if (!beyond_window(m)) record = pop(r);
            } else if (r->fill == 0 || !beyond_window(m)) {
                ended = r->end != End::kNone;
                if (!ended) return;
            }
        }
        if (ended) return finish(cxt, r);
        if (!record) return kd::ndmpd::pause_end_of_window(cxt, "dataRead");
        r->writing = true;
        const int ok = svc_movertapewrite(cxt, record.get());
        // A halt, or a request served during a tape change, may have ended
        // the reader.
        if (reader_of(cxt) != r) return;
        r->writing = false;
        if (!ok) return;
        ++r->written;
        {
            std::lock_guard<std::mutex> lk(r->mu);
            r->spare.push_back(std::move(record));
        }
        r->cv.notify_one();
        if (records + 1 >= kRecordsPerEvent || kd::ndmpd::request_pending(cxt)) {
            signal_fd(r->wake_service);
            return;
        }
    }
}

} // namespace

namespace kd::ndmpd
{

bool reader_start(ndmpd_svc_context *cxt)
{
    ndmpd_mover_record *m = cxt->mover;
    auto *ssl = static_cast<zn_cxt *>(m->ssl);
    if (m->reader != nullptr || m->mode != NDMPD_MOVER_MODE_READ || m->record_size == 0 ||
        m->data_sock < 0 || (ssl != nullptr && zn__ssl_cxt_running(ssl)) ||
        *byte_at(cxt->area, NDMPD_SA_RDS_CLOSED) != 0 || mover_state(cxt) != NDMPD_MOVER_ACTIVE)
        return false;
    Reader *r = nullptr;
    try {
        r = new Reader;
        r->capacity = std::clamp<size_t>(static_cast<size_t>(kQueueBytes / m->record_size),
                                         kMinRecords, kMaxRecords);
        r->ring.resize(r->capacity);
        r->spare.reserve(r->capacity);
    } catch (...) {
        delete r;
        return false;
    }
    r->sock = m->data_sock;
    r->size = m->record_size;
    r->wake_thread = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->wake_service = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    set_limit(m, r);
    bool ok = r->wake_thread >= 0 && r->wake_service >= 0 &&
              ndmpdAddFileHandler(&m->handlers, cxt, r->wake_service, NDMPD_SELECT_READ, 0x2,
                                  write_records, kHandlerTag) == 0;
    if (ok) {
        // Signals stay with the service thread.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            r->thread = std::thread(read_records, r);
        } catch (...) {
            ok = false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    m->reader = r;
    if (!ok) {
        tio__printf(7, "dataRead:    no reader thread - reading on the service thread\n");
        destroy(cxt, r);
        return false;
    }
    remove_data_handler(cxt, NDMPD_SELECT_READ);
    tio__printf(1, "dataRead:    a reader thread queues up to %zu records\n", r->capacity);
    return true;
}

bool reader_running(const ndmpd_svc_context *cxt)
{
    return reader_of(cxt) != nullptr;
}

void reader_window(ndmpd_svc_context *cxt)
{
    Reader *r = reader_of(cxt);
    if (r == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(r->mu);
        set_limit(cxt->mover, r);
    }
    r->cv.notify_all();
}

void reader_continue(ndmpd_svc_context *cxt)
{
    Reader *r = reader_of(cxt);
    if (r != nullptr) signal_fd(r->wake_service);
}

void reader_settle(ndmpd_svc_context *cxt)
{
    Reader *r = reader_of(cxt);
    if (r == nullptr) return;
    stop_thread(r);
    std::vector<Record> ring = std::move(r->ring);
    const size_t head = r->head, queued = r->queued;
    Record partial = std::move(r->partial);
    const uint32_t fill = r->fill;
    const bool writing = r->writing;
    destroy(cxt, r);
    if (writing) {
        if (queued > 0 || fill > 0)
            tio__printf(7,
                        "svc_moverclose:    %zu records and %u bytes dropped behind the record "
                        "waiting for a tape change\n",
                        queued, fill);
        return;
    }
    // A failed write halts the mover, which frees its buffer.
    for (size_t i = 0; i < queued; ++i)
        if (!svc_movertapewrite(cxt, ring[(head + i) % ring.size()].get())) return;
    ndmpd_mover_record *m = cxt->mover;
    if (fill > 0 && m->buf != nullptr) {
        std::memcpy(m->buf, partial.get(), fill);
        m->fill = fill;
    }
}

void reader_end(ndmpd_svc_context *cxt)
{
    Reader *r = reader_of(cxt);
    if (r != nullptr) destroy(cxt, r);
}

} // namespace kd::ndmpd
