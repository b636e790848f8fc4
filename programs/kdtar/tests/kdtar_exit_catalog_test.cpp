// The exit's catalog work against the service daemon serving this
// installation's catalog as the administrative server: the last section
// marked, and each section's size.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/objects_fixture.h"
#include "core/util/utilities.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/tests/catalog_daemon.h"

// Named, so that the library's names stay out of the test files built together
// with this one.
namespace kdtar_exit_catalog_test
{
using namespace kd::qtar;

namespace
{

// Shared by the capture function and both tests. It outlives each fixture, so it is cleared in
// SetUp and again before each case of the table.
std::string g_out_exit_catalog;

// Appends, so several messages from one call add up in order; a single message is cut at 4095
// characters.
void capture_exit_catalog(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_exit_catalog += buf;
}

class ExitCatalog : public kd_test::Objects
{
  protected:
    kd_test::CatalogServiceDaemon daemon;
    qdb_rhandle *h = nullptr;

    void SetUp() override
    {
        Objects::SetUp();
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        register_host(true, "127.0.0.1");
        kd_test::connect_catalog_daemon(daemon, root, QDB_ARCHIVE, &h);
        // A fatal failure inside the helper returns only from the helper, so it has to be checked
        // here. Output is then not yet captured, and TearDown still runs.
        if (HasFatalFailure()) return;
        cvtermio_set_vprintf_func(capture_exit_catalog);
        g_out_exit_catalog.clear();
    }
    void TearDown() override
    {
        // Capture ends first, so that messages from the disconnect and shutdown below don't land
        // in the string. The connection is closed while the daemon still runs, and h stays null if
        // connecting never got that far.
        cvtermio_set_vprintf_func(nullptr);
        int err = 0;
        if (h) qdb__disconnect_db_host(h, &err);
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        daemon.stop();
        qdb__term();
        Objects::TearDown();
    }

    // Stores an archive record that is zero except for its flags and returns its id, which the
    // write leaves in the first four bytes of the buffer.
    int32_t section(int32_t flags)
    {
        std::vector<unsigned char> r(QDB_ARCHIVE_LEN, 0);
        std::memcpy(r.data() + QDB_ARC_FLAGS, &flags, 4);
        int err = 0;
        EXPECT_TRUE(qdb__write_object(h, QDB_ARCHIVE, r.data(), int(r.size()), &err))
            << std::hex << err;
        int32_t oid;
        std::memcpy(&oid, r.data(), 4);
        return oid;
    }
    // Reads the record afresh through the daemon, so the tests see what was stored and not a local
    // copy. The offset at counts bytes, and a 64-bit size takes two calls, low word first.
    int32_t word(int32_t oid, int at)
    {
        unsigned char r[QDB_ARCHIVE_LEN];
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(h, QDB_ARCHIVE, oid, r, sizeof r, &len, &err));
        int32_t v;
        std::memcpy(&v, r + at, 4);
        return v;
    }
};

TEST_F(ExitCatalog, ACompletedSessionClosesItsSectionsAndRecordsTheirSizes)
{
    int32_t first = section(0x2), last = section(0x2);
    Session s;
    qtar_options o{};
    o.index = 1;
    s.opts = &o;
    // Each section starts with its volume's id, then its archive record's id; the last volume's
    // id, 8, is expected in last_volume_oid afterwards.
    s.sections = {{7, first, 0}, {8, last, 1}};
    // The second section is 4 TiB and 150 KB: both words of its size count.
    s.section_kb = {100, 100 + (uint64_t(1) << 32) + 150};
    finish_sections(s, true);
    EXPECT_EQ(word(first, QDB_ARC_FLAGS), 0x2);
    // Only the last section gains the closing bit: 0x2 | 0x10 = 0x12. The earlier one keeps its
    // flags.
    EXPECT_EQ(word(last, QDB_ARC_FLAGS), 0x12);
    EXPECT_EQ(word(first, QDB_ARC_KB), 100);
    EXPECT_EQ(word(first, QDB_ARC_KB + 4), 0);
    // section_kb holds running totals, so the second size is the difference: (100 + 2^32 + 150) -
    // 100 = 2^32 + 150, stored as low word 150 and high word 1.
    EXPECT_EQ(word(last, QDB_ARC_KB), 150);
    EXPECT_EQ(word(last, QDB_ARC_KB + 4), 1);
    EXPECT_EQ(s.last_volume_oid, 8);
    EXPECT_TRUE(s.sections.empty());
    EXPECT_EQ(g_out_exit_catalog, "") << g_out_exit_catalog;
}

TEST_F(ExitCatalog, WhatIsLeftAloneOrWarnedAbout)
{
    int32_t oid = section(0);
    qtar_options o{};
    o.index = 1;
    // Sizes are recorded only when there is exactly one total per section: none or two totals for
    // one section give the first warning, a total without a section the second.
    const struct {
        bool completed;
        std::vector<uint64_t> sizes;
        bool with_sections;
        const char *warning;
    } cases[] = {
        // A failed session neither closes nor sizes.
        {false, {100}, true, ""},
        {true, {}, true, "unable to update archive size due to missing per-section size info\n"},
        {true,
         {1, 2},
         true,
         "unable to update archive size due to missing per-section size info\n"},
        {true, {100}, false, "unable to update archive size due to incorrect section info\n"},
    };
    for (const auto &c : cases) {
        Session s;
        s.opts = &o;
        if (c.with_sections) s.sections = {{3, oid, 1}};
        s.section_kb = c.sizes;
        g_out_exit_catalog.clear();
        finish_sections(s, c.completed);
        EXPECT_NE(g_out_exit_catalog.find(c.warning), std::string::npos) << g_out_exit_catalog;
        // The last volume is noted even for the failed session; without sections it stays 0.
        EXPECT_EQ(s.last_volume_oid, c.with_sections ? 3 : 0);
    }
    // No case pairs a completed session with matching totals, so the size is still zero after all
    // four.
    EXPECT_EQ(word(oid, QDB_ARC_KB), 0);
    EXPECT_EQ(word(oid, QDB_ARC_KB + 4), 0);
    // The later completed cases closed it.
    EXPECT_EQ(word(oid, QDB_ARC_FLAGS), 0x10);
}

} // namespace
} // namespace kdtar_exit_catalog_test
