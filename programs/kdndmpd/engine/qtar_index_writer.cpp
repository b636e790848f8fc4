// The index records of the data service: escaping, limits, the pending
// position record, and the records of entries, errors, paths and a tree's
// index context.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdndmpd/engine/internal/qtar_index_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

// The writer's process-wide state, one instance behind writer(). A position mark is held here
// rather than written at once, so several marks in a row leave only the last, and none is written
// unless a record follows.
struct Writer {
    bool active = false;
    bool position_pending = false;
    uint64_t position = 0;
    qtar_index_sink_fn sink = nullptr;
};

Writer &writer()
{
    static Writer w;
    return w;
}

bool cut_type(char type)
{
    return type == '#' || type == '-' || type == '^';
}

// Doubling the backslash keeps the escapes reversible: a real newline becomes \n, while a
// backslash followed by an n becomes \\n. It also keeps raw newlines out of the text, which the
// filter relies on to find where records end.
std::string escaped(const char *text, size_t n)
{
    std::string out;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\\')
            out += "\\\\";
        else if (text[i] == '\n')
            out += "\\n";
        else
            out += text[i];
    }
    return out;
}

// The filter hands its finished text to index_to_sink and not back to here, so a record passes
// through it once.
void emit(const std::string &record)
{
    if (kd::qtar::filter_on())
        kd::qtar::filter_record(record);
    else
        kd::qtar::index_to_sink(record);
}

int levels_on()
{
    return qtar__index_active();
}

void push_level(const char *name)
{
    index_write_push(name);
}

// Levels entered through this table go through the same index_write calls as direct ones, and so
// get the same escaping, position marks and filtering.
const qtar_index_sink kLevelSink = {levels_on, push_level, index_write_pop};

int shm_sink(const char *records)
{
    return SvcndmpdIndexSink(records);
}

} // namespace

namespace kd::qtar
{

// Both routes end here: single records from emit, and runs of several records released by the
// filter. The level notes get the records even when no sink is set.
void index_to_sink(const std::string &records)
{
    const Writer &w = writer();
    // An engine that has left catalogs nothing more.
    if (qtar__exit_status() != 0) return;
    if (w.sink != nullptr && !records.empty()) w.sink(records.c_str());
    qtar__index_levels_note(records.data(), records.size());
}

} // namespace kd::qtar

extern "C" void qtar__index_reset(qtar_index_sink_fn sink, int active)
{
    Writer &w = writer();
    // Assigning a fresh Writer also drops a position mark left pending by an earlier session.
    w = Writer{};
    w.sink = sink;
    w.active = active != 0;
    // Records still held by the filter are discarded here, not written out as filter_disable would
    // do.
    kd::qtar::filter_reset();
    kd::qtar::archive_path_reset();
    qtar__index_levels_reset();
    qtar__set_index_sink(&kLevelSink);
    qtar__codec_settings()->index_open = w.active ? 1 : 0;
}

extern "C" int dsinit_index(void)
{
    // Pseudo entries of a backup carry the session's time; a restore sets
    // its own when it starts.
    if (qtar__start_time() == 0) qtar__mark_start_time();
    qtar__index_reset(shm_sink, qtar__engine_settings()->index);
    return 1;
}

extern "C" int qtar__index_active(void)
{
    return writer().active ? 1 : 0;
}

extern "C" void qtar__index_position(uint64_t bytes)
{
    writer().position_pending = true;
    writer().position = bytes;
}

extern "C" void index_write(char type, const char *text)
{
    Writer &w = writer();
    if (!w.active) return;
    // The limit applies to the unescaped length, so a record of 1024 backslashes is accepted and
    // goes out with 2048.
    size_t n = text != nullptr ? std::strlen(text) : 0;
    if (n > QTAR_INDEX_TEXT_MAX) {
        if (!cut_type(type)) {
            qtar__fail(QTAR_EXIT_SYSTEM, "index_write: index history record longer than %d: %s\n",
                       QTAR_INDEX_TEXT_MAX, text);
            return;
        }
        // The cut comes before escaping, so it can't split an escape pair.
        n = QTAR_INDEX_TEXT_MAX;
    }
    // A mark of 5120 followed by a ' ' record for "a" gives "Y5120" and then " a". This stands
    // after the length check, so a rejected record leaves the mark pending.
    if (w.position_pending) {
        w.position_pending = false;
        emit("Y" + std::to_string(w.position) + "\n");
    }
    std::string record(1, type);
    if (n > 0) record += escaped(text, n);
    // filter_record refuses a record that doesn't end in a newline.
    record += '\n';
    emit(record);
}

extern "C" void index_write_num(char type, int number)
{
    index_write(type, std::to_string(number).c_str());
}

extern "C" void index_write_push(const char *text)
{
    index_write('+', text);
}

extern "C" void index_write_pop(void)
{
    char cwd[4096];
    const bool debug = qtar__engine_settings()->debug != 0;
    // The working directory is added only for debugging; otherwise, or when getcwd fails, the
    // record is a bare '-'. A long directory is harmless, as '-' is one of the types that are cut.
    index_write('-', debug && getcwd(cwd, sizeof cwd) != nullptr ? cwd : nullptr);
}

extern "C" void index_write_tree(const char *name)
{
    index_write('Z', name);
}

// Call this directly before the record that names the entry: the filter ties an 's' to the '+'
// right after it, and removes both if the directory drops out.
extern "C" void qtar__index_stat(const qtar_entry *entry)
{
    unsigned mode = entry->mode & QTAR_MODE_PERMS;
    switch (entry->mode & QTAR_MODE_TYPE) {
    case QTAR_MODE_REG:
        mode |= 010000;
        break;
    case QTAR_MODE_DIR:
        mode |= 060000;
        break;
    case QTAR_MODE_CHR:
        mode |= 040000;
        break;
    // The catalog's letters for these (l, b, p): a listing would show "?"
    // for a type it was not given.
    case QTAR_MODE_LNK:
        mode |= 030000;
        break;
    case QTAR_MODE_BLK:
        mode |= 050000;
        break;
    case QTAR_MODE_FIFO:
        mode |= 070000;
        break;
    default:
        break;
    }
    // The catalog keeps both halves of the size: a file of 4 GiB or more
    // must not list as its remainder.
    const uint64_t size = entry->size64 != 0 ? static_cast<uint64_t>(entry->size64)
                                             : static_cast<uint32_t>(entry->size);
    // "uid,gid,x<hex size>,<octal mode>,mtime,flags", put together by hand:
    // a record for every file, and formatting was most of its cost. The
    // writer is the engine's alone, so its text is kept for the next.
    static std::string text;
    text.clear();
    const auto put = [](auto value, int base, char after) {
        // 24 characters hold any 64-bit value in decimal or hex. to_chars writes no terminator, so
        // the returned pointer marks the end.
        char digits[24];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
        if (after != '\0') text += after;
    };
    put(entry->uid, 10, ',');
    put(entry->gid, 10, ',');
    text += 'x';
    put(size, 16, ',');
    // Octal without a leading zero: a regular file with permissions 0644 gives 10644.
    put(mode, 8, ',');
    put(entry->mtime, 10, ',');
    put(entry->flags, 10, '\0');
    index_write('s', text.c_str());
}

extern "C" void qtar__index_entry(const qtar_entry *entry, const char *name, int with_owners)
{
    // Directories are left out because they are cataloged as levels, with '+' and '-'.
    if (!qtar__index_active() || (entry->mode & QTAR_MODE_TYPE) == QTAR_MODE_DIR) return;
    if (qtar__engine_settings()->stat) {
        const qtar_db_names *names = qtar__db_names();
        if (with_owners && names->index_owner_names != nullptr) {
            char uname[QTAR_LEN_OWNER] = {}, gname[QTAR_LEN_OWNER] = {};
            // The names filled in aren't used afterwards; the call is made for what the hook
            // itself does. It comes before the 's' record so that nothing separates 's' from the
            // name.
            names->index_owner_names(entry, uname, gname);
        }
        qtar__index_stat(entry);
    }
    index_write(' ', name);
}

extern "C" void qtar__index_error(const qtar_entry *entry, char type, const char *name,
                                  const char *text)
{
    if (!qtar__index_active()) return;
    if (entry != nullptr && qtar__engine_settings()->stat) qtar__index_stat(entry);
    index_write(type, name);
    index_write('#', text);
}

extern "C" int index_write_path(const char *path, const qtar_entry *entry, int mode)
{
    if (path == nullptr) return 0;
    int pushed = 0;
    std::string p = path;
    size_t at = 0;
    if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
        index_write_push(p.substr(0, 3).c_str());
        pushed++;
        at = 3;
    } else if (!p.empty() && p[0] == '/') {
        // A leading "/" or "//" is a component of its own: the import
        // passes over one line for each component of the include path, so
        // a missing one shifts the whole tree a level.
        at = p.rfind("//", 0) == 0 ? 2 : 1;
        index_write_push(p.substr(0, at).c_str());
        pushed++;
    }
    std::vector<std::string> parts;
    while (at < p.size()) {
        size_t next = p.find_first_of("/\\", at);
        if (next == std::string::npos) next = p.size();
        // Empty components are skipped, so doubled or trailing separators add no level.
        if (next > at) parts.push_back(p.substr(at, next - at));
        at = next + 1;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        if (mode == QTAR_INDEX_PATH_LEAF && i + 1 == parts.size()) {
            if (entry != nullptr && qtar__engine_settings()->stat) qtar__index_stat(entry);
            index_write(' ', parts[i].c_str());
        } else {
            index_write_push(parts[i].c_str());
            pushed++;
        }
    }
    return pushed;
}

extern "C" int qtar__index_context(int level, const char *path, int absolute)
{
    const qtar_engine_settings *s = qtar__engine_settings();
    // The filter is switched before the context records, because it takes its base depth from the
    // 'i' record: for /home/x the first two levels are never taken out. At level 0, records still
    // held go out ahead of the new context.
    qtar__set_index_filter(level);
    index_write(':', s->client);
    index_write('d', s->device);
    if (!absolute) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            cverror("failed to get the current working directory - %s\n", std::strerror(errno));
            return 0;
        }
        index_write('c', cwd);
    }
    std::string slashed = path != nullptr ? path : "";
    // Unless the name type is NT, the filter counts components by '/' alone.
    for (char &c : slashed)
        if (c == '\\') c = '/';
    index_write('i', slashed.c_str());
    index_write_num('a', level);
    // write_path reads these two pseudo entries back from the archive to rebuild the 'i' and 'a'
    // records.
    if (s->volume_label) {
        qtar__write_typed_record(slashed.c_str(), static_cast<int32_t>(slashed.size()),
                                 "###TOP-LEVEL-PATH", LF_PATH, nullptr, 0);
        char name[32];
        std::snprintf(name, sizeof name, "###ACTUAL-LEVEL-%d", level);
        qtar__write_typed_record(nullptr, 0, name, LF_ALEVEL, nullptr, 0);
    }
    return 1;
}
