// Markers, database names and their index levels, the managers' start-up,
// owner names, and the compression test of database files.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/memory/memory.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/datasources/ntfs.h"

namespace
{

// The callbacks below append message text and index records here, and the fixture empties both
// before each test. A test that makes several sequences clears g_index_ntdb between them, so its
// expected list covers one sequence.
std::string g_output_ntdb;
std::vector<std::string> g_index_ntdb;

// Messages longer than 1023 characters are cut. The text is added to what is there, so tests look
// for a part of it and not for the whole.
void capture_ntdb(int, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_output_ntdb += text;
}

int active_ntdb()
{
    return 1;
}
// The type is put in front of the text, so an owner record of type 'u' with "0,root" reads
// "u0,root".
void write_record_ntdb(int type, const char *text)
{
    g_index_ntdb.push_back(std::string(1, static_cast<char>(type)) + text);
}
// The whole name goes in as a single level and 1 is returned, so one pop is enough to leave it,
// whatever commas the name contains.
int enter_database_ntdb(const char *name)
{
    g_index_ntdb.push_back(std::string("+") + name);
    return 1;
}
void pop_ntdb()
{
    g_index_ntdb.push_back("-");
}

// Filled by position, like the structure it initialises. The last two slots are null, as these
// tests supply no callback for them.
const ntops_host kNtdbHost = {active_ntdb, write_record_ntdb, enter_database_ntdb,
                              pop_ntdb,    nullptr,           nullptr};

// Sets up the name table, the message capture and the host, and returns the library to its
// unstarted state. The tests depend on that reset, because open levels and first-name flags live
// in the library and not in the fixture.
class Ntdb : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qdbs__init();
        cvtermio_set_vprintf_func(capture_ntdb);
        ntops__set_host(&kNtdbHost);
        // Each test reads what it wrote, not what the tests before it did,
        // and finds the library as a new process has it.
        kd::ntdb::reset_state();
        g_output_ntdb.clear();
        g_index_ntdb.clear();
    }
    void TearDown() override
    {
        ntops__set_host(nullptr);
        cvtermio_set_vprintf_func(nullptr);
        qdbs__term();
    }
};

TEST_F(Ntdb, NameTypes)
{
    // Markers are compared with case, so "###mscsfiles" has no type, and the Exchange marker is
    // not one of this group. A rest after the database, as in
    // "database,RemovableStorageManager,x", does not change the type; refusing such a name is left
    // to the index routines.
    const struct {
        const char *name;
        int type;
    } cases[] = {
        {"###MSADDATA", NTDB_MARKER_DIRECTORY},  {"###MSADEND", NTDB_MARKER_DIRECTORY},
        {"###MSCCEND", NTDB_MARKER_CLUSTER},     {"###MSCSFILES", NTDB_MARKER_CERTIFICATES},
        {"###MSCSLOGS", NTDB_MARKER_CERTIFICATES}, {"###MSSMDATA", NTDB_MARKER_REMOVABLE},
        {"###mscsfiles", NTDB_MARKER_NONE},      {"###FOO", NTDB_MARKER_NONE},
        {"###MSEXDATA", NTDB_MARKER_NONE},       {"database,ActiveDirectory", NTDB_MARKER_DIRECTORY},
        {"database,CertificateServer", NTDB_MARKER_CERTIFICATES},
        {"database,ClusterConfiguration", NTDB_MARKER_CLUSTER},
        {"database,RemovableStorageManager,x", NTDB_MARKER_REMOVABLE},
        {"database,Other", NTDB_MARKER_NONE},    {"/etc/passwd", NTDB_MARKER_NONE},
    };
    for (const auto &c : cases) EXPECT_EQ(ntdb__name_type(c.name), c.type) << c.name;
}

TEST_F(Ntdb, DataMarkersOfCertificateServices)
{
    for (const char *name : {"###MSCSDATA", "###MSCSLOGS", "###MSCSFILES"}) {
        // Reset for each marker, so the 1 below comes from this call and not from the marker
        // before.
        int is_data = 0;
        EXPECT_EQ(ntcs__index_name(name, &is_data, 1), 0);
        EXPECT_EQ(is_data, 1) << name;
    }
    // These markers flag data but are not levels, so the index stays as it was.
    EXPECT_TRUE(g_index_ntdb.empty());
}

TEST_F(Ntdb, ADatabaseNameOpensItsLevelOnceAndTheEndMarkerClosesIt)
{
    // A database name returns 1 both times, but the level is written for the first call only. The
    // return value thus speaks of the name, not of a new record.
    EXPECT_EQ(ntdb__index_name("database,ActiveDirectory"), 1);
    EXPECT_EQ(ntdb__index_name("database,ActiveDirectory"), 1);
    EXPECT_EQ(ntdb__index_name("###MSADDATA"), 0);
    EXPECT_EQ(g_index_ntdb, std::vector<std::string>{"+database,ActiveDirectory"});
    // End markers return 0 like the data marker, although this one writes a record: it closes the
    // level opened above.
    EXPECT_EQ(ntdb__index_name("###MSADEND"), 0);
    EXPECT_EQ(g_index_ntdb.back(), "-");

    g_index_ntdb.clear();
    EXPECT_EQ(ntdb__index_name("database,ClusterConfiguration"), 1);
    EXPECT_EQ(ntdb__index_name("###MSCCDATA"), 0);
    EXPECT_EQ(ntdb__index_name("###MSCCEND"), 0);
    // The level is already closed, so a repeated end marker must not pop again, or the host would
    // leave a level that it never entered here.
    EXPECT_EQ(ntdb__index_name("###MSCCEND"), 0);
    EXPECT_EQ(g_index_ntdb, (std::vector<std::string>{"+database,ClusterConfiguration", "-"}));

    // The abort path closes what is open.
    g_index_ntdb.clear();
    int is_data = 0;
    EXPECT_EQ(ntsm__index_name("database,RemovableStorageManager", &is_data, 1), 1);
    // The abort name closes the open level without an end marker having come, and returns 0.
    EXPECT_EQ(ntsm__index_name(NTDB_BLOWUP, &is_data, 1), 0);
    EXPECT_EQ(g_index_ntdb, (std::vector<std::string>{"+database,RemovableStorageManager", "-"}));
}

TEST_F(Ntdb, ADatabaseNameWithARestIsRefused)
{
    // Starts at 1 to show that the refusal clears it. The return value is 1, the same as for an
    // accepted database name, so a caller has to look at the flag.
    int is_data = 1;
    EXPECT_EQ(ntad__index_name("database,ActiveDirectory,x", &is_data, 1), 1);
    EXPECT_EQ(is_data, 0);
    EXPECT_NE(g_output_ntdb.find("database name \"database,ActiveDirectory,x\" unrecognized"),
              std::string::npos)
        << g_output_ntdb;
    // A refused name must not leave a level behind, since no end marker would be expected for it.
    EXPECT_TRUE(g_index_ntdb.empty());
}

TEST_F(Ntdb, ClassificationCountsTheFirstDataNameOfASection)
{
    int is_data = 0;
    // The first data name of a section returns 1. Later names of that section return 0 but still
    // set is_data, so adding up the results counts sections and not names.
    EXPECT_EQ(ntdb__classify_name("database,CertificateServer", &is_data), 1);
    EXPECT_EQ(is_data, 1);
    EXPECT_EQ(ntdb__classify_name("database,CertificateServer", &is_data), 0);
    EXPECT_EQ(ntdb__classify_name("###MSCSLOGS", &is_data), 0);
    EXPECT_EQ(is_data, 1);
    // Certificate services start again after their end marker; the
    // directory keeps its flag for the process.
    EXPECT_EQ(ntdb__classify_name("###MSCSEND", &is_data), 0);
    EXPECT_EQ(ntdb__classify_name("database,CertificateServer", &is_data), 1);
    // The two sections keep separate flags: certificate services having been counted does not stop
    // the directory from being counted.
    EXPECT_EQ(ntdb__classify_name("database,ActiveDirectory", &is_data), 1);
    EXPECT_EQ(ntdb__classify_name("###MSADEND", &is_data), 0);
    // The end marker did not clear the flag, so the same name now gives 0. Another test can see
    // the 1 again only because SetUp resets the library.
    EXPECT_EQ(ntdb__classify_name("database,ActiveDirectory", &is_data), 0);
    // Classification answers about names and writes no index records, unlike the index routines.
    EXPECT_TRUE(g_index_ntdb.empty());

    // The codec's table gets the same answers.
    qtar_db_names names{};
    ntdb__fill_db_names(&names);
    int in_section = 0;
    // Asking for the type does not use up the section's first name, so the next call still returns
    // 1.
    EXPECT_EQ(names.ntdb_name_type("###MSSMDATA"), NTDB_MARKER_REMOVABLE);
    EXPECT_EQ(names.ntdb_index_name("database,RemovableStorageManager", &in_section, 0), 1);
    EXPECT_EQ(in_section, 1);
    // An unknown marker gives 0, so it is not counted as a section.
    EXPECT_EQ(names.ntdb_index_name("###FOO", &in_section, 0), 0);
}

std::vector<std::string> g_started;

// A start routine is a plain function that receives just an error pointer, so its position in the
// table has to be part of its type. Each instance notes its name; number 3 fails with a registry
// code and the others succeed.
template <int I> int recorded(int *err)
{
    g_started.push_back(kd::ntdb::managers()[I].name);
    *err = I == 3 ? NTRG_ERR_INTERNAL : 0;
    return I == 3 ? 0 : 1;
}

TEST_F(Ntdb, ManagersStartOnceInOrderAndAFailureIsReported)
{
    // This is the library's own table and not a copy, so the changes below affect the whole
    // process until they are undone.
    kd::ntdb::Manager *m = kd::ntdb::managers();
    // The real managers, unstarted, for the tests after this one.
    struct Restore {
        kd::ntdb::Manager *m;
        // Member order matters: m comes first, so it is already set when the copy of the table is
        // taken from it.
        std::vector<kd::ntdb::Manager> saved{m, m + kd::ntdb::kManagers};
        // A destructor puts the table back even when an assertion leaves the test early.
        ~Restore() { std::copy(saved.begin(), saved.end(), m); }
    } restore{m};
    for (int i = 0; i < kd::ntdb::kManagers; ++i)
        m[i].uses = 0;
    g_started.clear();
    // Written out one by one because a template argument must be a constant, which a loop variable
    // is not.
    m[0].start = recorded<0>;
    m[1].start = recorded<1>;
    m[2].start = recorded<2>;
    m[3].start = recorded<3>;
    m[4].start = recorded<4>;
    m[5].start = recorded<5>;
    m[6].start = recorded<6>;
    m[7].start = recorded<7>;
    // Gives the error codes their texts. The message checked at the end contains the text of the
    // registry code, so this comes before the managers start.
    ntops__register_errors();
    // The result is 1 because a manager failed. The failure of the fourth does not stop the four
    // after it, as the list of names below shows.
    EXPECT_EQ(ntdb__init_managers(), 1);
    // The second call starts nothing and returns 0. The manager that failed is not tried again, so
    // its name appears once in the list.
    EXPECT_EQ(ntdb__init_managers(), 0);
    EXPECT_EQ(g_started, (std::vector<std::string>{"event log", "exchange database",
                                                   "exchange 2000 database", "registry",
                                                   "active directory", "certificate server",
                                                   "cluster configuration",
                                                   "removable storage manager"}));
    EXPECT_NE(g_output_ntdb.find(
                  "warning: problem reported by NT registry manager: NTREG Internal Error"),
              std::string::npos)
        << g_output_ntdb;
}

TEST_F(Ntdb, TheRealManagersGiveTheServerPrefix)
{
    // With the real start routines no manager reports a failure.
    EXPECT_EQ(ntdb__init_managers(), 0);
    std::string prefix = ntdb__server_prefix();
    // Two backslashes in front and one behind make three characters, so a longer prefix has at
    // least one character of server name between them.
    ASSERT_GT(prefix.size(), 3u);
    EXPECT_EQ(prefix.substr(0, 2), "\\\\");
    EXPECT_EQ(prefix.back(), '\\');
}

TEST_F(Ntdb, SkipCompress)
{
    // Makes a zeroed block with the word stored low byte first at the given offset, whatever the
    // byte order of the machine.
    auto block = [](int size, int at, uint32_t word) {
        std::vector<unsigned char> b(static_cast<size_t>(size), 0);
        for (int i = 0; i < 4; ++i) b[static_cast<size_t>(at + i)] = static_cast<unsigned char>(word >> (8 * i));
        return b;
    };
    // The word at offset 28 ends at byte 32, yet 43 bytes are refused and 44 accepted, so the
    // whole header must be present and not just the word. At offset 12 the limit is 20 bytes in
    // the same way. A word that differs by one is refused, and so is the last row, whose four
    // bytes lack the fifth that the next check adds.
    const struct {
        int size, at;
        uint32_t word;
        int want;
    } cases[] = {
        {44, 28, 0x7a7b7c7d, 1}, {43, 28, 0x7a7b7c7d, 0}, {44, 28, 0x6a6b6c6d, 1},
        {20, 12, 0x5a5b5c5d, 1}, {19, 12, 0x5a5b5c5d, 0}, {20, 12, 0x6a6b6c6d, 1},
        {44, 28, 0x7a7b7c7e, 0}, {512, 12, 0x78695643, 0},
    };
    for (const auto &c : cases) {
        auto b = block(c.size, c.at, c.word);
        EXPECT_EQ(qtar__skip_compress(b.data(), c.size), c.want) << c.size << " " << c.at;
    }
    // This system's own database files.
    std::vector<unsigned char> index(512, 0);
    // Five characters are copied without a terminator. With the fifth in place the same offset as
    // in the last row is now recognised.
    std::memcpy(index.data() + 12, "CVixf", 5);
    EXPECT_EQ(qtar__skip_compress(index.data(), 512), 1);
    std::vector<unsigned char> old_index(512, 0);
    // The same text is also accepted four bytes earlier, at offset 8.
    std::memcpy(old_index.data() + 8, "CVixf", 5);
    EXPECT_EQ(qtar__skip_compress(old_index.data(), 512), 1);
    // Here the word stands at the very start of the block and the byte after it is set to 1.
    std::vector<unsigned char> table = block(2048, 0, 0x4b494454);
    table[4] = 1;
    EXPECT_EQ(qtar__skip_compress(table.data(), 2048), 1);
}

TEST_F(Ntdb, OwnerNamesReachTheIndexOnce)
{
    nt_entry e;
    ntops__init(&e);
    e.uid = 0;
    e.gid = 0;
    char u[QTAR_LEN_OWNER], g[QTAR_LEN_OWNER];
    // Without a record, the names are looked up from the ids of the entry.
    qtar__index_owner_names(&e, nullptr, u, g, 1);
    EXPECT_STREQ(u, "root");
    EXPECT_STREQ(g, "root");
    // The second call gives the same names but adds no records: an id that was written once is
    // remembered.
    qtar__index_owner_names(&e, nullptr, u, g, 1);
    EXPECT_EQ(g_index_ntdb, (std::vector<std::string>{"u0,root", "g0,root"}));

    // A record's names are used as they stand.
    nt_attr_record r{};
    r.uid = 4000;
    r.gid = 4001;
    std::strcpy(r.owner, "alice");
    std::strcpy(r.group, "staff");
    // The flags mark both names as known, so they are used without asking the system, and the ids
    // 4000 and 4001 need no account here.
    r.record_flags = NTFS_REC_OWNER_KNOWN | NTFS_REC_GROUP_KNOWN;
    qtar__index_owner_names(nullptr, &r, u, g, 1);
    EXPECT_STREQ(u, "alice");
    // The group record is written after the user record, so it is the last one.
    EXPECT_EQ(g_index_ntdb.back(), "g4001,staff");
}

// A user and a group of the same number but different names, alternating
// with another owner: each entry gets its own kind's name, and each id
// reaches the index once per kind.
TEST_F(Ntdb, OwnerAndGroupOfOneNumberKeepTheirOwnNames)
{
    // Either lookup may return null, and the result may lie in storage that a later lookup
    // overwrites, so the names are copied into strings at once.
    const passwd *pw = getpwuid(65534);
    const struct group *gr = getgrgid(65534);
    const std::string user_name = pw != nullptr ? pw->pw_name : "";
    const std::string group_name = gr != nullptr ? gr->gr_name : "";
    if (user_name.empty() || group_name.empty() || user_name == group_name)
        GTEST_SKIP() << "id 65534 needs a user and a group of different names here";
    // The order matters. The second row replaces whatever was looked up last, the third mixes the
    // two ids, and the fourth returns to the first pair, so a remembered name used for the wrong
    // id or kind would show.
    const struct {
        uint32_t uid, gid;
        const char *owner, *group;
    } entries[] = {
        {65534, 65534, user_name.c_str(), group_name.c_str()},
        {0, 0, "root", "root"},
        {65534, 0, user_name.c_str(), "root"},
        {65534, 65534, user_name.c_str(), group_name.c_str()},
    };
    for (const auto &c : entries) {
        nt_entry e;
        ntops__init(&e);
        e.uid = c.uid;
        e.gid = c.gid;
        char u[QTAR_LEN_OWNER], g[QTAR_LEN_OWNER];
        qtar__index_owner_names(&e, nullptr, u, g, 1);
        EXPECT_STREQ(u, c.owner) << c.uid << "/" << c.gid;
        EXPECT_STREQ(g, c.group) << c.uid << "/" << c.gid;
    }
    // The user id occurs in three rows and the group id in two, yet each line may stand in the
    // index once. A memory shared by both kinds would lose one of the lines.
    for (const std::string &line : {"u65534," + user_name, "g65534," + group_name})
        EXPECT_EQ(std::count(g_index_ntdb.begin(), g_index_ntdb.end(), line), 1) << line;
}

// Random damage to records, markers and names: a code or a clean answer,
// never a crash or a read beyond the bytes (AddressSanitizer watches).
TEST_F(Ntdb, MutatedInputGiveCodesNotCrashes)
{
    std::vector<unsigned char> items;
    auto item = [&](int kind, const std::string &name, const std::string &value) {
        // Eight header bytes come first, with the name length in byte 2 and the value length in
        // byte 4, so both must stay below 256. For "user.a" with "value" these are 6 and 5, and
        // the item takes 8 + 11 = 19 bytes.
        unsigned char h[8] = {static_cast<unsigned char>(kind), 0, static_cast<unsigned char>(name.size()), 0,
                              static_cast<unsigned char>(value.size()), 0, 0, 0};
        items.insert(items.end(), h, h + 8);
        items.insert(items.end(), name.begin(), name.end());
        items.insert(items.end(), value.begin(), value.end());
    };
    item(NTFS_ITEM_ACCESS_ACL, "", "u::rw-,g::r--,o::---,u:5:rw-,m::rw-");
    item(NTFS_ITEM_XATTR, "user.a", "value");
    item(NTFS_ITEM_WIDE_NAME, "", "/x/y");
    nt_attr_record r{};
    // The record points into the vector, so this comes after the last item: another insert could
    // move the bytes and leave the pointer behind.
    r.items = items.data();
    r.items_length = static_cast<int>(items.size());
    r.record_flags = NTFS_REC_WIDE_NAME;
    int len = 0, err = 0;
    unsigned char *bytes = ntfs__encode_record(&r, &len, &err);
    ASSERT_NE(bytes, nullptr);
    // The encoder hands over a block that the caller must free. Its bytes are copied first, since
    // each round below starts from them.
    std::vector<unsigned char> good(bytes, bytes + len);
    mm__free("test", bytes);

    // The seed is fixed, so the same damage is produced on each run.
    std::mt19937 rng(93);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> b = good;
        int changes = 1 + static_cast<int>(rng() % 4);
        // One to four bytes get random values, and a byte may be hit twice or receive the value it
        // had.
        for (int i = 0; i < changes; ++i) b[rng() % b.size()] = static_cast<unsigned char>(rng());
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        // Exactly as long as it says: a fresh block, so a read beyond shows.
        std::vector<unsigned char> exact(b);
        nt_entry e;
        ntops__init(&e);
        if (ntfs__decode_record(&e, exact.data(), static_cast<int>(exact.size()), &err) == 1) {
            ++accepted;
            // No real file is meant to be at this path, so the owner lookup works from the decoded
            // record.
            std::snprintf(e.path, sizeof e.path, "/nonexistent/kd/%d", round);
            ntops__attach(&e);
            char o[NT_OWNER_SIZE], gr[NT_OWNER_SIZE];
            int ok, gk;
            ntfs__owner_names(&e, o, &ok, gr, &gk);
            // The name has to be terminated inside its buffer, however damaged the record was.
            EXPECT_LT(std::strlen(o), sizeof o);
        } else {
            EXPECT_NE(err, 0);
        }
        // Runs for accepted and refused records alike, so nothing a decode attached to the entry
        // outlives its round.
        ntops__clear(&e);

        std::string name(reinterpret_cast<const char *>(b.data()), std::min<size_t>(b.size(), 40));
        // The library sees a C string, so the name is cut at its first null byte, and the prefix
        // is put in front of what remains.
        name = std::string(name.c_str());
        // Purely random bytes would seldom look like a marker or a database name; three of the
        // four prefixes lead the name into those branches.
        const char *prefixes[] = {"###MS", "database,", "database,ActiveDirectory,", ""};
        name = prefixes[rng() % 4] + name;
        int is_data;
        ntdb__name_type(name.c_str());
        ntdb__classify_name(name.c_str(), &is_data);
        ntdb__index_name(name.c_str());
    }
    // If every damaged record were refused, the owner lookup would never have run and the test
    // would show little.
    EXPECT_GT(accepted, 0);
    // Closes a level that one of the random names may have left open.
    ntdb__index_name(NTDB_BLOWUP);
}

} // namespace
