// The Windows application sources here: Exchange 2000 selection names and
// index levels, Exchange 5.5 index levels, the "###EX2KDATA" payload, and
// the restore opens that decline a section once their library fails to
// load.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/processes/program_manager.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntdb.h"

namespace
{

// Shared by the tests below: the callbacks in this part append here and the tests read the result
// back. g_output holds message text, g_index one string per index record, g_skipped the declined
// section numbers. The fixture does not empty them, so a test clears what it is about to check.
std::string g_output;
std::vector<std::string> g_index;
std::vector<int> g_skipped;

// Stands in for the message printer. A single message is cut at 1023 characters by the local
// buffer, then appended, so several messages run together in g_output and are searched by
// substring.
void capture(int, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_output += text;
}
int active()
{
    return 1;
}
// The record type becomes the first character, so type '+' with text "SG1" is kept as "+SG1", and
// a database under a group as " Mailbox Store" with a leading blank.
void write_record(int type, const char *text)
{
    g_index.push_back(std::string(1, static_cast<char>(type)) + text);
}
// Enters "database,NAME" and one level per component of the rest.
int enter_database(const char *name)
{
    // Stays null when the name ends after the database part, which is how the one-level and
    // two-level cases are told apart below.
    const char *rest = nullptr;
    char db[QDBS_NAME_SIZE];
    // A name the parser refuses enters nothing, and 0 tells the caller that there is no level to
    // leave later.
    if (qdbs__parse_db_id(name, db, &rest) != 1) return 0;
    // "database,MSExchange,Directory" gives "+database,MSExchange" and then "+Directory", and the
    // result is 2. The result is the number of records pushed, which the caller needs to leave as
    // many levels again.
    g_index.push_back(std::string("+database,") + db);
    if (rest == nullptr) return 1;
    g_index.push_back(std::string("+") + rest);
    return 2;
}
// Leaves one level. The record carries no name, so a test matches closes to opens by their order
// and number.
void pop()
{
    g_index.push_back("-");
}
void skip_section(int section)
{
    g_skipped.push_back(section);
}

// The slots are filled by position, so this order must follow the declaration of ntops_host. The
// fifth slot is left null; the last one collects declined sections for the restore test.
const ntops_host kHost = {active, write_record, enter_database, pop, nullptr, skip_section};

// Puts the database name table, the message hook and the host in place around each test. Levels
// opened by the naming routines are not reset here, so a test that may leave some open has to
// close them itself.
class Ntapp : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qdbs__init();
        cvtermio_set_vprintf_func(capture);
        ntops__set_host(&kHost);
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp: the host and the message hook are withdrawn
        // while the name table still exists.
        ntops__set_host(nullptr);
        cvtermio_set_vprintf_func(nullptr);
        qdbs__term();
    }
    // Names through a naming routine; the index records they wrote.
    std::vector<std::string> name_all(int (*routine)(const char *, int *, int),
                                      const std::vector<const char *> &names,
                                      std::string *data = nullptr)
    {
        // Records of an earlier call are dropped, but levels still open inside the library are
        // not. A sequence therefore has to end with its end markers or with NTDB_BLOWUP.
        g_index.clear();
        for (const char *n : names) {
            // Set to 0 for each name, so a routine that leaves the flag alone counts as not data.
            int is_data = 0;
            routine(n, &is_data, 1);
            // One digit per name, in order, is appended to the caller's string. The return value
            // of the routine is ignored here; tests that need it call the routine directly.
            if (data != nullptr) *data += is_data ? '1' : '0';
        }
        return g_index;
    }
};

TEST_F(Ntapp, Exchange2000SelectionNames)
{
    // Service names match in any case and come back in one fixed spelling. An empty part, a
    // trailing comma, a fourth part or an unknown service is "not a valid database name", while a
    // name that is not under Exchange2000 at all gives "internal error parsing". The number of
    // parts leaves out "database,Exchange2000" itself, so a service with a group counts 2.
    const struct {
        const char *selection;
        int ok, parts;
        const char *service, *group, *database, *said;
    } cases[] = {
        {"database,Exchange2000", 1, 0, "", "", "", ""},
        {"database,Exchange2000,microsoft information store,SG1", 1, 2,
         "Microsoft Information Store", "SG1", "", ""},
        {"database,exchange2000,MICROSOFT KEY MANAGEMENT SERVICE", 1, 1,
         "Microsoft Key management Service", "", "", ""},
        {"database,Exchange2000,Microsoft Site Replication Service,SG2,Mailbox Store", 1, 3,
         "Microsoft Site Replication Service", "SG2", "Mailbox Store", ""},
        {"database,Exchange2000,,SG1", 0, 0, "", "", "", "is not a valid database name"},
        {"database,Exchange2000,Microsoft Information Store,,DB", 0, 0, "", "", "",
         "is not a valid database name"},
        {"database,Exchange2000,Microsoft Information Store,SG1,DB,more", 0, 0, "", "", "",
         "is not a valid database name"},
        {"database,Exchange2000,Some Other Service", 0, 0, "", "", "",
         "is not a valid database name"},
        {"database,Exchange2000,Microsoft Information Store,", 0, 0, "", "", "",
         "is not a valid database name"},
        {"database,MSExchange,Directory", 0, 0, "", "", "", "internal error parsing"},
        {"/var/lib/Exchange2000", 0, 0, "", "", "", "internal error parsing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selection);
        g_output.clear();
        ex2k_name n;
        EXPECT_EQ(ex2k__parse_name(c.selection, &n), c.ok);
        // Accepted names have an empty said, and finding an empty string succeeds at position 0,
        // so this check only bites for the refused ones.
        EXPECT_NE(g_output.find(c.said), std::string::npos) << g_output;
        // After a refusal the contents of n are not part of the contract tested here.
        if (!c.ok) continue;
        EXPECT_EQ(n.parts, c.parts);
        EXPECT_STREQ(n.service, c.service);
        EXPECT_STREQ(n.group, c.group);
        EXPECT_STREQ(n.database, c.database);
    }
    ex2k_name n;
    // The group is as long as EX2K_PART_SIZE itself and must be refused, not shortened. Building
    // it from the constant keeps the case at the limit if the size changes.
    const std::string long_group =
        "database,Exchange2000,Microsoft Information Store," + std::string(EX2K_PART_SIZE, 'g');
    EXPECT_EQ(ex2k__parse_name(long_group.c_str(), &n), 0);
}

TEST_F(Ntapp, Exchange2000IndexLevels)
{
    // Each name extends the one before, so the list below walks down service, group and database
    // in the order the levels must open.
    const std::string svc = "database,Exchange2000,Microsoft Information Store";
    const std::string sg1 = svc + ",SG1", sg2 = svc + ",SG2";
    const std::string db = sg1 + ",Mailbox Store";
    std::string data;
    // The four '+' records are matched by four '-' records. A database adds a blank record inside
    // its group instead of a level, and the data marker, the file path and the logs marker write
    // nothing. SG2 opens under the service that is still open, because the group end closed SG1
    // alone.
    EXPECT_EQ(name_all(ex2k__index_name,
                       {"database,Exchange2000", svc.c_str(), sg1.c_str(), db.c_str(),
                        EX2K_DATA_MARKER, "C:\\exchsrvr\\mdbdata\\priv1.edb", EX2K_LOGS_MARKER,
                        EX2K_GROUP_END, sg2.c_str(), EX2K_GROUP_END, EX2K_SERVICE_END, EX2K_END},
                       &data),
              (std::vector<std::string>{"+Exchange2000", "+Microsoft Information Store", "+SG1",
                                        " Mailbox Store", "-", "+SG2", "-", "-", "-"}));
    // The ones stand at the fourth, fifth and seventh names. The path between the two markers is
    // the sixth and stays 0.
    EXPECT_EQ(data, "000110100000") << "a database part and the two markers are data";
    // An abort leaves every level it entered; a later end leaves nothing.
    EXPECT_EQ(name_all(ex2k__index_name,
                       {"database,Exchange2000", svc.c_str(), sg1.c_str(), NTDB_BLOWUP, EX2K_END}),
              (std::vector<std::string>{"+Exchange2000", "+Microsoft Information Store", "+SG1",
                                        "-", "-", "-"}));
    g_output.clear();
    // Starts at 1 so that the 0 expected below shows that the routine wrote it. The refused name
    // still returns 1, so the flag and the message are what reveal the refusal.
    int is_data = 1;
    EXPECT_EQ(ex2k__index_name("database,Exchange2000,,SG1", &is_data, 1), 1);
    EXPECT_EQ(is_data, 0);
    EXPECT_NE(g_output.find("database name \"database,Exchange2000,,SG1\" unrecognized"),
              std::string::npos)
        << g_output;
}

TEST_F(Ntapp, Exchange55IndexLevels)
{
    std::string data;
    // The directory's end leaves its own level; the information store's
    // end leaves the whole-Exchange level too.
    EXPECT_EQ(name_all(ntex__index_name,
                       {"database,MSExchange", "database,MSExchange,Directory", NTEX_DATA_MARKER,
                        "C:\\dsadata\\dir.edb", NTEX_END, "database,MSExchange,informationstore",
                        NTEX_LOGS_MARKER, NTEX_END},
                       &data),
              (std::vector<std::string>{"+database,MSExchange", "+Directory", "-",
                                        "+informationstore", "-", "-"}));
    // The second and sixth names are databases and the third and seventh are markers.
    // "database,MSExchange" alone, the path and both ends stay 0.
    EXPECT_EQ(data, "01100110");
    // One database alone enters its levels itself.
    EXPECT_EQ(name_all(ntex__index_name, {"database,MSExchange,Directory", NTDB_BLOWUP}),
              (std::vector<std::string>{"+database,MSExchange", "+Directory", "-", "-"}));
    // An unknown database, an unknown marker and a plain path: classification returns 1 for each,
    // clears the flag and reports the name.
    for (const char *refused : {"database,MSExchange,Public", "###MSEXOTHER", "C:\\x"}) {
        g_output.clear();
        int is_data = 1;
        EXPECT_EQ(ntex__classify_name(refused, &is_data), 1) << refused;
        EXPECT_EQ(is_data, 0);
        EXPECT_NE(g_output.find("unrecognized"), std::string::npos) << refused;
    }
}

std::vector<std::string> g_paths;
// Receives one decoded path per call. The first argument is the caller's context, unused here, so
// the decoder is given a null one. The text is copied into g_paths and does not depend on the
// decoder's buffer.
void keep_path(void *, const char *p)
{
    g_paths.push_back(p);
}

TEST_F(Ntapp, Exchange2000DataPayload)
{
    unsigned char guid[EX2K_GUID_SIZE];
    // Each byte differs from its neighbours, so a shifted or reordered copy would fail the
    // comparison further down.
    for (int i = 0; i < EX2K_GUID_SIZE; i++)
        guid[i] = static_cast<unsigned char>(0xa0 + i);
    const char *one[] = {"C:\\mdbdata\\priv1.edb"};
    int length = 0, err = 0;
    // With a null buffer of size 0 the encoder only measures: it returns 1 and puts the needed
    // byte count into length.
    ASSERT_EQ(ex2k__encode_section(guid, "Mailbox Store", one, 1, nullptr, 0, &length, &err), 1);
    // The name has 13 characters and the path 20; with one more that makes 34 units of two bytes,
    // 68, and with the 20 added the length is 88.
    EXPECT_EQ(length, 2 * (13 + static_cast<int>(std::strlen(one[0])) + 1) + 20);

    // The third path holds a character of two UTF-8 bytes and one of four. The latter needs a
    // surrogate pair in UTF-16, so both conversions are exercised in each direction.
    const char *paths[] = {"C:\\mdbdata\\priv1.edb", "C:\\mdbdata\\priv1.stm",
                           "D:\\b\xc3\xa4r\\\xf0\x9f\x98\x80.log"};
    ASSERT_EQ(ex2k__encode_section(guid, "Mailbox Store", paths, 3, nullptr, 0, &length, &err), 1);
    std::vector<unsigned char> bytes(static_cast<size_t>(length));
    // One byte too few must fail with the system code for no space, shifted by ER_SYSTEM_BASE. The
    // next call passes length again, so a failed call has to leave the needed size in it.
    EXPECT_EQ(ex2k__encode_section(guid, "Mailbox Store", paths, 3, bytes.data(), length - 1,
                                   &length, &err),
              0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOSPC);
    ASSERT_EQ(
        ex2k__encode_section(guid, "Mailbox Store", paths, 3, bytes.data(), length, &length, &err),
        1);
    EXPECT_EQ(std::memcmp(bytes.data(), guid, EX2K_GUID_SIZE), 0);
    // The name starts straight after the identifier's 16 bytes, with the low byte of each unit
    // first.
    EXPECT_EQ(bytes[16], 'M');
    EXPECT_EQ(bytes[17], 0) << "UTF-16LE";
    unsigned char back[EX2K_GUID_SIZE];
    char name[NT_PATH_SIZE];
    g_paths.clear();
    // The result is the number of paths, and keep_path has been called once for each, in the order
    // they were encoded.
    ASSERT_EQ(ex2k__decode_section(bytes.data(), length, back, name, keep_path, nullptr, &err), 3);
    EXPECT_EQ(std::memcmp(back, guid, EX2K_GUID_SIZE), 0);
    EXPECT_STREQ(name, "Mailbox Store");
    EXPECT_EQ(g_paths, std::vector<std::string>(paths, paths + 3));

    // Payloads that do not hold together give nothing.
    const char *bad_utf8[] = {"\xff"};
    EXPECT_EQ(ex2k__encode_section(guid, "x", bad_utf8, 1, nullptr, 0, &length, &err), 0);
    const char *empty[] = {""};
    EXPECT_EQ(ex2k__encode_section(guid, "x", empty, 1, nullptr, 0, &length, &err), 0);
    // Cutting or adding exactly two bytes keeps the length even, so these payloads have to be
    // refused for their structure and not for half a unit.
    std::vector<unsigned char> cut(bytes.begin(), bytes.end() - 2);
    std::vector<unsigned char> trailing(bytes);
    trailing.push_back(0);
    trailing.push_back(0);
    std::vector<unsigned char> lone(bytes);
    // Bytes 16 and 17 are the 'M' of the name, so 18 and 19 are its second character, turned into
    // the unit 0xdc00.
    lone[18] = 0x00;
    lone[19] = 0xdc; // a low surrogate without its high one
    for (const auto *b : {&cut, &trailing, &lone}) {
        g_paths.clear();
        EXPECT_EQ(ex2k__decode_section(b->data(), static_cast<int>(b->size()), back, name,
                                       keep_path, nullptr, &err),
                  -1);
        EXPECT_EQ(err, ER_SYSTEM_BASE + EINVAL);
        // The first paths of the cut payload are intact, yet none may be delivered: the decoder
        // has to check the whole payload before its first callback.
        EXPECT_TRUE(g_paths.empty());
    }
}

TEST_F(Ntapp, MutatedPayloadsAndNamesGiveCodesNotCrashes)
{
    unsigned char guid[EX2K_GUID_SIZE] = {1, 2, 3};
    const char *paths[] = {"C:\\a\\b.edb", "C:\\a\\b.stm"};
    int length = 0, err = 0;
    ex2k__encode_section(guid, "DB", paths, 2, nullptr, 0, &length, &err);
    std::vector<unsigned char> good(static_cast<size_t>(length));
    ASSERT_EQ(ex2k__encode_section(guid, "DB", paths, 2, good.data(), length, &length, &err), 1);
    const std::string good_name = "database,Exchange2000,Microsoft Information Store,SG1,DB";
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 rng(112);
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> b = good;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i)
            b[rng() % b.size()] = static_cast<unsigned char>(rng());
        // About one round in four is also cut short, possibly down to zero bytes.
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        // The copy does not inherit the spare capacity that resize leaves behind, so a read past
        // the end leaves the block, where a memory checker can see it.
        std::vector<unsigned char> exact(b);
        unsigned char back[EX2K_GUID_SIZE];
        char name[NT_PATH_SIZE];
        g_paths.clear();
        const int n = ex2k__decode_section(exact.data(), static_cast<int>(exact.size()), back, name,
                                           keep_path, nullptr, &err);
        // There are two outcomes: -1 with the invalid-argument code, or a count that equals the
        // number of callbacks made.
        EXPECT_TRUE(n == -1 ? err == ER_SYSTEM_BASE + EINVAL
                            : n == static_cast<int>(g_paths.size()));
        std::string s = good_name;
        // The literal has seven characters before its terminator, so the remainder by 7 never
        // picks the null and the name keeps its full length.
        for (int i = 0, k = 1 + static_cast<int>(rng() % 3); i < k; ++i)
            s[rng() % s.size()] = "ab,\\# \x80"[rng() % 7];
        ex2k_name parts;
        int is_data = 0;
        ex2k__parse_name(s.c_str(), &parts);
        ex2k__index_name(s.c_str(), &is_data, 1);
        ntex__index_name(s.c_str(), &is_data, 1);
    }
    // Some damaged names still open levels. The abort closes what is left in both libraries, so
    // the next test starts at the top.
    int is_data = 0;
    ex2k__index_name(NTDB_BLOWUP, &is_data, 1);
    ntex__index_name(NTDB_BLOWUP, &is_data, 1);
}

// The restore opens: an end marker is taken as it comes; anything else
// tries the library, which fails: the line once, the section declined each
// time. Reading (a backup) fails with 40 naming the source.
TEST_F(Ntapp, RestoreOpensDeclineTheirSectionOnce)
{
    // One row per source: the kind that selects its operations, a name that needs the library, its
    // end marker, the wording in the message and the section number given to the host.
    const struct {
        const nt_ops *ops;
        unsigned kinds;
        const char *first, *end, *said;
        int section;
    } cases[] = {
        {&ntad_ops, NT_KIND_DIRECTORY, "###MSADDATA", "###MSADEND", "Active Directory",
         NTOPS_SECTION_MSAD},
        {&ntcs_ops, NT_KIND_CERTIFICATES, "database,CertificateServer", "###MSCSEND",
         "Certificate Server", NTOPS_SECTION_MSCS},
        {&ntex_ops, NT_KIND_MSEX, "database,MSExchange", NTEX_END, "Exchange", NTOPS_SECTION_MSEX},
        {&ex2k_ops, NT_KIND_EX2K, "database,Exchange2000", EX2K_END, "Exchange 2000",
         NTOPS_SECTION_EX2K},
        {&ntcc_ops, NT_KIND_CLUSTER, "###MSCCDATA", "###MSCCEND", "Cluster Configuration",
         NTOPS_SECTION_MSCC},
        {&ntsm_ops, NT_KIND_REMOVABLE, "###MSSMDATA", "###MSSMEND", "RSM", NTOPS_SECTION_MSSM},
    };
    // The message is given once and then remembered, so the count below holds only if no earlier
    // open has used it up.
    ntapp__reset_restore();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        nt_entry e;
        // The kinds must be set between init and attach, since attach chooses the operations from
        // them.
        ntops__init(&e);
        e.kinds = c.kinds;
        // The marker sits behind a directory prefix, so the open has to recognise it at the end of
        // a longer path.
        std::snprintf(e.path, sizeof e.path, "/proc/self/fd/9/%s", c.end);
        ntops__attach(&e);
        ASSERT_EQ(e.ops, c.ops);
        g_output.clear();
        g_skipped.clear();
        EXPECT_EQ(e.ops->open(&e, 1, 0600), 1) << "an end marker needs no server";
        EXPECT_EQ(e.ops->close(&e), 0);
        EXPECT_TRUE(g_skipped.empty());
        // Two tries separate what happens once, the message, from what happens on each try, the
        // declined section.
        for (int round = 0; round < 2; round++) {
            std::snprintf(e.path, sizeof e.path, "%s", c.first);
            EXPECT_EQ(e.ops->open(&e, 1, 0600), -1);
            EXPECT_EQ(e.error, PR_ERR_LOAD_LIBRARY);
        }
        const std::string line =
            std::string("Unable to load dll to handle ") + c.said + " database\n";
        EXPECT_NE(g_output.find(line), std::string::npos) << g_output;
        // The first and the last place found are the same, so the line occurs exactly once.
        EXPECT_EQ(g_output.find(line), g_output.rfind(line)) << "said once";
        // Parentheses matter here: this is two copies of the section number, while braces would
        // make a list of 2 and that number.
        EXPECT_EQ(g_skipped, std::vector<int>(2, c.section));
        g_output.clear();
        // Opening the same name for reading takes another path: it is refused as unsupported, not
        // as a failed load.
        EXPECT_EQ(e.ops->open(&e, NT_OPEN_READ, 0), -1);
        EXPECT_EQ(e.error, NT_ERR_NOT_SUPPORTED);
        EXPECT_NE(g_output.find("not available on this platform"), std::string::npos);
        // The exported sources' files are plain files; the databases are
        // read through their server.
        if (c.ops != &ntcc_ops && c.ops != &ntsm_ops) {
            char byte = 0;
            EXPECT_EQ(e.ops->read(&e, &byte, 1), -1);
            EXPECT_EQ(e.error, NT_ERR_NOT_SUPPORTED);
        }
        ntops__clear(&e);
    }
    int err = 0;
    // Loading a source directly reports the same code that the opens above put into the entry.
    for (int source = 0; source < NTAPP_COUNT; source++) {
        EXPECT_EQ(ntapp__load(source, &err), 0) << ntapp__library(source);
        EXPECT_EQ(err, PR_ERR_LOAD_LIBRARY);
    }
}

} // namespace
