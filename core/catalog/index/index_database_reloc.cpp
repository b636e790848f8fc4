/* The relocation table (rx 3): record index to block, its checksum,
 * placing and releasing records, and the cursor in block order. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cstring>

namespace
{

// Keeps the map from record index to block and places records through it. qix__reloc_init or
// qix__reloc_read must set fh->reloc before entries are looked up. qix__assign and qix__unassign
// take or give back blocks through the qix__bat calls and then enter the result with
// qix__reloc_set or qix__reloc_update, which keep the checksum in the file header in step. In
// memory the table's count is in native byte order while its entries stay big-endian, so loading
// and writing convert the count. The cursor functions walk the placed records by ascending block.
constexpr char kSortedTag[] = "CVqix/sorted reloc table";

// The data starts with a 4-byte count, so the entry of rx 3 lies at byte 16. There is no range
// check.
unsigned char *entry_at(qix__imrec *reloc, int rx)
{
    return reloc->data + 4 + 4 * static_cast<size_t>(rx);
}

// Stores the native-order count that reloc_count expects; the file has it big-endian.
void set_count(qix__imrec *reloc, int32_t n)
{
    std::memcpy(reloc->data, &n, sizeof n);
}

bool checksum_kept(const qix__fh *fh)
{
    // With any other value the stored sum is not compared, and loading or writing computes it
    // anew.
    return kd::qix::hdr_byte(fh, QIX_HDR_CKSUM_VALID) == 1;
}

// Unsigned addition wraps, so a lowered entry works too: going from 100 to 40 adds 2^32 - 60,
// which takes 60 off the sum.
void add_to_checksum(qix__fh *fh, uint32_t delta)
{
    kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_CKSUM,
                          kd::qix::hdr_word(fh, QIX_HDR_RELOC_CKSUM) + delta);
}

/* The largest count a table may reach at this block size. */
int max_recs(int block_size)
{
    // Keeps the table's byte size, in whole blocks, within a signed 32-bit count. With 512-byte
    // blocks largest is 2147483136 and the result 536870766.
    int64_t largest = (0x7fffffffLL / block_size) * block_size;
    return static_cast<int>((largest - 72) / 4);
}

/* The first rx from the search start whose entry is 0; n_recs when the
 * table holds none. */
int free_rx(qix__fh *fh)
{
    // Entries below the search start are taken to be in use; qix__reloc_update moves the start
    // back when it clears one. A result at or past the count makes qix__reloc_set grow the table.
    int n = qix__reloc_recs(fh);
    int rx = std::max(fh->rx_search_start, QIX_RX_FIRST_FREE);
    while (rx < n && kd::qix::reloc_entry(fh, rx) != 0)
        rx++;
    return rx;
}

uint32_t block_of(const qix__fh *fh, int rx)
{
    // The header record lies at block 0 whatever its table entry says, so an entry of 0 does not
    // mean unused for it.
    return rx == QIX_RX_HEADER ? 0 : kd::qix::reloc_entry(fh, rx);
}

/* The checks that a placed record agrees with the table. */
bool check_placed(qix__imrec *rec, const char *who, int *err)
{
    // Callers must have set *err to 0, because the test below reads it to see whether a check
    // failed.
    qix__fh *fh = rec->fh;
    // A record without blocks has nothing that could disagree with the table.
    if (rec->rec_len <= 0) return true;
    int n = qix__reloc_recs(fh);
    int rx = rec->self_rx;
    if (rx == 0)
        *err = QIX_ERR_SELF_RX_NULL;
    else if (rx < 0 || rx >= n)
        *err = QIX_ERR_SELF_RX_INVALID;
    else if (kd::qix::reloc_entry(fh, rx) == 0)
        *err = QIX_ERR_SELF_RX;
    if (*err != 0) {
        qix__wt(QIX_WT_ERROR, *err, "(%s) failing\n", who);
        qix__wt(QIX_WT_ERROR, 0, "(\") self_rx=%d, n_recs=%d, reloc.off=%d\n", rx, n,
                rx > 0 && rx < n ? static_cast<int>(kd::qix::reloc_entry(fh, rx)) : 0);
        return false;
    }
    if ((static_cast<int64_t>(rec->rec_len) + QIX_RECHDR_LEN) % fh->block_size != 0) {
        *err = QIX_ERR_BAD_REC_LEN;
        qix__wt(QIX_WT_ERROR, *err, "(%s) failing\n", who);
        qix__wt(QIX_WT_ERROR, 0, "(\") imrec->rec_len=%d, %s=%d,\n", rec->rec_len,
                std::strcmp(who, "qix__assign") == 0 ? "old_bytes_reqd" : "bytes_reqd",
                rec->rec_len + QIX_RECHDR_LEN);
        qix__wt(QIX_WT_ERROR, 0, "(\") fh->block_size=%d\n", fh->block_size);
        return false;
    }
    return true;
}

} // namespace

namespace kd::qix
{

// Needs a loaded table; qix__reloc_recs is the form that copes with none.
int32_t reloc_count(const qix__fh *fh)
{
    int32_t n;
    std::memcpy(&n, fh->reloc->data, sizeof n);
    return n;
}

uint32_t reloc_entry(const qix__fh *fh, int rx)
{
    // Unchecked: the caller must have compared rx with the count.
    return get_be32(fh->reloc->data + 4 + 4 * static_cast<size_t>(rx));
}

uint32_t reloc_checksum(const qix__imrec *reloc)
{
    // The sum, modulo 2^32, of the count and its entries: a count of 3 with entries 0, 7 and 9
    // gives 19. The count must already be in native order and known to fit the data, as the loop
    // trusts it.
    int32_t n;
    std::memcpy(&n, reloc->data, sizeof n);
    uint32_t sum = static_cast<uint32_t>(n);
    const unsigned char *e = reloc->data + 4;
    for (int32_t i = 0; i < n; ++i, e += 4)
        sum += get_be32(e);
    return sum;
}

} // namespace kd::qix

int qix__reloc_recs(qix__fh *fh)
{
    // With no table the answer 0 puts each index out of range, so lookups fail before touching a
    // null pointer.
    return fh->reloc != nullptr ? kd::qix::reloc_count(fh) : 0;
}

int qix__reloc_init(qix__fh *fh, int *err)
{
    *err = 0;
    qix__imrec *reloc = nullptr;
    if (!qix__fabricate_imrec(fh, QIX_RT_RELOC, QIX_RX_RELOC, 4 + 4 * QIX_RELOC_INITIAL, &reloc,
                              err))
        return 0;
    set_count(reloc, QIX_RELOC_INITIAL);
    // The old table goes only after the new one is complete, so a failure leaves the handle as it
    // was.
    qix__free_imrec(&fh->reloc, nullptr);
    fh->reloc = reloc;
    // The fresh entries are all zero, so the sum is the count alone.
    kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_CKSUM, QIX_RELOC_INITIAL);
    kd::qix::set_hdr_byte(fh, QIX_HDR_CKSUM_VALID, 1);
    return 1;
}

int qix__reloc_read(qix__fh *fh, int *err)
{
    *err = 0;
    qix__imrec *reloc = nullptr;
    // Read by block number from the file header, since qix__read_imrec would need the very table
    // being loaded. The file header must therefore be in memory first.
    if (!qix__read_phys(fh, kd::qix::hdr_word(fh, QIX_HDR_RELOC_BLOCK), &reloc, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_read) qix__read_phys failed\n");
        return 0;
    }
    int data = reloc->used_len;
    int32_t n = static_cast<int32_t>(kd::qix::get_be32(reloc->data));
    // The count must fit the bytes present before reloc_checksum loops over it: 100 entries need
    // at least 404 bytes of data.
    if (data % 4 != 0 || data < 4 || n < 0 || 4 * static_cast<int64_t>(n) > data - 4) {
        *err = QIX_ERR_RELOC_STRUCTURE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_read) relocation table structure error:\n");
        qix__wt(QIX_WT_ERROR, 0, "(\") valid bytes %d, fh -> reloc_p -> n_recs %d\n", data, n);
        qix__free_imrec(&reloc, nullptr);
        return 0;
    }
    // Put in native order before the sum is taken, as reloc_checksum reads it that way.
    set_count(reloc, n);
    uint32_t sum = kd::qix::reloc_checksum(reloc);
    uint32_t stored = kd::qix::hdr_word(fh, QIX_HDR_RELOC_CKSUM);
    if (checksum_kept(fh) && !(fh->flags & QIX_O_ACCEPT_CHECKSUM)) {
        if (sum != stored) {
            *err = QIX_ERR_RELOC_CHECKSUM;
            qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_read) checksum s/b 0x%X, is 0x%X\n", sum,
                    stored);
            qix__free_imrec(&reloc, nullptr);
            return 0;
        }
    } else {
        // With no valid sum, or when told to accept the table, the computed sum becomes the one
        // kept from here on.
        kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_CKSUM, sum);
        kd::qix::set_hdr_byte(fh, QIX_HDR_CKSUM_VALID, 1);
    }
    // The acceptance holds for one load; a later reload compares the sums again.
    fh->flags &= ~QIX_O_ACCEPT_CHECKSUM;
    qix__free_imrec(&fh->reloc, nullptr);
    fh->reloc = reloc;
    return 1;
}

int qix__reloc_write(qix__fh *fh, int *err)
{
    *err = 0;
    qix__imrec *reloc = fh->reloc;
    uint32_t sum = kd::qix::reloc_checksum(reloc);
    if (fh->flags & QIX_O_DROP_CHECKSUM) {
        kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_CKSUM, 0);
        kd::qix::set_hdr_byte(fh, QIX_HDR_CKSUM_VALID, 0);
    } else if (checksum_kept(fh)) {
        uint32_t kept = kd::qix::hdr_word(fh, QIX_HDR_RELOC_CKSUM);
        // The kept sum followed each change made through this code, so a difference means the
        // table was altered some other way, and it is not written.
        if (sum != kept) {
            *err = QIX_ERR_RELOC_CHECKSUM;
            qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_write) checksum s/b 0x%X, is 0x%X\n", kept,
                    sum);
            return 0;
        }
    } else {
        kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_CKSUM, sum);
        kd::qix::set_hdr_byte(fh, QIX_HDR_CKSUM_VALID, 1);
    }
    int32_t n = kd::qix::reloc_count(fh);
    // used_len must equal rec_len: the table has to be placed already and fill its blocks with no
    // unused bytes.
    if (reloc->used_len < 4 * static_cast<int64_t>(n) + 4 || reloc->used_len != reloc->rec_len) {
        *err = QIX_ERR_RELOC_STRUCTURE;
        qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_write) relocation table structure error\n");
        qix__wt(QIX_WT_ERROR, 0, "(\") valid bytes in reloc %d, used len %u, rec len %d\n",
                4 * n + 4, static_cast<unsigned>(reloc->used_len), reloc->rec_len);
        return 0;
    }
    /* The table is written in place: only its growth moves it. */
    int ok = qix__assign(reloc, err);
    if (ok) {
        // The count is big-endian just for the write and is put back even if that fails. In
        // between, reloc_count cannot be relied on, so the block comes from the file header and
        // write_at is used, not qix__write_phys.
        kd::qix::put_be32(reloc->data, static_cast<uint32_t>(n));
        ok = kd::qix::write_at(reloc, kd::qix::hdr_word(fh, QIX_HDR_RELOC_BLOCK), err);
        set_count(reloc, n);
    }
    if (!ok) qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_write) qix__write_imrec failed\n");
    return ok;
}

int qix__reloc_update(qix__fh *fh, int rx, uint32_t block, int *err)
{
    *err = 0;
    int n = qix__reloc_recs(fh);
    if (rx < 0 || rx >= n) {
        *err = QIX_ERR_BAD_RX;
        qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_update) given rx %d, reloc table recs %d\n", rx,
                n);
        return 0;
    }
    unsigned char *e = entry_at(fh->reloc, rx);
    // Must come before the entry is overwritten, since the change is worked out from the old
    // value.
    if (checksum_kept(fh)) add_to_checksum(fh, block - kd::qix::get_be32(e));
    kd::qix::put_be32(e, block);
    // qix__reloc_read finds the table through this header word, so it has to follow when the table
    // itself moves.
    if (rx == QIX_RX_RELOC) kd::qix::set_hdr_word(fh, QIX_HDR_RELOC_BLOCK, block);
    /* The fixed record indexes are never handed out to new records. */
    if (block == 0 && rx < fh->rx_search_start)
        fh->rx_search_start = std::max(rx, QIX_RX_FIRST_FREE);
    return 1;
}

// Sets the entry of rx, first growing the table when rx lies past its end.
int qix__reloc_set(qix__fh *fh, int type, int rx, uint32_t block, int *err)
{
    *err = 0;
    (void)type;
    if (rx < 0) {
        *err = QIX_ERR_BAD_RX;
        qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_set) failing\n");
        return 0;
    }
    int n = qix__reloc_recs(fh);
    if (rx >= n) {
        int most = max_recs(fh->block_size);
        if (rx >= most) {
            *err = QIX_ERR_BAD_RX;
            qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_set) invalid rx %d is >= max: %d\n", rx, most);
            return 0;
        }
        // An rx equal to n needs one step, and n + QIX_RELOC_GROWTH needs two, as the count must
        // exceed the index.
        int64_t steps = (static_cast<int64_t>(rx) - n) / QIX_RELOC_GROWTH + 1;
        // The cap still leaves room for rx, which was just found to be below most.
        int64_t grown = std::min<int64_t>(n + steps * QIX_RELOC_GROWTH, most);
        int new_datalen = static_cast<int>(4 * grown + 4);
        // This may move the table, so pointers to it or its entries taken earlier are stale
        // afterwards.
        if (!qix__resize_imrec(&fh->reloc, new_datalen, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_set) qix__resize_imrec failed\n");
            qix__wt(QIX_WT_ERROR, 0, "(\") couldn't resize reloc table, new_datalen=%d\n",
                    new_datalen);
            return 0;
        }
        // The sum includes the count, so it rises by the number of entries added; the new entries
        // are 0 and add nothing themselves.
        if (checksum_kept(fh)) add_to_checksum(fh, static_cast<uint32_t>(grown - n));
        set_count(fh->reloc, static_cast<int32_t>(grown));
        // The longer table may need more blocks and so a new place. Count and sum are brought up
        // to date first, because this call can change the table's own entry.
        if (!qix__assign(fh->reloc, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_set) qix__assign failed\n");
            return 0;
        }
    }
    if (!qix__reloc_update(fh, rx, block, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__reloc_set) qix__reloc_update failed\n");
        return 0;
    }
    return 1;
}

// Makes the blocks a record holds match its used length, leaving it alone when they already do.
// The contents are not written here; qix__write_imrec does that next.
int qix__assign(qix__imrec *rec, int *err)
{
    *err = 0;
    qix__fh *fh = rec->fh;
    if (!check_placed(rec, "qix__assign", err)) return 0;
    uint32_t need = kd::qix::blocks_for(rec->used_len, fh->block_size);
    // A rec_len of 1012 with 512-byte blocks means 2 blocks held; 0 means the record has no place
    // yet.
    uint32_t held = rec->rec_len > 0
                        ? static_cast<uint32_t>((rec->rec_len + QIX_RECHDR_LEN) / fh->block_size)
                        : 0;
    if (need == held) return 1;
    int n = qix__reloc_recs(fh);
    // A growing record with no table entry gets its first blocks; one that has an entry, or that
    // shrinks, has its present blocks resized.
    bool fresh = need > held && (rec->self_rx == 0 || rec->self_rx >= n ||
                                 kd::qix::reloc_entry(fh, rec->self_rx) == 0);
    if (!fresh) {
        if (!qix__bat_realloc(rec, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__assign) qix__bat_realloc failed\n");
            qix__wt(QIX_WT_ERROR, 0, "(\") block=%d, new_blocks_reqd=%d\n",
                    static_cast<int>(rec->block), static_cast<int>(need));
            return 0;
        }
        // The resize may have moved the record. If the block is the same, the update adds 0 to the
        // sum and changes nothing.
        return qix__reloc_update(fh, rec->self_rx, rec->block, err);
    }
    if (!qix__bat_malloc(rec, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__assign) qix__bat_malloc failed\n");
        qix__wt(QIX_WT_ERROR, 0, "(\") used_len=%u\n", static_cast<unsigned>(rec->used_len));
        return 0;
    }
    // An index is picked only once the blocks are obtained, so a failed allocation leaves the
    // record without one.
    if (rec->self_rx == 0) {
        rec->self_rx = free_rx(fh);
        // The start stays on the index just chosen. Once its entry is set the next search steps
        // over it, and if setting fails it can be found again.
        fh->rx_search_start = rec->self_rx;
    }
    if (!qix__reloc_set(fh, rec->rectype, rec->self_rx, rec->block, err)) {
        int ignored = 0;
        uint32_t block = rec->block;
        // Undoes the allocation so the blocks are not lost. Its own error goes to ignored, so *err
        // still names the first failure, and block was saved for the message.
        qix__bat_free(rec, &ignored);
        qix__wt(QIX_WT_ERROR, *err, "(qix__assign) qix__reloc_set failed\n");
        qix__wt(QIX_WT_ERROR, 0, "(\") imrec->rectype=%d, rx=%d, block=%d\n", rec->rectype,
                rec->self_rx, static_cast<int>(block));
        rec->self_rx = 0;
        return 0;
    }
    return 1;
}

// Gives back a record's blocks and clears its entry. The record in memory stays the caller's to
// free or place again.
int qix__unassign(qix__imrec *rec, int *err)
{
    *err = 0;
    qix__fh *fh = rec->fh;
    if (!check_placed(rec, "qix__unassign", err)) return 0;
    uint32_t block = rec->block;
    int length = (rec->rec_len + QIX_RECHDR_LEN) / fh->block_size;
    if (!qix__bat_free(rec, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__unassign) qix__bat_free failed\n");
        qix__wt(QIX_WT_ERROR, 0, "(\") block=%d, length=%d\n", static_cast<int>(block), length);
        return 0;
    }
    // Clearing the entry also lets qix__reloc_update lower the search start, so the index can be
    // reused.
    if (!qix__reloc_update(fh, rec->self_rx, 0, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__unassign) qix__reloc_update failed\n");
        return 0;
    }
    // With index 0 the next qix__assign picks a new one instead of reusing an entry that may by
    // then belong to another record.
    rec->self_rx = 0;
    return 1;
}

int qix__reloc_table_sort(qix__fh *fh, qix__reloc_cursor *cursor, int *err)
{
    *err = 0;
    // A cursor already sorted for this handle is just rewound, so records placed or released since
    // are not reflected in its list. Free it with qix__reloc_sorted_table_free to get a new order.
    // The cursor's fields must be initialised before first use.
    if (cursor->fh == fh && cursor->table != nullptr && cursor->size > 0) {
        cursor->position = -1;
        return qix__reloc_table_next(cursor);
    }
    int n = qix__reloc_recs(fh);
    // Index 0 is counted apart, because its block of 0 would make it look unused in the loop.
    int count = n > QIX_RX_HEADER ? 1 : 0;
    for (int rx = QIX_RX_HEADER + 1; rx < n; ++rx)
        if (kd::qix::reloc_entry(fh, rx) != 0) count++;
    if (count == 0) {
        *err = QIX_ERR_RELOC_EMPTY;
        return 0;
    }
    auto *table =
        static_cast<int *>(kd::qix::alloc(kSortedTag, sizeof(int) * static_cast<size_t>(count)));
    if (table == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    // The old list is dropped only now, so an error above leaves the cursor as it was.
    qix__reloc_sorted_table_free(cursor);
    int k = 0;
    table[k++] = QIX_RX_HEADER;
    for (int rx = QIX_RX_HEADER + 1; rx < n; ++rx)
        if (kd::qix::reloc_entry(fh, rx) != 0) table[k++] = rx;
    // The header record comes first, its block being 0 while the other entries listed are nonzero.
    std::sort(table, table + count,
              [fh](int a, int b) { return block_of(fh, a) < block_of(fh, b); });
    cursor->table = table;
    cursor->size = count;
    cursor->fh = fh;
    // One before the start, as qix__reloc_table_next steps forward before it reads.
    cursor->position = -1;
    return qix__reloc_table_next(cursor);
}

// Steps to the next record and returns 1, or clears the current and next fields and returns 0 at
// the end. Go by the return value, since a cur_block of 0 is also right for the header record.
int qix__reloc_table_next(qix__reloc_cursor *cursor)
{
    cursor->position++;
    if (cursor->table == nullptr || cursor->position >= cursor->size) {
        cursor->cur_block = 0;
        cursor->cur_rx = 0;
        cursor->next_block = 0;
        cursor->next_rx = 0;
        return 0;
    }
    cursor->cur_rx = cursor->table[cursor->position];
    // Looked up afresh in the table, so a record moved since the sort shows its present block at
    // its old position in the order.
    cursor->cur_block = block_of(cursor->fh, cursor->cur_rx);
    if (cursor->position + 1 < cursor->size) {
        cursor->next_rx = cursor->table[cursor->position + 1];
        cursor->next_block = block_of(cursor->fh, cursor->next_rx);
    } else {
        // The last record has no successor; 0 is unambiguous here because the header record sorts
        // first.
        cursor->next_rx = 0;
        cursor->next_block = 0;
    }
    return 1;
}

void qix__reloc_sorted_table_free(qix__reloc_cursor *cursor)
{
    kd::qix::release(kSortedTag, cursor->table);
    cursor->table = nullptr;
    // Clearing table and size makes the next qix__reloc_table_sort build a new list rather than
    // rewind.
    cursor->size = 0;
}

// Tells from a raw image whether the relocation table starts at this block. The image must reach
// at least through the table's fixed entries; *bat_block is set only on success.
int qix__reloc_test(const unsigned char *image, uint32_t block, int block_size, uint32_t *bat_block)
{
    uint32_t length = kd::qix::get_be32(image + 8) & 0x0fffffff;
    int64_t unused = kd::qix::get_be32(image) & 0x3ff;
    int64_t n = kd::qix::get_be32(image + QIX_RECHDR_LEN);
    // The 16 bytes are the record header and the count. One 512-byte block with none unused has
    // room for (512 - 16) / 4 = 124 entries, and the stored count must be exactly that.
    int64_t entries = (static_cast<int64_t>(length) * block_size - unused - 16) / 4;
    const unsigned char *table = image + QIX_RECHDR_LEN + 4;
    // A genuine table lists its own block in its own entry, which tells it from data whose count
    // happens to fit.
    if (entries != n || kd::qix::get_be32(table + 4 * QIX_RX_RELOC) != block) return 0;
    *bat_block = kd::qix::get_be32(table + 4 * QIX_RX_BAT);
    return 1;
}
