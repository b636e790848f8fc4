// The entry codec's settings from kdtar's session: the codec is shared
// with the data service, so it learns kdtar's options from here.
#include "programs/archive/format/archive.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"

extern "C" void qtar__archive_settings(const qtar_options *o)
{
    qtar_codec_settings *c = qtar__codec_settings();
    c->verbosity = o->count['v'];
    c->old_format = o->count['o'] != 0;
    c->pre20 = o->pre20;
    c->depth = o->depth;
    c->stat_names = o->statistics;
    c->index_open = qtar__index_is_open();
    c->create_time = static_cast<int32_t>(kd::qtar::session().backup_time);
}
