// restore, lsrestore and rmrestore by kdtool's real command line against
// the real kdserviced and kdixd: options refused before anything is
// queued, raw and catalog items and their numbers, the listings, removal,
// recall and preview, quit's refusal, and mutated command lines.
#include <random>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_mutated_words.h"
#include "programs/kdtool/tests/support/kdtool_restore_fixture.h"

namespace
{

using kd_test::ToolRun;

// The fixture adds nothing to its base; it exists to give the suite its name. Each test feeds a
// whole session as one string to as(), then picks a single command's reply out of the output with
// answer(), which is given the command line exactly as it was typed.
class Restore : public kd_test::KdtoolRestore
{
};

// Each line is refused with its message, and nothing is queued.
TEST_F(Restore, OptionsAreRefusedBeforeAnythingIsQueued)
{
    // These are the two sides of the passphrase limit: 128 characters are refused in the table
    // below, while 127 are accepted in the last restore of the session and must queue an item.
    const std::string p127(127, 'p'), p128(128, 'p');
    // The message need only be the start of the reply. The comparison cuts the reply to the
    // message's length, so the "nohost" case can leave out whatever follows the host name. A reply
    // shorter than the message still fails.
    struct Case {
        std::string line, message;
    };
    const Case cases[] = {
        {"restore -R -v VT0001 -F 3 a -a /x -a /y",
         "Error: only one --aspath may follow a name.\n"},
        {"restore -R -a /x a", "Error: name must precede --aspath.\n"},
        {"restore -R -v VT0001 -F 3 a --position zz",
         "Error: illegal position character in \"zz\".\n"},
        {"restore -R -v VT0001,VT0002 -t T1 -F 3 a",
         "Error: when both --vid and --tag are specified, you must supply the same number\n"
         "       of arguments to each.\n"},
        {"restore -R -v VT0001 -F 3 a --all",
         "Error: specify either --all/-A or names to restore, but not both.\n"},
        {"restore -R -v VT0001 -F 3 --all a",
         "Error: specify either --all/-A or pathnames to restore, but not both.\n"},
        {"restore -R -v VT0001 -F 3 a -P secret",
         "Error: must specify a --algorithm when specifying --passphrase.\n"},
        {"restore -R -v VT0001 -F 3 a -l aes256 -P " + p128,
         "Error: maximum passphrase length is 127 chars.\n"},
        {"restore -R -v VT0001 -F 3 a -l aes512 -P x",
         "Error: --algorithm must be one of <aes128 | aes192 | aes256>\n"},
        {"restore a --go --goraw", "Error: specify only one of --go, --gocatalog, --goraw.\n"},
        {"restore -R --recall a", "Error: can't specify --recall or --preview for raw restore.\n"},
        {"restore --go --preview a",
         "Error: can't specify --recall or --preview with --go, --goraw or --gocatalog.\n"},
        {"restore -R -v VT0001 -F 3 -p 0 a", "Error: priority must be greater than 0.\n"},
        {"restore -R -v VT0001 -F x3 a", "Error: --filenumber value must be decimal.\n"},
        {"restore -R -v VT0001 -F 3 -h nohost a", "Error: can't use host \"nohost\""},
        {"restore -R -v VT0001 -F 3 -h filer a",
         "Error: you have insufficient rights to perform this restore operation.\n"},
        {"restore -R -v VT0001 -F 3 -E -e a",
         "Error: specify only one of --replaceexisting, --keepexisting.\n"},
        // Kinds.
        {"restore -R -s a -v VT0001 -F 1 x", "Error: --select not permitted for raw restore.\n"},
        {"restore -R -X -v VT0001 -F 1 x", "Error: --noposition not permitted for raw restore.\n"},
        {"restore -F 3 f", "Error: --filenumber not permitted for catalog-based restore.\n"},
        {"restore -v VT0001 f", "Error: --vid not permitted for catalog-based restore.\n"},
        {"restore", "Error: at least one name, --all, --go, --gocatalog, or --goraw is "
                    "required.\n"},
        {"restore -R -v VT0001 -F '' a",
         "Error: raw restore requires identification of the volume(s) and\n       backup "
         "section file number from which to restore data.\n"},
    };
    // The session starts in a catalog directory, so the cases without -R are refused for their
    // options and not for want of a place to look names up.
    std::string input = "cd -h kdhost /T\n";
    // All the cases go through one kdtool process. Items pile up within a session, so the single
    // lsrestore after the loop answers for every line above it.
    for (const Case &c : cases)
        input += c.line + "\n";
    // The order matters: the first lsrestore must find nothing, then one valid restore is queued,
    // then the numbers are listed. An answer of "1" also shows that the refused lines used up no
    // item numbers.
    input += "lsrestore\nrestore -R -v VT0001 -F 3 a -l aes256 -P " + p127 +
             "\nlsrestore -s\n";
    ToolRun r = as("ru", input);
    for (const Case &c : cases)
        EXPECT_EQ(answer(r.output, c.line).substr(0, c.message.size()), c.message)
            << c.line << "\n"
            << r.output;
    // A plain lsrestore with nothing queued prints nothing at all, whereas naming an item number
    // in that state is an error, as ItemPatternsAndRemoval checks.
    EXPECT_EQ(answer(r.output, "lsrestore"), "") << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore -s"), "1\n") << r.output;
    // Names need the catalog browse mode: not in the live data of the NDMP
    // test server.
    server("filer");
    // Browse mode belongs to the session, so the cd and the restore it affects must be sent in the
    // same run.
    r = as("ru", "cd -b live -h filer /vol\nrestore f\n");
    EXPECT_EQ(answer(r.output, "restore f"),
              "Error: catalog-based restore is only permitted in \"catalog\" browse mode.\n")
        << r.output;
    // Under --gui the two-part message has one blank between its parts.
    r = as("ru", "pw\nrestore -R -v VT0001,VT0002 -t T1 -F 3 a\n", {"--gui"});
    // Two volume IDs against one tag give the same refusal as in the table, but there the text
    // breaks after "number" and goes on behind seven blanks. Finding the words on one line proves
    // the other layout.
    EXPECT_TRUE(has(r.output, "supply the same number of arguments to each.\n")) << r.output;
}

// Raw items need no cd first. Items are numbered per name and not per command: --all makes item 1,
// and the second command makes items 2 and 3 from its two usable names. Options left out show
// their defaults, such as priority 100 and the original location.
TEST_F(Restore, RawItemsAndTheirListing)
{
    // The second command mixes good names with an empty one. The empty name gets an error but does
    // not undo the command: a before it becomes item 2 and b after it becomes item 3, with no
    // number lost in between.
    ToolRun r = as("ru", "restore -R --vid VT0001 -F 3 --all --aspath /R\n"
                         "restore -R --vid VT0001,VT0001 -F 3 a '' b\n"
                         "lsrestore\n"
                         "lsrestore -l 2\n"
                         "lsrestore -H 3\n"
                         "lsrestore -R -s\n"
                         "lsrestore -C -s\n");
    const std::string header = "Item     Restore data saved from...          To...\n"
                               "  #      Host        Path                    Host        Path\n";
    EXPECT_EQ(answer(r.output, "restore -R --vid VT0001,VT0001 -F 3 a '' b"),
              "Error: null name not permitted here.\n")
        << r.output;
    // The rows are built from column widths so that the blanks need no counting. The longest has
    // 57 characters of padded columns, 19 of "(original location)" and a newline, well inside 200.
    char row[3][200];
    // The source host column stays blank for raw items. The target host is "admin" although no
    // command gave one, and --all shows as "(all)" in the path column.
    std::snprintf(row[0], sizeof row[0], "%-8s %-11s %-23s %-11s %s\n", "1", "", "(all)", "admin",
                  "/R");
    std::snprintf(row[1], sizeof row[1], "%-8s %-11s %-23s %-11s %s\n", "2", "", "a", "admin",
                  "(original location)");
    std::snprintf(row[2], sizeof row[2], "%-8s %-11s %-23s %-11s %s\n", "3", "", "b", "admin",
                  "(original location)");
    EXPECT_EQ(answer(r.output, "lsrestore"), header + row[0] + row[1] + row[2]) << r.output;
    // A volume named twice is listed once.
    EXPECT_EQ(answer(r.output, "lsrestore -l 2"), "2:\n"
                                                  "    Data saved from:\n"
                                                  "        Path:               a\n"
                                                  "    Restore data to:\n"
                                                  "        Host:               admin\n"
                                                  "        Path:               (original location)\n"
                                                  "    Priority:           100\n"
                                                  "    File number:        3\n"
                                                  "    Volume ID:          VT0001\n")
        << r.output;
    // With -H the row comes without the two header lines, so the reply is the bare third row.
    EXPECT_EQ(answer(r.output, "lsrestore -H 3"), row[2]) << r.output;
    // All three items are raw, so -R keeps them all and -C, on the next line, keeps none. The
    // short form puts two blanks between numbers.
    EXPECT_EQ(answer(r.output, "lsrestore -R -s"), "1  2  3\n") << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore -C -s"), "") << r.output;
}

// Catalog names become items for the sections that hold them.
TEST_F(Restore, CatalogItemsFollowTheSelectedSections)
{
    // Three of the six restores queue something: f becomes item 1, f with -s a becomes item 2 and
    // big becomes item 3. The second cd is needed because big lies in another file system, /U. The
    // listings come last so that they see the final numbering.
    ToolRun r = as("ru", "cd -h kdhost /T\n"
                         "restore f --aspath /R/f\n"
                         "restore -s a f\n"
                         "restore -s =2 tmp\n"
                         "restore nosuch\n"
                         "restore -h filer g\n"
                         "cd -h kdhost -f /U /\n"
                         "restore big\n"
                         "lsrestore -s\n"
                         "lsrestore -s *.*\n"
                         "lsrestore -l 2\n"
                         "lsrestore 3.2\n");
    // A restore that queues its item says nothing, so an empty reply is the sign of success here.
    EXPECT_EQ(answer(r.output, "restore f --aspath /R/f"), "") << r.output;
    // The name tmp is known, but the selection leaves none of its instances. That is a different
    // error from a name that can't be resolved, such as nosuch below.
    EXPECT_EQ(answer(r.output, "restore -s =2 tmp"), "Error: no instances of \"tmp\" are selected.\n")
        << r.output;
    // Here -h names the target host. The data was saved from kdhost, so sending it to filer is
    // refused and no item is made.
    EXPECT_EQ(answer(r.output, "restore -h filer g"),
              "Error: can't restore data saved by a UNIX or Windows host using a NAS NDMP\n"
              "       data service.\n")
        << r.output;
    // Searching backwards from position 0 can match only at the very start, so this tests a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(answer(r.output, "restore nosuch").rfind("Error: can't resolve \"nosuch\"", 0), 0u)
        << r.output;
    // The refused names tmp, nosuch and g left no gaps: big, queued after them, is still item 3.
    EXPECT_EQ(answer(r.output, "lsrestore -s"), "1  2  3\n") << r.output;
    // Full and incremental: 2.1 and 2.2; the three-tape backup folded to
    // 3.1, 3.2 and 3.3.
    EXPECT_EQ(answer(r.output, "lsrestore -s *.*"), "1  2  2.1  2.2  3  3.1  3.2  3.3\n")
        << r.output;
    // Naming item 2 in the long form also prints its section items, indented below it, so both the
    // request and 2.1 are looked for in this one reply.
    const std::string two = answer(r.output, "lsrestore -l 2");
    EXPECT_TRUE(has(two, "2:\n    Data saved from:\n        Host:               kdhost\n"
                         "        Path:               /T/f\n"))
        << two;
    EXPECT_TRUE(has(two, "    2.1:\n")) << two;
    EXPECT_TRUE(has(two, "        Volume ID:          VT0001\n        Volume tag:         TAG0001\n"
                         "        File section:       1\n"))
        << two;
    // A section item named alone lists in detail mode: its later sections
    // are continuations.
    const std::string span = answer(r.output, "lsrestore 3.2");
    EXPECT_FALSE(has(span, "Level")) << span;
    EXPECT_TRUE(has(span, "                 ID 1700172800: Volume VT0003, Tag TAG0003, Section 2 "
                          "(continuation)\n"))
        << span;
}

// Item 1 is f with its two sections 1.1 and 1.2, and item 2 is g. Later lines depend on what
// earlier ones removed, so the order of the session is part of the test.
TEST_F(Restore, ItemPatternsAndRemoval)
{
    // The first lsrestore must run before anything is queued. With items present, a missing number
    // gets a different message, as "lsrestore 4" shows.
    ToolRun r = as("ru", "lsrestore 3\n"
                         "cd -h kdhost /T\n"
                         "restore -s a f\n"
                         "restore g\n"
                         "lsrestore 1.2.3.4\n"
                         "lsrestore 0\n"
                         "lsrestore ab\n"
                         "lsrestore 4\n"
                         "lsrestore -s 1.\n"
                         "lsrestore -s 1.*\n"
                         "rmrestore\n"
                         "rmrestore 1.1 1.2\n"
                         "lsrestore -s *.*\n"
                         "quit\n"
                         "rmrestore 2\n"
                         "restore -s a g\n"
                         "lsrestore -s\n"
                         "rmrestore --all\n"
                         "restore g\n"
                         "lsrestore -s\n"
                         "quit --force\n");
    // The refused commands in between don't reach the exit status; the session ends with 0 through
    // quit --force.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore 3"), "Error: no restore items exist.\n") << r.output;
    // These fail as numbers before any item is looked up: too many parts, zero where numbering
    // starts at 1, and letters.
    for (const char *bad : {"1.2.3.4", "0", "ab"})
        EXPECT_EQ(answer(r.output, std::string("lsrestore ") + bad),
                  std::string("Error: bad restore item number, \"") + bad + "\".\n")
            << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore 4"), "Error: restore item 4 does not exist.\n")
        << r.output;
    // A trailing dot without a second part means the request alone, while "1.*" on the next line
    // gives the request and its sections.
    EXPECT_EQ(answer(r.output, "lsrestore -s 1."), "1\n") << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore -s 1.*"), "1  1.1  1.2\n") << r.output;
    // A bare rmrestore is refused and doesn't fall back to removing everything; item 2 is still
    // there in the listing further down.
    EXPECT_EQ(answer(r.output, "rmrestore"),
              "Error: you must specify at least one restore item or --all.\n")
        << r.output;
    // The backups' items gone, their request's grouping item goes too.
    EXPECT_EQ(answer(r.output, "lsrestore -s *.*"), "2\n") << r.output;
    // The refusal leaves the session running with item 2 still queued, which is why the following
    // rmrestore 2 can work.
    EXPECT_EQ(answer(r.output, "quit"),
              "Error: one or more restore requests are pending.  Use \"quit --force\" to\n"
              "       quit now, or send the requests to the scheduler with \"restore --go\".\n")
        << r.output;
    // After the last request went, the next takes its number.
    EXPECT_EQ(answer(r.output, "lsrestore -s"), "1\n") << r.output;
    // The session holds "lsrestore -s" twice, so the last one is located by searching backwards.
    // The text is compared to its very end, which also shows that quit --force printed nothing.
    EXPECT_EQ(r.output.substr(r.output.rfind("lsrestore -s\n")), "lsrestore -s\n1\nkd> quit --force\n")
        << r.output;
}

// Preview and recall work out the volumes a restore would need and then drop the request, so the
// final lsrestore must be empty. Preview runs before the first recall, while VT0001 still has no
// recall started.
TEST_F(Restore, RecallAndPreviewQueueNothing)
{
    ToolRun r = as("ru", "cd -h kdhost /T\n"
                         "restore --preview f g\n"
                         "restore --recall -s a f\n"
                         "cd -h kdhost -f /U /\n"
                         "restore --recall big\n"
                         "lsrestore\n");
    const std::string preview = answer(r.output, "restore --preview f g");
    // Two names were given but one line is expected, as volumes are listed once and not per file.
    // The ID is padded to 32 columns (6 + 26), followed by six blanks and the location.
    EXPECT_EQ(preview, "Volume                                Location\n" +
                           std::string("VT0001") + std::string(26, ' ') +
                           "      vault (storage, recall time 2 days)\n")
        << r.output;
    EXPECT_EQ(answer(r.output, "restore --recall -s a f"),
              "Initiated recall for the following remote volume\n    VT0001\n")
        << r.output;
    // VT0002's recall was started by the system: listed, its record as it
    // was; VT0003 and VT0004 stand nowhere.
    EXPECT_EQ(answer(r.output, "restore --recall big"),
              "Initiated recall for the following remote volume\n    VT0002\n")
        << r.output;
    EXPECT_EQ(answer(r.output, "lsrestore"), "") << r.output;
    // Equality, not a bit test: VT0001 gained exactly the flag of a recall asked for here, and
    // VT0002 kept only the system's flag, though both were reported with the same words.
    EXPECT_EQ(volume_flags("VT0001"), QDB__RECALLINIT_VF);
    EXPECT_EQ(volume_flags("VT0002"), QDB__SYSRECALLINIT_VF);
    // Needing no recall is answered with "Info:" and not "Error:", because the request itself was
    // valid.
    r = as("ru", "cd -h kdhost -f /U /\nrestore --recall -s =5 big\n");
    EXPECT_EQ(answer(r.output, "restore --recall -s =5 big"),
              "Info: restore request doesn't require any volume recalls.\n")
        << r.output;
}

// Mutated restore command lines and item patterns in one session: each gets
// its message or its items; the session lives through all of them.
TEST_F(Restore, MutatedCommandLines)
{
    // The seeds cover raw and catalog restores, a volume list with a tag list, the listings,
    // removal, preview and encryption, so that mutations start close to lines the parser accepts.
    const char *seeds[] = {"restore -R -v VT0001 -F 3 a -a /x",
                           "restore -s a f -a /R",
                           "restore -R --all -v VT0001,VT0002 -t A,B -F 2 -x 0a",
                           "lsrestore -l 1.*",
                           "lsrestore -d 2.1",
                           "rmrestore 1.2",
                           "restore --preview g",
                           "restore -l aes128 -P pass f"};
    // A fixed seed gives the same sequence on every run, so a failing line can be reproduced.
    // Changing the seeds, the alphabet or the number of rounds changes the lines that follow.
    std::mt19937 rng(124);
    // Mostly characters that mean something in a command line: blanks, dashes, commas, quotes, a
    // backslash, wildcards and the dot of item numbers.
    const std::string alphabet = " -=,/.\\'\"*?a1RFv";
    std::string input = "cd -h kdhost /T\n";
    for (int round = 0; round < 250; ++round) {
        const std::string line =
            kd_test::mutated_line(rng, seeds[rng() % std::size(seeds)], alphabet);
        // Such a line could send the queued items off for execution. The test matches --goraw and
        // --gocatalog too. The line is made before it is dropped, so skipping it doesn't shift the
        // random sequence for later rounds.
        if (line.find("--go") != std::string::npos) continue;
        input += line + "\n";
    }
    // The long listing walks over whatever items the mutated lines managed to queue, the removal
    // clears them, and pwd is a harmless last command whose prompt proves the session got this
    // far.
    input += "lsrestore -l\nrmrestore --all\npwd\n";
    ToolRun r = as("ru", input);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.output.substr(r.output.size() - 2000);
    // These are the words sanitizer reports carry. Undefined behaviour may be reported while the
    // program runs on, so the exit status alone would not show it.
    EXPECT_EQ(r.output.find("runtime error"), std::string::npos);
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos);
    // The last prompt in the output must be the one that read pwd. Had a mutated line ended the
    // session early, another command would stand there.
    const std::string tail = r.output.substr(r.output.rfind("kd> "));
    EXPECT_EQ(tail.rfind("kd> pwd\n", 0), 0u) << tail;
}

} // namespace
