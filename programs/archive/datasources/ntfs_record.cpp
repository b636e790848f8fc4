// The attribute record: what a file has beyond its header (owner names,
// nanosecond times, ACLs, extended attributes, the sparse mark), built at
// backup, encoded for the ###ATTRIBUTES entry and checked when read back.
#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/memory/memory.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/archive/format/archive.h"

namespace
{

// Builds the attribute record of a file at backup, turns it into bytes and back, and frees it.
// ntfs__build_record gathers header fields, account names, ACLs, extended attributes and the wide
// name into e->attrp, and ntfs__encode_record writes that as a fixed part followed by the items.
// ntfs__decode_record checks such bytes in full before it replaces the entry's record, so a
// refused one leaves the old record in place. The entry owns its record, and ntfs__free_record
// releases it together with its items.
constexpr char kRecordTag[] = "CVntfs/open";
constexpr char kItemsTag[] = "CVntfs/items";
constexpr char kBytesTag[] = "CVntfs/record";
// Stored in every record; decoding refuses any other value, so a change of the layout needs a new
// number.
constexpr uint16_t kVersion = 1;

// Lowest byte first on any machine: 0x01020304 is stored as 04 03 02 01.
void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// Put together byte by byte, so p needs no alignment; the record has 64-bit fields at offsets such
// as 52.
uint32_t get32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Appends one item: kind, a zero byte, name length in two bytes, value length in four, then name
// and value without padding or terminators. The name "user.a" with a 3-byte value adds 8 + 6 + 3 =
// 17 bytes. The name must fit in 16 bits, and the readers of items walk by exactly this layout.
void add_item(std::vector<unsigned char> &items, int kind, const std::string &name,
              const void *value, size_t length)
{
    unsigned char head[8] = {static_cast<unsigned char>(kind), 0,
                             static_cast<unsigned char>(name.size()),
                             static_cast<unsigned char>(name.size() >> 8)};
    put32(head + 4, static_cast<uint32_t>(length));
    items.insert(items.end(), head, head + 8);
    items.insert(items.end(), name.begin(), name.end());
    const auto *v = static_cast<const unsigned char *>(value);
    items.insert(items.end(), v, v + length);
}

// An ACL of type that says more than the mode bits, as text with numeric
// ids (the restore maps nothing by name).
void add_acl(std::vector<unsigned char> &items, const char *path, acl_type_t type, int kind)
{
    acl_t acl = acl_get_file(path, type);
    // An ACL that cannot be read is left out and the backup of the file goes on.
    if (acl == nullptr) return;
    // An access ACL such as user::rw-,group::r--,other::r-- is just mode 0644 and is dropped. A
    // default ACL has no counterpart in the mode, so one entry is enough to keep it.
    bool extended = type == ACL_TYPE_ACCESS ? acl_equiv_mode(acl, nullptr) != 0
                                            : acl_entries(acl) > 0;
    if (extended) {
        char *text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        if (text != nullptr) {
            // The length leaves out the terminating zero, because items_sound refuses an ACL text
            // that contains one.
            add_item(items, kind, "", text, std::strlen(text));
            acl_free(text);
        }
    }
    acl_free(acl);
}

// The ACLs' own "system." attributes are not kept here, since add_acl stores them as text. The
// "trusted." and "security." names are taken only by root, just as restore_items sets them only
// for root.
bool kept_xattr(const char *name)
{
    if (std::strncmp(name, "user.", 5) == 0) return true;
    if (geteuid() != 0) return false;
    return std::strncmp(name, "trusted.", 8) == 0 || std::strncmp(name, "security.", 9) == 0;
}

// The names of the file's extended attributes; none when it has none or
// its file system keeps none.
std::vector<char> xattr_names(const char *path, int fd)
{
    std::vector<char> names;
    // The open descriptor is the file itself, without another path walk.
    ssize_t n = fd >= 0 ? flistxattr(fd, nullptr, 0) : llistxattr(path, nullptr, 0);
    if (n <= 0) return names;
    names.resize(static_cast<size_t>(n));
    n = fd >= 0 ? flistxattr(fd, names.data(), names.size()) : llistxattr(path, names.data(), names.size());
    // The list can change between the two calls: it is cut to what the second one returned, and
    // emptied if that failed.
    names.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return names;
}

void add_xattrs(std::vector<unsigned char> &items, const char *path, const std::vector<char> &names)
{
    const ssize_t n = static_cast<ssize_t>(names.size());
    std::vector<char> value;
    // The names stand one after another, each closed by a zero. In "user.a" and "user.bc" the
    // second starts at 7 and the walk ends at 15.
    for (ssize_t at = 0; at < n;) {
        const char *name = names.data() + at;
        size_t len = strnlen(name, static_cast<size_t>(n - at));
        at += static_cast<ssize_t>(len) + 1;
        if (len == 0 || len > NTFS_ITEM_NAME_MAX || !kept_xattr(name)) continue;
        ssize_t v = lgetxattr(path, name, nullptr, 0);
        // An attribute that is too large or has vanished is skipped; it does not fail the file.
        if (v < 0 || v > NTFS_ITEM_VALUE_MAX) continue;
        // The spare byte keeps the buffer non-empty for an empty value, since a size of zero would
        // only ask for the length again.
        value.resize(static_cast<size_t>(v) + 1);
        v = lgetxattr(path, name, value.data(), value.size());
        if (v < 0) continue;
        add_item(items, NTFS_ITEM_XATTR, std::string(name, len), value.data(),
                 static_cast<size_t>(v));
    }
}


// An id without a usable name leaves its field empty and its mark unset; the restore then falls
// back on the numeric id.
void account_names(nt_attr_record *r)
{
    const std::string &owner = kd::ntops::ntfs__account_name('u', r->uid);
    if (!owner.empty()) {
        // The terminating zero fits because ntfs__account_name gives back an empty string for
        // names of NT_OWNER_SIZE characters or more.
        std::memcpy(r->owner, owner.c_str(), owner.size() + 1);
        r->record_flags |= NTFS_REC_OWNER_KNOWN;
    }
    const std::string &group = kd::ntops::ntfs__account_name('g', r->gid);
    if (!group.empty()) {
        std::memcpy(r->group, group.c_str(), group.size() + 1);
        r->record_flags |= NTFS_REC_GROUP_KNOWN;
    }
}

nt_attr_record *new_record()
{
    return static_cast<nt_attr_record *>(mm__calloc(kRecordTag, 1, sizeof(nt_attr_record)));
}

// Copies the bytes into a record that has no items yet. With length 0 the pointer stays null. On
// failure the record still belongs to the caller, who frees it.
bool set_items(nt_attr_record *r, const unsigned char *data, size_t length)
{
    if (length == 0) return true;
    r->items = static_cast<unsigned char *>(mm__malloc(kItemsTag, static_cast<int>(length)));
    if (r->items == nullptr) return false;
    std::memcpy(r->items, data, length);
    r->items_length = static_cast<int>(length);
    return true;
}

// Whether items (length bytes) is a sequence of whole, sound items; the
// extra text's offset, when nonzero, must start one of kind 5.
bool items_sound(const unsigned char *items, size_t length, uint32_t extra_offset)
{
    bool extra_found = extra_offset == 0;
    for (size_t at = 0; at < length;) {
        // Fewer than 8 bytes left cannot hold an item's head.
        if (length - at < 8) return false;
        int kind = items[at];
        size_t name_len = items[at + 2] | (items[at + 3] << 8);
        size_t value_len = get32(items + at + 4);
        if (kind < NTFS_ITEM_ACCESS_ACL || kind > NTFS_ITEM_EXTRA_TEXT || items[at + 1] != 0)
            return false;
        // Both lengths are limited before they are added, so the sum in the next check stays
        // small.
        if (name_len > NTFS_ITEM_NAME_MAX || value_len > NTFS_ITEM_VALUE_MAX) return false;
        // At least 8 bytes are known to remain, so this unsigned subtraction cannot wrap.
        if (length - at - 8 < name_len + value_len) return false;
        const unsigned char *name = items + at + 8;
        // The restore passes the name on as a C string, so it must not be empty or have a zero
        // inside. Items of the other kinds carry no name.
        if (kind == NTFS_ITEM_XATTR) {
            if (name_len == 0 || std::memchr(name, 0, name_len) != nullptr) return false;
        } else if (name_len != 0) {
            return false;
        }
        // The text is later read up to its first zero, so one inside would hide the rest.
        if ((kind == NTFS_ITEM_ACCESS_ACL || kind == NTFS_ITEM_DEFAULT_ACL) &&
            std::memchr(name + name_len, 0, value_len) != nullptr)
            return false;
        // The offset counts from the start of the record, not of the items, hence the fixed part
        // is added.
        if (kind == NTFS_ITEM_EXTRA_TEXT && at + NTFS_RECORD_FIXED == extra_offset)
            extra_found = true;
        at += 8 + name_len + value_len;
    }
    return extra_found;
}

} // namespace

namespace kd::ntops
{

// The system's name of a user ('u') or group id, looked up once.
const std::string &ntfs__account_name(int kind, uint32_t id)
{
    static std::map<std::pair<int, uint32_t>, std::string> names;
    // The answer for the entry before, of each kind (a map's values stay
    // where they are): most files of a tree share one owner and group.
    struct Last {
        uint32_t id = 0;
        const std::string *name = nullptr;
    };
    static Last last_user, last_group;
    Last &last = kind == 'u' ? last_user : last_group;
    // A null name marks an unused slot; the id alone could not, because 0 is root's.
    if (last.name != nullptr && last.id == id) return *last.name;
    // An id without an account keeps its empty string, so it is not looked up again either.
    auto [it, added] = names.try_emplace({kind, id});
    if (added) {
        char buf[4096];
        if (kind == 'u') {
            struct passwd pw, *p = nullptr;
            if (getpwuid_r(id, &pw, buf, sizeof buf, &p) == 0 && p != nullptr) it->second = pw.pw_name;
        } else {
            struct group gr, *g = nullptr;
            if (getgrgid_r(id, &gr, buf, sizeof buf, &g) == 0 && g != nullptr) it->second = gr.gr_name;
        }
        // A name too long for the record's field is dropped whole, since a shortened one could
        // match a different account at restore.
        if (it->second.size() >= NT_OWNER_SIZE) it->second.clear();
    }
    last = {id, &it->second};
    return it->second;
}

// Reads the fixed part only: p must hold NTFS_RECORD_FIXED bytes, which the caller checks. The
// items stay null and empty in r. When it returns false, r is untouched.
bool decode_fixed(const unsigned char *p, nt_attr_record *r)
{
    if ((p[4] | (p[5] << 8)) != kVersion || (p[6] | (p[7] << 8)) != NTFS_RECORD_FIXED) return false;
    int32_t atime_ns = static_cast<int32_t>(get32(p + 48));
    int32_t mtime_ns = static_cast<int32_t>(get32(p + 60));
    // Besides being no valid time, larger values include UTIME_NOW and UTIME_OMIT, which would
    // make the restore set or skip something else.
    if (atime_ns < 0 || atime_ns > 999999999 || mtime_ns < 0 || mtime_ns > 999999999) return false;
    *r = nt_attr_record{};
    r->flags = get32(p);
    r->size = static_cast<int64_t>(get64(p + 8));
    r->type = static_cast<int>(get32(p + 16));
    r->nt_attributes = get32(p + 20);
    r->mode = get32(p + 24);
    r->uid = get32(p + 28);
    r->gid = get32(p + 32);
    r->record_flags = get32(p + 36);
    r->atime = static_cast<int64_t>(get64(p + 40));
    r->atime_ns = atime_ns;
    r->mtime = static_cast<int64_t>(get64(p + 52));
    r->mtime_ns = mtime_ns;
    // One byte less than the field is copied, so both names end in a zero whatever the bytes hold.
    std::memcpy(r->owner, p + 64, NT_OWNER_SIZE - 1);
    std::memcpy(r->group, p + 96, NT_OWNER_SIZE - 1);
    r->extra_offset = get32(p + 128);
    return true;
}

} // namespace kd::ntops

// Takes null. The items are a separate allocation and go first, while the record still points to
// them.
extern "C" void ntfs__free_record(nt_attr_record *r)
{
    if (r == nullptr) return;
    if (r->items != nullptr) mm__free(kItemsTag, r->items);
    mm__free(kRecordTag, r);
}

// Returns 1 on success and 0 on failure. The old record is freed at the start, so after a failure
// the entry has none.
extern "C" int ntfs__build_record(nt_entry *e)
{
    ntfs__free_record(e->attrp);
    e->attrp = nullptr;
    nt_attr_record *r = new_record();
    // The comma reports the error and still returns 0, where fail's own result would not fit this
    // function's convention.
    if (r == nullptr) return kd::ntops::fail(e, ER_SYSTEM_BASE + ENOMEM), 0;
    r->flags = QTAR_ENTRY_FLAG_SIZE64;
    r->size = e->size;
    r->type = e->node != nullptr ? ntops__node_type(e->node) : NT_TYPE_PLAIN;
    r->mode = e->mode;
    r->uid = e->uid;
    r->gid = e->gid;
    r->atime = e->atime;
    r->atime_ns = e->atime_ns;
    r->mtime = e->mtime;
    r->mtime_ns = e->mtime_ns;
    // restore_times uses the record's nanoseconds only when this mark is set.
    if (r->atime_ns != 0 || r->mtime_ns != 0) r->record_flags |= NTFS_REC_NS_TIMES;
    if (S_ISDIR(e->mode)) r->nt_attributes |= NTFS_ATTR_DIRECTORY;
    if (e->sparse) {
        r->nt_attributes |= NTFS_ATTR_SPARSE;
        r->record_flags |= NTFS_REC_SPARSE;
    }
    account_names(r);
    std::vector<unsigned char> items;
    if (!ntops__option(NTOPS_OPT_NO_EXT_ATTR) && !e->database) {
        const char *path = kd::ntops::read_path(e);
        // ACLs are kept as extended attributes: a file without any has
        // none beyond its mode, and most files need only this one call.
        // A followed link's own attributes are asked by its path, as before.
        const std::vector<char> names = xattr_names(path, e->followed ? -1 : e->fd);
        if (!names.empty()) {
            // The ACL calls follow links, so for a link they would describe its target.
            if (!S_ISLNK(e->mode)) {
                add_acl(items, path, ACL_TYPE_ACCESS, NTFS_ITEM_ACCESS_ACL);
                if (S_ISDIR(e->mode)) add_acl(items, path, ACL_TYPE_DEFAULT, NTFS_ITEM_DEFAULT_ACL);
            }
            add_xattrs(items, path, names);
        }
    }
    if (e->wide_name) {
        int lossy = 0;
        const char *name = ntfs__to_narrow(e->wpath, &lossy);
        add_item(items, NTFS_ITEM_WIDE_NAME, "", name, std::strlen(name));
        r->record_flags |= NTFS_REC_WIDE_NAME;
    }
    // The same limit applies to the whole record at decoding, so nothing is built here that would
    // be refused there. Too many items are reported as lack of memory.
    if (items.size() > NTFS_RECORD_MAX - NTFS_RECORD_FIXED || !set_items(r, items.data(), items.size())) {
        ntfs__free_record(r);
        return kd::ntops::fail(e, ER_SYSTEM_BASE + ENOMEM), 0;
    }
    e->attrp = r;
    e->nt_attributes = r->nt_attributes;
    return 1;
}

extern "C" int ntfs__record_needed(const nt_entry *e)
{
    const nt_attr_record *r = e->attrp;
    if (r == nullptr || ntops__option(NTOPS_OPT_NO_EXT_ATTR)) return 0;
    // Owner names alone do not call for a record; items, nanoseconds or the sparse mark do.
    return r->items_length > 0 || (r->record_flags & (NTFS_REC_NS_TIMES | NTFS_REC_SPARSE)) != 0;
}

// Returns a newly allocated buffer that passes to the caller, with its size in length, or null
// with err set.
extern "C" unsigned char *ntfs__encode_record(const nt_attr_record *r, int *length, int *err)
{
    *err = 0;
    size_t total = NTFS_RECORD_FIXED + static_cast<size_t>(r->items_length);
    auto *p = static_cast<unsigned char *>(mm__calloc(kBytesTag, 1, static_cast<int>(total)));
    if (p == nullptr) {
        *err = ER_SYSTEM_BASE + ENOMEM;
        return nullptr;
    }
    // The offsets from here to 132 must match those in decode_fixed and ntfs__decode_record.
    put32(p, r->flags);
    p[4] = kVersion & 0xFF;
    p[5] = kVersion >> 8;
    p[6] = NTFS_RECORD_FIXED & 0xFF;
    p[7] = NTFS_RECORD_FIXED >> 8;
    put64(p + 8, static_cast<uint64_t>(r->size));
    put32(p + 16, static_cast<uint32_t>(r->type));
    put32(p + 20, r->nt_attributes);
    put32(p + 24, r->mode);
    put32(p + 28, r->uid);
    put32(p + 32, r->gid);
    put32(p + 36, r->record_flags);
    put64(p + 40, static_cast<uint64_t>(r->atime));
    put32(p + 48, static_cast<uint32_t>(r->atime_ns));
    put64(p + 52, static_cast<uint64_t>(r->mtime));
    put32(p + 60, static_cast<uint32_t>(r->mtime_ns));
    std::memcpy(p + 64, r->owner, NT_OWNER_SIZE);
    std::memcpy(p + 96, r->group, NT_OWNER_SIZE);
    put32(p + 128, r->extra_offset);
    // Decoding compares this with the bytes that really follow the fixed part.
    put32(p + 132, static_cast<uint32_t>(r->items_length));
    if (r->items_length > 0) std::memcpy(p + NTFS_RECORD_FIXED, r->items, static_cast<size_t>(r->items_length));
    *length = static_cast<int>(total);
    return p;
}

extern "C" int ntfs__decode_record(nt_entry *e, const void *data, int length, int *err)
{
    *err = ER_SYSTEM_BASE + EINVAL;
    const auto *p = static_cast<const unsigned char *>(data);
    // The lower bound comes first, since the reads below reach into the whole fixed part.
    if (p == nullptr || length < NTFS_RECORD_FIXED || length > NTFS_RECORD_MAX) return 0;
    if ((p[4] | (p[5] << 8)) != kVersion || (p[6] | (p[7] << 8)) != NTFS_RECORD_FIXED) return 0;
    uint32_t items_length = get32(p + 132);
    // The lengths must agree exactly: neither a cut record nor one with bytes left over is
    // accepted.
    if (items_length != static_cast<uint32_t>(length - NTFS_RECORD_FIXED)) return 0;
    uint32_t extra = get32(p + 128);
    // Checked before anything is copied; restore_items and the loop below then walk the items
    // without bounds checks of their own.
    if (!items_sound(p + NTFS_RECORD_FIXED, items_length, extra)) return 0;
    nt_attr_record fixed{};
    if (!kd::ntops::decode_fixed(p, &fixed)) return 0;
    nt_attr_record *r = new_record();
    if (r == nullptr || !set_items(r, p + NTFS_RECORD_FIXED, items_length)) {
        ntfs__free_record(r);
        *err = ER_SYSTEM_BASE + ENOMEM;
        return 0;
    }
    // The assignment of fixed overwrites the whole record, including its items pointer, so pointer
    // and length are saved and put back.
    unsigned char *items = r->items;
    int items_len = r->items_length;
    *r = fixed;
    r->items = items;
    r->items_length = items_len;
    // The old record goes only now, when nothing can fail any more.
    ntfs__free_record(e->attrp);
    e->attrp = r;
    if (r->record_flags & NTFS_REC_WIDE_NAME) {
        // The wide name is the record's item of kind 4.
        for (int at = 0; at + 8 <= r->items_length;) {
            const unsigned char *it = r->items + at;
            int name_len = it[2] | (it[3] << 8);
            int value_len = static_cast<int>(get32(it + 4));
            if (it[0] == NTFS_ITEM_WIDE_NAME) {
                // The value has no terminating zero in the record, so it is copied into a string
                // first.
                std::string name(reinterpret_cast<const char *>(it + 8 + name_len), static_cast<size_t>(value_len));
                const wchar_t *w = ntfs__to_wide(name.c_str());
                std::wcsncpy(e->wpath, w, NT_PATH_SIZE - 1);
                // wcsncpy adds no terminator when the name fills the space, so the last place is
                // set by hand.
                e->wpath[NT_PATH_SIZE - 1] = L'\0';
                e->wide_name = 1;
                // The first such item counts. If there is none, the entry's wide name stays as it
                // was.
                break;
            }
            at += 8 + name_len + value_len;
        }
    }
    *err = 0;
    return 1;
}
