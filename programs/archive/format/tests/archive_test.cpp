// The entry codec over kdtar's record buffer on real image files: header
// fields, names, typed entries, reading back, outside readers and damaged
// headers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/devices/devices.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar_records.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Tests write an image into a scratch directory through the codec and its record buffer, then
// judge it in one of three ways: by cutting single records out of the file, by reading it back
// through the codec, or by giving it to an outside program. The codec works on one open buffer and
// on settings shared by the whole process, so an image is closed before it is read, and the
// fixture resets the settings before each test. Cases whose printed output matters, or whose reads
// may end the process, run in a helper process.
constexpr int kFactor = 20;
constexpr int kBlock = kFactor * QTAR_RECORD;

// Writing truncates, so a test may build several images under one name and find nothing of the
// earlier one. The buffer is opened on the handle only after the open has succeeded; -1 means that
// no buffer is open and close_image must not be called.
int open_image(const std::string &path, bool reading)
{
    int err = 0;
    int flags = reading ? O_RDONLY : O_RDWR | O_CREAT | O_TRUNC;
    int handle = wst__open(nullptr, path.c_str(), flags, &err);
    if (handle < 0) return -1;
    qtar_buffer_setup s{};
    s.handle = handle;
    s.display = path.c_str();
    s.reading = reading;
    s.factor = s.write_factor = kFactor;
    qtar__buffer_open(&s);
    return handle;
}

// The order matters: the end-of-archive records go into the buffer first, the flush then sends the
// last block, and the handle is closed only when the buffer no longer needs it. An image opened
// for reading skips the first two steps.
void close_image(int handle, bool writing)
{
    if (writing) {
        qtar__write_eof();
        qtar__flush_block();
    }
    qtar__buffer_close();
    int err = 0;
    wst__close(handle, &err);
}

// The size given here goes into the header, so exactly that many data bytes have to follow it,
// padded to whole records; otherwise a reader looks for the next header in the wrong place.
qtar_entry file_entry(const std::string &path, int32_t size)
{
    qtar_entry e{};
    std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
    e.mode = 0644;
    e.size = size;
    e.mtime = 1700000000;
    e.normal_file = 1;
    return e;
}

// Writes a header of the given type and its data records.
void put_entry(const std::string &path, char type, const std::string &data,
               const char *linkname = nullptr)
{
    qtar_entry e = file_entry(path, static_cast<int32_t>(data.size()));
    if (type == LF_DIR) e.mode = 0755;
    char *r = qtar__start_header(&e, e.path, nullptr);
    ASSERT_NE(r, nullptr);
    // Type and link name have to be in the record before qtar__finish_header completes it, since a
    // later change would no longer match the stored checksum.
    r[QTAR_OFF_TYPEFLAG] = type;
    if (linkname) std::memcpy(r + QTAR_OFF_LINKNAME, linkname, std::strlen(linkname));
    qtar__finish_header(&e, r);
    // One record per turn: 700 bytes take two, the first with 512 bytes and the second with the
    // remaining 188. Empty data takes none, so the next header follows directly.
    for (size_t at = 0; at < data.size(); at += QTAR_RECORD) {
        char *d = qtar__next_record();
        ASSERT_NE(d, nullptr);
        // Clearing first leaves zeros behind a short last piece instead of whatever the buffer
        // held before.
        std::memset(d, 0, QTAR_RECORD);
        std::memcpy(d, data.data() + at, std::min<size_t>(QTAR_RECORD, data.size() - at));
        // The buffer is told the last byte used, not the first free one, hence the - 1.
        qtar__use_records(d + QTAR_RECORD - 1);
    }
}

// The index counts every 512-byte record from 0, data and name records included, not entries.
std::string record_at(const std::string &image, int index)
{
    return image.substr(static_cast<size_t>(index) * QTAR_RECORD, QTAR_RECORD);
}

// A field filled to its last byte has no terminator; find then gives npos and the whole width is
// kept.
std::string field(const std::string &record, int offset, int width)
{
    std::string f = record.substr(static_cast<size_t>(offset), static_cast<size_t>(width));
    return f.substr(0, f.find('\0'));
}

class Codec : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvu__init();
        ASSERT_GT(wst__init(), 0);
        // The counter numbers the name records for the whole process. Without this reset the names
        // expected below, such as ###NAME-0, would depend on which tests ran before.
        qtar__set_long_name_counter(0);
        qtar__codec_settings_reset();
        image = dir / "image.tar";
    }
    void TearDown() override
    {
        wst__term();
        cvu__term();
    }

    // Reads every header of the image back: paths, or "<bad>"/"<eof>".
    std::vector<std::string> read_back()
    {
        int h = open_image(image, true);
        std::vector<std::string> paths;
        for (;;) {
            char *r = nullptr;
            qtar_entry e{};
            int got = qtar__read_header(&r, &e);
            // Input that stops without end records adds no marker, so a list lacking "<eof>" tells
            // a cut image from one properly ended.
            if (got == QTAR_HEADER_NONE) break;
            if (got != QTAR_HEADER_OK) {
                paths.push_back(got == QTAR_HEADER_EOF ? "<eof>" : "<bad>");
                break;
            }
            // A long path appears here once and whole: qtar__read_header takes in the name record
            // itself and hands out only the entry it belongs to.
            paths.push_back(e.path);
            // The header must be marked used before its data is fetched, or the data read would
            // begin with the header itself.
            qtar__use_records(r + QTAR_RECORD - 1);
            // The content is not compared; reading it moves the buffer on to the next header, and
            // the returned memory is the caller's to free.
            if (e.size) mm__free("test", qtar__read_from_archive(e.size, nullptr));
        }
        close_image(h, false);
        return paths;
    }

    kd_test::ScratchDir dir;
    std::string image;
};

TEST_F(Codec, ChecksumOfAClearedHeaderHoldingOnlyTheNameA)
{
    // The checksum field counts as eight spaces: 8 * 32 = 256, plus 97 for 'a', is 353, or 541 in
    // octal.
    char record[QTAR_RECORD] = {'a'};
    qtar__set_checksum(record);
    // The explicit length makes the comparison cover all eight bytes, the closing space included.
    EXPECT_EQ(std::string(record + QTAR_OFF_CHKSUM, 8), std::string("0000541 ", 8));
}

TEST_F(Codec, NamesSplitIntoPrefixOrGoThroughANameRecordAndReadBackWhole)
{
    // Each length picks one way of storing a name. 100 bytes just fit the name field; 50 + 1 + 50
    // = 101 do not, but can be cut at the slash, which is then stored in neither field. In
    // slash_end the cut is at the inner slash and the final one stays with the name. The 300-byte
    // names have no slash to cut at and need a name record.
    const std::string exact(100, 'n');
    const std::string split = std::string(50, 'p') + "/" + std::string(50, 'n');
    const std::string slash_end = std::string(40, 'p') + "/" + std::string(70, 'n') + "/";
    const std::string long1(300, 'x'), long2(300, 'y');
    int h = open_image(image, false);
    ASSERT_GE(h, 0);
    // The first three entries take one record each, numbers 0 to 2. Each long one takes three, so
    // they start at records 3 and 6.
    for (const std::string *p : {&exact, &split, &slash_end, &long1, &long2})
        put_entry(*p, LF_NORMAL, "");
    close_image(h, true);

    std::string img = kd_test::read_file(image);
    std::string r0 = record_at(img, 0);
    EXPECT_EQ(r0.substr(0, 100), exact) << "a 100-byte name fills its field";
    std::string r1 = record_at(img, 1);
    EXPECT_EQ(field(r1, QTAR_OFF_PREFIX, 155), std::string(50, 'p'));
    EXPECT_EQ(field(r1, QTAR_OFF_NAME, 100), std::string(50, 'n'));
    std::string r2 = record_at(img, 2);
    EXPECT_EQ(field(r2, QTAR_OFF_PREFIX, 155), std::string(40, 'p'));
    EXPECT_EQ(field(r2, QTAR_OFF_NAME, 100), std::string(70, 'n') + "/");

    // The first long path: its name record (header, one data record), then
    // its own header under the placeholder; the second takes number 1.
    std::string nr = record_at(img, 3);
    EXPECT_EQ(field(nr, QTAR_OFF_NAME, 100), "###NAME-0");
    EXPECT_EQ(nr[QTAR_OFF_TYPEFLAG], LF_NAMEREC);
    EXPECT_EQ(cvu__from_oct_proc(12, nr.data() + QTAR_OFF_SIZE), 300);
    EXPECT_EQ(record_at(img, 4).substr(0, 300), long1);
    EXPECT_EQ(field(record_at(img, 5), QTAR_OFF_NAME, 100), "###LONG-NAME-0");
    EXPECT_EQ(field(record_at(img, 6), QTAR_OFF_NAME, 100), "###NAME-1");
    EXPECT_EQ(field(record_at(img, 8), QTAR_OFF_NAME, 100), "###LONG-NAME-1");

    EXPECT_EQ(read_back(),
              (std::vector<std::string>{exact, split, slash_end, long1, long2, "<eof>"}));
}

TEST_F(Codec, OldFormatAndUnknownIdsDecode)
{
    qtar__codec_settings()->old_format = 1;
    int h = open_image(image, false);
    qtar_entry e = file_entry("old", 0);
    e.source = &e; // ids stay the entry's own
    // Seven octal digits end at 2097151, so this uid cannot be stored and has to come back as the
    // unknown id, while gid 12 survives.
    e.uid = 3000000;
    e.gid = 12;
    char *r = qtar__start_header(&e, e.path, nullptr);
    qtar__finish_header(&e, r);
    close_image(h, true);

    std::string rec = record_at(kd_test::read_file(image), 0);
    // An old-format header has a zero type byte and nothing in the eight bytes of magic and
    // version, which is how the decoder tells it from ustar.
    EXPECT_EQ(rec[QTAR_OFF_TYPEFLAG], 0);
    EXPECT_EQ(rec.substr(QTAR_OFF_MAGIC, 8), std::string(8, '\0'));
    qtar_entry d{};
    // Starting at -1 shows that the 0 expected below was set by the decoder.
    int is_ustar = -1;
    qtar__decode_header(rec.data(), &d, &is_ustar, 0);
    EXPECT_EQ(is_ustar, 0);
    EXPECT_EQ(d.uid, uint32_t(QTAR_ID_UNKNOWN));
    EXPECT_EQ(d.gid, 12u);
    EXPECT_EQ(d.mode, 0644);
}

TEST_F(Codec, MultipartPayloadCarriesTheSixtyFourBitSize)
{
    int h = open_image(image, false);
    qtar_entry e = file_entry("big", 0);
    // 5 << 30 is 0x140000000, more than 32 bits hold: the high word is 1 and the low word
    // 0x40000000.
    uint64_t part = 5ull << 30;
    ASSERT_TRUE(qtar__write_typed_record(&part, sizeof part, "big", LF_MULTIPART, &e, 0));
    close_image(h, true);
    std::string img = kd_test::read_file(image);
    EXPECT_EQ(record_at(img, 0)[QTAR_OFF_TYPEFLAG], LF_MULTIPART);
    // The header counts the 12 payload bytes, not the 0 of the entry or the 8 of the part size
    // passed in.
    EXPECT_EQ(cvu__from_oct_proc(12, record_at(img, 0).data() + QTAR_OFF_SIZE), 12);
    // Two big-endian words, 00 00 00 01 and 40 00 00 00, then 1 for a normal file and three zero
    // bytes.
    EXPECT_EQ(record_at(img, 1).substr(0, 12), std::string("\0\0\0\x01\x40\0\0\0\x01\0\0\0", 12));
}

TEST_F(Codec, ZeroRecordIsTheEndAndAFlippedByteABadHeader)
{
    int h = open_image(image, false);
    put_entry("f", LF_NORMAL, "data");
    close_image(h, true);
    std::string img = kd_test::read_file(image);
    EXPECT_EQ(read_back(), (std::vector<std::string>{"f", "<eof>"}));
    // Byte 10 lies in the name field behind "f" and is zero. Setting it to 1 makes the byte sum
    // one higher than the stored checksum.
    img[10] ^= 0x01;
    kd_test::write_file(image, img);
    EXPECT_EQ(read_back(), (std::vector<std::string>{"<bad>"}));
}

TEST_F(Codec, NameRecordsThatCannotBeAPathAreBadHeaders)
{
    // Either size announces data behind the header that the image will not contain.
    for (int32_t size : {1024, 300}) {
        int h = open_image(image, false);
        // The header is built by hand because put_entry would also write the data, and close_image
        // is avoided below because it would add end records.
        char *r = qtar__next_record();
        std::memset(r, 0, QTAR_RECORD);
        std::strcpy(r, "###NAME-0");
        cvu__to_oct_proc(static_cast<uint32_t>(size), 12, r + QTAR_OFF_SIZE);
        r[QTAR_OFF_TYPEFLAG] = LF_NAMEREC;
        qtar__set_checksum(r);
        qtar__use_records(r + QTAR_RECORD - 1);
        qtar__flush_block(); // the name record's data never comes
        qtar__buffer_close();
        int err = 0;
        wst__close(h, &err);
        std::string img = kd_test::read_file(image);
        // Only the header record is kept, so whatever else the flush wrote cannot pass for the
        // name's data.
        kd_test::write_file(image, img.substr(0, QTAR_RECORD));
        EXPECT_EQ(read_back(), (std::vector<std::string>{"<bad>"})) << size;
    }
}

KD_TEST_HELPER(list_big_uid)
{
    cvu__init();
    wst__init();
    std::string path = argv[argc - 1];
    int h = open_image(path, false);
    // Listing is switched on so that the warning and the entry line reach standard output, where
    // the parent test looks for them.
    qtar__codec_settings()->verbosity = 2;
    qtar__codec_settings()->index_open = 1;
    qtar__codec_settings()->stat_names = 1;
    qtar_entry e = file_entry("owned", 0);
    e.source = &e;
    e.uid = 3000000;
    char *r = qtar__start_header(&e, e.path, nullptr);
    qtar__finish_header(&e, r);
    close_image(h, true);
    std::fflush(stdout);
    return 0;
}

TEST_F(Codec, IdsAboveSevenOctalDigitsAreWrittenUnknownAndListed)
{
    auto res = kd_test::run_helper("list_big_uid", {image});
    ASSERT_TRUE(res.finished);
    // 2097151 is 8^7 - 1, the largest value of seven octal digits.
    EXPECT_NE(res.output.find("uid exceeds maximum value of 2097151 for owned."), std::string::npos)
        << res.output;
    // The listing shows "?" for the unknown uid, and 0 for the gid, which file_entry left at zero.
    EXPECT_NE(res.output.find("-rw-r--r--   ?/0"), std::string::npos) << res.output;
    std::string rec = record_at(kd_test::read_file(image), 0);
    EXPECT_EQ(cvu__from_oct_proc(8, rec.data() + QTAR_OFF_UID), QTAR_ID_UNKNOWN);
}

TEST_F(Codec, OutsideReadersListTheImage)
{
    int h = open_image(image, false);
    put_entry("dir/", LF_DIR, "");
    put_entry("dir/file", LF_NORMAL, std::string(700, 'z'));
    put_entry("dir/link", LF_SYMLINK, "", "file");
    // With a null entry the typed writer makes up a temporary one, and the data length becomes the
    // header's size. The two calls with length 0 write a header alone.
    ASSERT_TRUE(qtar__write_typed_record("label", 5, "###LABEL", LF_LABEL, nullptr, 0));
    ASSERT_TRUE(qtar__write_typed_record("v1", 2, "###VERSION-STAMP", LF_VERSION, nullptr, 0));
    ASSERT_TRUE(qtar__write_typed_record(nullptr, 0, "###FS-NAMETYPE-1", LF_NAMETYPE, nullptr, 0));
    ASSERT_TRUE(qtar__write_typed_record("", 0, "###PAD", LF_PAD, nullptr, 0));
    close_image(h, true);

    auto tar = kd_test::run_program("/usr/bin/tar", {"-tvf", image});
    EXPECT_EQ(tar.status, 0) << tar.output;
    EXPECT_NE(tar.output.find("dir/file"), std::string::npos) << tar.output;
    EXPECT_NE(tar.output.find("dir/link -> file"), std::string::npos) << tar.output;
    auto py = kd_test::run_program(
        "/usr/bin/python3",
        {"-c", "import sys,tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name, m.size)",
         image});
    EXPECT_EQ(py.status, 0) << py.output;
    EXPECT_NE(py.output.find("dir/file 700"), std::string::npos) << py.output;
    // An outside reader sees the label as a member of 5 bytes, so it steps over the label's data
    // correctly.
    EXPECT_NE(py.output.find("###LABEL 5"), std::string::npos) << py.output;
}

TEST_F(Codec, ReadsWhatAnOutsideWriterWrote)
{
    // The paths are 60, 121 and 212 bytes long, so the last two fit only when split: deep becomes
    // a prefix of 121 bytes and a name of 90.
    const std::string top(60, 'p'), sub = top + "/" + std::string(60, 'q');
    const std::string deep = sub + "/" + std::string(90, 'f');
    ASSERT_EQ(mkdir((dir / top).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
    kd_test::write_file(dir / deep, "hello");
    kd_test::write_file(dir / "short", "x");
    auto tar = kd_test::run_program(
        "/usr/bin/tar", {"--format=ustar", "-C", dir.path(), "-cf", image, "short", top});
    ASSERT_EQ(tar.status, 0) << tar.output;
    // Directories come back with the trailing slash that tar stores for them, each ahead of what
    // it contains.
    EXPECT_EQ(read_back(),
              (std::vector<std::string>{"short", top + "/", sub + "/", deep, "<eof>"}));
}

TEST_F(Codec, DamagedHeadersNeverReadPastTheImage)
{
    int h = open_image(image, false);
    // Both paths need a name record: the second has a slash, but the 110 bytes behind it exceed
    // the name field.
    put_entry(std::string(300, 'L'), LF_NORMAL, "abc");
    put_entry("p/" + std::string(110, 'q'), LF_NORMAL, std::string(600, 'r'));
    close_image(h, true);
    const std::string good = kd_test::read_file(image);
    constexpr int kRounds = 120;
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 rng(62);
    std::vector<std::string> images;
    for (int round = 0; round < kRounds; ++round) {
        std::string img = good;
        for (int flips = 0; flips < 4; ++flips) {
            // The first six records are the first path's name record with its data, that entry's
            // own header and data, and the second path's name record with its data.
            size_t at = rng() % (6 * QTAR_RECORD);
            img[at] = static_cast<char>(rng());
        }
        // Keep the mutated record's checksum right half the time, so the
        // decoder meets the bad fields rather than a bad checksum.
        if (round % 2) {
            // All six records get a checksum, data records too, so in these rounds bytes inside
            // the long names change as well.
            for (int rec = 0; rec < 6; ++rec)
                qtar__set_checksum(img.data() + rec * QTAR_RECORD);
        }
        images.push_back(dir / ("damaged." + std::to_string(round)));
        kd_test::write_file(images.back(), img);
    }
    // One helper reads every image, each in a process forked for it (a
    // fatal read ends that process): starting a sanitized helper per image
    // costs a second of CPU each.
    auto res = kd_test::run_helper("read_each", images);
    // A round that hangs is the last one named.
    ASSERT_TRUE(res.finished) << res.output;
    ASSERT_TRUE(WIFEXITED(res.status)) << res.output;
    for (int round = 0; round < kRounds; ++round) {
        // The text after the number keeps round 1 from matching the line of round 11.
        const std::string mark = "round " + std::to_string(round) + " ended: ";
        const size_t at = res.output.find(mark);
        ASSERT_NE(at, std::string::npos) << round << res.output;
        int code = -1;
        const std::string how = res.output.substr(at + mark.size(), 16);
        // A child killed by a signal prints "signal N" instead, so the scan fails and the message
        // shows which one.
        ASSERT_EQ(std::sscanf(how.c_str(), "exit %d", &code), 1)
            << round << ": " << how << res.output;
        // Two endings are accepted: the reader ran to its end, or the codec itself ended the
        // process because the data is no archive.
        EXPECT_TRUE(code == 0 || code == QTAR_STATUS_NOT_TAR) << round << res.output;
    }
}

// Reads an image as kdtar lists it; ends with the codec's status when the
// image is not one.
int read_all(const char *path)
{
    cvu__init();
    wst__init();
    int h = open_image(path, true);
    qtar__codec_settings()->verbosity = 3;
    for (;;) {
        char *r = nullptr;
        qtar_entry e{};
        int got = qtar__read_header(&r, &e);
        if (got != QTAR_HEADER_OK) break;
        int is_ustar = 0;
        qtar__decode_header(r, &e, &is_ustar, 0);
        qtar__list_entry(r, 1, &e, e.size, nullptr);
        qtar__use_records(r + QTAR_RECORD - 1);
        // A damaged size may promise far more than the image holds, so the walk also stops when no
        // record is left; the next header read then ends the outer loop.
        for (int64_t left = e.size; left > 0; left -= QTAR_RECORD) {
            char *d = qtar__next_record();
            if (!d) break;
            qtar__use_records(d + QTAR_RECORD - 1);
        }
    }
    close_image(h, false);
    std::fflush(stdout);
    return 0;
}

KD_TEST_HELPER(read_each)
{
    for (int i = 0; i < argc; ++i) {
        std::printf("round %d\n", i);
        // Flushed before the fork, or the child would inherit the buffered text and print it
        // again; it also names the round when the child hangs.
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) return 1;
        if (pid == 0) {
            // _exit spares each round the exit-time leak scan and teardown
            // of the whole test program (a third of a second each under the
            // sanitizers); a bad read is still caught where it happens.
            int code = read_all(argv[i]);
            // _exit does not flush stdio, so the child's listing would be lost without this.
            std::fflush(stdout);
            _exit(code);
        }
        int status = 0;
        // A signal may interrupt the wait; only other errors give up.
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) return 1;
        if (WIFEXITED(status))
            std::printf("round %d ended: exit %d\n", i, WEXITSTATUS(status));
        else
            std::printf("round %d ended: signal %d\n", i, WTERMSIG(status));
        std::fflush(stdout);
    }
    return 0;
}

} // namespace
