// The file writer of a backup: one file or section into the block, its data
// read through the entry's vector straight into the records (or through the
// intermediate buffer when the records are enciphered).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "core/security/encryption_manager.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/kdndmpd/engine/internal/qtar_backup_internal.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/engine/qtar_restore.h"

namespace
{

using kd::qtar::backup_state;

constexpr int kDetectBytes = 512;
using kd::qtar::kDetectMin;

int64_t round_up(int64_t n)
{
    return (n + QTAR_RECORD - 1) / QTAR_RECORD * QTAR_RECORD;
}

// Reads up to count bytes; what arrived, or -1 on an error before any.
int read_fully(nt_entry *e, unsigned char *to, int count, int *failed)
{
    int got = 0;
    *failed = 0;
    while (got < count) {
        int n = e->ops->read(e, to + got, count - got);
        if (n < 0) {
            *failed = 1;
            break;
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Zero records for the bytes (whole records) still owed to the header's size.
int pad_zeros(int64_t left)
{
    while (left > 0) {
        char *r = qtar__current_record();
        if (r == nullptr) {
            cverror("dump_file: could not get the next record to pad out tape\n");
            return 0;
        }
        int64_t room = qtar__block_end() - r;
        int64_t n = std::min(room, left);
        std::memset(r, 0, static_cast<size_t>(n));
        qtar__use_records(r + n - 1);
        left -= n;
    }
    return 1;
}

// The header of e (a directory's name ends in its separator).
bool write_header(nt_entry *e, const char *name, int64_t size, char typeflag = 0)
{
    qtar_entry q;
    kd::qtar::codec_entry_of(e, &q);
    q.size = static_cast<int32_t>(size);
    std::string n = name;
    if (S_ISDIR(e->mode) && (n.empty() || n.back() != '/')) n += '/';
    char *r = qtar__start_header(&q, n.c_str(), nullptr);
    if (r == nullptr) return false;
    if (S_ISDIR(e->mode)) r[QTAR_OFF_TYPEFLAG] = LF_DIR;
    if (typeflag != 0) r[QTAR_OFF_TYPEFLAG] = typeflag;
    qtar__finish_header(&q, r);
    return true;
}

void index_entry(nt_entry *e)
{
    kd::qtar::BackupState &s = backup_state();
    if (!s.index_pending) return;
    s.index_pending = false;
    qtar_entry q;
    kd::qtar::codec_entry_of(e, &q);
    qtar__index_entry(&q, s.index_name.c_str(), 1);
}

// Puts n bytes of plain data (in, its tail zeroed to whole records) into
// the records at r.
bool put_data(char *r, unsigned char *plain, int n)
{
    const int whole = static_cast<int>(round_up(n));
    std::memset(plain + n, 0, static_cast<size_t>(whole - n));
    if (backup_state().encrypt) return kd::qtar::encipher(plain, r, whole);
    if (plain != reinterpret_cast<unsigned char *>(r))
        std::memcpy(r, plain, static_cast<size_t>(whole));
    return true;
}

// Where the next chunk of a file's data is read to: the room left in the
// current block, or the cipher's plain buffer of that size. False when no
// record can be had.
struct Chunk {
    char *record = nullptr;
    int size = 0;
    unsigned char *to = nullptr;
};

bool next_chunk(std::vector<unsigned char> &plain, int64_t left, Chunk *c)
{
    c->record = qtar__current_record();
    if (c->record == nullptr) {
        cverror("dump_file: could not get the next record\n");
        return false;
    }
    const int64_t room = qtar__block_end() - c->record;
    c->size = static_cast<int>(std::min(left, room));
    c->to = reinterpret_cast<unsigned char *>(c->record);
    if (backup_state().encrypt) {
        if (plain.size() < static_cast<size_t>(room)) plain.resize(static_cast<size_t>(room));
        c->to = plain.data();
    }
    return true;
}

// The chunk's first got bytes put into its records, which are then used.
bool store_chunk(const Chunk &c, int got)
{
    if (got <= 0) return true;
    if (!put_data(c.record, c.to, got)) {
        cverror("Could not encrypt data block type C\n");
        return false;
    }
    qtar__use_records(c.record + round_up(got) - 1);
    return true;
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Most runs a map may hold: what a restore takes.
constexpr int kMaxRuns = 65536;

// Puts bytes (whole records but for the last piece) into the records.
bool put_records(const unsigned char *from, int64_t bytes)
{
    while (bytes > 0) {
        char *r = qtar__current_record();
        if (r == nullptr) return false;
        const int n = static_cast<int>(std::min<int64_t>(bytes, qtar__block_end() - r));
        const int whole = static_cast<int>(round_up(n));
        std::memcpy(r, from, static_cast<size_t>(n));
        std::memset(r + n, 0, static_cast<size_t>(whole - n));
        qtar__use_records(r + whole - 1);
        from += n;
        bytes -= n;
    }
    return true;
}

// A file with holes, as a map of its data runs (network order) and the
// runs' data one after the other, so that the holes take no room in the
// image. kSparseNone when the map would not make the entry smaller, or the
// file system does not tell where the data lies: the file then goes as
// plain data.
constexpr int kSparseNone = -1;

int dump_sparse(nt_entry *e, const char *name)
{
    kd::qtar::BackupState &s = backup_state();
    // Map words are 32 bits wide.
    if (e->ops != &ntfs_ops || e->size > INT32_MAX) return kSparseNone;
    std::vector<int64_t> runs(2 * kMaxRuns);
    int n = ntfs__data_runs(e, runs.data(), kMaxRuns - 1);
    if (n < 0) return kSparseNone;
    // What grew since the file was stated is left out, as a plain read does.
    while (n > 0 && runs[2 * n - 2] >= e->size)
        n--;
    if (n > 0) runs[2 * n - 1] = std::min(runs[2 * n - 1], e->size - runs[2 * n - 2]);
    int64_t data = 0;
    for (int i = 0; i < n; i++)
        data += runs[2 * i + 1];
    // A hole at the end: an empty run there gives the size.
    if (n == 0 || runs[2 * n - 2] + runs[2 * n - 1] < e->size) {
        runs[2 * n] = e->size;
        runs[2 * n + 1] = 0;
        n++;
    }
    const int64_t length = QTAR_SPARSE_HEAD + int64_t{n} * QTAR_SPARSE_PAIR;
    const int64_t map_records = round_up(length);
    if (map_records + round_up(data) >= round_up(e->size)) return kSparseNone;

    std::vector<unsigned char> map(static_cast<size_t>(map_records), 0);
    put_be32(map.data(), static_cast<uint32_t>(length));
    for (int i = 0; i < n; i++) {
        unsigned char *p = map.data() + QTAR_SPARSE_HEAD + i * QTAR_SPARSE_PAIR;
        put_be32(p, static_cast<uint32_t>(runs[2 * i]));
        put_be32(p + 4, static_cast<uint32_t>(runs[2 * i + 1]));
    }
    if (!write_header(e, name, map_records + data, LF_SPARSENBO)) {
        qtar__index_error(nullptr, 'e', s.index_name.c_str(),
                          "Could not write backup image header; file not dumped.");
        return QTAR_DUMP_FAILED;
    }
    if (!put_records(map.data(), map_records)) {
        cverror("dump_file: could not get the next record\n");
        return QTAR_DUMP_FAILED;
    }

    // The runs' data is packed: a chunk fills the room left in the block,
    // from as many runs as it takes.
    std::vector<unsigned char> &plain = s.intermediate;
    int run = 0;
    int64_t in_run = 0; // bytes of the current run already read
    int64_t left = data, done = 0;
    while (left > 0) {
        Chunk c;
        if (!next_chunk(plain, left, &c)) return QTAR_DUMP_FAILED;
        const int want = c.size;
        unsigned char *const to = c.to;
        int got = 0, failed = 0;
        bool shrank = false;
        while (got < want && !failed && !shrank) {
            while (in_run == runs[2 * run + 1]) {
                run++;
                in_run = 0;
            }
            if (in_run == 0) {
                const uint64_t at = static_cast<uint64_t>(runs[2 * run]);
                if (e->ops->seek_set(e, static_cast<uint32_t>(at >> 32),
                                     static_cast<uint32_t>(at)) < 0) {
                    failed = 1;
                    break;
                }
            }
            const int part =
                static_cast<int>(std::min<int64_t>(want - got, runs[2 * run + 1] - in_run));
            const int read = read_fully(e, to + got, part, &failed);
            got += read;
            in_run += read;
            shrank = read < part;
        }
        if (!store_chunk(c, got)) return QTAR_DUMP_FAILED;
        left -= got;
        done += got;
        if (failed) {
            char text[256];
            const long long at = runs[2 * run] + in_run;
            cverror("error reading %d bytes from %s starting at byte %lld\n", want - got, e->path,
                    at);
            cverrornt("the error was \"%s\"\n", er__text(e->error, text, sizeof text));
            cverrornt("this file was incompletely saved\n");
            char line[128];
            std::snprintf(line, sizeof line,
                          "Read error occured at byte %lld; remainder of file padded with zeros.",
                          at);
            qtar__index_error(nullptr, 'e', s.index_name.c_str(), line);
        } else if (shrank) {
            cvwarn("%s shrank by %lld bytes while it was being saved\n", e->path,
                   static_cast<long long>(left));
            qtar__index_error(nullptr, 'e', s.index_name.c_str(),
                              "File shrank during dump; padded with zeros");
        }
        if (failed || shrank) {
            pad_zeros(round_up(data) - round_up(done));
            return QTAR_DUMP_FAILED;
        }
    }
    s.tally.sparse_files++;
    return QTAR_DUMP_WRITTEN;
}

} // namespace

namespace kd::qtar
{

void codec_entry_of(const nt_entry *e, qtar_entry *q)
{
    *q = qtar_entry{};
    // Copied, not formatted: this runs for every entry, some of them twice.
    std::memcpy(q->path, e->path, strnlen(e->path, sizeof q->path - 1));
    q->size = static_cast<int32_t>(e->size);
    q->size64 = e->size;
    q->mode = static_cast<uint16_t>(e->mode);
    q->uid = e->uid;
    q->gid = e->gid;
    q->mtime = static_cast<int32_t>(e->mtime);
    q->source = e->ops;
    q->normal_file = S_ISREG(e->mode) ? 1 : 0;
    q->stream = q->normal_file;
}

bool encipher(const void *in, void *out, int n)
{
    const qtar_engine_settings *st = qtar__engine_settings();
    BackupState &s = backup_state();
    qse_key key{};
    const unsigned char *record = kd::qtar::settings_key(st, sizeof key);
    if (record == nullptr) return false;
    if (s.cipher == nullptr || s.cipher_key.size() != sizeof key ||
        std::memcmp(s.cipher_key.data(), record, sizeof key) != 0) {
        close_cipher();
        std::memcpy(&key, record, sizeof key);
        int err = 0;
        const bool opened = qse__open_cipher(key, 0, &s.cipher, &err) != 0; // wipes its copy
        std::memset(&key, 0, sizeof key);
        if (!opened) return false;
        s.cipher_key.assign(record, record + sizeof key);
    }
    int err = 0;
    return qse__run_cipher(s.cipher, n, in, out, &err) != 0;
}

void close_cipher()
{
    BackupState &s = backup_state();
    qse__close_cipher(&s.cipher);
    if (!s.cipher_key.empty()) explicit_bzero(s.cipher_key.data(), s.cipher_key.size());
    s.cipher_key.clear();
}

} // namespace kd::qtar

using kd::qtar::BackupState;
using kd::qtar::codec_entry_of;

extern "C" int dump_file(nt_entry *e, const char *name, uint32_t section_high, uint32_t section_low,
                         int, int flags, int *)
{
    BackupState &s = backup_state();
    const int64_t size = s.section ? s.section_size : e->size;
    const bool detect = s.db_detect && size >= kDetectMin;

    if (!detect && !s.section && flags == 0 && e->sparse && qtar__engine_settings()->gen_sparse) {
        const int r = dump_sparse(e, name);
        if (r != kSparseNone) return r;
    }
    if (!detect && flags == 0 && !write_header(e, name, size)) {
        qtar__index_error(nullptr, 'e', s.index_name.c_str(),
                          "Could not write backup image header; file not dumped.");
        return QTAR_DUMP_FAILED;
    }
    if (s.section) {
        const int64_t at =
            static_cast<int64_t>((static_cast<uint64_t>(section_high) << 32) | section_low);
        if (e->ops->seek_set(e, section_high, section_low) < 0 && at != 0) {
            cverror("cannot seek in sparse file %s\n", e->path);
            qtar__index_error(nullptr, 'e', s.index_name.c_str(), "cannot seek in sparse file");
            return QTAR_DUMP_FAILED;
        }
    }

    int64_t left = size;
    int64_t done = 0;
    std::vector<unsigned char> &plain = s.intermediate;
    if (detect) {
        unsigned char first[kDetectBytes] = {};
        int failed = 0;
        const int want = static_cast<int>(std::min<int64_t>(left, kDetectBytes));
        const int got = read_fully(e, first, want, &failed);
        if (!failed && qtar__skip_compress(first, got)) {
            s.counters[QTAR_CTR_DATABASES]++;
            s.index_pending = false;
            s.attributes_pending = false;
            return s.section ? QTAR_DUMP_DATABASE : QTAR_DUMP_WRITTEN;
        }
        kd::qtar::write_pending_attributes(e);
        if (s.section && s.multipart_pending) {
            s.multipart_pending = false;
            qtar_entry q;
            codec_entry_of(e, &q);
            int64_t total = s.multipart_size;
            qtar__write_typed_record(&total, 8, s.multipart_name.c_str(), LF_MULTIPART, &q, total);
        }
        index_entry(e);
        if (flags == 0 && !write_header(e, name, size)) {
            qtar__index_error(nullptr, 'e', s.index_name.c_str(),
                              "Could not write backup image header; file not dumped.");
            return QTAR_DUMP_FAILED;
        }
        char *r = qtar__current_record();
        if (r == nullptr) {
            cverror("dump_file: could not get the next record\n");
            return QTAR_DUMP_FAILED;
        }
        if (!failed && got == want) {
            if (!put_data(r, first, got)) {
                cverror("Could not encrypt data block type B\n");
                return QTAR_DUMP_FAILED;
            }
            qtar__use_records(r + QTAR_RECORD - 1);
            left -= got;
            done += got;
        } else {
            // The first bytes already failed or fell short: the loop below
            // reports it from this point.
            e->ops->seek_set(e, section_high, section_low);
        }
    }

    while (left > 0) {
        Chunk c;
        if (!next_chunk(plain, left, &c)) return QTAR_DUMP_FAILED;
        const int n = c.size;
        int failed = 0;
        const int got = read_fully(e, c.to, n, &failed);
        if (failed) {
            char text[256];
            cverror("error reading %d bytes from %s starting at byte %lld\n", n, e->path,
                    static_cast<long long>(done + got));
            cverrornt("the error was \"%s\"\n", er__text(e->error, text, sizeof text));
            cverrornt("this file was incompletely saved\n");
            if (qtar__index_active()) {
                char line[128];
                std::snprintf(
                    line, sizeof line,
                    "Read error occured at byte %lld; remainder of file padded with zeros.",
                    static_cast<long long>(done + got));
                qtar__index_error(nullptr, 'e', s.index_name.c_str(), line);
            }
        } else if (got < n) {
            cvwarn("%s shrank by %lld bytes while it was being saved\n", e->path,
                   static_cast<long long>(left - got));
            qtar__index_error(nullptr, 'e', s.index_name.c_str(),
                              "File shrank during dump; padded with zeros");
        }
        if (!store_chunk(c, got)) return QTAR_DUMP_FAILED;
        left -= got;
        done += got;
        if (failed || got < n) {
            // Every chunk but the last fills whole records: what is owed
            // is counted in records from there.
            pad_zeros(round_up(size) - round_up(done));
            return QTAR_DUMP_FAILED;
        }
    }
    return QTAR_DUMP_WRITTEN;
}
