// Mutated input under a fixed seed: texts with cut lines, numbers out of
// range, bad uuids and hex, labels of another table and binary bytes go
// through both passes of the loader; data files with garbled descriptions
// and slots go through dbdump -d. Each ends with its messages, never a
// crash or a write beyond a field (the sanitizers watch the runs).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sys/wait.h>

#include "programs/utilities/dbload/dbload.h"
#include "programs/utilities/testsupport/catalog_tables.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Table;

// The second record names two fields, so the rest of it keeps what dbload__new_record sets.
const char *const kVolume = "OID:            100\n"
                            "    volume id:      VOL001\n"
                            "    volume tag:     TAG001\n"
                            "    state:          known\n"
                            "    vs create time: 1700000000 (2023/11/15 00:13:20)\n"
                            "    sequence:       2\n"
                            "    container:      5 77\n"
                            "    kb remaining:   full\n"
                            "    unload pos:     pos-12\n"
                            "    volume uuid:    11111111-2222-3333-4444-555555555555\n"
                            "    flags:          0x81\n"
                            "#      (QDB__AUTHORITATIVE_VF QDB__DUPDONE_VF)\n"
                            "    vol size:       987654321098\n"
                            "\n"
                            "OID:            101\n"
                            "    volume id:      VOL002\n"
                            "    state:          scratch\n";
// The key hash spells 20 bytes and the salt 16, at two hex digits a byte, so a cut inside either
// leaves a short or odd run of digits.
const char *const kSection = "OID:            200\n"
                             "    volume:         100\n"
                             "    file number:    1\n"
                             "    client host:    client.example.net\n"
                             "    kb:             12345\n"
                             "    backup image uuid:   00000000-0000-0000-0000-000000000001\n"
                             "    keyhash:        000102030405060708090a0b0c0d0e0f10111213\n"
                             "    salt:           000102030405060708090a0b0c0d0e0f\n";
// The name is quoted because it holds blanks, and the database id has its top bit set, which puts
// it above INT32_MAX.
const char *const kPiece = "OID:            300\n"
                           "    piece name:     \"piece with blanks\"\n"
                           "    copy number:    2\n"
                           "    trv db name:    ORCL\n"
                           "    trv db id:      0xDEADBEEF\n"
                           "    host uuid:      00000000-0000-0000-0000-0000000000aa\n"
                           "    first section:  321\n";
// The values here take several forms: a number followed by a date in brackets, a yes or no, a hex
// code, and a count with its unit as a second word.
const char *const kEntry = "OID:            400\n"
                           "    sched date:     1699920000 (2023/11/14)\n"
                           "    superseded:     yes\n"
                           "    dsname:         ds1\n"
                           "    fail code:      0x20008A06\n"
                           "    valid for:      3 days\n";

// Values for case 1 of mutate(). The first needs more than 64 bits, and the next two do not fit in
// 32. The others are no uuid, hex that ends in other letters, a quote left open, labels where a
// value belongs, a word that some fields know, nothing at all, and a run of colons.
const char *const kReplacements[] = {
    "99999999999999999999999", "-99999999999", "0x1FFFFFFFFF", "zz-not-a-uuid",
    "0123456789abcdefXY",      "\"unclosed",    "piece name:", "volume id:",
    "keyhash: 0",              "full",          "",            "::::",
};

// Applies one to four random changes to a copy of the text. All choices come from rng, so the same
// seed and the same order of calls give the same texts again. An erased text ends the loop early.
std::string mutate(std::string text, std::mt19937 &rng)
{
    // An index below n, or 0 when n is 0, which also keeps the remainder from dividing by zero.
    auto pick = [&rng](size_t n) { return n == 0 ? 0 : size_t(rng() % n); };
    int steps = 1 + int(rng() % 4);
    for (int s = 0; s < steps && !text.empty(); ++s) {
        size_t at = pick(text.size());
        switch (rng() % 5) {
        case 0: { // cut a line short
            // The newline stays, so the cut line does not run into the next one.
            size_t end = text.find('\n', at);
            text.erase(at, end == std::string::npos ? std::string::npos : end - at);
            break;
        }
        case 1: { // replace the value of a line
            // The search goes on past the end of the line, so the value changed may be that of a
            // later line. With no colon left in the text the step does nothing.
            size_t colon = text.find(':', at);
            if (colon == std::string::npos) break;
            size_t end = text.find('\n', colon);
            text.replace(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1,
                         std::string(" ") + kReplacements[pick(std::size(kReplacements))]);
            break;
        }
        case 2: { // binary bytes
            // One to eight bytes of any value. A newline among them splits the line, and a zero
            // byte ends the string early for the strlen in dbload__read_line.
            std::string bytes;
            for (size_t n = 1 + pick(8); n > 0; --n)
                bytes += char(rng() & 0xFF);
            text.insert(at, bytes);
            break;
        }
        case 3: // a long run without a line end
            // 100 to 399 equal letters, meant to make a line that dbload__read_line returns in
            // pieces.
            text.insert(at, std::string(100 + pick(300), char('a' + pick(26))));
            break;
        case 4: // a line of another table
            // The leading newline cuts the line at this point in two. The labels belong to pieces,
            // worklist entries and sections, so no one table knows all three.
            text.insert(at, "\n    first section:  7\n    dsname: x\n    volume: 3\n");
            break;
        }
    }
    return text;
}

class DbloadMutation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The tokenizer is set up here because the tests call dbload__pass in this process;
        // TearDown ends the two in the reverse order.
        tx__init();
        qdb__local_init();
    }
    void TearDown() override
    {
        qdb__local_term();
        tx__term();
    }
    kd_test::ScratchDir dir;
};

// 400 rounds take the four types in turn, 100 texts each. Whatever the text holds, a pass must
// return 1, since bad lines are counted and are no failure of the pass.
TEST_F(DbloadMutation, TextsEndWithTheirMessages)
{
    struct Base {
        int type;
        const char *text;
    } bases[] = {{QDB_VOLUME, kVolume}, {QDB_ARCHIVE, kSection}, {QDB_QMTPIECE, kPiece},
                 {QDB_WORKLIST, kEntry}};
    // One table of each type takes every round's records (a merge).
    std::vector<std::unique_ptr<Table>> tables;
    for (const Base &b : bases) {
        tables.push_back(std::make_unique<Table>(b.type, dir / ("t" + std::to_string(b.type))));
        ASSERT_NE(tables.back()->get(), nullptr);
    }
    std::mt19937 rng(81);
    for (int round = 0; round < 400; ++round) {
        const Base &b = bases[round % 4];
        std::string text = mutate(b.text, rng);
        std::string file = dir / "in.txt";
        kd_test::write_file(file, text);
        FILE *in = std::fopen(file.c_str(), "r");
        ASSERT_NE(in, nullptr);
        long uid = 0;
        int errors = -1, records = -1;
        int32_t highest = 0;
        // Checking needs no table, so none is given and nothing can be written.
        ASSERT_EQ(dbload__pass(in, nullptr, b.type, DBLOAD_CHECK_PASS, &uid, &errors, &records,
                               &highest),
                  1);
        EXPECT_GE(errors, 0);
        // The writing pass runs whatever the first found, so that every
        // record a mutation leaves reaches the table calls.
        qdb_table *t = tables[size_t(round % 4)]->get();
        // The counter starts again at 100, the id of the first volume in the base text, so a new
        // record at or above it also takes the path that moves the table's counter.
        uid = 100;
        int written_errors = -1;
        EXPECT_EQ(dbload__pass(in, t, b.type, DBLOAD_WRITE_PASS, &uid, &written_errors,
                               &records, &highest),
                  1);
        // Both passes parse the same lines in the same way, so their counts must agree. The text
        // is printed to show which mutation broke that.
        EXPECT_EQ(written_errors, errors) << text;
        std::fclose(in);
    }
}

TEST_F(DbloadMutation, ProgramsEndWithAStatus)
{
    {
        // The scope destroys the Table before its data file is read below.
        Table t(QDB_VOLUME, dir / "volumes");
        for (int i = 0; i < 30; ++i)
            t.add(kd_test::make_volume(i));
    }
    std::string dat = kd_test::read_file(dir / "volumes.dat");
    std::mt19937 rng(81);
    for (int round = 0; round < 8; ++round) {
        // Every round starts from the undamaged bytes, so damage does not pile up. The two
        // description copies start at 0 and 2048, and the changes fall in the first 1100 bytes of
        // each.
        std::string bytes = dat;
        // Garble a description copy or two, some slot bytes, and the end.
        for (int copy = 0; copy < 2; ++copy)
            if (rng() % 3 != 0)
                for (int n = 0; n < 4; ++n)
                    bytes[size_t(copy * 2048 + rng() % 1100)] = char(rng());
        // Record slots start at 8192; the offset is taken from what lies beyond that, so it stays
        // inside the file.
        for (int n = 0; n < 20; ++n)
            bytes[8192 + rng() % (bytes.size() - 8192)] = char(rng());
        // Takes off up to 2999 bytes, which can leave the last slot incomplete.
        bytes.resize(bytes.size() - rng() % 3000);
        kd_test::write_file(dir / "garbled.dat", bytes);
        // Just the data file was written under this name, so the program has no index file to go
        // by.
        kd_test::ProgramResult r =
            kd_test::run_program(DBDUMP_PROGRAM, {"-t", "v", "-d", "-o", dir / "out.txt", "-r",
                                                  dir / "garbled"});
        ASSERT_TRUE(r.finished);
        // A program ended by a signal fails here. Status 0 and 1 are both accepted below, since
        // some damage may go unnoticed.
        ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
        EXPECT_LE(WEXITSTATUS(r.status), 1) << r.output;
        // A sanitizer report can come with an ordinary exit status, so the output is searched for
        // one too.
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
    }
    std::mt19937 text_rng(82);
    // Each load replaces the table of the round before. Status 1 is accepted just with the message
    // that the database was not updated.
    for (int round = 0; round < 4; ++round) {
        kd_test::write_file(dir / "in.txt", mutate(kVolume, text_rng));
        kd_test::ProgramResult r = kd_test::run_program(
            DBLOAD_PROGRAM, {"-t", "v", "-r", "-o", dir / "loaded", dir / "in.txt"});
        ASSERT_TRUE(r.finished && WIFEXITED(r.status)) << r.output;
        int status = WEXITSTATUS(r.status);
        EXPECT_TRUE(status == 0 || (status == 1 && r.output.find("database not updated") !=
                                                       std::string::npos))
            << r.output;
    }
}

} // namespace
