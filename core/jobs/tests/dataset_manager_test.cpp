/*
 * Takes dataset texts and files through parsing into a tree of items, include resolution, database
 * expansion, validation and printing, and compares the outcome of each stage. A problem shows up
 * in up to three places: the return value, the code in err and the entries the report callback
 * adds to the fixture's reports. That vector outlives a single call, so a test clears it before
 * looking at the reports of a later one. The stages catch different faults: a text may parse and
 * still fail once its includes are resolved or its layering is validated. The last test chains the
 * stages over mutated texts.
 */
#include "core/jobs/dataset_manager.h"
#include "core/jobs/tests/support/dataset_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{

using Datasets = kd_test::Datasets;

// Two codes are involved in each case. The parse as a whole fails with QDS_ERR_INVALID_CONTENTS,
// while the specific problem, with its token and line, reaches the caller only through the report
// callback.
TEST_F(Datasets, EachProblemOfAFileIsReportedThenTheParseFails)
{
    struct Case {
        std::string text;
        int code;
        const char *token;
        int line;
    } cases[] = {
        {"include host a {\n include path x\n}\n", QDS_ERR_BAD_INCLUDE_PATH, "x", 2},
        {"include host a\nexclude name a/b\n", QDS_ERR_BAD_EXCLUDE_NAME, "a/b", 2},
        {"{\n", QDS_ERR_BRACE_NOT_ALLOWED, "{", 1},
        {"define database x\nsetenv A 1\n", QDS_ERR_BRACE_MISSING, "setenv", 2},
        {"setenv A 1\n", QDS_ERR_OUTSIDE_DB_DEF, "setenv", 1},
        {"define database x {\n include host a\n}\n", QDS_ERR_NOT_IN_DB_DEF, "include host", 2},
        {"dataset other {\n}\n", QDS_ERR_INCONSISTENT_NAME, "other", 1},
        {"include host a\ndataset ds {\n}\n", QDS_ERR_NAME_TOO_LATE, "ds", 2},
        {"include host a {\n} x\n", QDS_ERR_NAME_NOT_ALLOWED, "x", 2},
        {"Include host a\n", QDS_ERR_UNKNOWN_KEYWORD, "Include", 1},
        {"include host a {\ninclude path /x\n", QDS_ERR_BAD_NESTING, "", 2},
        {"backup priority 0\n", QDS_ERR_BAD_PRIORITY, "0", 1},
        {"include host a b\n", QDS_ERR_TOO_MANY_NAMES, "b", 1},
        {"include host\n", QDS_ERR_NAME_MISSING, "include host", 1},
        {"include catalog x\n", QDS_ERR_NAME_NOT_ALLOWED, "x", 1},
        {"define database ActiveDirectory {\n use command x\n}\n", QDS_ERR_INTRINSIC_DB,
         "ActiveDirectory", 1},
        {"include database a/b\n", QDS_ERR_BAD_INCLUDE_DB, "a/b", 1},
        {"define database d {\n use command x\n like database e\n}\n", QDS_ERR_LIKE_NOT_FIRST,
         "e", 3},
        {std::string(1501, 'x') + "\n", CVCF_ERR_LINE_TOO_LONG, "", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // Without this, reports[0] would still be the entry of the previous case.
        reports.clear();
        qds_item *tree = nullptr;
        int err = 0;
        EXPECT_FALSE(parse("ds", c.text, &tree, &err));
        EXPECT_EQ(err, QDS_ERR_INVALID_CONTENTS);
        // Has to be an ASSERT, since the next lines index reports[0]. It also ends the whole test,
        // so the cases after a silent one are not run.
        ASSERT_FALSE(reports.empty());
        // Only the first report is compared; a text may cause more after it.
        EXPECT_EQ(reports[0].code, c.code) << std::hex << reports[0].code;
        EXPECT_EQ(reports[0].token, c.token);
        EXPECT_EQ(reports[0].line, c.line);
        EXPECT_EQ(reports[0].dataset, "ds");
    }
}

// Covers the two ways the parser treats a bad name: keep the item and fail, or drop the item and
// succeed. Code that reads a tree after a failed parse relies on the first.
TEST_F(Datasets, TheTreeKeepsItemsThatAreReportedAndDropsOverlongNames)
{
    qds_item *tree = nullptr;
    int err = 0;
    // A relative include path is reported, fails the parse, and stays.
    EXPECT_FALSE(parse("ds", "include host a {\n include path rel\n}\n", &tree, &err));
    // A parse that returns false can still hand back a tree, so the return value alone does not
    // tell whether there is one.
    ASSERT_NE(tree, nullptr);
    EXPECT_STREQ(tree->first_child->first_child->text, "rel");

    // Over-long names are reported and dropped, and the parse succeeds.
    reports.clear();
    // The path line is 15 + 1024 = 1039 characters, below the 1501 that the previous test uses to
    // provoke the line length error, so it is the name that is refused here and not the line.
    std::string text = "include host a {\n exclude name " + std::string(300, 'n') +
                       "\n include path /" + std::string(1024, 'p') + "\n include path /ok\n}\n";
    EXPECT_TRUE(parse("ds", text, &tree, &err)) << std::hex << err;
    // QDS_ERR_BAD_INCLUDE_PATH failed the parse for the relative path above but does not for the
    // over-long one. The code of a report therefore does not show whether the parse failed; the
    // return value does.
    EXPECT_EQ(codes(), (std::vector<int>{QDS_ERR_BAD_EXCLUDE_NAME, QDS_ERR_BAD_INCLUDE_PATH}));
    // Both over-long items are gone, while the valid path after them is still there: dropping an
    // item does not end its block.
    EXPECT_EQ(text_of(tree, QDS_TEXT_CHILDREN_ONLY), "include host a {\n    include path /ok\n    }\n");

    // Several problems in one run, each with its line.
    reports.clear();
    EXPECT_FALSE(parse("ds", "bogus\ninclude host a\nsetenv X 1\nbackup priority -3\n", &tree, &err));
    EXPECT_EQ(codes(), (std::vector<int>{QDS_ERR_UNKNOWN_KEYWORD, QDS_ERR_OUTSIDE_DB_DEF,
                                         QDS_ERR_BAD_PRIORITY}));
}

// Line ends do not have to match statement ends: a block may open and hold its first statement on
// one line, and close behind its last statement on another.
TEST_F(Datasets, StatementsAndBracesShareLines)
{
    qds_item *tree = nullptr;
    int err = 0;
    ASSERT_TRUE(parse("ds",
                      "dataset ds {\n"
                      "include host a { include path /x\n"
                      "exclude name core }\n"
                      "before backup optional /bin/pre   # a comment\n"
                      "after backup 'C:\\post.exe'\n"
                      "include path C:\\data\n"
                      "}\n",
                      &tree, &err))
        << std::hex << err;
    // QDS_TEXT_CHILDREN_ONLY leaves out the enclosing dataset statement and starts its children at
    // the left margin. The comment is not kept, and a path with a backslash comes out in double
    // quotes with the backslash doubled, whichever way it was written.
    EXPECT_EQ(text_of(tree, QDS_TEXT_CHILDREN_ONLY),
              "include host a {\n"
              "    include path /x\n"
              "    exclude name core\n"
              "    }\n"
              "before backup optional /bin/pre\n"
              "after backup \"C:\\\\post.exe\"\n"
              "include path \"C:\\\\data\"\n");
    // The first child is host a. Its path and exclusion hang below it, so the next sibling is the
    // before backup statement.
    const qds_item *pre = tree->first_child->next;
    EXPECT_EQ(pre->kind, QDS_BEFORE_BACKUP);
    EXPECT_TRUE(pre->optional);
    // The single quotes are removed and the backslash inside them is kept as it stands.
    EXPECT_STREQ(pre->next->text, "C:\\post.exe");
    EXPECT_STREQ(pre->next->next->text, "C:\\data"); // unquoted: the backslash stays
    EXPECT_EQ(pre->next->next->line, 6);

    // Nothing may follow the block of a dataset statement.
    reports.clear();
    EXPECT_FALSE(parse("ds", "dataset ds {\n include host a\n}\ninclude host b\n", &tree, &err));
    EXPECT_EQ(codes(), std::vector<int>{QDS_ERR_BAD_NESTING});
}

// Printing must lose nothing the parser reads, so the tree is printed, compared with the source,
// parsed again and printed once more.
TEST_F(Datasets, EveryStatementKindPrintsAndParsesBackTheSame)
{
    // The text has to be in the printer's own layout or the exact comparison fails: four blanks
    // for each level, the closing brace at the level of the block's contents, and quotes only
    // where a word needs them, as around "/with blank" but not /etc/list. A new statement kind
    // belongs here in that same form.
    const std::string text = "include host a {\n"
                             "    include path \"/with blank\" {\n"
                             "        exclude path \"/with blank/tmp\"\n"
                             "        exclude name core\n"
                             "        exclude file f.o\n"
                             "        exclude dir cache\n"
                             "        exclude tervane database files\n"
                             "        cross local mountpoints\n"
                             "        cross remote mountpoints\n"
                             "        cross all mountpoints\n"
                             "        before backup /bin/pre\n"
                             "        after backup optional \"C:\\\\post it.exe\"\n"
                             "        }\n"
                             "    include pathlist /etc/list\n"
                             "    include optional pathlist /etc/other\n"
                             "    include database mydb {\n"
                             "        setenv A 1\n"
                             "        unsetenv B\n"
                             "        use command dbtool\n"
                             "        useonly arguments -x\n"
                             "        use arguments -c 1 \"a b\"\n"
                             "        drop arguments -v\n"
                             "        drop all arguments\n"
                             "        login as dba\n"
                             "        }\n"
                             "    }\n"
                             "include dataset other\n"
                             "include optional dataset maybe\n"
                             "include leaf ds/leaf\n"
                             "include catalog\n"
                             "define database d {\n"
                             "    like database e\n"
                             "    }\n"
                             "backup priority 5\n";
    qds_item *tree = nullptr;
    int err = 0;
    // The message shows the first report as well, because err holds only the general code. The
    // checks for an empty vector are needed as the message is built from reports[0].
    ASSERT_TRUE(parse("ds", text, &tree, &err)) << std::hex << err << " " << (reports.empty() ? 0 : reports[0].code) << " " << (reports.empty() ? 0 : reports[0].line);
    std::string printed = text_of(tree, QDS_TEXT_CHILDREN_ONLY);
    EXPECT_EQ(printed, text);
    qds_item *again = nullptr;
    ASSERT_TRUE(parse("ds", printed, &again, &err));
    // Without the flag the printed text includes the dataset statement itself, so this comparison
    // also covers the root, which the one above leaves out.
    EXPECT_EQ(text_of(again), text_of(tree));
    EXPECT_EQ(qds__find_backup_priority(tree), 5);
}

// Resolving works on a parsed tree and builds a second one in out. A named file is merged at the
// place of its include statement, whereas a directory gives one separate dataset for each file in
// it.
TEST_F(Datasets, IncludesReplaceStatementsByTheNamedDatasets)
{
    dataset_file("base", "exclude name core\ninclude host b\n");
    dataset_file("sub/ds", "include host c\n");
    dataset_file("dir/one", "include host d\n");
    dataset_file("dir/two", "include host e\n");
    // The leading dot keeps this file out when the directory is expanded; host never must not turn
    // up below.
    dataset_file("dir/.hidden", "include host never\n");
    dataset_file("self", "include dataset self\n");
    // loop-a leads into a circle of loop-b and loop-c that never returns to loop-a. Comparing each
    // name only with the starting one would miss it, so the resolver has to know every dataset it
    // is currently inside.
    dataset_file("loop-a", "include dataset loop-b\n");
    dataset_file("loop-b", "include dataset loop-c\n");
    dataset_file("loop-c", "include dataset loop-b\n");

    qds_item *tree = nullptr;
    int err = 0;
    ASSERT_TRUE(parse("top",
                      "include host a {\n include dataset base\n}\n"
                      "include dataset sub/ds\n"
                      "include optional dataset missing\n"
                      "include dataset dir\n",
                      &tree, &err));
    qds_item *out = nullptr;
    ASSERT_TRUE(qds__resolve_includes(nullptr, "top", tree, &out, 0, kd_test::collect_report,
                                      &reports, &err))
        << std::hex << err;
    // The contents of base land inside host a, where the include stood, and those of sub/ds
    // directly in top. The missing optional dataset leaves no trace. The files of dir follow top
    // as siblings, named by their path below the dataset directory.
    EXPECT_EQ(text_of(out),
              "dataset top {\n"
              "    include host a {\n"
              "        exclude name core\n"
              "        include host b\n"
              "        }\n"
              "    include host c\n"
              "    }\n"
              "dataset dir/one {\n"
              "    include host d\n"
              "    }\n"
              "dataset dir/two {\n"
              "    include host e\n"
              "    }\n");

    // A missing file is given as the system's errno added to ER_SYSTEM_BASE, while the other cases
    // have codes of the manager's own.
    struct Bad {
        const char *text;
        int code;
    } bad[] = {
        {"include dataset nothere\n", ER_SYSTEM_BASE + ENOENT},
        {"include dataset self\n", QDS_ERR_RECURSION},
        {"include dataset loop-a\n", QDS_ERR_RECURSION},
        {"include dataset ../outside\n", QDS_ERR_INVALID_NAME},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        // All of these texts parse, the one with ../outside included: the name in an include
        // statement is judged when it is resolved.
        ASSERT_TRUE(parse("top", b.text, &tree, &err));
        EXPECT_FALSE(qds__resolve_includes(nullptr, "top", tree, &out, 0, kd_test::collect_report,
                                           &reports, &err));
        EXPECT_EQ(err, b.code) << std::hex << err;
    }

    // Blocks nested eleven deep.
    std::string deep;
    // Each pass opens a block inside the previous one, and the second loop closes them all. The
    // parser accepts eleven levels; the limit belongs to the resolver.
    for (int i = 0; i < 11; ++i)
        deep += "include host h" + std::to_string(i) + " {\n";
    deep += "include path /x\n";
    for (int i = 0; i < 11; ++i)
        deep += "}\n";
    ASSERT_TRUE(parse("top", deep, &tree, &err));
    // With no report callback the failure still arrives through the return value and err.
    EXPECT_FALSE(qds__resolve_includes(nullptr, "top", tree, &out, 0, nullptr, nullptr, &err));
    EXPECT_EQ(err, QDS_ERR_NESTING_TOO_DEEP);

    // Existence check: missing plain includes reported, optional ones not.
    reports.clear();
    // The keyword optional may be shortened to opt. The file base exists from the start of this
    // test, so gone is the only name left to report.
    ASSERT_TRUE(parse("top", "include dataset base\ninclude dataset gone\ninclude opt dataset x\n",
                      &tree, &err));
    // Takes the tree as parsed, before any resolving, since the include statements it looks for
    // are replaced in the resolved one.
    EXPECT_FALSE(qds__check_include_refs(nullptr, tree, kd_test::collect_report, &reports, &err));
    EXPECT_EQ(err, QDS_ERR_MISSING_INCLUDES);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].token, "gone");
}

// The catalog statement names no host or path. Resolving turns it into a host item whose paths are
// the administrative and database directories of the fixture.
TEST_F(Datasets, IncludeCatalogNamesTheAdministrativeDirectories)
{
    qds_item *tree = nullptr, *out = nullptr;
    int err = 0;
    ASSERT_TRUE(parse("KDN-CATALOG-DS", "include catalog {\n exclude name tmp\n}\n", &tree, &err));
    ASSERT_TRUE(qds__resolve_includes(nullptr, "KDN-CATALOG-DS", tree, &out, 0, nullptr, nullptr,
                                      &err));
    const qds_item *host = out->first_child;
    ASSERT_EQ(host->kind, QDS_INCLUDE_HOST);
    // The flag tells this host from one that was written in the dataset.
    EXPECT_TRUE(host->generated);
    EXPECT_STREQ(host->first_child->text, admin.c_str());
    EXPECT_STREQ(host->first_child->next->text, db.c_str());
    // What the catalog block holds is kept and comes after the generated paths, so the exclusion
    // is the last child.
    EXPECT_EQ(host->last_child->kind, QDS_EXCLUDE_NAME);
    EXPECT_TRUE(qds__validate("KDN-CATALOG-DS", out, nullptr, nullptr, &err)) << std::hex << err;

    // The same text would satisfy the host rule elsewhere. Under this dataset name validation also
    // demands the catalog statement.
    ASSERT_TRUE(parse("KDN-CATALOG-DS", "include host a\n", &tree, &err));
    EXPECT_FALSE(qds__validate("KDN-CATALOG-DS", tree, nullptr, nullptr, &err));
    EXPECT_EQ(err, QDS_ERR_NO_CATALOG);
}

// Covers the rules on which statement may stand inside which, and on having a host. The parser
// does not enforce them: all the texts parse, and the refusal comes from qds__validate.
TEST_F(Datasets, ValidationChecksLayeringAndTheHostRule)
{
    // A code of 0 means the text is valid. The host rule depends on the contents: a path without a
    // host is refused, but a dataset that only holds a mountpoint statement passes without one.
    struct Case {
        const char *text;
        int code;
    } cases[] = {
        {"include path /x\n", QDS_ERR_NO_HOST},
        {"include host a {\n include host b\n}\n", QDS_ERR_LAYERING},
        {"include host a {\n include path /x {\n  include path /y\n }\n}\n", QDS_ERR_LAYERING},
        {"include host a {\n include path /x\n}\nexclude name n\n", 0},
        {"cross all mountpoints\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qds_item *tree = nullptr;
        int err = 0;
        ASSERT_TRUE(parse("ds", c.text, &tree, &err));
        EXPECT_EQ(qds__validate("ds", tree, nullptr, nullptr, &err), c.code == 0);
        // err starts at 0 in each round, so this also checks that a successful validation leaves
        // it at 0.
        EXPECT_EQ(err, c.code);
    }
}

// qds__process_dbs changes the tree in place: each include database statement receives the items
// of its definition, and the definitions themselves disappear.
TEST_F(Datasets, DatabaseDefinitionsAreCopiedAndRemoved)
{
    qds_item *tree = nullptr;
    int err = 0;
    ASSERT_TRUE(parse("ds",
                      "define database base {\n use command dbtool\n setenv A 1\n}\n"
                      "define database mine {\n like database base\n use arguments -v\n}\n"
                      "include host h {\n include database mine\n include database ActiveDirectory\n}\n",
                      &tree, &err));
    ASSERT_TRUE(qds__process_dbs(tree, kd_test::collect_report, &reports, &err)) << std::hex << err;
    // The items taken over through like come before the definition's own, so mine has the command
    // and variable of base first and then its own arguments. ActiveDirectory needs no definition
    // and stays as it is.
    EXPECT_EQ(text_of(tree, QDS_TEXT_CHILDREN_ONLY),
              "include host h {\n"
              "    include database mine {\n"
              "        use command dbtool\n"
              "        setenv A 1\n"
              "        use arguments -v\n"
              "        }\n"
              "    include database ActiveDirectory\n"
              "    }\n");

    // The parser lets two definitions of one name through. They are refused here, and their
    // different bodies make no difference.
    ASSERT_TRUE(parse("ds",
                      "define database d {\n use command x\n}\ndefine database d {\n use command y\n}\n",
                      &tree, &err));
    EXPECT_FALSE(qds__process_dbs(tree, kd_test::collect_report, &reports, &err));
    EXPECT_EQ(err, QDS_ERR_DUPLICATE_DB);

    // Drops whatever the failed call above reported, as the entries are counted below.
    reports.clear();
    ASSERT_TRUE(parse("ds",
                      "include host h {\n include database nodef\n include database nodef\n}\n"
                      "define database x {\n like database gone\n}\n",
                      &tree, &err));
    EXPECT_FALSE(qds__process_dbs(tree, kd_test::collect_report, &reports, &err));
    EXPECT_EQ(err, QDS_ERR_DB_NOT_FOUND);
    // There are three failing references, nodef twice and gone once, which makes two entries.
    EXPECT_EQ(reports.size(), 2u); // each unknown name once, after the whole walk
}

// A valid name is a relative path of plain segments, with either slash as the separator. Empty,
// dot and double-dot segments are refused, as are a leading dash, a colon and a blank.
TEST_F(Datasets, NamesAreDatasetPathsBelowTheDirectory)
{
    // The two long names sit on either side of the limit: 127 characters pass and 128 do not.
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"ds", true},           {"sub/ds-1.x_y", true}, {"sub\\ds", true},
        {"", false},            {"-ds", false},         {std::string(127, 'a'), true},
        {std::string(128, 'a'), false}, {"a/../b", false}, {"/abs", false},
        {"a//b", false},        {"a/./b", false},       {"c:x", false},
        {"a b", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        EXPECT_EQ(qds__valid_name(c.name.c_str(), &err), c.ok ? 1 : 0);
        EXPECT_EQ(err, c.ok ? 0 : QDS_ERR_INVALID_NAME);
    }
}

// A new dataset is a copy of a template in which $DSNAME becomes the full name and $DSLEAF its
// last segment, so clients/alpha yields a host called alpha.
TEST_F(Datasets, NewDatasetsComeFromTemplates)
{
    dataset_file(".TEMPLATES/new_client", "dataset $DSNAME {\n include host $DSLEAF\n}\n");
    cvcf_cached_file *f = nullptr;
    int err = 0;
    ASSERT_TRUE(qds__new_dataset(nullptr, "clients/alpha", QDS_TEMPLATE_CLIENT, &f, &err))
        << std::hex << err;
    // On success the new file is handed over through f, and the caller has to free it.
    cvcf__free_cached_file(f, 0, &err);
    EXPECT_EQ(dataset_text("clients/alpha"),
              "dataset clients/alpha {\n include host alpha\n}\n");
    // The dataset exists by now, and creating it a second time is refused instead of replacing it.
    EXPECT_FALSE(qds__new_dataset(nullptr, "clients/alpha", QDS_TEMPLATE_CLIENT, nullptr, &err));
    // 7 is no known template, which gives a code of its own.
    EXPECT_FALSE(qds__new_dataset(nullptr, "x", 7, nullptr, &err));
    EXPECT_EQ(err, QDS_ERR_BAD_DEFAULT);

    tx_text_list *names = nullptr;
    tx__add_to_text_list(&names, "beta", 0, &err);
    // Uses the client template for each name in the list and puts the results below NEW_CLIENTS.
    // The host is still beta, as $DSLEAF takes only the last segment.
    ASSERT_TRUE(qds__make_datasets(nullptr, names, &err)) << std::hex << err;
    // The list still belongs to the caller after the call.
    tx__free_text_list(&names);
    EXPECT_EQ(dataset_text("NEW_CLIENTS/beta"),
              "dataset NEW_CLIENTS/beta {\n include host beta\n}\n");
}

// Mutated dataset texts through every operation: each ends in success or a
// code, never a crash, a leak or a hang (run under the sanitizers).
TEST_F(Datasets, MutatedTextsNeverBreakTheManager)
{
    // The two texts cover different statements and are used in turn, 200 rounds each.
    const std::string fixtures[] = {
        "dataset ds {\ninclude host a {\n include path /x {\n  exclude path /x/tmp\n }\n}\n"
        "define database d {\n use command tool\n}\ninclude host b {\n include database d\n}\n}\n",
        "include host 'a b' { include pathlist \"/p q\" }\nbefore backup opt /x\n"
        "include dataset ds2\ninclude catalog\n",
    };
    dataset_file("ds2", "include host z\nexclude name core\n");
    // The fixed seed gives the same texts on every run, so a failing round can be repeated. Adding
    // or removing a call to rng changes all the texts after it.
    std::mt19937 rng(20261212);
    const char specials[] = "{}\"'#\\ \n/";
    for (int round = 0; round < 400; ++round) {
        std::string t = fixtures[round % 2];
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a size above zero, which the check at the end of each edit
            // guarantees.
            size_t at = rng() % t.size();
            switch (rng() % 5) {
            case 0:
                t[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                // Subtracting 1 leaves out the terminating NUL of the array, so only characters
                // with a meaning to the parser are drawn.
                t.insert(at, 1, specials[rng() % (sizeof specials - 1)]);
                break;
            case 2:
                // Removes up to seven characters; erase stops at the end of the text by itself.
                t.erase(at, rng() % 8);
                break;
            case 3:
                // Repeats up to 29 characters in place, which can double a brace, a quote or a
                // whole statement. substr returns a copy, so inserting into the same string is
                // allowed.
                t.insert(at, t.substr(at, rng() % 30));
                break;
            default:
                // Long enough to exceed the line length limit wherever it lands.
                t.insert(at, std::string(2000, 'w'));
                break;
            }
            if (t.empty()) t = "x";
        }
        qds_item *tree = nullptr, *out = nullptr;
        int err = 0;
        parse("ds", t, &tree, &err);
        // Only a missing tree ends the round. A tree left by a failed parse goes on through the
        // later stages, which have to cope with it too.
        if (tree == nullptr) continue;
        qds__resolve_includes(nullptr, "ds", tree, &out, 0, nullptr, nullptr, &err);
        // Runs after the includes are resolved because it removes the database definitions from
        // this same tree.
        qds__process_dbs(tree, nullptr, nullptr, &err);
        qds__validate("ds", tree, nullptr, nullptr, &err);
        text_of(tree);
        qds_item *hosts = nullptr;
        // Gives a list of hosts of its own, which is written to a string and read back. The list,
        // the string and the list read back are each released here.
        if (qds__split_per_host(tree, &hosts, &err)) {
            cvu_str s{};
            qds__write_exp(hosts, &s, &err);
            qds_item *back = nullptr;
            qds__read_exp(&s, &back, &err);
            qds__free_all_sibs(back, &err);
            cvu__free_str(&s);
            qds__free_all_sibs(hosts, &err);
        }
    }
}

} // namespace
