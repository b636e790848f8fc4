// Datasets mutated with includes, nesting and escapes, run through every
// operation of the language from a fixed seed: each ends in success or a
// code, never a crash, a leak or a hang (run under the sanitizers), and
// what succeeds keeps the language's promises.
#include "core/jobs/dataset_manager.h"
#include "core/jobs/tests/support/dataset_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testsupport/scratch_dir.h"

namespace
{

// Small bounds, so that a mutation that fans out or nests deep is refused
// soon and the run stays short.
class Fuzz : public kd_test::Datasets
{
  protected:
    void SetUp() override
    {
        setenv("KDDSMAXITEMS", "5000", 1);
        setenv("KDDSMAXDEPTH", "16", 1);
        Datasets::SetUp();
    }
};

// Trees of one round, freed at its end so the run's memory stays that of
// one round.
struct Owned {
    std::vector<qds_item *> trees;
    ~Owned()
    {
        int err = 0;
        for (qds_item *t : trees)
            qds__free_all_sibs(t, &err);
    }
    qds_item *keep(qds_item *t)
    {
        trees.push_back(t);
        return t;
    }
    int parse(const std::string &text, qds_item **tree, int *err)
    {
        kd_test::StringLines lines(text);
        int ok =
            qds__parse("ds", kd_test::StringLines::read, &lines, nullptr, nullptr, 0, tree, err);
        keep(*tree);
        return ok;
    }
};

// The description file holds one line per item: every line has a known
// kind and no control character.
void expect_one_line_per_item(const std::string &file)
{
    const std::string kinds = "+-!FD~@BbAaSUX";
    size_t at = 0;
    while (at < file.size()) {
        size_t nl = file.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        ASSERT_GT(nl, at);
        EXPECT_NE(kinds.find(file[at]), std::string::npos) << file.substr(at, nl - at);
        for (size_t i = at; i < nl; ++i) {
            auto c = static_cast<unsigned char>(file[i]);
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << file.substr(at, nl - at);
        }
        at = nl + 1;
    }
}

TEST_F(Fuzz, MutatedDatasetsWithIncludesNestingAndEscapes)
{
    // Includes that fan out and loop, so mutations can reach both.
    dataset_file("wide", "include dataset leaf\ninclude dataset leaf\ninclude dataset leaf\n"
                         "include dataset leaf\ninclude host w\n");
    dataset_file("leaf", "include path \"/l\\nm\" {\n exclude name 'x y'\n}\ninclude dataset wide\n"
                         "include dataset leaf2\n");
    dataset_file("leaf2", "include host q {\n include path /q\n before backup \"/b\\tc\"\n}\n");
    const std::string seeds[] = {
        "dataset ds {\ninclude host a {\n include path \"/da\\nta\" {\n  exclude path /da/tmp\n"
        "  before backup opt \"/bin/x\\015y\"\n }\n include dataset leaf2\n}\n"
        "define database d {\n use command tool \"-a\\nb\"\n}\ninclude host b {\n include database "
        "d\n}\n}\n",
        "include host 'a b' { include path /p { exclude name \"n\\n:h\" } }\n"
        "include dataset wide\ninclude optional dataset gone\ninclude catalog\n",
    };
    const char *pieces[] = {"{",
                            "}",
                            "\"",
                            "'",
                            "\\n",
                            "\\t",
                            "\\015",
                            "\\\\",
                            "#",
                            "\n",
                            "include path /n {\n",
                            "include dataset wide\n",
                            "include dataset leaf\n",
                            "include host z {\n",
                            "exclude name \"e\\nf\"\n"};
    std::mt19937 rng(20261213);
    kd_test::ScratchDir out;
    const std::string bdf = out.path() + "/job.kdbdf";
    for (int round = 0; round < 600; ++round) {
        std::string t = seeds[round % 2];
        int edits = 1 + static_cast<int>(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % (t.size() + 1);
            switch (rng() % 6) {
            case 0:
                if (at < t.size()) t[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                t.insert(at, pieces[rng() % (sizeof pieces / sizeof pieces[0])]);
                break;
            case 2:
                t.erase(std::min(at, t.size()), rng() % 12);
                break;
            case 3: // a run of nested blocks
                for (int n = static_cast<int>(rng() % 24); n > 0; --n)
                    t.insert(at, "include path /n {\n");
                break;
            case 4:
                t.insert(at, t.substr(std::min(at, t.size()), rng() % 40));
                break;
            default:
                t.insert(at, std::string(rng() % 1600, 'w'));
                break;
            }
        }
        SCOPED_TRACE(t.substr(0, 200));
        Owned own;
        qds_item *tree = nullptr, *out_tree = nullptr;
        int err = 0;
        bool parsed = own.parse(t, &tree, &err) != 0;
        if (tree == nullptr) continue;
        if (parsed) {
            // What parses prints as text that parses to the same tree.
            const std::string printed = text_of(tree);
            qds_item *again = nullptr;
            EXPECT_TRUE(own.parse(printed, &again, &err)) << printed;
            EXPECT_EQ(text_of(again), printed);
        }
        if (!qds__resolve_includes(nullptr, "ds", tree, &out_tree, 0, nullptr, nullptr, &err))
            continue;
        qds__process_dbs(tree, nullptr, nullptr, &err);
        qds__validate("ds", tree, nullptr, nullptr, &err);
        qds_item *hosts = nullptr;
        if (!qds__split_per_host(tree, &hosts, &err)) continue;
        own.keep(hosts);
        cvu_str s{};
        if (qds__write_exp(hosts, &s, &err)) {
            qds_item *back = nullptr;
            EXPECT_TRUE(qds__read_exp(&s, &back, &err)) << std::hex << err;
            own.keep(back);
            EXPECT_EQ(text_of(back), text_of(hosts));
        }
        cvu__free_str(&s);
        for (const qds_item *h = hosts; h != nullptr; h = h->next)
            if (qds__write_bdf(h, bdf.c_str(), &err)) {
                expect_one_line_per_item(kd_test::read_file(bdf));
            }
    }
}

} // namespace
