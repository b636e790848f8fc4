// Server identification: the type table's order, version texts and the
// quirks of each kind of server.
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// Feeds made-up host and server descriptions to the identification code and compares the record it
// fills: server type, connection type, version parts and the quirks that follow from them. No
// connection is involved; the tests go through identify, which builds the two protocol structures
// from an Info and returns the filled record. The outcome depends on the texts, on the protocol
// version and, for one setting, on an environment variable.
struct Info {
    const char *os_type, *os_version, *vendor, *product;
};

qnp_server_id identify(const Info &i, int protocol = 4)
{
    // The structures hold plain char pointers, so const is cast away. The texts are only lent for
    // the call.
    np_host_info host{nullptr, const_cast<char *>(i.os_type), const_cast<char *>(i.os_version),
                      nullptr, 0};
    np_server_info server{const_cast<char *>(i.vendor), const_cast<char *>(i.product), nullptr, 0};
    qnp_server_id id{};
    // This has to be set before the call, because the NetApp rules depend on it.
    id.quirk_protocol_version = protocol;
    // With neither vendor nor product the server structure is passed as null, so the code must
    // also manage with the host's texts alone.
    bool has_server = i.vendor != nullptr || i.product != nullptr;
    kd::qnp::identify_server(&host, has_server ? &server : nullptr, &id);
    return id;
}

TEST(QnpQuirks, TypeTableOrder)
{
    // Where two rows fit, the earlier one wins: product "VTL" gives a VTL under "Other" but Linux
    // under "Linux". DinoStor is reached by two rows, with connection type 0 when the vendor
    // matches and 2 when the os type does. "Solaris" has no type of its own and ends as unknown,
    // like a null os type.
    struct Case {
        Info info;
        int type, conn_type, fixed;
    } cases[] = {
        {{"NetApp Release", "7.0.1", nullptr, nullptr}, QNP_SERVER_NETAPP, 1, 0},
        {{"Linux", nullptr, "x", "VTL"}, QNP_SERVER_LINUX, 2, 1}, // Linux before VTL
        {{"Other", nullptr, "x", "VTL"}, QNP_SERVER_VTL, 1, 0},
        {{"FreeBSD", nullptr, "x", "Backup Manager"}, QNP_SERVER_BACKUP_MANAGER, 1, 0},
        {{"FreeBSD", nullptr, "x", "y"}, QNP_SERVER_FREEBSD, 1, 0},
        {{"Other", nullptr, "DinoStor Inc", "y"}, QNP_SERVER_DINOSTOR, 0, 1}, // vendor row
        {{"DinoStor", nullptr, nullptr, nullptr}, QNP_SERVER_DINOSTOR, 2, 1},
        {{"VA Linux", nullptr, nullptr, nullptr}, QNP_SERVER_VALINUX, 1, 0},
        {{"Tervane", nullptr, nullptr, nullptr}, QNP_SERVER_KELDRIN, 4, 0},
        {{"Other", nullptr, "x", "MtNDMP"}, QNP_SERVER_MTNDMP, 1, 0},
        {{"Solaris", nullptr, nullptr, nullptr}, QNP_SERVER_UNKNOWN, 0, 0},
        {{nullptr, nullptr, nullptr, nullptr}, QNP_SERVER_UNKNOWN, 0, 0},
    };
    for (const Case &c : cases) {
        qnp_server_id id = identify(c.info);
        std::string what = std::string(c.info.os_type ? c.info.os_type : "-") + "/" +
                           (c.info.product ? c.info.product : "-");
        EXPECT_EQ(id.server_type, c.type) << what;
        EXPECT_EQ(id.dev_conn_type, c.conn_type) << what;
        EXPECT_EQ(id.fixed_conn_type, c.fixed) << what;
    }
}

TEST(QnpQuirks, VersionTexts)
{
    // A version needs at least two numbers joined by a dot and may start inside the text. "Release
    // 6.5.1P2 (build)" gives 6, 5, 1 and "P2", while "7" and "10/05/03" have no dot and leave
    // zeros. A number too large for an int, as in "99999999999.1.1", drops the whole version.
    struct Case {
        const char *text;
        int v0, v1, v2;
        const char *suffix;
        int number;
    } cases[] = {
        {"Release 6.5.1P2 (build)", 6, 5, 1, "P2", 60501},
        {"10/05/03", 0, 0, 0, "", 0},
        {"7", 0, 0, 0, "", 0},
        {"none at all", 0, 0, 0, "", 0},
        {"2.4", 2, 4, 0, "", 20400},
        {"3.1.2-beta;x", 3, 1, 2, "-beta", 30102},
        {"1.2.3abcdefghijklmnopqrstuvwxyzABCDEFGHIJ", 1, 2, 3, "abcdefghijklmnopqrstuvwxyzABCDE",
         10203},
        {"99999999999.1.1", 0, 0, 0, "", 0},
    };
    for (const Case &c : cases) {
        qnp_server_id id = identify({"Other", c.text, nullptr, nullptr});
        EXPECT_EQ(id.version[0], c.v0) << c.text;
        EXPECT_EQ(id.version[1], c.v1) << c.text;
        EXPECT_EQ(id.version[2], c.v2) << c.text;
        // The suffix ends at a space or a semicolon and is cut to 31 characters, so the long one
        // stops after "ABCDE".
        EXPECT_STREQ(id.version_suffix, c.suffix) << c.text;
        // The three parts make one number that can be compared: 6 * 10000 + 5 * 100 + 1 = 60501. A
        // lacking third part counts as 0, so "2.4" gives 20400.
        EXPECT_EQ(id.version_number, c.number) << c.text;
    }
}

TEST(QnpQuirks, NetAppVersionsAndLimits)
{
    // Texts without a dotted version get a fixed number, 60000 for "Release" and 50304 for "becks
    // build". The tighter limits need both an old version and a protocol below 4: 50304 at
    // protocol 3 gets 6 and 9, but 50307 at protocol 4 and 60501 at protocol 3 keep 0 and 7.
    struct Case {
        const char *version;
        int protocol;
        int number;
        int restore_limits, window;
    } cases[] = {
        {"Release", 3, 60000, 0, 7},     // no dotted version
        {"becks build", 3, 50304, 6, 9}, // old, below version 4
        {"6.5.1", 3, 60501, 0, 7},
        {"5.3.7", 4, 50307, 0, 7}, // old, at version 4
    };
    for (const Case &c : cases) {
        qnp_server_id id = identify({"NetApp", c.version, nullptr, nullptr}, c.protocol);
        EXPECT_EQ(id.version_number, c.number) << c.version;
        EXPECT_EQ(id.restore_limits, c.restore_limits) << c.version;
        EXPECT_EQ(id.mover_window_mask, c.window) << c.version;
        EXPECT_EQ(id.space_past_fm_fence, 0);
    }
}

TEST(QnpQuirks, SettingsPerType)
{
    // No version text is given and the protocol stays at 4, so the os type alone decides.
    // "Solaris" shows the settings of an unknown server. "VA Linux" and "Linux" differ only in the
    // restore limits, which is where a mix-up of the two would show.
    struct Case {
        const char *os;
        int limits, fence, closing, window, rewind, close_after_seek;
    } cases[] = {
        {"Solaris", 0, 1, 1, 1, 0, 0},  {"Mirapoint", 1, 0, 1, 7, 0, 0},
        {"NetFORCE", 0, 1, 0, 0, 0, 0}, {"DartOS", 0, 0, 1, 1, 0, 1},
        {"VA Linux", 1, 0, 1, 7, 1, 0}, {"Linux", 0, 0, 1, 7, 1, 0},
        {"UCOS", 0, 0, 0, 7, 0, 0},     {"SpinOS", 1, 0, 1, 0, 0, 0},
        {"VenOS", 0, 1, 1, 7, 1, 0},
    };
    for (const Case &c : cases) {
        qnp_server_id id = identify({c.os, nullptr, nullptr, nullptr});
        EXPECT_EQ(id.restore_limits, c.limits) << c.os;
        EXPECT_EQ(id.space_past_fm_fence, c.fence) << c.os;
        EXPECT_EQ(id.server_writes_closing_fm, c.closing) << c.os;
        EXPECT_EQ(id.mover_window_mask, c.window) << c.os;
        EXPECT_EQ(id.rewind_requires_mtio, c.rewind) << c.os;
        EXPECT_EQ(id.mover_close_after_seek, c.close_after_seek) << c.os;
    }
}

TEST(QnpQuirks, RewindSettingFromTheEnvironment)
{
    // Solaris has 0 here without the variable, so a 1 can only come from the variable. The setting
    // is a plain yes or no: "12" gives 1, while a word or an empty value gives 0.
    struct Case {
        const char *value;
        int rewind;
    } cases[] = {{"1", 1}, {"12", 1}, {"0", 0}, {"yes", 0}, {"", 0}};
    for (const Case &c : cases) {
        setenv("KDREWREQUIRESMTIO", c.value, 1);
        EXPECT_EQ(identify({"Solaris", nullptr, nullptr, nullptr}).rewind_requires_mtio, c.rewind)
            << c.value;
    }
    // The environment belongs to the whole process, so a value left behind could change what later
    // tests see.
    unsetenv("KDREWREQUIRESMTIO");
}

} // namespace
