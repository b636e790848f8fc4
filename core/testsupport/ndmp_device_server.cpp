// The NDMP server in front of the installation's devices (see
// ndmp_device_server.h).
#include "core/testsupport/ndmp_device_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_tape.h"

namespace kd_test
{

namespace
{

std::map<std::string, std::string> g_names;
int g_scsi = -1; // the SCSI service's device; the tape service keeps its own

int open_device(const char *device, uint32_t mode, uint32_t *error)
{
    std::printf("open %s mode %u\n", device, mode);
    std::fflush(stdout);
    // Only the devices the test named: a name from the wire opens nothing
    // else (the device layer would make a file of it).
    auto it = g_names.find(device);
    const char *drive = ndmp_test_server_value("tape-drive", nullptr);
    if (it == g_names.end() && (drive == nullptr || std::strcmp(device, drive) != 0)) {
        std::printf("open failed: not a device of the test\n");
        std::fflush(stdout);
        *error = 16; // no device
        return -1;
    }
    std::string path = it != g_names.end() ? it->second : device;
    int err = 0;
    int handle = wst__open(nullptr, path.c_str(), mode == 0 ? O_RDONLY : O_RDWR, &err);
    if (handle < 0) {
        std::printf("open failed 0x%x\n", err);
        std::fflush(stdout);
        *error = 16; // no device
    }
    return handle;
}

void close_device(int handle)
{
    int err = 0;
    wst__close(handle, &err);
}

uint32_t word(const unsigned char *c, int at)
{
    return uint32_t(c[at]) << 24 | uint32_t(c[at + 1]) << 16 | uint32_t(c[at + 2]) << 8 | c[at + 3];
}

// One command block through the layer's raw command.
void command(int handle, NdmpDriveCommand *cmd)
{
    unsigned char cdb[12] = {};
    std::memcpy(cdb, cmd->cdb, std::min<uint32_t>(cmd->cdb_len, sizeof cdb));
    const int dir = cmd->direction == kDriveDataIn    ? WST_RAW_IN
                    : cmd->direction == kDriveDataOut ? WST_RAW_OUT
                                                      : WST_RAW_NONE;
    const int count = dir == WST_RAW_NONE ? 0 : static_cast<int>(cmd->count);
    wst_status st{};
    wst_raw_cmd(handle, dir, word(cdb, 0), word(cdb, 4), word(cdb, 8),
                count != 0 ? cmd->data : nullptr, count, &st);
    if (dir == WST_RAW_IN)
        cmd->moved = static_cast<uint32_t>(count - std::clamp(st.resid, 0, count));
    // The layer reports a filemark or a short block as conditions beside a
    // clean code: the device said CHECK CONDITION all the same.
    if (st.code == 0 && st.checks == 0) return;
    if (st.code == WST_ERR_BUSY) {
        cmd->status = 8;
        return;
    }
    int sense_len = 0, err = 0;
    wst__get_sense(handle, cmd->sense, sizeof cmd->sense, &sense_len, &err);
    cmd->sense_len = static_cast<uint32_t>(std::max(0, sense_len));
    // Without sense data the command never reached the device.
    cmd->status = 2;
    cmd->failed = cmd->sense_len == 0;
}

const NdmpTapeDrive kDrive = {open_device, close_device, command};

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

// The SCSI requests; the TAPE ones are the tape service's.
bool serve(ndmp_connection *c, uint32_t code, void *body)
{
    switch (code) {
    case 0x200: {
        if (g_scsi >= 0) {
            reply_error(c, NDMP_DEVICE_OPENED_ERR);
            return true;
        }
        uint32_t error = 0;
        g_scsi = open_device(static_cast<ndmp_scsi_open_request *>(body)->device, 2, &error);
        reply_error(c, g_scsi >= 0 ? NDMP_NO_ERR : error);
        return true;
    }
    case 0x201:
        if (g_scsi >= 0) close_device(g_scsi);
        g_scsi = -1;
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x206:
        ndmp_test_server_execute_cdb(c, g_scsi, static_cast<ndmp_execute_cdb_request *>(body));
        return true;
    case 0x204:
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        if ((code & 0xFFFFFF00u) == 0x200) {
            reply_error(c, NDMP_NOT_SUPPORTED_ERR);
            return true;
        }
        return false;
    }
}

} // namespace

KD_TEST_HELPER(ndmp_device_server)
{
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        std::string w = argv[i];
        size_t eq = w.find('=');
        if (w.compare(0, 4, "dev:") == 0 && eq != std::string::npos)
            g_names[w.substr(4, eq - 4)] = w.substr(eq + 1);
        else
            rest.push_back(argv[i]);
    }
    int err = 0;
    qde__init();
    // The test's installation, whose host (as its tests register it) is
    // the administrative server.
    cvu_host_id id{};
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    id.admin = id.host;
    cvu__register_host_id(&id, &err);
    if (!cvcf__local_admin_dir(nullptr, 0, &err)) {
        std::printf("admin dir 0x%x\n", err);
        return 3;
    }
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qde__local_setup(&err) || !qob__local_load_cache(QOB_TYPE_DEVICE, &err)) {
        std::printf("device objects 0x%x\n", err);
        return 3;
    }
    wst__init();
    rvd__init();
    ndmp_test_server_set_tape_drive(&kDrive);
    int rc = ndmp_test_server_run(static_cast<int>(rest.size()), rest.data(), serve);
    ndmp_test_server_tape_end();
    if (g_scsi >= 0) wst__close(g_scsi, &err);
    rvd__term();
    wst__term();
    qde__local_teardown(&err);
    qde__term();
    return rc;
}

} // namespace kd_test
