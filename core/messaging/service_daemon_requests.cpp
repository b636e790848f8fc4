/* Init and term of the service-daemon request module, its error table, the
 * connection calls and the request exchange its files share. */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include "platform/internal/module_init.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"

namespace
{

// Starts and ends the service-daemon request module and supplies the exchange for requests on its
// connections. The module's state holds the local reservation table, whose blocks are released
// during term while the modules it needs are still up. Requests are sent from the handle's own
// buffers, with the body filled in before the exchange adds the header.
const er_table_row qsd_error_table[] = {QSD_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QsdModule = kd::Module<kd::qsd::State, TLS_CONSUMER_QSD, QSD_VERSION>;

} // namespace

void kd::qsd::State::free_table()
{
    // Leaves table null, so the destructor's later call finds nothing to free after qsd__term has
    // emptied it.
    while (table != nullptr) {
        qsd_local_res *next = table->next;
        mm__free("CVqsd/local resource reservation", table);
        table = next;
    }
}

kd::qsd::State::~State()
{
    free_table();
}

kd::qsd::State *kd::qsd::state()
{
    return QsdModule::state();
}

int32_t kd::qsd::now()
{
    int seconds = 0, micro = 0;
    ti__now_usec(&seconds, &micro);
    return seconds;
}

int kd::qsd::shared_handle(cvd_bhandle **h, int *err)
{
    *h = nullptr;
    return cvu__get_shared_conn(h, err);
}

int kd::qsd::exchange(cvd_bhandle *h, int message, int length, int reply_message, bool shared,
                      int *err)
{
    *err = 0;
    h->request_header = ns_header{CVD_MODULE_QSD, static_cast<uint8_t>(message), 0,
                                  static_cast<uint32_t>(length), 0, {}};
    if (!cvd__sar(h->conn, &h->request_header, h->request_body, err)) {
        // Only a failed send or receive on the shared connection is noted; an error status is an
        // answer, so the connection itself worked.
        if (shared) cvu__note_shared_conn_trouble(*err);
        return 0;
    }
    int code = 0;
    // Checked before the type, so that the daemon's own code reaches the caller instead of a
    // wrong-message error.
    if (cvd__error_response(h->conn, &code)) return fail(err, code);
    if (reply_message == QSD_STATUS_ONLY)
        return cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, err);
    return cvd__right_type(h->conn, CVD_MODULE_QSD, reply_message, err);
}

int qsd__init(void)
{
    return QsdModule::init([](kd::qsd::State &) {
        er__init();
        mm__init();
        pr__init();
        uu__init();
        ti__init();
        cvd__init();
        cvu__init();
        er__register("DV.qsd", "KD service daemon", qsd_error_table);
    });
}

void qsd__term(void)
{
    QsdModule::term([](kd::qsd::State &s) {
        // The table's blocks go back while the memory module still runs.
        s.free_table();
        // The unload state also ends before the modules; the calls below then reverse the order of
        // qsd__init.
        kd::qsd::unload_term(s);
        cvu__term();
        cvd__term();
        ti__term();
        uu__term();
        pr__term();
        mm__term();
        er__term();
    });
}

int qsd__connect(const cvd_cdesc *d, int flags, cvd_bhandle **handle, int *err)
{
    return cvd__connect_buffered(d, QSD_COMPONENT_SERVICE_DAEMON, nullptr, flags, handle, err);
}

int qsd__disconnect(cvd_bhandle *handle, int *err)
{
    return cvd__disconnect_buffered(handle, err);
}
