// The sg calls of the driver answered by a script, for tests without a
// SCSI device: SG_IO gets the next queued answer (good status by
// default), and every command block is recorded. Header only; needs the
// driver's private header (TRVKD_BUILDING).
#ifndef KD_DRIVER_TESTSUPPORT_FAKE_SG_H
#define KD_DRIVER_TESTSUPPORT_FAKE_SG_H

#include "driver/internal/driver_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/fs.h>
#include <mutex>
#include <scsi/sg.h>
#include <string>
#include <thread>
#include <vector>

namespace kd_test
{

// Stands in for the kernel's sg driver. install() hands the driver a table of static functions,
// and these reach their common state through get(). An SG_IO call is counted, recorded, matched
// with an answer and then either failed or copied into the caller's header. The lock covers the
// queues, while the in-flight counters are atomic, so calls may come from several threads; the
// plain settings are read without the lock and belong before those threads start.
struct SgAnswer {
    int status = 0;      // SCSI status
    int host_status = 0;
    std::vector<unsigned char> sense; // delivered with the command
    std::vector<unsigned char> data;  // data in
    int resid = 0;
};

struct SgSent {
    std::vector<unsigned char> cdb;
    int direction = SG_DXFER_NONE;
    unsigned length = 0;
    unsigned timeout = 0;
};

struct FakeSg {
    int max_request = 1024 * 1024;
    int sg_entries = 2048;
    int fail_errno = 0; // SG_IO fails with it
    unsigned largest = 0; // SG_IO fails with EINVAL above this many bytes (0: never), as the kernel does
    std::deque<SgAnswer> answers;
    std::vector<SgSent> sent;
    std::vector<std::string> opened;
    std::mutex lock;
    std::atomic<int> in_flight{0}, most_in_flight{0};

    // The driver's calls are plain function pointers with no context, so their state has to be
    // reachable from a static function.
    static FakeSg &get()
    {
        static FakeSg f;
        return f;
    }
    static int open(const char *path, int)
    {
        std::lock_guard<std::mutex> g(get().lock);
        get().opened.push_back(path);
        // The path is already in the list, so the first descriptor is 101. It is only a number,
        // with no open file behind it.
        return 100 + static_cast<int>(get().opened.size());
    }
    static int close(int) { return 0; }
    static int ioctl(int, unsigned long request, void *arg)
    {
        FakeSg &f = get();
        if (request == BLKSECTGET) {
            *static_cast<int *>(arg) = f.max_request;
            return 0;
        }
        if (request == SG_GET_SG_TABLESIZE) {
            *static_cast<int *>(arg) = f.sg_entries;
            return 0;
        }
        if (request != SG_IO) {
            errno = EINVAL;
            return -1;
        }
        int now = ++f.in_flight;
        int most = f.most_in_flight.load();
        // A failed exchange reloads most, so the loop ends once this count is stored or another
        // thread has stored one at least as high.
        while (now > most && !f.most_in_flight.compare_exchange_weak(most, now)) {
        }
        // Lets other threads enter while this call still counts as in flight, so that overlapping
        // calls show up in most_in_flight.
        std::this_thread::yield();
        auto *h = static_cast<sg_io_hdr_t *>(arg);
        SgAnswer a;
        {
            std::lock_guard<std::mutex> g(f.lock);
            f.sent.push_back({std::vector<unsigned char>(h->cmdp, h->cmdp + h->cmd_len), h->dxfer_direction,
                              h->dxfer_len, h->timeout});
            if (!f.answers.empty()) {
                // The answer is used up here even when fail_errno or largest fails the call
                // further down.
                a = f.answers.front();
                f.answers.pop_front();
            }
        }
        --f.in_flight;
        if (f.fail_errno != 0) {
            errno = f.fail_errno;
            return -1;
        }
        if (f.largest != 0 && h->dxfer_len > f.largest) {
            errno = EINVAL;
            return -1;
        }
        h->status = static_cast<unsigned char>(a.status);
        h->host_status = static_cast<unsigned short>(a.host_status);
        h->driver_status = 0;
        h->resid = a.resid;
        h->sb_len_wr = 0;
        if (!a.sense.empty() && h->sbp != nullptr) {
            h->sb_len_wr = static_cast<unsigned char>(std::min<size_t>(a.sense.size(), h->mx_sb_len));
            std::memcpy(h->sbp, a.sense.data(), h->sb_len_wr);
        }
        // The copy stops at the caller's buffer: 300 bytes of data for a 252-byte request deliver
        // 252. resid stays what the script says and is not worked out from this.
        if (h->dxfer_direction == SG_DXFER_FROM_DEV && !a.data.empty())
            std::memcpy(h->dxferp, a.data.data(), std::min<size_t>(a.data.size(), h->dxfer_len));
        return 0;
    }
    static void install()
    {
        // Static, so that the table is still there after install() returns.
        static const kd::drv::SgCalls calls = {open, ioctl, close};
        kd::drv::set_sg_calls(&calls);
    }
};

} // namespace kd_test

#endif
