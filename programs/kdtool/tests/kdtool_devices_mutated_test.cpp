// Mutated device and library command lines (fixed seed) on objects kept
// in this process: each ends with a status, a refusal says why, and a
// refused mkdev leaves the devices as they were.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/tools/library_commands.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

// Calls the command handlers directly, without a kdtool process, so a test can compare the object
// store before and after a command and read the error text collected by the parse fixture.
class KdtoolDevicesMutated : public kd_test::KdtoolParse
{
  protected:
    void SetUp() override
    {
        KdtoolParse::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before anything builds on a half-made fixture.
        if (HasFatalFailure()) return;
        // The session outlives a single test, so it is replaced with a fresh one to keep flags and
        // pending notices of an earlier test out of this one.
        kd::cvt::session() = kd::cvt::Session{};
        // The library commands register this host's data first; the
        // objects here have no host of this installation.
        kd::cvt::session().host_data_done = true;
        ASSERT_EQ(go__init(), GO_VERSION);
        ASSERT_EQ(rlm__init(), RLM_VERSION);
    }
    void TearDown() override
    {
        // Ends things in the reverse of the order in SetUp: the library side first, then the
        // option parser, then the base fixture that holds the objects.
        int err = 0;
        rlm__term(&err);
        go__term();
        KdtoolParse::TearDown();
    }
    // Each device's name, kind bits, dte, library and attachment count.
    static std::string device_state()
    {
        // Builds a text snapshot with one line per device, which makes two states comparable with
        // a plain string comparison and readable when they differ. The sorted enumeration matters:
        // without a fixed order, two equal states could give different text. The in-service value
        // and the serial number are part of each line too.
        qob_object_list *list = nullptr;
        int err = 0;
        std::string out;
        if (!qob__enum(QOB_TYPE_DEVICE, nullptr, QOB_ENUM_SORT, &list, &err)) return "?";
        for (int i = 0; list != nullptr && i < list->count; ++i) {
            qob_object *o = nullptr;
            // The enumeration gives entries, not the devices themselves, so each device is fetched
            // by its uuid and freed at the end of the pass. One that cannot be fetched is left out
            // of the snapshot and shows up as a missing line.
            if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &list->entries[i].uuid, &o, &err)) continue;
            const auto *d = reinterpret_cast<const qde_device *>(o);
            // Attachments enter the snapshot by number only, not by host or path.
            int attachments = 0;
            for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
                ++attachments;
            char uuid[UU_STRING_SIZE];
            uu__to_string(&d->library, uuid);
            out += std::string(o->name != nullptr ? o->name : "") + " " +
                   std::to_string(d->flags) + " " + std::to_string(d->dte) + " " + uuid + " " +
                   std::to_string(attachments) + " " + std::to_string(d->in_service) + " " +
                   d->serial + "\n";
            qob__free(o);
        }
        qob__free_object_list(list);
        return out;
    }
    static int device_count()
    {
        qob_object_list *list = nullptr;
        int err = 0;
        // A failed enumeration gives -1, which cannot be mistaken for an empty store, where the
        // list may be null and the count is 0.
        if (!qob__enum(QOB_TYPE_DEVICE, nullptr, 0, &list, &err)) return -1;
        const int n = list != nullptr ? list->count : 0;
        qob__free_object_list(list);
        return n;
    }
};

// Makes 600 rounds, each taking one seed line, damaging it, splitting it into words and handing
// them to the handler paired with that seed. Accepted lines really change the store and later
// rounds go on from there, so every comparison is with the state just before the call and not with
// the fixture's starting devices.
TEST_F(KdtoolDevicesMutated, EveryLineEndsWithAStatus)
{
    struct Seed {
        cvt_handler handler;
        const char *line;
    };
    // Each handler is stored beside its line because a mutation can damage the command word
    // itself; the handler is called whatever that word has become. The lines carry many options at
    // once so that a single edit can hit a name, a value or a quote.
    const Seed seeds[] = {
        {cvt__mkdev, "mkdev -t tape -a h1:/dev/nst0+stlun=2 -e none -f 64 -q 5 d9"},
        {cvt__mkdev, "mkdev -t lib --virtual -S 8 -I 1 -a h1:/v/x:y x9"},
        {cvt__mkdev, "mkdev -t cap -l lib --lsm 1 --capid 2 c9"},
        {cvt__mkdev, "mkdev --zantu -t lib -g 1 -P 80 -n u -a h1:acs z9"},
        {cvt__mkdev, "mkdev -t tape -l lib -d 3 -j manual -B dft -i \"3 days\" -u all d8"},
        {cvt__loadvol, "loadvol -D drive0 -o x -b B1 --force 1"},
        {cvt__movevol, "movevol -L cap1 -D x 1 2"},
        {cvt__opendoor, "opendoor -D drive0 -L"},
        {cvt__borrowdev, "borrowdev nosuch cap1"},
        {cvt__returndev, "returndev --all x -a"},
        {cvt__chdev, "chdev -l lib -d 4 -E 20 -R h1:/dev/nst0 -a h1:/x drive0"},
        {cvt__chdev, "chdev -d \"\" -o --updateserialnumber -q 9 drive0"},
        {cvt__rmdev, "rmdev --nq --migrate lib drive0"},
        {cvt__rendev, "rendev --nq drive0 d1 lib"},
        {cvt__lsdev, "lsdev -l -v -m -r -e -t tape -a h1:/dev/nst0 drive0"},
        {cvt__resdev, "resdev --in -W lib drive0"},
        {cvt__unresdev, "unresdev -a drive0"},
        {cvt__mountdev, "mountdev -r -w -u -R drive0"},
        {cvt__unmountdev, "unmountdev -u -R lib"},
        {cvt__dumpdev, "dumpdev --nq -c -s 2020/01/01 -f drive0"},
        {cvt__pingdev, "pingdev -a -h h1 -q -v drive0"},
    };
    // The fixed seed makes a failing line come back on the next run. The generator's sequence is
    // set by the standard, and plain remainders are used instead of the library's distributions,
    // whose results may differ between implementations.
    std::mt19937 rng(121);
    // Chosen to hit the syntax: separators, quotes, option dashes and letters, digits, and two
    // bytes outside printable ASCII.
    const std::string alphabet = " -:+=,\"lLDdtae0139x\x01\xff";
    for (int round = 0; round < 600; ++round) {
        const Seed &seed = seeds[rng() % (sizeof seeds / sizeof seeds[0])];
        std::string line = seed.line;
        // Counts down to 0 inclusive, so a line gets one to five edits: a draw of 2 runs with k =
        // 2, 1 and 0, which is three edits.
        for (int k = rng() % 5; k >= 0; --k) {
            // The position may equal the line's length. That is a valid place to insert, meaning
            // an append, but there is no character there to erase or replace, hence the checks in
            // the other two cases.
            const size_t at = rng() % (line.size() + 1);
            switch (rng() % 3) {
            case 0:
                line.insert(at, 1, alphabet[rng() % alphabet.size()]);
                break;
            case 1:
                if (at < line.size()) line.erase(at, 1);
                break;
            default:
                if (at < line.size()) line[at] = alphabet[rng() % alphabet.size()];
                break;
            }
        }
        int count = 0, err = 0;
        char **words = nullptr;
        // A line that cannot be split, or that holds no words, never reaches a handler, so there
        // is no status to check. The word list is released on this path as well.
        if (!cvt__split_line(line.c_str(), &count, &words, &err) || count == 0) {
            cvt__free_words(count, words);
            continue;
        }
        errors.clear();
        // Both snapshots have to be taken before the handler runs, and the errors are cleared
        // first so that a message from an earlier round cannot pass for this one's.
        const int before = device_count();
        const std::string state_before = device_state();

        const int status = seed.handler(count, words);
        cvt__free_words(count, words);
        EXPECT_TRUE(status == 0 || status == 1) << line;
        // A refused mkdev must say something and must not leave a partly made device behind;
        // comparing the count is enough to catch an extra one.
        if (seed.handler == cvt__mkdev && status == 1) {
            EXPECT_NE(errors, "") << line;
            EXPECT_EQ(device_count(), before) << line << ": " << errors;
        }
        // A change or removal refused before any device was taken up
        // leaves every device as it was.
        const bool per_device = errors.find("can't remove device") != std::string::npos ||
                                errors.find("can't fetch device") != std::string::npos ||
                                errors.find("can't change") != std::string::npos;
        // With several devices on the line, an earlier one may already have been changed when a
        // later one fails. The snapshot comparison therefore applies only if none of the
        // per-device messages was printed.
        if ((seed.handler == cvt__chdev || seed.handler == cvt__rmdev) && status == 1 &&
            !per_device) {
            EXPECT_NE(errors, "") << line;
            EXPECT_EQ(device_state(), state_before) << line << ": " << errors;
        }
    }
}

// An automatic out-of-service state, its return time and its reason all go
// with --inservice; the long listing shows them before.
TEST_F(KdtoolDevicesMutated, InServiceEndsAnAutomaticOutOfService)
{
    constexpr uint32_t kAutoOutOfService = 0x200000;
    constexpr int kReasonItem = 5105;
    qob_object *drive = make(QOB_TYPE_DEVICE, "auto", [](qob_object *o) {
        auto *d = reinterpret_cast<qde_device *>(o);
        d->flags = QDE_KIND_TAPE | kAutoOutOfService;
        d->in_service = 0;
        d->rts_time = 0;
        d->rts_interval = 600;
    });
    ASSERT_NE(drive, nullptr);
    tx_text_list *reason = nullptr;
    int err = 0;
    ASSERT_TRUE(tx__add_to_text_list(&reason, "too many write errors", 0, &err));
    // The reason is stored as a supplementary item under the drive's uuid, apart from the device
    // record. Clearing the record's fields would not remove it, which is why it is looked up
    // separately at the end.
    ASSERT_TRUE(qob__set_supp(QOB_TYPE_DEVICE, &drive->uuid, kReasonItem, reason, &err))
        << std::hex << err;
    tx__free_text_list(&reason);

    // The handlers take writable words like those of main, so these are arrays and not pointers to
    // string literals.
    char lsdev[] = "lsdev", l[] = "-l", name[] = "auto";
    char *list_words[] = {lsdev, l, name};
    // Static because the callback is a plain function pointer: its lambda can capture nothing, but
    // it can still use a static local.
    static std::string listed;
    tio__callbacks keep_all = {[](int, const char *, const char *text) {
                                   listed += text;
                                   return static_cast<int>(std::strlen(text));
                               },
                               no_read};
    tio__set_callback(&keep_all);
    EXPECT_EQ(cvt__lsdev(3, list_words), 0);
    // Puts the fixture's callbacks back before chdev runs. Otherwise its output would go on being
    // added to the listing, and the callback structure in use would be the one local to this test.
    tio__set_callback(&kKeep);
    // The three lines are matched as one string, so their order counts as well. The return time
    // was set to 0 above, which the listing shows as "none".
    EXPECT_NE(listed.find("    In service:             no (auto)\n"
                          "    Not in service reason:  too many write errors\n"
                          "    Auto in service time:   none;"),
              std::string::npos)
        << listed;

    char chdev[] = "chdev", in[] = "--inservice";
    char *words[] = {chdev, in, name};
    errors.clear();
    ASSERT_EQ(cvt__chdev(3, words), 0) << errors;
    // The handler leaves a notice for the scheduler marked in the session, where the test can see
    // it.
    EXPECT_NE(kd::cvt::session().pending_notify & CVT_NOTIFY_SCHED_RUN_READY, 0);
    qob_object *after = nullptr;
    // Fetched again by name so that the checks read what chdev stored and not the object made at
    // the start. The interval has to go from 600 to 0 along with the flag and the return time.
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "auto", &after, &err));
    const auto *d = reinterpret_cast<const qde_device *>(after);
    EXPECT_EQ(d->in_service, 1);
    EXPECT_EQ(d->flags & kAutoOutOfService, 0u);
    EXPECT_EQ(d->rts_time, 0u);
    EXPECT_EQ(d->rts_interval, 0u);
    qob__free(after);
    tx_text_list *left = nullptr;
    // The result of the fetch is ignored on purpose: a missing item and an empty list both mean
    // that the reason is gone.
    qob__fetch_supp(QOB_TYPE_DEVICE, &drive->uuid, kReasonItem, &left, &err);
    EXPECT_TRUE(left == nullptr || left->count == 0);
    tx__free_text_list(&left);
}

} // namespace
