// The two request queues: moves and inventories, which can take minutes,
// wait in the low queue so that short requests are not held behind them,
// and a bounded pass brings the main loop back to its events regularly.
#include <algorithm>
#include <cstdlib>

#include "core/media/library_protocol.h"
#include "programs/kdrobotd/internal/robot_daemon_internal.h"

using kd::lmd::Conn;
using kd::lmd::robot;

namespace
{

// The first context of q whose peer can take its reply now; it leaves the
// queue when it is served.
bool serve_first(std::deque<Conn *> &q)
{
    for (size_t i = 0; i < q.size(); ++i) {
        Conn *c = q[i];
        if (dmn__serve_queued(c->conn)) return true;
        // A closed connection left the queue; the others keep their place.
        if (i < q.size() && q[i] != c) --i;
    }
    return false;
}

} // namespace

void lmd__queue_settings(const char *one_queue, const char *process_max, int *two, int *max)
{
    *two = one_queue == nullptr ? 1 : 0;
    if (process_max == nullptr) {
        *max = LMD_PROCESS_MAX_DEFAULT;
        return;
    }
    int v = std::atoi(process_max);
    *max = v >= 2 ? v : (*two ? 2 : 1);
}

void lmd__enqueue(dmn_conn *conn)
{
    auto &r = robot();
    Conn *c = kd::lmd::conn_of(conn);
    if (c == nullptr) return;
    const ns_header *h = dmn__conn_header(conn);
    bool slow = h->module == LMP_MODULE &&
                (h->message == QLM__MOVE_REQ_MT || h->message == QLM__INQ_INVENTORY_REQ_MT);
    if (r.two_queues && slow) {
        c->queue = LMD_QUEUE_LOW;
        r.low.push_back(c);
    } else {
        c->queue = LMD_QUEUE_REGULAR;
        r.regular.push_back(c);
    }
}

void lmd__dequeue(dmn_conn *conn)
{
    auto &r = robot();
    Conn *c = kd::lmd::conn_of(conn);
    if (c == nullptr || c->queue == LMD_QUEUE_NONE) return;
    std::deque<Conn *> &q = c->queue == LMD_QUEUE_LOW ? r.low : r.regular;
    q.erase(std::remove(q.begin(), q.end(), c), q.end());
    c->queue = LMD_QUEUE_NONE;
}

void lmd__process_requests(void)
{
    auto &r = robot();
    int max = r.process_max;
    int limit = r.two_queues ? max - 1 : max;
    int regular = 0, low = 0;
    for (int p = 0; p <= max; ++p) {
        if (!r.regular.empty() && p <= limit && serve_first(r.regular)) {
            ++regular;
            continue;
        }
        if (!r.low.empty() && serve_first(r.low)) {
            ++low;
            continue;
        }
        break;
    }
    if (r.trace && regular + low > 0)
        lmd__trace("Processed %d reg, %d low requests; %d reg, %d low requests pending\n", regular,
                   low, static_cast<int>(r.regular.size()), static_cast<int>(r.low.size()));
}
