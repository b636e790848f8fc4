// The engine's side of the data sources: their index output and options
// come from here, and the entry codec learns their database names.
#include "programs/kdndmpd/datasources/ntdb.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdtar/common/qtar_common.h"

namespace
{

void write_record(int type, const char *text)
{
    index_write(static_cast<char>(type), text);
}

int option(int which)
{
    const qtar_engine_settings *s = qtar__engine_settings();
    switch (which) {
    case NTOPS_OPT_DEBUG:
        return s->debug;
    case NTOPS_OPT_NO_EXT_ATTR:
        return s->no_ext_attr;
    case NTOPS_OPT_USE_CURRENT_DTM:
        return s->use_current_dtm;
    case NTOPS_OPT_UPDATE_DTU:
        return s->update_dtu;
    case NTOPS_OPT_CREATE:
        return s->create;
    case NTOPS_OPT_KEEP_EXISTING:
        return s->keep_existing_files;
    default:
        return 0;
    }
}

const ntops_host kHost = {qtar__index_active, write_record, qtar__index_database,
                          index_write_pop, option};

[[maybe_unused]] const bool kInstalled = (ntops__set_host(&kHost),
                                          ntdb__fill_db_names(qtar__db_names()), true);

} // namespace
