// The drive, handler and geometry databases: reading, writing and the
// flush, on files of a scratch administrative directory.
#include "core/media/tests/library_manager_fixture.h"

#include <random>
#include <string>
#include <vector>

namespace
{

// Checks how the drive and handler databases are parsed and what a flush writes to them. The
// reading tests attach a library by hand, write a text under a handle's database name, read it and
// compare the handle, the element states and the error. The flush tests go the other way: they
// change handles in memory, call lm__flush and look at the lines it left. The handles belong to
// one shared state that outlives a read, so a test that loads several texts drops the databases
// before each further one.
class Databases : public kd_test::LibraryManager
{
  protected:
    int read_drive(int dte, int *err)
    {
        lm_handle *d = drive(dte);
        // With the flag cleared, read_drive_db starts from a closed database, so one test can load
        // the same handle again and again.
        d->db_open = false;
        return kd::lm::read_drive_db(d, false, err);
    }
    int read_handler(int *err)
    {
        kd::lm::library()->db_open = false;
        return kd::lm::read_handler_db(err);
    }
    static std::string line_of(const std::string &text, const std::string &key)
    {
        // The first line with this prefix wins, and the key is not matched as a whole word: "in
        // se1" would also find "in se10". Use keys that no earlier line begins with.
        for (const std::string &l : lines_of(text))
            if (l.compare(0, key.size(), key) == 0) return l;
        return "<none>";
    }
};

TEST_F(Databases, DriveDbLines)
{
    attach(1, 10, 0, 1);
    // An error does not mean an untouched handle. With "use: 1-3" and tape 5 the slot lies outside
    // the list, so the result is corrupt, yet both values are kept. An empty "use:" gives "all"
    // with an error, while a missing use line gives "all" without one.
    struct Case {
        const char *text;
        uint32_t current;
        // Written as ul_to_text prints it. "<any>" skips the comparison for "5-", where the test
        // leaves open which list remains.
        const char *use;
        int err;
    } cases[] = {
        {"time used: 5\n", LM_SE_UNKNOWN, "all", 0},
        {"use: 1-6\ncurrent: se5\n", 5, "1-6", 0},
        {"use: 1-6\ncurrent tape: 5\n", 5, "1-6", 0},
        {"use: 1-6\ncurrent tape: [unknown]\n", LM_SE_UNKNOWN, "1-6", 0},
        {"use: 1-3\ncurrent tape: 5\n", 5, "1-3", LM_ERR_DRIVE_DB_CORRUPT},
        {"use:\n", LM_SE_UNKNOWN, "all", LM_ERR_DRIVE_DB_CORRUPT},
        {"use: 5-\n", LM_SE_UNKNOWN, "<any>", LM_ERR_DRIVE_DB_CORRUPT},
        {"use: all\ndrive usage: 3 minutes\n", LM_SE_UNKNOWN, "all", LM_ERR_DRIVE_DB_CORRUPT},
        {"use: all\ndbhandler: on\n", LM_SE_UNKNOWN, "all", LM_ERR_DRIVE_DB_CORRUPT},
        {"use: all\ntape loaded now: on\ndebug: on\nconsec errors: 2\n", LM_SE_UNKNOWN, "all", 0},
        {"use: all\ncurrent tape: dte1x\n", LM_SE_UNKNOWN, "all", LM_ERR_DRIVE_DB_CORRUPT},
    };
    for (const Case &c : cases) {
        // The cleared pointer and the drop make the next read take the text written for this case,
        // not that of the case before.
        kd::lm::state()->handles[1]->db = nullptr;
        int err = 0;
        cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &err);
        write_db(drive(1), c.text);
        kd_test::captured_terminal().clear();
        read_drive(1, &err);
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_EQ(drive(1)->current_se, c.current) << c.text;
        if (std::string(c.use) != "<any>") {
            EXPECT_EQ(kd::lm::ul_to_text(drive(1)->uselist), c.use) << c.text;
        }
    }
    int err = 0;
    cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &err);
    write_db(drive(1), "time used: 5\n");
    kd_test::captured_terminal().clear();
    read_drive(1, &err);
    // A missing use list sets no error code, so the message, printed at level 7, is what shows
    // that "all" was assumed.
    EXPECT_NE(errors_printed().find("7:(read_drive_db) missing use list in " + drive(1)->dbpath +
                                    " -- assuming \"all\"\n"),
              std::string::npos)
        << errors_printed();
}

TEST_F(Databases, HandlerDbLines)
{
    lm_handle *lib = attach(1, 10, 1, 2);
    // Good and faulty inventory lines are mixed. "in se4" has the word volume without an id and
    // "in se" has no number, but the read still succeeds and only warns, unlike with the corrupt
    // texts further down.
    write_db(lib, "vendor:             \"TERVANE\"\n"
                  "display text1:      \"" +
                      std::string(70, 'x') +
                      "\"\n"
                      "in se3:             vacant\n"
                      "in se4:             volume\n"
                      "in 5:               barcode B5 oid 9\n"
                      "in dte2:            unlabeled barcode \"D 2\"\n"
                      "in se:              vacant\n");
    int err = 0;
    EXPECT_TRUE(read_handler(&err)) << std::hex << err;
    // The key counts from 1 and the array from 0, so "display text1" fills display[0]. The 70
    // characters are cut to 60.
    EXPECT_EQ(std::string(lib->display[0]), std::string(60, 'x'));
    // The word vacant also sets the valid flag, since an empty slot is a known state. Flags of 0,
    // as for slot 4, mean that nothing is known.
    EXPECT_EQ(kd::lm::get_element_state_p(LM_SE, 3)->flags, LM_ES_VALID | LM_ES_VACANT);
    EXPECT_EQ(kd::lm::get_element_state_p(LM_SE, 4)->flags, 0);
    // Written as "in 5": without a type word the number means a slot.
    EXPECT_STREQ(kd::lm::get_element_state_p(LM_SE, 5)->barcode, "B5");
    EXPECT_STREQ(kd::lm::get_element_state_p(LM_DTE, 2)->barcode, "D 2");
    EXPECT_NE(errors_printed().find("warning: bad inventory line"), std::string::npos);

    // Display numbers 0 and 5 are out of range, and an unknown key counts as corruption, not as a
    // line to skip.
    struct Case {
        const char *text;
    } corrupt[] = {{"display text5:      \"x\"\n"},
                   {"barcodes required:  on\n"},
                   {"flavour: mild\n"},
                   {"display text0:      \"x\"\n"}};
    for (const Case &c : corrupt) {
        cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &err);
        lib->db = nullptr;
        write_db(lib, c.text);
        read_handler(&err);
        EXPECT_EQ(err, LM_ERR_HANDLER_DB_CORRUPT) << c.text;
    }
}

TEST_F(Databases, FlushWritesEachChangedHandle)
{
    lm_handle *lib = attach(1, 10, 1, 1);
    std::strcpy(lib->vendor, "TERVANE");
    std::strcpy(lib->product, "VL-10");
    std::strcpy(lib->revision, "0100");
    std::strcpy(lib->display[1], "hello panel");
    int err = 0;
    // Both databases must be open before the flush, which otherwise fails with LM_ERR_DB_NOT_OPEN.
    ASSERT_TRUE(kd::lm::open_database(lib, &err)) << std::hex << err;
    ASSERT_TRUE(kd::lm::open_database(drive(1), &err)) << std::hex << err;
    kd::lm::set_element_state(LM_SE, 3, LM_ES_VALID, 0, "VOL3", "BAR 3", 42, 0, 0, 0, 0);
    kd::lm::set_element_state(LM_SE, 4, LM_ES_VALID | LM_ES_VACANT, 0, nullptr, nullptr, 0, 0, 0, 0,
                              0);
    drive(1)->current_se = 3;
    drive(1)->time_used = 600;
    // Plain assignments to the fields mark nothing, so the test sets the flag itself.
    drive(1)->dirty = true;
    ASSERT_TRUE(lm__flush(0, &err)) << std::hex << err;
    std::string handler = db_text(lib), drv = db_text(drive(1));
    EXPECT_EQ(line_of(handler, "vendor"), "vendor:             \"TERVANE\"");
    EXPECT_EQ(line_of(handler, "display text2"), "display text2:      \"hello panel\"");
    // An id without blanks is written bare and one with a blank in quotes, so that it reads back
    // as one word.
    EXPECT_EQ(line_of(handler, "in se3"),
              "in se3:              volume VOL3 barcode \"BAR 3\" oid 42");
    EXPECT_EQ(line_of(handler, "in se4"), "in se4:              vacant");
    // Slot 5 was never set. Its state is unknown, which is not the same as vacant, so it gets no
    // line.
    EXPECT_EQ(line_of(handler, "in se5"), "<none>");
    EXPECT_EQ(line_of(drv, "use"), "use:                all");
    EXPECT_EQ(line_of(drv, "current tape"), "current tape:       3");
    EXPECT_EQ(line_of(drv, "time used"), "time used:          600");
    EXPECT_EQ(line_of(drv, "cleaning required"), "cleaning required:  off");
    EXPECT_FALSE(lib->dirty);
    EXPECT_FALSE(drive(1)->dirty);

    // Written again: one line each, at the end.
    drive(1)->time_used = 700;
    drive(1)->dirty = true;
    ASSERT_TRUE(lm__flush(0, &err));
    std::vector<std::string> lines = lines_of(db_text(drive(1)));
    // These are use, current tape, time used and cleaning required. A second flush that kept the
    // old lines would leave eight.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "cleaning required:  off");
    EXPECT_EQ(line_of(db_text(drive(1)), "time used"), "time used:          700");

    // The geometry database has the handler database's path with the last two characters replaced
    // by "geom".
    std::vector<std::string> geom =
        lines_of(read_admin(lib->dbpath.substr(0, lib->dbpath.size() - 2) + "geom"));
    ASSERT_EQ(geom.size(), 11u);
    EXPECT_EQ(geom[0], "vendor:          TERVANE");
    EXPECT_EQ(geom[3], "se count:        10");
    EXPECT_EQ(geom[10], "fake iee:        0");
}

TEST_F(Databases, AFailedWriteIsRetriedAtTheNextFlush)
{
    attach(1, 10, 0, 1);
    int err = 0;
    drive(1)->dirty = true;
    EXPECT_FALSE(lm__flush(0, &err));
    EXPECT_EQ(err, LM_ERR_DB_NOT_OPEN);
    // The flag has to survive the failure, or the next flush would not know that the change is
    // still unwritten.
    EXPECT_TRUE(drive(1)->dirty);
    ASSERT_TRUE(kd::lm::open_database(drive(1), &err));
    EXPECT_TRUE(lm__flush(0, &err)) << std::hex << err;
    EXPECT_FALSE(drive(1)->dirty);
    EXPECT_NE(db_text(drive(1)).find("use:"), std::string::npos);
}

TEST_F(Databases, MutatedDatabasesLoadWithoutHarm)
{
    lm_handle *lib = attach(1, 20, 2, 2);
    // The lines cover slots, a drive and a port, with plain numbers, quoted text and hexadecimal,
    // so the edits reach different parts of the parser.
    const std::string handler = "vendor:             \"TERVANE\"\n"
                                "display text1:      \"hello\"\n"
                                "in se3:             volume V3 barcode B3 oid 7 lastse 4\n"
                                "in se4:             vacant status 12\n"
                                "in dte1:            cleaning_tape 3 10 lastse 2\n"
                                "in iee2:            unlabeled barcode \"A B\" mediainfo 1f\n";
    const std::string drv =
        "current tape:       5\nuse:                1-10\ntime used:          99\n"
        "cleaning required:  on\n";
    // The fixed seed gives the same 600 texts (300 rounds of two) in each run, so a failure can be
    // repeated.
    std::mt19937 rng(57);
    const std::string noise = "\"-:0123456789 xse\t";
    for (int round = 0; round < 300; ++round) {
        for (const std::string *base : {&handler, &drv}) {
            std::string t = *base;
            int edits = 1 + int(rng() % 4);
            // Erasing can use up the whole text, and a remainder by size 0 in the next step would
            // be undefined.
            for (int i = 0; i < edits && !t.empty(); ++i) {
                size_t at = rng() % t.size();
                switch (rng() % 3) {
                case 0:
                    t.erase(at, 1 + rng() % 6);
                    break;
                case 1:
                    t[at] = noise[rng() % noise.size()];
                    break;
                default:
                    // Inserts up to ten digits. Next to digits already there they can form numbers
                    // beyond 32 bits.
                    t.insert(at, std::to_string(rng()));
                    break;
                }
            }
            int err = 0;
            cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &err);
            lib->db = drive(1)->db = nullptr;
            if (base == &handler) {
                write_db(lib, t);
                // An edited text may still be valid, so success is accepted without checking
                // values. A refusal must carry the corrupt code, and no text may crash the reader.
                if (!read_handler(&err)) {
                    EXPECT_EQ(err, LM_ERR_HANDLER_DB_CORRUPT) << t;
                }
            } else {
                write_db(drive(1), t);
                if (!read_drive(1, &err)) {
                    EXPECT_EQ(err, LM_ERR_DRIVE_DB_CORRUPT) << t;
                }
            }
        }
    }
}

} // namespace
