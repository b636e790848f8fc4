// Mutated device and library command lines (fixed seed) on objects kept
// in this process: each ends with a status, a refusal says why, and a
// refused mkdev leaves the devices as they were.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/media/library_commands.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/internal/kdtool_session.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

class KdtoolDevicesMutated : public kd_test::KdtoolParse
{
  protected:
    void SetUp() override
    {
        KdtoolParse::SetUp();
        if (HasFatalFailure()) return;
        kd::cvt::session() = kd::cvt::Session{};
        // The library commands register this host's data first; the
        // objects here have no host of this installation.
        kd::cvt::session().host_data_done = true;
        ASSERT_EQ(go__init(), GO_VERSION);
        ASSERT_EQ(rlm__init(), RLM_VERSION);
    }
    void TearDown() override
    {
        int err = 0;
        rlm__term(&err);
        go__term();
        KdtoolParse::TearDown();
    }
    static int device_count()
    {
        qob_object_list *list = nullptr;
        int err = 0;
        if (!qob__enum(QOB_TYPE_DEVICE, nullptr, 0, &list, &err)) return -1;
        const int n = list != nullptr ? list->count : 0;
        qob__free_object_list(list);
        return n;
    }
};

TEST_F(KdtoolDevicesMutated, EveryLineEndsWithAStatus)
{
    struct Seed {
        cvt_handler handler;
        const char *line;
    };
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
    };
    std::mt19937 rng(121);
    const std::string alphabet = " -:+=,\"lLDdtae0139x\x01\xff";
    for (int round = 0; round < 600; ++round) {
        const Seed &seed = seeds[rng() % (sizeof seeds / sizeof seeds[0])];
        std::string line = seed.line;
        for (int k = rng() % 5; k >= 0; --k) {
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
        if (!cvt__split_line(line.c_str(), &count, &words, &err) || count == 0) {
            cvt__free_words(count, words);
            continue;
        }
        errors.clear();
        const int before = device_count();
        const int status = seed.handler(count, words);
        cvt__free_words(count, words);
        EXPECT_TRUE(status == 0 || status == 1) << line;
        if (seed.handler == cvt__mkdev && status == 1) {
            EXPECT_NE(errors, "") << line;
            EXPECT_EQ(device_count(), before) << line << ": " << errors;
        }
    }
}

} // namespace
