// The page displays on a scripted drive, which answers the inquiry, mode
// and log pages a test gives it (the virtual tape has few of them): the
// pages titled and cut where the device says, mode header and block
// descriptor, named log parameters, and pages that claim more than they
// hold. The commands run in this process on the drive kdt would have
// opened.
#include "core/devices/tests/devices_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>
#include <string>

#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;

// Appends bytes one at a time (a range insert of a braced list trips the
// optimiser's bounds warnings).
void append(Bytes &b, std::initializer_list<int> bytes)
{
    for (int v : bytes)
        b.push_back(static_cast<uint8_t>(v));
}

class KdtPagesScripted : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        if (HasFatalFailure()) return;
        drive = open_scripted();
        ASSERT_GE(drive, 0);
        kd::kdt::State &s = kd::kdt::state();
        s.current = s.drive.handle = drive;
        s.one_command = true;
    }
    void TearDown() override
    {
        kd::kdt::State &s = kd::kdt::state();
        s.current = -1;
        s.drive = kd::kdt::Device{};
        s.one_command = false;
        int err = 0;
        if (drive >= 0) wst__close(drive, &err);
        Devices::TearDown();
    }
    static std::string run(const std::string &line)
    {
        testing::internal::CaptureStdout();
        kd::kdt::command_loop(line);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    static Answer data(const Bytes &b)
    {
        Answer a;
        a.data = b;
        return a;
    }
    static bool has(const std::string &said, const std::string &text)
    {
        return said.find(text) != std::string::npos;
    }
    int drive = -1;
};

TEST_F(KdtPagesScripted, InquiryPagesAreTitledAndCut)
{
    Bytes std_data(56, 0);
    std_data[0] = 1, std_data[4] = 51;
    Bytes vendor(128, 'v');
    vendor[0] = 1, vendor[1] = 0xC0, vendor[2] = 0, vendor[3] = 124;
    scripted().next[0x12] = {data({1, 0, 0, 2, 0x80, 0xC0}), data(std_data),
                             data({1, 0x80, 0, 3, 'S', 'N', '1'}), data(vendor)};
    const std::string said = run("inq a");
    const size_t a = said.find("\nStd Inquiry Data...\n"),
                 b = said.find("\nUnit Serial Number Page (0x80)...\n"),
                 c = said.find("\nVendor-Specific Page 0xC0...\n");
    ASSERT_NE(a, std::string::npos) << said;
    ASSERT_NE(b, std::string::npos) << said;
    ASSERT_NE(c, std::string::npos) << said;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // A page length byte of 124 cuts the dump at 127 bytes.
    EXPECT_TRUE(has(said, "0x0070:  7676 7676 7676 7676  7676 7676 7676 76    vvvvvvvvvvvvvvv \n"
                          "[max ctl xfer len exceeded, full len is 128]\n"))
        << said;
    // The supported pages page, then each page with the VPD bit.
    const auto sent = scripted().sent_with(0x12);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0][1], 1);
    EXPECT_EQ(sent[1][1], 0);
    EXPECT_EQ(sent[3][2], 0xC0);
    EXPECT_EQ(run("inq zz"), "unrecognized parm\n");
}

TEST_F(KdtPagesScripted, ModeSenseHeaderAndBlockDescriptor)
{
    scripted().mode_pages[0] = {16, 0, 0x91, 8, 0x13, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0};
    const std::string said = run("ms");
    EXPECT_TRUE(has(said, "mode sense:")) << said;
    EXPECT_TRUE(has(said, "Parameter List Header...\n"
                          "   Data len      = 16 (0x10)\n"
                          "   Medium type   = 0 (0x0)\n"
                          "   Write-protect = 1\n"
                          "   Buffered mode = 1\n"
                          "   Speed         = 1 (use lowest speed)\n"
                          "   Blk desc len  = 8 (0x8)\n"
                          "Block Descriptor...\n"
                          "   Density code     = 19 (0x13) -- DDS cassette - X385/88-185A\n"
                          "   Number of blocks = 0 (0x0) (density applies to all blocks)\n"
                          "   Block length     = 32768 (0x8000) \n"))
        << said;
    ASSERT_FALSE(scripted().sent_with(0x1A).empty());
    EXPECT_EQ(scripted().sent_with(0x1A).back()[4], 17);
    EXPECT_EQ(run("ms 0 129"), "bad length\n");
    EXPECT_EQ(run("ms x"), "bad pagecode\n");
}

TEST_F(KdtPagesScripted, LogPagesNameTheirParameters)
{
    Bytes counters = {3, 0, 0, 0};
    for (int code = 0; code <= 6; ++code)
        append(counters, {0, uint8_t(code), 0x60, 2, 0, uint8_t(code * 10)});
    counters[3] = uint8_t(counters.size() - 4);
    scripted().log_pages[3] = counters;
    std::string said = run("ls 3");
    EXPECT_TRUE(has(said,
                    "log page 03 -- rd error ctrs (curr cumulative vals)  (page len = 42)...\n\n"
                    "parm 00 (errs w/short delays): flags: 0x60 (ds tsd) len = 2  value: 0\n"
                    "parm 01 (errs w/substan delays): flags: 0x60 (ds tsd) len = 2  value: "
                    "10 (0xa)\n"))
        << said;
    EXPECT_TRUE(
        has(said, "parm 06 (tot unrec errs): flags: 0x60 (ds tsd) len = 2  value: 60 (0x3c)\n"))
        << said;
    const Bytes cdb = scripted().sent_with(0x4D).back();
    EXPECT_EQ(cdb[2], 0x43);
    EXPECT_EQ(cdb[8], 128);
    EXPECT_EQ(run("ls 3 4"), "bad page control\n");
    EXPECT_EQ(run("ls"), "usage: ls <page-number> [<pc>] [<len>]\n");

    // No active TapeAlert flag.
    Bytes alerts = {0x2E, 0, 0, 0};
    for (int code = 1; code <= 64; ++code)
        append(alerts, {0, uint8_t(code), 0, 1, 0});
    alerts[2] = uint8_t((alerts.size() - 4) >> 8), alerts[3] = uint8_t(alerts.size() - 4);
    scripted().log_pages[0x2E] = alerts;
    said = run("pa");
    EXPECT_TRUE(has(said,
                    "log page 46 -- tape alerts (curr cumulative vals)  (page len = 320)...\n\n"
                    "all parms are 0\n"))
        << said;

    // The error events page: its length first, then the whole page.
    scripted().clear_sent();
    scripted().log_pages[7] = {7, 0, 0, 6, 0, 1, 0x01, 2, 'o', 'k'};
    said = run("der");
    const auto sent = scripted().sent_with(0x4D);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][8], 4);
    EXPECT_EQ(sent[1][8], 10);
    EXPECT_TRUE(has(said, "parm 01 (event 1): flags: 0x01 (lp) len = 2 value:\n")) << said;
}

// Pages that claim more than they hold, with parameters that run past the
// end, end their display early and read nothing beyond the bytes returned.
TEST_F(KdtPagesScripted, MutatedPagesEndEarly)
{
    std::mt19937 random(111);
    for (int round = 0; round < 200; ++round) {
        Bytes page(4 + random() % 60);
        for (auto &b : page)
            b = uint8_t(random());
        page[0] = uint8_t(round % 2 ? 3 : 0x2E);
        scripted().log_pages[page[0]] = page;
        run(round % 2 ? "ls 3 1 " + std::to_string(4 + random() % 100) : std::string("pa"));
        Bytes inq(1 + random() % 127);
        for (auto &b : inq)
            b = uint8_t(random());
        scripted().next[0x12] = {data(inq), data(inq), data(inq)};
        run("inq a");
        scripted().next[0x12].clear();
    }
    SUCCEED();
}

} // namespace

namespace
{

class KdtVendorScripted : public KdtPagesScripted
{
};

// A DLT drive's text page: all of it, one entry, a name it lacks; a
// setting goes out as a mode parameter list with the page's text.
TEST_F(KdtVendorScripted, DltTextPage)
{
    const std::string text = "Name        Value\rSpeed       fast\rCompress    on\rtail";
    Bytes page(19 + text.size(), 0);
    std::copy(text.begin(), text.end(), page.begin() + 19);
    scripted().next[0x5A] = {data(page), data(page), data(page), data(page)};
    EXPECT_EQ(run("rvp"), "Name        Value\rSpeed       fast\rCompress    on\n");
    EXPECT_EQ(run("rvp Compress"), "Name        Value\nCompress    on\n");
    EXPECT_EQ(run("rvp fast"), "Name        Value\n       fast\n");
    EXPECT_EQ(run("rvp Nothing"), "parm \"Nothing\" not found.\n");
    EXPECT_EQ(run("wvp Speed slow now"), "");
    const std::string list(scripted().last_out.begin(), scripted().last_out.end());
    EXPECT_EQ(list, std::string("\0\0\x10\x08\x7F\0\0\0\0\0\0\0\x3E\x0F"
                                "Speed slow now\0",
                                29));
    EXPECT_EQ(run("wvp Speed"), "usage: wvp parmname val...\n");
    // Texts without a carriage return show nothing and read nothing past
    // what came back.
    Bytes bare(19 + 40, 'x');
    std::fill(bare.begin(), bare.begin() + 19, 0);
    scripted().next[0x5A] = {data(bare), data(bare)};
    EXPECT_EQ(run("rvp"), "");
    EXPECT_EQ(run("rvp y"), "parm \"y\" not found.\n");
}

// A TLS library's parameters, read one at a time until the first comes
// round again; a value length past the page is cut to it.
TEST_F(KdtVendorScripted, TlsParametersAreListed)
{
    write_table("version 8\n" + kd_test::drive_line("canned", "", "canned", {{0, 99}}) +
                kd_test::drive_line("tls", "", "TLS", {{0, 5}}));
    int err = 0;
    wst__close(drive, &err);
    wst__free_table_entries();
    scripted().product = "TLS4000";
    drive = open_scripted();
    ASSERT_GE(drive, 0);
    kd::kdt::State &s = kd::kdt::state();
    s.current = s.drive.handle = drive;
    auto parm = [](const char *name, int descriptor, const Bytes &value) {
        Bytes a(52, 0);
        a[4] = 0x3D, a[5] = 40, a[6] = uint8_t(descriptor);
        std::memcpy(a.data() + 8, name, std::strlen(name));
        std::copy(value.begin(), value.end(), a.begin() + 32);
        return data(a);
    };
    const Answer host = parm("HOSTNAME", 10 << 3 | 0 << 1, {'t', 'l', 's', '1'});
    scripted().next[0x1A] = {host, parm("MASK", 2 << 3 | 1 << 1, {0xAB, 0x01}),
                             parm("OFFSET", 4 << 3 | 2 << 1, {0xFF, 0xFF, 0xFF, 0xFE}),
                             parm("HUGE", 31 << 3 | 0 << 1, Bytes(20, 'h')), host};
    EXPECT_EQ(run("rvp"), "Name                 Type Value\n"
                          "==============================================\n"
                          "HOSTNAME             A tls1\n"
                          "MASK                 B AB 01 \n"
                          "OFFSET               S -2\n"
                          "HUGE                 A hhhhhhhhhhhhhhhhhhhh\n");
    ASSERT_EQ(scripted().sent_with(0x15).size(), 1u);
    EXPECT_EQ(scripted().last_out.size(), 52u);
}

// The error counters of reads and writes from their log pages (the drive
// counts in units of 1 byte).
TEST_F(KdtPagesScripted, ErrorCountersOfReadsAndWrites)
{
    auto counters = [](int page, const std::vector<std::pair<int, int>> &parms) {
        Bytes b = {uint8_t(page), 0, 0, 0};
        for (const auto &p : parms)
            append(b, {0, uint8_t(p.first), 0, 2, uint8_t(p.second >> 8), uint8_t(p.second)});
        b[3] = uint8_t(b.size() - 4);
        return b;
    };
    scripted().log_pages[3] = counters(3, {{2, 7}, {3, 5}, {4, 6}, {5, 4096}, {6, 1}});
    scripted().log_pages[2] = counters(2, {{2, 3}, {5, 1024}, {6, 0}});
    EXPECT_EQ(run("gec r"), "rereads:    7\neccs:       6\ncorrects:   5\nunrec errs: 1\n"
                            "bytes high: 0\nbytes low:  4096\nblksize:    1\nblks:       4096\n\n");
    EXPECT_EQ(run("gec w"), "rewrites:   3\nunrec errs: 0\nbytes high: 0\nbytes low:  1024\n"
                            "blksize:    1\nblks:       1024\n\n");
    EXPECT_EQ(run("gec x"), "usage: gec <r|w> [reset]\n");
}

// The density support report: one descriptor of the loaded medium, or the
// length the drive reports first.
TEST_F(KdtPagesScripted, DensitySupportReport)
{
    Bytes d(52, ' ');
    d[0] = 0x42, d[1] = 0, d[2] = 0xA0, d[3] = 0;
    const Bytes numbers = {0, 0, 0x12, 0x34, 0, 127, 0x01, 0x80, 0, 0, 0x01, 0x90};
    std::copy(numbers.begin(), numbers.end(), d.begin() + 4);
    std::memcpy(d.data() + 16, "LTO-CVE U-18    Ultrium 1/8T", 28);
    Bytes one(56, 0), two(108, 0);
    one[1] = 52, two[1] = 104;
    std::copy(d.begin(), d.end(), one.begin() + 4);
    std::copy(d.begin(), d.end(), two.begin() + 4);
    std::copy(d.begin(), d.end(), two.begin() + 56);
    scripted().next[0x44] = {data(one), data({0, 104, 0, 0}), data(two)};
    const std::string said = run("rds m");
    EXPECT_TRUE(has(said, "\nPrimary Density Code = 0x42     Flags: wrtok=1, dup=0, deflt=1\n"
                          "   bits/mm = 4660, media width = 127mm/10, tracks = 384, capacity = "))
        << said;
    EXPECT_TRUE(has(said, "   Assigning org = \"LTO-CVE \", Density name = \"U-18    \"\n"
                          "   Description = \"Ultrium 1/8T        \"\n"))
        << said;
    auto sent = scripted().sent_with(0x44);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], 1);
    EXPECT_EQ(sent[0][8], 56);
    scripted().clear_sent();
    const std::string all = run("rds");
    size_t n = 0;
    for (size_t at = all.find("Primary Density"); at != std::string::npos;
         at = all.find("Primary Density", at + 1))
        ++n;
    EXPECT_EQ(n, 2u) << all;
    sent = scripted().sent_with(0x44);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][8], 4);
    EXPECT_EQ(sent[1][8], 108);
    EXPECT_EQ(run("rds x"), "usage: rds [m]    (m => just loaded media)\n");
}

} // namespace
