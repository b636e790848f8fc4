/* Init and term of the encryption key manager, its debug lines, the key
 * record's wire form and the rekey frequency texts. */
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/internal/module_init.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>

// Holds the key manager's start and end, its access to the thread's state, and conversions that
// need no state. qse__init and qse__term pass QseModule the routines that bring up the modules
// used here and take them down again. state() can give null, so debug and qse__debug_logging test
// it first. The key record and frequency functions work on their arguments alone.
static_assert(sizeof(qse_key) == QSE_KEY_SIZE, "the key record is 88 bytes");

namespace
{

// er__register is given no row count, so the {0, nullptr} row has to stay last.
const er_table_row qse_error_table[] = {QSE_ERRORS(ER_TABLE_ROW)
                                            QSE_IDMAP_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QseModule = kd::Module<kd::qse::State, TLS_CONSUMER_QSE, QSE_VERSION>;

// 0 stands for "not set", as in the shred time of a live key. Converted in a zone one hour ahead
// of UTC it would become -3600 and look like a real time.
int32_t to_utc(int32_t t)
{
    return t == 0 ? 0 : ti__local_to_utc(t);
}

int32_t to_local(int32_t t)
{
    return t == 0 ? 0 : ti__utc_to_local(t);
}

} // namespace

kd::qse::State::~State()
{
    // A destructor has nobody to report to, so the error of closing ends here.
    int err = 0;
    close_keystore(&err);
}

kd::qse::State *kd::qse::state()
{
    return QseModule::state();
}

void kd::qse::debug(const char *format, ...)
{
    State *s = state();
    if (s == nullptr || !s->debug) return;
    va_list ap;
    va_start(ap, format);
    tio__vprintf(0, format, ap);
    va_end(ap);
}

std::string kd::qse::uuid_text(const uu_uuid *u)
{
    char text[UU_STRING_SIZE];
    uu__to_string(u, text);
    return text;
}

// A length of 0 counts as all zero.
bool kd::qse::all_zero(const void *p, size_t length)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < length; ++i)
        if (b[i] != 0) return false;
    return true;
}

int qse__init(void)
{
    return QseModule::init([](kd::qse::State &s) {
        mm__init();
        er__init();
        ev__init();
        fs__init();
        log__init();
        ti__init();
        tx__init();
        tio__init();
        uu__init();
        cvu__init();
        cvcf__init();
        qsd__init();
        rma__init();
        qob__init();
        qho__init();
        qzn__init();
        // Has to follow er__init above, which starts the module that takes the table.
        er__register("DV.qse", "KDN Encryption Manager", qse_error_table);
        s.debug = 1;
    });
}

void qse__term(void)
{
    QseModule::term([](kd::qse::State &) {
        // The reverse of the order in qse__init, so that each module ends while those started
        // before it are still up.
        qzn__term();
        qho__term();
        qob__term();
        rma__term();
        qsd__term();
        cvcf__term();
        cvu__term();
        uu__term();
        tio__term();
        tx__term();
        ti__term();
        log__term();
        fs__term();
        ev__term();
        er__term();
        mm__term();
    });
}

int qse__debug_logging(int flag)
{
    kd::qse::State *s = kd::qse::state();
    // Without state the flag is not kept, and the 0 returned looks the same as a previous "off".
    if (s == nullptr) return 0;
    int before = s->debug;
    s->debug = flag;
    return before;
}

int qse__get_default_enc_value(void)
{
    return QSE_STATE_OFF;
}

void qse__hton_key(const qse_key *in, qse_key *out)
{
    qse_key k = *in;
    k.flags = htonl(in->flags);
    k.key_type = htonl(in->key_type);
    // Converted to UTC before the byte swap, since a swapped word is no longer a time;
    // qse__ntoh_key undoes the two steps in the opposite order.
    k.created = static_cast<int32_t>(htonl(static_cast<uint32_t>(to_utc(in->created))));
    k.shredded = static_cast<int32_t>(htonl(static_cast<uint32_t>(to_utc(in->shredded))));
    k.algorithm = htonl(in->algorithm);
    *out = k;
}

void qse__ntoh_key(const qse_key *in, qse_key *out)
{
    qse_key k = *in;
    k.flags = ntohl(in->flags);
    k.key_type = ntohl(in->key_type);
    k.created = to_local(static_cast<int32_t>(ntohl(static_cast<uint32_t>(in->created))));
    k.shredded = to_local(static_cast<int32_t>(ntohl(static_cast<uint32_t>(in->shredded))));
    k.algorithm = ntohl(in->algorithm);
    *out = k;
}

int qse__parse_rekey_frequency(const char *text, int *count, int *unit, int *err)
{
    *err = 0;
    *count = 0;
    *unit = 0;
    if (text == nullptr || *text == '\0') return 1;
    // The whole text has to match, so "0" turns rekeying off here while a longer text beginning
    // with 0 goes on to the duration parser.
    for (const char *off : {"0", "off", "no", "disable"})
        if (std::strcmp(text, off) == 0) return 1;
    if (std::strcmp(text, "perbackup") == 0 || std::strcmp(text, "per") == 0) {
        *count = QSE_REKEY_PERBACKUP;
        return 1;
    }
    if (std::strcmp(text, "systemdefault") == 0 || std::strcmp(text, "sys") == 0) {
        *count = QSE_REKEY_SYSDEFAULT;
        return 1;
    }
    tx_token_state st{};
    st.cursor = text;
    // Parsed into locals, so a failure leaves *count and *unit at 0.
    int c = 0, u = 0;
    if (!cvu__parse_timeunits(&st, &c, &u, err)) {
        // Gives the caller a reason even when the parser fails without setting one.
        if (*err == 0) *err = CVU_ERR_TIME_UNITS;
        return 0;
    }
    *count = c;
    *unit = u;
    return 1;
}
