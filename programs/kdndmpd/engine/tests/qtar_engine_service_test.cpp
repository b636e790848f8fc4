// The engine in a data service process over a real service area: this
// process plays the session (it makes the area and drains its rings), a
// helper process is the data service with its block hooks on a file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/engine/qtar_data_service.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_expand.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/tests/support/ndmpd_service_area.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

constexpr int kRecordsPerBlock = 4;
// With records of 512 bytes this is 4 * 512 = 2048, the size that the odd scenario's error text
// quotes.
constexpr int kBlock = kRecordsPerBlock * QTAR_RECORD;

void init_modules()
{
    kd_test::init_service_modules();
}

void term_modules()
{
    kd_test::term_service_modules();
}

// The block hooks get only a buffer and a size, so the descriptor reaches them through this
// global. The helper opens it before any scenario runs.
int g_fd = -1;

// A short write counts as a failure, so the block file never gets part of a block with success
// reported.
int write_block(unsigned char *block, uint32_t size)
{
    return write(g_fd, block, size) == static_cast<ssize_t>(size) ? 1 : 0;
}

// At the end of the file read gives 0, which is not the block size, so the hook fails. That is how
// the restore scenario runs out of data.
int read_block(unsigned char *block, uint32_t size)
{
    return read(g_fd, block, size) == static_cast<ssize_t>(size) ? 1 : 0;
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each line because leaving the engine puts descriptors 0 to 2 on the null device,
// and text still buffered at that moment would be lost.
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void backup(ndmpd_svc_context *)
{
    qtar__get_block_buffer(0);
    for (int i = 0; i < 3; i++) {
        char *r = qtar__current_record();
        std::memset(r, 'A' + i, QTAR_RECORD);
        // Takes the address of the last byte used, not one past it: r + 511 uses up exactly one
        // record, and the next qtar__current_record gives the one after.
        qtar__use_records(r + QTAR_RECORD - 1);
    }
    say("used %d left %d bytes %llu\n", qtar__records_used(), qtar__records_left(),
        static_cast<unsigned long long>(SvcndmpdGetByteCount()));
    // How the data service ends a backup.
    qtar__clear_block_rest();
    // The size is the whole block although three records are used, since any other size is
    // refused. The fourth record was zeroed just before.
    if (qtar__records_used() > 0) qtar__next_block(kBlock);
}

// False when the exchange's failure did not end the engine's reading.
bool restore(ndmpd_svc_context *cxt)
{
    // Has to be set before the first record is asked for, as the engine then fetches blocks
    // instead of filling them.
    cxt->data->restore_mode = 1;
    qtar__get_block_buffer(0);
    say("left before %d\n", qtar__records_left());
    // This call does the first read: there are 0 records left before it and 4 after it.
    char *r = qtar__current_record();
    say("first %c left %d\n", r[0], qtar__records_left());
    // Uses up all four records in one call, so the next request for a record has to fetch the
    // second block.
    qtar__use_records(r + kBlock - 1);
    r = qtar__current_record();
    say("second %c\n", r[0]);
    qtar__use_records(r + kBlock - 1);
    // A block's records used at once count as many as one by one.
    say("bytes %llu\n", static_cast<unsigned long long>(SvcndmpdGetByteCount()));
    // The file has no third block: the engine leaves, and nothing more is
    // read once it has.
    if (qtar__current_record() != nullptr || qtar__records_left() != 0) return false;
    if (qtar__current_record() != nullptr) return false;
    // The descriptors are on the null device by now, so this line must not show up in the output.
    // If it does, the engine did not really leave.
    say("not reached\n");
    return true;
}

// Prints the label, the result and the error code on one line for the test to look up. err starts
// at -1, so an entry that leaves it unwritten shows 0xffffffff. Zero prints as a plain 0, since
// %#x adds no prefix to it.
void report(const char *what, const std::function<int(int *)> &op)
{
    int err = -1;
    const int ok = op(&err);
    say("%s %d %#x\n", what, ok, static_cast<unsigned>(err));
}

void database_buffer(ndmpd_svc_context *)
{
    // Comes back as the modification time in the entry's header, where the test looks for 1234.
    qtar__engine_settings()->session_time = 1234;
    qtar__get_block_buffer(0);
    char *buf = nullptr;
    int granted = 0;
    // No buffer has been handed out yet, so this and the count after it are refused with
    // 0x2000ab03.
    report("release-unassigned", [&](int *err) { return qtar__db_buffer_release(err); });
    report("count-unassigned", [&](int *err) { return qtar__db_buffer_set_count(1, err); });
    // A name of 100 characters is refused with 0x2000ab04, the same code that an empty name gets.
    report("name-100", [&](int *err) {
        return qtar__db_buffer_get(std::string(100, 'n').c_str(), 1, &buf, &granted, err);
    });
    report("name-0", [&](int *err) { return qtar__db_buffer_get("", 1, &buf, &granted, err); });
    // The label stands for a count of minus one, which is refused with 0x2000ab01.
    report("count-1", [&](int *err) { return qtar__db_buffer_get("a", -1, &buf, &granted, err); });
    report("get", [&](int *err) { return qtar__db_buffer_get("first", 10, &buf, &granted, err); });
    say("granted %d\n", granted);
    std::memset(buf, 'f', 10);
    // One buffer can be out at a time: while "first" is held, a second request fails with
    // 0x2000ab02 and the first stays usable.
    report("second-get",
           [&](int *err) { return qtar__db_buffer_get("again", 10, &buf, &granted, err); });
    // The count can only stay within what was granted: 11 is more than 10.
    report("count-above", [&](int *err) { return qtar__db_buffer_set_count(11, err); });
    report("rename-100",
           [&](int *err) { return qtar__db_buffer_set_name(std::string(100, 'r').c_str(), err); });
    // The name changes after the entry was begun, so its header has to be rewritten, checksum
    // included. The test recomputes that checksum.
    report("rename", [&](int *err) { return qtar__db_buffer_set_name("renamed", err); });
    report("release", [&](int *err) { return qtar__db_buffer_release(err); });
    // The entry took a header and one data record, so this is the third record of the block and
    // leaves one.
    char *r = qtar__current_record();
    std::memset(r, 'F', QTAR_RECORD);
    qtar__use_records(r + QTAR_RECORD - 1);
    say("left %d\n", qtar__records_left());
    // 700 bytes need a header and two data records, but one record is left. The engine pads that
    // one and starts the entry in a new block, still granting all 700.
    report("get-700",
           [&](int *err) { return qtar__db_buffer_get("db", 700, &buf, &granted, err); });
    say("granted %d\n", granted);
    std::memset(buf, 'D', 700);
    // 600 bytes still take two data records, so with the header the block has 3 records used.
    report("count-600", [&](int *err) { return qtar__db_buffer_set_count(600, err); });
    report("release", [&](int *err) { return qtar__db_buffer_release(err); });
    say("used %d\n", qtar__records_used());
    // Zeroes the fourth record before the block goes out, so that it holds no old bytes.
    qtar__clear_block_rest();
    qtar__next_block(kBlock);
}

void expand(ndmpd_svc_context *, const std::string &dir)
{
    std::string name = dir + "/*.txt";
    qtar_bdf_tree tree{};
    tree.name = name.data();
    // The expansion shortens the name in place to the directory, which is why name is built again
    // before the next run.
    say("expand %d\n", expand_bdf_paths(&tree, 0));
    say("name %s stemmed %d count %d\n", tree.name, tree.wildcard_stemmed, tree.path_count);
    qtar__free_bdf_paths(&tree);
    // With stripping off, the same pattern must find the same three paths but leave the name as it
    // was.
    qtar__engine_settings()->strip_wildcard_stem = 0;
    name = dir + "/*.txt";
    tree.name = name.data();
    say("expand %d\n", expand_bdf_paths(&tree, 0));
    say("kept %d stemmed %d count %d\n", name == dir + "/*.txt", tree.wildcard_stemmed,
        tree.path_count);
    qtar__free_bdf_paths(&tree);
    name = dir + "/*.none";
    tree.name = name.data();
    say("none %d count %d\n", expand_bdf_paths(&tree, 0), tree.path_count);
    std::string app = "database,MSExchange";
    qtar_bdf_tree msex{};
    msex.name = app.data();
    // A tree of this kind is not expanded here: the result is 0 and the reason is left in the
    // tree's status, 92.
    msex.kind = QTAR_TREE_MSEX;
    const int expanded = expand_bdf_paths(&msex, 0);
    say("app %d status %d\n", expanded, msex.status);
}

// The scenario; false when a call after the engine's exit went on as if
// it had not left.
bool run_scenario(ndmpd_svc_context *cxt, const std::string &what, const char *block_file)
{
    if (what == "backup") backup(cxt);
    if (what == "restore" && !restore(cxt)) return false;
    if (what == "odd") {
        // Gets the buffer first, so that the wrong size is the only thing that can make the next
        // call fail.
        qtar__get_block_buffer(0);
        if (qtar__next_block(kBlock - 24)) return false;
        // Not even the right size goes once the engine has left.
        if (qtar__next_block(kBlock)) return false;
        say("not reached\n");
    }
    if (what == "dbbuf") database_buffer(cxt);
    if (what == "expand") expand(cxt, block_file + std::string(".d"));
    if (what == "exit") {
        say("leaving\n");
        // Returns to its caller when the exit is armed, so the status can be checked here. A
        // status of 0 must not look like a success and becomes QTAR_EXIT_INTERNAL.
        cvexit(0);
        if (qtar__exit_status() != QTAR_EXIT_INTERNAL) return false;
    }
    return true;
}

// The data service: attaches the area (argv[0]) and runs scenario argv[1]
// with its block file argv[2].
KD_TEST_HELPER(engine_service)
{
    // The helper's exit code tells the test what happened: 0 for a full run, 2 if the area could
    // not be attached, 3 if the descriptors were not on the null device, 4 if the engine went on
    // after leaving, and otherwise the engine's own status.
    init_modules();
    ndmpd_svc_context *cxt = ndmpdInitSvcCxt(argv[0], NDMPD_SHM_MODE_DATA, nullptr);
    if (cxt == nullptr) return 2;
    // Only restore reads the block file the test has written. The other scenarios truncate it, so
    // blocks of an earlier run cannot be taken for new ones.
    const bool restoring = std::strcmp(argv[1], "restore") == 0;
    g_fd = open(argv[2], restoring ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The engine wired as kdndmpd wires it: the data service's exit hook
    // then leaves the exchange's failures through cvexit.
    ndmpd_engine engine{};
    qtar__fill_engine(&engine);
    ndmpdSetEngine(&engine);
    ndmpdDataServiceInit(cxt);
    // The two values have to agree, block_size being records_per_block times the record size, and
    // the buffer allocated below must hold a whole block.
    cxt->data->records_per_block = kRecordsPerBlock;
    cxt->data->block_size = kBlock;
    cxt->data->data_buffer = static_cast<unsigned char *>(mm__malloc("CVndmpd/svcdata", kBlock));
    cxt->data->block_write = write_block;
    cxt->data->block_read = read_block;
    ndmpdSvcSetProgressInterval(0);
    // The engine's exit armed, as the data service's start handlers arm it.
    kd::ndmpd::DataGlobals &g = kd::ndmpd::data_globals();
    // Cleared before the exit is armed, so a nonzero status afterwards can only come from the
    // scenario.
    g.exit_status = 0;
    g.exit_armed = true;
    const bool stopped = run_scenario(cxt, argv[1], argv[2]);
    // Read before the exit is disarmed and before any cleanup, so that it is the scenario's own
    // status.
    const int status = g.exit_status;
    g.exit_armed = false;
    if (!stopped) return 4;
    if (status != 0) {
        // Left through cvexit (the exchange's failures too): the status,
        // when 0 to 2 were left on the null device.
        struct stat null_device {
        };
        bool on_null = stat("/dev/null", &null_device) == 0;
        for (int fd = 0; fd < 3; fd++) {
            struct stat st {
            };
            // Compares device numbers and not paths: descriptors opened separately on the null
            // device share its st_rdev. One mismatch keeps on_null false for the rest of the loop.
            on_null = on_null && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                      st.st_rdev == null_device.st_rdev;
        }
        close(g_fd);
        SvcTermCxt(&cxt);
        term_modules();
        return on_null ? status : 3;
    }
    close(g_fd);
    SvcTermCxt(&cxt);
    term_modules();
    return 0;
}

class EngineService : public kd_test::ServiceArea
{
  protected:
    // Runs the scenario to its end, taking posts as they come; returns the
    // exit code.
    int run(const std::string &what)
    {
        // The order is that of the helper's argv: area name, scenario, block file.
        EXPECT_TRUE(service.start("engine_service", {name, what, file}));
        int status = 0;
        // Draining and waiting take turns of 10 ms. Waiting for the exit alone would let the post
        // ring fill up while the helper still has posts to make.
        for (;;) {
            drain();
            if (service.wait_exit(&status, std::chrono::milliseconds(10))) break;
        }
        // Picks up the posts made between the last drain and the exit.
        drain();
        output = service.output() + logs;
        // A helper ended by a signal gives -1, which no test expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void drain()
    {
        for (;;) {
            ndmpd_ring r{};
            int err = 0;
            ASSERT_TRUE(ndmpdRingCheck(area, NDMPD_SA_POST_RING, &r, &err));
            // Equal indexes mean an empty ring, which ends the drain.
            if (r.put == r.get) break;
            const unsigned char *slot = kd::ndmpd::slot(area, r, r.get);
            uint32_t code;
            // Copied out, since a slot is a byte array and need not be aligned for a 32-bit read.
            // The lengths below are read the same way.
            std::memcpy(&code, slot, 4);
            if (code == NDMPD_POST_LOG) {
                // The engine's own output reaches the session as LOG posts.
                const char *text = reinterpret_cast<const char *>(slot + r.slot_header + 8);
                // strnlen bounds the text to 2000 bytes, so a post without a NUL cannot send the
                // read far past its slot.
                logs += std::string(text, strnlen(text, 2000));
            }
            if (code == NDMPD_POST_PATH_DATA) {
                // The data is a count, then per pair two lengths followed by the name and the
                // value. Both are read as C strings, so the lengths have to cover the NUL: the 12
                // letters of KD__TREEPATH need an nl of at least 13, or the value would read as
                // empty.
                const unsigned char *p = slot + r.slot_header;
                uint32_t count;
                std::memcpy(&count, p, 4);
                p += 4;
                for (uint32_t i = 0; i < count; i++) {
                    uint32_t nl, vl;
                    std::memcpy(&nl, p, 4);
                    std::memcpy(&vl, p + 4, 4);
                    paths.emplace_back(reinterpret_cast<const char *>(p + 8),
                                       reinterpret_cast<const char *>(p + 8 + nl));
                    p += 8 + nl + vl;
                }
            }
            // Keeps the reads of the slot ahead of the new get index. Once that index is visible,
            // the helper may fill the slot again.
            kd::ndmpd::fence();
            // Wraps at the slot count: with 8 slots, 7 is followed by 0.
            area[NDMPD_SA_POST_RING + offsetof(ndmpd_ring, get)] =
                static_cast<uint8_t>((r.get + 1) % r.count);
            // Wakes the service side, which may be waiting for a free slot.
            ndmpdpwpost(&pw, area, NDMPD_AREA_SERVICE);
        }
    }

    // The newline ties the match to the end of a line: "used 3" does not match "used 3 left 1".
    // The start is not tied, so a line that merely ends in the text also counts.
    bool said(const std::string &line) const
    {
        return output.find(line + "\n") != std::string::npos;
    }

    kd_test::ScratchDir dir;
    // Built from dir, so it must stay declared after it: members are initialized in the order of
    // declaration.
    const std::string file = dir / "blocks";
    std::string output, logs;
    // Pairs of name and value in the order in which the posts arrived.
    std::vector<std::pair<std::string, std::string>> paths;
};

TEST_F(EngineService, ABackupOfThreeRecordsIsOneBlockPaddedWithZeros)
{
    ASSERT_EQ(run("backup"), 0) << output;
    EXPECT_TRUE(said("used 3 left 1 bytes 1536")) << output;
    const std::string blocks = kd_test::read_file(file);
    ASSERT_EQ(blocks.size(), static_cast<size_t>(kBlock));
    EXPECT_EQ(blocks.substr(0, 512), std::string(512, 'A'));
    EXPECT_EQ(blocks.substr(1024, 512), std::string(512, 'C'));
    EXPECT_EQ(blocks.substr(1536), std::string(512, '\0'));
}

TEST_F(EngineService, ARestoreFetchesItsFirstBlockAtTheFirstRecord)
{
    // Exactly two blocks, so the third fetch meets the end of the file.
    kd_test::write_file(file, std::string(kBlock, 'x') + std::string(kBlock, 'y'));
    EXPECT_EQ(run("restore"), QTAR_EXIT_INTERNAL) << "the end of the data stops the engine";
    EXPECT_TRUE(said("left before 0")) << output;
    EXPECT_TRUE(said("first x left 4")) << output;
    EXPECT_TRUE(said("second y")) << output;
    // Both blocks count in full, 2 * 2048 = 4096 bytes; the failed third read adds nothing.
    EXPECT_TRUE(said("bytes " + std::to_string(2 * kBlock))) << output;
    EXPECT_FALSE(said("not reached")) << output;
}

TEST_F(EngineService, ABlockOfTheWrongSizeEndsWithStatus93)
{
    EXPECT_EQ(run("odd"), QTAR_EXIT_INTERNAL) << output;
    EXPECT_NE(output.find("does not match data service block size of 2048"), std::string::npos)
        << output;
    EXPECT_FALSE(said("not reached")) << output;
}

TEST_F(EngineService, ExitWithStatus0LeavesWith93AndTheStandardDescriptorsOnTheNullDevice)
{
    // The helper passes this status on only after it found descriptors 0 to 2 on the null device,
    // so this one comparison covers both.
    EXPECT_EQ(run("exit"), QTAR_EXIT_INTERNAL) << output;
    EXPECT_NE(output.find("cvexit entered with 0 status!"), std::string::npos) << output;
}

// Header numbers are octal text. strtol stops at the NUL or blank that ends the field, so
// "0000644" gives 0644, which is 420.
int octal(const std::string &record, size_t offset, size_t width)
{
    return static_cast<int>(std::strtol(record.substr(offset, width).c_str(), nullptr, 8));
}

TEST_F(EngineService, DatabaseBufferEntries)
{
    ASSERT_EQ(run("dbbuf"), 0) << output;
    for (const char *line :
         {"release-unassigned 0 0x2000ab03", "count-unassigned 0 0x2000ab03",
          "name-100 0 0x2000ab04", "name-0 0 0x2000ab04", "count-1 0 0x2000ab01", "get 1 0",
          "granted 10", "second-get 0 0x2000ab02", "count-above 0 0x2000ab01",
          "rename-100 0 0x2000ab04", "rename 1 0", "release 1 0", "left 1", "get-700 1 0",
          "granted 700", "count-600 1 0", "used 3"})
        EXPECT_TRUE(said(line)) << line << "\n" << output;
    const std::string blocks = kd_test::read_file(file);
    ASSERT_EQ(blocks.size(), 2u * kBlock);
    // Cuts the file into records of 512 bytes: 0 to 3 are the first block, 4 to 7 the second.
    auto record = [&](int i) { return blocks.substr(static_cast<size_t>(i) * 512, 512); };
    // Block 1: the renamed entry and its record, a record of the caller's,
    // then the pad that leaves the next entry a whole block.
    EXPECT_EQ(std::string(record(0).c_str()), "renamed");
    EXPECT_EQ(octal(record(0), QTAR_OFF_SIZE, 12), 10);
    EXPECT_EQ(octal(record(0), QTAR_OFF_MODE, 8), 0644);
    EXPECT_EQ(octal(record(0), QTAR_OFF_MTIME, 12), 1234);
    EXPECT_EQ(record(1).substr(0, 10), std::string(10, 'f'));
    EXPECT_EQ(record(2), std::string(512, 'F'));
    EXPECT_EQ(std::string(record(3).c_str()), "###PAD");
    EXPECT_EQ(record(3)[QTAR_OFF_TYPEFLAG], LF_PAD);
    // Block 2: the 600-byte entry in two records, the rest zero.
    EXPECT_EQ(std::string(record(4).c_str()), "db");
    // The size is the reduced count of 600 and not the 700 granted.
    EXPECT_EQ(octal(record(4), QTAR_OFF_SIZE, 12), 600);
    EXPECT_EQ(record(5), std::string(512, 'D'));
    // 600 - 512 = 88 bytes of the second data record belong to the entry. The scenario filled the
    // buffer up to 700, so the bytes after them are left unchecked.
    EXPECT_EQ(record(6).substr(0, 88), std::string(88, 'D'));
    EXPECT_EQ(record(7), std::string(512, '\0'));
    // Checksums of the rewritten headers hold.
    for (int i : {0, 4}) {
        std::string h = record(i);
        const int stored = octal(h, QTAR_OFF_CHKSUM, 8);
        // The checksum is defined over the header with its own field taken as blanks, so the field
        // is blanked before the sum is made.
        for (size_t k = 0; k < 8; k++)
            h[QTAR_OFF_CHKSUM + k] = ' ';
        int sum = 0;
        // Unsigned, so that a byte above 127 adds its value instead of subtracting.
        for (unsigned char c : h)
            sum += c;
        EXPECT_EQ(stored, sum) << i;
    }
}

TEST_F(EngineService, AWildcardTreeIsStrippedToItsStemAndItsPathsNotified)
{
    const std::string d = file + ".d";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // B.TXT has to match *.txt as well, so the match ignores case; other.dat must not match. That
    // makes the count of 3.
    for (const char *f : {"a.txt", "B.TXT", "c.txt", "other.dat"})
        kd_test::write_file(d + "/" + f, "");
    ASSERT_EQ(run("expand"), 0) << output;
    EXPECT_TRUE(said("expand 1")) << output;
    EXPECT_TRUE(said("name " + d + " stemmed 1 count 3")) << output;
    EXPECT_TRUE(said("kept 1 stemmed 0 count 3")) << output;
    EXPECT_TRUE(said("none 0 count 0")) << output;
    EXPECT_NE(output.find("no match for wildcard \"" + d + "/*.none\""), std::string::npos)
        << output;
    EXPECT_TRUE(said("app 0 status 92")) << output;
    // Two expansions succeed with three paths each. The pattern without a match and the
    // application tree post none.
    ASSERT_EQ(paths.size(), 6u);
    for (const auto &p : paths)
        EXPECT_EQ(p.first, "KD__TREEPATH");
    // Paths come sorted by byte value, so the capital B (66) stands before the small a (97).
    EXPECT_EQ(paths[0].second, d + "/B.TXT");
    EXPECT_EQ(paths[1].second, d + "/a.txt");
    EXPECT_EQ(paths[2].second, d + "/c.txt");
}

} // namespace
