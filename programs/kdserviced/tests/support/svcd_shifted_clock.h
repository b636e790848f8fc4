// A wall clock the test moves for the daemon it starts: the daemon runs
// with the faketime library preloaded, reading its offset from a file at
// each call, while its timers keep the real time and its watchdog passes
// come every 100 ms. So what takes hours or minutes of wall time (token
// expiry, a prompt nobody answers) is shown without waiting for it.
#ifndef KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_SHIFTED_CLOCK_H
#define KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_SHIFTED_CLOCK_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "testsupport/scratch_dir.h"

namespace kd_test
{

class ShiftedClock
{
  public:
    static constexpr char kLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

    static bool available() { return access(kLibrary, R_OK) == 0; }
    // The clock keeps its file in dir, starting at the real time.
    explicit ShiftedClock(const std::string &dir) : file_(dir + "/clock") { set("+0"); }
    // The daemon's environment entries.
    std::vector<std::string> env() const
    {
        const char *asan = std::getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=" + std::string(kLibrary), "FAKETIME_TIMESTAMP_FILE=" + file_,
                "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                "KDSERVICED_WATCHDOG_MS=100",
                // The preloaded clock comes before the sanitizer's runtime.
                "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                    ":verify_asan_link_order=0"};
    }
    // Moves the daemon's clock to the real time plus offset ("+61": 61 s).
    void set(const std::string &offset) const
    {
        write_file(file_ + ".new", offset + "\n");
        std::rename((file_ + ".new").c_str(), file_.c_str());
    }

  private:
    std::string file_;
};

} // namespace kd_test

#endif
