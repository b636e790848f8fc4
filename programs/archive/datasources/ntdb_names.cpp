// Marker names of database sections and the naming routines that show
// each section in the index as levels under "database,NAME".
#include <cstring>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/datasources/sql.h"

namespace
{

struct Marker {
    const char *name;
    int type;
};
// Every name in the data lists and end markers below must also be here: dispatch by type finds its
// source through this table, and a "###" name missing from it gives type 0 and reaches no naming
// routine.
const Marker kMarkers[] = {
    {"###MSADDATA", NTDB_MARKER_DIRECTORY},    {"###MSADLOGS", NTDB_MARKER_DIRECTORY},
    {"###MSADEND", NTDB_MARKER_DIRECTORY},     {"###MSCCDATA", NTDB_MARKER_CLUSTER},
    {"###MSCCEND", NTDB_MARKER_CLUSTER},       {"###MSCSDATA", NTDB_MARKER_CERTIFICATES},
    {"###MSCSLOGS", NTDB_MARKER_CERTIFICATES}, {"###MSCSFILES", NTDB_MARKER_CERTIFICATES},
    {"###MSCSEND", NTDB_MARKER_CERTIFICATES},  {"###MSSMDATA", NTDB_MARKER_REMOVABLE},
    {"###MSSMEND", NTDB_MARKER_REMOVABLE},
};

// One data source's section rules and its process-wide flags.
struct Source {
    const char *const *data_markers;
    const char *end_marker;
    // Set for Active Directory and Certificate Server. For the other two, index_name accepts
    // whatever is not one of their own markers.
    bool database_id_only; // the name must be a database id without a rest
    bool seen_resets;      // the name-seen flag clears at the end marker
    bool level_open = false;
    // What index_database returned on entry, kept so that the end marker pops exactly as many
    // levels.
    int levels = 0;
    bool seen = false;
};

// The null at the end of each list stops the marker loop in index_name.
const char *const kAdData[] = {"###MSADDATA", "###MSADLOGS", nullptr};
const char *const kCsData[] = {"###MSCSDATA", "###MSCSLOGS", "###MSCSFILES", nullptr};
const char *const kCcData[] = {"###MSCCDATA", nullptr};
const char *const kSmData[] = {"###MSSMDATA", nullptr};

Source &directory()
{
    static Source s{kAdData, "###MSADEND", true, false};
    return s;
}
Source &certificates()
{
    static Source s{kCsData, "###MSCSEND", true, true};
    return s;
}
Source &cluster()
{
    static Source s{kCcData, "###MSCCEND", false, false};
    return s;
}
Source &removable()
{
    static Source s{kSmData, "###MSSMEND", false, false};
    return s;
}

Source *all_sources[] = {&directory(), &certificates(), &cluster(), &removable()};

// A true result also proves that host() is not null, which index_name relies on when it uses h
// without a check of its own.
bool index_on()
{
    const ntops_host *h = kd::ntops::host();
    return h != nullptr && h->index_active != nullptr && h->index_active();
}

// The result and *is_data must be read together: a data marker gives 0 with data set, an end
// marker 0 with it clear, an accepted database 1 with it set, a refused one 1 with it clear.
// Markers are tested first, since a source that takes any name would otherwise accept its own end
// marker as a database.
int index_name(Source &s, const char *name, int *is_data, int write_index)
{
    *is_data = 0;
    for (const char *const *m = s.data_markers; *m; ++m) {
        if (std::strcmp(name, *m) == 0) {
            *is_data = 1;
            return 0;
        }
    }
    if (std::strcmp(name, s.end_marker) == 0 || std::strcmp(name, NTDB_BLOWUP) == 0) {
        const ntops_host *h = kd::ntops::host();
        if (write_index && s.level_open && index_on() && h->index_pop != nullptr)
            for (int i = 0; i < s.levels; ++i) h->index_pop();
        // Cleared even when nothing could be popped, so the next section can enter its levels.
        // Without write_index the state stays as it is, so classifying a name never disturbs open
        // levels.
        if (write_index) {
            s.level_open = false;
            s.levels = 0;
        }
        return 0;
    }
    bool accepted = true;
    if (s.database_id_only) {
        const char *rest = nullptr;
        accepted = qdbs__parse_db_id(name, nullptr, &rest) == 1 && rest == nullptr;
    }
    if (!accepted) {
        cverror("database name \"%s\" unrecognized\n", name);
        return 1;
    }
    // A second database name before the end marker enters nothing more but is still reported as
    // data. For example, if the first name entered 2 levels, the end marker pops 2 however many
    // names came between.
    if (write_index && !s.level_open && index_on()) {
        const ntops_host *h = kd::ntops::host();
        s.levels = h->index_database != nullptr ? h->index_database(name) : 0;
        s.level_open = true;
    }
    *is_data = 1;
    return 1;
}

// 1 only for the first data-bearing name of a section.
int classify(Source &s, const char *name, int *is_data)
{
    int r = index_name(s, name, is_data, 0);
    // Only Certificate Server has seen_resets, so its first database name counts again after each
    // end marker. For the others the flag holds until reset_names.
    if (s.seen_resets && std::strcmp(name, s.end_marker) == 0) s.seen = false;
    // A refused name also comes back as 1, but with *is_data clear, so it does not use up the
    // section's first name.
    if (r != 1 || !*is_data) return 0;
    if (s.seen) return 0;
    s.seen = true;
    return 1;
}

Source *source_of(int type)
{
    switch (type) {
    case NTDB_MARKER_DIRECTORY:
        return &directory();
    case NTDB_MARKER_CERTIFICATES:
        return &certificates();
    case NTDB_MARKER_CLUSTER:
        return &cluster();
    case NTDB_MARKER_REMOVABLE:
        return &removable();
    default:
        return nullptr;
    }
}

// The codec's table entry: with write_index the index routine, else the
// classification; 0 hides the entry from a listing.
int table_index_name(const char *name, int *in_section, int write_index)
{
    int is_data = 0, r;
    Source *s = source_of(ntdb__name_type(name));
    // *in_section is left untouched here, so the caller's value stands for a name of no source.
    if (s == nullptr) return 0;
    r = write_index ? index_name(*s, name, &is_data, 1) : classify(*s, name, &is_data);
    *in_section = is_data;
    return r;
}

} // namespace

extern "C" int ntdb__name_type(const char *name)
{
    if (name == nullptr) return NTDB_MARKER_NONE;
    if (name[0] != '#') {
        char db[QDBS_NAME_SIZE];
        if (qdbs__parse_db_id(name, db, nullptr) != 1) return NTDB_MARKER_NONE;
        // Intrinsic numbers and NTDB_MARKER_* share one range, so source_of can dispatch database
        // names and markers alike.
        return qdbs__is_intrinsic(db);
    }
    for (const Marker &m : kMarkers)
        if (std::strcmp(name, m.name) == 0) return m.type;
    return NTDB_MARKER_NONE;
}

extern "C" int ntad__index_name(const char *name, int *is_data, int write_index)
{
    return index_name(directory(), name, is_data, write_index);
}

extern "C" int ntcs__index_name(const char *name, int *is_data, int write_index)
{
    return index_name(certificates(), name, is_data, write_index);
}

extern "C" int ntcc__index_name(const char *name, int *is_data, int write_index)
{
    return index_name(cluster(), name, is_data, write_index);
}

extern "C" int ntsm__index_name(const char *name, int *is_data, int write_index)
{
    return index_name(removable(), name, is_data, write_index);
}

extern "C" int ntdb__index_name(const char *name)
{
    int is_data = 0;
    Source *s = source_of(ntdb__name_type(name));
    return s != nullptr ? index_name(*s, name, &is_data, 1) : 0;
}

extern "C" int ntdb__classify_name(const char *name, int *is_data)
{
    *is_data = 0;
    Source *s = source_of(ntdb__name_type(name));
    return s != nullptr ? classify(*s, name, is_data) : 0;
}

void kd::ntdb::reset_names()
{
    // Levels are forgotten, not popped; nothing is sent to the index.
    for (Source *s : all_sources) {
        s->level_open = false;
        s->levels = 0;
        s->seen = false;
    }
}

namespace kd::ntdb
{
// Defined in ntdb_index.cpp and declared by hand here, so both signatures must change together or
// the link fails.
void table_owner_names(const qtar_entry *entry, char *uname, char *gname);
}

extern "C" void ntdb__fill_db_names(qtar_db_names *names)
{
    names->ntdb_name_type = ntdb__name_type;
    // The three-argument form, not ntdb__index_name, because the codec chooses on each call
    // between indexing and classifying.
    names->ntdb_index_name = table_index_name;
    names->index_owner_names = kd::ntdb::table_owner_names;
    names->sql_parse_db_id = sql__parse_db_id;
    names->sql_print_db_info = sql__print_db_info;
    names->ntex_index_name = ntex__index_name;
    names->ex2k_index_name = ex2k__index_name;
}
