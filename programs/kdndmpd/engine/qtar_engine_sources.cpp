// The engine's side of the data sources: their index output, options and
// the restore's skip of a section a source declines come from here, and
// the entry codec learns their database names.
#include "programs/archive/datasources/ntdb.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/archive/common/qtar_common.h"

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

static_assert(NTOPS_SECTION_MSEX == QTAR_SKIP_MSEX && NTOPS_SECTION_EX2K == QTAR_SKIP_EX2K &&
              NTOPS_SECTION_MSAD == QTAR_SKIP_MSAD && NTOPS_SECTION_MSCC == QTAR_SKIP_MSCC &&
              NTOPS_SECTION_MSCS == QTAR_SKIP_MSCS && NTOPS_SECTION_MSSM == QTAR_SKIP_MSSM);

void skip_section(int section)
{
    qtar__set_section_skip(section, 1);
}

const ntops_host kHost = {qtar__index_active, write_record, qtar__index_database,
                          index_write_pop, option, skip_section};

} // namespace

namespace kd::qtar
{

void install_sources()
{
    ntops__set_host(&kHost);
    ntdb__fill_db_names(qtar__db_names());
}

} // namespace kd::qtar
