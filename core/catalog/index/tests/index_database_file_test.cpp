/* The database file: its bytes when created, opening and its failures, the
 * sharing rule between opens, and reading records. */
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"
#include "platform/files/file_io.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::be32;
using kd_test::be32_at;
using kd_test::exists;
using kd_test::IndexTest;
using kd_test::patch_file;
using kd_test::read_file;

constexpr int kFileRw = QIX_O_READWRITE;
constexpr int kFileRo = QIX_O_READ;
// The literal block numbers and sizes in these tests, such as 73 blocks for a new file, hold for
// this block size of 64.
constexpr int kFileBs = QIX_DEFAULT_BLOCK_SIZE;

/* Tries an open in another process; its output is the error code. */
KD_TEST_HELPER(try_open)
{
    qix__init();
    qix__fh *fh = nullptr;
    int err = 0;
    qix__open(argv[0], std::atoi(argv[1]), 0, &fh, &err);
    // Printed before the close, which takes the same err. A successful open prints 0x0, the form
    // file_hex() gives.
    printf("0x%x\n", err);
    if (fh != nullptr) qix__close(fh, &err);
    qix__term();
    return 0;
}

/* Holds an open until it is ended. */
KD_TEST_HELPER(hold_open)
{
    qix__init();
    qix__fh *fh = nullptr;
    int err = 0;
    if (!qix__open(argv[0], std::atoi(argv[1]), 0, &fh, &err)) return 1;
    // Reported once the open stands, so the parent does not try its own open too early.
    kd_test::helper_ready();
    // Ended by a signal, the process never reaches qix__close, so the file stays marked open for
    // update.
    pause();
    return 0;
}

/* Every fdatasync of this program, with the open_state byte the file held
 * on the disk at that moment (the library's calls land here, and go on to
 * the system's). */
struct Sync {
    int fd;
    // The value is 0xff when the byte could not be read.
    int state;
};
std::vector<Sync> &syncs()
{
    // A static inside the function is built on first use, so a sync made before this file's
    // globals are set up would still find it.
    static std::vector<Sync> seen;
    return seen;
}

} // namespace

// Defined outside the unnamed namespace with C linkage, so that it takes the place of the C
// library's function for calls made in this program.
extern "C" int fdatasync(int fd)
{
    unsigned char state = 0xff;
    // pread leaves the file position of the descriptor as it was, so looking at the byte does not
    // disturb the library's own reads and writes.
    if (pread(fd, &state, 1, QIX_HDR_OPEN_STATE) != 1) state = 0xff;
    syncs().push_back({fd, state});
    // Goes to the system by number; calling fdatasync by name would end up in this function again.
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace
{

std::string file_hex(int v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%x\n", v);
    return b;
}

TEST_F(IndexTest, ANewDatabaseHasItsHeaderTablesAndBlocks)
{
    qix__fh *fh = nullptr;
    int err = 0;
    std::string p = path();
    ASSERT_TRUE(qix__open(p.c_str(), kFileRw | QIX_O_CREATE, 0, &fh, &err)) << std::hex << err;
    // QIX_O_OPENED is not among the flags passed; the open adds it.
    EXPECT_EQ(fh->flags, kFileRw | QIX_O_CREATE | QIX_O_OPENED);
    EXPECT_EQ(fh->version_at_open, QIX_DB_VERSION);
    EXPECT_EQ(fh->rx_search_start, QIX_RX_FIRST_FREE);

    std::string b = read_file(p);
    // Header 8 blocks, relocation table 64 and allocation record 1 make 73, or 4672 bytes.
    ASSERT_EQ(b.size(), 73u * kFileBs);
    // A record starts with three words. The first has the top bit set, the record type from bit 26
    // up and the unused byte count below: type 1 with nothing unused gives 0x84000000. The second
    // is the record's own rx, the third its length in blocks.
    EXPECT_EQ(be32_at(b, 0), 0x84000000u);
    EXPECT_EQ(be32_at(b, 4), 1u);
    EXPECT_EQ(be32_at(b, 8), 8u);
    // The length is given because a plain literal would end at the first zero byte.
    EXPECT_EQ(b.substr(QIX_HDR_MAGIC, 8), std::string("CVixf\0\0\0", 8));
    EXPECT_EQ(b[QIX_HDR_HDR_VERSION], QIX_HDR_VERSION);
    EXPECT_EQ(b[QIX_HDR_OPEN_STATE], QIX_STATE_UPDATING);
    EXPECT_EQ(b[QIX_HDR_NAMETYPE], 0);
    EXPECT_EQ(b[QIX_HDR_CKSUM_VALID], 1);
    EXPECT_EQ(be32_at(b, QIX_HDR_BLOCK_SIZE), 64u);
    EXPECT_EQ(be32_at(b, QIX_HDR_RESERVED), 0u);
    EXPECT_NE(be32_at(b, QIX_HDR_CREATE_TIME), 0u);
    EXPECT_EQ(be32_at(b, QIX_HDR_RELOC_OFFSET), 0u);
    // The sum of the entry count and the entries: 1020 + 8 + 72 = 1100. The header's own entry
    // adds 0.
    EXPECT_EQ(be32_at(b, QIX_HDR_RELOC_CKSUM), 1100u);
    EXPECT_EQ(b[QIX_HDR_DB_VERSION], QIX_DB_VERSION);
    EXPECT_EQ(be32_at(b, QIX_HDR_RELOC_BLOCK), 8u);
    EXPECT_EQ(b.substr(QIX_HDR_WRITTEN, QIX_HEADER_REC_LEN - QIX_HDR_WRITTEN),
              std::string(QIX_HEADER_REC_LEN - QIX_HDR_WRITTEN, '\0'));

    /* the relocation table: 1020 entries in 64 blocks at block 8 */
    size_t reloc = 8 * kFileBs;
    EXPECT_EQ(be32_at(b, reloc), 0x8C000000u);
    EXPECT_EQ(be32_at(b, reloc + 4), 3u);
    // 1020 entries of 4 bytes and 16 bytes before them are 4096 bytes, exactly 64 blocks of 64.
    EXPECT_EQ(be32_at(b, reloc + 8), 64u);
    EXPECT_EQ(be32_at(b, reloc + 12), 1020u);
    // The entry of an rx lies 16 bytes into the record plus 4 times the rx, and holds the block
    // where that record starts.
    EXPECT_EQ(be32_at(b, reloc + 16 + 4 * QIX_RX_RELOC), 8u);
    EXPECT_EQ(be32_at(b, reloc + 16 + 4 * QIX_RX_BAT), 72u);

    /* the allocation record: 14 data bytes in one block at 72 */
    size_t bat = 72 * kFileBs;
    // The unused count is 64 - 12 - 14 = 38. The 14 bytes used are a 4-byte count and a map of 10
    // bytes.
    EXPECT_EQ(be32_at(b, bat), 0x88000000u | (kFileBs - 12 - 14));
    EXPECT_EQ(be32_at(b, bat + 4), 2u);
    EXPECT_EQ(be32_at(b, bat + 8), 1u);
    // The map covers whole bytes: 73 blocks need 10 bytes, which is 80 bits.
    EXPECT_EQ(be32_at(b, bat + 12), 80u);
    // One bit for each block, the highest bit of a byte first: nine full bytes stand for blocks 0
    // to 71 and 0x80 for block 72.
    EXPECT_EQ(b.substr(bat + 16, 10), std::string(9, '\xff') + '\x80');

    qix__reloc_cursor cursor = {};
    std::vector<std::pair<int, uint32_t>> order;
    for (int more = qix__reloc_table_sort(fh, &cursor, &err); more;
         more = qix__reloc_table_next(&cursor))
        order.emplace_back(cursor.cur_rx, cursor.cur_block);
    // The walk goes by position in the file and not by index, so rx 3 at block 8 comes before rx 2
    // at block 72.
    EXPECT_EQ(order, (std::vector<std::pair<int, uint32_t>>{{1, 0}, {3, 8}, {2, 72}}));
    EXPECT_EQ(cursor.cur_rx, 0);
    // Sorting again starts a new walk with the same cursor, already standing on the first record
    // and knowing the next.
    EXPECT_TRUE(qix__reloc_table_sort(fh, &cursor, &err));
    EXPECT_EQ(cursor.cur_rx, 1);
    EXPECT_EQ(cursor.next_rx, 3);
    EXPECT_EQ(cursor.next_block, 8u);
    // Needed because this second walk is left before its end.
    qix__reloc_sorted_table_free(&cursor);
    EXPECT_EQ(cursor.size, 0);

    ASSERT_TRUE(qix__close(fh, &err));
    b = read_file(p);
    EXPECT_EQ(b[QIX_HDR_OPEN_STATE], QIX_STATE_CLOSED);
    EXPECT_EQ(b.size(), 73u * kFileBs);
}

TEST_F(IndexTest, TheRelocationTableIsRecognisedFromItsFirstBlock)
{
    std::string p = path();
    make_db(p);
    std::string b = read_file(p);
    // Points into b, at block 8 where the table starts, so b must not change while image is in
    // use.
    auto image = reinterpret_cast<const unsigned char *>(b.data()) + 8 * kFileBs;
    uint32_t bat = 0;
    EXPECT_TRUE(qix__reloc_test(image, 8, kFileBs, &bat));
    EXPECT_EQ(bat, 72u);
    // The same bytes are refused when the block number or the block size given does not fit what
    // the record says about itself.
    EXPECT_FALSE(qix__reloc_test(image, 9, kFileBs, &bat));
    EXPECT_FALSE(qix__reloc_test(image, 8, 128, &bat));
}

TEST_F(IndexTest, FilesThatAreNoIndexDatabase)
{
    // Each row spoils one property of a good file. Size 48 is not a power of two and 1024 is one
    // that is too large; 0x44000000 has type 1 as a header should, but 01 as its two top bits.
    struct Case {
        const char *what;
        size_t offset;
        std::string bytes;
        size_t cut; /* 0: keep the length */
    } cases[] = {
        {"55 bytes", 0, "", 55},
        {"form 2 with header version 3", QIX_HDR_HDR_VERSION, std::string(1, '\3'), 0},
        {"block size 48", QIX_HDR_BLOCK_SIZE, be32(48), 0},
        {"block size 1024", QIX_HDR_BLOCK_SIZE, be32(1024), 0},
        {"other magic", QIX_HDR_MAGIC, "CVixg", 0},
        {"record form 1", 0, be32(0x44000000), 0},
    };
    for (const Case &c : cases) {
        std::string p = path(c.what);
        make_db(p);
        if (!c.bytes.empty()) patch_file(p, c.offset, c.bytes);
        if (c.cut != 0) {
            ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(c.cut)), 0);
        }
        // Taken after the damage, so the comparison below shows that a refused open for update has
        // written nothing.
        std::string before = read_file(p);
        qix__fh *fh = nullptr;
        int err = 0;
        EXPECT_FALSE(qix__open(p.c_str(), kFileRw, 0, &fh, &err)) << c.what;
        EXPECT_EQ(err, QIX_ERR_NOT_INDEX_DB) << c.what;
        EXPECT_EQ(fh, nullptr);
        EXPECT_EQ(read_file(p), before) << c.what;
    }
}

TEST_F(IndexTest, AccessOtherThanReadOnlyOrReadWriteIsRefused)
{
    // Update without read is refused as well, and adding create does not help: the flags are
    // checked before the file is touched, so none appears.
    for (int flags : {0, QIX_O_UPDATE, QIX_O_CREATE, QIX_O_UPDATE | QIX_O_CREATE}) {
        qix__fh *fh = nullptr;
        int err = 0;
        cap_.trace.clear();
        EXPECT_FALSE(qix__open(path().c_str(), flags, 0, &fh, &err)) << flags;
        EXPECT_EQ(err, QIX_ERR_BAD_OPEN_MODE);
        EXPECT_FALSE(exists(path()));
        ASSERT_FALSE(cap_.trace.empty());
        char expected[96];
        snprintf(expected, sizeof expected,
                 "(qix__open_int) failing, flags=0x%X - caller passed bad open mode\n",
                 flags | QIX_O_OPENED);
        EXPECT_EQ(cap_.trace[0], expected);
    }
}

TEST_F(IndexTest, AMissingFileWithoutCreateIsAnError)
{
    qix__fh *fh = nullptr;
    int err = 0;
    EXPECT_FALSE(qix__open(path().c_str(), kFileRo, 0, &fh, &err));
    // System errors are reported as errno added to a fixed base.
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_FALSE(exists(path()));
}

TEST_F(IndexTest, AFailedCreateRemovesTheFileAndAFailedOpenLeavesOneAlone)
{
    // Makes the allocation with this tag fail, which happens after the file has been created, so
    // the open has something to clean up.
    kd::qix::state()->alloc_fault = [](const char *tag) {
        return std::strcmp(tag, "CVqix/fab_imrec/data rec") == 0;
    };
    qix__fh *fh = nullptr;
    int err = 0;
    EXPECT_FALSE(qix__open(path().c_str(), kFileRw | QIX_O_CREATE, 0, &fh, &err));
    EXPECT_EQ(err, QIX_ERR_NO_MEMORY);
    EXPECT_FALSE(exists(path()));
    // The hook is shared state; left in place it would fail the allocations of everything that
    // follows.
    kd::qix::state()->alloc_fault = nullptr;

    std::string p = path();
    make_db(p);
    // The true sum of a new file is 1100, so 1 cannot match.
    patch_file(p, QIX_HDR_RELOC_CKSUM, be32(1));
    std::string before = read_file(p);
    // Create is among the flags here too, yet the file was there before the call, so a failure
    // must not remove it.
    EXPECT_FALSE(qix__open(p.c_str(), kFileRw | QIX_O_CREATE, 0, &fh, &err));
    EXPECT_EQ(err, QIX_ERR_RELOC_CHECKSUM);
    EXPECT_EQ(read_file(p), before);
}

TEST_F(IndexTest, ANameThatExistsButCannotBeOpenedIsNeverCreatedThrough)
{
    /* a link to nowhere: the plain open finds nothing, yet the name exists */
    std::string p = path(), target = path("elsewhere");
    // Creating through such a link would make a file at the target, a place the caller never
    // named.
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
    for (int flags : {kFileRw | QIX_O_CREATE, kFileRw | QIX_O_CREATE | QIX_O_CREATE_EXCL}) {
        qix__fh *fh = nullptr;
        int err = 0;
        EXPECT_FALSE(qix__open(p.c_str(), flags, 0, &fh, &err)) << flags;
        EXPECT_EQ(err, QIX_ERR_TARGET_EXISTS) << flags;
        EXPECT_FALSE(exists(target));
        EXPECT_TRUE(exists(p));
    }
}

TEST_F(IndexTest, CreateOnlyWhenAbsentStillOpensAnExistingFile)
{
    std::string p = path();
    make_db(p);
    qix__fh *fh = open_db(p, kFileRw | QIX_O_CREATE | QIX_O_CREATE_EXCL);
    ASSERT_NE(fh, nullptr);
    // Tells a caller that asked for creation that the file was already there.
    EXPECT_FALSE(fh->created);
    int err = 0;
    EXPECT_TRUE(qix__close(fh, &err));
}

TEST_F(IndexTest, AFileLeftOpenForUpdateIsSeenAndLeftAloneByAReader)
{
    std::string p = path();
    make_db(p);
    // Stands in for a writer that ended without closing.
    patch_file(p, QIX_HDR_OPEN_STATE, std::string(1, '\1'));
    std::string before = read_file(p);
    qix__fh *fh = open_db(p, kFileRo);
    ASSERT_NE(fh, nullptr);
    // Both the field and the header held in memory show the state found; a reader does not mark
    // the file.
    EXPECT_EQ(fh->state_at_open, QIX_STATE_LEFT_OPEN);
    EXPECT_EQ(kd::qix::hdr_byte(fh, QIX_HDR_OPEN_STATE), QIX_STATE_LEFT_OPEN);
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err));
    EXPECT_EQ(read_file(p), before);

    /* a writer marks it open again and closes it cleanly */
    fh = open_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    // The field keeps what was found at the open, although the byte in the file has already become
    // the writer's own mark.
    EXPECT_EQ(fh->state_at_open, QIX_STATE_LEFT_OPEN);
    EXPECT_EQ(read_file(p)[QIX_HDR_OPEN_STATE], QIX_STATE_UPDATING);
    ASSERT_TRUE(qix__close(fh, &err));
    EXPECT_EQ(read_file(p)[QIX_HDR_OPEN_STATE], QIX_STATE_CLOSED);
}

TEST_F(IndexTest, OneWriterAloneOrAnyNumberOfReaders)
{
    std::string p = path();
    make_db(p);
    // Two readers are the one pair that goes together. Each pair is tried within this process and
    // from another one, so a rule that held for just one of them would be noticed.
    struct Case {
        int held, tried, expected;
    } cases[] = {
        {kFileRw, kFileRw, QIX_ERR_IN_USE},
        {kFileRw, kFileRo, QIX_ERR_IN_USE},
        {kFileRo, kFileRw, QIX_ERR_IN_USE},
        {kFileRo, kFileRo, 0},
    };
    for (const Case &c : cases) {
        qix__fh *held = open_db(p, c.held);
        ASSERT_NE(held, nullptr);
        /* another open in this process */
        qix__fh *fh = nullptr;
        int err = 0;
        EXPECT_EQ(qix__open(p.c_str(), c.tried, 0, &fh, &err), c.expected == 0);
        EXPECT_EQ(err, c.expected) << c.held << " " << c.tried;
        if (fh != nullptr) qix__close(fh, &err);
        /* and another process */
        kd_test::HelperResult r = kd_test::run_helper("try_open", {p, std::to_string(c.tried)});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.output, file_hex(c.expected)) << c.held << " " << c.tried;
        // The file must be free again before the next row opens it another way.
        ASSERT_TRUE(qix__close(held, &err));
    }

    /* a writer in another process keeps this one out until it is gone */
    kd_test::HelperProcess holder;
    ASSERT_TRUE(holder.start("hold_open", {p, std::to_string(kFileRw)}));
    ASSERT_TRUE(holder.wait_ready());
    qix__fh *fh = nullptr;
    int err = 0;
    EXPECT_FALSE(qix__open(p.c_str(), kFileRo, 0, &fh, &err));
    EXPECT_EQ(err, QIX_ERR_IN_USE);
    // Killed, the holder cannot close the file: its claim ends with the process, but the open mark
    // stays in the header.
    holder.signal(SIGKILL);
    int status = 0;
    // Waiting for the exit matters, since the claim lasts until the process is really gone and the
    // open below would otherwise race with it.
    ASSERT_TRUE(holder.wait_exit(&status));
    fh = open_db(p, kFileRo);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->state_at_open, QIX_STATE_LEFT_OPEN);
    qix__close(fh, &err);
}

TEST_F(IndexTest, AnOpenDescriptorBecomesAHandle)
{
    std::string p = path();
    make_db(p);
    int fd = -1, err = 0;
    ASSERT_TRUE(fs__open64(p.c_str(), FS_O_READ | FS_O_SHARE_READ, 0, &fd, &err));
    qix__fh *fh = nullptr;
    ASSERT_TRUE(qix__fdopen(fd, kFileRo, &fh, &err)) << std::hex << err;
    // Unlike after qix__open, the flags are just those passed, without QIX_O_OPENED.
    EXPECT_EQ(fh->flags, kFileRo);
    EXPECT_EQ(qix__reloc_recs(fh), QIX_RELOC_INITIAL);
    EXPECT_EQ(qix__bat_blocks(fh), 73u);
    EXPECT_TRUE(qix__close(fh, &err));
}

TEST_F(IndexTest, ACleanCloseSyncsTheDataBeforeAndAfterMarkingItClean)
{
    std::string p = path();
    make_db(p);
    for (int flags : {kFileRw, kFileRo}) {
        SCOPED_TRACE(flags);
        qix__fh *fh = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__open(p.c_str(), flags, 0, &fh, &err)) << std::hex << err;
        // Kept because the handle is not to be used after the close, while the recorded syncs are
        // known by descriptor.
        int fd = fh->fd;
        syncs().clear();
        ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;
        std::vector<int> states;
        for (const Sync &s : syncs())
            if (s.fd == fd) states.push_back(s.state);
        // Written for update: the blocks while still marked open, then the
        // clean mark. A reader writes nothing and syncs nothing.
        if (flags == kFileRw)
            EXPECT_EQ(states, (std::vector<int>{QIX_STATE_UPDATING, QIX_STATE_CLOSED}));
        else
            EXPECT_TRUE(states.empty());
        // Holds for the reader as well, as it finds the file closed by the writer of the first
        // round.
        EXPECT_EQ(static_cast<unsigned char>(read_file(p)[QIX_HDR_OPEN_STATE]), QIX_STATE_CLOSED);
    }
}

TEST_F(IndexTest, HeldRecordWritesThatFailKeepTheFileFromBeingMarkedClean)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    int rx = write_record(fh, 0, 100);
    ASSERT_EQ(rx, QIX_RX_FIRST_FREE);
    // Looked up now, while the handle is open, to find the record's place in the file later.
    uint32_t block = kd::qix::reloc_entry(fh, rx);

    /* the descriptor turns read-only under the handle: the held record
       cannot reach the file, and the next access says so */
    int saved = dup(fh->fd), ro = open(p.c_str(), O_RDONLY);
    ASSERT_GE(saved, 0);
    ASSERT_GE(ro, 0);
    // dup2 puts the read-only file under the same descriptor number, so the handle goes on using
    // it unaware.
    ASSERT_EQ(dup2(ro, fh->fd), fh->fd);
    close(ro);
    qix__fstat st;
    int err = 0;
    EXPECT_FALSE(qix__fstat_block(fh, &st, &err));
    // EBADF is what a write to a descriptor opened for reading gives. The status call reports it
    // because the held record is written out first.
    EXPECT_EQ(err, ER_SYSTEM_BASE + EBADF);

    /* with the descriptor back the close writes the tables, but the file
       lacks the record and stays marked open for update */
    ASSERT_EQ(dup2(saved, fh->fd), fh->fd);
    close(saved);
    qix__close(fh, &err);
    std::string bytes = read_file(p);
    EXPECT_EQ(bytes[QIX_HDR_OPEN_STATE], QIX_STATE_UPDATING);
    // 100 data bytes and a 12-byte header need two blocks, so the file has to reach past block +
    // 2.
    ASSERT_GE(bytes.size(), static_cast<size_t>(block + 2) * kFileBs);
    // The place of the record reads as zeros. A clean mark would hide that loss from the next
    // open.
    EXPECT_EQ(bytes.substr(static_cast<size_t>(block) * kFileBs, 2 * kFileBs),
              std::string(2 * kFileBs, '\0'));
}

TEST_F(IndexTest, RecordsAreReadByTheirIndex)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    int rx = write_record(fh, 0, 100);
    ASSERT_EQ(rx, QIX_RX_FIRST_FREE);
    qix__imrec *rec = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_imrec(fh, QIX_RT_DIRECTORY, rx, &rec, &err));
    EXPECT_EQ(rec->used_len, 100);
    // rec_len is the room for data: two blocks less the 12-byte header, 116 bytes, of which 100
    // are used.
    EXPECT_EQ(rec->rec_len, 2 * kFileBs - 12);
    // write_record fills the data with 0x5a; the last byte shows that the record was read to its
    // end.
    EXPECT_EQ(rec->data[99], 0x5a);
    qix__free_imrec(&rec, &err);

    /* the header needs no entry; rx n_recs, 0 and free ones are no record */
    ASSERT_TRUE(qix__read_imrec(fh, QIX_RT_HEADER, QIX_RX_HEADER, &rec, &err));
    EXPECT_EQ(rec->used_len, QIX_HEADER_REC_LEN - 12);
    qix__free_imrec(&rec, &err);
    // The table has entries 0 to 1019, so 1020 is the first index past it. 21 is within the table
    // but free, because the one record written took 20.
    for (int bad : {0, -1, QIX_RELOC_INITIAL, 21}) {
        EXPECT_FALSE(qix__read_imrec(fh, QIX_RT_ANY, bad, &rec, &err)) << bad;
        EXPECT_EQ(err, QIX_ERR_BAD_RX) << bad;
        EXPECT_EQ(rec, nullptr);
    }
    EXPECT_FALSE(qix__read_imrec(fh, QIX_RT_STAT, rx, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_REC_TYPE);
    // The record is intact but of another type than asked for, so the message names both.
    EXPECT_EQ(cap_.trace.back(), "(qix__read_imrec) record type mismatch in rx 20; expected 7, "
                                 "got 6 - record type not as expected\n");
    uint32_t block = kd::qix::reloc_entry(fh, rx);
    ASSERT_TRUE(qix__close(fh, &err));

    /* a record whose self_rx is not its own, and one of type 9 */
    patch_file(p, block * kFileBs + 4, be32(21));
    fh = open_db(p, kFileRo);
    // The number of live records must be the same after the failed read, which shows that the
    // half-read one was freed.
    int alive = kd::qix::state()->imrec_count;
    EXPECT_FALSE(qix__read_imrec(fh, QIX_RT_ANY, rx, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_SELF_RX);
    EXPECT_EQ(kd::qix::state()->imrec_count, alive);
    qix__close(fh, &err);

    // 128 - 12 - 100 = 16, the right value for this record, so that the type is the one thing
    // wrong with the header.
    uint32_t unused = 2 * kFileBs - 12 - 100;
    // The second word puts the record's own rx back to 20, undoing the change made for the case
    // before.
    patch_file(p, block * kFileBs, be32(0x80000000u | (9u << 26) | unused) + be32(rx));
    fh = open_db(p, kFileRo);
    cap_.trace.clear();
    EXPECT_FALSE(qix__read_imrec(fh, QIX_RT_ANY, rx, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_CORRUPT_HEADER);
    // The whole trace is compared: reserved 2 is the value of the two top bits, and block 73 is
    // the first one after the tables of a new file.
    std::vector<std::string> expected = {
        "(qix__rechdr_parse) detected corrupted record header: - corrupted record header\n",
        "(\") reserved 2, rectype 9, unused_len 16,\n",
        "(\") blocksize 64, reloc_recs 1020, self_rx 20\n",
        "(qix__read_phys) corrupt record header at block 73 - corrupted record header\n",
    };
    EXPECT_EQ(cap_.trace, expected);
    qix__close(fh, &err);
}

TEST_F(IndexTest, AReaderThatKeepsRecordsReadsEachOnceAndHandsOutCopies)
{
    // A small record, twelve of a tenth of the bound each (together past
    // what a handle keeps) and one too large to keep. The file is changed
    // behind the handles afterwards: what a handle shows then tells whether
    // it read.
    std::string p = path();
    qix__fh *fh = fresh_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    const int small = write_record(fh, 0, 100);
    std::vector<int> big;
    // Twelve tenths are more than the bound, so keeping the last ones means dropping earlier ones.
    for (int i = 0; i < 12; ++i)
        big.push_back(write_record(fh, 0, static_cast<int>(kd::qix::kKeptBytes / 10)));
    const int huge = write_record(fh, 0, static_cast<int>(kd::qix::kLargestKept + 100000));
    // Offset of the first data byte: the block's start plus the 12-byte header. It needs the
    // relocation table, so the offsets are collected before the handle is closed.
    auto data_at = [&](int rx) { return size_t(kd::qix::reloc_entry(fh, rx)) * kFileBs + 12; };
    std::vector<size_t> at;
    for (int rx : big)
        at.push_back(data_at(rx));
    const size_t small_at = data_at(small), huge_at = data_at(huge);
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err));

    // The plain handle is the control: it shows what is in the file at the moment of the read.
    qix__fh *keep = open_db(p, kFileRo | QIX_O_KEEP_RECORDS), *plain = open_db(p, kFileRo);
    ASSERT_TRUE(keep != nullptr && plain != nullptr);
    const int alive = kd::qix::state()->imrec_count;
    auto first_byte = [&](qix__fh *h, int rx) {
        qix__imrec *rec = nullptr;
        int e = 0;
        EXPECT_TRUE(qix__read_imrec(h, QIX_RT_DIRECTORY, rx, &rec, &e)) << std::hex << e;
        if (rec == nullptr) return -1;
        int b = rec->data[0];
        // If the caller were given the kept record itself, this zero would turn up at the next
        // read.
        rec->data[0] = 0; // the caller's own copy
        qix__free_imrec(&rec, nullptr);
        return b;
    };
    EXPECT_EQ(first_byte(keep, small), 0x5a);
    EXPECT_EQ(first_byte(keep, huge), 0x5a);
    patch_file(p, small_at, std::string(4, '\x11'));
    patch_file(p, huge_at, std::string(4, '\x11'));
    // Still the old byte, so it came from memory, and the zero written into the earlier copy has
    // not reached the kept record.
    EXPECT_EQ(first_byte(keep, small), 0x5a);
    EXPECT_EQ(first_byte(plain, small), 0x11);
    // Too large to keep, so it is read again and shows the change.
    EXPECT_EQ(first_byte(keep, huge), 0x11);

    // The least recently used go: the small record first, the last big one
    // read stays.
    for (int rx : big)
        EXPECT_EQ(first_byte(keep, rx), 0x5a);
    // Changed only now, when all twelve have been read, so an old byte afterwards can come from
    // nowhere but memory.
    for (size_t a : at)
        patch_file(p, a, std::string(4, '\x11'));
    EXPECT_EQ(first_byte(keep, big.back()), 0x5a);
    // Read first and not since the others came in, so it was dropped and is read from the file
    // again.
    EXPECT_EQ(first_byte(keep, small), 0x11);
    EXPECT_EQ(first_byte(keep, big.front()), 0x11);
    // The count was taken before the first read and keep still holds records, so kept ones are not
    // part of it and each caller's copy has been freed.
    EXPECT_EQ(kd::qix::state()->imrec_count, alive);
    qix__close(keep, &err);
    qix__close(plain, &err);

    // A handle that writes keeps nothing.
    fh = open_db(p, kFileRw | QIX_O_KEEP_RECORDS);
    ASSERT_NE(fh, nullptr);
    // The file already holds the changed byte here; the next change has to show at once.
    EXPECT_EQ(first_byte(fh, big[1]), 0x11);
    patch_file(p, at[1], std::string(4, '\x22'));
    EXPECT_EQ(first_byte(fh, big[1]), 0x22);
    qix__close(fh, &err);
}

TEST_F(IndexTest, AKeptRecordReadAgainOutlastsThoseReadOnce)
{
    // Six records of a fifth of the bound each: four are kept at a time.
    std::string p = path();
    qix__fh *fh = fresh_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    std::vector<int> rx;
    // Five data parts alone would reach the bound, and each record takes some room beyond its
    // data, so the fifth does not fit.
    for (int i = 0; i < 6; ++i)
        rx.push_back(write_record(fh, 0, static_cast<int>(kd::qix::kKeptBytes / 5)));
    std::vector<size_t> at;
    for (int r : rx)
        at.push_back(size_t(kd::qix::reloc_entry(fh, r)) * kFileBs + 12);
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err));

    qix__fh *keep = open_db(p, kFileRo | QIX_O_KEEP_RECORDS);
    ASSERT_NE(keep, nullptr);
    const int alive = kd::qix::state()->imrec_count;
    // Takes the place in the list, not the record's index, so the steps below can be written as 0
    // to 5.
    auto first_byte = [&](int i) {
        qix__imrec *rec = nullptr;
        int e = 0;
        EXPECT_TRUE(qix__read_imrec(keep, QIX_RT_DIRECTORY, rx[size_t(i)], &rec, &e))
            << std::hex << e;
        if (rec == nullptr) return -1;
        int b = rec->data[0];
        qix__free_imrec(&rec, nullptr);
        return b;
    };
    // Record 0 read again before 4 and 5 come in: 1 and 2 go instead.
    for (int i : {0, 1, 2, 3, 0, 4, 5})
        EXPECT_EQ(first_byte(i), 0x5a) << "record " << i;
    // From here on 0x5a means the record was kept from before and 0x11 that it was read after the
    // change.
    for (size_t a : at)
        patch_file(p, a, std::string(4, '\x11'));
    // What a read shows after the change tells whether it came from memory.
    // Reading 1 and 2 again puts them in the places 0 and 3 leave, the
    // least recently used then.
    struct Step {
        // From oldest to newest, 3, 0, 4, 5 are kept at the start. The first four steps hit and
        // leave 0, 3, 4, 5. Reading 1 drops 0 and reading 2 drops 3. Then 4, 5, 1 and 2 all hit,
        // where 1 and 2 show 0x11 because that is what was kept. Last, 0 and 3 are no longer there
        // and come from the file.
        int record, shows;
    } steps[] = {{0, 0x5a}, {3, 0x5a}, {4, 0x5a}, {5, 0x5a}, {1, 0x11}, {2, 0x11},
                 {4, 0x5a}, {5, 0x5a}, {1, 0x11}, {2, 0x11}, {0, 0x11}, {3, 0x11}};
    for (const Step &s : steps)
        EXPECT_EQ(first_byte(s.record), s.shows) << "record " << s.record;
    EXPECT_EQ(kd::qix::state()->imrec_count, alive);
    qix__close(keep, &err);
}

TEST_F(IndexTest, AKeptDirectoryIsSearchedAsEntryByEntry)
{
    // /data/big holds n0000, n0002, ... n0998: the odd numbers are absent.
    std::string text = "F2\nV1.0\nN1\n@VOL001\nf1\nt1700000000\n:client1\nd/dev/nst0\ni/data\n"
                       "+/\n+data\ns1000,1000,0,40755,1700000000\n+big\n";
    char name[32];
    for (int k = 0; k < 1000; k += 2) {
        std::snprintf(name, sizeof name, "n%04d", k);
        text += std::string("s1000,1000,10,100644,1700000000\n ") + name + "\n";
    }
    // Closes big, data and / in turn.
    text += "-\n-\n-\n";
    const std::string p = path(), ascii = p + ".ascii";
    // The stream is a temporary and closes at the end of the statement, so the text is complete on
    // disk before the import reads it.
    std::ofstream(ascii) << text;
    int err = 0;
    qix__fh *fh = fresh_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    ASSERT_TRUE(qix__import(fh, ascii.c_str(), &err)) << std::hex << err;
    ASSERT_TRUE(qix__close(fh, &err));

    qix__fh *keep = open_db(p, kFileRo | QIX_O_KEEP_RECORDS), *plain = open_db(p, kFileRo);
    ASSERT_TRUE(keep != nullptr && plain != nullptr);
    // Goes down from the top directory to /data/big and gives the caller a directory to free. If a
    // level fails, d becomes null and the remaining levels are not read.
    auto big_of = [&](qix__fh *h) {
        qix__dir_h *d = nullptr;
        EXPECT_TRUE(qix__read_superdir(h, &d, &err)) << std::hex << err;
        for (const char *level : {"/", "data", "big"}) {
            char n[8];
            std::snprintf(n, sizeof n, "%s", level);
            qix__dir_h *sub = nullptr;
            EXPECT_TRUE(d && qix__read_subdir(d, n, 0, &sub, nullptr, nullptr, &err))
                << level << " " << std::hex << err;
            // Freed once the subdirectory has been read, which is a directory of its own and does
            // not need its parent.
            if (d) qix__free_dir(d, nullptr);
            d = sub;
        }
        return d;
    };
    // Where a search leaves the cursor, and whether it found the name.
    auto search = [&](qix__dir_h *d, const char *n) {
        qix__dir_rec c{};
        qix__dir_rec_init(&c, d);
        int found = -1, e = 0;
        EXPECT_TRUE(qix__search_int(&c, n, &found, &e)) << n << std::hex << " " << e;
        // An offset from the start of the data, since the two directories lie at different
        // addresses. The value -1 stands for a cursor that points nowhere.
        const long at = c.cur != nullptr ? long(c.cur - d->dir->data) : -1;
        qix__dir_rec_term(&c);
        return std::pair<int, long>(found, at);
    };
    // First, last and middle names, odd ones that are absent, names before and after all others,
    // prefixes of real names, one name longer than a real one, and the empty name. For absent
    // names the place where the cursor stops counts as well.
    const char *names[] = {"n0000", "n0998", "n0500", "n0002", "n0996", "n0001", "n0999",
                           "n0501", "a",     "z",     "n",     "n00",   "n00000", ""};
    // Three rounds on one copy and a round on a fresh copy: the first search
    // of the kept record makes its table of names.
    qix__dir_h *kept = big_of(keep), *read = big_of(plain);
    ASSERT_TRUE(kept != nullptr && read != nullptr);
    // Later rounds search the same copy once more, so an answer that changed after the first
    // search would show.
    for (int round = 0; round < 3; ++round)
        for (const char *n : names)
            EXPECT_EQ(search(kept, n), search(read, n)) << n << " round " << round;
    qix__free_dir(kept, &err);
    // A new copy of the same record; anything prepared for the kept record must serve it just as
    // well.
    kept = big_of(keep);
    ASSERT_NE(kept, nullptr);
    for (const char *n : names)
        EXPECT_EQ(search(kept, n), search(read, n)) << n << " fresh copy";

    // A copy changed in memory is searched as it is now: n0100 renamed
    // n0300 is found where n0100 was, before the n0300 further on.
    for (qix__dir_h *d : {kept, read}) {
        // The cursor's offset leads to the entry, and the name is looked for from there on, so no
        // knowledge of the entry's layout is needed.
        unsigned char *at = d->dir->data + search(d, "n0100").second;
        unsigned char *end = d->dir->data + d->dir->used_len;
        unsigned char *hit = std::search(at, end, "n0100", "n0100" + 5);
        ASSERT_NE(hit, end);
        // The names have equal length, so the entry stays well formed, but the names are no longer
        // in order.
        std::memcpy(hit, "n0300", 5);
    }
    // A table made from the old names would lead to the later n0300; the plain search, going entry
    // by entry, meets the renamed one first.
    EXPECT_EQ(search(kept, "n0300"), search(read, "n0300"));
    EXPECT_EQ(search(kept, "n0100"), search(read, "n0100"));
    qix__free_dir(kept, &err);
    qix__free_dir(read, &err);
    qix__close(keep, &err);
    qix__close(plain, &err);
}

TEST_F(IndexTest, OldFormRecordsReadInTheCurrentForm)
{
    std::string p = path();
    make_db(p);
    // The old header has 8 bytes and the current one 12, so the record grows by 4. With 3 unused,
    // 128 - 8 - 3 = 117 data bytes need 129 with the new header: three blocks, 63 of their bytes
    // unused. With 9 unused there are 111, or 123 with the header: two blocks are enough and 5
    // bytes stay unused.
    struct Case {
        int unused;
        uint32_t length, unused_after;
    } cases[] = {
        {3, 3, kFileBs - 1},
        {9, 2, 5},
    };
    uint32_t block = 73;
    for (const Case &c : cases) {
        /* two blocks at the end of the file: a form-3 header of rx 30 */
        uint32_t w0 = 0xC0000000u | (QIX_RT_STAT << 26) | 30;
        // The second word of the old form has the unused count from bit 21 up and the length in
        // blocks below it.
        uint32_t w1 = static_cast<uint32_t>(c.unused) << 21 | 2;
        int stored = 2 * kFileBs - c.unused - 8;
        std::string data(static_cast<size_t>(stored), '\0');
        for (int i = 0; i < stored; ++i)
            data[i] = static_cast<char>(i);
        // The unused tail is filled with a byte of its own, so reading too much would be seen in
        // the data.
        patch_file(p, block * kFileBs, be32(w0) + be32(w1) + data + std::string(c.unused, '\xee'));
        qix__fh *fh = open_db(p, kFileRo);
        qix__imrec *rec = nullptr;
        int err = 0;
        // Read by block number, because no entry of the relocation table leads to this record.
        ASSERT_TRUE(qix__read_phys(fh, block, &rec, &err)) << std::hex << err;
        EXPECT_EQ(rec->used_len, stored);
        EXPECT_EQ(rec->rectype, QIX_RT_STAT);
        EXPECT_EQ(rec->self_rx, 30);
        // Zero for both the room and the block: in its new form the record no longer corresponds
        // to a place in the file.
        EXPECT_EQ(rec->rec_len, 0);
        EXPECT_EQ(rec->block, 0u);
        EXPECT_EQ(rec->capacity, static_cast<int>(c.length) * kFileBs - 12);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec->data), stored), data);
        int form = 0, type = 0, rx = 0, unused = 0;
        uint32_t length = 0;
        EXPECT_EQ(qix__disect_rechdr(rec->hdr, &form, &type, &rx, &length, &unused), QIX_FORM_2);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(static_cast<uint32_t>(unused), c.unused_after);
        qix__free_imrec(&rec, &err);
        qix__close(fh, &err);
        // The next record goes behind this one, so the file grows by two blocks per case.
        block += 2;
    }
}

TEST_F(IndexTest, ARecordReachingPastTheEndIsShortBeforeAnythingIsAllocated)
{
    std::string p = path();
    make_db(p);
    // One length is close to the largest possible and would ask for almost 16 GiB; the other
    // reaches just a few blocks past the end. A header of 12 bytes is all that the file has at
    // block 73.
    for (uint32_t length : {0x0fffffffu, 4u}) {
        patch_file(p, 73 * kFileBs,
                   be32(0x80000000u | (QIX_RT_STAT << 26)) + be32(30) + be32(length));
        qix__fh *fh = open_db(p, kFileRo);
        qix__imrec *rec = nullptr;
        int err = 0;
        EXPECT_FALSE(qix__read_phys(fh, 73, &rec, &err));
        EXPECT_EQ(err, QIX_ERR_PREMATURE_EOF) << length;
        // Header, relocation table and allocation record account for the three, so nothing was
        // made for the bad length.
        EXPECT_EQ(kd::qix::state()->imrec_highest, 3) << "only the control records were made";
        qix__close(fh, &err);
    }
    /* no header at all past the end */
    qix__fh *fh = open_db(p, kFileRo);
    qix__imrec *rec = nullptr;
    int err = 0;
    // Block 200 lies far behind the end, so not even a header can be read.
    EXPECT_FALSE(qix__read_phys(fh, 200, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_PREMATURE_EOF);
    EXPECT_EQ(cap_.trace.back(),
              "(qix__read_phys) block 200 hdr beyond EOF - premature eof in database file\n");
    qix__close(fh, &err);
}

TEST_F(IndexTest, UpdatesOfOldVersionsRaiseTheVersionAfterTheStatConversion)
{
    // Versions 8 and 20 are opened for update with and without the conversion flags, and once for
    // reading.
    struct Case {
        int version, flags, expected;
    } cases[] = {
        {8, kFileRw, 0},
        {8, kFileRw | QIX_O_NO_STAT_CONVERT, 0},
        {20, kFileRw | QIX_O_FORCE_STAT_CONVERT, 0},
        {20, kFileRw, 0},
        {8, kFileRo, 0},
    };
    for (const Case &c : cases) {
        // Version and flags together make a name that no other row uses.
        std::string p = path("v" + std::to_string(c.version) + "_" + std::to_string(c.flags));
        make_db(p);
        patch_file(p, QIX_HDR_DB_VERSION, std::string(1, static_cast<char>(c.version)));
        std::string before = read_file(p);
        qix__fh *fh = nullptr;
        int err = 0;
        EXPECT_EQ(qix__open(p.c_str(), c.flags, 0, &fh, &err), c.expected == 0);
        EXPECT_EQ(err, c.expected) << c.version << " " << c.flags;
        if (fh == nullptr) {
            EXPECT_EQ(read_file(p), before);
            continue;
        }
        // Keeps the version found, even when the handle goes on to raise the one in the file.
        EXPECT_EQ(fh->version_at_open, c.version);
        qix__close(fh, &err);
        int version = read_file(p)[QIX_HDR_DB_VERSION];
        // An open for update raises the version whichever conversion flag is given; a reader
        // leaves it as it was.
        EXPECT_EQ(version, (c.flags & QIX_O_UPDATE) ? QIX_DB_VERSION : c.version);
    }
}

/* Writes a database at a block size of 16 by hand (files are not made at
 * that size): header, a relocation table of 1020 entries and an allocation
 * record. Header layout versions 3 and below have the old layout: a form-3
 * header record and every field from the magic on 4 bytes earlier. */
void write_raw_db(const std::string &p, int version)
{
    // With 16-byte blocks the header takes 512 / 16 = 32 blocks, so the table starts at block 32.
    // It has (4080 + 16) / 16 = 256 blocks, which puts the allocation record at block 288.
    const uint32_t bs = 16, n = QIX_RELOC_INITIAL, reloc = QIX_HEADER_REC_LEN / bs;
    const uint32_t reloc_blocks = (4 * n + 16) / bs, bat = reloc + reloc_blocks;
    uint32_t bat_blocks = 1;
    // The map also covers the blocks it lies in, so its size is found by trying. One block has
    // room for 4 bytes, two for 20 and three for 36, but 4 + 37 = 41 are needed; four blocks have
    // room for 52. The file is then 292 blocks long.
    while (bat_blocks * bs - 12 < 4 + (bat + bat_blocks + 7) / 8)
        bat_blocks++;
    const uint32_t total = bat + bat_blocks;
    const int d = version >= QIX_HDR_VERSION ? 0 : -4;
    std::string f(total * bs, '\0');
    if (d == 0) {
        kd_test::put_be32_at(f, 0, 0x84000000u);
        kd_test::put_be32_at(f, 4, QIX_RX_HEADER);
        kd_test::put_be32_at(f, 8, reloc);
    } else {
        // The old header packs form, type and rx into one word and the length into the next. It
        // has 8 bytes instead of 12, which is where the shift by 4 comes from.
        kd_test::put_be32_at(f, 0, 0xC0000000u | (1u << 26) | QIX_RX_HEADER);
        kd_test::put_be32_at(f, 4, reloc);
    }
    f.replace(QIX_HDR_MAGIC + d, 5, "CVixf");
    f[QIX_HDR_HDR_VERSION + d] = static_cast<char>(version);
    f[QIX_HDR_CKSUM_VALID + d] = 1;
    kd_test::put_be32_at(f, QIX_HDR_BLOCK_SIZE + d, bs);
    // The entry count plus the two entries: 1020 + 32 + 288 = 1340.
    kd_test::put_be32_at(f, QIX_HDR_RELOC_CKSUM + d, n + reloc + bat);
    f[QIX_HDR_DB_VERSION + d] = 20;
    // Version 1 gives the table's place as a byte offset, 32 * 16 = 512, where later versions give
    // the block number 32.
    if (version <= 1)
        kd_test::put_be32_at(f, QIX_HDR_RELOC_OFFSET + d, reloc * bs);
    else
        kd_test::put_be32_at(f, QIX_HDR_RELOC_BLOCK + d, reloc);
    size_t r = reloc * bs;
    kd_test::put_be32_at(f, r, 0x80000000u | (QIX_RT_RELOC << 26));
    kd_test::put_be32_at(f, r + 4, QIX_RX_RELOC);
    kd_test::put_be32_at(f, r + 8, reloc_blocks);
    kd_test::put_be32_at(f, r + 12, n);
    kd_test::put_be32_at(f, r + 16 + 4 * QIX_RX_RELOC, reloc);
    kd_test::put_be32_at(f, r + 16 + 4 * QIX_RX_BAT, bat);
    size_t b = bat * bs;
    uint32_t used = 4 + (total + 7) / 8;
    kd_test::put_be32_at(f, b, 0x80000000u | (QIX_RT_BAT << 26) | (bat_blocks * bs - 12 - used));
    kd_test::put_be32_at(f, b + 4, QIX_RX_BAT);
    kd_test::put_be32_at(f, b + 8, bat_blocks);
    // The bit count is rounded up to whole bytes: 292 blocks give 37 bytes, or 296 bits.
    kd_test::put_be32_at(f, b + 12, (total + 7) / 8 * 8);
    // Marks all 292 blocks as in use, the highest bit of a byte first; the four bits left over
    // stay clear.
    for (uint32_t i = 0; i < total; ++i)
        f[b + 16 + i / 8] = static_cast<char>(f[b + 16 + i / 8] | (0x80 >> (i % 8)));
    kd_test::write_file(p, f);
}

TEST_F(IndexTest, OldLayoutsOpenForReadingOnly)
{
    for (int version : {1, 3}) {
        std::string p = path("old" + std::to_string(version));
        write_raw_db(p, version);
        std::string before = read_file(p);
        qix__fh *fh = open_db(p, kFileRo);
        ASSERT_NE(fh, nullptr) << version;
        EXPECT_EQ(fh->block_size, 16);
        // The header in memory has the current layout for both versions: the byte offset 512 of
        // version 1 has become block 32.
        EXPECT_EQ(kd::qix::hdr_word(fh, QIX_HDR_RELOC_BLOCK), 32u);
        EXPECT_EQ(qix__reloc_recs(fh), QIX_RELOC_INITIAL);
        EXPECT_EQ(qix__bat_blocks(fh), 32u + 256u + 4u);
        int err = 0;
        qix__close(fh, &err);

        EXPECT_FALSE(qix__open(p.c_str(), kFileRw, 0, &fh, &err));
        // These files cannot be updated in place, and the refusal leaves them as they were.
        EXPECT_EQ(err, QIX_ERR_NEEDS_SALVAGE);
        EXPECT_EQ(read_file(p), before);
    }
}

TEST_F(IndexTest, ASixteenByteBlockFileIsReadAndWritten)
{
    int err = 0;
    // The size is refused for new files although existing files that have it can be opened, which
    // is why this one is written by hand.
    EXPECT_FALSE(qix__set_new_blocksize(16, &err));
    EXPECT_EQ(err, QIX_ERR_BLOCK_SIZE);
    std::string p = path();
    write_raw_db(p, QIX_HDR_VERSION);
    qix__fh *fh = open_db(p, kFileRw);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(fh->block_size, 16);
    // The shift fits the size: 1 << 4 is 16.
    EXPECT_EQ(fh->block_shift, 4);
    EXPECT_EQ(fh->size_limit, 0x8000000u);
    int rx = write_record(fh, 0, 100);
    ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;

    fh = open_db(p, kFileRo);
    ASSERT_NE(fh, nullptr);
    qix__imrec *rec = nullptr;
    ASSERT_TRUE(qix__read_imrec(fh, QIX_RT_DIRECTORY, rx, &rec, &err));
    EXPECT_EQ(rec->used_len, 100);
    // 100 bytes and the 12-byte header fill seven blocks of 16 exactly, so no byte is left unused.
    EXPECT_EQ(rec->rec_len, 7 * 16 - 12);
    qix__free_imrec(&rec, &err);
    // The file was written with version 20; the open for update has raised it, and the reader sees
    // the new value.
    EXPECT_EQ(kd::qix::hdr_byte(fh, QIX_HDR_DB_VERSION), QIX_DB_VERSION);
    qix__close(fh, &err);
}

} // namespace
