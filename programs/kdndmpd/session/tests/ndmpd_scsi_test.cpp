// SCSI requests on a virtual library of this host, served by the session.
#include <gtest/gtest.h>

#include <string>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "testsupport/outside_program.h"

#include <sys/wait.h>
#include <unistd.h>
#include "programs/testsupport/ndmpd_device_fixture.h"

namespace
{

using kd_test::Dma;

constexpr uint32_t kOpen = 0x200, kScsiClose = 0x201, kScsiState = 0x202, kReset = 0x204,
                   kCdb = 0x206;
constexpr uint32_t kScsiTapeOpen = 0x300, kScsiTapeClose = 0x301, kScsiTapeMtio = 0x303,
                   kMtioOff = 6;

class NdmpdScsi : public kd_test::NdmpdDevices
{
  protected:
    uint32_t open(Dma &dma, const std::string &device)
    {
        ndmp_scsi_open_request req{const_cast<char *>(device.c_str())};
        return dma.body_error(kOpen, &req);
    }
    // Runs cdb with data in of length; fills the reply's parts.
    uint32_t cdb(Dma &dma, std::string cdb, uint32_t datain, uint8_t *status = nullptr,
                 std::string *in = nullptr, std::string *sense = nullptr)
    {
        ndmp_execute_cdb_request req{};
        req.flags = datain > 0 ? 1u : 0u;
        req.timeout = 10000;
        req.datain_len = datain;
        req.cdb_len = static_cast<uint32_t>(cdb.size());
        req.cdb_val = cdb.data();
        void *reply = nullptr;
        if (dma.request(kCdb, &req, &reply) != 0 || reply == nullptr) return 1000;
        auto *r = static_cast<ndmp_execute_cdb_reply *>(reply);
        if (status != nullptr) *status = r->status;
        if (in != nullptr) in->assign(r->datain_val != nullptr ? r->datain_val : "", r->datain_len);
        if (sense != nullptr)
            sense->assign(r->ext_sense_val != nullptr ? r->ext_sense_val : "", r->ext_sense_len);
        uint32_t error = r->error;
        ndmpFreeMessage(dma.conn());
        return error;
    }
};

TEST_F(NdmpdScsi, RequestsOnAVirtualLibrary)
{
    start();
    Dma dma;
    login(dma);
    EXPECT_EQ(dma.body_error(kReset, nullptr), NDMP_DEV_NOT_OPEN_ERR);
    EXPECT_EQ(open(dma, root + "/not-a-library"), 16u);
    ASSERT_EQ(open(dma, lib_dir), NDMP_NO_ERR) << inst.log();
    EXPECT_EQ(open(dma, lib_dir), NDMP_DEVICE_OPENED_ERR);

    uint8_t status = 9;
    std::string in, sense;
    ASSERT_EQ(cdb(dma, std::string("\x12\0\0\0\x60\0", 6), 96, &status, &in), NDMP_NO_ERR);
    EXPECT_EQ(status, 0);
    ASSERT_GE(in.size(), 36u);
    EXPECT_EQ(in.substr(16, 4), "VL-1");
    // An opcode the library does not know ends in a check condition.
    ASSERT_EQ(cdb(dma, std::string("\xEE\0\0\0\0\0", 6), 0, &status, nullptr, &sense), NDMP_NO_ERR);
    EXPECT_EQ(status, 2);
    ASSERT_GE(sense.size(), 14u);
    EXPECT_EQ(sense[2] & 0x0F, 5) << "ILLEGAL REQUEST";
    EXPECT_EQ(cdb(dma, std::string(16, '\0'), 0), NDMP_ILLEGAL_ARGS_ERR);
    EXPECT_EQ(cdb(dma, std::string("\x12\0\0\0\x60\0", 6), 64u * 1024 * 1024),
              NDMP_ILLEGAL_ARGS_ERR);

    void *reply = nullptr;
    ASSERT_EQ(dma.request(kScsiState, nullptr, &reply), 0);
    auto *state = static_cast<ndmp_scsi_get_state_reply *>(reply);
    EXPECT_EQ(state->error, NDMP_NO_ERR);
    EXPECT_EQ(state->target_controller, 0);
    EXPECT_EQ(state->target_id, 0);
    EXPECT_EQ(state->target_lun, 0);
    ndmpFreeMessage(dma.conn());

    EXPECT_EQ(dma.body_error(kReset, nullptr), NDMP_NOT_SUPPORTED_ERR);
    EXPECT_EQ(dma.body_error(kScsiClose, nullptr), NDMP_NO_ERR);
    EXPECT_EQ(dma.body_error(kScsiClose, nullptr), NDMP_DEV_NOT_OPEN_ERR);
}

// Another maker's DMA drives the library: its element status pass leaves
// the library's state as it was; its load puts the tape of the first slot
// into the drive, and once the drive is taken off line through TAPE
// requests, its unload brings the tape back.
TEST_F(NdmpdScsi, AnotherDmaLoadsAndUnloads)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    ASSERT_EQ(unlink((lib_dir + "/dte1").c_str()), 0);
    write_admin(library_state, "in se0: barcode T1\n");
    start();
    const std::string root_dir = kd_test::ndmjob_root();
    const std::string agent = "127.0.0.1:" + std::to_string(server.port()) + "/4t,backup,right-pw";
    struct Step {
        const char *op;
        bool offline_first;
        const char *in_slot, *in_drive; // what the state file holds after it
    } steps[] = {
        {"init-elem-status", false, "in se0: barcode T1", nullptr},
        {"load=4096", false, "in se0: vacant", "in dte0: barcode T1 lastse 0"},
        {"unload", true, "in se0: barcode T1", "in dte0: vacant"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.op);
        if (step.offline_first) {
            Dma dma;
            login(dma);
            ndmp_tape_open_request req{const_cast<char *>(drive_dir.c_str()), 0};
            ASSERT_EQ(dma.body_error(kScsiTapeOpen, &req), NDMP_NO_ERR) << mover_log();
            // The drive unloads; it then answers as a drive without tape
            // does, off line, which the request reports.
            ndmp_tape_mtio_request off{kMtioOff, 1};
            dma.body_error(kScsiTapeMtio, &off);
            EXPECT_EQ(dma.body_error(kScsiTapeClose, nullptr), NDMP_NO_ERR) << mover_log();
            EXPECT_NE(access((lib_dir + "/dte1").c_str(), F_OK), 0) << mover_log();
        }
        // -v: the job's notes say whether it "had problems", which its
        // exit status does not.
        kd_test::ProgramResult r = kd_test::run_program(
            "/usr/bin/env", {"LD_LIBRARY_PATH=" + root_dir + "/usr/lib/x86_64-linux-gnu/amanda",
                             root_dir + "/usr/lib/amanda/ndmjob", "-v", "-o", step.op, "-R", agent,
                             "-r", lib_dir});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output << inst.log();
        EXPECT_NE(r.output.find("Operation complete"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("had problems"), std::string::npos) << r.output;
        const std::string state = read_admin(library_state);
        EXPECT_NE(state.find(step.in_slot), std::string::npos) << state;
        if (step.in_drive != nullptr) {
            EXPECT_NE(state.find(step.in_drive), std::string::npos) << state;
        }
    }
}

} // namespace
