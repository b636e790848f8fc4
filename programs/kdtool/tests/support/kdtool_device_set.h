// The library domain with devices: the virtual library vl with vd1 and
// vd2 at dte 1 and 2, and the stand-alone drive sa whose device file does
// not exist (it owns a location).
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_DEVICE_SET_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_DEVICE_SET_H

#include <cstdio>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_library_domain.h"

namespace kd_test
{

class DeviceSet : public LibraryDomain
{
  protected:
    void SetUp() override
    {
        LibraryDomain::SetUp();
        if (HasFatalFailure()) return;
        const std::vector<std::vector<std::string>> made = {
            {"mkdev", "-t", "lib", "--virtual", "-a", me_name + ":" + vdir + "/vl", "vl"},
            {"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a",
             me_name + ":" + vdir + "/vd1", "vd1"},
            {"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "2", "-a",
             me_name + ":" + vdir + "/vd2", "vd2"},
            {"mkdev", "-t", "tape", "-a", me_name + ":" + vdir + "/nodrive", "sa"},
        };
        for (const auto &words : made) {
            kd_test::ToolRun r = tool(words);
            ASSERT_EQ(r.status, 0) << words.back() << " " << r.output;
        }
    }
    static std::string row(const std::string &kind, const std::string &name,
                           const std::string &state, const std::string &suffix = "")
    {
        char b[256];
        std::snprintf(b, sizeof b, "%-20s%-16s %-20s%s\n", kind.c_str(), name.c_str(),
                      state.c_str(), suffix.c_str());
        return b;
    }
};

} // namespace kd_test

#endif
