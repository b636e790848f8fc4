// Description tables, hardware error log entries and log files.
#include "core/devices/tests/devices_fixture.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

class Tables : public kd_test::Devices
{
};

// The name and vendor pair asked for first is answered by the "canned" entry. The test then
// removes the table file and asks again: the same pair must give the same pointer, so an entry
// once handed out stays valid until the entries are freed.
TEST_F(Tables, LookupAndCache)
{
    const wst_entry *e = nullptr;
    int err = 0;
    ASSERT_TRUE(wst__find(-1, WST_TABLE_DRIVES, "ACME", "NOBODY KNOWS", &e, &err)) << std::hex << err;
    EXPECT_STREQ(e->name, "canned");
    EXPECT_EQ(e->field[0], 99);
    // Served from the cache once the file is gone.
    ASSERT_EQ(unlink((root + "/device/kd_drives").c_str()), 0);
    const wst_entry *again = nullptr;
    ASSERT_TRUE(wst__find(-1, WST_TABLE_DRIVES, "ACME", "NOBODY KNOWS", &again, &err));
    EXPECT_EQ(again, e);
    // A product not asked for before has to be looked up in the file, so with the file gone it
    // fails although the vendor is the same.
    EXPECT_FALSE(wst__find(-1, WST_TABLE_DRIVES, "ACME", "OTHER", &again, &err));
    EXPECT_EQ(err, WST_ERR_NO_TABLE);
}

TEST_F(Tables, BadTables)
{
    std::string good = kd_test::drive_line("d", "", "DRIVE", {{0, 5}});
    // A good drive line carries 34 numbers and ends in a newline. Cutting at the last space drops
    // the 34th number together with that newline, which is why one is added back.
    std::string short_line = good.substr(0, good.rfind(' ')) + "\n"; // 33 numbers
    struct Case {
        const char *what;
        std::string table;
        int code;
    } cases[] = {
        {"version 7", "version 7\n" + good, WST_ERR_TABLE_VERSION},
        {"no version", good, WST_ERR_BAD_TABLE_VERSION_LINE},
        {"version word only", "version\n" + good, WST_ERR_BAD_TABLE_VERSION_LINE},
        {"33 numbers", "version 8\n" + short_line, WST_ERR_BAD_TABLE_LINE},
        {"35 numbers", "version 8\n" + good.substr(0, good.size() - 1) + " 1\n",
         WST_ERR_BAD_TABLE_LINE},
        {"not a number", "version 8\n\"d\" \"\" DRIVE x" + good.substr(good.find(" 5") + 2),
         WST_ERR_BAD_TABLE_NUMBER},
        {"vendor only", "version 8\nlonely\n", WST_ERR_BAD_TABLE_LINE},
    };
    for (const Case &c : cases) {
        // Found entries outlive their file, so they are dropped before each table is written;
        // otherwise an entry from an earlier table could answer for this one.
        wst__free_table_entries();
        write_table(c.table);
        const wst_entry *e = nullptr;
        int err = 0;
        EXPECT_FALSE(wst__find(-1, WST_TABLE_DRIVES, "V", "DRIVE", &e, &err)) << c.what;
        EXPECT_EQ(err, c.code) << c.what;
    }
    // A long token rejects its line only; an empty vendor matches any vendor.
    wst__free_table_entries();
    // The product in the table need only be part of the name asked for: DRIVE matches "MY DRIVE
    // 2". An empty vendor comes back as a null pointer, not as an empty string.
    write_table("version 8\n" + std::string(200, 'x') + " y DRIVE\n" + good);
    const wst_entry *e = nullptr;
    int err = 0;
    ASSERT_TRUE(wst__find(-1, WST_TABLE_DRIVES, "ANYONE", "MY DRIVE 2", &e, &err)) << std::hex << err;
    EXPECT_STREQ(e->name, "d");
    EXPECT_EQ(e->vendor, nullptr);
}

// A robot line is 28 single numbers followed by groups of three, as many as the line has. With two
// groups, 1 to 6 land in fields 28 to 33 (28 + 2 * 3 = 34) and the fields after them read as zero.
TEST_F(Tables, RobotTriples)
{
    std::string line = "\"lib\" \"ACME\" \"CHANGER\"";
    for (int i = 0; i < 28; ++i)
        line += " " + std::to_string(i);
    // The second line stops inside a group, after 1 2. It must neither disturb the good line
    // before it nor turn the later search for OTHER into a bad line error.
    kd_test::write_file(root + "/device/kd_robots",
                        "version 10\n" + line + " 1 2 3 4 5 6\n" + line + " 1 2\n");
    const wst_entry *e = nullptr;
    int err = 0;
    ASSERT_TRUE(wst__find(-1, WST_TABLE_ROBOTS, "ACME", "CHANGER", &e, &err)) << std::hex << err;
    EXPECT_EQ(e->field[27], 27);
    EXPECT_EQ(e->field[28], 1);
    EXPECT_EQ(e->field[33], 6);
    for (int i = 34; i < WST_ROBOT_FIELDS; ++i)
        EXPECT_EQ(e->field[i], 0) << i;
    // No default robot.
    EXPECT_FALSE(wst__find(-1, WST_TABLE_ROBOTS, "ACME", "OTHER", &e, &err));
    EXPECT_EQ(err, WST_ERR_NOT_IN_TABLE);
}

TEST_F(Tables, MutatedTablesNeverCrash)
{
    std::string base = default_table();
    // A fixed seed makes all 100 tables the same on every run, so a failing one can be reproduced.
    // The unsigned arithmetic wraps around, which is well defined.
    uint32_t seed = 7;
    for (int i = 0; i < 100; ++i) {
        std::string t = base;
        for (int k = 0; k < 8; ++k) {
            seed = seed * 1103515245u + 12345u;
            t[(seed >> 8) % t.size()] = static_cast<char>(seed >> 24);
        }
        wst__free_table_entries();
        write_table(t);
        // Both results start out cleared, so a lookup that returns without either an entry or an
        // error code is caught below.
        const wst_entry *e = nullptr;
        int err = 0;
        wst__find(-1, WST_TABLE_DRIVES, "SCRIPTED", "TAPE", &e, &err);
        EXPECT_TRUE(e != nullptr || err != 0);
    }
}

class Log : public kd_test::Devices
{
  protected:
    // A failed write on the pass-through-like scripted drive, its entry
    // pending.
    int failed_write()
    {
        int h = open_scripted();
        scripted().next[0x0A].push_back(Answer{Answer::CHECK, {}, sense_data(3, 0x11, 0)});
        char buf[64] = {};
        wst_status s{};
        EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf, 64, 0, &s), 0);
        return h;
    }
};

TEST_F(Log, EntriesAndDumps)
{
    int h = failed_write();
    unsigned char small[100];
    // Starting at -1 shows that the refused call itself sets the length to 0. The refusal also
    // leaves the entry pending, since the next call with a larger buffer still gets it.
    int len = -1, err = 0;
    EXPECT_FALSE(wst__dump_log(h, WST_DUMP_NO_SEND, small, sizeof small, &len, &err));
    EXPECT_EQ(err, WST_ERR_LOG_BUFFER_SMALL);
    EXPECT_EQ(len, 0);
    unsigned char e[WST_LOG_ENTRY_MAX];
    ASSERT_TRUE(wst__dump_log(h, WST_DUMP_NO_SEND, e, sizeof e, &len, &err)) << std::hex << err;
    ASSERT_EQ(len, 236); // command block, sense, host uuid and path
    EXPECT_EQ(e[0], 4);
    EXPECT_EQ(e[1], 236);
    EXPECT_EQ(e[10], WST_LOG_COMMAND);
    EXPECT_EQ(e[WST_LOG_FLAGS_AT], WST_LOG_HAS_CDB | WST_LOG_HAS_SENSE | WST_LOG_HAS_64BIT |
                                       WST_LOG_HAS_HOST | WST_LOG_HAS_PATH);
    EXPECT_EQ(e[26], WST_OP_WRITE);
    // The command block takes bytes 48 to 59 and the sense starts at 60, with its key in the
    // sense's byte 2. The path starts at 108, which leaves 128 bytes up to the end at 236.
    EXPECT_EQ(e[48], 0x0A);      // the command block
    EXPECT_EQ(e[60 + 2], 3);     // the sense key
    EXPECT_STREQ(reinterpret_cast<char *>(e + 108), "scripted0");
    EXPECT_TRUE(wst__dump_log(h, WST_DUMP_NO_SEND, e, sizeof e, &len, &err));
    EXPECT_EQ(len, 0); // handed on once

    // Printed as text.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The first handle's entry has been handed on already, so a new failure is needed to have one
    // to print.
    int h2 = failed_write();
    ASSERT_TRUE(wst__dump_log(h2, WST_DUMP_NO_SEND, e, sizeof e, &len, &err));
    int done = 0;
    // With -1 for the input the entry comes from memory; the Files test passes a descriptor and a
    // null entry instead. Nothing reads the pipe until this returns, so the text has to fit in the
    // pipe's buffer.
    ASSERT_TRUE(wst__format_log(-1, e, len, fds[1], &done, 0, nullptr, &err)) << std::hex << err;
    // Closed before the read, so that a call that printed nothing gives end of file instead of
    // blocking the test.
    close(fds[1]);
    char text[8192] = {};
    ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::strstr(text, "scripted0, args to wst__exec"), nullptr) << text;
    EXPECT_NE(std::strstr(text, "op=a (write)"), nullptr) << text;
    EXPECT_NE(std::strstr(text, "sk=media err"), nullptr) << text;
}

// Device objects are named by their uuid's first eight characters here.
int device_name(const uu_uuid *uuid, char *name, int *err)
{
    char text[UU_STRING_SIZE];
    uu__to_string(uuid, text);
    // "dev-", eight characters and the terminator take 13 of the 16 bytes.
    std::snprintf(name, 16, "dev-%.8s", text);
    *err = 0;
    return 1;
}

TEST_F(Log, Files)
{
    cvcf__set_u2n_cb(nullptr, device_name);
    uu_uuid dev{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&dev, "12345678-1234-1234-1234-123456789abc", &err));
    int h = failed_write();
    unsigned char e[WST_LOG_ENTRY_MAX];
    int len = 0;
    ASSERT_TRUE(wst__dump_log(h, WST_DUMP_NO_SEND, e, sizeof e, &len, &err));
    // The first call creates the file with its header, the second only appends: 28 + 2 * 236 = 500
    // bytes.
    ASSERT_TRUE(wst__local_log_wst_event(&dev, e, len, &err)) << std::hex << err;
    ASSERT_TRUE(wst__local_log_wst_event(&dev, e, len, &err));
    char path[1024];
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_HARDWARE_ERRORS, "12345678-1234-1234-1234-123456789abc",
                                 path, sizeof path, 0, &err));
    EXPECT_NE(std::string(path).find("/dev-12345678/hardware-errors"), std::string::npos) << path;
    std::string file = kd_test::read_file(path);
    ASSERT_EQ(file.size(), 28u + 2 * 236u);
    // The length is given because the zero byte belongs to the mark; without it the string would
    // end after seven characters.
    EXPECT_EQ(file.substr(0, 8), std::string("WST-LOG\0", 8));
    EXPECT_EQ(file[8], 1);
    EXPECT_EQ(file[9], 28);
    uu_uuid net{};
    // The header stores the uuid in network order at bytes 12 to 27, which fills it up to its 28
    // bytes.
    uu__to_network(&dev, &net);
    EXPECT_EQ(std::memcmp(file.data() + 12, &net, 16), 0);
    EXPECT_FALSE(wst__local_log_wst_event(&dev, e, 0, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_PARAM);

    // Stored under the same uuid as the log, which is how the "header only" case gets its vendor,
    // product, firmware and serial line.
    cvcf_device_info info{};
    std::strcpy(info.vendor, "ACME");
    std::strcpy(info.product, "LTO9");
    std::strcpy(info.prom, "0042");
    std::strcpy(info.serial, "SN9");
    ASSERT_TRUE(cvcf__write_device_info(nullptr, &dev, &info, &err)) << std::hex << err;
    // A version 1 entry (little-endian, fixed layout) with a command block.
    std::string v1(52, '\0');
    v1[0] = 1;
    v1[1] = 52;
    v1[10] = WST_OP_WRITE;
    const uint32_t code = WST_ERR_CHECK_CONDITION;
    std::memcpy(&v1[16], &code, 4);
    v1[40] = 0x0A;
    // The low byte of the transfer length in a WRITE(6), whose bytes 2 to 4 are 00 00 10, hence
    // cnt=16 in the expected text.
    v1[44] = 0x10;
    std::string v1_odd = v1.substr(0, 50);
    // The length byte is changed along with the size, so the entry is refused for its length and
    // not for being cut off.
    v1_odd[1] = 50;
    struct Case {
        const char *what;
        std::string contents;
        const char *expect;
        bool ok;
    } cases[] = {
        {"version 1", file.substr(0, 28) + v1, "cdb: 0A 00 00 00 10 00 write, cnt=16", true},
        {"version 1 of 50 bytes", file.substr(0, 28) + v1_odd,
         "(wst__format_log) unexpected entry len -- 50!", false},
        {"empty", "", "Log file is empty.\n", true},
        {"header only", file.substr(0, 28),
         "Keldrin hardware error log for \"dev-12345678\", version 1\n"
         "     ACME LTO9, prom/firmware id 0042, serial number SN9\n\n",
         true},
        {"version 5", file.substr(0, 28) + std::string(1, '\5') + file.substr(29),
         "entry version 5 unrecognized (4 expected)\n", false},
        {"cut short", file.substr(0, 28 + 236 + 100), "returned status", true},
    };
    // The cases reuse the real header and entries. "version 5" replaces byte 28, the first entry's
    // version. "cut short" keeps one whole entry and 100 bytes of the next, and still counts as
    // success.
    for (const Case &c : cases) {
        std::string in = root + "/log-in", out = root + "/log-out";
        kd_test::write_file(in, c.contents);
        int fi = open(in.c_str(), O_RDONLY), fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int done = 0;
        EXPECT_EQ(wst__format_log(fi, nullptr, 0, fo, &done, 0, nullptr, &err), c.ok ? 1 : 0) << c.what;
        close(fi);
        close(fo);
        std::string text = kd_test::read_file(out);
        EXPECT_NE(text.find(c.expect), std::string::npos) << c.what << ": " << text;
    }
}

TEST_F(Log, MutatedEntriesNeverCrash)
{
    int h = failed_write();
    unsigned char e[WST_LOG_ENTRY_MAX];
    int len = 0, err = 0;
    ASSERT_TRUE(wst__dump_log(h, WST_DUMP_NO_SEND, e, sizeof e, &len, &err));
    int devnull = open("/dev/null", O_WRONLY);
    uint32_t seed = 99;
    for (int i = 0; i < 300; ++i) {
        unsigned char m[WST_LOG_ENTRY_MAX];
        std::memcpy(m, e, sizeof m);
        for (int k = 0; k < 6; ++k) {
            seed = seed * 1103515245u + 12345u;
            m[(seed >> 8) % sizeof m] = static_cast<unsigned char>(seed >> 20);
        }
        int done = 0;
        // The result is ignored, since a changed entry may be printed or refused; the test asks
        // only that the call returns.
        wst__format_log(-1, m, sizeof m, devnull, &done, 0, nullptr, &err);
    }
    close(devnull);
}

} // namespace
