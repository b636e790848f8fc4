// SQL Server entries: their names, the header record that describes a
// database and its listing, and the restore's way through a database's
// entries on a host without the server.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/processes/program_manager.h"
#include "platform/system/machine_info.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntops.h"
#include "programs/archive/datasources/sql.h"

namespace
{

// Collects the messages of a test; SetUp empties it, and longer tests do so between their steps.
std::string g_output_sql;

void capture_sql(int, const char *format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    g_output_sql += text;
}

// Logs the index calls in order: "+" with the name for a database entered, "-" for one level left.
std::vector<std::string> g_index_sql;
int enter_database_sql(const char *name)
{
    g_index_sql.push_back(std::string("+") + name);
    // The number of levels entered. Each "+" in the expected log is therefore answered by two "-".
    return 2;
}
void pop_sql()
{
    g_index_sql.push_back("-");
}
const ntops_host kSqlHost = {nullptr, nullptr, enter_database_sql, pop_sql, nullptr, nullptr};

// The restore keeps its place in a database between calls, so SetUp resets that state along with
// the captured output. TearDown ends the modules in the reverse of the order they were started in.
class Sql : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qdbs__init();
        mi__init();
        cvtermio_set_vprintf_func(capture_sql);
        sql__reset_restore();
        kd::ntdb::reset_state();
        g_output_sql.clear();
        g_index_sql.clear();
    }
    void TearDown() override
    {
        ntops__set_host(nullptr);
        cvtermio_set_vprintf_func(nullptr);
        mi__term();
        qdbs__term();
    }
};

// Headers made by header65 point at this table, so it has to outlive them.
const sql_device kDevices[] = {
    {"master", "C:\\MSSQL\\DATA\\MASTER.DAT", 3, SQL_USAGE_DATA},
    {"pubs_log_device", "C:\\MSSQL\\DATA\\PUBSLOG.DAT", 2, SQL_USAGE_LOG},
};

// A version 6.50 header with both devices. It carries this host's own architecture, without which
// sql__restore would refuse it at the first step.
sql_header header65()
{
    sql_header h{};
    h.size_mb = 5;
    h.archtype = static_cast<uint16_t>(mi__archtype());
    h.device_count = 2;
    h.options = SQL_OPT_ANSI_NULL | SQL_OPT_TRUNC_LOG;
    h.major = 6;
    h.minor = 50;
    std::snprintf(h.owner, sizeof h.owner, "%s", "sa");
    h.devices = kDevices;
    return h;
}

// Encodes in two passes: a null buffer gets just the length, and the second call fills a buffer of
// exactly that size.
std::vector<unsigned char> encode(const sql_header &h)
{
    int length = 0, err = 0;
    EXPECT_EQ(sql__encode_header(&h, nullptr, 0, &length, &err), 1);
    std::vector<unsigned char> out(static_cast<size_t>(length));
    EXPECT_EQ(sql__encode_header(&h, out.data(), length, &length, &err), 1);
    return out;
}

TEST_F(Sql, EntryNames)
{
    // A name without a suffix is the header, a number is a segment and -1 is the end entry. An
    // empty or non-numeric suffix, any other negative number, a number too large for an int such
    // as 99999999999, an empty database name and a foreign prefix are all invalid.
    const struct {
        const char *name;
        int segment;
        const char *rest;
    } cases[] = {
        {"database,MSSQL,pubs", SQL_SEGMENT_HEADER, "pubs"},
        {"database,MSSQL,pubs\\3", 3, "pubs\\3"},
        {"database,mssql,pubs\\0", 0, "pubs\\0"},
        {"database,MSSQL,pubs\\-1", SQL_SEGMENT_END, "pubs\\-1"},
        {"database,MSSQL,pubs\\x", SQL_SEGMENT_INVALID, nullptr},
        {"database,MSSQL,pubs\\", SQL_SEGMENT_INVALID, nullptr},
        {"database,MSSQL,pubs\\-2", SQL_SEGMENT_INVALID, nullptr},
        {"database,MSSQL,pubs\\99999999999", SQL_SEGMENT_INVALID, nullptr},
        {"database,MSSQL,\\3", SQL_SEGMENT_INVALID, nullptr},
        {"database,MSSQL", SQL_SEGMENT_INVALID, nullptr},
        {"database,MSExchange,pubs", SQL_SEGMENT_INVALID, nullptr},
        {"/srv/pubs", SQL_SEGMENT_INVALID, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A value that matches no expected result, so the parser must set rest even when it
        // refuses the name, and then to null.
        const char *rest = "unset";
        EXPECT_EQ(sql__parse_db_id(c.name, &rest), c.segment);
        if (c.rest == nullptr)
            EXPECT_EQ(rest, nullptr);
        else
            EXPECT_STREQ(rest, c.rest);
        EXPECT_EQ(sql__is_header(c.name), c.segment == SQL_SEGMENT_HEADER ? 1 : 0);
    }
    // This asks only about the prefix. The bare "database,MSSQL" passes here although the parser
    // above finds no database in it.
    EXPECT_EQ(sql__is_sql_name("database,MSSQL"), 1);
    EXPECT_EQ(sql__is_sql_name("database,mssql,x\\1"), 1);
    EXPECT_EQ(sql__is_sql_name("database,ActiveDirectory"), 0);
}

// A database's levels last from its header to its end entry; a database
// that never ended is left when the next one starts.
TEST_F(Sql, IndexLevelsOfADatabase)
{
    ntops__set_host(&kSqlHost);
    // The end entry of pubs leaves its two levels. cut has no end entry, so the header of next
    // leaves them first. The repeated end entry of next finds nothing open and adds nothing to the
    // log.
    const struct {
        const char *name;
        int within;
    } steps[] = {{"database,MSSQL,pubs", 1},     {"database,MSSQL,pubs\\0", 1},
                 {"database,MSSQL,pubs\\-1", 0}, {"database,MSSQL,cut", 1},
                 {"database,MSSQL,cut\\0", 1},   {"database,MSSQL,next", 1},
                 {"database,MSSQL,next\\-1", 0}, {"database,MSSQL,next\\-1", 0}};
    for (const auto &s : steps)
        EXPECT_EQ(sql__index_name(s.name), s.within) << s.name;
    EXPECT_EQ(g_index_sql,
              (std::vector<std::string>{"+database,MSSQL,pubs", "-", "-", "+database,MSSQL,cut",
                                        "-", "-", "+database,MSSQL,next", "-", "-"}));
}

TEST_F(Sql, HeaderRecordsRoundTrip)
{
    const sql_header h = header65();
    const std::vector<unsigned char> r = encode(h);
    // The 4 counts the terminators of two names and two physical paths. The full size is then the
    // fixed part, 8 bytes of usage for each of the two devices, and these strings.
    const size_t names = std::strlen(kDevices[0].name) + std::strlen(kDevices[0].physical) +
                         std::strlen(kDevices[1].name) + std::strlen(kDevices[1].physical) + 4;
    ASSERT_EQ(r.size(), SQL_HEADER_FIXED + 2 * 8 + names);
    EXPECT_EQ(r[0], 0);
    // The size in MB is a 32-bit number at offset 0 with its high byte first, so 5 ends up in the
    // fourth byte.
    EXPECT_EQ(r[3], 5) << "network order";
    // The options start at offset 8. 512 and 1 make 0x00000201, which puts 0x02 in the third byte
    // and 0x01 in the fourth.
    EXPECT_EQ(r[8 + 2], 0x02);
    EXPECT_EQ(r[8 + 3], 0x01) << "options 1 and 512";
    sql_header back;
    int err = 0;
    ASSERT_EQ(sql__decode_header(r.data(), static_cast<int>(r.size()), &back, &err), 1);
    EXPECT_EQ(back.size_mb, 5u);
    EXPECT_EQ(back.archtype, h.archtype);
    EXPECT_EQ(back.device_count, 2);
    EXPECT_EQ(back.options, h.options);
    EXPECT_EQ(back.major, 6);
    EXPECT_EQ(back.minor, 50);
    EXPECT_STREQ(back.owner, "sa");
    // Decoding the header gives only the device count; each device is then fetched from the same
    // bytes by its index. An index equal to the count gives 0.
    for (int i = 0; i < 2; i++) {
        sql_device d;
        ASSERT_EQ(sql__header_device(r.data(), static_cast<int>(r.size()), i, &d), 1);
        EXPECT_STREQ(d.name, kDevices[i].name);
        EXPECT_STREQ(d.physical, kDevices[i].physical);
        EXPECT_EQ(d.size_mb, kDevices[i].size_mb);
        EXPECT_EQ(d.usage, kDevices[i].usage);
    }
    sql_device d;
    EXPECT_EQ(sql__header_device(r.data(), static_cast<int>(r.size()), 2, &d), 0);

    // From version 7 the record is the fixed part; a log backup's is 68
    // bytes; neither carries usages.
    sql_header v7 = h;
    // The header still says two devices, so the shorter record shows that the version decides
    // whether they are written.
    v7.major = 7;
    v7.minor = 0;
    EXPECT_EQ(encode(v7).size(), static_cast<size_t>(SQL_HEADER_FIXED));
    sql_header log = h;
    log.flags = SQL_FLAG_LOG_ONLY;
    const std::vector<unsigned char> lr = encode(log);
    ASSERT_EQ(lr.size(), static_cast<size_t>(SQL_HEADER_LOG));
    ASSERT_EQ(sql__decode_header(lr.data(), SQL_HEADER_LOG, &back, &err), 1);
    // The source header had two devices; the log record comes back with none, so a reader will not
    // look for a table that is not there.
    EXPECT_EQ(back.device_count, 0);
    EXPECT_EQ(back.flags, SQL_FLAG_LOG_ONLY);

    // Major version 0 is read as 6.50.
    std::vector<unsigned char> zero = encode(v7);
    // Bytes 20 and 21 hold the major version. The minor is already 0 in this record, so the 50
    // must come from the decoder.
    zero[20] = 0;
    zero[21] = 0;
    ASSERT_EQ(sql__decode_header(zero.data(), SQL_HEADER_FIXED, &back, &err), 1);
    EXPECT_EQ(back.major, 6);
    EXPECT_EQ(back.minor, 50);
}

TEST_F(Sql, HeaderRecordsThatDoNotHoldAreRefused)
{
    const std::vector<unsigned char> good = encode(header65());
    // Copies the good record and changes one byte, so each bad record made with it fails for a
    // single reason.
    auto with = [&](int at, unsigned char v) {
        std::vector<unsigned char> b = good;
        b[static_cast<size_t>(at)] = v;
        return b;
    };
    std::vector<unsigned char> no_nul = good;
    no_nul.back() = 'x';
    std::vector<unsigned char> owner = good;
    std::memset(owner.data() + 28, 'o', SQL_OWNER_SIZE);
    // The bytes at 6 and at 14 are the high halves of 16-bit offsets: 0x40 there means at least
    // 16384 and 0x7f at least 32512, both far beyond this short record. The byte at 15 is a low
    // half, and 0x10 gives offset 16, inside the fixed part.
    const std::vector<std::vector<unsigned char>> bad = {
        std::vector<unsigned char>(good.begin(), good.begin() + SQL_HEADER_FIXED - 1),
        with(6, 0x40),  // usages past the end
        with(15, 0x10), // name list before the usage table
        with(14, 0x7f), // name list past the end
        no_nul,         // the last name does not end
        owner,          // the owner does not end in its field
    };
    for (size_t i = 0; i < bad.size(); i++) {
        sql_header h;
        int err = 0;
        EXPECT_EQ(sql__decode_header(bad[i].data(), static_cast<int>(bad[i].size()), &h, &err), 0)
            << i;
        EXPECT_EQ(err, ER_SYSTEM_BASE + EINVAL);
    }
    sql_header h = header65();
    // The encoder keeps the same rule for the owner as the decoder. It refuses even when called
    // for the length alone.
    std::memset(h.owner, 'o', sizeof h.owner);
    int length = 0, err = 0;
    EXPECT_EQ(sql__encode_header(&h, nullptr, 0, &length, &err), 0);
}

TEST_F(Sql, ListingLinesOfAHeader)
{
    const std::vector<unsigned char> r = encode(header65());
    sql__print_db_info("database,MSSQL,pubs", r.data(), static_cast<int>(r.size()));
    EXPECT_EQ(g_output_sql,
              "   Database: pubs (Version 6.50)\n"
              "   Owner: sa  Size: 5MB  Options: ansi null, trunc. log on chkpt.\n"
              "\n   Device           Size (MB)    Usage      Physical Device\n"
              "   ---------------  ---------  ------------  -----------\n"
              "   master                3     data only    C:\\MSSQL\\DATA\\MASTER.DAT\n"
              "   pubs_log_device       2     log only     C:\\MSSQL\\DATA\\PUBSLOG.DAT\n");
    g_output_sql.clear();
    sql_header v7 = header65();
    v7.major = 7;
    v7.minor = 0;
    // An empty owner is listed as [?].
    v7.owner[0] = 0;
    v7.flags = SQL_FLAG_LOG_ONLY;
    v7.options = 0x400;
    const std::vector<unsigned char> r7 = encode(v7);
    sql__print_db_info("database,MSSQL,pubs", r7.data(), static_cast<int>(r7.size()));
    EXPECT_EQ(g_output_sql, "   Database: pubs (Version 7.0) (transaction log only)\n"
                            "   Owner: [?]  Size: 5MB\n");
    g_output_sql.clear();
    sql_header odd = header65();
    // One option with a text and one without. The unknown bit is printed as its number with a
    // question mark, after the known name.
    odd.options = SQL_OPT_READ_ONLY | 0x400;
    odd.device_count = 0;
    const std::vector<unsigned char> ro = encode(odd);
    sql__print_db_info("database,MSSQL,pubs", ro.data(), static_cast<int>(ro.size()));
    EXPECT_NE(g_output_sql.find("Options: read only, 0x400(?)\n"), std::string::npos)
        << g_output_sql;
}

// A database's entries on a host without the server: a header of another
// architecture fails the database at once; a matching one gets as far as
// the first segment, whose connection fails at the ODBC load; segments out
// of order are an internal error; either way the rest goes to the end
// entry without another line.
TEST_F(Sql, RestoreOfADatabase)
{
    std::vector<unsigned char> good = encode(header65());
    std::vector<unsigned char> other = good;
    // Changes the low byte of the architecture, which lies at offsets 4 and 5. The cast lets 255
    // wrap to 0, so the value differs from this host's in any case.
    other[5] = static_cast<unsigned char>(other[5] + 1);
    int err = 0;
    const char *head = "database,MSSQL,pubs";

    EXPECT_EQ(sql__restore(head, other.data(), static_cast<int>(other.size()), &err), 0);
    EXPECT_EQ(err, NTSQ_ERR_ARCHITECTURE);
    EXPECT_NE(g_output_sql.find("pubs: Database pubs has Incompatible architecture type -- attempt "
                                "to restore to incompatible architectore"),
              std::string::npos)
        << g_output_sql;
    g_output_sql.clear();
    // After the refused header the segment and the end entry still return 0, but print nothing
    // more. The null buffer with a length of 512 is no obstacle, because the data of a failed
    // database is not used.
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\0", nullptr, 512, &err), 0);
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\-1", nullptr, 0, &err), 0);
    EXPECT_EQ(g_output_sql, "") << "no connection was tried";

    // The end entry has closed the failed attempt, so the same database can start again from a
    // good header.
    EXPECT_EQ(sql__restore(head, good.data(), static_cast<int>(good.size()), &err), 1);
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\0", nullptr, 512, &err), 0);
    EXPECT_EQ(err, PR_ERR_LOAD_LIBRARY);
    EXPECT_NE(g_output_sql.find("Unable to load odbc32.dll to handle SQL database"),
              std::string::npos)
        << g_output_sql;
    g_output_sql.clear();
    // Skipped without a message, but still counted: the error for segment 3 names 1 as the last
    // segment, so 2 was the one due.
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\1", nullptr, 512, &err), 0);
    EXPECT_EQ(g_output_sql, "");
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\3", nullptr, 512, &err), 0);
    EXPECT_NE(g_output_sql.find("internal error - this_segment = 3, last_segment = 1"),
              std::string::npos)
        << g_output_sql;
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\-1", nullptr, 0, &err), 0);

    g_output_sql.clear();
    // A different database starts with a segment here. Without its header there is nothing to
    // restore into, which counts as an internal error.
    EXPECT_EQ(sql__restore("database,MSSQL,other\\0", nullptr, 512, &err), 0);
    EXPECT_EQ(err, NTSQ_ERR_INTERNAL) << "a segment without its header";
    // The name has the right prefix but a suffix that does not parse, so the message quotes the
    // whole name.
    EXPECT_EQ(sql__restore("database,MSSQL,pubs\\zz", nullptr, 0, &err), 0);
    EXPECT_NE(g_output_sql.find("sql called for database,MSSQL,pubs\\zz!"), std::string::npos)
        << g_output_sql;
}

TEST_F(Sql, MutatedHeadersGiveCodesNotCrashes)
{
    const std::vector<unsigned char> good = encode(header65());
    // A fixed seed gives the same 3000 records in each run, so a failing round can be repeated.
    std::mt19937 rng(115);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> b = good;
        // Overwrites one to four bytes, possibly the same one twice. About a quarter of the
        // records are then also cut to a random shorter length, which may be 0.
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n; ++i)
            b[rng() % b.size()] = static_cast<unsigned char>(rng());
        if (rng() % 4 == 0) b.resize(rng() % b.size());
        // Exactly as long as it says: a read beyond shows.
        std::vector<unsigned char> exact(b);
        sql_header h;
        int err = 0;
        const int ok = sql__decode_header(exact.data(), static_cast<int>(exact.size()), &h, &err);
        // A refusal must set this one code, and an acceptance must leave err at 0.
        EXPECT_EQ(err, ok ? 0 : ER_SYSTEM_BASE + EINVAL);
        accepted += ok;
        // The listing and the restore are given the record whether it was accepted or not, since
        // each must deal with bad bytes itself.
        sql__print_db_info("database,MSSQL,pubs", exact.data(), static_cast<int>(exact.size()));
        sql__restore("database,MSSQL,pubs", exact.data(), static_cast<int>(exact.size()), &err);
        // Ends whatever the header may have started, so that no round depends on the one before
        // it.
        sql__restore("database,MSSQL,pubs\\-1", nullptr, 0, &err);
    }
    // Both outcomes must occur. Otherwise the changes would be too mild or too harsh to exercise
    // the two paths.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 3000);
}

// A thread that ends its modules and starts them again (every job of a
// long-lived process does) still has the texts of these codes.
TEST_F(Sql, ErrorTextsComeBackAfterTheModulesEndAndStartAgain)
{
    // The second round is the real check: it registers the codes again after the modules have been
    // through an end and a new start.
    for (int round = 0; round < 2; ++round) {
        sql__register_errors();
        ntops__register_errors();
        const char *sql = er__text_from_code(NTSQ_ERR_ARCHITECTURE);
        const char *registry = er__text_from_code(NTRG_ERR_INTERNAL);
        EXPECT_STREQ(sql != nullptr ? sql : "", "attempt to restore to incompatible architectore")
            << round;
        EXPECT_NE(registry, nullptr) << round;
        // Called by hand to stand for the end of a job and the start of the next. SetUp comes
        // last, so the framework's own TearDown finds the modules running.
        TearDown();
        SetUp();
    }
}

} // namespace
