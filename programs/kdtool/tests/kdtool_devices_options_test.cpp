// The device option parser, attach points and device lists, on objects
// kept in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/device_objects.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

// Combined with an option's code in the table below to mark an option that takes an argument;
// entries without it are plain switches.
constexpr unsigned kV = GO_TAKES_VALUE;

// Every option of the record, for the checks no single command's table
// reaches.
const go__option kAll[] = {
    {'-', "long", 2, CVT_DEVOPT_LONG},
    {'-', "short", 2, CVT_DEVOPT_SHORT},
    {'-', "quiet", 2, CVT_DEVOPT_QUIET},
    {'-', "verbose", 2, CVT_DEVOPT_VERBOSE},
    {'-', "reservations", 3, CVT_DEVOPT_RESERVATIONS},
    {'-', "mounted", 3, CVT_DEVOPT_MOUNTED},
    {'-', "migrate", 3, kV | CVT_DEVOPT_MIGRATE},
    {'-', "updateserialnumber", 4, CVT_DEVOPT_UPDATESERIAL},
    {'-', "attach", 0, kV | CVT_DEVOPT_ATTACH},
    {'-', "addattach", 0, kV | CVT_DEVOPT_ADDATTACH},
    {'-', "serial", 3, kV | CVT_DEVOPT_SERIAL},
    {'-', "type", 0, kV | CVT_DEVOPT_TYPE},
    {'-', "virtual", 3, CVT_DEVOPT_VIRTUAL},
    {0, nullptr, 0, 0},
};

// Gives the tests three helpers: parse fills the shared option record from a list of words, device
// creates an object in the store, and resolve turns the device lookup's linked results into plain
// vectors that can be compared.
class KdtoolDeviceOptions : public kd_test::KdtoolParse
{
  protected:
    void SetUp() override
    {
        KdtoolParse::SetUp();
        if (HasFatalFailure()) return;
        kd::cvt::session() = kd::cvt::Session{};
        ASSERT_EQ(go__init(), GO_VERSION);
    }
    void TearDown() override
    {
        go__term();
        KdtoolParse::TearDown();
    }
    // Parses words after a command word; the record stays for the test.
    int parse(std::vector<std::string> words, const go__option *table = cvt__mkdev_options)
    {
        // The parser expects the command word in first place, as in argv. It is inserted before
        // the pointers are collected because the insertion can move the strings and would leave
        // earlier pointers dangling.
        words.insert(words.begin(), "mkdev");
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        // Cleared for each parse, so a test may look for a message, or for its absence, without
        // seeing those of the parse before.
        errors.clear();
        return cvt__parse_device_options(static_cast<int>(argv.size()), argv.data(), table, &o);
    }
    qob_object *device(const std::string &name, uint32_t kind, const qob_object *library = nullptr,
                       uint32_t dte = 0)
    {
        // A drive refers to its library by uuid, so the library object has to be made first.
        // Without a library the device stands alone and its dte stays at 0 unless one is given.
        return make(QOB_TYPE_DEVICE, name, [&](qob_object *x) {
            auto *d = reinterpret_cast<qde_device *>(x);
            d->flags = kind;
            d->dte = dte;
            if (library != nullptr) d->library = library->uuid;
        });
    }
    std::vector<std::string> resolve(int flags, const std::vector<std::string> &names,
                                     std::vector<std::string> *positions = nullptr)
    {
        tx_text_list *list = nullptr, *pos = nullptr;
        int err = 0;
        for (const std::string &n : names)
            tx__add_to_text_list(&list, n.c_str(), 0, &err);
        qob_object *found = nullptr;
        // The return value is not looked at. A name that fails to resolve shows up as a missing
        // entry in the result and as a message in the error text. The positions are asked for only
        // when the caller wants them, which also keeps the later loop from using a null vector.
        cvt__resolve_devices(flags, list, &found, positions ? &pos : nullptr, &err);
        std::vector<std::string> out;
        // Follows the chain from its head, so the vector keeps the order of the lookup, which is
        // what the tests compare.
        for (qob_object *d = found; d != nullptr; d = d->next)
            out.emplace_back(d->name);
        for (int i = 0; pos != nullptr && i < pos->count; ++i)
            positions->emplace_back(pos->entries[i]);
        // The names and positions were copied into strings above, so all three lists can be freed
        // before returning.
        qob__free_list(&found);
        tx__free_text_list(&list);
        tx__free_text_list(&pos);
        return out;
    }
    cvt_device_options o{};
};

// Tries values at and just past their limits, plus repeated, unknown and malformed ones. An
// accepted line must leave the error output empty; for a refused one the expected part of the
// message is looked for.
TEST_F(KdtoolDeviceOptions, ValuesAndTheirLimits)
{
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::string message; // part of the error output ("" none)
    };
    // Pairs with one string of the longest permitted length and one that is a single character
    // longer, so that a limit off by one fails in one direction or the other.
    const std::string s31(31, 's'), s32(32, 's'), m25(25, 'm'), m26(26, 'm'), u64(64, 'u'),
        u65(65, 'u');
    // Order and precedence matter in several rows. --class after --zantu is refused as a second
    // class, while the reverse order is accepted. A blocking factor of 3 is reported as too small
    // although it is also odd; 7 passes the range and then fails for being odd. An empty
    // --queryfreq still counts as given, so the second one is refused.
    const std::vector<Case> cases = {
        {{"--erate", "none"}, true, ""},
        {{"--erate", "101"}, false, "Error: --erate value too large; maximum is 100.\n"},
        {{"--blockingfactor", "3"},
         false,
         "Error: --blockingfactor value too small; minimum is 4.\n"},
        {{"--blockingfactor", "7"},
         false,
         "Error: --blockingfactor value must be an even number.\n"},
        {{"--blockingfactor", "32000"}, true, ""},
        {{"--zantu", "--class", "vtl"},
         false,
         "Error: multiple specifications of device class not permitted.\n"},
        {{"--class", "vtl", "--zantu"}, true, ""},
        {{"--serial", s31}, true, ""},
        {{"--serial", s32}, false, "Error: serial number too long (limit is 31).\n"},
        {{"--vsn", s32}, false, "Error: serial number too long (limit is 31).\n"},
        {{"--model", m25}, true, ""},
        {{"--model", m26}, false, "Error: model name too long.\n"},
        {{"--userid", u64}, true, ""},
        {{"--userid", u65}, false, "Error: user id too long.\n"},
        {{"--wwn", s31}, true, ""},
        {{"--wwn", s32}, false, "Error: worldwide name too long.\n"},
        {{"--queryfreq", "1048576"}, true, ""},
        {{"--queryfreq", "1048577"}, false, "maximum is 1048576."},
        {{"--queryfreq", "", "--queryfreq", "4"},
         false,
         "Error: only one --queryfreq specification is permitted.\n"},
        {{"--auditmoves", "yes"}, false, "not permitted without --dunvale/-r"},
        {{"--dte", "x"}, false, "Error: --dte value must be a decimal integer.\n"},
        {{"--type", "tape", "--type", "lib"},
         false,
         "Error: multiple specifications of device type not permitted.\n"},
        {{"--type", "robot"}, false, "Error: unknown device type robot\n"},
        {{"--ejection", "sideways"},
         false,
         "Error: invalid ejection type (\"sideways\") specified.\n"},
        {{"--barcodereader", "maybe"},
         false,
         "Error: invalid argument (\"maybe\") to --barcodereader.\n"},
        {{"--library", "drive0"}, false, "Error: drive0 is not a library.\n"},
        {{"--library", "nosuch"}, false, "Error can't resolve library nosuch"},
        {{"--encryption", ""}, false, ""},
        {{"--cleaninterval", "3 fortnights"},
         false,
         "Error: bad argument (\"3 fortnights\") to --cleaninterval.\n"},
        {{"--attach", "h:a", "--attach", "h:b"},
         false,
         "Error: only 1 attachment specification is permitted.\n"},
    };
    for (const Case &c : cases) {
        const int r = parse(c.words);
        EXPECT_EQ(r == 1, c.ok) << c.words[0] << " " << c.words[1] << " " << errors;
        // An empty message on a refused row means that only the refusal is checked, not its
        // wording.
        if (!c.message.empty()) {
            EXPECT_NE(errors.find(c.message), std::string::npos) << c.words[0] << ": " << errors;
        }
        if (c.ok) {
            EXPECT_EQ(errors, "") << c.words[0];
        }
        // Only an accepted parse hands over a record to release; doing so for each row keeps its
        // contents from building up over the table.
        if (r) cvt__free_device_options(&o);
    }
}

// An empty argument is not the same for all options: for some it selects a default, for others it
// leaves the option as if it had not been given.
TEST_F(KdtoolDeviceOptions, EmptyValuesTakeTheirDefaults)
{
    ASSERT_EQ(parse({"--erate", "", "--type", "", "--class", "", "--ejection", "", "d"}), 1)
        << errors;
    EXPECT_EQ(o.error_rate, 8); // no devices class file: its default
    // An empty type means tape and an empty class sets the same field as --zantu, whereas an empty
    // ejection leaves both the value and its seen mark at 0.
    EXPECT_EQ(o.device_type, uint32_t(CVT_DEV_TAPE));
    EXPECT_EQ(o.zantu_class, 1);
    EXPECT_EQ(o.ejection_seen, 0);
    EXPECT_EQ(o.ejection, 0);
    cvt__free_device_options(&o);

    write_class("devices", "error rate: 12\n");
    void *record = nullptr;
    int err = 0;
    // The first parse ran without a class file, so the devices class is read again here for the
    // new file to count. The same empty --erate then gives 12 in place of 8.
    cvcf__get_class(CVCF_CLASS_DEVICES, CVCF_GET_RELOAD_DROP, &record, &err);
    ASSERT_EQ(parse({"--erate", ""}), 1) << errors;
    EXPECT_EQ(o.error_rate, 12);
    cvt__free_device_options(&o);

    // The two classes do not replace each other: in this order both marks end up set in the
    // record.
    ASSERT_EQ(parse({"--class", "vtl", "--zantu"}), 1);
    EXPECT_EQ(o.zantu_class, 1);
    EXPECT_EQ(o.vtl_class, 1);
    cvt__free_device_options(&o);

    // --auditmoves depends on this session flag and not on another option of the line; the limits
    // test gets a refusal for the same words with the flag unset. The next SetUp resets it along
    // with the session.
    kd::cvt::session().flags.dunvale = 1;
    ASSERT_EQ(parse({"--auditmoves", "yes"}), 1) << errors;
    EXPECT_EQ(o.auditmoves, CVT_YES);
    cvt__free_device_options(&o);
}

// Some clashes are tested one after another and stop at the first hit, others are tested
// separately and each report. Every line here breaks several rules at once, so both the messages
// present and those absent show which kind a check is.
TEST_F(KdtoolDeviceOptions, CrossChecksChainAndIndependent)
{
    // The chain reports its first failure only; the others each.
    EXPECT_EQ(parse({"--long", "--short", "--quiet", "--verbose", "--serial", "x",
                     "--updateserialnumber", "--attach", "h:a", "d1", "d2"},
                    kAll),
              0);
    EXPECT_NE(errors.find("Error: specify only one of --long, --short\n"), std::string::npos);
    // --quiet with --verbose is a clash too, but it comes later in the chain than --long with
    // --short, so it stays unreported. The attach and serial number messages below still appear
    // because they do not belong to the chain.
    EXPECT_EQ(errors.find("--quiet and --verbose"), std::string::npos) << errors;
    EXPECT_NE(errors.find("only one device name may be specified with an attach point"),
              std::string::npos);
    EXPECT_NE(errors.find("\"--serial\" and \"--updateserialnumber\" are mutually exclusive"),
              std::string::npos);

    EXPECT_EQ(parse({"--reservations", "--mounted", "--quiet", "--verbose"}, kAll), 0);
    EXPECT_NE(errors.find("choose only one of\n       --reservations, --mounted, --description, "
                          "--borrowed\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("--quiet and --verbose"), std::string::npos) << errors;
    // The same words with --long added get past the check on --reservations and --mounted, so the
    // chain now reaches --quiet with --verbose. With --long, the two listing filters may therefore
    // be combined.
    EXPECT_EQ(parse({"--long", "--reservations", "--mounted", "--quiet", "--verbose"}, kAll), 0);
    EXPECT_NE(errors.find("--quiet and --verbose are mutually exclusive"), std::string::npos);
    EXPECT_EQ(parse({"--migrate", "x", "d1", "d2"}, kAll), 0);
    EXPECT_NE(errors.find("only one device may be specified for deletion"), std::string::npos);
    // No library is named, so there is none that could contain the virtual tape.
    EXPECT_EQ(parse({"--type", "tape", "--virtual", "d1"}, kAll), 0);
    EXPECT_NE(errors.find("Error: virtual tape must be contained in a virtual library\n"),
              std::string::npos);
}

// Checks how one attach point is split into host, device path and the + settings, then how a list
// of them is split and released.
TEST_F(KdtoolDeviceOptions, AttachPoints)
{
    struct Case {
        std::string text;
        bool ok;
        std::string host, raw;
        int controller, target, lun;
        std::string scsi, st;
    };
    const std::string h127(127, 'h'), h128(128, 'h');
    // A colon inside the path becomes a tilde when no + setting follows: "h:a:b" gives "a~b", but
    // "h:a:b+stlun=3" keeps "a:b". Numbers that were not given read -1, since 0 could be a real
    // value. Host, path and device names may have up to 127 characters, and both host and path
    // must be present. The fields of refused rows are only fillers.
    const std::vector<Case> cases = {
        {"h:a:b", true, "h", "a~b", -1, -1, -1, "", ""},
        {"h:a:b+stlun=3", true, "h", "a:b", -1, -1, 3, "", ""},
        {"h:/dev/nst0+scsidevice=bus1+stcontroller=2+sttarget=5+stdevice=st0", true, "h",
         "/dev/nst0", 2, 5, -1, "bus1", "st0"},
        {h127 + ":r", true, h127, "r", -1, -1, -1, "", ""},
        {"h:", false, "", "", 0, 0, 0, "", ""},
        {"h:+stlun=1", false, "", "", 0, 0, 0, "", ""},
        {"h", false, "", "", 0, 0, 0, "", ""},
        {h128 + ":r", false, "", "", 0, 0, 0, "", ""},
        {"h:" + h128, false, "", "", 0, 0, 0, "", ""},
        {"h:r+stdevice=" + h128, false, "", "", 0, 0, 0, "", ""},
    };
    for (const Case &c : cases) {
        // The parser takes writable text, so it works on a copy and the table's own string stays
        // usable for the failure messages.
        std::string text = c.text;
        cvt_attachment a{};
        ASSERT_EQ(cvt__parse_aspec(text.data(), &a) == 1, c.ok) << c.text;
        // After a refusal the contents of the attachment are not defined by this test, so nothing
        // in it is compared.
        if (!c.ok) continue;
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.raw, c.raw) << c.text;
        EXPECT_EQ(a.st_controller, c.controller) << c.text;
        EXPECT_EQ(a.st_target, c.target) << c.text;
        EXPECT_EQ(a.st_lun, c.lun) << c.text;
        EXPECT_EQ(a.scsi_device, c.scsi) << c.text;
        EXPECT_EQ(a.st_device, c.st) << c.text;
    }
    cvt_attachment *list = nullptr;
    // Entries may be separated by a space or by a comma followed by a space, and the list keeps
    // their order. The colon rule for single attach points applies to each entry, so "h3:c:d" ends
    // as "c~d".
    ASSERT_EQ(cvt__parse_aspec_list("h1:/a, h2:/b h3:c:d", &list), 1);
    std::vector<std::string> got;
    for (cvt_attachment *a = list; a != nullptr; a = a->next)
        got.push_back(std::string(a->host) + "|" + a->raw);
    EXPECT_EQ(got, (std::vector<std::string>{"h1|/a", "h2|/b", "h3|c~d"}));
    cvt__free_aspec_list(&list);
    // Freeing also resets the caller's pointer, which lets the same variable be used for the next
    // list.
    EXPECT_EQ(list, nullptr);
    // One bad entry refuses the whole list, even though the first is valid. The list is freed
    // after the refusal as well, in case entries had been added before the bad one was met.
    EXPECT_EQ(cvt__parse_aspec_list("h1:/a h2:", &list), 0);
    cvt__free_aspec_list(&list);
}

// Checks the order in which devices come back: a library is followed by its own drives, sorted by
// dte, unless the hierarchy is switched off.
TEST_F(KdtoolDeviceOptions, DeviceListsInLibraryOrder)
{
    ASSERT_EQ(qnp__init(), QNP_VERSION);
    qob_object *L = device("L", QDE_KIND_LIBRARY);
    device("M", QDE_KIND_LIBRARY);
    // Name and dte order disagree on purpose: d sorts before x by name, but x has dte 1 and d has
    // dte 2. The expected lists can then tell which of the two was used.
    device("d", QDE_KIND_TAPE, L, 2);
    device("x", QDE_KIND_TAPE, L, 1);
    make(QOB_TYPE_DEVICE, "a", [&](qob_object *x) {
        auto *d = reinterpret_cast<qde_device *>(x);
        d->flags = QDE_KIND_TAPE;
        int err = 0;
        // The device gets two attachments and the lookup below names the second one, so a search
        // that stops at the first would not find it.
        qde__add_attachment(d, &h1->uuid, "/dev/st9", nullptr, &err);
        qde__add_attachment(d, &h1->uuid, "/dev/nst0", nullptr, &err);
    });
    struct Case {
        int flags;
        std::vector<std::string> names, expected;
    };
    // No names means all devices. Naming d twice along with L gives L, x, d: the library brings in
    // its drives, and a repeated device appears once. Without the hierarchy, L comes alone, and x,
    // d, L come back sorted by name as L, d, x, not in the order given and not by dte.
    const std::vector<Case> cases = {
        // The fixture's own devices come after ("cap2", "drive0", "lib"
        // with its cap1).
        {0, {}, {"L", "x", "d", "M", "a", "cap2", "drive0", "lib", "cap1"}},
        {0, {"d", "L", "d"}, {"L", "x", "d"}},
        {CVT_RESOLVE_NO_HIERARCHY, {"L"}, {"L"}},
        {CVT_RESOLVE_NO_HIERARCHY, {"x", "d", "L"}, {"L", "d", "x"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(resolve(c.flags, c.names), c.expected) << c.names.size();

    std::vector<std::string> positions;
    // A device can be named by host and path instead of its name. The unknown second name does not
    // spoil the first: device a is still returned, with one position for it, and the failure is
    // reported in the error text.
    EXPECT_EQ(resolve(CVT_RESOLVE_REPORT, {"h1:/dev/nst0", "nosuch"}, &positions),
              std::vector<std::string>{"a"});
    EXPECT_EQ(positions, std::vector<std::string>{"1"});
    EXPECT_NE(errors.find("Error: can't resolve device nosuch"), std::string::npos) << errors;
    qnp__term();
}

} // namespace
