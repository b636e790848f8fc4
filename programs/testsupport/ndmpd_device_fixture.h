// The fixture of the device tests: this host as the root and
// administrative server of a domain of its own (the real kdserviced serving
// its objects and logins), a virtual library with one drive holding tape T1
// as device objects of this host, a user "backup" with the NDMP right, and
// kdndmpd listening with -p, routed to the daemon. Its mover service finds
// the virtual devices through the daemon.
#ifndef KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_DEVICE_FIXTURE_H
#define KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/tests/login_fixture.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

// Whether done() holds within limit, asked every 10 ms: the server's
// processes and sessions change in their own time.
template <typename F> bool within(std::chrono::seconds limit, F done)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class NdmpdDevices : public Login
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts (again) the real kdserviced and the server (args more words for it, env
    // more entries of its environment).
    void start(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {});
    // Connects dma, opens version and logs in as "backup" (to the second
    // server when second is set); from version 3 the DMA then speaks this
    // system's class (KDN GET_IFACE_LIST), as kdtar does.
    void login(Dma &dma, uint16_t version = 4, bool second = false);
    // The mover's log, once written.
    std::string mover_log() const;
    // This host's identity wallet, which kdndmpd proves the host with: a
    // DMA of this host proves itself with it too.
    std::string wallet() const;
    // A new blank tape of megabytes MB named name, in the first drive in
    // place of the tape there.
    void load_blank_tape(const char *name, uint32_t megabytes);

    // Set before SetUp: more flags of the drive object, the tape's media
    // information, the serial number the drive reports.
    uint32_t drive_extra = 0, tape_media = 0;
    std::string drive_serial = "DRIVE-ONE";
    // The program to run, when not kdndmpd itself (a build with a test
    // engine).
    std::string program;
    // Set before start: a second server in the same installation, for a
    // test that needs two sessions at once (a -p server serves one at a
    // time).
    bool two_servers = false;
    NdmpdServer second_server;
    // Set before start: more words of kdserviced's command line.
    std::vector<std::string> serviced_args;
    ServicedServer serviced;
    // The port of the daemon's NDMP listen, taken at its first start.
    int ndmp_port = 0;
    NdmpdServer server;
    NdmpdInstallation inst;
    std::string lib_dir, drive_dir;
    // The library's state file in the administrative directory.
    std::string library_state;
    uu_uuid me{};
};

} // namespace kd_test

#endif
