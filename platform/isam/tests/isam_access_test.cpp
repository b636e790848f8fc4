// The ISAM access module on real tables in a scratch directory.
#include "platform/isam/isam_access.h"

#include "platform/errors/errors.h"

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr int kRecLen = 128;

keydesc key(int16_t flags, std::initializer_list<keypart> parts)
{
    keydesc k{};
    k.k_flags = flags;
    for (const keypart &p : parts)
        k.k_part[k.k_nparts++] = p;
    return k;
}

// Like the catalog's tables: a unique id, a required key of two parts that
// allows duplicates and asks for compression, an optional uuid-like key.
is_file_desc description()
{
    is_file_desc d{};
    d.min_reclen = kRecLen;
    d.create_reclen = kRecLen;
    d.key_count = 3;
    d.keys[0] = {key(0, {{0, 4, LONGTYPE}}), 0, IS_KEY_REQUIRED};
    d.keys[1] = {key(ISDUPS | COMPRESS, {{4, 32, STRINGTYPE}, {100, 4, LONGTYPE}}), 0, IS_KEY_REQUIRED};
    d.keys[2] = {key(ISDUPS | COMPRESS, {{36, 16, CHARTYPE}}), 0, 0};
    return d;
}

void put_be32(char *p, uint32_t v)
{
    for (int i = 3; i >= 0; --i, v >>= 8)
        p[i] = char(v & 0xff);
}

struct Record {
    char bytes[kRecLen] = {};
    explicit Record(uint32_t id, const char *name = "")
    {
        put_be32(bytes, id);
        std::strncpy(bytes + 4, name, 31);
    }
};

class IsamAccess : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string name = dir / "volumes";
    int err = -1;

    void SetUp() override { EXPECT_EQ(is__init(), 10000); }
    void TearDown() override { is__term(); }

    // Creates the table with the full description and closes it.
    void create()
    {
        is_file_desc d = description();
        int fd;
        ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &err), 1)
            << std::hex << err;
        ASSERT_EQ(is__close(fd, &err), 1);
    }
    // Opens with d and flags; returns the result, leaves the error in err and
    // closes what was opened.
    int try_open(is_file_desc &d, int flags = IS_OPEN_READ)
    {
        int fd = 99;
        int rc = is__open(name.c_str(), &d, flags, &fd, &err);
        if (rc == 1) {
            EXPECT_GE(fd, 0);
            int e;
            EXPECT_EQ(is__close(fd, &e), 1);
        } else {
            EXPECT_EQ(fd, -1) << "a failed open hands out no handle";
        }
        return rc;
    }
};

TEST_F(IsamAccess, RegistersItsErrorTexts)
{
    EXPECT_STREQ(er__get_error(IS_ERR_DUPLICATE), "duplicate record (ZID isam manager)");
    EXPECT_STREQ(er__text_from_code(IS_ERR_END_OF_FILE), "beginning or end of file reached");
    EXPECT_STREQ(er__text_from_code(IS_ERR_TOO_MANY_USERS), "too many file users");
    EXPECT_STREQ(er__text_from_code(IS_ERR_PRIMARY_MISMATCH), "primary key mismatch");
    EXPECT_EQ(er__text_from_code(IS_ERR_INDEX_LOST), nullptr);
    // A second init only counts.
    EXPECT_EQ(is__init(), 10000);
    is__term();
    EXPECT_STREQ(er__text_from_code(IS_ERR_RECORD_SIZE), "incompatible data record size");
}

TEST_F(IsamAccess, MissingTableGivesTheRawNumber)
{
    is_file_desc d = description();
    EXPECT_EQ(try_open(d, IS_OPEN_UPDATE), 0);
    EXPECT_EQ(err, ENOENT);
    // Creating for reading only would leave a table without its other
    // indexes and its unique-id counter: nothing is made.
    EXPECT_EQ(try_open(d, IS_OPEN_READ | IS_OPEN_CREATE), 0);
    EXPECT_EQ(err, IS_ERR_BAD_ARGUMENT);
    EXPECT_FALSE(kd_test::exists(name + ".dat"));
    EXPECT_EQ(try_open(d, IS_OPEN_UPDATE), 0);
    EXPECT_EQ(err, ENOENT);
}

TEST_F(IsamAccess, CreateBuildsEveryKeyAndStartsUniqueIdsAt100)
{
    is_file_desc d = description();
    d.keys[0].key_status |= IS_KEY_ADDED; // statuses are cleared to the required bit
    int fd;
    ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &err), 1)
        << std::hex << err;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(d.reclen, kRecLen);
    EXPECT_EQ(d.key_count, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(d.keys[i].index_number, i + 1);
    EXPECT_EQ(d.keys[0].key_status, IS_KEY_REQUIRED);
    EXPECT_EQ(d.keys[2].key_status, 0);
    long id = 0;
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 100);
    ASSERT_EQ(is__close(fd, &err), 1);
    EXPECT_TRUE(kd_test::exists(name + ".dat"));
    EXPECT_TRUE(kd_test::exists(name + ".idx"));

    is_file_desc again = description();
    EXPECT_EQ(try_open(again), 1) << std::hex << err;
    EXPECT_EQ(again.keys[1].index_number, 2);
    EXPECT_EQ(again.keys[2].index_number, 3);
}

// A gate lets helper processes start a step together: the test holds an
// exclusive lock on the gate file while the helpers get ready, and closes it
// to let them all through.
int closed_gate(const std::string &path)
{
    int gate = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (gate >= 0 && fcntl(gate, F_OFD_SETLK, &fl) != 0) {
        close(gate);
        return -1;
    }
    return gate;
}

// In a helper: reports ready, then waits until the test opens the gate (a
// shared lock on it waits for the test's exclusive one).
bool pass_gate(const char *path)
{
    int gate = open(path, O_RDWR | O_CLOEXEC);
    struct flock fl {
    };
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    kd_test::helper_ready();
    return gate >= 0 && fcntl(gate, F_OFD_SETLKW, &fl) == 0;
}

// Waits for the test to let go of the gate file argv[1] (a shared lock on it
// waits for the test's exclusive one), then opens the table argv[0] with the
// create flag and closes it.
KD_TEST_HELPER(is_create_at_gate)
{
    if (!pass_gate(argv[1])) return 9;
    is__init();
    is_file_desc d = description();
    int fd, e, rc = 0;
    if (is__open(argv[0], &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &e) != 1) {
        printf("is__open failed: %#x\n", e);
        rc = 1;
    } else if (is__close(fd, &e) != 1) {
        rc = 3;
    }
    is__term();
    return rc;
}

// Processes that all open one missing table with the create flag at once
// all get it: the one that builds it, and those that find it built.
TEST_F(IsamAccess, ProcessesCreatingOneTableAtOnceAllOpenIt)
{
    std::string gate_path = dir / "gate";
    int gate = closed_gate(gate_path);
    ASSERT_GE(gate, 0);
    kd_test::HelperProcess creators[6];
    for (kd_test::HelperProcess &c : creators) {
        ASSERT_TRUE(c.start("is_create_at_gate", {name, gate_path}));
        ASSERT_TRUE(c.wait_ready());
    }
    close(gate); // every creator starts now
    for (kd_test::HelperProcess &c : creators) {
        int status = 0;
        ASSERT_TRUE(c.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << status << c.output();
    }
    is_file_desc d = description();
    int fd;
    ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE, &fd, &err), 1) << std::hex << err;
    long id = 0;
    ASSERT_EQ(isuniqueid(fd, &id), 0);
    EXPECT_EQ(id, 100);
    EXPECT_EQ(d.keys[2].index_number, 3);
    is__close(fd, &err);
}

constexpr int kIdRounds = 12;

// Waits at the gate argv[1], then for each round r opens the table
// "argv[0].r" the moment it exists (trying again while it is missing) and
// takes one unique id from it. Fails when an id is below 100.
KD_TEST_HELPER(is_first_ids)
{
    if (!pass_gate(argv[1])) return 9;
    for (int r = 0; r < kIdRounds; ++r) {
        std::string table = std::string(argv[0]) + "." + std::to_string(r);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int fd;
        while ((fd = isopen(table.c_str(), ISINOUT | ISMANULOCK)) < 0 && iserrno == ENOENT &&
               std::chrono::steady_clock::now() < until) {
        }
        long id = 0;
        if (fd < 0 || isuniqueid(fd, &id) != 0) {
            printf("round %d: open or id failed: %d\n", r, iserrno);
            return 2;
        }
        isclose(fd);
        if (id < 100) {
            printf("round %d: id %ld\n", r, id);
            return 1;
        }
    }
    return 0;
}

// Processes that open a table the moment another creates it never take an id
// below the first one creation promises, whichever call comes first.
TEST_F(IsamAccess, OpenersOfATableJustCreatedNeverSeeAnEarlierUniqueId)
{
    std::string gate_path = dir / "gate";
    int gate = closed_gate(gate_path);
    ASSERT_GE(gate, 0);
    kd_test::HelperProcess openers[4];
    for (kd_test::HelperProcess &o : openers) {
        ASSERT_TRUE(o.start("is_first_ids", {name, gate_path}));
        ASSERT_TRUE(o.wait_ready());
    }
    close(gate); // every opener starts now
    for (int r = 0; r < kIdRounds; ++r) {
        std::string table = name + "." + std::to_string(r);
        is_file_desc d = description();
        int fd;
        ASSERT_EQ(is__open(table.c_str(), &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &err), 1)
            << std::hex << err;
        ASSERT_EQ(is__close(fd, &err), 1);
    }
    for (kd_test::HelperProcess &o : openers) {
        int status = 0;
        ASSERT_TRUE(o.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << status << o.output();
    }
}

TEST_F(IsamAccess, DescriptionIsReconciledWithTheTable)
{
    create();

    // An index the description lacks is appended with IS_KEY_ADDED.
    is_file_desc d = description();
    d.key_count = 2;
    ASSERT_EQ(try_open(d), 1) << std::hex << err;
    EXPECT_EQ(d.key_count, 3);
    EXPECT_EQ(d.keys[2].index_number, 3);
    EXPECT_EQ(d.keys[2].key_status, IS_KEY_ADDED);
    EXPECT_EQ(d.keys[2].key.k_part[0].kp_start, 36);
    EXPECT_EQ(d.keys[2].key.k_flags, ISDUPS | COMPRESS);

    // A difference in compression alone opens, with IS_KEY_COMPRESSION.
    d = description();
    d.keys[1].key.k_flags = ISDUPS;
    ASSERT_EQ(try_open(d), 1) << std::hex << err;
    EXPECT_EQ(d.keys[1].key_status, IS_KEY_REQUIRED | IS_KEY_COMPRESSION);

    // An optional key the table lacks stays without an index number.
    d = description();
    d.key_count = 4;
    d.keys[3] = {key(ISDUPS, {{60, 4, LONGTYPE}}), 0, 0};
    ASSERT_EQ(try_open(d), 1);
    EXPECT_EQ(d.keys[3].index_number, 0);

    struct Case {
        const char *what;
        void (*change)(is_file_desc &);
        int flags;
        int err;
    };
    const Case cases[] = {
        {"duplicates flag differs", [](is_file_desc &x) { x.keys[2].key.k_flags = COMPRESS; },
         IS_OPEN_READ, IS_ERR_KEY_FORMAT},
        {"first index is not the first key",
         [](is_file_desc &x) { std::swap(x.keys[0], x.keys[1]); }, IS_OPEN_READ,
         IS_ERR_PRIMARY_MISMATCH},
        {"record shorter than the minimum", [](is_file_desc &x) { x.min_reclen = kRecLen + 1; },
         IS_OPEN_UPDATE, IS_ERR_RECORD_SIZE},
        {"required index missing",
         [](is_file_desc &x) {
             x.key_count = 4;
             x.keys[3] = {key(ISDUPS, {{60, 4, LONGTYPE}}), 0, IS_KEY_REQUIRED};
         },
         IS_OPEN_READ, IS_ERR_MISSING_INDEX},
        {"open flags 2", [](is_file_desc &) {}, 2, IS_ERR_OPEN_FLAGS},
        {"open flags 0", [](is_file_desc &) {}, 0, IS_ERR_OPEN_FLAGS},
        {"create without keys", [](is_file_desc &x) { x.key_count = 0; },
         IS_OPEN_UPDATE | IS_OPEN_CREATE, IS_ERR_ARGUMENTS},
        {"more than 16 keys", [](is_file_desc &x) { x.key_count = 17; }, IS_OPEN_READ,
         IS_ERR_ARGUMENTS},
    };
    for (const Case &c : cases) {
        d = description();
        c.change(d);
        EXPECT_EQ(try_open(d, c.flags), 0) << c.what;
        EXPECT_EQ(err, c.err) << c.what << std::hex << ": " << err;
    }
}

TEST_F(IsamAccess, DescribedLongMatchesMachineLong)
{
    is_file_desc d = description();
    d.key_count = 1;
    d.keys[0].key.k_part[0].kp_type = MLONGTYPE;
    int fd;
    ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &err), 1);
    ASSERT_EQ(is__close(fd, &err), 1);

    d = description();
    d.key_count = 1;
    ASSERT_EQ(try_open(d), 1) << std::hex << err;
    EXPECT_EQ(d.keys[0].index_number, 1);
    EXPECT_EQ(d.keys[0].key.k_part[0].kp_type, MLONGTYPE);
}

TEST_F(IsamAccess, CreateAddsMissingIndexesToAnExistingTable)
{
    is_file_desc d = description();
    d.key_count = 1;
    int fd;
    ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &err), 1);
    ASSERT_EQ(is__close(fd, &err), 1);

    d = description();
    EXPECT_EQ(try_open(d), 0) << "without the create flag a required key is missing";
    EXPECT_EQ(err, IS_ERR_MISSING_INDEX);
    d = description();
    ASSERT_EQ(try_open(d, IS_OPEN_UPDATE | IS_OPEN_CREATE), 1) << std::hex << err;
    EXPECT_EQ(d.keys[1].index_number, 2);
    EXPECT_EQ(d.keys[2].index_number, 3);
}

TEST_F(IsamAccess, BadKeysFailWithTheLibrarysReason)
{
    is_file_desc d = description();
    d.keys[0].key.k_nparts = 0;
    EXPECT_EQ(try_open(d, IS_OPEN_UPDATE | IS_OPEN_CREATE), 0);
    EXPECT_EQ(err, IS_ERR_BAD_KEY);

    d = description();
    d.keys[2].key.k_part[0].kp_start = kRecLen - 4; // beyond the record
    EXPECT_EQ(try_open(d, IS_OPEN_UPDATE | IS_OPEN_CREATE), 0);
    EXPECT_EQ(err, IS_ERR_BAD_KEY);

    is_file_desc none{};
    int fd;
    EXPECT_EQ(is__open(name.c_str(), nullptr, IS_OPEN_READ, &fd, &err), 0);
    EXPECT_EQ(err, IS_ERR_BAD_ARGUMENT);
    EXPECT_EQ(is__open(nullptr, &none, IS_OPEN_READ, &fd, &err), 0);
    EXPECT_EQ(err, IS_ERR_BAD_ARGUMENT);
}

TEST_F(IsamAccess, ReadStartDeleteAndErrorsPassThrough)
{
    is_file_desc d = description();
    int fd;
    ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE | IS_OPEN_CREATE, &fd, &err), 1);
    for (uint32_t id : {100u, 101u, 102u}) {
        Record r(id, "v");
        ASSERT_EQ(iswrite(fd, r.bytes), 0);
    }
    Record dup(101, "w");
    ASSERT_EQ(iswrite(fd, dup.bytes), -1);
    EXPECT_EQ(is__xlate_error(&err), 1);
    EXPECT_EQ(err, IS_ERR_DUPLICATE);
    EXPECT_STREQ(er__get_error(err), "duplicate record (ZID isam manager)");

    // A current-mode start on a file without a current record starts at the first.
    Record r(0);
    ASSERT_EQ(is__start(fd, &d.keys[0].key, 0, r.bytes, ISCURR, &err), 1) << std::hex << err;
    ASSERT_EQ(is__read(fd, r.bytes, ISNEXT, &err), 1);
    EXPECT_EQ(uint8_t(r.bytes[3]), 100);
    ASSERT_EQ(is__read(fd, r.bytes, ISNEXT, &err), 1);
    // With a current record it stays on it.
    ASSERT_EQ(is__start(fd, &d.keys[1].key, 0, r.bytes, ISCURR, &err), 1);
    ASSERT_EQ(is__read(fd, r.bytes, ISCURR, &err), 1);
    EXPECT_EQ(uint8_t(r.bytes[3]), 101);
    ASSERT_EQ(is__start(fd, &d.keys[0].key, 0, r.bytes, ISCURR, &err), 1);

    ASSERT_EQ(is__delcurr(fd, &err), 1);
    EXPECT_EQ(is__delcurr(fd, &err), 0);
    EXPECT_EQ(err, IS_ERR_NO_CURRENT);
    Record gone(101);
    EXPECT_EQ(is__read(fd, gone.bytes, ISEQUAL, &err), 0);
    EXPECT_EQ(err, IS_ERR_NO_RECORD);
    ASSERT_EQ(is__read(fd, r.bytes, ISLAST, &err), 1);
    EXPECT_EQ(is__read(fd, r.bytes, ISNEXT, &err), 0);
    EXPECT_EQ(err, IS_ERR_END_OF_FILE);
    EXPECT_STREQ(er__get_error(err), "beginning or end of file reached (ZID isam manager)");

    ASSERT_EQ(is__close(fd, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(is__close(fd, &err), 0);
    EXPECT_EQ(err, IS_ERR_NOT_OPEN);
}

TEST_F(IsamAccess, TranslationTable)
{
    // The library's numbers in order, and the codes they become.
    const int numbered[] = {EDUPL,    ENOTOPEN, EBADARG,  EBADKEY,  ETOOMANY, EBADFILE,
                            ENOTEXCL, ELOCKED,  EKEXISTS, EPRIMKEY, EENDFILE, ENOREC,
                            ENOCURR,  EFLOCKED, EFNAME,   ENOLOK,   EBADMEM,  EBADCOLL};
    const int codes[] = {IS_ERR_DUPLICATE,     IS_ERR_NOT_OPEN,       IS_ERR_BAD_ARGUMENT,
                         IS_ERR_BAD_KEY,       IS_ERR_TOO_MANY_FILES, IS_ERR_BAD_FORMAT,
                         IS_ERR_NOT_EXCLUSIVE, IS_ERR_LOCKED,         IS_ERR_KEY_EXISTS,
                         IS_ERR_PRIMARY_KEY,   IS_ERR_END_OF_FILE,    IS_ERR_NO_RECORD,
                         IS_ERR_NO_CURRENT,    IS_ERR_FILE_LOCKED,    IS_ERR_NAME_TOO_LONG,
                         IS_ERR_LOCK_FILE,     IS_ERR_NO_MEMORY,      IS_ERR_BAD_COLLATING};
    for (size_t i = 0; i < std::size(numbered); ++i) {
        iserrno = numbered[i];
        EXPECT_EQ(is__xlate_error(&err), 1) << numbered[i];
        EXPECT_EQ(err, codes[i]) << numbered[i];
    }
    const struct {
        int number, code, translated;
    } others[] = {
        {ETOOMANYUSERS, IS_ERR_TOO_MANY_USERS, 1},
        {ECANTREOPEN, IS_ERR_CANNOT_REOPEN, 1},
        {ENOENT, ENOENT, 0},
        {EBADCOLL + 1, EBADCOLL + 1, 0},
        {EDUPL - 1, EDUPL - 1, 0}};
    for (const auto &o : others) {
        iserrno = o.number;
        EXPECT_EQ(is__xlate_error(&err), o.translated) << o.number;
        EXPECT_EQ(err, o.code) << o.number;
    }
}

// Opens the table argv[0] and finds record 100 locked by another.
KD_TEST_HELPER(is_record_100_is_locked)
{
    is__init();
    is_file_desc cd = description();
    int cfd, e, rc = 0;
    if (is__open(argv[0], &cd, IS_OPEN_UPDATE, &cfd, &e) != 1) {
        rc = 1;
    } else {
        Record k(100);
        if (is__read(cfd, k.bytes, ISEQUAL | ISLOCK, &e) != 0)
            rc = 2;
        else if (e != IS_ERR_LOCKED)
            rc = 3;
        if (is__close(cfd, &e) != 1) rc = 4;
    }
    is__term();
    return rc;
}

TEST_F(IsamAccess, RecordLockedByAnotherProcess)
{
    create();
    is_file_desc d = description();
    int fd;
    ASSERT_EQ(is__open(name.c_str(), &d, IS_OPEN_UPDATE, &fd, &err), 1);
    Record r(100, "locked");
    ASSERT_EQ(iswrite(fd, r.bytes), 0);
    ASSERT_EQ(is__read(fd, r.bytes, ISEQUAL | ISLOCK, &err), 1);

    kd_test::HelperResult helper = kd_test::run_helper("is_record_100_is_locked", {name});
    ASSERT_TRUE(helper.finished);
    EXPECT_TRUE(kd_test::exited_with(helper.status, 0)) << helper.status << helper.output;
    EXPECT_EQ(is__close(fd, &err), 1);
}

} // namespace
