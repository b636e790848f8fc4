// lsdev --geometry of a ZANTU library by kdtool's real command line: its
// geometry comes from its library daemon (a stand-in that answers with a
// given information block), which this host's kdserviced starts.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "core/media/library_manager.h"
#include "core/media/library_protocol.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"
#include "testsupport/file_watch.h"

namespace
{

class ZantuGeometry : public kd_test::DeviceSet
{
  protected:
    void prepare_domain() override
    {
        LibraryDomain::prepare_domain();
        if (HasFatalFailure()) return;
        const std::string daemon = inst.root + "/bin/kdzanlibd";
        ASSERT_EQ(symlink(KD_ZANTU_STANDIN, daemon.c_str()), 0);
        // The stand-in holds no host certificate to show.
        add_policy("security", "securecomms:                 off");
        // Values no two fields share, so that a field read from another's
        // place shows.
        lm_info_block info{};
        info.version = 4;
        const uint32_t counts[4] = {1, 40, 0, 4};
        for (int t = 0; t < 4; ++t)
            info.counts[t] = counts[t];
        for (int i = 0; i < 16; ++i)
            info.moves[i] = static_cast<uint8_t>(i % 3 == 0);
        const uint8_t ops[6] = {1, 0, 1, 1, 0, 1};
        for (int i = 0; i < 6; ++i)
            info.ops[i] = ops[i];
        info.barcode_state = 4;
        info.zantu = 1;
        auto *block = reinterpret_cast<unsigned char *>(&info);
        lmp__swap_info(block, 1);
        kd_test::write_file(daemon + ".info", std::string(reinterpret_cast<char *>(block), sizeof info));
        // ZANTU libraries are made for one operating system only.
        open_store();
        if (HasFatalFailure()) return;
        auto *me = find<qho_host>(QOB_TYPE_HOST, me_name);
        ASSERT_NE(me, nullptr);
        me->os_type = 15;
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &me->header, nullptr, &err)) << err;
        close_store();
    }
    std::string serviced_log() const { return kd_test::read_file(inst.temp + "/kdserviced.log"); }
};

TEST_F(ZantuGeometry, ComesFromTheLibraryDaemon)
{
    kd_test::ToolRun r =
        tool({"mkdev", "-t", "lib", "--zantu", "--zanid", "4", "-a", me_name + ":acs2", "zl"});
    ASSERT_EQ(r.status, 0) << r.output;
    // kdserviced starts the library's daemon once the library exists.
    ASSERT_TRUE(kd_test::until_files_change(
        {inst.temp}, [&] { return has(serviced_log(), "kdzanlibd started in pid"); }))
        << serviced_log();
    r = tool({"lsdev", "--geometry", "zl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "    Element counts / addresses:\n"
                              "        1 mte: 1\n"
                              "       40 se : 1 - 40\n"
                              "        0 iee\n"
                              "        4 dte: 1 - 4\n"
                              "    Moves:\n"
                              "       From mte, to: mte 1   se 0   iee 0   dte 1\n"
                              "       From  se, to: mte 0   se 0   iee 1   dte 0\n"
                              "       From iee, to: mte 0   se 1   iee 0   dte 0\n"
                              "       From dte, to: mte 1   se 0   iee 0   dte 1\n"
                              "    Ok_ops: move=1, reserve=0 sense_dev=1, sense_ele=1, "
                              "unload_any=0, sense_dev_range=1\n"
                              "    State of barcode reader: enabled\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "Warning")) << r.output << serviced_log();
}

} // namespace
