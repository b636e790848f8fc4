// The device calls besides motion: error counters, information, state,
// modes, waits and hardware encryption. Each reports its failure in a
// device status record; errors out of the ordinary leave the device's
// hardware error log behind.
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/kdtar_device_ops.h"

namespace kd::qtar
{
int buffer_handle();
void set_last_status(int status);
void device_failed(int code);
int device_status(int code);
} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

// Media format corrupted: a drive of type 22 answers so for a tape it can
// still describe.
constexpr int kFormatCorruptedType = 22;

int done(int ok, int err, wst_status *st)
{
    *st = wst_status{};
    if (ok) return 1;
    st->code = err;
    device_failed(err);
    return 0;
}

} // namespace

extern "C" int qtar__dev_counters(int write, wst_counters *counters, int reset, wst_status *st)
{
    int err = 0;
    return done(wst__get_ctrs(buffer_handle(), write ? 1 : 0, counters, reset, &err), err, st);
}

extern "C" int qtar__dev_info(unsigned char *info, wst_status *st)
{
    int err = 0;
    int ok = wst__info(buffer_handle(), WST_INFO_SIZE, info, &err);
    if (!ok && err == WST_ERR_FORMAT_CORRUPTED &&
        qtar__drive()->device_type == kFormatCorruptedType)
        ok = 1;
    return done(ok, err, st);
}

extern "C" int qtar__dev_state(int *state, wst_status *st)
{
    int err = 0;
    return done(wst__dev_state(buffer_handle(), state, &err), err, st);
}

extern "C" int qtar__dev_set_mode(int mode, int value, wst_status *st)
{
    int err = 0;
    return done(wst__set_mode(buffer_handle(), mode, value, &err) != 0, err, st);
}

extern "C" int qtar__dev_wait(int kind, wst_status *st)
{
    wst_status w{};
    // Bounded like the other waits: a drive that never comes to the state
    // asked for would otherwise hold the session for ever.
    int ok = wst__wait(buffer_handle(), kind, QTAR_WAIT_LIMIT, QTAR_WAIT_POLL, &w);
    done(ok, w.code, st);
    st->resid = w.resid;
    st->checks = w.checks;
    return ok ? 1 : 0;
}

extern "C" int qtar__dev_set_hwencryption(int on, const unsigned char *key, wst_status *st)
{
    int err = 0;
    return done(wst__set_hwencryption(buffer_handle(), on, key, &err), err, st);
}

extern "C" void qtar__wait_device(int kind)
{
    wst_status st{};
    if (qtar__dev_wait(kind, &st)) return;
    set_last_status(device_status(st.code));
    qtar__fatal(device_status(st.code), "error waiting for device: %s\n", er__get_error(st.code));
}
