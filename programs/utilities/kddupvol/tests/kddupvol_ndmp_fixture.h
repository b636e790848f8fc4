// The duplication job of kddupvol_fixture.h with both drives attached, as
// well, to the NDMP host "tapehost": the service daemon's NDMP listener
// (-m) stands for it, starting the real kdndmpd of the installation for
// each connection, so that the copy holds one session per drive at once.
// kddupvol then finds the pair by itself and copies each image from mover
// to mover.
#ifndef KD_PROGRAMS_UTILITIES_KDDUPVOL_TESTS_KDDUPVOL_NDMP_FIXTURE_H
#define KD_PROGRAMS_UTILITIES_KDDUPVOL_TESTS_KDDUPVOL_NDMP_FIXTURE_H

#include <cstdlib>
#include <unistd.h>

#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"
#include "testsupport/taken_ports.h"

namespace kd_test
{

class KddupvolNdmpJob : public KddupvolJob
{
  public:
    static constexpr int kTapeHostPort = 10000;
    static constexpr const char *kRoute = "TBR_MAP_127_0_0_1_10000";

    void SetUp() override
    {
        {
            TakenPorts ports;
            ndmp_port = ports.take(1);
        }
        ASSERT_GT(ndmp_port, 0);
        serviced_args = {"-m", std::to_string(ndmp_port)};
        // tapehost's port leads to the listener, for this process and the
        // job's kddupvol.
        const std::string to = "127_0_0_1_" + std::to_string(ndmp_port);
        setenv(kRoute, to.c_str(), 1);
        before_start = [this, to] {
            ASSERT_EQ(symlink(KDNDMPD_PROGRAM, (inst.root + "/bin/kdndmpd").c_str()), 0);
            write_file(dir.path() + "/kddupvol.env",
                       std::string(kRoute) + "=" + to + "\n" + kddupvol_env);
            attach_tape_host();
        };
        KddupvolJob::SetUp();
    }
    void TearDown() override
    {
        KddupvolJob::TearDown();
        unsetenv(kRoute);
    }

    // The NDMP sessions' logs: sessions and movers.
    std::string servers() const
    {
        std::string text;
        for (const char *name : {"/kdndmpd.log", "/kdndmpdms.log"})
            if (exists(inst.temp + name)) text += std::string("\n") + name + ":\n" + read_file(inst.temp + name);
        return text;
    }

    int ndmp_port = 0;
    // More variables of the job's kddupvol (lines NAME=VALUE), set before
    // SetUp.
    std::string kddupvol_env;

  private:
    // tapehost (this product's NDMP server on the loopback) and both
    // drives attached to it under their own directories.
    void attach_tape_host()
    {
        int e = 0;
        qho__init();
        ASSERT_TRUE(qho__local_setup(&e)) << std::hex << e;
        qho_host *h = ndmp_loopback_host("tapehost", kTapeHostPort, QHO_ACCESS_KD);
        const uu_uuid tape_host = h != nullptr ? h->header.uuid : uu__nil;
        qho__local_teardown(&e);
        qho__term();
        ASSERT_NE(h, nullptr);
        for (int i = 0; i < 2; ++i) {
            int err = 0;
            ASSERT_TRUE(qde__add_attachment(drives[i], &tape_host, drive_path(i).c_str(), nullptr,
                                            &err))
                << std::hex << err;
            ASSERT_TRUE(qob__local_update(QOB_TYPE_DEVICE, &drives[i]->header, nullptr, &err))
                << std::hex << err;
        }
    }
};

} // namespace kd_test

#endif
