// The mover's answers while it waits for its local path's data service,
// beside its answers while idle: TAPE_GET_STATE round trips between
// MOVER_LISTEN LOCAL and DATA_CONNECT (a DMA asks the tape's position
// there before it connects the data service; kdtar does, on every restore
// and backup through kdndmpd), timed beside as many round trips with the
// mover idle after TAPE_OPEN, in the same session. The ratio is the idle
// time / the listening time (goal: at least 0.5): a mover that noticed the
// session's requests only when its wait for the data service ran out would
// take a slice of that wait per request.
//
//   kdndmpd_ndmpd_mover_shm_bench [--requests=N] [--rounds=N]
//
// --requests: round trips of each kind per round (default 50); --rounds
// (default 3), the two kinds taking turns in first place.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/bench_support.h"

namespace
{

constexpr uint32_t kTapeOpen = 0x300, kTapeClose = 0x301, kTapeState = 0x302;
constexpr uint32_t kMoverListen = 0xA01, kMoverAbort = 0xA03, kMoverStop = 0xA04,
                   kSetWindow = 0xA05, kRecordSize = 0xA08, kMoverHalted = 0x503;

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t g_requests = 50;

class Installation : public kd_test::NdmpdDevices
{
  public:
    void TestBody() override {}
    bool begin()
    {
        SetUp();
        if (HasFatalFailure()) return false;
        start();
        return !HasFatalFailure();
    }
    void end() { TearDown(); }
    std::string log() const { return mover_log(); }

    // Seconds of g_requests TAPE_GET_STATE round trips, or -1.
    static double tape_states(kd_test::Dma &dma)
    {
        const double t0 = now();
        for (size_t i = 0; i < g_requests; ++i) {
            void *reply = nullptr;
            if (dma.request(kTapeState, nullptr, &reply) != 0 || reply == nullptr) return -1;
            const uint32_t error = static_cast<ndmp_tape_get_state_reply *>(reply)->error;
            ndmpFreeMessage(dma.conn());
            if (error != NDMP_NO_ERR) return -1;
        }
        return now() - t0;
    }
    static bool listen_local(kd_test::Dma &dma)
    {
        ndmp_mover_listen_request req{0, NDMP_ADDR_LOCAL};
        void *reply = nullptr;
        if (dma.request(kMoverListen, &req, &reply) != 0 || reply == nullptr) return false;
        const bool ok = static_cast<ndmp_mover_listen_reply *>(reply)->error == NDMP_NO_ERR;
        ndmpFreeMessage(dma.conn());
        return ok;
    }
    // The listening mover aborted and idle again.
    static bool stop_listening(kd_test::Dma &dma)
    {
        if (dma.body_error(kMoverAbort, nullptr) != NDMP_NO_ERR) return false;
        for (;;) {
            for (const kd_test::DmaPost &p : dma.posts())
                if (p.code == kMoverHalted)
                    return dma.body_error(kMoverStop, nullptr) == NDMP_NO_ERR;
            if (!dma.wait_posts(dma.posts().size() + 1)) return false;
        }
    }
    // One round: the idle and the listening round trips of one session, in
    // the order asked. False when a request failed.
    bool round(bool listening_first, double *idle, double *listening)
    {
        kd_test::Dma dma;
        if (!dma.connect(server.port()) || dma.open(4) != 0 ||
            dma.text_auth("backup", "right-pw") != 0)
            return false;
        ndmp_tape_open_request open{const_cast<char *>(drive_dir.c_str()), 1};
        ndmp_mover_set_record_size_request rs{65536};
        ndmp_mover_window_request window{{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
        if (dma.body_error(kTapeOpen, &open) != 0 || dma.body_error(kRecordSize, &rs) != 0 ||
            dma.body_error(kSetWindow, &window) != 0)
            return false;
        if (!listening_first && (*idle = tape_states(dma)) < 0) return false;
        if (!listen_local(dma) || (*listening = tape_states(dma)) < 0 || !stop_listening(dma))
            return false;
        if (listening_first && (*idle = tape_states(dma)) < 0) return false;
        return dma.body_error(kTapeClose, nullptr) == NDMP_NO_ERR;
    }
};

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_requests = kd_test::take_flag(argc, argv, "requests", 50);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    benchmark::Initialize(&argc, argv);
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);
    Installation inst;
    if (!inst.begin()) {
        std::fprintf(stderr, "the installation could not be made\n");
        return 1;
    }
    std::vector<double> idle, listening, ratios;
    for (int r = 0; r < rounds; ++r) {
        double i = 0, l = 0;
        if (!inst.round(kd_test::ours_first(static_cast<size_t>(r)), &i, &l)) {
            std::fprintf(stderr, "round %d failed\n%s\n", r, inst.log().c_str());
            inst.end();
            return 1;
        }
        idle.push_back(i);
        listening.push_back(l);
        ratios.push_back(l > 0 ? i / l : 0.0);
    }
    std::printf("%zu TAPE_GET_STATE round trips: idle mover %.4f s, mover listening LOCAL "
                "%.4f s (medians of %d), median ratio idle / listening %.3f (goal 0.5)\n",
                g_requests, kd_test::median(idle), kd_test::median(listening), rounds,
                kd_test::median(ratios));
    kd_test::print_load_average();
    inst.end();
    return 0;
}
