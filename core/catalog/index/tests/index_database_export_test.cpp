// The index export: what it writes for an imported image, that the import
// reads it back to the same data, and what it refuses.
#include "core/catalog/index/tests/support/import_test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kd_test::ImportTest;
using kd_test::lines;
using Lines = std::vector<std::string>;

class ExportTest : public ImportTest
{
  protected:
    std::string read(const std::string &p) const
    {
        // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty
        // string, which the comparisons then report.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    /* Exports amx of fh; the text, or "" with *err set. */
    std::string exported(qix__fh *fh, int amx, int *err, const std::string &leaf = "out")
    {
        // With the default leaf each call writes the same file "out", which the round-trip tests
        // import again; a second export that must not replace it gets its own leaf.
        std::string p = dir_ / leaf;
        *err = 0;
        int ok = qix__export(fh, amx, p.c_str(), err);
        // Return value and error code must agree: 1 goes with err 0, and 0 with an error set.
        EXPECT_EQ(ok, *err == 0 ? 1 : 0);
        return ok ? read(p) : "";
    }
    // Counts whole lines, so the first line of a text, with no newline before it, is never
    // counted. The search resumes one character on, not after the match, because the closing
    // newline of one line is the opening one of the next: "\na\na\n" gives 2.
    static int count(const std::string &text, const std::string &line)
    {
        int n = 0;
        for (size_t at = 0; (at = text.find("\n" + line + "\n", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

TEST_F(ExportTest, RoundTripKeepsNamesStatsPositionsAndErrorTexts)
{
    // Holds the forms most easily lost on the way: a value past 32 bits written in hexadecimal
    // with x, a newline and a backslash escaped inside names, and an error code followed by its
    // text.
    ASSERT_EQ(import({"F2",
                      "V1.0",
                      "N1",
                      "@VOL1",
                      "XT1",
                      "f1",
                      "t1700000000",
                      "T1700000001",
                      "l0",
                      ":client1",
                      "d/dev/nst0",
                      "u0,root",
                      "i/srv/data",
                      "a0",
                      "+/",
                      "+srv",
                      "+data",
                      "p0000000A0000",
                      "s0,0,100,100644,1700000000",
                      " a",
                      "s5,6,x100000000,100600,1700000002",
                      " big",
                      "+d",
                      " b",
                      "eb2",
                      "#denied",
                      "-",
                      "p0000000B0001",
                      " line\\nbreak",
                      " x\\\\y",
                      "-"}),
              0);
    int err = 0;
    std::string first = exported(fh_, 0, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    EXPECT_EQ(first.substr(0, 3), "F2\n");
    for (const char *l : {"u0,root", "s0,0,100,100644,1700000000",
                          "s5,6,x100000000,100600,1700000002", " line\\nbreak", " x\\\\y",
                          "p0000000A0000", "p0000000B0001", "eb2", "#denied", "XT1", "t1700000000",
                          "T1700000001", "i/srv/data"})
        EXPECT_EQ(count(first, l), 1) << l << "\n" << first;
    /* every component of the include path is entered; the two above the
       last stay open */
    EXPECT_NE(first.find("\na0\n+/\n+srv\n+data\n"), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with("\n x\\\\y\n-\n")) << first;

    /* into a second database, and out again: the same text */
    qix__fh *second = fresh_db(path("second.db"), QIX_O_READWRITE);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(qix__import(second, (dir_ / "out").c_str(), &err), 1) << std::hex << err;
    std::string again = exported(second, 0, &err, "again");
    // Comparing two exports rather than export and input leaves room for details the export writes
    // in its own form, yet any loss on import shows as a difference.
    EXPECT_EQ(again, first);
    qix__close(second, &err);
}

TEST_F(ExportTest, NdmpSectionKeepsItsUuidsAndNodeNumbers)
{
    ASSERT_EQ(import(kd_test::ndmp_paths()), 0);
    int err = 0;
    std::string first = exported(fh_, 0, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    EXPECT_EQ(count(first, std::string("n1,dump,") + kd_test::kUuid +
                               ",00000000-0000-0000-0000-000000000000"),
              1)
        << first;
    // The sixth field is the node number, in hexadecimal. This one needs more than 32 bits, so a
    // truncated copy would not match.
    EXPECT_EQ(count(first, "s0,0,30,100644,1700000000,x1234567890"), 1) << first;
    EXPECT_EQ(count(first, "s0,0,10,100644,1700000000,x65"), 1) << first;

    qix__fh *second = fresh_db(path("second.db"), QIX_O_READWRITE);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(qix__import(second, (dir_ / "out").c_str(), &err), 1) << std::hex << err;
    EXPECT_EQ(exported(second, 0, &err, "again"), first);
    qix__close(second, &err);
}

/* A tree whose records span many reads of the file: what an export writes
 * is the canonical form of what was imported, so it must come out byte for
 * byte as the text went in, read by the importing handle and by a
 * read-only one. */
TEST_F(ExportTest, ALargeTreeExportsByteForByteAsImported)
{
    // The tree has 60 directories of 40 files. Starting the numbers at 100 and 1000 gives them
    // equal width, so the names are in byte order as well as in the order they are made.
    Lines ls = {"F2", "V1.0", "N1", "@VOL1", "f1", "l0", "t1700000000", "T1700000001", ":client1",
                "d/dev/nst0", "i/data", "a0", "+/", "s0,0,4096,40755,1700000000", "+data"};
    for (int d = 0; d < 60; ++d) {
        ls.push_back("s0,0,4096,40755," + std::to_string(1700000000 + d));
        ls.push_back("+directory-" + std::to_string(100 + d) + "-with-a-longer-name");
        for (int f = 0; f < 40; ++f) {
            ls.push_back("s" + std::to_string(f) + "," + std::to_string(d) + "," +
                         std::to_string(1000 * d + f) + ",100644," + std::to_string(1600000000 + f));
            ls.push_back(" file-" + std::to_string(1000 + f) + "-of-" + std::to_string(d));
        }
        ls.push_back("-");
    }
    ls.push_back("-");
    const std::string text = kd_test::lines(ls);
    ASSERT_EQ(import(text), 0);
    int err = 0;
    EXPECT_EQ(exported(fh_, 0, &err), text);
    ASSERT_EQ(err, 0) << std::hex << err;
    // A reader is refused while a writer has the file open, so the importing handle must go before
    // the read-only open. The close also puts the data in the file before its size is taken.
    ASSERT_EQ(qix__close(fh_, &err), 1);
    fh_ = nullptr;
    // Guards the purpose of the test: with a file of 128 KiB or less the comparison could pass
    // without records spread over several reads.
    ASSERT_GT(std::filesystem::file_size(path()), 2u * 64 * 1024); // more than one read window
    qix__fh *ro = nullptr;
    ASSERT_EQ(qix__open(path().c_str(), QIX_O_READ, 0, &ro, &err), 1) << std::hex << err;
    EXPECT_EQ(exported(ro, 0, &err, "read-only"), text);
    EXPECT_EQ(err, 0) << std::hex << err;
    qix__close(ro, &err);
}

TEST_F(ExportTest, TwoSectionsOneHeaderAndAContinuingInclusion)
{
    // The second section has the same time as the first and no inclusion line of its own; its " b"
    // continues the i/data that the first one left open.
    ASSERT_EQ(import({"F2", "@V1", "XT1", "f1", "t100", ":h", "i/data", "+/", "+data", " a", "@V2", "XT2",
                      "f1", "t100", " b", "-"}),
              0);
    int err = 0;
    // The continuing section cannot be exported by itself. The refusal comes before the output is
    // created, so no file is left behind.
    EXPECT_EQ(exported(fh_, 1, &err, "late"), "");
    EXPECT_EQ(err, QIX_ERR_EXPORT_SECTION);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "late"));

    std::string text = exported(fh_, 0, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    EXPECT_EQ(count(text, "i/data"), 1) << text;
    // Both sections give t100 on import, but the header is written once because they share it.
    EXPECT_EQ(count(text, "t100"), 1);
    // The order shows the change of volume falling between the names of the two sections.
    size_t v2 = text.find("\n@V2\nXT2\n"), b = text.find("\n b\n"), a = text.find("\n a\n");
    ASSERT_NE(v2, std::string::npos) << text;
    EXPECT_LT(a, v2);
    EXPECT_LT(v2, b);
}

TEST_F(ExportTest, PassedDirectoryOfAnIncrementalEndsWithCaret)
{
    ASSERT_EQ(import({"F2", "@V1", "f1", "t100", "i/data", "a0", "+/", "+data", "+d", " x", "-", "-"}), 0);
    // The second import enters d and leaves it without naming anything in it. The export then
    // writes a caret where the contents would be, and x, which belongs to the first section, does
    // not appear.
    ASSERT_EQ(import({"F2", "@V2", "f1", "t200", "i/data", "a1", "+/", "+data", "+d", "-", " y", "-"}), 0);
    int err = 0;
    std::string text = exported(fh_, 1, &err);
    ASSERT_EQ(err, 0) << std::hex << err;
    EXPECT_NE(text.find("\n+d\n^\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n x\n"), std::string::npos) << text;
}

TEST_F(ExportTest, NameTreeHasNoVolumeAndTheImportRefusesIt)
{
    ASSERT_EQ(import(kd_test::example_lines()), 0);
    std::string p = dir_ / "names";
    int err = 0;
    ASSERT_EQ(qix__export_all(fh_, p.c_str(), &err), 1) << std::hex << err;
    std::string text = read(p);
    EXPECT_EQ(text.substr(0, 3), "F2\n");
    // Volume lines start with @ in the first column. That is what the import needs and the name
    // tree lacks, hence the error below.
    EXPECT_EQ(text.find("\n@"), std::string::npos);
    EXPECT_NE(text.find("\n a\n"), std::string::npos) << text;
    EXPECT_EQ(qix__import(fh_, p.c_str(), &err), 0);
    EXPECT_EQ(err, QIX_ERR_NO_VOLUME_ID);
}

/* An export that cannot be completed leaves a file whose first line says
 * so: here the output may not grow past 4 KiB. */
TEST_F(ExportTest, FailedExportStaysMarkedIncomplete)
{
    Lines ls = {"F2", "@V1", "f1", "t100", "i/data", "a0", "+/", "+data"};
    // Each line is 11 bytes with its newline, so the 400 names alone take 4400 bytes and must run
    // into the limit of 4096.
    for (int k = 0; k < 400; ++k)
        ls.push_back(" file-" + std::to_string(1000 + k));
    ls.push_back("-");
    ASSERT_EQ(import(ls), 0);
    std::string p = dir_ / "cut";
    // The limit is set in a child because it holds for the whole process and, with the hard limit
    // lowered too, an ordinary process could not raise it again.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process that writes past the limit. Ignored, the write
        // fails with EFBIG instead and the export can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int err = 0;
        int ok = qix__export(fh_, 0, p.c_str(), &err);
        // _exit ends the child without running destructors or exit handlers, which would act on
        // the fixture the parent still uses. The verdict travels in the exit status, since
        // expectations failing in the child would not reach the parent.
        _exit(ok == 0 && err == ER_SYSTEM_BASE + EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = read(p);
    EXPECT_EQ(text.size(), 4096u);
    // A finished export starts with F2; the F0 still here marks the text as incomplete, although
    // the file is filled right up to the limit.
    EXPECT_EQ(text.substr(0, 3), "F0\n");
}

} // namespace
