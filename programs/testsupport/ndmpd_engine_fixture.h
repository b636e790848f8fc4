// The fixture of the tests of kdndmpd's data service with the engine's
// frame wired (kdndmpd_frame_engine, unless a test set program before
// SetUp): a DMA (sessions are served one at a
// time), a mover that is a
// socket of the test on the loopback, the DATA requests they need.
#ifndef KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_ENGINE_FIXTURE_H
#define KD_PROGRAMS_KDNDMPD_SESSION_TESTS_SUPPORT_NDMPD_ENGINE_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "programs/testsupport/ndmpd_device_fixture.h"

namespace kd_test
{

// One data connection of the test's mover.
class LoopbackMover
{
  public:
    LoopbackMover();
    ~LoopbackMover();
    LoopbackMover(const LoopbackMover &) = delete;
    LoopbackMover &operator=(const LoopbackMover &) = delete;

    uint16_t port() const { return port_; }
    bool accept();
    // What the data service wrote, until it closed the connection.
    std::string drain();
    bool send(const std::string &bytes);
    // The accepted connection (-1 before).
    int fd() const { return conn_; }

  private:
    int listen_ = -1, conn_ = -1;
    uint16_t port_ = 0;
};

// DATA_CONNECT to a loopback port nobody listens on any more: the error.
uint32_t connect_to_closed_port(Dma &dma);

struct EnvPair {
    std::string name, value;
};

class NdmpdEngine : public NdmpdDevices
{
  protected:
    static constexpr uint32_t kStartBackup = 0x401, kStartRecover = 0x402;
    static constexpr uint32_t kLog = 0x603, kDataHalted = 0x501;

    // The frame engine's server started.
    void SetUp() override;
    std::string data_log() const;
    // DATA_CONNECT to mover, accepted; the error (2000: not accepted).
    uint32_t connect(LoopbackMover &mover, Dma *session = nullptr);
    // A tree named name in blocks of 2 KiB, with a flag entry when given.
    static std::vector<EnvPair> tree(const std::string &name, const std::string &flag = "");
    // START_BACKUP or START_RECOVER of env; the error.
    uint32_t begin(uint32_t code, const std::vector<EnvPair> &env, Dma *session = nullptr);
    // The first halt after post number from has reason.
    bool halted(uint32_t reason, size_t from, Dma *session = nullptr);
    // A post of code (a LOG: 0x603) holding text arrived.
    bool posted(uint32_t code, const std::string &text, Dma *session = nullptr);
    // Whether the data service said text, in its log or (the engine's own
    // output) as a LOG message to the DMA.
    bool reported(const std::string &text, Dma *session = nullptr);
    // The data log holds text (it is written in the service's own time).
    bool in_data_log(const std::string &text) const;
    // DATA_STOP answered 0, then the state IDLE.
    void stop(Dma *session = nullptr);

    // The session of the test that needs one (login(dma) opens it).
    Dma dma;
};

} // namespace kd_test

#endif
