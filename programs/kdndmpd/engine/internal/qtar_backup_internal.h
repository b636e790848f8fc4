// The backup walk's process-wide state, shared by the walk, the file writer
// and the helpers, and what the engine's tests reach of it.
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_BACKUP_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_BACKUP_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/engine/qtar_backup.h"
#endif

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/security/encryption_manager.h"
#include "programs/kdndmpd/engine/qtar_backup.h"

namespace kd::qtar
{

// Files this short are not tested for a database signature.
constexpr int64_t kDetectMin = 24;

struct FileIdentity {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileIdentity &o) const { return dev == o.dev && ino == o.ino; }
};

struct FileIdentityHash {
    size_t operator()(const FileIdentity &k) const
    {
        return std::hash<uint64_t>()(k.dev * 0x9E3779B97F4A7C15ull ^ k.ino);
    }
};

// A file with further links, written once under its first path.
struct LinkRecord {
    const nt_ops *ops = nullptr;
    uint32_t remaining = 0; // links still to come
    std::string first;      // the first path written
};

// What the statistics record counts beyond the walk's counters: entries
// written by kind, and 512-byte blocks of the entries seen and of the files
// written.
struct Tally {
    uint64_t files = 0, directories = 0, symlinks = 0;
    uint64_t sparse_files = 0; // of the files, those written as a map of their runs
    uint64_t blocks_seen = 0, file_blocks = 0;
};

// 512-byte blocks of size bytes, rounded up.
inline uint64_t blocks_of(int64_t size)
{
    return size > 0 ? (static_cast<uint64_t>(size) + 511) / 512 : 0;
}

struct BackupState {
    uint64_t counters[QTAR_CTR_COUNT] = {};
    Tally tally;
    int32_t comparison_time = 0; // in use; 0 none
    int64_t walk_start = 0;
    bool position_marks = false;
    bool encrypt = false;      // data records enciphered
    bool db_detect = false;    // database-file detection
    bool link_warned = false;  // "no memory for links" said
    bool mount_table_loaded = false;
    // The file writer's view of the entry the walk hands it.
    bool section = false;       // a section of a larger file
    int64_t section_size = 0;   // bytes of that section
    bool multipart_pending = false; // the section series' MULTIPART still due
    std::string multipart_name;
    int64_t multipart_size = 0;
    std::string index_name;     // the index name of the entry being written
    bool index_pending = false; // its index record comes with its data
    // Its attribute entry, held back with the index record while the file
    // is tested for a database signature: a file left out leaves nothing.
    bool attributes_pending = false;
    // Sorted directory rows, one per depth, reused by deeper walks.
    std::vector<std::vector<std::string>> rows;
    // Identities of directories seen (all of them: a directory's link
    // count counts its subdirectories here) and how many of them are the
    // backup path's ancestors.
    std::unordered_map<FileIdentity, bool, FileIdentityHash> directories; // value: ancestor
    std::vector<FileIdentity> descent; // the directories being walked, outermost first
    std::unordered_map<FileIdentity, LinkRecord, FileIdentityHash> links;
    std::vector<std::string> remote_mounts;
    std::vector<unsigned char> intermediate; // plain bytes before they are enciphered
    // The data records' cipher, set up once for the key it was opened with
    // (a key schedule per record would cost more than the records' cipher).
    qse_cipher *cipher = nullptr;
    std::vector<unsigned char> cipher_key; // that key, to notice a new one
};

BackupState &backup_state();
// Back to the state of a fresh process (the tests run several backups).
void reset_backup_state();

// The entry's ###ATTRIBUTES entry when its record holds what its header
// cannot carry.
void write_attributes(nt_entry *e);
// The held-back attribute entry, when one is pending.
void write_pending_attributes(nt_entry *e);
// An entry's header fields as the codec takes them.
void codec_entry_of(const nt_entry *e, qtar_entry *out);
// Enciphers n bytes (a multiple of the record size) from in into out.
bool encipher(const void *in, void *out, int n);
// Releases the data records' cipher and forgets its key.
void close_cipher();

} // namespace kd::qtar

#endif
