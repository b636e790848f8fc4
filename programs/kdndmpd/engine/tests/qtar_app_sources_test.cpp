// The Windows application sources on a host without their servers: a
// backup of their trees is refused with the source's message, status and
// end marker; a restore of sections that Windows hosts wrote says once
// that the source cannot load and skips the section up to its end marker,
// restoring what comes after; SQL Server headers list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/system/machine_info.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/archive/datasources/sql.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::records;
using kd_test::ustar_header;
using kd_test::write_file;

// Runs backups and restores of application sections on a host that cannot load the servers'
// libraries, and checks the messages, the status and what lands on disk. Restore tests build an
// image in memory: entry_with_data makes one entry, attributes_of_type and sql_header_record
// supply encoded payloads, sql_database strings a header and its segments together, and
// finish_image completes the whole. The image is written to a file and read back, mostly with dest
// as the working directory. dest is just a path until a test creates it, which has to happen
// before a restore into it.
class AppSources : public kd_test::RestoreRun
{
  protected:
    const std::string dest = dir / "dest";
};

TEST_F(AppSources, BackupsOfApplicationTreesAreRefusedWithTheSourcesMessage)
{
    // Status 92 goes with a recognised name whose library does not load, 94 with an unrecognised
    // name and 93 with a missing database type. A null end means that no marker may be written,
    // and type is then not looked at.
    const struct {
        const char *tree, *flag, *said;
        int status;
        const char *end;
        char type;
    } cases[] = {
        {"database,ActiveDirectory", "IS_ACTDIR",
         "Unable to load ntdsbcli.dll to handle Active Directory database - ", 92, "###MSADEND",
         'W'},
        {"database,ActiveDirectory,x", "IS_ACTDIR",
         "Unrecognized database name: database,ActiveDirectory,x", 94, "###MSADEND", 'W'},
        {"database,CertificateServer", "IS_CERTSRV",
         "Unable to load certadm.dll to handle Certificate Server database - ", 92, "###MSCSEND",
         'W'},
        {"database,MSExchange,Directory", "IS_MSEX",
         "Unable to load edbbcli.dll to handle Exchange database - ", 92, "###MSEXEND", 'T'},
        {"database,MSExchange,Public", "IS_MSEX", "Unrecognized database name", 94, "###MSEXEND",
         'T'},
        {"database,Exchange2000", "IS_EX2K",
         "Unable to load esebcli2.dll to handle Exchange 2000 database - ", 92, nullptr, 0},
        {"database,ClusterConfiguration", "IS_CLUSCFG",
         "Unable to load clusapi.dll to handle Cluster Controller database - ", 92, "###MSCCEND",
         'W'},
        {"database,RemovableStorageManager", "IS_RSM",
         "Unable to load ntmsapi.dll to handle Removable Storage Manager database - ", 92,
         "###MSSMEND", 'W'},
        {"database,MSSQL,pubs", "IS_SQL", "Unable to load odbc32.dll to handle SQL database", 92,
         nullptr, 0},
        {"MSSQL", "IS_SQL", "Internal error - expected a database type", 93, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tree);
        // The run itself returns 0 even though the source refuses the tree; the refusal shows in
        // status.
        ASSERT_EQ(backup(c.tree, {std::string("app:") + c.flag, "env:KD_INDEX"}), 0) << output;
        EXPECT_EQ(status, c.status) << output;
        EXPECT_TRUE(said(c.said)) << output;
        std::vector<std::string> markers;
        // A marker counts by its first five characters. "###EX" is there for Exchange 2000, whose
        // markers begin with "###EX2", so that its case really proves that none was written.
        for (const std::string &n : names())
            if (n.rfind("###MS", 0) == 0 || n.rfind("###EX", 0) == 0) markers.push_back(n);
        if (c.end == nullptr) {
            EXPECT_TRUE(markers.empty());
            continue;
        }
        // Comparing the whole list also rules out a second marker, such as a data marker ahead of
        // the end.
        EXPECT_EQ(markers, std::vector<std::string>{c.end});
        const kd_test::ImageEntry *end = entry(c.end);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end->type, c.type);
        EXPECT_EQ(end->size, 0);
    }
    // The SQL Server tree's failure stays in the catalog beside it.
    ASSERT_EQ(backup("database,MSSQL", {"app:IS_SQL", "env:KD_INDEX"}), 0) << output;
    // Whole lists again: a second failed tree or a repeated message would fail here.
    EXPECT_EQ(index_of('E'), std::vector<std::string>{"database,MSSQL"});
    EXPECT_EQ(index_of('#'),
              std::vector<std::string>{"Unable to load odbc32.dll to handle SQL database"});
}

// The header carries the exact data length, while ustar lays data out in 512-byte records: 700
// bytes take two. Empty data adds nothing after the header, which is how the markers are made.
std::string entry_with_data(const std::string &name, char type, const std::string &data)
{
    return ustar_header(name, type, static_cast<int64_t>(data.size())) +
           (data.empty() ? "" : records(data));
}

// An attribute record of a data-source type ahead of the entry it goes
// with.
std::string attributes_of_type(int type)
{
    nt_attr_record r{};
    r.type = type;
    r.mode = 0644;
    int length = 0, err = 0;
    unsigned char *bytes = ntfs__encode_record(&r, &length, &err);
    const std::string out(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    // The encoder's buffer is the caller's to release, and out already holds a copy of its bytes.
    mm__free("test", bytes);
    return entry_with_data("###ATTRIBUTES", 'F', out);
}

// The values set here come back as text in the listing test, so change both together: 6 and 50
// print as "Version 6.50", and size_mb as "5MB", the sum of the 3 and 2 given for the devices.
std::string sql_header_record(int archtype)
{
    static const sql_device devices[] = {
        {"master", "C:\\MSSQL\\DATA\\MASTER.DAT", 3, SQL_USAGE_DATA},
        {"pubs_log", "C:\\MSSQL\\DATA\\PUBSLOG.DAT", 2, SQL_USAGE_LOG}};
    sql_header h{};
    h.size_mb = 5;
    h.archtype = static_cast<uint16_t>(archtype);
    // Must match the length of devices, because the header has only a pointer to the array.
    h.device_count = 2;
    h.options = SQL_OPT_ANSI_NULL | SQL_OPT_TRUNC_LOG;
    h.major = 6;
    h.minor = 50;
    std::snprintf(h.owner, sizeof h.owner, "%s", "sa");
    h.devices = devices;
    unsigned char out[512];
    int length = 0, err = 0;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(sql__encode_header(&h, out, sizeof out, &length, &err), 1);
    return std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(length));
}

// The header entry bears the bare database name, and each segment adds a backslash and its number.
// {0, -1} for pubs gives "database,MSSQL,pubs", then "\0" with 700 bytes and "\-1" with none, the
// negative number closing the database.
std::string sql_database(const std::string &db, int archtype, const std::vector<int> &segments)
{
    const std::string name = "database,MSSQL," + db;
    std::string out = entry_with_data(name, 'V', sql_header_record(archtype));
    for (int s : segments)
        out += entry_with_data(name + "\\" + std::to_string(s), 'V',
                               s < 0 ? "" : std::string(700, 'q'));
    return out;
}

// Sections as Windows hosts write them, each between a file before and a
// file after: one line says the source cannot load, every entry up to the
// section's end marker is skipped, the file after is restored.
TEST_F(AppSources, RestoredSectionsOfHostsWithTheServerAreSkippedToTheirEnd)
{
    unsigned char guid[EX2K_GUID_SIZE] = {0x12, 0x34};
    const char *ex2k_paths[] = {"C:\\mdbdata\\priv1.edb"};
    unsigned char payload[256];
    int length = 0, err = 0;
    // The encoder reports success as 1 and the used size in length; only that many bytes of
    // payload go into the entry.
    ASSERT_EQ(ex2k__encode_section(guid, "Mailbox Store", ex2k_paths, 1, payload, sizeof payload,
                                   &length, &err),
              1);
    const std::string ex2k_data(reinterpret_cast<const char *>(payload),
                                static_cast<size_t>(length));
    // The cluster and removable storage sections open with a data marker instead of a database
    // entry, so the skip has to start from that too. In the Exchange 2000 section late.edb follows
    // "###EX2KGEND": that marker must not end the skip, which runs on to "###EX2KEND".
    const struct {
        const char *what;
        std::string section;
        const char *said;
        // Names that must not exist under dest. The first case includes a database entry and a
        // marker, which must not turn into files either.
        std::vector<const char *> gone;
    } cases[] = {
        {"active directory",
         entry_with_data("database,ActiveDirectory", 'W', "token") +
             entry_with_data("###MSADDATA", 'W', "") + entry_with_data("ntds.dit", '0', "d") +
             entry_with_data("###MSADLOGS", 'W', "") + entry_with_data("edb00001.log", '0', "l") +
             entry_with_data("###MSADEND", 'W', ""),
         "Unable to load dll to handle Active Directory database",
         {"ntds.dit", "edb00001.log", "database,ActiveDirectory", "###MSADDATA"}},
        {"certificate services",
         entry_with_data("database,CertificateServer", 'W', "locations") +
             entry_with_data("###MSCSDATA", 'W', "") + entry_with_data("certs.edb", '0', "c") +
             entry_with_data("###MSCSFILES", 'W', "") + entry_with_data("###MSCSEND", 'W', ""),
         "Unable to load dll to handle Certificate Server database",
         {"certs.edb"}},
        {"exchange 5.5",
         entry_with_data("database,MSExchange", 'T', "") +
             entry_with_data("database,MSExchange,Directory", 'T', "") +
             entry_with_data("###MSEXDATA", 'T', "") + entry_with_data("dir.edb", '0', "x") +
             entry_with_data("###MSEXEND", 'T', ""),
         "Unable to load dll to handle Exchange database",
         {"dir.edb"}},
        {"exchange 2000",
         entry_with_data("database,Exchange2000", 'X', "") +
             entry_with_data("database,Exchange2000,Microsoft Information Store", 'X', "") +
             entry_with_data("###EX2KDATA", 'X', ex2k_data) +
             entry_with_data("priv1.edb", '0', "p") + entry_with_data("###EX2KGEND", 'X', "") +
             entry_with_data("late.edb", '0', "p") + entry_with_data("###EX2SGEND", 'X', "") +
             entry_with_data("###EX2KEND", 'X', ""),
         "Unable to load dll to handle Exchange 2000 database",
         {"priv1.edb", "late.edb"}},
        {"cluster",
         entry_with_data("###MSCCDATA", 'W', "") + ustar_header("ntcc1/", '5', 0, "", 0755) +
             attributes_of_type(NT_TYPE_CLUSTER) + entry_with_data("ntcc1/ClusDB", '0', "k") +
             entry_with_data("###MSCCEND", 'W', ""),
         "Unable to load dll to handle Cluster Configuration database",
         {"ntcc1"}},
        {"removable storage",
         entry_with_data("###MSSMDATA", 'W', "") + attributes_of_type(NT_TYPE_REMOVABLE) +
             entry_with_data("ntmsdata.bak", '0', "r") + entry_with_data("###MSSMEND", 'W', ""),
         "Unable to load dll to handle RSM database",
         {"ntmsdata.bak"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir / "section";
        write_file(file, kd_test::finish_image(entry_with_data("before", '0', "b") + c.section +
                                               entry_with_data("after", '0', "a")));
        // dest is emptied for each case; otherwise "before" and "after" left by the previous case
        // would satisfy the checks below.
        ASSERT_EQ(system(("rm -rf " + dest + " && mkdir " + dest).c_str()), 0);
        const kd_test::RestoreResult r = restore(file, {"cwd:" + dest});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.count(c.said), 1) << r.output;
        // Together with the count above, this shows that the one load message is the expected
        // source's and that no other source complained.
        EXPECT_EQ(r.count("Unable to load"), 1) << r.output;
        EXPECT_FALSE(r.said("Could not make")) << r.output;
        EXPECT_EQ(r.exit_value, 112) << "some entries failed, the files restored" << r.output;
        EXPECT_EQ(read_file(dest + "/before"), "b");
        for (const char *gone : c.gone)
            EXPECT_FALSE(exists(dest + "/" + gone)) << gone;
        EXPECT_EQ(read_file(dest + "/after"), "a") << r.output;
    }
}

// A catalog of such an image shows each section as its source's levels
// and the files after it at the top again.
TEST_F(AppSources, ACatalogShowsSectionsAsTheirSourcesLevels)
{
    const std::string svc = "database,Exchange2000,Microsoft Information Store";
    const std::string file = dir / "catalog";
    write_file(
        file,
        kd_test::finish_image(
            entry_with_data("database,Exchange2000", 'X', "") + entry_with_data(svc, 'X', "") +
            entry_with_data(svc + ",SG1", 'X', "") +
            entry_with_data(svc + ",SG1,Mailbox Store", 'X', "") +
            entry_with_data("###EX2KDATA", 'X', "") + entry_with_data("###EX2KGEND", 'X', "") +
            entry_with_data("###EX2SGEND", 'X', "") + entry_with_data("###EX2KEND", 'X', "") +
            sql_database("pubs", mi__archtype(), {0, -1}) + entry_with_data("after", '0', "a")));
    const kd_test::RestoreResult r = restore(file, {"mode:index", "env:KD_INDEX"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> levels;
    // The test for an empty line is needed: its line[0] is the null character, which strchr finds
    // at the end of the set, so the line would be taken for a level.
    for (const std::string &line : r.index)
        if (!line.empty() && std::strchr("+- ", line[0]) != nullptr) levels.push_back(line);
    // The three "+" lines of Exchange are closed by three "-" lines, with the mailbox store as a
    // leaf between them. The data and end markers give no lines of their own. The single name
    // "database,MSSQL,pubs" opens two levels, and both are closed before "after".
    EXPECT_EQ(levels, (std::vector<std::string>{"+Exchange2000", "+Microsoft Information Store",
                                                "+SG1", " Mailbox Store", "-", "-", "-",
                                                "+database,MSSQL", "+pubs", "-", "-", " after"}));
}

// No manager announces event logs or registry hives here: their entries
// restore as the plain files they are on this host.
TEST_F(AppSources, HiveAndEventLogEntriesRestoreAsPlainFiles)
{
    const std::string file = dir / "plain";
    write_file(file, kd_test::finish_image(attributes_of_type(NT_TYPE_REGISTRY) +
                                           entry_with_data("SYSTEM", '0', "hive") +
                                           attributes_of_type(NT_TYPE_EVENT_LOG) +
                                           entry_with_data("AppEvent.Evt", '0', "events")));
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    const kd_test::RestoreResult r = restore(file, {"cwd:" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Zero, not the 112 of the skipped sections: these attribute types do not make the restore
    // pass over the entry that follows them.
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(read_file(dest + "/SYSTEM"), "hive");
    EXPECT_EQ(read_file(dest + "/AppEvent.Evt"), "events");
}

// SQL Server databases: a header of another architecture skips its
// database without a connection; a matching one fails at its first
// segment's connection; segments out of order are an internal error.
// Each database's line comes once and the entries after it restore.
TEST_F(AppSources, SqlServerDatabasesOfAnImage)
{
    const int here = mi__archtype();
    const std::string file = dir / "sql";
    // Three ways to fail, in order: "other" is turned away at its header, "pubs" has good
    // numbering but no connection, and "gap" jumps from segment 0 to 2.
    write_file(file, kd_test::finish_image(sql_database("other", here + 1, {0, 1, -1}) +
                                           sql_database("pubs", here, {0, 1, -1}) +
                                           sql_database("gap", here, {0, 2, -1}) +
                                           entry_with_data("after", '0', "a")));
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    const kd_test::RestoreResult r = restore(file, {"cwd:" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.count("Database other has Incompatible architecture type -- attempt to restore "
                      "to incompatible architectore"),
              1)
        << r.output;
    // Two, from "pubs" and "gap", each at segment 0. "other" never gets as far as a connection,
    // and later segments do not repeat the message.
    EXPECT_EQ(r.count("Unable to load odbc32.dll to handle SQL database"), 2) << r.output;
    EXPECT_EQ(r.count("internal error - this_segment = 2, last_segment = 0"), 1) << r.output;
    EXPECT_EQ(r.exit_value, 112) << "some entries failed, the file after restored" << r.output;
    EXPECT_EQ(read_file(dest + "/after"), "a") << r.output;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest),
                            std::filesystem::directory_iterator()),
              1)
        << "nothing but the file after";

    // A listing shows each database's header.
    const kd_test::RestoreResult list =
        restore(file, {"mode:list", "env:KD_LIST", "env:KD_VERBOSE"});
    ASSERT_EQ(list.exit_code, 0) << list.output;
    EXPECT_EQ(list.count("   Database: pubs (Version 6.50)"), 1) << list.output;
    // Three, because the databases share one header content, and the listing shows it for "other"
    // as well, whose architecture stops a restore.
    EXPECT_EQ(list.count("   Owner: sa  Size: 5MB  Options: ansi null, trunc. log on chkpt."), 3)
        << list.output;
    EXPECT_EQ(list.count("   master         3     data only    C:\\MSSQL\\DATA\\MASTER.DAT"), 3)
        << list.output;
}

// Sections whose names, header records and payloads were mutated (fixed
// seed) are read to their end: the read never crashes, and the file after
// them is restored whatever they held.
TEST_F(AppSources, MutatedSectionsAreReadToTheirEnd)
{
    const int here = mi__archtype();
    const std::string header = sql_header_record(here);
    unsigned char guid[EX2K_GUID_SIZE] = {7};
    const char *paths[] = {"C:\\mdbdata\\priv1.edb"};
    unsigned char payload[256];
    int length = 0, err = 0;
    ASSERT_EQ(ex2k__encode_section(guid, "DB", paths, 1, payload, sizeof payload, &length, &err),
              1);
    const std::string ex2k_data(reinterpret_cast<const char *>(payload),
                                static_cast<size_t>(length));
    // With a fixed seed the same build makes the same images, so the traced round number is enough
    // to find a failure again.
    std::mt19937 rng(111);
    // Works on a copy and overwrites one to three bytes, possibly the same one twice, so the
    // length stays as it was. About half the new bytes are arbitrary; the others come from
    // characters that the names and markers use, which reach more of the name parsing. The check
    // for empty text also keeps the modulo from dividing by zero.
    auto mutate = [&](std::string text) {
        for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n && !text.empty(); i++)
            text[rng() % text.size()] = static_cast<char>(rng() % 2 ? rng() : "\\,-0#"[rng() % 5]);
        return text;
    };
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        const std::string db = "database,MSSQL," + mutate("pubs");
        // The header's name is mutated separately from db, so the segments after it may belong to
        // a different name. The two end markers are left whole, because a skipped section runs up
        // to its marker and would otherwise swallow "after".
        std::string image =
            entry_with_data(mutate("database,MSSQL,pubs"), 'V', mutate(header)) +
            entry_with_data(db + "\\0", 'V', "q") + entry_with_data(mutate(db + "\\1"), 'V', "q") +
            entry_with_data(db + "\\-1", 'V', "") +
            entry_with_data(mutate("database,Exchange2000,Microsoft Information Store"), 'X', "") +
            entry_with_data("###EX2KDATA", 'X', mutate(ex2k_data)) +
            entry_with_data("###EX2KEND", 'X', "") +
            entry_with_data(mutate("database,ActiveDirectory"), 'W', "t") +
            entry_with_data("###MSADEND", 'W', "");
        const std::string file = dir / "mutated";
        write_file(file, kd_test::finish_image(image + entry_with_data("after", '0', "a")));
        ASSERT_EQ(system(("rm -rf " + dest + " && mkdir " + dest).c_str()), 0);
        const kd_test::RestoreResult r = restore(file, {"cwd:" + dest});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // The exit value is left unchecked, since it depends on what the mutations hit; the file
        // after the sections has to arrive in every round.
        EXPECT_EQ(read_file(dest + "/after"), "a") << r.output;
    }
}

} // namespace
