// The end-of-backup record: the header that tells a reader of a tape of
// several images that the last one ends here.
#include <cstdio>
#include <cstring>

#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_engine.h"
#include "programs/archive/format/archive.h"

namespace kd::ndmpd
{

int svc_datawriteeob(ndmpd_svc_context *cxt, int32_t backup_time)
{
    tio__printf(1, "svc_datawriteeob:    entered\n");
    const ndmpd_engine *e = ndmpdGetEngine();
    const uint32_t block = cxt->data->block_size;
    qtar_entry entry{};
    std::snprintf(entry.path, sizeof entry.path, "###EOB");
    entry.mode = 0777;
    entry.mtime = backup_time;
    // The record claims the rest of its block, so that a reader skips it
    // whole.
    entry.size = static_cast<int32_t>(block) - QTAR_RECORD;
    char *record = e->qtar__start_header(&entry, entry.path, nullptr);
    if (record == nullptr) {
        tio__printf(7, "svc_datawriteeob:    no record for the end-of-backup header\n");
        return 0;
    }
    record[QTAR_OFF_TYPEFLAG] = LF_EOB;
    e->qtar__finish_header(&entry, record);
    e->qtar__clear_block_rest();
    const int passed = e->qtar__next_block(static_cast<int>(block));
    tio__printf(1, "svc_datawriteeob:    exited\n");
    return passed;
}

} // namespace kd::ndmpd
