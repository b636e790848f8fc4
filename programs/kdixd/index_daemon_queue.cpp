// The update request list: the scans that queue the client's index files,
// the selection of the next updater batch and the cleanup events.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "core/jobs/restart_manager.h"
#include "platform/text/uuid.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

// A file without a stamp line is taken as abandoned after this long.
constexpr time_t kIncompleteAge = 300;

// Tests the half-open range from..to and doesn't look for the end of the string, so the caller
// must know the text reaches that far. An empty range passes, which is why sequence() turns away a
// length of 0 itself.
bool digits(const char *s, int from, int to)
{
    // The cast matters: isdigit is undefined for a negative char, and a file name may hold bytes
    // above 127.
    for (int i = from; i < to; i++)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// A decimal sequence without a leading zero ("0" alone allowed), small
// enough for the key's eight digits.
bool sequence(const char *s, long *seq)
{
    size_t n = std::strlen(s);
    // Eight digits at most also keep strtol from overflowing, since 99999999 fits a long on every
    // platform.
    if (n == 0 || n > 8 || !digits(s, 0, static_cast<int>(n))) return false;
    // "07" is refused while "7" is taken; otherwise two file names could give the same key.
    if (s[0] == '0' && n > 1) return false;
    *seq = std::strtol(s, nullptr, 10);
    return true;
}

// The path came from strdup and the node from new, so each goes back its own way. The caller must
// have unlinked the node first.
void free_request(ixd_update_request *r)
{
    std::free(r->path);
    delete r;
}

// Type and path must both match. Cleanup events carry no path and are passed over.
bool already_queued(int type, const std::string &path)
{
    for (ixd_update_request *r = daemon().updates; r != nullptr; r = r->next)
        if (r->type == type && r->path != nullptr && path == r->path) return true;
    return false;
}

// Whether the second line names a restart context that still exists: the
// file then belongs to a backup waiting for a checkpoint restart. Only a
// context the service daemon says is gone lets the file go: while it
// cannot be asked, the file stays.
bool restart_pending(std::FILE *f, const std::string &path)
{
    // The stream must stand just after the first line, where the stamp check in scan() leaves it.
    char line[128];
    if (std::fgets(line, sizeof line, f) == nullptr || line[0] != 'C') return false;
    line[std::strcspn(line, "\r\n")] = '\0';
    rre_context context{};
    int err = 0;
    // Text that is no uuid can't name a context, so the file counts as not waiting.
    if (!uu__from_string(&context.uuid, line + 1, &err)) return false;
    // Either call may fail and leave its reason in err. RRE_ERR_NOT_FOUND is the one failure taken
    // as an answer; the others fall through to the warning and keep the file.
    if (kd::ixd::service_connection(&err) && rre__get_context(&context, &err)) return true;
    if (err == RRE_ERR_NOT_FOUND) return false;
    dmn__log(0, IXD_WARN, err, "can't look up restart context %s of %s -- left", line + 1,
             path.c_str());
    return true;
}

// What scan() does with a file: queue adds a request, leave keeps it untouched for a later scan,
// and invalid hands it to ixd__dispose_index_file.
enum class Decision { queue, leave, invalid };

// Collects the matching names, sorts them by key and judges each file by its first line. Returns 1
// when the scan ran through or updates are disabled, and 0 with *err set when it had to stop.
int scan(bool raw, int *err)
{
    auto &d = daemon();
    const char *tag = raw ? "(sdr)" : "(sda)";
    *err = 0;
    // The comma expression stores the error and then yields 0 as the return value.
    if (d.settings.ascii_only) return *err = IXD_ERR_NO_CLIENT_SPEC, 0;
    if (ixd__updates_disabled() != IXD_UPDATES_ENABLED) return 1;
    DIR *dir = opendir(d.client_dir);
    if (dir == nullptr) return *err = ER_SYSTEM_BASE + errno, 0;
    std::vector<std::pair<std::string, std::string>> keyed; // key, name
    while (struct dirent *e = readdir(dir)) {
        char key[64];
        if (ixd__index_file_key(e->d_name, raw, key, sizeof key)) keyed.emplace_back(key, e->d_name);
    }
    closedir(dir);
    // The keys begin with a four-digit year and end in a zero-padded sequence, so plain string
    // order is age order. Requests are appended in this order, and the updater gets older files
    // first.
    std::sort(keyed.begin(), keyed.end());
    time_t now = std::time(nullptr);
    for (const auto &[key, name] : keyed) {
        std::string path = std::string(d.client_dir) + "/" + name;
        int type = raw ? IXD_EV_CONVERT : IXD_EV_IMPORT;
        // Requests from an earlier scan may still be waiting while their files lie in the
        // directory.
        if (already_queued(type, path)) {
            dmn__log(0, IXD_DEBUG2, 0, "%s %s already present -- dup ignored", tag, path.c_str());
            continue;
        }
        struct stat st {
        };
        // lstat doesn't follow a symbolic link, so a link fails the regular-file test below and
        // its target is neither opened nor disposed of.
        if (lstat(path.c_str(), &st) != 0) {
            dmn__log(0, IXD_DEBUG2, 0, "%s can't stat %s -- ignored", tag, path.c_str());
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            dmn__log(0, IXD_DEBUG2, 0, "%s st_mode is 0%o for %s -- ignored", tag,
                     static_cast<unsigned>(st.st_mode), path.c_str());
            continue;
        }
        std::FILE *f = std::fopen(path.c_str(), "r+");
        if (f == nullptr) {
            dmn__log(0, IXD_DEBUG2, 0, "%s can't open %s -- ignored", tag, path.c_str());
            continue;
        }
        // A stamp line is exactly 'F', one character and a newline: "F1\n" gives stamp '1'.
        // "F12\n" gives none, so the stamp stays 0 and the file's age decides.
        char first[64] = "";
        bool have = std::fgets(first, sizeof first, f) != nullptr;
        char stamp = 0;
        if (have && first[0] == 'F' && first[1] != '\0' && first[2] == '\n' && first[3] == '\0')
            stamp = first[1];
        else if (have && first[0] != '\0' && first[0] != 'F')
            dmn__log(0, IXD_WARN, 0, "%s potentially corrupt file %s", tag, path.c_str());
        // Invalid stands unless a branch below says otherwise. A file stamped '0' with no restart
        // pending keeps it at once, whatever its age.
        Decision decision = Decision::invalid;
        if (stamp >= '1' && stamp <= '9') {
            decision = Decision::queue;
        } else if (stamp == '0') {
            if (restart_pending(f, path)) {
                dmn__log(0, IXD_DEBUG2, 0, "%s checkpoint restart pending for %s -- no action",
                         tag, path.c_str());
                decision = Decision::leave;
            }
        } else if (std::isalpha(static_cast<unsigned char>(stamp))) {
            // A letter is a stamp of version 10 or more: complete index data
            // this daemon cannot yet take, never to be thrown away.
            dmn__log(0, IXD_WARN, 0, "%s stamp '%c' of %s not known -- no action", tag, stamp,
                     path.c_str());
            decision = Decision::leave;
        } else if (now - st.st_mtime <= kIncompleteAge) {
            // Linux keeps no creation time; a writer still at work moves the
            // modification time, which is what tells a live file from one left.
            dmn__log(0, IXD_DEBUG2, 0, "%s incomplete file %s -- no action", tag, path.c_str());
            // An age of exactly 300 seconds still counts as fresh and 301 does not. A modification
            // time ahead of the clock gives a negative age, so that file is left as well.
            decision = Decision::leave;
        }
        std::fclose(f);
        if (decision == Decision::queue) {
            // The request's value is the size in whole KiB: 5000000 bytes give 4882, and a file
            // under 1024 bytes gives 0. ixd__select_updates adds these values up for imports.
            if (!ixd__add_update_request(type, path.c_str(),
                                         static_cast<uint32_t>(st.st_size >> 10), err)) {
                dmn__log(0, IXD_WARN, *err, "%s can't add update request for %s", tag,
                         path.c_str());
                // The scan ends here, but requests it has already added stay in the list.
                return 0;
            }
            dmn__log(0, IXD_DEBUG1, 0, "%s added %s op for %-22s (%llu bytes)", tag,
                     raw ? "convert" : "import", path.c_str(),
                     static_cast<unsigned long long>(st.st_size));
        } else if (decision == Decision::invalid) {
            dmn__log(0, IXD_NOTE, 0, "%s moving/deleting %s -- invalid", tag, path.c_str());
            if (!raw) {
                ixd__dispose_index_file(path.c_str(), IXD_FILE_ASCII);
            } else {
                ixd__dispose_index_file(path.c_str(), IXD_FILE_RAW);
                std::string vdw = path;
                // The directory, a slash and the eight date characters come before ".$raw", so
                // exactly those five characters are swapped: "24.03.15.$raw.7" becomes
                // "24.03.15.$vdw.7". The key check has already proved that they are there.
                vdw.replace(8 + std::strlen(d.client_dir) + 1, 5, ".$vdw");
                ixd__dispose_index_file(vdw.c_str(), IXD_FILE_VDW);
            }
        }
    }
    return 1;
}

// A range test, so the cleanup event values must stay next to each other.
bool is_cleanup(int type)
{
    return type >= IXD_EV_APPLY_QDA && type <= IXD_EV_COLLAPSE;
}

} // namespace

FSP_BEGIN_DECLS

ixd_update_request *ixd__update_list(void)
{
    return daemon().updates;
}

// Appends to the end and keeps its own copy of path, which may be null. The braces zero the new
// node, so next is null and no flag is set.
int ixd__add_update_request(int type, const char *path, uint32_t value, int *err)
{
    auto &d = daemon();
    auto *r = new (std::nothrow) ixd_update_request{};
    // When strdup fails the path is null, so deleting the node alone frees everything.
    if (r == nullptr || (path != nullptr && (r->path = strdup(path)) == nullptr)) {
        delete r;
        return *err = IXD_ERR_NO_MEMORY, 0;
    }
    r->type = type;
    r->value = value;
    // A null tail means an empty list; head and tail must be set together.
    if (d.updates_tail != nullptr)
        d.updates_tail->next = r;
    else
        d.updates = r;
    d.updates_tail = r;
    return 1;
}

void ixd__free_update_list(void)
{
    auto &d = daemon();
    while (ixd_update_request *r = d.updates) {
        d.updates = r->next;
        free_request(r);
    }
    d.updates_tail = nullptr;
    // The selection was a set of flags on the freed requests, so it ends with them.
    d.updates_selected = false;
}

int ixd__index_file_key(const char *name, int raw, char *key, size_t size)
{
    size_t n = std::strlen(name);
    // The sequence starts after the third dot, or after ".$raw." for a raw file. A raw name fails
    // the plain form because '$' is no digit, so neither scan picks up the other's files.
    size_t seq_at = raw ? 14 : 9;
    // The length test comes first and makes the fixed positions read afterwards lie within the
    // name.
    if (n <= seq_at || name[2] != '.' || name[5] != '.' || name[8] != '.') return 0;
    if (!digits(name, 0, 2) || !digits(name, 3, 5) || !digits(name, 6, 8)) return 0;
    if (raw && std::strncmp(name + 8, ".$raw.", 6) != 0) return 0;
    long seq = 0;
    if (!sequence(name + seq_at, &seq)) return 0;
    // Years 00 to 69 get "20" and 70 to 99 get "19", so files from both centuries sort correctly.
    int w = std::snprintf(key, size, "%s%.*s%08ld", name[0] < '7' ? "20" : "19",
                          static_cast<int>(seq_at), name, seq);
    // A key cut short by the buffer counts as failure, since it could sort wrongly.
    return w > 0 && static_cast<size_t>(w) < size;
}

int ixd__scan_raw_files(int *err)
{
    return scan(true, err);
}

int ixd__scan_ascii_files(int *err)
{
    return scan(false, err);
}

const char *ixd__event_name(int type)
{
    // Indexed by event value, so the order must follow the IXD_EV_ constants up to
    // IXD_EV_COLLAPSE.
    static const char *const names[] = {"dummy!",    "convert raw",    "import ascii",
                                        "apply qda", "free deletions", "collapse"};
    return type >= 0 && type <= IXD_EV_COLLAPSE ? names[type] : "UNKNOWN!";
}

void ixd__print_update_list(int for_selection)
{
    auto &d = daemon();
    int level = for_selection ? IXD_NOTE : IXD_CONSOLE;
    if (d.updates == nullptr) {
        dmn__log(0, level, 0, "List is empty.");
        return;
    }
    if (for_selection)
        dmn__log(0, level, 0, "select_updates() chose the following events to execute in updater:");
    dmn__log(0, level, 0, "Event                Int  String");
    for (ixd_update_request *r = d.updates; r != nullptr; r = r->next) {
        if (for_selection && !(r->flags & IXD_RQ_EX)) continue;
        std::string flags;
        if (r->flags != 0) {
            flags = " (flags:";
            if (r->flags & IXD_RQ_EX) flags += " EX";
            if (r->flags & IXD_RQ_NR) flags += " NR";
            if (r->flags & IXD_RQ_OK) flags += " OK";
            flags += ")";
        }
        dmn__log(0, level, 0, "%-14s%10d  %s%s", ixd__event_name(r->type),
                 static_cast<int>(r->value), r->path != nullptr ? r->path : "(null)",
                 flags.c_str());
    }
}

// Marks a run of requests of one kind, starting at the head, with IXD_RQ_EX and stops at the first
// of another kind, so list order is kept. Two imports followed by a convert select the imports
// alone. Returns 1 if something was chosen.
int ixd__select_updates(void)
{
    auto &d = daemon();
    if (d.updates == nullptr || ixd__updates_disabled() != IXD_UPDATES_ENABLED) return 0;
    // Marks left by an earlier selection would otherwise join this batch.
    for (ixd_update_request *r = d.updates; r != nullptr; r = r->next) r->flags &= ~IXD_RQ_EX;
    bool converts = false, imports = false, cleanups = false;
    uint64_t total = 0;
    for (ixd_update_request *r = d.updates; r != nullptr; r = r->next) {
        if (r->type == IXD_EV_CONVERT && !imports && !cleanups) {
            converts = true;
        } else if (r->type == IXD_EV_IMPORT && !converts && !cleanups) {
            imports = true;
            r->flags |= IXD_RQ_EX;
            total += r->value;
            // The import that crosses the threshold is still taken, so a single huge file can't
            // block the list. With a threshold of 1000 and values 600, 500 and 200, the first two
            // are chosen and the third waits.
            if (total > static_cast<uint64_t>(d.settings.import_threshold)) break;
            continue;
        } else if (is_cleanup(r->type) && !converts && !imports) {
            cleanups = true;
        } else {
            break;
        }
        r->flags |= IXD_RQ_EX;
    }
    // Reached with nothing chosen when the head request is of none of the three kinds.
    if (!converts && !imports && !cleanups) return 0;
    ixd__print_update_list(1);
    d.updates_selected = true;
    return 1;
}

int ixd__updates_selected(void)
{
    return daemon().updates_selected;
}

void ixd__queue_cleanup_events(void)
{
    auto &d = daemon();
    // The flags are not cleared here, so a later call may find them still set; the type comparison
    // in the loop is what avoids duplicates.
    if (d.cleanup_flags == 0 || d.updater_running || !d.import_permitted) return;
    if (ixd__updates_disabled() != IXD_UPDATES_ENABLED) return;
    // The new events go before the first queued cleanup event, so that a
    // run takes them together, and never twice.
    ixd_update_request **at = &d.updates;
    while (*at != nullptr && !is_cleanup((*at)->type)) at = &(*at)->next;
    // The table gives the order in which the events must stand in the list. With a collapse queued
    // and flags 0x18, the loop inserts apply qda, then free deletions, and steps over the
    // collapse.
    static const struct {
        unsigned flag;
        int type;
    } order[] = {{0x08, IXD_EV_APPLY_QDA}, {0x10, IXD_EV_FREE_DELETIONS}, {0x20, IXD_EV_COLLAPSE}};
    for (const auto &o : order) {
        if (*at != nullptr && (*at)->type == o.type) {
            at = &(*at)->next;
            continue;
        }
        if (!(d.cleanup_flags & o.flag)) continue;
        auto *r = new (std::nothrow) ixd_update_request{};
        if (r == nullptr) {
            dmn__log(0, IXD_ERROR, IXD_ERR_NO_MEMORY, "can't queue %s", ixd__event_name(o.type));
            return;
        }
        r->type = o.type;
        r->next = *at;
        // An event put at the end must become the tail, or the next append would link behind the
        // old tail and cut this event off.
        if (r->next == nullptr) d.updates_tail = r;
        *at = r;
        at = &r->next;
    }
}

FSP_END_DECLS
