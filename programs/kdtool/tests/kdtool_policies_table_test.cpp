// The policy table against the configuration manager's class tables: every
// row names a parameter of its own class with a type the tool can show and
// check, no two rows of a class share a name, and no class is missing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>
#include <string>
#include <strings.h>

#include "core/config/configuration.h"
#include "programs/kdtool/policies/kdtool_policies.h"

namespace
{

struct Param {
    int class_id;
    int type;
};

// The parameters of the classes by id, from the class tables themselves.
std::map<uint32_t, Param> class_params()
{
    std::map<uint32_t, Param> out;
#define ROW(name, id, type, tag, dflt, field) rows.push_back({id, CVCF_PT_##type});
#define CLASS(cls, rowlist, record)                                                                \
    {                                                                                              \
        std::vector<std::pair<uint32_t, int>> rows;                                                \
        rowlist(ROW) for (const auto &r : rows) out[r.first] = Param{cls, r.second};               \
    }
    CVCF_CLASSES(CLASS)
#undef CLASS
#undef ROW
    return out;
}

TEST(KdtoolPolicyTable, RowsNameParametersOfTheirClass)
{
    const std::map<uint32_t, Param> params = class_params();
    const std::set<int> shown_types = {CVCF_PT_INT,  CVCF_PT_DURATION,  CVCF_PT_TOD,
                                       CVCF_PT_BOOL, CVCF_PT_TEXT,      CVCF_PT_NV_LIST,
                                       CVCF_PT_PATH, CVCF_PT_LOCAL_PATH};
    int rows = 0, classes = 0;
    std::set<int> seen_classes;
    for (const cvt_dp_class *c = cvt__load_dp_table(); c->class_id != 0; ++c) {
        ++classes;
        EXPECT_TRUE(seen_classes.insert(c->class_id).second) << c->class_id;
        EXPECT_NE(c->class_id, CVCF_CLASS_HOST_TAGS);
        std::set<std::string> names;
        for (const cvt_dp_row *r = c->rows; r->param != 0; ++r) {
            ++rows;
            const auto p = params.find(r->param);
            ASSERT_NE(p, params.end()) << r->name;
            EXPECT_EQ(p->second.class_id, c->class_id) << r->name;
            EXPECT_TRUE(shown_types.count(p->second.type)) << r->name;
            std::string lower = r->name;
            for (char &ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(lower, r->name);
            EXPECT_TRUE(names.insert(lower).second) << r->name;
            // A validation kind is one the value's type has.
            const int kind = CVT_DP_KIND(r->style);
            const int limit = p->second.type == CVCF_PT_INT        ? 10
                              : p->second.type == CVCF_PT_DURATION ? 12
                              : p->second.type == CVCF_PT_BOOL || p->second.type == CVCF_PT_NV_LIST
                                  ? 0
                                  : 11;
            EXPECT_LE(kind, limit) << r->name;
            EXPECT_EQ(r->style & ~(0xffu | 0xf00u | CVT_DP_NOTIFY_MASK), 0u) << r->name;
        }
    }
    EXPECT_EQ(rows, 122);
    EXPECT_EQ(classes, 15);
    // Every named class the tool shows has rows.
    for (int id = CVCF_CLASS_SCHEDULER; id <= CVCF_CLASS_DUPLICATION; ++id) {
        if (id != CVCF_CLASS_HOST_TAGS) {
            EXPECT_NE(cvt__dp_class_rows(id), nullptr) << id;
        }
    }
}

} // namespace
