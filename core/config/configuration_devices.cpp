/* Physical devices: SCSI tape drives and media changers found in sysfs
 * (the root is KDSYSFS when set, else /sys), their device names ("kdtN" for
 * tape drives, "kdlN" for media changers, as the pass-through driver's
 * device map gives them) and SCSI address names ("scsi" and four digits);
 * and the
 * device database, one file of attribute lines per device, read and changed
 * through a per-thread cache. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "driver/names/names.h"
#include "platform/memory/memory.h"

namespace kd::cvcf
{

// Finds tape devices and keeps their attributes, with results held in the DeviceState that
// devices() creates on first use and release_devices tears down. cvcf__find_dev answers from the
// devices found before and scans sysfs only when none matches, so a record keeps what it held when
// first seen. Attribute calls reach a database file through cvcf__find_dev_db, which keeps one
// entry for a host and device name. cvcf__set_dev_attr changes that cached file and marks the
// entry dirty; the mark goes once cvcf__tweak_dev_dbs or cvcf__dev_int_op has run cvcf__update.
struct DeviceState {
    std::vector<cvcf_found_device *> found; // newest first
    cvcf_dev_entry *cache = nullptr;        // newest first
    // A list, because cvcf__phys_disp_dev returns pointers into these strings and a growing vector
    // could move them.
    std::list<std::string> display;         // display names, kept for the thread's life
};

} // namespace kd::cvcf

namespace
{

const char kFoundTag[] = "finddev";
const char kCacheTag[] = "CVcvcf/devcache entry";
const char kCachePathTag[] = "CVcvcf/devcache path";
const char kUncTag[] = "CVCF/cun";

constexpr int kSysfsTape = 1;
constexpr int kSysfsChanger = 8;
// Width of the name and index part of a database line.
constexpr int kDbNameWidth = 20;
constexpr int kDbLineMax = 511;

// Code, name as written in database lines, value type, flags and default. Codes 11 and 12 have two
// rows, an older and a current name, and cvcf__inq_attr takes the first row its query admits, so
// row order matters. A null default means that there is none.
const cvcf_dev_attr kAttrs[] = {
    {0, "vendor", CVCF_PT_TEXT, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {1, "product", CVCF_PT_TEXT, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {2, "promid", CVCF_PT_TEXT, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {4, "in mte", CVCF_PT_TOKEN_LIST, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {5, "in se", CVCF_PT_TOKEN_LIST, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {6, "in iee", CVCF_PT_TOKEN_LIST, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {7, "in dte", CVCF_PT_TOKEN_LIST, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {3, "display text", CVCF_PT_TEXT, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, nullptr},
    {8, "dbhandler", CVCF_PT_BOOL, CVCF_DA_OLDER | CVCF_DA_CURRENT | CVCF_DA_LIBRARY, "0"},
    {9, "barcodes required", CVCF_PT_BOOL, CVCF_DA_CURRENT | CVCF_DA_LIBRARY, "0"},
    {11, "current", CVCF_PT_TEXT2, CVCF_DA_OLDER | CVCF_DA_DRIVE, nullptr},
    {11, "current tape", CVCF_PT_TEXT2, CVCF_DA_CURRENT | CVCF_DA_DRIVE, nullptr},
    {12, "loaded", CVCF_PT_BOOL, CVCF_DA_OLDER | CVCF_DA_DRIVE, nullptr},
    {12, "tape loaded now", CVCF_PT_BOOL, CVCF_DA_CURRENT | CVCF_DA_DRIVE, nullptr},
    {10, "use", CVCF_PT_TEXT, CVCF_DA_OLDER | CVCF_DA_CURRENT | CVCF_DA_DRIVE, "all"},
    {14, "drive usage", CVCF_PT_DURATION, CVCF_DA_OLDER | CVCF_DA_CURRENT | CVCF_DA_DRIVE,
     "0 minutes"},
    {13, "time used", CVCF_PT_INT, CVCF_DA_CURRENT | CVCF_DA_DRIVE, "0"},
    {16, "debug", CVCF_PT_BOOL, CVCF_DA_OLDER | CVCF_DA_CURRENT | CVCF_DA_DRIVE | CVCF_DA_LIBRARY,
     "0"},
    {15, "cleaning required", CVCF_PT_BOOL, CVCF_DA_OLDER | CVCF_DA_CURRENT | CVCF_DA_DRIVE, "0"},
    {17, "consec errors", CVCF_PT_INT, CVCF_DA_CURRENT | CVCF_DA_DRIVE, "0"},
};

kd::cvcf::DeviceState *devices(int *err)
{
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) {
        kd::cvcf::fail(err, CVCF_ERR_BAD_HANDLE);
        return nullptr;
    }
    // Created on first need and without exceptions, so that a lack of memory comes back as an
    // error code.
    if (s->devices == nullptr) s->devices = new (std::nothrow) kd::cvcf::DeviceState();
    if (s->devices == nullptr) kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    return s->devices;
}

std::string sysfs_root()
{
    const char *r = std::getenv("KDSYSFS");
    return r != nullptr && *r != '\0' ? r : "/sys";
}

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// Where the leaf of a device path of this system's driver begins (after an
// optional "host:" prefix, two separators, a host part and a separator),
// or -1.
int device_path_leaf(const char *name)
{
    const char *p = name;
    const char *colon = std::strchr(name, ':');
    // A colon ends a host prefix only if the name does not open with a separator; in "//a:b/kdt0"
    // it is part of the host.
    if (colon != nullptr && !is_sep(name[0])) p = colon + 1;
    if (!is_sep(p[0]) || !is_sep(p[1])) return -1;
    const char *host = p + 2;
    const char *sep = host;
    while (*sep != '\0' && !is_sep(*sep))
        ++sep;
    if (*sep == '\0' || sep == host) return -1;
    const char *leaf = sep + 1;
    if (std::strncmp(leaf, "kdt", 3) != 0 && std::strncmp(leaf, "kdl", 3) != 0) return -1;
    if (std::strpbrk(leaf, "/\\") != nullptr) return -1;
    return static_cast<int>(leaf - name);
}

// A SCSI address name: "scsi" (any case) and four digits.
bool scsi_address(const char *leaf, int a[4])
{
    // With exactly eight characters, each address part is one digit: "scsi0123" gives 0, 1, 2, 3.
    // On a false result a may already be partly written.
    if (strncasecmp(leaf, "scsi", 4) != 0 || std::strlen(leaf) != 8) return false;
    for (int i = 0; i < 4; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(leaf[4 + i]))) return false;
        a[i] = leaf[4 + i] - '0';
    }
    return true;
}

struct SysfsDevice {
    int addr[4];
    int cls; // CVCF_DEV_TAPE or CVCF_DEV_CHANGER
    bool claimed;
    std::string name;
};

// The tape drives and media changers of the sysfs tree, in address order,
// with the names the driver gave them ("" for a device it has not named).
std::vector<SysfsDevice> scan_sysfs()
{
    std::vector<SysfsDevice> out;
    std::string dir = sysfs_root() + "/bus/scsi/devices";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        SysfsDevice dev{};
        char tail = 0;
        // The extra %c catches trailing text: "0:0:1:0x" converts five items and is passed over,
        // as are names such as "host0" that convert none.
        if (std::sscanf(e->d_name, "%d:%d:%d:%d%c", &dev.addr[0], &dev.addr[1], &dev.addr[2],
                        &dev.addr[3], &tail) != 4)
            continue;
        std::string base = dir + "/" + e->d_name;
        FILE *f = std::fopen((base + "/type").c_str(), "r");
        // Stays -1 when the file is missing or holds no number, and the entry is then skipped.
        int type = -1;
        if (f != nullptr) {
            if (std::fscanf(f, "%d", &type) != 1) type = -1;
            std::fclose(f);
        }
        if (type != kSysfsTape && type != kSysfsChanger) continue;
        dev.cls = type == kSysfsTape ? CVCF_DEV_TAPE : CVCF_DEV_CHANGER;
        struct stat st;
        dev.claimed = lstat((base + "/driver").c_str(), &st) == 0;
        out.push_back(dev);
    }
    closedir(d);
    // readdir gives no fixed order. Sorting the numbers, not the text, puts target 2 before target
    // 10 and makes the first match in cvcf__find_dev predictable.
    std::sort(out.begin(), out.end(), [](const SysfsDevice &a, const SysfsDevice &b) {
        return std::lexicographical_compare(a.addr, a.addr + 4, b.addr, b.addr + 4);
    });
    for (SysfsDevice &dev : out) {
        char name[16], address[32];
        int err = 0;
        // The driver's map is asked by address in sysfs form, such as 2:0:3:0; a device without a
        // usable answer stays in the list with an empty name.
        std::snprintf(address, sizeof address, "%d:%d:%d:%d", dev.addr[0], dev.addr[1], dev.addr[2],
                      dev.addr[3]);
        // A name of the other class would open the wrong kind of device.
        if (kdn__map_name(address, name, &err) && (name[2] == 't') == (dev.cls == CVCF_DEV_TAPE))
            dev.name = name;
    }
    return out;
}

bool same_address(const cvcf_found_device *f, const int a[4])
{
    return f->port == a[0] && f->bus == a[1] && f->target == a[2] && f->lun == a[3];
}

} // namespace

void kd::cvcf::release_devices(State &s)
{
    if (s.devices == nullptr) return;
    for (cvcf_found_device *f : s.devices->found)
        mm__free(kFoundTag, f);
    // No cvcf__update runs here, so a caller who wants pending changes kept calls
    // cvcf__tweak_dev_dbs with CVCF_DEVDB_DIRTY first.
    while (s.devices->cache != nullptr) {
        cvcf_dev_entry *e = s.devices->cache;
        s.devices->cache = e->next;
        int err = 0;
        if (e->file != nullptr) cvcf__free_cached_file(e->file, 0, &err);
        if (e->host != nullptr) cvd__free_copied_cdesc(&e->host);
        mm__free(kCachePathTag, e->name);
        mm__free(kCacheTag, e);
    }
    delete s.devices;
    s.devices = nullptr;
}

int cvcf__nt_dev(char *name)
{
    if (name == nullptr) return 0;
    int leaf = device_path_leaf(name);
    if (leaf < 0) return 0;
    char *p = name;
    const char *colon = std::strchr(name, ':');
    if (colon != nullptr && !is_sep(name[0])) p = name + (colon - name) + 1;
    p[0] = p[1] = '/';
    name[leaf - 1] = '/';
    return 1;
}

char *cvcf__convert_unc_name(char *name)
{
    if (name == nullptr) return nullptr;
    if (!is_sep(name[0]) || !is_sep(name[1])) return name;
    const char *host = name + 2;
    const char *sep = host;
    while (*sep != '\0' && !is_sep(*sep))
        ++sep;
    if (*sep == '\0' || sep == host) return name;
    const char *leaf = sep + 1;
    // A leaf with a dot or a further separator is not taken as a device, and the name stays as it
    // is. The kdt and kdl prefixes are not checked here.
    if (*leaf == '\0' || std::strpbrk(leaf, "./\\") != nullptr) return name;
    size_t hlen = static_cast<size_t>(sep - host);
    if (hlen == 1 && host[0] == '.') {
        std::memcpy(name, "//./", 4);
        return name;
    }
    std::string out = std::string(host, hlen) + "://./" + leaf;
    char *copy = tx__malloc_and_copy(kUncTag, out.c_str());
    return copy != nullptr ? copy : name;
}

// Looks a device up by name or, if name is null, empty or a SCSI address name, by its four
// numbers. The record stays owned by the thread's state, so the caller must not free it.
int cvcf__find_dev(int port, int bus, int target, int lun, const char *name,
                   cvcf_found_device **found, int *err)
{
    *err = 0;
    *found = nullptr;
    kd::cvcf::DeviceState *ds = devices(err);
    if (ds == nullptr) return 0;
    int addr[4] = {port, bus, target, lun};
    std::string wanted;
    bool by_name = false;
    if (name != nullptr && *name != '\0') {
        int leaf = device_path_leaf(name);
        const char *l = leaf >= 0 ? name + leaf : name;
        if (!scsi_address(l, addr)) {
            by_name = true;
            wanted = l;
        }
    }
    // Serves both loops: a found record comes as f, a scanned device as a. Names compare without
    // regard to case, and since wanted is never empty, a device without a name can be found only
    // by address.
    auto matches = [&](const char *dev_name, const int a[4], const cvcf_found_device *f) {
        if (by_name) return strcasecmp(dev_name, wanted.c_str()) == 0;
        if (f != nullptr) return same_address(f, addr);
        return a != nullptr && std::equal(a, a + 4, addr);
    };
    for (cvcf_found_device *f : ds->found)
        if (matches(f->name, nullptr, f)) {
            *found = f;
            return 1;
        }
    for (const SysfsDevice &dev : scan_sysfs()) {
        if (!matches(dev.name.c_str(), dev.addr, nullptr)) continue;
        auto *f =
            static_cast<cvcf_found_device *>(mm__calloc(kFoundTag, 1, sizeof(cvcf_found_device)));
        if (f == nullptr) return kd::cvcf::fail(err, ER_SYSTEM_BASE + ENOMEM);
        f->port = static_cast<uint8_t>(dev.addr[0]);
        f->bus = static_cast<uint8_t>(dev.addr[1]);
        f->target = static_cast<uint8_t>(dev.addr[2]);
        f->lun = static_cast<uint8_t>(dev.addr[3]);
        f->cls = dev.cls;
        f->claimed = dev.claimed ? 1 : 0;
        std::snprintf(f->name, sizeof f->name, "%s", dev.name.c_str());
        ds->found.insert(ds->found.begin(), f);
        *found = f;
        return 1;
    }
    return kd::cvcf::fail(err, ER_SYSTEM_BASE + ENOENT);
}

// Lists the paths of the classes asked for in flags. No device at all is a success with *list
// null; a failed add frees the partial list.
int cvcf__local_enum_phys_devices(int flags, tx_text_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    std::vector<SysfsDevice> all = scan_sysfs();
    for (int want : {CVCF_ENUM_CHANGERS, CVCF_ENUM_TAPES}) {
        if ((flags & want) == 0) continue;
        int cls = want == CVCF_ENUM_CHANGERS ? CVCF_DEV_CHANGER : CVCF_DEV_TAPE;
        for (const SysfsDevice &dev : all) {
            if (dev.cls != cls || dev.name.empty()) continue;
            if (!tx__add_to_text_list(list, ("//./" + dev.name).c_str(), 0, err)) {
                tx__free_text_list(list);
                return 0;
            }
        }
    }
    if (*list != nullptr) tx__sort_text_list(*list);
    return 1;
}

/* ---- Device database ---- */

const cvcf_dev_attr *cvcf__inq_attr(const char *name, int code, int query)
{
    for (const cvcf_dev_attr &a : kAttrs) {
        // A query with its low bit set admits only rows marked CVCF_DA_OLDER, unless it is exactly
        // CVCF_DA_QUERY_CURRENT.
        if ((query & 1) != 0 && query != CVCF_DA_QUERY_CURRENT && (a.flags & CVCF_DA_OLDER) == 0)
            continue;
        if ((query & CVCF_DA_CURRENT) != 0 && (a.flags & CVCF_DA_CURRENT) == 0) continue;
        if ((a.flags & query & (CVCF_DA_DRIVE | CVCF_DA_LIBRARY)) == 0) continue;
        if (name != nullptr && *name != '\0' ? std::strcmp(a.name, name) == 0 : a.code == code)
            return &a;
    }
    return nullptr;
}

int cvcf__find_dev_db(const cvd_cdesc *host, const char *device, int flags, cvcf_dev_entry **entry,
                      int *err)
{
    *err = 0;
    *entry = nullptr;
    kd::cvcf::DeviceState *ds = devices(err);
    if (ds == nullptr) return 0;
    unsigned char local = 1;
    if (host != nullptr && !cvd__is_local_ref(host, &local, err)) return 0;
    // A reference to the local host becomes null, so it shares the entry made for a null host.
    if (local) host = nullptr;
    for (cvcf_dev_entry *e = ds->cache; e != nullptr; e = e->next) {
        bool same_host = local ? e->host == nullptr : cvd__equiv_cdesc(e->host, host);
        if (same_host && std::strcmp(e->name, device) == 0) {
            if ((flags & CVCF_DEVDB_DIRTY) != 0) e->dirty = 1;
            *entry = e;
            return 1;
        }
    }
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(host, CVCF_NK_DEVICE_DB, device, &file, err)) {
        if (*err != ER_SYSTEM_BASE + ENOENT || (flags & CVCF_DEVDB_CREATE) == 0) return 0;
        if (!cvcf__fileop(host, CVCF_FILEOP_CREATE, CVCF_NK_DEVICE_DB, device, 0, err) ||
            !cvcf__cache_file(host, CVCF_NK_DEVICE_DB, device, &file, err))
            return 0;
    }
    auto *e = static_cast<cvcf_dev_entry *>(mm__calloc(kCacheTag, 1, sizeof(cvcf_dev_entry)));
    char *n = tx__malloc_and_copy(kCachePathTag, device);
    // Both allocations are made before this test, so the cleanup must cope with either being null.
    // file has no owner yet and is released here too.
    if (e == nullptr || n == nullptr ||
        (host != nullptr && !cvd__copy_cdesc(host, &e->host, err))) {
        int ignored = 0;
        cvcf__free_cached_file(file, 0, &ignored);
        if (n != nullptr) mm__free(kCachePathTag, n);
        if (e != nullptr) mm__free(kCacheTag, e);
        return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    }
    e->name = n;
    e->file = file;
    e->dirty = (flags & CVCF_DEVDB_DIRTY) != 0;
    e->loaded = static_cast<int64_t>(time(nullptr));
    e->next = ds->cache;
    ds->cache = e;
    *entry = e;
    return 1;
}

// Unlinks the entry and frees all it owns; entry is invalid afterwards. A pointer that is not in
// this thread's cache is never followed and gives CVCF_ERR_PARAM_NOT_FOUND.
int cvcf__free_dev_ent(cvcf_dev_entry *entry, int *err)
{
    *err = 0;
    kd::cvcf::DeviceState *ds = devices(err);
    if (ds == nullptr) return 0;
    for (cvcf_dev_entry **p = &ds->cache; *p != nullptr; p = &(*p)->next) {
        if (*p != entry) continue;
        *p = entry->next;
        int ignored = 0;
        cvcf__free_cached_file(entry->file, 0, &ignored);
        if (entry->host != nullptr) cvd__free_copied_cdesc(&entry->host);
        mm__free(kCachePathTag, entry->name);
        mm__free(kCacheTag, entry);
        return 1;
    }
    return kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
}

// Writes changed entries, drops entries, or both, in the order write then drop. The first failure
// ends the walk, with the entries behind it untouched.
int cvcf__tweak_dev_dbs(int flags, int *err)
{
    *err = 0;
    kd::cvcf::DeviceState *ds = devices(err);
    if (ds == nullptr) return 0;
    cvcf_dev_entry *e = ds->cache;
    while (e != nullptr) {
        cvcf_dev_entry *next = e->next;
        if ((flags & CVCF_DEVDB_DIRTY) != 0 && e->dirty) {
            if (!cvcf__update(e->file, err)) return 0;
            e->dirty = 0;
        }
        if ((flags & CVCF_DEVDB_DROP) != 0 && !cvcf__free_dev_ent(e, err)) return 0;
        e = next;
    }
    return 1;
}

namespace
{

// Whether line is an attribute line of row with index (a line without an
// index matches any); *rest gets the value part.
bool attr_line(const char *line, const cvcf_dev_attr *row, int index, const char **rest)
{
    char token[kDbLineMax + 1];
    tx_token_state st{};
    st.cursor = line;
    // Stopping at a digit splits name from index: "in se5: x" gives the token "in se" and leaves
    // the cursor on the 5.
    st.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES | TX_TOK_STOP_AT_DIGIT;
    int terr = 0;
    if (!tx__next_token_int(&st, token, &terr)) return false;
    size_t n = std::strlen(token);
    if (n > 0 && token[n - 1] == ':') token[--n] = '\0';
    bool before_digit = std::isdigit(static_cast<unsigned char>(*st.cursor)) != 0;
    // An older form writes "in 5:" for "in se" with index 5.
    if (std::strcmp(token, "in") == 0 && before_digit && std::strcmp(row->name, "in se") == 0)
        std::strcpy(token, "in se");
    if (std::strcmp(token, row->name) != 0) return false;
    if (before_digit) {
        // The index is read as a whole token, "5:", without the digit stop; after the colon is cut
        // it must be a plain number, so "5x:" matches nothing.
        st.flags = TX_TOK_QUOTES;
        if (!tx__next_token_int(&st, token, &terr)) return false;
        n = std::strlen(token);
        if (n > 0 && token[n - 1] == ':') token[--n] = '\0';
        char *end = nullptr;
        long v = std::strtol(token, &end, 10);
        if (*end != '\0' || v != index) return false;
    }
    *rest = st.cursor;
    return true;
}

} // namespace

int cvcf__inq_dev_attr(const cvd_cdesc *host, const char *device, int code, int index, void *value,
                       int size, int *err)
{
    *err = 0;
    cvcf_dev_entry *e = nullptr;
    // Flags of 0: a read neither creates the file nor marks the entry dirty.
    if (!cvcf__find_dev_db(host, device, 0, &e, err)) {
        // Tells a missing database from a missing attribute; cvcf__dev_int_op takes either as 0.
        if (*err == ER_SYSTEM_BASE + ENOENT) *err = CVCF_ERR_NO_DEVICE_DB;
        return 0;
    }
    const cvcf_dev_attr *row = cvcf__inq_attr(nullptr, code, CVCF_DA_QUERY_CURRENT);
    if (row == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    // The cached file keeps one position for all its users, so a search has to start over.
    cvcf__rewind(e->file);
    char line[kDbLineMax + 1];
    int rerr = 0;
    while (cvcf__next_line(e->file, line, sizeof line, &rerr)) {
        const char *rest = nullptr;
        if (!attr_line(line, row, index, &rest)) continue;
        tx_token_state st{};
        st.cursor = rest;
        st.flags = TX_TOK_QUOTES;
        char work[CVCF_WORK_MAX];
        return cvcf__return_value(static_cast<int>(row->type), &st, work, value, size, err);
    }
    return kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
}

// Replaces an attribute by deleting its matching lines and adding one new line at the end, or only
// deletes them with CVCF_DEVDB_DELETE_ONLY. The change stays in the cached file; the caller saves
// it with cvcf__update or cvcf__tweak_dev_dbs.
int cvcf__set_dev_attr(const cvd_cdesc *host, const char *device, int code, int index,
                       const void *value, int flags, int *err)
{
    *err = 0;
    bool delete_only = (flags & CVCF_DEVDB_DELETE_ONLY) != 0;
    cvcf_dev_entry *e = nullptr;
    if (!cvcf__find_dev_db(host, device,
                           delete_only ? CVCF_DEVDB_DIRTY : CVCF_DEVDB_CREATE | CVCF_DEVDB_DIRTY,
                           &e, err))
        return 0;
    const cvcf_dev_attr *row = cvcf__inq_attr(nullptr, code, CVCF_DA_QUERY_CURRENT);
    if (row == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    std::string text;
    if (!delete_only) {
        char buf[CVU_TIMEUNITS_TEXT_MAX];
        switch (row->type) {
        case CVCF_PT_INT:
            text = std::to_string(*static_cast<const int32_t *>(value));
            break;
        case CVCF_PT_BOOL:
            text = *static_cast<const int32_t *>(value) ? "on" : "off";
            break;
        case CVCF_PT_DURATION: {
            const auto *d = static_cast<const cvu_duration *>(value);
            text = cvu__timeunits_to_text(d->count, d->unit, buf);
            break;
        }
        case CVCF_PT_TEXT:
        case CVCF_PT_TEXT2:
            text = static_cast<const char *>(value);
            break;
        case CVCF_PT_TOKEN_LIST:
            // Takes a null-ended pointer array, the layout token_list produces, so a list read by
            // cvcf__inq_dev_attr can be passed back.
            for (const char *const *w = static_cast<const char *const *>(value); *w != nullptr; ++w)
                text += std::string(" ") + *w;
            break;
        default:
            return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM_TYPE);
        }
    }
    char head[kDbLineMax + 1];
    // Index 5 of "in se" is written "in se5: "; an index below 1 leaves the number out.
    if (index >= 1)
        std::snprintf(head, sizeof head, "%s%d: ", row->name, index);
    else
        std::snprintf(head, sizeof head, "%s: ", row->name);
    char line[kDbLineMax + 2];
    // The head is padded to the name width: "vendor: " has 8 characters, so 12 blanks follow and
    // the value starts at offset 20. A longer head is not cut.
    int n = std::snprintf(line, sizeof line, "%-*s%s", kDbNameWidth, head, text.c_str());
    // snprintf returns the length the full line needs, so a value that is too long is refused
    // before an old line is deleted.
    if (n > kDbLineMax) return kd::cvcf::fail(err, CVCF_ERR_LINE_TOO_LONG);
    cvcf__rewind(e->file);
    char cur[kDbLineMax + 1];
    for (;;) {
        int start = cvcf__tell(e->file);
        int rerr = 0;
        if (!cvcf__next_line(e->file, cur, sizeof cur, &rerr)) {
            if (rerr == CVCF_ERR_LINE_TOO_LONG) continue;
            break;
        }
        const char *rest = nullptr;
        // attr_line also accepts a line without an index, so such a line goes whatever index is
        // being set.
        if (!attr_line(cur, row, index, &rest)) continue;
        if (!cvcf__seek(e->file, start, err) || !cvcf__delete_line(e->file, err)) return 0;
    }
    if (delete_only) return 1;
    return cvcf__seek(e->file, CVCF_SEEK_END, err) && cvcf__insert_line(e->file, line, err);
}

int cvcf__dft_dev_attr(const void *, int code, int, void *value, int size, int *err)
{
    *err = 0;
    const cvcf_dev_attr *row = cvcf__inq_attr(nullptr, code, CVCF_DA_QUERY_CURRENT);
    if (row == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    return cvcf__return_default(static_cast<int>(row->type),
                                row->dflt != nullptr ? row->dflt : CVCF_NO_DEFAULT, value, size,
                                err);
}

/* ---- Addresses, display names, integer attributes, uuid names ---- */

namespace
{

const char kDisplayTag[] = "CVCF/dd";

// A copy of name with its driver path rewritten, and the leaf, or false
// when name is no device path of this system.
bool device_leaf(const char *name, std::string &leaf)
{
    if (name == nullptr || std::strlen(name) >= CVCF_DEVICE_NAME_MAX) return false;
    char copy[CVCF_DEVICE_NAME_MAX];
    std::strcpy(copy, name);
    if (!cvcf__nt_dev(copy)) return false;
    // cvcf__nt_dev has put a slash before the leaf, and a leaf holds no separator, so the last
    // slash is the right one.
    leaf = std::strrchr(copy, '/') + 1;
    return true;
}

} // namespace

int cvcf__local_get_phys_dev_config(const char *name, cvcf_phys_config *cfg, int *err)
{
    *err = 0;
    *cfg = cvcf_phys_config{};
    // -1 marks a device not found, which the code below shows as "[?]"; cfg is filled in on
    // failure too.
    cfg->bus = -1;
    std::string leaf;
    cvcf_found_device *f = nullptr;
    if (device_leaf(name, leaf) && cvcf__find_dev(0, 0, 0, 0, leaf.c_str(), &f, err)) {
        cfg->port = f->port;
        cfg->bus = f->bus;
        cfg->target = f->target;
        cfg->lun = f->lun;
        cfg->flags |= CVCF_PHYS_ADDRESS_VALID;
    }
    if (cfg->bus < 0)
        std::strcpy(cfg->bus_name, "[?]");
    else
        std::snprintf(cfg->bus_name, sizeof cfg->bus_name, "%d", cfg->bus);
    if (f == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_DEVICE_NAME);
    return 1;
}

// Works from the name alone, without sysfs, so it also succeeds for a device that is not there.
int cvcf__local_phys_devname_info(const char *name, int *cls, int *unit, int *is_tape, int *err)
{
    *err = 0;
    *cls = *unit = *is_tape = 0;
    std::string leaf;
    if (!device_leaf(name, leaf)) return kd::cvcf::fail(err, CVCF_ERR_BAD_DEVICE_NAME);
    *cls = leaf.compare(0, 3, "kdt") == 0 ? CVCF_DEV_TAPE : CVCF_DEV_CHANGER;
    *is_tape = *cls == CVCF_DEV_TAPE;
    // The unit comes from the final character: "kdt3" gives 3, and a leaf that does not end in a
    // digit gives 0.
    char last = leaf.back();
    *unit = std::isdigit(static_cast<unsigned char>(last)) ? last - '0' : 0;
    return 1;
}

int cvcf__local_dev_db(const char *name, char *buf, int size, int *err)
{
    *err = 0;
    if (!cvcf__local_db_dir(buf, size, err)) return 0;
    if (name == nullptr || *name == '\0') return 1;
    const char *slash = std::strrchr(name, '/');
    const char *leaf = slash != nullptr ? slash + 1 : name;
    size_t used = std::strlen(buf);
    if (used + 1 + std::strlen(leaf) + 1 > static_cast<size_t>(size))
        return kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG);
    std::snprintf(buf + used, static_cast<size_t>(size) - used, "/%s", leaf);
    return 1;
}

char *cvcf__get_phys_devname_str(const void *, const char *name, char *buf)
{
    // buf comes without a length and must hold the whole name and its end byte.
    std::strcpy(buf, name != nullptr ? name : "");
    return buf;
}

// Returns name itself, name changed in place, or a string kept in the thread's state, so the
// caller must neither free the result nor expect name to be unchanged.
const char *cvcf__phys_disp_dev(const char *host, char *name, int flag)
{
    if (name == nullptr || *name == '\0' || std::strlen(name) >= CVCF_DISPLAY_NAME_LIMIT)
        return name;
    int err = 0;
    kd::cvcf::DeviceState *ds = devices(&err);
    if (ds == nullptr) return name;
    std::string prefix, rest = name;
    size_t colon = rest.find(':');
    if (colon != std::string::npos && colon > 0 && !is_sep(rest[0])) {
        prefix = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    int leaf_at = device_path_leaf(rest.c_str());
    bool device_path = leaf_at >= 0;
    if (device_path && prefix.empty()) {
        // A device path of another host: shown with backslashes, in place.
        size_t host_end = rest.find_first_of("/\\", 2);
        if (rest.compare(2, host_end - 2, ".") != 0) {
            name[0] = name[1] = '\\';
            name[leaf_at - 1] = '\\';
            return name;
        }
    }
    if (!device_path && flag == 0) return name;
    // The prefix in the name beats the host argument; "." stands in for a device path with
    // neither.
    std::string h = !prefix.empty() ? prefix : host != nullptr ? host : device_path ? "." : "";
    std::string shown = device_path ? "\\\\" + h + "\\" + rest.substr(static_cast<size_t>(leaf_at))
                                    : h + (h.empty() ? "" : ":") + rest;
    for (const std::string &s : ds->display)
        if (s == shown) return s.c_str();
    ds->display.push_front(shown);
    return ds->display.front().c_str();
}

// Reads, sets or increments an integer attribute of a device, in the database of cvd__admin_cdesc.
// Unlike with cvcf__set_dev_attr alone, a change is saved before this returns. *value is written
// only on success.
int cvcf__dev_int_op(const uu_uuid *device, int code, int operation, int *value, int *err)
{
    *err = 0;
    char name[UU_STRING_SIZE];
    uu__to_string(device, name);
    int32_t current = 0;
    if (!cvcf__inq_dev_attr(&cvd__admin_cdesc, name, code, 0, &current, sizeof current, err)) {
        // An attribute or database not there yet counts as 0, so the first increment gives 1.
        if (*err != CVCF_ERR_PARAM_NOT_FOUND && *err != CVCF_ERR_NO_DEVICE_DB) return 0;
        current = 0;
        *err = 0;
    }
    if (operation == CVCF_DEV_INT_READ) {
        *value = current;
        return 1;
    }
    int32_t next = operation == CVCF_DEV_INT_SET ? *value : current + 1;
    cvcf_dev_entry *e = nullptr;
    if (!cvcf__set_dev_attr(&cvd__admin_cdesc, name, code, 0, &next, 0, err) ||
        !cvcf__find_dev_db(&cvd__admin_cdesc, name, 0, &e, err) || !cvcf__update(e->file, err))
        return 0;
    // The file is written, so cvcf__tweak_dev_dbs need not write it again.
    e->dirty = 0;
    *value = next;
    return 1;
}

// The name comes from the callback held in the state; no state and no callback give the same
// error.
int cvcf__host_uuid_to_name(const uu_uuid *uuid, char *name, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr || s->host_u2n == nullptr)
        return kd::cvcf::fail(err, CVCF_ERR_NO_U2N_CALLBACK);
    return s->host_u2n(uuid, name, err);
}

// The device counterpart of cvcf__host_uuid_to_name, with its own callback.
int cvcf__dev_uuid_to_name(const uu_uuid *uuid, char *name, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr || s->device_u2n == nullptr)
        return kd::cvcf::fail(err, CVCF_ERR_NO_U2N_CALLBACK);
    return s->device_u2n(uuid, name, err);
}
