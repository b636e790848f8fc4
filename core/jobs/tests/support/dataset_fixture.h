// What the dataset manager's tests share: an installation whose dataset
// directory files can be written, parsing from a string with the reports
// collected, and a tree printed back to text.
#ifndef KD_CORE_JOBS_TESTS_DATASET_FIXTURE_H
#define KD_CORE_JOBS_TESTS_DATASET_FIXTURE_H

#include "core/jobs/dataset_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kd_test
{

struct Report {
    std::string dataset;
    int line;
    int code;
    std::string token;
};

inline void collect_report(void *data, const char *dataset, int line, const char *, int code,
                           const char *token)
{
    static_cast<std::vector<Report> *>(data)->push_back(
        {dataset != nullptr ? dataset : "", line, code, token != nullptr ? token : ""});
}

// Lines of a string for qds__parse.
struct StringLines {
    std::istringstream in;
    explicit StringLines(const std::string &text) : in(text) {}
    static int read(void *context, char *buf, int size, int *err)
    {
        *err = 0;
        auto *self = static_cast<StringLines *>(context);
        std::string line;
        if (!std::getline(self->in, line)) return 0;
        if (static_cast<int>(line.size()) >= size) {
            *err = CVCF_ERR_LINE_TOO_LONG;
            return 0;
        }
        std::copy(line.begin(), line.end(), buf);
        buf[line.size()] = '\0';
        return 1;
    }
};

class Datasets : public Objects
{
  protected:
    std::vector<Report> reports;
    std::vector<qds_item *> trees;

    void SetUp() override
    {
        Objects::SetUp();
        ASSERT_EQ(qds__init(), QDS_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        for (qds_item *t : trees)
            qds__free_all_sibs(t, &err);
        qho__local_teardown(&err);
        qds__term();
        Objects::TearDown();
    }

    // Parses text as dataset name; the tree is freed at the end.
    int parse(const std::string &name, const std::string &text, qds_item **tree, int *err,
              bool listing = false)
    {
        StringLines lines(text);
        int ok = qds__parse(name.c_str(), StringLines::read, &lines, collect_report, &reports,
                            listing ? 1 : 0, tree, err);
        trees.push_back(*tree);
        return ok;
    }
    qds_item *keep(qds_item *tree)
    {
        trees.push_back(tree);
        return tree;
    }

    // A host object of system code os; this_host gives it this host's
    // identity, so that its files are read here.
    static void make_host(const std::string &name, uint32_t os, bool this_host = false)
    {
        create_object<qho_host>(QOB_TYPE_HOST, name, [&](qho_host *h) {
            h->os_type = os;
            h->preferred_index = QHO_PNI_NONE;
            if (this_host) {
                int err = 0;
                uu__from_string(&h->header.uuid, "11111111-1111-1111-1111-111111111111", &err);
            }
        }, nullptr);
    }

    // A dataset file below the dataset directory, written as the
    // configuration manager names it (upper case is mapped there).
    void dataset_file(const std::string &name, const std::string &text)
    {
        int err = 0;
        dataset_path(name);
        ASSERT_TRUE(cvcf__local_update_int(CVCF_NK_DATASET, name.c_str(), text.data(),
                                           static_cast<int>(text.size()), &err))
            << std::hex << err;
    }
    static void dataset_path(const std::string &name)
    {
        char buf[CVCF_PATH_MAX];
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_DATASET, name.c_str(), buf, sizeof buf, CVCF_CREATE, &err))
            << std::hex << err;
    }
    // A dataset file's text, read as the configuration manager reads it.
    static std::string dataset_text(const std::string &name)
    {
        cvcf_cached_file *f = nullptr;
        int err = 0;
        if (!cvcf__cache_file(nullptr, CVCF_NK_DATASET, name.c_str(), &f, &err))
            return "error " + std::to_string(err);
        std::string text(f->data != nullptr ? f->data : "", static_cast<size_t>(f->length));
        cvcf__free_cached_file(f, 0, &err);
        return text;
    }

    static std::string text_of(const qds_item *items, int flags = 0)
    {
        std::string out;
        int err = 0;
        EXPECT_TRUE(qds__to_text(
            items, flags,
            [](void *data, const char *line, int *) {
                *static_cast<std::string *>(data) += std::string(line) + "\n";
                return 1;
            },
            &out, 0, &err));
        return out;
    }

    std::vector<int> codes() const
    {
        std::vector<int> c;
        for (const Report &r : reports)
            c.push_back(r.code);
        return c;
    }
};

} // namespace kd_test

#endif
