/* Keystore files: opening (version, header and its checksum), reading the
 * key slots, writing the header and slots, and the encipherment of the key
 * records under the keystore master key. Layout in
 * core/security/README.md. */
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "core/config/configuration.h"
#include "core/internal/big_endian.h"
#include "core/security/network_security.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kd::qse::fail;

// Header offsets.
constexpr int kVersionAt = 0;
constexpr int kRecordLengthAt = 4;
constexpr int kSlotSizeAt = 8;
constexpr int kCheckedLengthAt = 12;
constexpr int kHeaderSizeAt = 16;
constexpr int kChecksumAt = 20;
// The checksum runs from here to the end of the header. The five words at 0 to 16 and the checksum
// itself at 20 lie outside it, and write_header leaves bytes 24 to 43 zero.
constexpr int kCheckedFrom = 44;
// Both times are UTC in the file and local in Header; 0 stands for no time and is passed through
// unconverted.
constexpr int kCreatedAt = 44;
constexpr int kChangedAt = 48;
constexpr int kHostAt = 52;
constexpr int kSlotsAt = 68;
constexpr int kFlagsAt = 72;
constexpr int kHasCurrentAt = 76;
constexpr int kCurrentAt = 80;
// Slot offsets.
constexpr int kSlotChecksumAt = 0;
// The slot's checksum takes bytes 0 to 3 and bytes 4 to 11 are written as zero, so a slot of ours
// is 12 + 96 = 108 bytes.
constexpr int kSlotRecordAt = 12;
// The largest record and slot a reader follows; ours are 96 and 108.
constexpr uint32_t kRecordMax = 4096;
// A slot may carry bytes after its record, up to 5120 in all. The bound also keeps the size
// arithmetic of read_all_keys inside 64 bits.
constexpr uint32_t kSlotMax = kRecordMax + 1024;

int system_error(int e)
{
    return ER_SYSTEM_BASE + (e != 0 ? e : EIO);
}

qse_key master_record(const unsigned char *master)
{
    qse_key k{};
    k.algorithm = QSE_ALG_AES256;
    std::memcpy(k.material, master, QSE_MATERIAL_SIZE);
    return k;
}

// The record in network form with 8 zero bytes, enciphered into out.
bool encipher_record(const unsigned char *master, const qse_key *key, unsigned char *out, int *err)
{
    unsigned char block[QSE_KEY_BLOCK_SIZE] = {};
    qse_key net{};
    qse__hton_key(key, &net);
    std::memcpy(block, &net, sizeof net);
    bool ok = qse__encrypt_block(master_record(master), sizeof block, block, out, err) != 0;
    explicit_bzero(block, sizeof block);
    explicit_bzero(&net, sizeof net);
    return ok;
}

// length enciphered bytes (a multiple of 16, at least 96) into a record.
bool decipher_record(const unsigned char *master, const unsigned char *in, uint32_t length,
                     qse_key *key, int *err)
{
    // Records longer than ours are followed too: the whole record is deciphered, its leading
    // sizeof net bytes are taken and the rest is ignored. The caller keeps length at 96 or more,
    // or the copy below would run past the block.
    std::vector<unsigned char> block(length);
    bool ok = qse__decrypt_block(master_record(master), static_cast<int>(length), in, block.data(),
                                 err) != 0;
    if (ok) {
        qse_key net{};
        std::memcpy(&net, block.data(), sizeof net);
        qse__ntoh_key(&net, key);
        explicit_bzero(&net, sizeof net);
    }
    explicit_bzero(block.data(), block.size());
    return ok;
}

// Reads length bytes at offset, on until all are in. The end of the file
// first gives QSE_ERR_CORRUPT_KEYSTORE: a keystore cut short.
bool read_at(int fd, unsigned char *buf, size_t length, off_t offset, int *err)
{
    size_t done = 0;
    while (done < length) {
        // pread may return less than was asked for. If 60 of 108 bytes come first, the next call
        // asks for 48 at offset + 60.
        ssize_t n = pread(fd, buf + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(err, system_error(errno));
        if (n == 0) return fail(err, QSE_ERR_CORRUPT_KEYSTORE);
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes length bytes at offset and flushes them to disk.
bool write_at(int fd, const unsigned char *buf, size_t length, off_t offset, int *err)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, buf + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(err, system_error(errno));
        done += static_cast<size_t>(n);
    }
    // add_key relies on this flush: the slot must be on disk before the header that counts it is
    // written.
    if (fsync(fd) != 0) return fail(err, system_error(errno));
    return true;
}

int32_t now_local()
{
    return ti__utc_to_local(static_cast<int>(time(nullptr)));
}

bool fail_open(kd::qse::Keystore &ks, int *err)
{
    // The close gets its own error variable and the caller's is put back afterwards, so *err keeps
    // the reason the opening failed. The close also wipes the master key, which is loaded by then.
    int saved = *err, e = 0;
    kd::qse::close_keystore(&e);
    *err = saved;
    (void)ks;
    return false;
}

// Reads and checks the header of the keystore open on ks.fd.
bool read_header_block(kd::qse::Keystore &ks, int *err)
{
    unsigned char h[QSE_KEYSTORE_HEADER_SIZE];
    if (!read_at(ks.fd, h, sizeof h, 0, err)) {
        tio__printf(7, "Error: [se_readksh] read failed\n");
        return false;
    }
    if (kd::qse::checksum(h + kCheckedFrom, sizeof h - kCheckedFrom) !=
        kd::get_be32(h + kChecksumAt)) {
        tio__printf(7, "Error: [se_readksh] checksums differ\n");
        return fail(err, QSE_ERR_CORRUPT_KEYSTORE);
    }
    // Word i lies at 4 * i, so sizes[0] to sizes[4] are the version, record length, slot size,
    // checked length and header size.
    for (int i = 0; i < 5; ++i)
        ks.sizes[i] = kd::get_be32(h + 4 * i);
    // read_all_keys steps through the file by these three, so they are bounded first. The record
    // must be whole 16-byte cipher blocks and fit in its slot behind the 12 bytes before it: a
    // record of 112 needs a slot of at least 124.
    uint32_t record = ks.sizes[1], slot = ks.sizes[2], first = ks.sizes[4];
    // Sizes a reader cannot follow (they are outside the checksum).
    if (record < QSE_KEY_BLOCK_SIZE || record > kRecordMax || record % 16 != 0 ||
        slot < kSlotRecordAt + record || slot > kSlotMax || first < QSE_KEYSTORE_HEADER_SIZE) {
        tio__printf(7, "Error: [se_readksh] keystore sizes out of range\n");
        return fail(err, QSE_ERR_CORRUPT_KEYSTORE);
    }
    // A file of other sizes than ours would be garbled by our slots.
    if (ks.sizes[1] != QSE_KEY_BLOCK_SIZE || ks.sizes[2] != QSE_KEYSTORE_SLOT_SIZE ||
        ks.sizes[3] != QSE_KEYSTORE_CHECKED_SIZE || ks.sizes[4] != QSE_KEYSTORE_HEADER_SIZE)
        ks.version_mismatch = true;
    kd::qse::Header &hd = ks.header;
    int32_t created = static_cast<int32_t>(kd::get_be32(h + kCreatedAt));
    int32_t changed = static_cast<int32_t>(kd::get_be32(h + kChangedAt));
    hd.created = created == 0 ? 0 : ti__utc_to_local(created);
    hd.changed = changed == 0 ? 0 : ti__utc_to_local(changed);
    uu_uuid net{};
    std::memcpy(&net, h + kHostAt, sizeof net);
    uu__from_network(&hd.host, &net);
    hd.slots = kd::get_be32(h + kSlotsAt);
    hd.flags = kd::get_be32(h + kFlagsAt);
    hd.has_current = kd::get_be32(h + kHasCurrentAt);
    // The block is deciphered even when has_current is 0; that field tells whether the result
    // counts as a key. The length is our own block size, whatever record length the file states.
    bool ok = decipher_record(ks.master, h + kCurrentAt, QSE_KEY_BLOCK_SIZE, &hd.current, err);
    explicit_bzero(h, sizeof h);
    return ok;
}

// A new slot goes where the header's count puts it: before the file grows
// there, the header on disk must still carry its checksum and the count
// read at open, and every counted slot must lie in the file. A count
// raised with its checksum mended would otherwise put the slot hundreds
// of GiB out (a sparse file), or wrap to slot 0 past 0xffffffff.
bool trusted_for_growth(const kd::qse::Keystore &ks, int *err)
{
    unsigned char h[QSE_KEYSTORE_HEADER_SIZE];
    if (!read_at(ks.fd, h, sizeof h, 0, err)) {
        tio__printf(7, "Error: [se_write_key] read failed\n");
        return false;
    }
    bool sum_ok = kd::qse::checksum(h + kCheckedFrom, sizeof h - kCheckedFrom) ==
                  kd::get_be32(h + kChecksumAt);
    uint64_t slots = kd::get_be32(h + kSlotsAt);
    explicit_bzero(h, sizeof h);
    struct stat st {
    };
    if (fstat(ks.fd, &st) != 0) return fail(err, system_error(errno));
    // Worked in 64 bits, where even 4294967295 slots of 108 bytes do not wrap. With 3 slots
    // counted, the file must hold the header plus 324 bytes. A longer file passes, such as one
    // with a slot that add_key wrote but did not get to count; the next new slot then overwrites
    // that one.
    uint64_t counted_end = QSE_KEYSTORE_HEADER_SIZE + slots * QSE_KEYSTORE_SLOT_SIZE;
    if (!sum_ok) {
        tio__printf(7, "Error: [se_write_key] checksums differ\n");
        return fail(err, QSE_ERR_CORRUPT_KEYSTORE);
    }
    // UINT32_MAX is refused because add_key raises the count by 1, which would wrap it to 0.
    if (slots != ks.header.slots || slots >= UINT32_MAX ||
        counted_end > static_cast<uint64_t>(st.st_size)) {
        tio__printf(7,
                    "Error: [se_write_key] the header counts %lu slots, the file holds %ld bytes\n",
                    static_cast<unsigned long>(slots), static_cast<long>(st.st_size));
        return fail(err, QSE_ERR_CORRUPT_KEYSTORE);
    }
    return true;
}

} // namespace

// Adds the bytes as signed values, modulo 2^32: 01 ff 80 gives 1 - 1 - 128 = -128, stored as
// 0xffffff80. The signed reading is part of the file format; adding unsigned bytes would reject
// existing files that hold bytes of 0x80 and above.
uint32_t kd::qse::checksum(const unsigned char *p, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
    return sum;
}

bool kd::qse::keystore_path(const uu_uuid *host, bool create, std::string &path, int *err)
{
    char buf[CVCF_PATH_MAX];
    if (!cvcf__build_name(CVCF_NK_KEYS, uuid_text(host).c_str(), buf, sizeof buf,
                          create ? CVCF_CREATE : CVCF_NO_CREATE, err))
        return false;
    path = buf;
    return true;
}

bool kd::qse::master_key(unsigned char out[QSE_MATERIAL_SIZE], int *err)
{
    unsigned char key[QZN_SECRET_MAX];
    int length = sizeof key;
    bool ok = qzn__retrieve_key("", QZN_ALIAS_KEYSTORE, key, &length, nullptr, err) != 0;
    // A secret of another length is refused rather than cut or padded, and out is left as it was.
    if (ok && length != QSE_MATERIAL_SIZE) ok = fail(err, QZN_ERR_SECRET_LOAD);
    if (ok) std::memcpy(out, key, QSE_MATERIAL_SIZE);
    explicit_bzero(key, sizeof key);
    return ok;
}

// Makes the host's keystore the open one of the state, closing whatever was open before. The
// master key is loaded ahead of the header, since read_header_block deciphers the current key with
// it. Once the descriptor is asked for, failures go through fail_open, so nothing stays half open.
// Without QSE_OPEN_READ_ALL the slots wait until find_key needs them.
bool kd::qse::open_keystore(const uu_uuid *host, bool writing, int open_flags, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) return fail(err, QSE_ERR_NO_MEMORY);
    if (host == nullptr || uu__compare(host, &uu__nil) == 0) return fail(err, QSE_ERR_BAD_HOST);
    close_keystore(err);
    *err = 0;
    Keystore &ks = s->ks;
    if (!keystore_path(host, false, ks.path, err)) return false;
    struct stat st {
    };
    if (stat(ks.path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(err, system_error(errno));
        if (!(open_flags & QSE_OPEN_QUIET))
            tio__printf(7,
                        "Error: Unable to locate keystore file (%s) - Please restore keystore "
                        "from admin backup.\n",
                        ks.path.c_str());
        return fail(err, QSE_ERR_NO_KEYSTORE);
    }
    if (!master_key(ks.master, err)) return false;
    ks.fd = open(ks.path.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (ks.fd < 0) {
        fail(err, system_error(errno));
        return fail_open(ks, err);
    }
    unsigned char version[4];
    int e = 0;
    if (!read_at(ks.fd, version, sizeof version, 0, &e)) {
        tio__printf(7, "Error: [se_verc] read failed\n");
        ks.version_mismatch = true;
        if (!(open_flags & QSE_OPEN_NO_VERSION)) {
            // A file of fewer than 4 bytes comes back from read_at as corrupt and is reported as a
            // version mismatch; a system error keeps its own code.
            fail(err, e == QSE_ERR_CORRUPT_KEYSTORE ? QSE_ERR_VERSION_MISMATCH : e);
            return fail_open(ks, err);
        }
        ks.version_mismatch = false;
    } else if (kd::get_be32(version) != QSE_KEYSTORE_VERSION) {
        // Read as it is, never written: a later format is not ours to change.
        ks.version_mismatch = true;
    }
    if (!read_header_block(ks, err)) return fail_open(ks, err);
    ks.open = true;
    if ((open_flags & QSE_OPEN_READ_ALL) && !read_all_keys(err)) return fail_open(ks, err);
    return true;
}

// With nothing open it still wipes and resets, which clears a master key loaded before an opening
// that failed. The keys are overwritten before the list is emptied, and an error from the close
// does not stop the rest.
bool kd::qse::close_keystore(int *err)
{
    State *s = state();
    if (s == nullptr) return true;
    Keystore &ks = s->ks;
    bool ok = true;
    if (ks.open || ks.fd >= 0) {
        if (ks.fd < 0)
            ok = fail(err, QSE_ERR_BAD_KEYSTORE_FILE);
        else if (::close(ks.fd) != 0)
            ok = fail(err, system_error(errno));
    }
    for (Entry &e : ks.entries)
        explicit_bzero(&e.key, sizeof e.key);
    ks.entries.clear();
    explicit_bzero(&ks.header.current, sizeof ks.header.current);
    explicit_bzero(ks.master, sizeof ks.master);
    ks.header = Header{};
    ks.fd = -1;
    // The next keystore starts from these values: read_header_block can set version_mismatch but
    // does not clear it, and a leftover true would make write_header refuse a newly created file.
    ks.open = ks.all_read = ks.version_mismatch = false;
    std::memset(ks.sizes, 0, sizeof ks.sizes);
    return ok;
}

// Fills the list by the sizes stated in the file rather than by ours, so a keystore of another
// layout can be read though not written. Once the old entries are dropped, a failure leaves the
// list empty.
bool kd::qse::read_all_keys(int *err)
{
    Keystore &ks = state()->ks;
    if (ks.fd < 0) return fail(err, QSE_ERR_BAD_KEYSTORE_FILE);
    uint64_t count = ks.header.slots, slot = ks.sizes[2], first = ks.sizes[4];
    uint32_t record = ks.sizes[1];
    for (Entry &e : ks.entries)
        explicit_bzero(&e.key, sizeof e.key);
    ks.entries.clear();
    // The count comes from the file: a count the file cannot hold is a cut
    // file, found before anything is allocated for it.
    struct stat st {
    };
    if (fstat(ks.fd, &st) != 0) return fail(err, system_error(errno));
    // At most 4294967295 * 5120, about 2.2e13, so neither this product nor its sum with first can
    // wrap.
    uint64_t need = count * slot;
    if (first + need > static_cast<uint64_t>(st.st_size)) {
        tio__printf(7, "Error: [se_read_all_keys] read failed\n");
        return fail(err, QSE_ERR_CORRUPT_KEYSTORE);
    }
    std::vector<unsigned char> buf;
    try {
        buf.resize(need);
        ks.entries.reserve(count);
    } catch (const std::exception &) {
        return fail(err, QSE_ERR_NO_MEMORY);
    }
    bool ok = read_at(ks.fd, buf.data(), buf.size(), static_cast<off_t>(first), err);
    if (!ok) tio__printf(7, "Error: [se_read_all_keys] read failed\n");
    for (uint64_t i = 0; ok && i < count; ++i) {
        const unsigned char *p = buf.data() + i * slot;
        if (checksum(p + kSlotRecordAt, record) != kd::get_be32(p + kSlotChecksumAt)) {
            tio__printf(7, "Error: [se_read_all_keys] checksums differ on record %d\n",
                        static_cast<int>(i));
            ok = fail(err, QSE_ERR_CORRUPT_KEYSTORE);
            break;
        }
        Entry e{};
        e.offset = static_cast<long>(first + i * slot);
        if (!decipher_record(ks.master, p + kSlotRecordAt, record, &e.key, err)) {
            ok = false;
            break;
        }
        // Inserting at the front turns slots 0, 1, 2 into the order 2, 1, 0, so find_key meets the
        // latest slot first.
        ks.entries.insert(ks.entries.begin(), e);
        explicit_bzero(&e.key, sizeof e.key);
    }
    if (!buf.empty()) explicit_bzero(buf.data(), buf.size());
    if (!ok) {
        for (Entry &e : ks.entries)
            explicit_bzero(&e.key, sizeof e.key);
        ks.entries.clear();
        return false;
    }
    ks.all_read = true;
    return true;
}

// The header is built afresh from ks.header and our constants and written whole. That is why a
// version mismatch is refused: our version and sizes would be stamped over another layout.
bool kd::qse::write_header(int *err)
{
    Keystore &ks = state()->ks;
    if (ks.version_mismatch) return fail(err, QSE_ERR_VERSION_MISMATCH);
    if (ks.fd < 0) return fail(err, QSE_ERR_BAD_KEYSTORE_FILE);
    unsigned char h[QSE_KEYSTORE_HEADER_SIZE] = {};
    const Header &hd = ks.header;
    kd::put_be32(h + kVersionAt, QSE_KEYSTORE_VERSION);
    kd::put_be32(h + kRecordLengthAt, QSE_KEY_BLOCK_SIZE);
    kd::put_be32(h + kSlotSizeAt, QSE_KEYSTORE_SLOT_SIZE);
    kd::put_be32(h + kCheckedLengthAt, QSE_KEYSTORE_CHECKED_SIZE);
    kd::put_be32(h + kHeaderSizeAt, QSE_KEYSTORE_HEADER_SIZE);
    kd::put_be32(h + kCreatedAt,
                 static_cast<uint32_t>(hd.created == 0 ? 0 : ti__local_to_utc(hd.created)));
    kd::put_be32(h + kChangedAt,
                 static_cast<uint32_t>(hd.changed == 0 ? 0 : ti__local_to_utc(hd.changed)));
    uu_uuid net{};
    uu__to_network(&hd.host, &net);
    std::memcpy(h + kHostAt, &net, sizeof net);
    kd::put_be32(h + kSlotsAt, hd.slots);
    kd::put_be32(h + kFlagsAt, hd.flags);
    kd::put_be32(h + kHasCurrentAt, hd.has_current);
    bool ok = encipher_record(ks.master, &hd.current, h + kCurrentAt, err);
    if (ok) {
        kd::put_be32(h + kChecksumAt, checksum(h + kCheckedFrom, sizeof h - kCheckedFrom));
        ok = write_at(ks.fd, h, sizeof h, 0, err);
        if (!ok) tio__printf(7, "Error: [se_writeksh] write failed\n");
    }
    explicit_bzero(h, sizeof h);
    return ok;
}

// An offset above 0 rewrites that slot; 0 or less appends, after trusted_for_growth has checked
// the file. With 2 slots counted, a new one goes 216 bytes past the header. The count is not
// raised here: the caller does that and writes the header, as add_key does. *written_at is set on
// success alone.
bool kd::qse::write_key(const qse_key *key, long offset, long *written_at, int *err)
{
    Keystore &ks = state()->ks;
    if (ks.version_mismatch) return fail(err, QSE_ERR_VERSION_MISMATCH);
    if (ks.fd < 0) return fail(err, QSE_ERR_BAD_KEYSTORE_FILE);
    if (offset <= 0 && !trusted_for_growth(ks, err)) return false;
    // A new slot goes where the header's count puts it, so that the file
    // and its count agree whatever follows the last counted slot.
    long at =
        offset > 0
            ? offset
            : static_cast<long>(QSE_KEYSTORE_HEADER_SIZE +
                                static_cast<uint64_t>(ks.header.slots) * QSE_KEYSTORE_SLOT_SIZE);
    unsigned char slot[QSE_KEYSTORE_SLOT_SIZE] = {};
    bool ok = encipher_record(ks.master, key, slot + kSlotRecordAt, err);
    if (ok) {
        kd::put_be32(slot + kSlotChecksumAt, checksum(slot + kSlotRecordAt, QSE_KEY_BLOCK_SIZE));
        ok = write_at(ks.fd, slot, sizeof slot, at, err);
        if (!ok)
            tio__printf(7, offset > 0 ? "Error: [se_write_key_offset] write failed\n"
                                      : "Error: [se_write_key] write failed\n");
    }
    explicit_bzero(slot, sizeof slot);
    if (ok && written_at != nullptr) *written_at = at;
    return ok;
}

bool kd::qse::add_key(const qse_key *key, int create_flags, int *err)
{
    Keystore &ks = state()->ks;
    if (ks.version_mismatch) return fail(err, QSE_ERR_VERSION_MISMATCH);
    // The slot is in before the header counts it: a failure between the
    // two leaves a slot the header does not know, never a count without
    // its slot.
    long at = 0;
    if (!write_key(key, 0, &at, err)) return false;
    // The header in memory changes once the slot is written, so a failed slot write leaves its
    // count equal to the one on disk, which trusted_for_growth requires of the next append.
    ks.header.changed = now_local();
    if (create_flags & QSE_CREATE_CURRENT) {
        ks.header.current = *key;
        ks.header.has_current = 1;
    }
    ks.header.slots += 1;
    // The front keeps the order read_all_keys gives. If the slots have not been read, nothing is
    // added, and a later read_all_keys finds the new slot in the file.
    if (ks.all_read) ks.entries.insert(ks.entries.begin(), Entry{*key, at});
    return write_header(err);
}

// offset must be that of an existing slot, above 0, since write_key takes 0 as a request to
// append. QSE_UPDATE_CURRENT puts the key in the header as the current one too.
bool kd::qse::rewrite_key(const qse_key *key, long offset, int update_flags, int *err)
{
    Keystore &ks = state()->ks;
    if (ks.version_mismatch) return fail(err, QSE_ERR_VERSION_MISMATCH);
    ks.header.changed = now_local();
    if (update_flags & QSE_UPDATE_CURRENT) {
        ks.header.current = *key;
        ks.header.has_current = 1;
    }
    if (!write_header(err) || !write_key(key, offset, nullptr, err)) return false;
    // Entries already read are kept in step with the file, or find_key would go on returning the
    // old key.
    for (Entry &e : ks.entries)
        if (e.offset == offset) e.key = *key;
    return true;
}

// The copy holds the current key in the clear, so the caller has to wipe out.current when done, as
// qse__local_destroy_keystore does.
bool kd::qse::read_header(const uu_uuid *host, Header &out, int *err)
{
    OpenScope scope;
    if (!scope.open(host, false, 0, err)) return false;
    out = state()->ks.header;
    return true;
}

// A keystore already open is used as it stands, and close() will leave it open. The host, writing
// and open_flags count when this call does the opening itself, which mine_ records.
bool kd::qse::OpenScope::open(const uu_uuid *host, bool writing, int open_flags, int *err)
{
    State *s = state();
    if (s != nullptr && s->ks.open) return true;
    if (!open_keystore(host, writing, open_flags, err)) return false;
    mine_ = true;
    return true;
}

void kd::qse::OpenScope::close()
{
    if (!mine_) return;
    int e = 0;
    close_keystore(&e);
    mine_ = false;
}
