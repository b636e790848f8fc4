// File history of an NDMP backup: directory entries and nodes stream into
// temporary files while the data service reports them, and each finished
// tree is sorted and turned into a section of the position file, which maps
// an inode to where on tape its data lies.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_sort.h"

using kd::qtarndmp::NodeRecord;
using kd::qtarndmp::write_checked;

namespace
{

// One less than the name array of BulktRecord, which leaves room for the terminating NUL.
constexpr size_t kNameMax = 255;
constexpr size_t kPathMax = 1023;
constexpr uint32_t kTypeDirectory = 0, kTypeRegular = 4, kTypeSymlink = 5, kTypeRegistry = 7;
constexpr int kStatusCreate = 6, kStatusDuplicate = 16, kStatusTruncate = 37, kStatusNotDot = 98;

struct BulktRecord {
    uint64_t inode;
    char name[256];
};
// Records go to disk as raw memory and the sort steps through them by the constant, so the
// structure must have exactly that size, with no padding: 8 bytes of inode plus 256 of name.
static_assert(sizeof(BulktRecord) == QTARNDMP_BULKT_RECORD);

// Orders NODE records by the inode in their first 8 bytes. The values are copied out because a
// record inside a byte buffer need not be aligned for a 64-bit read.
bool node_less(const unsigned char *a, const unsigned char *b)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x < y;
}

// Bounded by the record: a damaged file may hold a name without its NUL.
bool bulkt_less(const unsigned char *a, const unsigned char *b)
{
    const char *x = reinterpret_cast<const char *>(a + 8), *y = reinterpret_cast<const char *>(b + 8);
    const size_t lx = strnlen(x, kNameMax), ly = strnlen(y, kNameMax);
    // Bytes compare as unsigned values, and when one name is a prefix of the other the shorter
    // sorts first: "ab" comes before "abc".
    const int c = std::memcmp(x, y, std::min(lx, ly));
    return c < 0 || (c == 0 && lx < ly);
}

// Null marks an unknown switch. temp_name appends the result without a test, so a switch from
// outside has to be checked here first, as qtarndmp__fh_file_name does.
const char *word_of(int file_switch)
{
    switch (file_switch) {
    case QTARNDMP_FILE_DIR: return "bulk";
    case QTARNDMP_FILE_NODE: return "an";
    case QTARNDMP_FILE_CKPT: return "ckpt";
    case QTARNDMP_FILE_EDCF: return "edcf";
    case QTARNDMP_FILE_POS: return "pos";
    case QTARNDMP_FILE_BULKT: return "bulkt";
    case QTARNDMP_FILE_UNPBULKT: return "unpbulkt";
    default: return nullptr;
    }
}

// 64-bit numbers in messages: hexadecimal, the high word only when set.
std::string hex64(uint64_t v)
{
    char buf[24];
    // The low word is padded to eight digits when a high word precedes it: 0x100000002 prints as
    // 100000002, where unpadded digits would give 12.
    if ((v >> 32) != 0)
        std::snprintf(buf, sizeof buf, "%X%08X", static_cast<unsigned>(v >> 32), static_cast<unsigned>(v));
    else
        std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(v));
    return buf;
}

// ctime_r ends its text with a newline, and print_node relies on that to separate its lines; the
// fallback text therefore carries one too.
std::string time_text(uint32_t t)
{
    time_t v = t;
    char buf[64];
    return ctime_r(&v, buf) != nullptr ? buf : "?\n";
}

// A null stream means the file is not open. The name outlives the stream, since renaming and
// unlinking happen after the close.
struct File {
    std::string name;
    FILE *f = nullptr;
};

} // namespace

// One handle serves a series of trees. qtarndmp__fh_finish resets the per-tree fields, while the
// configuration and the totals in counts carry on to the next tree. The handle owns the four
// streams.
struct qtarndmp_fh {
    qtarndmp_fh_config config{};
    std::string temp_dir;
    File dir, bulkt, unpbulkt, node;
    bool tree_started = false;
    // Set once an inode above 32 bits is seen in the tree; it selects the entry size of the
    // position file.
    bool wide_inodes = false;
    // Entries waiting in the bulkt file for the current directory. Nonzero means they must be
    // sorted into the DIR file before the next directory starts.
    uint64_t bulkt_pending = 0;
    uint64_t dir_entries = 0;
    qtarndmp_fh_counts counts{};
    // Backs the pointer that qtarndmp__fh_file_name returns.
    std::string name_buf;
    bool has_tree = false;
    qtarndmp_tree_index tree{};
};

namespace
{

// The process id keeps concurrent jobs in one directory apart. The name has no tree number, so a
// tree's file must be gone or renamed before the next tree creates its own.
std::string temp_name(const qtarndmp_fh *fh, int file_switch)
{
    std::string path = fh->temp_dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "kdndmptemp." + word_of(file_switch) + "." + std::to_string(getpid());
}

int create(qtarndmp_fh *fh, File &file, int file_switch)
{
    file.name = temp_name(fh, file_switch);
    if (file.name.size() > kPathMax) {
        cverror("failed to construct pathname for the NDMP file history temp file - pathname too long\n");
        return kStatusCreate;
    }
    int fd = qtarndmp__create_private(file.name.c_str());
    // fdopen takes over the descriptor only on success, so a failure closes it here.
    if (fd >= 0 && (file.f = fdopen(fd, "w+b")) == nullptr) close(fd);
    if (file.f == nullptr) {
        cverror("can't create %s - %s\n", file.name.c_str(), std::strerror(errno));
        return kStatusCreate;
    }
    return 0;
}

// The stream is closed before the unlink, and the name is kept.
void drop(File &file, bool remove)
{
    if (file.f != nullptr) std::fclose(file.f);
    file.f = nullptr;
    if (remove && !file.name.empty()) unlink(file.name.c_str());
}

// Closes a tree's file, keeping it under a checkpoint-numbered name when the
// intermediate files are wanted.
void finish_file(qtarndmp_fh *fh, File &file, int file_switch, const char *rename_warning)
{
    if (file.f == nullptr) return;
    std::fclose(file.f);
    file.f = nullptr;
    if (fh->config.save_intermediate) {
        std::string kept = file.name + "." + std::to_string(fh->config.checkpoints);
        if (std::rename(file.name.c_str(), kept.c_str()) != 0) cvwarn(rename_warning, std::strerror(errno));
    } else if (!fh->config.restarted) {
        unlink(file.name.c_str());
    } else {
        // A restarted backup keeps the tree's file under the job's permanent
        // name, so that the next tree can create its temporary file anew.
        char kept[1024];
        if (qtarndmp__perm_name(fh->temp_dir.c_str(), file_switch, fh->config.restart_uuid, kept, sizeof kept) != 0 ||
            std::rename(file.name.c_str(), kept) != 0) {
            // qtarndmp__perm_name clears errno on entry, so a refusal without a system error, such
            // as an empty uuid, gives no warning here. The file is unlinked either way, to free
            // the temporary name.
            if (errno != 0) cvwarn(rename_warning, std::strerror(errno));
            unlink(file.name.c_str());
        }
    }
}

// A DIR record is a fixed header followed by the name. The header holds the inode at offset 0 and
// the name length at offset 8, both in host byte order, with zeros after them. The length includes
// the NUL: "a" is stored with length 2.
int write_dir_record(qtarndmp_fh *fh, uint64_t inode, const char *name)
{
    const uint32_t len = static_cast<uint32_t>(std::strlen(name) + 1);
    unsigned char header[QTARNDMP_DIR_HEADER] = {};
    std::memcpy(header, &inode, 8);
    std::memcpy(header + 8, &len, 4);
    if (int s = write_checked(fh->dir.f, header, sizeof header, 1, fh->dir.name); s != 0) return s;
    fh->dir_entries++;
    return write_checked(fh->dir.f, name, len, 1, fh->dir.name);
}

// A sort_mb below 1 falls back to 400, and the shift turns megabytes into bytes: 400 << 20 is
// 419430400.
kd::qtarndmp::SortSpec spec_of(const qtarndmp_fh *fh, bool node)
{
    const size_t mb = fh->config.sort_mb < 1 ? 400 : static_cast<size_t>(fh->config.sort_mb);
    if (node) return {QTARNDMP_NODE_RECORD, mb << 20, node_less, "NODE", 99999, 200000};
    return {QTARNDMP_BULKT_RECORD, mb << 20, bulkt_less, "bulkt", 9999, 20000};
}

// Moves the pending entries of the directory being reported, sorted by name,
// to the DIR file.
int sort_bulkt(qtarndmp_fh *fh)
{
    std::vector<unsigned char> sorted;
    std::string final_run;
    if (int s = kd::qtarndmp::sort_records(fh->bulkt.f, fh->bulkt.name, spec_of(fh, false), &sorted, &final_run); s != 0)
        return s;
    auto append = [&](const unsigned char *rec) {
        BulktRecord r;
        std::memcpy(&r, rec, sizeof r);
        // Forces an end to the name, because write_dir_record measures it with strlen and would
        // run past the array on a damaged record.
        r.name[kNameMax] = '\0';
        return write_dir_record(fh, r.inode, r.name);
    };
    for (size_t i = 0; i < sorted.size(); i += QTARNDMP_BULKT_RECORD)
        if (int s = append(sorted.data() + i); s != 0) return s;
    if (!final_run.empty()) {
        FILE *f = std::fopen(final_run.c_str(), "rb");
        if (f == nullptr) {
            cverror("can't open result bulkt file of sort-merge, %s - %s\n", final_run.c_str(), std::strerror(errno));
            return QTAR_STATUS_SYSTEM;
        }
        unsigned char rec[QTARNDMP_BULKT_RECORD];
        int s = 0;
        while (s == 0 && std::fread(rec, sizeof rec, 1, f) == 1) s = append(rec);
        if (s == 0 && std::ferror(f)) {
            cverror("fread error on bulkt file while appending to DIR file - %s\n", std::strerror(errno));
            s = QTAR_STATUS_SYSTEM;
        }
        std::fclose(f);
        // The run file is removed whether or not the copy worked; the status is looked at only
        // afterwards.
        unlink(final_run.c_str());
        if (s != 0) return s;
    }
    // Rewinding comes before truncating, because cutting the file alone would leave the stream at
    // its old offset and the next record would follow a hole.
    std::rewind(fh->bulkt.f);
    if (ftruncate(fileno(fh->bulkt.f), 0) != 0) {
        cverror("(ADD_DIR) can't truncate in %s - %s\n", fh->bulkt.name.c_str(), std::strerror(errno));
        return kStatusTruncate;
    }
    fh->bulkt_pending = 0;
    return 0;
}

// Leaves the NODE file sorted by inode and positioned at its start, ready for the reader that
// follows.
int sort_node(qtarndmp_fh *fh)
{
    std::vector<unsigned char> sorted;
    std::string final_run;
    if (int s = kd::qtarndmp::sort_records(fh->node.f, fh->node.name, spec_of(fh, true), &sorted, &final_run); s != 0)
        return s;
    // A run file takes the place of the NODE file by rename. It is reopened with "r+b", which
    // keeps the contents where "w+b" would empty them.
    if (!final_run.empty()) {
        std::fclose(fh->node.f);
        fh->node.f = nullptr;
        if (std::rename(final_run.c_str(), fh->node.name.c_str()) != 0 ||
            (fh->node.f = std::fopen(fh->node.name.c_str(), "r+b")) == nullptr) {
            cverror("can't open result add_node file of sort-merge, %s - %s\n", final_run.c_str(),
                    std::strerror(errno));
            return QTAR_STATUS_SYSTEM;
        }
    } else if (!sorted.empty()) {
        // The in-memory result overwrites the file from the start. Sorting changes the order and
        // not the amount, so the old data is covered.
        std::rewind(fh->node.f);
        if (int s = write_checked(fh->node.f, sorted.data(), QTARNDMP_NODE_RECORD,
                                  sorted.size() / QTARNDMP_NODE_RECORD, fh->node.name);
            s != 0)
            return s;
    }
    std::fflush(fh->node.f);
    std::rewind(fh->node.f);
    return 0;
}

// The conversion results are temporaries that live until the end of the full call, which is why
// their c_str() pointers may be passed directly.
void print_node(const char *label, const NodeRecord &r, bool with_fh_info)
{
    cverrornt("%s%12s type: 0x%02x owner: %06d attr: o%6o size:%10s links:%04d %s%s\nctime:%12smtime:%12s", label,
              hex64(r.inode).c_str(), r.ftype, static_cast<int>(r.owner), r.attrs, hex64(r.size).c_str(),
              static_cast<int>(r.links), with_fh_info ? "fh_info:" : "",
              with_fh_info ? hex64(r.fh_info).c_str() : "", time_text(r.ctime).c_str(), time_text(r.mtime).c_str());
}

// A record needs a nonzero fh_info and at least one nonzero field among type, times, owner, group,
// attributes and size. A record with a tape position but an all-zero stat gets no entry.
bool has_position(const NodeRecord &r)
{
    return r.fh_info != 0 && ((r.ftype | r.mtime | r.atime | r.ctime | r.owner | r.group | r.attrs) != 0 || r.size != 0);
}

// Stores the value in network byte order at a fixed offset without moving the file position. A
// short write may leave errno at zero, so EIO stands in for the message.
int pwrite32(int fd, uint32_t v, off_t at)
{
    v = htonl(v);
    if (pwrite(fd, &v, 4, at) != 4) {
        cverror("can't seek in NDMP position file - %s\n", std::strerror(errno ? errno : EIO));
        return QTAR_STATUS_SYSTEM;
    }
    return 0;
}

// Appends one tree's section; the first tree fixes the entry size.
int write_position_section(qtarndmp_fh *fh, int fd, const qtarndmp_pos_ids *ids, uint32_t first, uint32_t last,
                           std::unordered_map<uint64_t, NodeRecord> &stats)
{
    const std::string name = "NDMP position data file";
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        cverror("can't seek to end NDMP position file - %s\n", std::strerror(errno));
        return QTAR_STATUS_SYSTEM;
    }
    std::vector<unsigned char> out;
    auto put32 = [&](uint32_t v) {
        v = htonl(v);
        out.insert(out.end(), reinterpret_cast<unsigned char *>(&v), reinterpret_cast<unsigned char *>(&v) + 4);
    };
    uint32_t entry_size;
    if (end == 0) {
        // Version 4 goes with 16-byte entries (64-bit inode and 64-bit position), version 3 with
        // 12-byte ones (32-bit inode). Version 2 also has 12-byte entries but stops after two
        // header words, so it cannot be used for wide inodes.
        uint32_t version = fh->wide_inodes ? 4 : 3;
        if (fh->config.want_v2 && fh->wide_inodes) {
            cvwarn("unable to write a version 2 NDMP position file because the\n");
            cvwarnnt("         file system you backed up uses 64-bit inode numbers.  The\n");
            cvwarnnt("         -Xwritev2ndmppos flag is ignored.\n");
        } else if (fh->config.want_v2) {
            version = 2;
        }
        entry_size = fh->wide_inodes ? 16 : 12;
        put32(version);
        put32(entry_size);
        if (version != 2) {
            // The long header is 64 bytes in all: three words (12), two ids of 16 bytes (32) and
            // five zero words (20).
            put32(64);
            out.insert(out.end(), ids->edcf, ids->edcf + 16);
            out.insert(out.end(), ids->client, ids->client + 16);
            for (int i = 0; i < 5; i++) put32(0);
        }
    } else {
        uint32_t v = 0;
        // The entry size is the second word of the header, at offset 4. A file with 16-byte
        // entries can also take a tree with narrow inodes; the reverse case is dealt with below.
        if (pread(fd, &v, 4, 4) != 4) {
            cverror("can't seek in NDMP position file - %s\n", std::strerror(errno ? errno : EIO));
            return QTAR_STATUS_SYSTEM;
        }
        entry_size = ntohl(v);
        // Every entry of a file has the size its header states: a tree whose
        // inodes do not fit the first tree's entries gets no section.
        if (entry_size == 12 && fh->wide_inodes) {
            cvwarn("the NDMP position file holds 32-bit inode numbers; the 64-bit inode numbers of this\n");
            cvwarnnt("         tree are left out of it, so its files are restored without positions.\n");
            entry_size = 0;
        }
    }
    // Position of the count placeholder, taken before it is added. For the first tree of a version
    // 3 file this is 64, for version 2 it is 8; for a later tree it is the old end of the file.
    const off_t count_at = end + static_cast<off_t>(out.size());
    put32(0);
    put32(first);
    put32(last);
    uint32_t count = 0;
    NodeRecord r;
    for (uint64_t number = 1; std::fread(&r, sizeof r, 1, fh->node.f) == 1; number++) {
        // Skipped directories enter neither the section nor the stats table. The record number
        // still advances, so messages give the true place in the file.
        if (fh->config.skip_dirs && !fh->config.restarted && r.ftype == kTypeDirectory) continue;
        auto [it, fresh] = stats.try_emplace(r.inode, r);
        if (!fresh) {
            // A repeat of this one inode is expected: the restart inode in a restarted backup,
            // otherwise 0. The first record stays in the table and the repeat gets no entry.
            if (r.inode == (fh->config.restarted ? fh->config.restart_inode : 0)) continue;
            cverror("\n   POS: Duplicate inodes detected in NODE file on record #%d.\n", static_cast<int>(number));
            print_node("Prev:", it->second, false);
            print_node("Curr:", r, true);
            if (!fh->config.restarted) {
                cverror("the NDMP filer has delivered multiple NDMP_FH_ADD_NODE msgs with the same inode.\nThis "
                        "could lead to a corrupted catalog were the job to continue.\nPlease verify that the file "
                        "system being backed up is consistent:\nEither quiesced or that snapshots are enabled.\n");
                return kStatusDuplicate;
            }
            // In a restarted backup another duplicate is reported but does not stop the job, and
            // the later record replaces the earlier one in the table.
            it->second = r;
        }
        // With an entry size of 0 the loop still runs, because it detects duplicates and fills the
        // table for the tree index; only the entries are left out.
        if (entry_size == 0 || !has_position(r)) continue;
        if (entry_size == 16) {
            put32(static_cast<uint32_t>(r.inode >> 32));
            put32(static_cast<uint32_t>(r.inode));
        } else {
            put32(static_cast<uint32_t>(r.inode));
        }
        put32(static_cast<uint32_t>(r.fh_info >> 32));
        put32(static_cast<uint32_t>(r.fh_info));
        count++;
    }
    if (std::ferror(fh->node.f)) {
        cverror("fread error while sorting NODE file - %s\n", std::strerror(errno));
        return QTAR_STATUS_SYSTEM;
    }
    // pwrite may accept less than asked, so the loop continues from the bytes already stored.
    for (size_t done = 0; done < out.size();) {
        ssize_t n = pwrite(fd, out.data() + done, out.size() - done, end + static_cast<off_t>(done));
        if (n <= 0) {
            cverror("attempted to write %d elements of %d bytes each to %s; wrote %d - %s\n", 1,
                    static_cast<int>(out.size()), name.c_str(), static_cast<int>(done), std::strerror(errno));
            return QTAR_STATUS_SYSTEM;
        }
        done += static_cast<size_t>(n);
    }
    if (int s = pwrite32(fd, count, count_at); s != 0) return s;
    // pwrite does not move the descriptor's offset, so it is set to the new end explicitly.
    if (lseek(fd, 0, SEEK_END) < 0) {
        cverror("can't seek to end NDMP position file - %s\n", std::strerror(errno));
        return QTAR_STATUS_SYSTEM;
    }
    return 0;
}

} // namespace

extern "C" int qtarndmp__perm_name(const char *dir, int file_switch, const char *uuid, char *out, size_t size)
{
    // finish_file reads errno after a failure, so a stale value must not look like the cause.
    errno = 0;
    const char *word = word_of(file_switch);
    if (word == nullptr) {
        cverror("make_ndmp_fh_name() called with bad file switch, %d.\n", file_switch);
        return QTAR_STATUS_INTERNAL;
    }
    if (uuid == nullptr || *uuid == '\0') return QTAR_STATUS_INTERNAL;
    std::string path = dir != nullptr ? dir : "";
    if (!path.empty() && path.back() != '/') path += '/';
    // Room is kept for a uuid whatever its text.
    if (path.size() + std::strlen("dvndmpckpt.") + std::strlen(word) + 1 + 38 > kPathMax || size <= kPathMax) {
        cverror("failed to construct pathname for the NDMP file history checkpoint file - pathname too long\n");
        return QTAR_STATUS_SYSTEM;
    }
    std::snprintf(out, size, "%sdvndmpckpt.%s.%s", path.c_str(), word, uuid);
    return 0;
}

// O_EXCL makes an existing name fail instead of being opened, even if it is a symbolic link. Mode
// 0600 limits access to the owner, and O_CLOEXEC keeps the descriptor out of programs started
// later. The caller owns the descriptor; a negative value leaves the reason in errno.
extern "C" int qtarndmp__create_private(const char *path)
{
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

extern "C" qtarndmp_fh *qtarndmp__fh_create(const qtarndmp_fh_config *config)
{
    auto *fh = new (std::nothrow) qtarndmp_fh;
    if (fh == nullptr) return nullptr;
    fh->config = *config;
    // The directory is copied into the handle, so later names do not depend on the caller's
    // string.
    fh->temp_dir = config->temp_dir != nullptr ? config->temp_dir : "";
    return fh;
}

extern "C" void qtarndmp__fh_destroy(qtarndmp_fh *fh)
{
    if (fh == nullptr) return;
    // Only files that are still open are unlinked. Those already closed by finish_file may have
    // been kept on purpose, under another name.
    for (File *f : {&fh->dir, &fh->bulkt, &fh->unpbulkt, &fh->node}) drop(*f, f->f != nullptr);
    delete fh;
}

// For the temporary files the pointer refers to a buffer in the handle: it is valid until the next
// such call and no longer than the handle. The name is computed, so it comes back even if no such
// file was created.
extern "C" const char *qtarndmp__fh_file_name(const qtarndmp_fh *fh, int file_switch)
{
    if (word_of(file_switch) == nullptr) return "OUT-OF-RANGE FSW";
    if (file_switch == QTARNDMP_FILE_EDCF) return "NDMP environment data file";
    if (file_switch == QTARNDMP_FILE_POS) return "NDMP position data file";
    auto *self = const_cast<qtarndmp_fh *>(fh);
    self->name_buf = temp_name(fh, file_switch);
    return self->name_buf.c_str();
}

// The tree description is copied, and qtarndmp__fh_finish clears the flag, so it has to be set
// again for each tree that wants an index.
extern "C" void qtarndmp__fh_set_tree(qtarndmp_fh *fh, const qtarndmp_tree_index *tree)
{
    fh->has_tree = tree != nullptr;
    if (tree != nullptr) fh->tree = *tree;
}

extern "C" const qtarndmp_fh_counts *qtarndmp__fh_counts(const qtarndmp_fh *fh)
{
    return &fh->counts;
}

// A "." entry opens a directory, and its arrival closes the one before. Given "." (node 2, parent
// 2), "b", "a", then "." (node 5, parent 2), the first goes straight to the DIR file, "b" and "a"
// wait in bulkt, and the last causes them to be written as "a", "b" before it becomes the first
// pending entry itself.
extern "C" int qtarndmp__fh_add_dir(qtarndmp_fh *fh, const char *name, uint64_t node, uint64_t parent)
{
    if (!fh->config.index || name == nullptr || *name == '\0' || std::strcmp(name, "..") == 0) return 0;
    // An entry names one component of its directory; one holding a '/'
    // would be indexed as a file of another directory.
    if (std::strchr(name, '/') != nullptr) {
        cvwarn("file history name %s holds a '/', not indexed\n", name);
        return 0;
    }
    const bool dot = std::strcmp(name, ".") == 0;
    if (!fh->tree_started) {
        if (int s = create(fh, fh->dir, QTARNDMP_FILE_DIR); s != 0) return s;
        if (int s = create(fh, fh->bulkt, QTARNDMP_FILE_BULKT); s != 0) return s;
        if (fh->config.save_intermediate)
            if (int s = create(fh, fh->unpbulkt, QTARNDMP_FILE_UNPBULKT); s != 0) return s;
        fh->tree_started = true;
        if (!dot) {
            cverror("expected \".\" (top level dir in backup) on first file history report\n");
            cverrornt("       got \"%s\", inode %s instead\n", name, hex64(node).c_str());
            return kStatusNotDot;
        }
    }
    if (dot && fh->bulkt_pending != 0)
        if (int s = sort_bulkt(fh); s != 0) return s;
    // The zeroed record supplies the NUL after the copied name, since at most 255 of the 256 bytes
    // are filled.
    BulktRecord r{};
    r.inode = node;
    const size_t len = std::strlen(name);
    if (len > kNameMax) cvwarn("truncated ADD_DIR name %s of length %d \n", name, static_cast<int>(len));
    std::memcpy(r.name, name, std::min(len, kNameMax));
    if (node > 0xffffffffu) fh->wide_inodes = true;
    // A directory that is its own parent is the top of the tree. It bypasses the sort, so it
    // becomes the first record of the DIR file.
    if (dot && node == parent) {
        if (int s = write_dir_record(fh, node, r.name); s != 0) return s;
    } else {
        if (int s = write_checked(fh->bulkt.f, &r, sizeof r, 1, fh->bulkt.name); s != 0) return s;
        fh->bulkt_pending++;
    }
    // This copy keeps the entries in the order they arrived and exists only when intermediate
    // files are saved.
    if (fh->unpbulkt.f != nullptr) return write_checked(fh->unpbulkt.f, &r, sizeof r, 1, fh->unpbulkt.name);
    return 0;
}

// The file is created on the first node of a tree. A node without a stat is counted and skipped
// with success; of several stats only the first is used.
extern "C" int qtarndmp__fh_add_node(qtarndmp_fh *fh, const np_node_entry *node)
{
    if (fh->node.f == nullptr) {
        if (int s = create(fh, fh->node, QTARNDMP_FILE_NODE); s != 0) return s;
        cvprintf("    NAN:  NDMP add_node temp file is %s\n", fh->node.name.c_str());
    }
    if (node->stat_count == 0 || node->stats == nullptr) {
        fh->counts.no_stat++;
        cvprintf("    NAN:  inode %s has no stat entry\n", hex64(node->node).c_str());
        return 0;
    }
    if (node->stat_count > 1) {
        fh->counts.multiple_stats++;
        cvprintf("    NAN:  inode %s has multiple stat entries\n", hex64(node->node).c_str());
    }
    const np_file_stat &st = node->stats[0];
    NodeRecord r{node->node, node->fh_info, st.invalid, st.fs_type, st.ftype, st.mtime, st.atime, st.ctime,
                 st.owner,   st.group,      st.attrs,   0,          st.size,  st.links, 0};
    if (int s = write_checked(fh->node.f, &r, sizeof r, 1, fh->node.name); s != 0) return s;
    if (node->node > 0xffffffffu) fh->wide_inodes = true;
    // Counts 512-byte units, rounded up: 512 bytes give 1, 513 give 2.
    const uint64_t blocks = st.size / 512 + (st.size % 512 != 0);
    fh->counts.entries++;
    fh->counts.kbytes_scanned += blocks;
    if (st.ftype == kTypeDirectory) fh->counts.directories++;
    if (st.ftype == kTypeRegular || st.ftype == kTypeRegistry) {
        fh->counts.files++;
        fh->counts.file_kbytes += blocks;
    }
    if (st.ftype == kTypeSymlink) fh->counts.symlinks++;
    // Holds the first nonzero value seen; later nodes leave it alone.
    if (fh->counts.first_fh_info == 0) fh->counts.first_fh_info = node->fh_info;
    return 0;
}

// Ends one tree: the last directory is sorted, then the nodes, then the position section and the
// tree index are written, and finally the files are closed and the per-tree state is reset. A
// failure returns early, before that reset.
extern "C" int qtarndmp__fh_finish(qtarndmp_fh *fh, int pos_fd, const qtarndmp_pos_ids *ids, uint32_t first_section,
                                   uint32_t last_section)
{
    if (fh->counts.no_stat != 0 || fh->counts.multiple_stats != 0)
        cvwarn("    FINI: received %d FH_ADD_NODE messages with no stat entry and\n%d with more than one stat entry\n",
               static_cast<int>(fh->counts.no_stat), static_cast<int>(fh->counts.multiple_stats));
    // No "." follows the last directory, so its pending entries have to be sorted here.
    if (fh->bulkt.f != nullptr && !fh->config.restarted) {
        if (fh->bulkt_pending != 0)
            if (int s = sort_bulkt(fh); s != 0) return s;
        if (std::fclose(fh->bulkt.f) != 0) {
            fh->bulkt.f = nullptr;
            cverror("fclose of temp bulk file failed - %s\n", std::strerror(errno));
            return QTAR_STATUS_SYSTEM;
        }
        fh->bulkt.f = nullptr;
        unlink(fh->bulkt.name.c_str());
    }
    if (fh->dir.f != nullptr) std::fflush(fh->dir.f);
    std::unordered_map<uint64_t, NodeRecord> stats;
    if (fh->node.f != nullptr) {
        if (int s = sort_node(fh); s != 0) return s;
        // A negative pos_fd means no position file is wanted. The section is also skipped without
        // indexing or when no DIR record was written.
        if (pos_fd >= 0 && fh->config.index && fh->dir_entries != 0)
            if (int s = write_position_section(fh, pos_fd, ids, first_section, last_section, stats); s != 0)
                return s;
    }
    if (fh->has_tree && fh->config.index && fh->node.f != nullptr && fh->dir.f != nullptr) {
        // Without a position section the table is still to be built.
        if (stats.empty()) {
            std::rewind(fh->node.f);
            NodeRecord r;
            while (std::fread(&r, sizeof r, 1, fh->node.f) == 1) stats.try_emplace(r.inode, r);
        }
        // The stream was last used for writing, and the C library requires a repositioning before
        // it may be read.
        std::rewind(fh->dir.f);
        if (int s = kd::qtarndmp::write_tree_index(fh->dir.f, stats, fh->tree); s != 0) return s;
    }
    finish_file(fh, fh->node, QTARNDMP_FILE_NODE, "rename of FH_ADD_NODE file failed - %s\n");
    finish_file(fh, fh->dir, QTARNDMP_FILE_DIR, "rename of FH_ADD_DIR file failed - %s\n");
    finish_file(fh, fh->unpbulkt, QTARNDMP_FILE_UNPBULKT, "rename of FH_ADD_DIR file failed - %s\n");
    fh->tree_started = false;
    fh->has_tree = false;
    fh->wide_inodes = false;
    fh->bulkt_pending = 0;
    fh->dir_entries = 0;
    fh->counts.no_stat = fh->counts.multiple_stats = 0;
    return 0;
}

// The counters are narrowed to 32 bits in the restart record, and the open streams are reported as
// flags.
extern "C" void qtarndmp__fh_get_restart(const qtarndmp_fh *fh, qtarndmp_fh_restart *out)
{
    *out = qtarndmp_fh_restart{};
    out->dir_started = fh->dir.f != nullptr;
    out->node_started = fh->node.f != nullptr;
    out->wide_inodes = fh->wide_inodes;
    out->entries = static_cast<uint32_t>(fh->counts.entries);
    out->bulkt_pending = static_cast<uint32_t>(fh->bulkt_pending);
    out->dir_records = static_cast<uint32_t>(fh->dir_entries);
}

// Restores counters and flags but opens nothing; the streams come through qtarndmp__fh_adopt_file.
// With tree_started set, qtarndmp__fh_add_dir creates no files and expects the adopted ones to be
// in place.
extern "C" void qtarndmp__fh_set_restart(qtarndmp_fh *fh, const qtarndmp_fh_restart *in)
{
    fh->wide_inodes = in->wide_inodes != 0;
    fh->counts.entries = in->entries;
    fh->bulkt_pending = in->bulkt_pending;
    fh->dir_entries = in->dir_records;
    fh->tree_started = in->dir_started != 0;
}

namespace
{

// Covers the four files the handle owns; other switches give null, which both callers below test.
File *file_of(qtarndmp_fh *fh, int file_switch)
{
    switch (file_switch) {
    case QTARNDMP_FILE_DIR: return &fh->dir;
    case QTARNDMP_FILE_NODE: return &fh->node;
    case QTARNDMP_FILE_BULKT: return &fh->bulkt;
    case QTARNDMP_FILE_UNPBULKT: return &fh->unpbulkt;
    default: return nullptr;
    }
}

} // namespace

extern "C" FILE *qtarndmp__fh_file(const qtarndmp_fh *fh, int file_switch)
{
    File *f = file_of(const_cast<qtarndmp_fh *>(fh), file_switch);
    return f != nullptr ? f->f : nullptr;
}

// The handle takes over the stream and closes the one it held before. For a switch it has no file
// for, it returns without touching the stream, which then still belongs to the caller.
extern "C" void qtarndmp__fh_adopt_file(qtarndmp_fh *fh, int file_switch, FILE *file, const char *name)
{
    File *f = file_of(fh, file_switch);
    if (f == nullptr) return;
    if (f->f != nullptr) std::fclose(f->f);
    f->f = file;
    f->name = name;
}
