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

namespace kd_test
{

namespace
{

std::map<std::string, std::string> g_names;
int g_handle = -1;

void say(const char *format, const char *a, unsigned b)
{
    std::printf(format, a, b);
    std::fflush(stdout);
}

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

void open_device(ndmp_connection *c, const char *device, uint32_t mode)
{
    say("open %s mode %u\n", device, mode);
    if (g_handle >= 0) {
        reply_error(c, NDMP_DEVICE_OPENED_ERR);
        return;
    }
    auto it = g_names.find(device);
    std::string path = it != g_names.end() ? it->second : device;
    int err = 0;
    g_handle = wst__open(nullptr, path.c_str(), mode == 0 ? O_RDONLY : O_RDWR, &err);
    if (g_handle < 0) {
        std::printf("open failed 0x%x\n", err);
        std::fflush(stdout);
    }
    reply_error(c, g_handle >= 0 ? NDMP_NO_ERR : 16 /* no device */);
}

void close_device(ndmp_connection *c)
{
    int err = 0;
    if (g_handle >= 0) wst__close(g_handle, &err);
    g_handle = -1;
    reply_error(c, NDMP_NO_ERR);
}

uint32_t word(const unsigned char *c, int at)
{
    return uint32_t(c[at]) << 24 | uint32_t(c[at + 1]) << 16 | uint32_t(c[at + 2]) << 8 | c[at + 3];
}

void execute(ndmp_connection *c, const ndmp_execute_cdb_request *q)
{
    if (g_handle < 0) {
        reply_error(c, NDMP_DEV_NOT_OPEN_ERR);
        return;
    }
    if (q->cdb_len == 0 || q->cdb_len > 12) {
        reply_error(c, NDMP_ILLEGAL_ARGS_ERR);
        return;
    }
    unsigned char cdb[12] = {};
    std::memcpy(cdb, q->cdb_val, q->cdb_len);
    std::printf("cdb 0x%02X\n", cdb[0]);
    std::fflush(stdout);
    int dir = WST_RAW_NONE;
    std::vector<unsigned char> buf;
    if (q->flags & 1) {
        dir = WST_RAW_IN;
        buf.assign(q->datain_len, 0);
    } else if (q->flags & 2) {
        dir = WST_RAW_OUT;
        buf.assign(q->dataout_val, q->dataout_val + q->dataout_len);
    }
    wst_status st{};
    wst_raw_cmd(g_handle, dir, word(cdb, 0), word(cdb, 4), word(cdb, 8),
                buf.empty() ? nullptr : buf.data(), static_cast<int>(buf.size()), &st);
    ndmp_execute_cdb_reply r{};
    unsigned char sense[64] = {};
    int sense_len = 0, serr = 0;
    // The layer reports a filemark or a short block as conditions beside a
    // clean code: the device said CHECK CONDITION all the same.
    if (st.code != 0 || st.checks != 0) {
        r.status = st.code == WST_ERR_BUSY ? 8 : 2;
        wst__get_sense(g_handle, sense, sizeof sense, &sense_len, &serr);
        r.ext_sense_len = static_cast<uint32_t>(std::max(0, sense_len));
        r.ext_sense_val = reinterpret_cast<char *>(sense);
    }
    if (dir == WST_RAW_IN) {
        int resid = std::clamp(st.resid, 0, static_cast<int>(buf.size()));
        r.datain_len = static_cast<uint32_t>(buf.size()) - static_cast<uint32_t>(resid);
        r.datain_val = reinterpret_cast<char *>(buf.data());
    } else if (dir == WST_RAW_OUT) {
        r.dataout_len = q->dataout_len;
    }
    ndmpSendReply(c, 0, &r);
}

void mtio(ndmp_connection *c, const ndmp_tape_mtio_request *q)
{
    ndmp_tape_mtio_reply r{};
    if (g_handle < 0 || q->tape_op != 4) {
        r.error = g_handle < 0 ? NDMP_DEV_NOT_OPEN_ERR : NDMP_ILLEGAL_ARGS_ERR;
        ndmpSendReply(c, 0, &r);
        return;
    }
    std::printf("mtio rewind\n");
    std::fflush(stdout);
    wst_status st{};
    wst_raw_cmd(g_handle, WST_RAW_NONE, 0x01000000u, 0, 0, nullptr, 0, &st);
    r.error = st.code == 0 ? NDMP_NO_ERR : NDMP_IO_ERR;
    ndmpSendReply(c, 0, &r);
}

bool serve(ndmp_connection *c, uint32_t code, void *body)
{
    switch (code) {
    case 0x300:
        open_device(c, static_cast<ndmp_tape_open_request *>(body)->device,
                    static_cast<ndmp_tape_open_request *>(body)->mode);
        return true;
    case 0x200:
        open_device(c, static_cast<ndmp_scsi_open_request *>(body)->device, 2);
        return true;
    case 0x301:
    case 0x201:
        close_device(c);
        return true;
    case 0x307:
    case 0x206:
        execute(c, static_cast<ndmp_execute_cdb_request *>(body));
        return true;
    case 0x303:
        mtio(c, static_cast<ndmp_tape_mtio_request *>(body));
        return true;
    case 0x204:
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        if (code == 0x302) {
            // The tape state reply is larger than an error reply.
            ndmp_tape_get_state_reply r{};
            r.error = NDMP_NOT_SUPPORTED_ERR;
            ndmpSendReply(c, 0, &r);
            return true;
        }
        if ((code & 0xFFFFFF00u) == 0x300 || (code & 0xFFFFFF00u) == 0x200) {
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
    int rc = ndmp_test_server_run(static_cast<int>(rest.size()), rest.data(), serve);
    if (g_handle >= 0) wst__close(g_handle, &err);
    rvd__term();
    wst__term();
    qde__local_teardown(&err);
    qde__term();
    return rc;
}

} // namespace kd_test
