// The dataset file commands by kdtool's real command line against the real
// kdserviced; the editor is a real program (sed -i with a script) and the
// dataset files are read back from the administrative directory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Drives the dataset commands with sed as the editor, so that a script decides what an edit adds.
// Results are read back from the files in the administrative directory and not just from what
// kdtool prints. A template written before the tests gives new datasets their first line, and the
// scripts append after it. Within a test the datasets made early are the material of the later
// steps, so the order of the steps matters.
const char *const kValidScript = "$a\\\ninclude host alpha {\\\n    include path /etc\\\n}\n";
const char *const kInvalidScript = "$a\\\nbogus line\n";

class Datasets : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        // The administrative directory keeps upper-case letters as "~" and
        // the lower-case letter: this is ".TEMPLATES".
        const std::string templates = inst.admin + "/config/dataset/.~t~e~m~p~l~a~t~e~s";
        // A directory that is already there is fine, and errno is looked at only after mkdir has
        // failed. The parent has to be made before the template directory in it.
        ASSERT_EQ(mkdir((inst.admin + "/config/dataset").c_str(), 0755) == 0 || errno == EEXIST,
                  true);
        ASSERT_EQ(mkdir(templates.c_str(), 0755) == 0 || errno == EEXIST, true);
        // The two variables are filled in when a dataset is made: for d/x the line becomes "#
        // dataset d/x (x)", the full name and its last part.
        kd_test::write_file(templates + "/new_button", "# dataset $DSNAME ($DSLEAF)\n");
    }

    std::string dataset(const std::string &name)
    {
        const std::string path = inst.admin + "/config/dataset/" + name;
        return kd_test::exists(path) ? kd_test::read_file(path) : "<none>";
    }

    // kdtool with VISUAL running sed with script on the file.
    ToolRun edited(const char *script, const std::vector<std::string> &words,
                   const std::string &input = "")
    {
        const std::string file = inst.temp + "/editor.sed";
        kd_test::write_file(file, script);
        // The environment is copied, so the editor applies to this run and not to later admin()
        // calls. With -i sed changes the file in place, which is where kdtool looks for the edited
        // text.
        std::vector<std::string> e = env;
        e.push_back("VISUAL=sed -i -f " + file);
        std::vector<std::string> args{"-u", "admin", "-p", "pw"};
        args.insert(args.end(), words.begin(), words.end());
        return kd_test::run_kdtool(args, input, e);
    }

    // Counts the editor's working files still in the temporary directory; a directory that cannot
    // be opened counts as none.
    int edit_files_left()
    {
        int n = 0;
        DIR *d = opendir(inst.temp.c_str());
        if (d == nullptr) return 0;
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).find("edit.cvtool.") != std::string::npos) ++n;
        closedir(d);
        return n;
    }
};

TEST_F(Datasets, TreeFilesAreMadeEditedListedAndChecked)
{
    ToolRun r = admin({"pwdds"});
    EXPECT_EQ(r.output, "/ (top level dataset directory)\n");
    ASSERT_EQ(admin({"mkds", "-d", "d"}).status, 0);
    // The change of directory lasts for the session, so pwdds must follow on the same line. Later
    // runs start at the top again, which is why they name d/x in full.
    r = admin({"cdds", "d", ";", "pwdds"});
    EXPECT_TRUE(has(r.output, "/d\n")) << r.output;
    r = admin({"cdds", "nothere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: can't change dataset directory to nothere")) << r.output;

    r = edited(kValidScript, {"mkds", "--nq", "d/x"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(dataset("d/x"), "include host alpha {")) << dataset("d/x");
    EXPECT_TRUE(has(dataset("d/x"), "# dataset d/x (x)")) << dataset("d/x");
    r = admin({"catds", "d/x"});
    EXPECT_EQ(r.output, dataset("d/x"));
    // The recursive short form gives paths from the top and marks a directory with a slash;
    // listing d by name gives the names inside it alone.
    r = admin({"lsds", "-r", "-s"});
    EXPECT_EQ(r.output, "d/\nd/x\n");
    r = admin({"lsds", "d"});
    EXPECT_EQ(r.output, "Dataset directory d:\nx\n");
    r = admin({"catds", "d"});
    EXPECT_TRUE(has(r.output, "Error: d is a dataset directory; use lsds instead.\n"));
    r = admin({"lsds", "d/x"});
    EXPECT_TRUE(has(r.output, "Error: d/x is a dataset file; use catds instead.\n"));

    // Checked text: kept with --nocheck, else discarded with the new file.
    r = edited(kInvalidScript, {"mkds", "--nq", "--nocheck", "d/bad"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(dataset("d/bad"), "bogus line"));
    // The same bad text as above, now checked: the command fails and the new dataset is not left
    // behind in part.
    r = edited(kInvalidScript, {"mkds", "--nq", "d/gone"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(dataset("d/gone"), "<none>");
    EXPECT_EQ(edit_files_left(), 0);

    // Replacement lines typed after --input, applied after the question.
    r = admin({"edds", "-i", "d/x"}, "include host beta {\n include path /tmp\n}\n.\n\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Input the replacement dataset contents.")) << r.output;
    EXPECT_TRUE(has(r.output, "Apply your changes [yes]?")) << r.output;
    EXPECT_TRUE(has(dataset("d/x"), "include host beta")) << dataset("d/x");
    // The typed text replaces the whole content, so the host from the first edit must be gone.
    EXPECT_FALSE(has(dataset("d/x"), "alpha")) << dataset("d/x");

    r = admin({"chkds", "d/x"});
    EXPECT_EQ(r.status, 0) << r.output;
    // The faulty dataset exists because --nocheck kept it. One bad name is enough for status 1,
    // although the other is still fine.
    r = admin({"chkds", "d/x", "d/bad"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: the following problems were detected in dataset d/bad:\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "   2: bogus line\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Error: \"bogus\" - unknown keyword\n")) << r.output;

    ASSERT_EQ(admin({"mkds", "--noedit", "d/empty"}).status, 0);
    r = admin({"chkds", "d/empty"});
    EXPECT_TRUE(has(r.output, "Warning: dataset d/empty is empty\n")) << r.output;
    r = admin({"chkds", "--nowarn", "d/empty"});
    EXPECT_FALSE(has(r.output, "Warning")) << r.output;
    // An empty dataset included, also through another include, is named.
    kd_test::write_file(inst.admin + "/config/dataset/d/inc",
                        "include dataset d/mid\ninclude host alpha {\n include path /x\n}\n");
    kd_test::write_file(inst.admin + "/config/dataset/d/mid",
                        "include dataset d/empty\ninclude host beta {\n include path /y\n}\n");
    // The empty dataset is found two includes down, by way of d/mid. The one in between has a host
    // of its own, so it does not count as empty and must not be warned about.
    r = admin({"chkds", "d/inc"});
    EXPECT_TRUE(has(r.output, "Warning: dataset d/empty is empty\n")) << r.output;
    EXPECT_FALSE(has(r.output, "Warning: dataset d/mid")) << r.output;
}

TEST_F(Datasets, NamesAreCheckedAndRemovalsConfined)
{
    // The first invalid name stops the command: later names are not made.
    ToolRun r = edited(kValidScript, {"mkds", "--nq", "a", "../x", "c"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't create dataset ../x")) << r.output;
    EXPECT_NE(dataset("a"), "<none>");
    EXPECT_EQ(dataset("c"), "<none>");

    // The rows share one domain and run in order. The dataset a from above must last until the
    // final row renames it to b, so the refused rows before it must leave it alone. The row with
    // full runs three commands in one session: the first two leave a directory with a file in it,
    // and the third must fail for that reason.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string text;
    } cases[] = {
        {{"rmds", "KDN-CATALOG-DS"},
         1,
         "Error: reserved dataset KDN-CATALOG-DS cannot be removed\n"},
        {{"rends", "KDN-CATALOG-DS", "y"},
         1,
         "Error: reserved dataset KDN-CATALOG-DS cannot be renamed\n"},
        {{"rends", "a"},
         1,
         "Error: an odd number of dataset description names was supplied\n       at least one "
         "pair of (old, new) names is required.\n"},
        {{"rends", "nothere", "y"}, 1, "Error: can't rename dataset nothere"},
        {{"mkds", std::string(130, 'n')}, 1, "name too long.\n"},
        {{"mkds", "-d", "-i", "q"}, 1, "Error: --dir and --input are exclusive of each other.\n"},
        // --input takes no file name: "infile" would be a dataset of its own.
        {{"mkds", "--nq", "--input", "infile", "ina"},
         1,
         "Error: only one name is permitted with --input.\n"},
        {{"edds", "a", "b"}, 1, "Error: one dataset description file name is required.\n"},
        {{"catds"}, 1, "Error: no dataset description names were supplied.\n"},
        {{"mkds", "-d", "full", ";", "mkds", "--noedit", "full/f", ";", "rmds", "--nq", "full"},
         1,
         "Error: can't remove dataset directory full"},
        {{"rends", "--nq", "a", "b"}, 0, ""},
    };
    for (const Case &c : cases) {
        r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.output;
        // An empty expected text matches whatever is printed, so for the last row the status and
        // the checks below decide.
        EXPECT_TRUE(has(r.output, c.text)) << c.words[0] << ": " << r.output;
    }
    EXPECT_EQ(dataset("a"), "<none>");
    // Neither word given with --input may have become a dataset, since the command was refused
    // before making one.
    EXPECT_EQ(dataset("infile"), "<none>");
    EXPECT_EQ(dataset("ina"), "<none>");
    EXPECT_NE(dataset("b"), "<none>");
    EXPECT_NE(dataset("full/f"), "<none>");
    // The names are taken in order, so full/f is gone by the time full is removed; the other way
    // round the directory would still hold a file and be refused.
    r = admin({"rmds", "--nq", "b", "full/f", "full"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(dataset("b"), "<none>");
    EXPECT_EQ(dataset("full"), "<none>");
}

} // namespace
