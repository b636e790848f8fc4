// The option environment: a request's KD_* list applied to the engine's
// settings, in order, with its value errors and stops.
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_engine.h"

namespace
{

std::string g_out;

// Formats into a fixed buffer, so a message over 4095 characters is cut. Pieces are joined without
// a separator, which lets a check find text that was printed in several calls.
void capture(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out += buf;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Options : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        er__init();
        mm__init();
        ti__init();
        cvd__init();
        cvtermio_set_vprintf_func(capture);
    }
    void TearDown() override
    {
        // The settings are reset while the modules are still up, and those then end in the reverse
        // of their start order.
        kd::qtar::reset_settings();
        cvtermio_set_vprintf_func(nullptr);
        cvd__term();
        ti__term();
        mm__term();
        er__term();
    }

    // Applies pairs to fresh settings; returns the result.
    int apply(const Pairs &pairs, int *err)
    {
        // Both resets make a case independent of the one before: the settings start from their
        // defaults, and g_out holds only what this list printed.
        kd::qtar::reset_settings();
        g_out.clear();
        // Sized before linking, because the next pointers refer to elements of this vector and a
        // later growth would move them.
        nodes.assign(pairs.size(), np_env{});
        for (size_t i = 0; i < pairs.size(); i++) {
            // The nodes borrow the text of pairs, so the strings must outlive each use of the
            // list. The const_cast only meets the type of the field.
            nodes[i].name = const_cast<char *>(pairs[i].first.c_str());
            nodes[i].value = const_cast<char *>(pairs[i].second.c_str());
            nodes[i].next = i + 1 < pairs.size() ? &nodes[i + 1] : nullptr;
        }
        // data() of an empty vector need not be null, so an empty list is passed as null
        // explicitly.
        return qtar__env_options(nodes.empty() ? nullptr : nodes.data(), err);
    }

    // A member and not a local of apply, so the list is still there when a check runs after apply
    // has returned.
    std::vector<np_env> nodes;
};

TEST_F(Options, TheTableHasEveryNameOnce)
{
    // An assertion, since the loops below use 73 as the bound for the index into the table.
    ASSERT_EQ(qtar__option_count(), 73);
    for (int i = 0; i < 73; i++) {
        int err = -1;
        // Not each option takes "yes" as a value, yet the result stays 1: a value such as a bad
        // level is reported in the output and the list goes on. Only an unknown name or a bad
        // boolean gives 0.
        EXPECT_EQ(apply({{qtar__option_name(i), "yes"}}, &err), 1) << qtar__option_name(i);
        EXPECT_EQ(err, 0) << qtar__option_name(i);
        // Starting at i + 1 compares each pair once, 73 * 72 / 2 = 2628 comparisons.
        for (int j = i + 1; j < 73; j++)
            EXPECT_STRNE(qtar__option_name(i), qtar__option_name(j));
    }
}

TEST_F(Options, ValuesScanAndStops)
{
    // The checks below read the settings through this one reference after many resets, so they
    // depend on reset_settings refilling the same object and not replacing it.
    const qtar_engine_settings &s = *qtar__engine_settings();
    // The expected time comes from the parser itself, so the level date cases need no fixed
    // number. -1 is its failure value and would make those comparisons meaningless.
    const int date = ti__str_to_utc("2024/01/02.03:04:05", TI_PARSE_YMD);
    ASSERT_NE(date, -1);
    // Result 1 with a message means that the value was refused but the list went on; result 0
    // means that the list stopped there. The cases with KD_INDEX after a bad entry show the stop:
    // index must still be off.
    const struct {
        const char *what;
        Pairs pairs;
        // err is 0 whenever result is 1, even if a message was printed.
        int result, err;
        const char *message; // in the output, or null: no error line
        // Runs after apply, and its captures are references, so it sees the settings as this case
        // left them.
        std::function<bool()> check;
    } cases[] = {
        {"debug twice",
         {{"KD_DEBUG", ""}, {"KD_CLIENT", "c"}, {"KD_DEBUG", ""}},
         1,
         0,
         nullptr,
         [&] { return s.debug == 2; }},
        {"level o",
         {{"KD_LEVEL", "o"}},
         1,
         0,
         nullptr,
         [&] { return s.level == 0 && s.level_given && s.level_o; }},
        {"level i",
         {{"KD_LEVEL", "i"}},
         1,
         0,
         nullptr,
         [&] { return s.level == 10 && s.level_given; }},
        {"level e", {{"KD_LEVEL", "e"}}, 1, 0, nullptr, [&] { return s.level == 1; }},
        {"level 7", {{"KD_LEVEL", "7"}}, 1, 0, nullptr, [&] { return s.level == 7; }},
        {"level 12",
         {{"KD_LEVEL", "12"}},
         1,
         0,
         "Backup levels must be between 0 and 9 inclusive\n",
         [&] { return s.level == 0; }},
        {"level x",
         {{"KD_LEVEL", "x"}},
         1,
         0,
         "Invalid backup level 'x'\n",
         [&] { return s.level == 0; }},
        {"level date",
         {{"KD_LEVEL", "2024/01/02.03:04:05"}},
         1,
         0,
         nullptr,
         [&] { return s.comparison_time == date && s.level == 10 && !s.level_given; }},
        {"level bad date",
         {{"KD_LEVEL", "2024/13/45"}},
         1,
         0,
         "Invalid date/time string: \"2024/13/45\"\n",
         [&] { return s.comparison_time == 0; }},
        {"comptime kept",
         {{"KD_LEVEL", "2024/01/02.03:04:05"}, {"KD_COMPTIME", "77"}},
         1,
         0,
         nullptr,
         [&] { return s.comparison_time == date; }},
        {"replace a b",
         {{"KD_REPLACE", "/a/b/"}},
         1,
         0,
         nullptr,
         [&] {
             // The first character of the value is the delimiter and is not stored: "/a/b/" splits
             // at '/' into prefix "a" and replacement "b", both of length 1.
             const qtar_replacement *r = s.replacements;
             return r != nullptr && std::string(r->prefix) == "a" && r->replacement != nullptr &&
                    std::string(r->replacement) == "b" && r->prefix_length == 1 &&
                    r->replacement_length == 1 && r->next == nullptr;
         }},
        {"replace a",
         {{"KD_REPLACE", "/a/"}, {"KD_REPLACE", ",x,y"}},
         1,
         0,
         nullptr,
         [&] {
             // "/a/" has nothing after its second delimiter, so the replacement is null and not an
             // empty string. ",x,y" shows that another delimiter works and that the closing one
             // may be left out. The list keeps the order of the request.
             const qtar_replacement *r = s.replacements;
             return r != nullptr && std::string(r->prefix) == "a" && r->replacement == nullptr &&
                    r->next != nullptr && std::string(r->next->prefix) == "x" &&
                    std::string(r->next->replacement) == "y";
         }},
        {"replace none",
         {{"KD_REPLACE", "//"}},
         1,
         0,
         "-s must be followed by a prefix string\n",
         [&] { return s.replacements == nullptr; }},
        {"replace too long",
         {{"KD_REPLACE", "/" + std::string(1024, 'p') + "/"}},
         1,
         0,
         "exceeds maximum length of 1023 characters.\n",
         [&] { return s.replacements == nullptr; }},
        {"unknown",
         {{"KD_CLIENT", "c"}, {"KD_FOO", "1"}, {"KD_INDEX", ""}},
         0,
         NP_ERR_UNKNOWN_ENV,
         nullptr,
         [&] { return std::string(s.client) == "c" && !s.index; }},
        {"unknown _N",
         {{"KD_FOO_N", ""}, {"KD_INDEX", ""}},
         1,
         0,
         nullptr,
         [&] { return !s.index; }},
        {"bad boolean then more",
         {{"KD_SKIP_CDFS", "maybe"}, {"KD_INDEX", ""}},
         0,
         QTAR_OPTION_VALUE_ERROR,
         "Unknown option value: maybe\n",
         [&] { return !s.index; }},
        {"boolean",
         {{"KD_SKIP_CDFS", "yes"}, {"KD_SKIP_LOCKED_FILES", "no"}},
         1,
         0,
         nullptr,
         [&] { return s.skip_cdfs == 1 && s.skip_locked_files == 0; }},
        {"sparse alone",
         {{"KD_GEN_SPARSE", ""}},
         1,
         0,
         "sparse files supported on Windows platforms only if -A specified",
         [&] { return !s.gen_sparse; }},
        {"sparse with -A",
         {{"KD_GEN_SPARSE", ""}, {"KD_NO_EXT_ATTR", ""}},
         1,
         0,
         nullptr,
         [&] { return s.gen_sparse == 1; }},
        {"cross mount points",
         {{"KD_LOCAL_FILESYS", ""}, {"KD_CHK_MNTTAB", ""}, {"KD_CROSS_MOUNTPOINTS", ""}},
         1,
         0,
         nullptr,
         [&] { return !s.local_filesys && !s.chk_mnttab; }},
        {"nice",
         {{"KD_NICE", "5"}},
         1,
         0,
         nullptr,
         [&] {
             // Below normal; a process already further down cannot come up.
             if (s.nice_given) return s.nice == 5 && getpriority(PRIO_PROCESS, 0) >= 10;
             // Without nice_given the priority could not be changed, and then the output has to
             // say so. Either way the case passes, so it does not depend on the rights of the
             // process.
             return g_out.find("unable to set priority") != std::string::npos;
         }},
        {"codec",
         {{"KD_VERBOSE", ""}, {"KD_OLD_ARCH", ""}, {"KD_STAT", ""}, {"KD_PRE20", ""}},
         1,
         0,
         nullptr,
         [&] {
             // These options land in the codec's settings, an object apart from s, so it is
             // fetched here.
             const qtar_codec_settings *c = qtar__codec_settings();
             return c->verbosity == 1 && c->old_format && c->stat_names && c->pre20;
         }},
        {"nametype",
         {{"KD_NAMETYPE", "domain"}},
         1,
         0,
         nullptr,
         [&] { return s.name_type == QTAR_NAMETYPE_DOMAIN; }},
        {"depth", {{"KD_DISPLAY_DEPTH", ""}}, 1, 0, nullptr, [&] { return s.display_depth == 1; }},
        {"depth junk",
         {{"KD_DISPLAY_DEPTH", "2x"}},
         1,
         0,
         "-Xdepth requires a decimal argument\n",
         [&] { return s.display_depth == 0; }},
        {"bdf and list",
         {{"KD_BDF", ""}, {"KD_LIST", ""}, {"KD_VERBOSE", ""}},
         1,
         0,
         nullptr,
         [&] { return s.create && s.bdf && s.list && s.verbose == 2; }},
        {"position quantum",
         {{"KD_PQT", "4096"}, {"KD_INDEX", ""}},
         1,
         0,
         nullptr,
         [&] { return s.position_quantum == 4096 && s.position_quantum_on; }},
        {"dv",
         {{"KD_DV", "3.7"}},
         1,
         0,
         nullptr,
         [&] { return s.volume_label && s.dv_major == 3 && s.dv_minor == 7; }},
        {"sowi",
         {{"KD_SOWI_N", ""}, {"KD_NOSTAT", ""}},
         1,
         0,
         nullptr,
         [&] { return !s.strip_wildcard_stem && !s.stat; }},
        {"compress warns",
         {{"KD_COMPRESS", ""}},
         1,
         0,
         "software compression is not currently supported",
         [&] { return true; }},
    };
    // The checks in this loop are expectations, so a failing case does not hide the ones after it.
    for (const auto &c : cases) {
        // Adds the case's name to each failure reported in this pass of the loop, as the line
        // number is the same for all.
        SCOPED_TRACE(c.what);
        int err = -1;
        EXPECT_EQ(apply(c.pairs, &err), c.result);
        EXPECT_EQ(err, c.err) << std::hex << err;
        // A null message only rules out the word "Error", so other output is allowed. The unknown
        // name is such a case: it ends with result 0 and no error line.
        if (c.message != nullptr)
            EXPECT_NE(g_out.find(c.message), std::string::npos) << g_out;
        else
            EXPECT_EQ(g_out.find("Error"), std::string::npos) << g_out;
        // Has to come before the next apply, which resets the settings and the captured output
        // that the check reads.
        EXPECT_TRUE(c.check());
    }
}

} // namespace
