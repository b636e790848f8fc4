// The real kdscheduled beside the administrative server's real kdserviced:
// an installation of the test's own whose host is the administrative
// server, plain connections (raw peers are served), the scheduler started
// with standard output a pipe as a service daemon starts it, and raw peers
// on its port.
#ifndef KD_PROGRAMS_KDSCHEDULED_TESTS_SUPPORT_SCHED_FIXTURE_H
#define KD_PROGRAMS_KDSCHEDULED_TESTS_SUPPORT_SCHED_FIXTURE_H

#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "core/util/utilities.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/kdscheduled/sched_daemon.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace kd_test
{

class SchedFixture : public ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        plain_security();
        ASSERT_TRUE(make_administrative_server(inst));
    }

    // kdserviced, then kdscheduled with args and env; false when the
    // scheduler did not come up.
    void start_domain(const std::vector<std::string> &env = {})
    {
        daemon.map_own_port();
        start();
        if (HasFatalFailure()) return;
        daemon.map_service_port();
        start_scheduler(env);
    }
    void start_scheduler(const std::vector<std::string> &env = {},
                         const std::vector<std::string> &args = {"0"})
    {
        ASSERT_TRUE(sched.start(inst, FrameDaemon::kPipe, args, env));
        ASSERT_TRUE(sched.read_interfaces()) << sched.rest_of_output(2000) << sched_log();
        ASSERT_TRUE(sched_log_shows("listening for requests on port"))
            << sched_log() << sched.rest_of_output(1000);
    }
    // Ends the scheduler with its shutdown signal; its wait status.
    int stop_scheduler()
    {
        sched.signal(SIGTERM);
        return sched.wait_exit();
    }

    // The scheduler's log and control file in the administrative directory
    // (this process read its identity before the fixture made it the
    // administrative server, so the paths are spelled out).
    std::string sched_log_path() const { return inst.admin + "/log/scheduler/log"; }
    std::string sched_log() const
    {
        std::string path = sched_log_path();
        return !path.empty() && exists(path) ? read_file(path) : std::string();
    }
    bool sched_log_shows(const std::string &text, int timeout_ms = 20000, size_t from = 0) const
    {
        return wait_for(
            [&] {
                std::string log = sched_log();
                return log.size() > from && log.find(text, from) != std::string::npos;
            },
            timeout_ms);
    }
    std::string ctl_path() const { return inst.admin + "/state/scheduler/schedule.ctl"; }
    std::string ctl() const
    {
        std::string path = ctl_path();
        return exists(path) ? read_file(path) : std::string();
    }
    // An identified raw peer on the scheduler's port.
    bool peer(RawPeer *p) const { return p->connect(sched.port()) && p->handshake(); }

    // The CTL request (module 153) with function code f.
    static Bytes ctl_body(int f)
    {
        Bytes b(16, 0);
        b[4] = static_cast<unsigned char>(f);
        return b;
    }
    // GET_DSTATE's word, -1 without a reply.
    static long dstate(RawPeer *p)
    {
        RawMessage m;
        if (!p->send(136, 19, Bytes(4, 0)) || !p->read(&m) || m.body.size() < 4) return -1;
        return static_cast<long>(word_at(m.body, 0));
    }

    // A buffered connection of this process to the scheduler, for the job
    // manager's client calls: the service daemon's port is pointed at the
    // scheduler for the connect alone.
    cvd_bhandle *connect_client() { return connect_client(sched.port()); }
    // The same to a scheduler listening at port (one started on a terminal,
    // whose port its log gives).
    cvd_bhandle *connect_client(int port)
    {
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        cvd_bhandle *h = nullptr;
        int err = 0;
        bool ok = cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h,
                                        &err) != 0;
        daemon.map_service_port();
        EXPECT_TRUE(ok) << std::hex << err << sched_log();
        if (ok) clients.push_back(h);
        return ok ? h : nullptr;
    }
    void drop_client(cvd_bhandle *h)
    {
        int err = 0;
        std::erase(clients, h);
        cvd__disconnect_buffered(h, &err);
    }
    void TearDown() override
    {
        for (cvd_bhandle *h : clients) {
            int err = 0;
            cvd__disconnect_buffered(h, &err);
        }
        clients.clear();
        ServicedProvenFixture::TearDown();
    }

    std::vector<cvd_bhandle *> clients;
    FrameDaemon sched;
};

} // namespace kd_test

#endif
