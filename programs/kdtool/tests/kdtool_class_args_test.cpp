// The class commands' option parse in this process: masks and levels from
// the command words, the refusals, and mutated words answered with a
// message, never a fault.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/objects/class_objects.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

// Feeds word lists straight to cvt__parse_class_args and checks what it leaves in a
// cvt_class_args. The fixture turns the words into argc and argv, and a test picks the option
// table from the command word in slot 0, as the parser is handed its table from outside. After a
// success the test reads masks, levels and names and releases them with cvt__free_class_args.
// After a refusal it looks for the message in errors and expects a null names pointer, with
// nothing to release.
class KdtoolClassArgs : public kd_test::KdtoolParse
{
  protected:
    // The words come by value, so the parser gets writable buffers and the caller's table of cases
    // stays as it was. Those buffers end with the call: whatever a test reads from out afterwards
    // must not point into argv.
    int parse(const go__option *table, std::vector<std::string> words, cvt_class_args *out)
    {
        std::vector<char *> argv;
        // The loop variable has to be a reference, since a copy would leave argv holding pointers
        // to strings already destroyed. No null pointer closes the array, so argc is the sole
        // bound.
        for (std::string &w : words)
            argv.push_back(w.data());
        return cvt__parse_class_args(static_cast<int>(argv.size()), argv.data(), table, out);
    }
};

TEST_F(KdtoolClassArgs, MasksLevelsAndNames)
{
    // The rows pair full and shortened words: --modco and --modca are just long enough to part
    // modconfig from modcatalog, and "pr" is enough for privileged. In the first row "-L yes" puts
    // LISTCONFIG in the yes mask, "-M no" puts MODCONFIG in the no mask, and the name c is still
    // found between the two options.
    struct {
        std::vector<std::string> words;
        uint32_t yes, no;
        int browse, tervane, fs; // -1: not given
        std::string names;
    } cases[] = {
        {{"mkclass", "-L", "yes", "c", "-M", "no"},
         QCL_RIGHT_LISTCONFIG,
         QCL_RIGHT_MODCONFIG,
         -1,
         -1,
         -1,
         "c"},
        {{"chclass", "--listconfig", "", "a", "b"}, 0, QCL_RIGHT_LISTCONFIG, -1, -1, -1, "a b"},
        {{"chclass", "--modco", "y", "--modca", "off", "x"},
         QCL_RIGHT_MODCONFIG,
         QCL_RIGHT_MODCATALOG,
         -1,
         -1,
         -1,
         "x"},
        {{"mkclass", "--trvuser", "on", "-g", "enable", "-b", "pr", "-O", "cla", "-F", "all", "n"},
         QCL_RIGHT_TERVANEUSER | QCL_RIGHT_MAILREKEY,
         0,
         QCL_BROWSE_PRIVILEGED,
         QCL_ACCESS_CLASS,
         QCL_ACCESS_ALL,
         "n"},
        {{"lsclass", "-l", "-a", "-q", "yes", "-y", "no"},
         QCL_RIGHT_QUERYDEVS,
         QCL_RIGHT_LISTANYJOB,
         -1,
         -1,
         -1,
         ""},
    };
    for (const auto &c : cases) {
        cvt_class_args a;
        const go__option *table = c.words[0] == "mkclass"   ? cvt__mkclass_options
                                  : c.words[0] == "chclass" ? cvt__chclass_options
                                                            : cvt__lsclass_options;
        ASSERT_TRUE(parse(table, c.words, &a)) << c.words[1] << errors;
        EXPECT_EQ(a.yes_mask, c.yes) << c.words[1];
        EXPECT_EQ(a.no_mask, c.no) << c.words[1];
        // A right set to no counts as given too; otherwise "no" could not be told from "not
        // mentioned". For the first row the mask is LISTCONFIG | MODCONFIG.
        EXPECT_EQ(a.given_mask, c.yes | c.no) << c.words[1];
        // A level is compared only when its given flag is set, and -1 takes its place when it is
        // not.
        EXPECT_EQ(a.browse_given ? a.browse : -1, c.browse) << c.words[1];
        EXPECT_EQ(a.tervane_given ? a.tervane : -1, c.tervane) << c.words[1];
        EXPECT_EQ(a.file_system_given ? a.file_system : -1, c.fs) << c.words[1];
        std::string names;
        // The list may be null when the command had no names, as in the lsclass row; the loop then
        // does not run and names stays "". Two entries a and b join to "a b".
        for (int i = 0; a.names != nullptr && i < a.names->count; ++i)
            names += std::string(i ? " " : "") + a.names->entries[i];
        EXPECT_EQ(names, c.names) << c.words[1];
        cvt__free_class_args(&a);
    }
}

TEST_F(KdtoolClassArgs, RefusalsNameTheirReason)
{
    // A repeated option is refused even when both values agree, as with "-F own" twice. The value
    // "n" is refused because none, named and notdenied all begin with it. Messages are searched
    // for as substrings, so the "maybe" row leaves the rest of its line open.
    struct {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"mkclass", "-b", "none", "-b", "named", "c"},
         "Error: only one --browse/-b specification is permitted.\n"},
        {{"mkclass", "-b", "n", "c"}, "Error: bad browse rights specification.\n"},
        {{"mkclass", "-O", "al", "c"}, "Error: bad tervane rights specification.\n"},
        {{"mkclass", "-F", "own", "-F", "own", "c"},
         "Error: only one --fsrights/-F specification is permitted.\n"},
        {{"mkclass", "-F", "everything", "c"}, "Error: bad filesystem rights specification.\n"},
        {{"mkclass", "-L", "yes", "-L", "no", "c"},
         "Error: multiple --listconfig specifications are not permitted.\n"},
        {{"mkclass", "-L", "maybe", "c"}, "Error: invalid value (\"maybe\") follows --listconfig"},
        {{"lsclass", "--long", "--short"}, "Error: specify only one of --long, --short\n"},
    };
    for (const auto &c : cases) {
        // Without the clearing, a message from an earlier row could satisfy the search below.
        errors.clear();
        cvt_class_args a;
        const go__option *table =
            c.words[0] == "lsclass" ? cvt__lsclass_options : cvt__mkclass_options;
        EXPECT_FALSE(parse(table, c.words, &a)) << c.message;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_EQ(a.names, nullptr);
    }
}

TEST_F(KdtoolClassArgs, MutatedWordsAreAnsweredWithoutFault)
{
    const std::vector<std::vector<std::string>> seeds = {
        {"chclass", "-L", "yes", "-b", "permitted", "c"},
        {"mkclass", "--modconfig", "no", "-O", "owner", "c"},
        {"lsclass", "-F", "class", "--trvuser", "on", "c"},
        {"chclass", "--mailrekey", "", "--browse", "notdenied", "c"},
    };
    const char alphabet[] = "-yesnoablc \"=,";
    // A fixed seed gives the same words in each run, so a failure can be repeated.
    std::mt19937 rng(114);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> words = seeds[rng() % seeds.size()];
        // Index 0 is left out, so the command word stays intact and still picks the right table:
        // six words give an index from 1 to 5.
        std::string &w = words[1 + rng() % (words.size() - 1)];
        for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
            // The position may equal the length, which is valid for an insertion at the end; the
            // erase below therefore tests it again.
            const size_t at = w.empty() ? 0 : rng() % (w.size() + 1);
            // The size less one keeps the terminating zero of the alphabet out of the draw.
            if (rng() % 2)
                w.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
            else if (at < w.size())
                w.erase(at, 1);
            // One time in ten a run of up to 299 letters is put in, to press on fixed buffers. The
            // position is still valid after an erase, which shortens the word by one from a place
            // below its old end.
            if (rng() % 10 == 0) w.insert(at, std::string(rng() % 300, 'e'));
        }
        errors.clear();
        cvt_class_args a;
        const go__option *table = words[0] == "mkclass"   ? cvt__mkclass_options
                                  : words[0] == "chclass" ? cvt__chclass_options
                                                          : cvt__lsclass_options;
        if (parse(table, words, &a)) {
            // Whatever the mutation did, an accepted line must not ask for the same right as both
            // yes and no.
            EXPECT_EQ(a.yes_mask & a.no_mask, 0u) << w;
            cvt__free_class_args(&a);
        } else {
            EXPECT_FALSE(errors.empty()) << w;
            EXPECT_EQ(a.names, nullptr) << w;
        }
    }
}

} // namespace
