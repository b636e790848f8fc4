// The index records of an archive read: the pseudo entries set the
// context, the other entries are entered level by level below the last
// path read.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "programs/archive/datasources/sql.h"
#include "programs/kdndmpd/engine/internal/qtar_index_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"

namespace
{

struct ArchivePath {
    std::vector<std::string> levels; // entered below the last path read
    std::string last_path;           // the last PATH pseudo entry's text
    int64_t basis = 0;               // the latest previous backup date of that path
    bool sql = false;                // within a SQL Server database: entries are not paths
};

ArchivePath &archive()
{
    static ArchivePath a;
    return a;
}

std::vector<std::string> split(const char *path)
{
    std::vector<std::string> out;
    std::string part;
    for (const char *p = path; *p != '\0'; p++) {
        if (*p == '/' || *p == '\\') {
            if (!part.empty()) out.push_back(part);
            part.clear();
        } else {
            part += *p;
        }
    }
    if (!part.empty()) out.push_back(part);
    return out;
}

void leave_levels()
{
    ArchivePath &a = archive();
    for (size_t i = 0; i < a.levels.size(); i++)
        index_write_pop();
    a.levels.clear();
}

// The trailing number of a pseudo entry's name ("###ACTUAL-LEVEL-5").
int trailing_number(const char *name)
{
    const size_t n = std::strlen(name);
    size_t at = n;
    while (at > 0 && at > n - 2 && std::isdigit(static_cast<unsigned char>(name[at - 1])))
        at--;
    return at < n ? std::atoi(name + at) : 0;
}

const char *text_or(const char *text, const char *fallback)
{
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

} // namespace

namespace kd::qtar
{

void archive_path_reset()
{
    archive() = ArchivePath{};
}

} // namespace kd::qtar

extern "C" void write_path(const qtar_entry *entry, int flag, int typeflag)
{
    if (!qtar__index_active() || entry == nullptr) return;
    ArchivePath &a = archive();
    const qtar_codec_settings *codec = qtar__codec_settings();
    const qtar_engine_settings *s = qtar__engine_settings();
    switch (typeflag) {
    case LF_VERSION:
        index_write('V', text_or(codec->version_text, entry->path));
        return;
    case LF_ALEVEL: {
        const int level = trailing_number(entry->path);
        index_write_num('a', level);
        qtar__set_index_filter(level);
        if (a.last_path.compare(0, 9, "database,") == 0) {
            const int entered = qtar__index_database(a.last_path.c_str());
            for (int i = 0; i < entered; i++)
                a.levels.emplace_back("database");
        }
        return;
    }
    case LF_NAMETYPE:
        index_write_num('N', trailing_number(entry->path));
        return;
    case LF_CWD:
        leave_levels();
        index_write('c', text_or(codec->cwd_text, ""));
        return;
    case LF_PATH: {
        leave_levels();
        const char *path = text_or(codec->path_text, "");
        index_write(':', s->client);
        index_write('d', s->device);
        index_write('i', path);
        a.last_path = path;
        a.basis = 0;
        return;
    }
    case LF_PREVDATE: {
        const char *dash = std::strrchr(entry->path, '-');
        int n = 0, date = 0;
        if (dash != nullptr && std::sscanf(dash + 1, "%d,%d", &n, &date) == 2) {
            char text[48];
            std::snprintf(text, sizeof text, "%d,%d", n, date);
            index_write('P', text);
            // The backup compared with the latest of them.
            a.basis = std::max<int64_t>(a.basis, static_cast<uint32_t>(date));
        }
        return;
    }
    case LF_OOB:
        return;
    case LF_MSEX:
    case LF_NTDB:
    case LF_EX2K: {
        // The data source names its items; without one they are not cataloged.
        const qtar_db_names *names = qtar__db_names();
        int in_section = 0;
        auto name_of = typeflag == LF_MSEX   ? names->ntex_index_name
                       : typeflag == LF_EX2K ? names->ex2k_index_name
                                             : names->ntdb_index_name;
        if (name_of != nullptr) name_of(entry->path, &in_section, 1);
        return;
    }
    case LF_SQL:
        // The SQL Server source enters its database's levels at the header
        // and leaves them at the end entry; its segments are no paths.
        a.sql = sql__index_name(entry->path) != 0;
        return;
    default:
        break;
    }
    if (a.sql) return;
    // Compare with the levels entered: leave those that differ, enter the
    // new directories, then the leaf.
    std::vector<std::string> parts = split(entry->path);
    const bool directory =
        flag != 0 || (entry->mode & QTAR_MODE_TYPE) == QTAR_MODE_DIR || typeflag == LF_DIR;
    if (parts.empty()) return;
    const size_t dirs = parts.size() - 1;
    size_t same = 0;
    while (same < a.levels.size() && same < dirs && a.levels[same] == parts[same])
        same++;
    while (a.levels.size() > same) {
        index_write_pop();
        a.levels.pop_back();
    }
    for (size_t i = same; i < dirs; i++) {
        index_write_push(parts[i].c_str());
        a.levels.push_back(parts[i]);
    }
    if (directory) {
        if (s->stat) qtar__index_stat(entry);
        index_write_push(parts.back().c_str());
        a.levels.push_back(parts.back());
        // A directory made or changed since the basis is news to the
        // catalog of an incremental even with nothing new below it, as
        // the backup's own index held it.
        if (a.basis != 0 && entry->mtime >= a.basis) kd::qtar::filter_keep_level();
        return;
    }
    if (s->stat) qtar__index_stat(entry);
    index_write(' ', parts.back().c_str());
}
