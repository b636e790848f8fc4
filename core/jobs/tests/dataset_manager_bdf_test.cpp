#include "core/jobs/dataset_manager.h"
#include "core/jobs/tests/support/dataset_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace
{

class Bdf : public kd_test::Datasets
{
  protected:
    std::string path() const { return root + "/job.kdbdf"; }

    // The file written for the first host of a dataset text, or "error N".
    std::string bdf(const std::string &text)
    {
        qds_item *tree = nullptr, *hosts = nullptr;
        int err = 0;
        EXPECT_TRUE(parse("ds", text, &tree, &err)) << std::hex << err;
        EXPECT_TRUE(qds__split_per_host(tree, &hosts, &err));
        keep(hosts);
        return write(hosts);
    }
    // The same for the first host of an expanded text.
    std::string bdf_of_expanded(const std::string &text)
    {
        cvu_str s{};
        cvu__append_to_str(&s, text.c_str());
        qds_item *hosts = nullptr;
        int err = 0;
        EXPECT_TRUE(qds__read_exp(&s, &hosts, &err)) << std::hex << err;
        cvu__free_str(&s);
        keep(hosts);
        return write(hosts);
    }
    std::string write(const qds_item *host)
    {
        int err = 0;
        if (!qds__write_bdf(host, path().c_str(), &err)) return "error " + std::to_string(err);
        return kd_test::read_file(path());
    }
};

TEST_F(Bdf, ExclusionsAreWrittenRelativeToTheirInclusion)
{
    EXPECT_EQ(bdf("include host h {\n include path /home {\n  exclude path /home/tmp\n"
                  "  exclude path /home\n  exclude path /homework\n  exclude path cache\n }\n}\n"),
              "+/home\n-tmp\n-*\n-cache\n");
    EXPECT_EQ(bdf("include host h {\n include path C:\\data {\n  exclude path C:\\data\\tmp\n }\n}\n"),
              "+C:\\data\n-tmp\n");
    EXPECT_EQ(bdf("include host h {\n include path / {\n  exclude path /var\n }\n}\n"),
              "+/\n-var\n");
}

TEST_F(Bdf, EveryStatementHasItsLine)
{
    EXPECT_EQ(bdf("include host h {\n include path /x {\n"
                  "  exclude name core\n  exclude file f.o\n  exclude dir cache\n"
                  "  exclude tervane database files\n  cross local mountpoints\n"
                  "  cross remote mountpoints\n  cross all mountpoints\n"
                  "  before backup /pre\n  before backup optional /pre2\n"
                  "  after backup /post\n  after backup optional /post2\n }\n}\n"),
              "+/x\n!core\nFf.o\nDcache\n~files\n@crosslocalmountpoints\n"
              "@crossremotemountpoints\n@crossallmountpoints\nB/pre\nb/pre2\nA/post\na/post2\n");
    // Nothing below a filesystems section is written.
    EXPECT_EQ(bdf_of_expanded("host: h\n\nfilesystems: all\nexclude name: x\n\npath: /y\n"
                              "exclude name: z\n"),
              "+/y\n!z\n");
}

TEST_F(Bdf, DatabasesGetTheirEnvironmentAndCommandLine)
{
    EXPECT_EQ(bdf("include host h {\n include database mydb {\n  use command dbtool\n"
                  "  use arguments -c 1 -v\n  use arguments -c 2\n }\n}\n"),
              "+database,mydb\nXdbtool -v -c 2\n");
    // Environment first, no line for the login, flags behind the command
    // and plain arguments at the end; drop and useonly edit the list.
    EXPECT_EQ(bdf("include host h {\n include database \"db,sub\" {\n  setenv A 1\n  unsetenv B\n"
                  "  login as dba\n  use command \"my tool\"\n  use arguments file -q\n"
                  "  use arguments -o out\n  drop arguments -q\n }\n}\n"),
              "+database,db,sub\nSA 1\nUB\nX\"my tool\" -o out file\n");
    // Host statements reach database sections too: a relative exclusion
    // is written as it is, an absolute one not at all.
    EXPECT_EQ(bdf("include host h {\n include database d {\n  use command t\n  use arguments -a x\n"
                  "  useonly arguments -b\n }\n include database e {\n  use command u\n"
                  "  use arguments -z\n  drop all arguments\n }\n exclude path rel\n"
                  " exclude path /abs\n}\n"),
              "+database,d\nXt -b\n-rel\n+database,e\nXu\n-rel\n");
}

// A quoted "\n" in a dataset is a newline in the item: the printed
// dataset and the expanded text keep it as an escape, and the description
// file refuses it (naming the statement) rather than let one item become
// lines of other kinds.
TEST_F(Bdf, ControlCharactersNeverSplitAnItemIntoLines)
{
    struct Case {
        const char *text;
        std::string want; // the file, or "error N"
    } cases[] = {
        {R"(include host h { include path "/data\n./etc/evil" })",
         "error " + std::to_string(QDS_ERR_BAD_INCLUDE_PATH)},
        {"include host h {\n include path /data {\n" R"(  exclude name "a\n:otherhost")" "\n }\n}\n",
         "error " + std::to_string(QDS_ERR_BAD_EXCLUDE_NAME)},
        {"include host h {\n include path /data {\n" R"(  before backup "/bin/true\nB/tmp/x")" "\n }\n}\n",
         "error " + std::to_string(QDS_ERR_BAD_BEFORE_PROGRAM)},
        {"include host h {\n include path /data {\n" R"(  after backup "/bin/true\015/x")" "\n }\n}\n",
         "error " + std::to_string(QDS_ERR_BAD_AFTER_PROGRAM)},
        {"include host h {\n include database d {\n" R"(  setenv A "1\n:otherhost")" "\n }\n}\n",
         "+database,d\n" R"(SA "1\n:otherhost")" "\n"},
        // A command word keeps its escape on the one command line.
        {"include host h {\n include database d {\n  use command t\n" R"(  use arguments "a\tb\nc")"
         "\n }\n}\n",
         "+database,d\n" R"(Xt "a\tb\nc")" "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qds_item *tree = nullptr, *again = nullptr, *hosts = nullptr, *back = nullptr;
        int err = 0;
        ASSERT_TRUE(parse("ds", c.text, &tree, &err)) << std::hex << err;
        const std::string printed = text_of(tree);
        ASSERT_TRUE(parse("ds", printed, &again, &err)) << printed;
        EXPECT_EQ(text_of(again), printed);

        ASSERT_TRUE(qds__split_per_host(tree, &hosts, &err));
        keep(hosts);
        cvu_str exp{};
        ASSERT_TRUE(qds__write_exp(hosts, &exp, &err)) << std::hex << err;
        EXPECT_TRUE(qds__read_exp(&exp, &back, &err)) << std::hex << err;
        keep(back);
        cvu__free_str(&exp);
        EXPECT_EQ(text_of(back), text_of(hosts));

        EXPECT_EQ(write(back), c.want);
        if (c.want.rfind("error", 0) == 0) {
            EXPECT_FALSE(kd_test::exists(path()));
        }
    }

    // An expanded text from the wire that unescapes to a line break.
    EXPECT_EQ(bdf_of_expanded("host: h\n\ndatabase: d\n" R"(unsetenv: "B\n.other.kdbdf")" "\n"),
              "error " + std::to_string(QDS_ERR_BAD_INCLUDE_DB));
}

TEST_F(Bdf, NothingToWriteLeavesNoFile)
{
    EXPECT_EQ(bdf_of_expanded("host: h\n\nfilesystems: all\n\nfilesystems: local\n"),
              "error " + std::to_string(QDS_ERR_NO_DATA));
    EXPECT_FALSE(kd_test::exists(path()));
    int err = 0;
    EXPECT_FALSE(qds__write_bdf(nullptr, path().c_str(), &err));
    EXPECT_EQ(err, QDS_ERR_NO_DATA);

    // A file written is 0644 whatever it was before.
    kd_test::write_file(path(), "old text that is longer than the new\n");
    chmod(path().c_str(), 0600);
    EXPECT_EQ(bdf("include host h {\n include path /x\n}\n"), "+/x\n");
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

} // namespace
