/* The CTL request with which the administration tool suspends and resumes
 * scheduling, the scheduler's side of it, and the state report. */
#include "core/tools/tools.h"

#include <cstring>

#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "platform/events/event_manager.h"

namespace
{

// Function codes that qtl__local_control accepts without touching the suspended flag.
constexpr int kNoEffect1 = 1;
constexpr int kNoEffect3 = 3;

// The final reply must be a STATUS without an error.
int check_status(cvd_connection *c, int *err)
{
    int code = 0;
    // An error reply is tested before the type, so that the peer's own code reaches the caller and
    // not a complaint about an unexpected message.
    if (cvd__error_response(c, &code)) {
        *err = code;
        return 0;
    }
    return cvd__right_type(c, CVD_MODULE_GEN, GEN__STATUS_MT, err);
}

// Sends the request and checks the final reply. Without a progress routine this is one send and
// receive; with one, updates arrive through qtl__dyncb until something other than an update comes
// in.
int exchange(cvd_connection *c, const ns_header *h, const unsigned char *body,
             qtl_progress_func progress, int *err)
{
    if (progress == nullptr) return cvd__sar(c, h, body, err) && check_status(c, err);
    // The record lives on this stack frame and qtl__dyncb writes to it through its argument, so
    // the frame must stay until done is set.
    qtl_progress record{progress, 0};
    // The callback is registered before the request is written; the other order could let the
    // first update arrive with nobody to take it.
    if (!cvd__setup_dyn_update(c, QTL_CTL_DYN_SELECTOR, 0, qtl__dyncb, &record, err) ||
        !cvd__write(c, h, body, err))
        return 0;
    // Ends when qtl__dyncb sets done, or with 0 when the wait itself fails.
    while (!record.done)
        if (!ev__wait(err)) return 0;
    return check_status(c, err);
}

} // namespace

void qtl__dyncb(cvd_connection *c, int kind, const ns_header *header, const void *body, void *arg,
                int *err)
{
    auto *record = static_cast<qtl_progress *>(arg);
    // The kind is tested first, so the header is read just for a message.
    if (kind == CVD_DYN_MESSAGE && header->module == CVD_MODULE_GEN &&
        header->message == GEN__WRITE_REQ_MT) {
        // An update holds two 32-bit words and then the text, which starts at byte 8.
        const auto *b = static_cast<const unsigned char *>(body);
        record->routine(0, static_cast<int>(kd::cvd::get32(b)), static_cast<int>(kd::cvd::get32(b + 4)),
                        b + 8);
        // Each update is acknowledged after the routine has used its body, and done stays unset so
        // that the wait goes on.
        cvd__ack_dyn_upd(c, err);
        return;
    }
    // Whatever is not a progress update ends the wait, a failure included; check_status then
    // decides what it was.
    record->done = 1;
}

int qtl__control(const cvd_cdesc *d, int word_a, int function, int word_b, int word_c,
                 qtl_progress_func progress, int *err)
{
    *err = 0;
    // Just QTL_CTL_SERVICE_DAEMON goes to the service daemon; other function codes go to the
    // scheduler.
    int component = function == QTL_CTL_SERVICE_DAEMON ? QTL_COMPONENT_SERVICE_DAEMON
                                                       : QTL_COMPONENT_SCHEDULER;
    cvd_connection *c = nullptr;
    ns_header *rh = nullptr;
    unsigned char *rb = nullptr;
    if (!cvd__connect_component_qual(d, component, nullptr, 0, CVD_BUFFER_SIZE, &c, &rh, &rb, err))
        return 0;
    // Zeroed, so that bytes between the fields are sent as 0. The array leaves out the header,
    // which h carries, while the length in h counts both.
    unsigned char body[QTL_CTL_REQ_LEN - NS_HEADER_SIZE] = {};
    kd::cvd::put32(body + QTL_CTL_WORD_A_AT, static_cast<uint32_t>(word_a));
    // The function takes a single byte on the wire, so a code above 255 would lose its upper bits.
    body[QTL_CTL_FUNCTION_AT] = static_cast<unsigned char>(function);
    kd::cvd::put32(body + QTL_CTL_WORD_B_AT, static_cast<uint32_t>(word_b));
    kd::cvd::put32(body + QTL_CTL_WORD_C_AT, static_cast<uint32_t>(word_c));
    ns_header h{CVD_MODULE_QTL, QTL__CTL_REQ_MT, 0, QTL_CTL_REQ_LEN, 0, {}};
    int ok = exchange(c, &h, body, progress, err);
    int e = 0;
    // The connection is closed after a failed exchange too, but the error of closing counts just
    // when the exchange succeeded; otherwise the earlier error is kept.
    if (!cvd__disconnect(c, &e) && ok) {
        *err = e;
        return 0;
    }
    return ok;
}

// The flag belongs to the caller and must be set before the call. A refused request leaves it as
// it was, so suspending twice fails the second time and the scheduler stays suspended.
int qtl__local_control(int function, int *suspended, int *err)
{
    *err = 0;
    switch (function) {
    case QTL_CTL_SUSPEND:
        if (*suspended) {
            *err = QTL_ERR_ALREADY_SUSPENDED;
            return 0;
        }
        *suspended = 1;
        return 1;
    case QTL_CTL_RESUME:
        if (!*suspended) {
            *err = QTL_ERR_NOT_SUSPENDED;
            return 0;
        }
        *suspended = 0;
        return 1;
    case kNoEffect1:
    case kNoEffect3: return 1;
    default: *err = QTL_ERR_BAD_CONTROL_CODE; return 0;
    }
}

namespace
{

// One state inquiry: the request, its reply, and the text list whose three
// words (two identifiers and the total length) sit at the offsets given.
// results (may be null) receives the reply's words 0 and 4.
int inquire(cvd_connection *c, int message, int length, int value, int reply, int first_at,
            int second_at, int total_at, int *results, tx_text_list **list, bool *closed,
            int *err)
{
    // Sized for the device request and used for the mount request too. The length parameter tells
    // how much is sent, so it must not exceed QTL_INQ_DEV_REQ_LEN.
    unsigned char body[QTL_INQ_DEV_REQ_LEN - NS_HEADER_SIZE] = {};
    kd::cvd::put32(body, static_cast<uint32_t>(value));
    ns_header h{CVD_MODULE_QTL, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length),
                0, {}};
    int code = 0;
    if (!cvd__sar(c, &h, body, err)) return 0;
    if (cvd__error_response(c, &code)) {
        *err = code;
        return 0;
    }
    if (!cvd__right_type(c, CVD_MODULE_QTL, reply, err)) return 0;
    const unsigned char *r = cvd__reply_body(c);
    // Stored before the list is read, so the caller has these words even if reading the list
    // fails.
    if (results != nullptr) {
        results[0] = static_cast<int>(kd::cvd::get32(r));
        results[1] = static_cast<int>(kd::cvd::get32(r + 4));
    }
    ns_header rq{};
    unsigned char request[CVD_READ_TLIST_REQ_LEN] = {};
    // A failure here sets *closed, which tells the caller not to disconnect; the earlier failures
    // leave it unset and the connection still to be closed.
    if (cvd__read_tlist(c, static_cast<int>(kd::cvd::get32(r + first_at)),
                        static_cast<int>(kd::cvd::get32(r + second_at)),
                        static_cast<int>(kd::cvd::get32(r + total_at)), nullptr, nullptr,
                        CVD_BUFFER_SIZE, &rq, request, list, err))
        return 1;
    *closed = true;
    return 0;
}

} // namespace

// Makes two inquiries over one connection. If the second fails, the result is 0 although *first,
// *second and possibly *devices are already filled.
int qtl__report_st(const cvd_cdesc *d, int value, int *first, int *second,
                   tx_text_list **devices, tx_text_list **mounts, int *err)
{
    *err = 0;
    *first = *second = -1;
    *devices = *mounts = nullptr;
    cvd_connection *c = nullptr;
    ns_header *rh = nullptr;
    unsigned char *rb = nullptr;
    if (!cvd__connect_component_qual(d, QTL_COMPONENT_SCHEDULER, nullptr, 0, CVD_BUFFER_SIZE, &c,
                                     &rh, &rb, err))
        return 0;
    bool closed = false;
    // The device reply: results at 0 and 4, the list's words at 12, 8, 16.
    int results[2] = {-1, -1};
    int ok = inquire(c, QTL__INQ_DEV_REQ_MT, QTL_INQ_DEV_REQ_LEN, value, QTL__INQ_DEV_RES_MT, 12,
                     8, 16, results, devices, &closed, err);
    *first = results[0];
    *second = results[1];
    // The mount reply has its words at 4, 0 and 8, since it lacks the two result words that lead
    // the device reply.
    if (ok)
        ok = inquire(c, QTL__INQ_MNT_REQ_MT, QTL_INQ_MNT_REQ_LEN, 0, QTL__INQ_MNT_RES_MT, 4, 0, 8,
                     nullptr, mounts, &closed, err);
    // The connection is gone already, so disconnecting is skipped and *err keeps the error of the
    // list read.
    if (closed) return 0;
    int e = 0;
    if (!cvd__disconnect(c, &e) && ok) {
        *err = e;
        return 0;
    }
    return ok;
}
