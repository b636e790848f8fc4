// What the session hands to the record buffer, the device calls and the
// index writer when a device is opened or an index started: its blocking,
// position query frequency, client, backup time and index policy.
#include <cstring>

#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_records.h"

using namespace kd::qtar;

namespace
{

qtar_index_setup index_setup(const Session &s)
{
    static const uu_uuid nil{};
    qtar_index_setup x{};
    x.client = s.client_known ? &s.client_uuid : &nil;
    x.client_name = s.client.c_str();
    x.backup_time = static_cast<uint32_t>(s.backup_time);
    // Hosts of the product's own software also get the VDW stream.
    x.raw = s.native ? 1 : 0;
    x.max_buffer_kb = s.index_buffer_kb;
    x.buffer_dir = s.index_buffer_dir.c_str();
    return x;
}

// The codec lists and names owners by whether an index is open.
void refresh_codec()
{
    if (session().opts) qtar__archive_settings(session().opts);
}

} // namespace

void kd::qtar::add_session_archives()
{
    if (qtar__archive_count() != 0) return;
    Session &s = session();
    const qtar_options *o = s.opts;
    // The archive layer says why it refused.
    for (const Device &d : s.devices)
        if (!qtar__add_archive(d.name.c_str(), d.plain_file ? 0 : 1,
                               o != nullptr && o->rescookie_given ? o->rescookie : 0))
            cvexit(QTAR_STATUS_DEVICE);
}

extern "C" void qtar__session_buffer_open(int handle, const char *display, int reading,
                                          int max_factor, int max_transfer, int tape)
{
    Session &s = session();
    const qtar_options *o = s.opts;
    int factor = s.block_size / QTAR_RECORD;
    if (factor <= 0)
        factor = o && o->blocking_factor > 0 ? o->blocking_factor : QTAR_DEFAULT_FACTOR;
    qtar_buffer_setup b{};
    b.handle = handle;
    b.display = display;
    b.reading = reading;
    b.factor = b.write_factor = factor;
    b.max_factor = max_factor;
    b.max_transfer = max_transfer;
    b.tape = tape;
    const std::string device = s.devices.empty() ? std::string() : s.devices.front().name;
    b.from_stdin = reading && device == "-";
    b.labeled = o && o->label;
    qtar__buffer_open(&b);
    qtar_drive *d = qtar__drive();
    d->tape = tape;
    if (max_factor > 0) d->max_factor = max_factor;
    d->query_frequency = static_cast<int>(s.position_query_bytes);
    // The count starts at the frequency, so the first indexed read asks.
    qtar__set_query_bytes(s.position_query_bytes);
}

extern "C" int qtar__session_index_create(int *local, char **path)
{
    qtar_index_setup x = index_setup(session());
    int ok = qtar__index_create(&x, local, path);
    refresh_codec();
    return ok;
}

extern "C" void qtar__session_index_reopen(int local, const char *path)
{
    qtar_index_setup x = index_setup(session());
    qtar__index_reopen(&x, local, path);
    refresh_codec();
}

extern "C" void qtar__session_index_close(int complete)
{
    if (complete)
        qtar__index_stamp();
    else
        qtar__index_dump();
    refresh_codec();
}
