// The server's message table: the shared rows, changed where this server
// differs, with its handlers bound.
#include <vector>

#include "ndmp/common/xdr/ndmp_message_rows.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

constexpr uint32_t kNetappClass = 0x20500000u;
constexpr uint32_t kUtilGetSession = 0x2050FD00u;
constexpr uint32_t kDiagConfig = 0x20C00102u;
constexpr uint32_t kSecSslNoencrypt = 0x20C00205u;

// What a DMA may send before it authenticated: opening, authenticating and
// closing, what it needs to choose how to authenticate, and starting TLS
// before the credentials travel. Everything else waits for the login.
bool served_unauthorized(uint32_t code, uint32_t versions)
{
    switch (code) {
    case 0x900:      // CONNECT_OPEN
    case 0x901:      // CONNECT_CLIENT_AUTH
    case 0x902:      // CONNECT_CLOSE
    case 0x103:      // CONFIG_GET_AUTH_ATTR
    case 0x108:      // CONFIG_GET_SERVER_INFO
    case 0x502:      // NOTIFY_CONNECTION_STATUS (only ever refused)
    case 0x20C00200: // SEC_SSL_LISTEN
        return true;
    case 0x100: // CONFIG_GET_HOST_INFO at version 2: its authentication types
        return versions == NDMP_VERSIONS(2, 2);
    default:
        return false;
    }
}

// The server's copy of the shared rows.
std::vector<ndmp_msg_row> server_rows()
{
    std::vector<ndmp_msg_row> rows;
    for (ndmp_msg_row r : kd::ndmp_rows::message_rows()) {
        if ((r.code & 0xFFFF0000u) == kNetappClass && r.code != kUtilGetSession) continue;
        if (r.code == kDiagConfig) continue;
        if (r.code == kUtilGetSession) r.versions = NDMP_VERSIONS(1, 1);
        r.auth_required = served_unauthorized(r.code, r.versions) ? 0 : 1;
        // Version 3 and 4 of CONFIG_GET_HOST_INFO, and version 2 of
        // CONFIG_GET_CONNECTION_TYPE, have rows of their own.
        if (r.code == 0x100 && r.versions == NDMP_VERSIONS(3, 4)) {
            r.versions = NDMP_VERSIONS(3, 3);
            rows.push_back(r);
            r.versions = NDMP_VERSIONS(4, 4);
        } else if (r.code == 0x102 && r.versions == NDMP_VERSIONS(2, 4)) {
            r.versions = NDMP_VERSIONS(2, 2);
            rows.push_back(r);
            r.versions = NDMP_VERSIONS(3, 4);
        }
        rows.push_back(r);
    }
    return rows;
}

struct Binding {
    uint32_t code;
    uint16_t lowest; // the row's lowest version
    ndmp_msg_handler handler;
};

// Handlers by message code and the lowest version of their row.
const Binding kBindings[] = {
    {0x900, 2, ndmpdConnectOpen},
    {0x901, 2, ndmpdConnectClientAuth},
    {0x902, 2, ndmpdConnectClose},
    {0x903, 2, ndmpConnectServerAuth},
    {0x100, 2, ndmpdConfigGetHostInfoV2},
    {0x100, 3, ndmpdConfigGetHostInfo},
    {0x100, 4, ndmpdConfigGetHostInfo},
    {0x108, 3, ndmpdConfigGetServerInfo},
    {0x101, 2, ndmpdConfigGetButypeAttrV2},
    {0x104, 3, ndmpdConfigGetBUTypeInfo},
    {0x105, 3, ndmpdConfigGetFSInfo},
    {0x106, 3, ndmpdConfigGetTapeInfo},
    {0x107, 3, ndmpdConfigGetScsiInfo},
    {0x102, 2, ndmpdConfigGetConnectionType},
    {0x102, 3, ndmpdConfigGetConnectionType},
    {0x103, 2, ndmpdConfigGetAuthAttr},
    {0x109, 4, ndmpdConfigSetExtList},
    {0x10A, 4, ndmpdConfigGetExtList},
    {0x200, 2, ndmpdScsiOpen},
    {0x201, 2, ndmpdScsiClose},
    {0x202, 2, ndmpdScsiGetState},
    {0x203, 2, ndmpdScsiNotSupported},
    {0x204, 2, ndmpdScsiNotSupported},
    {0x205, 2, ndmpdScsiNotSupported},
    {0x206, 2, ndmpdScsiExecuteCdb},
    {0x300, 2, ndmpdTapeOpen},
    {0x301, 2, ndmpdTapeClose},
    {0x302, 2, ndmpdTapeGetStateV2},
    {0x302, 3, ndmpdTapeGetStateV3},
    {0x302, 4, ndmpdTapeGetState},
    {0x303, 2, ndmpdTapeMtio},
    {0x304, 2, ndmpdTapeWrite},
    {0x305, 2, ndmpdTapeRead},
    {0x307, 2, ndmpdTapeExecuteCdb},
    {0x400, 2, ndmpdDataGetStateV2},
    {0x400, 3, ndmpdDataGetStateV3},
    {0x400, 4, ndmpdDataGetState},
    {0x409, 3, ndmpdDataListenV3},
    {0x409, 4, ndmpdDataListen},
    {0x40A, 3, ndmpdDataConnectv3},
    {0x40A, 4, ndmpdDataConnect},
    {0x401, 2, ndmpdDataStartBackupV2},
    {0x401, 3, ndmpdDataStartBackup},
    {0x402, 2, ndmpdDataStartRecoverV2},
    {0x402, 3, ndmpdDataStartRecover},
    {0x40B, 4, ndmpdDataStartRecoverFileHist},
    {0x403, 2, ndmpdDataAbort},
    {0x404, 2, ndmpdDataGetEnv},
    {0x407, 2, ndmpdDataStop},
    {0xA00, 2, ndmpMoverGetStateV2},
    {0xA00, 3, ndmpMoverGetStateV3},
    {0xA00, 4, ndmpMoverGetState},
    {0xA01, 2, ndmpdMoverListen},
    {0xA01, 4, ndmpdMoverListen},
    {0xA09, 3, ndmpdMoverConnect},
    {0xA09, 4, ndmpdMoverConnect},
    {0xA02, 2, ndmpdMoverContinue},
    {0xA03, 2, ndmpdMoverAbort},
    {0xA04, 2, ndmpdMoverStop},
    {0xA05, 2, ndmpdMoverSetWindow},
    {0xA06, 2, ndmpdMoverRead},
    {0xA07, 2, ndmpdMoverClose},
    {0xA08, 2, ndmpdMoverSetRecordSize},
    {0x7FF00000, 1, ndmpdTestEchoV1},
    {0x7FF00000, 2, ndmpdTestEchoV2},
    {0x2050FD00, 1, ndmpdNetAppUtilGetSession},
    {0x20C00101, 1, ndmpdWsDiagGetId},
    {0x20C00103, 1, ndmpdWsDiagExec},
    {0x20C00200, 1, ndmpdSecSslListen},
    {0x20C00201, 1, ndmpdSecDataSslconnect},
    {0x20C00202, 1, ndmpdSecDataSsllisten},
    {0x20C00203, 1, ndmpdSecMoverSslconnect},
    {0x20C00204, 1, ndmpdSecMoverSsllisten},
    {kSecSslNoencrypt, 1, ndmpdSecSslNoencrypt},
    {0x20C00300, 1, ndmpdKdnSetCredentials},
    {0x20C00301, 1, ndmpdKdnSetEncryptkey},
    {0x20C00302, 1, ndmpdKdnArgs},
    {0x20C00303, 1, ndmpdKdnMoverArgs},
    {0x20C00304, 1, ndmpdKdnSetSectionoid},
    {0x20C00380, 1, ndmpdKdnGetDeviceXferLimit},
    {0x20C00306, 1, ndmpdKdnRdssockClosed},
    {0x20C00307, 1, ndmpdKdnMoverSetconn},
    {0x20C00381, 1, ndmpdKdnGetIfaceList},
};

ndmp_msg_handler bound(uint32_t code, uint16_t lowest)
{
    for (const Binding &b : kBindings)
        if (b.code == code && b.lowest == lowest) return b.handler;
    return nullptr;
}

// Every request of this system's class passes here: the DMA that sends one
// speaks the class, and from then on gets its posts too. Other DMAs cannot
// decode them (one that meets an unknown request loses its place among the
// replies), so they are never sent one.
void product_request(ndmp_connection *conn, void *body)
{
    if (ndmpd_session *s = kd::ndmpd::session_of(conn)) s->product_class_spoken = true;
    // The class has one version: each of its requests has one binding.
    const uint32_t code = ndmpGetCurrentHeader(conn)->message;
    if (ndmp_msg_handler h = bound(code, 1)) h(conn, body);
}

std::vector<ndmp_msg_row> make_table()
{
    std::vector<ndmp_msg_row> rows = server_rows();
    for (ndmp_msg_row &r : rows) {
        r.handler = nullptr;
        if (kd::ndmp_rows::is_post(r)) continue;
        r.handler = bound(r.code, static_cast<uint16_t>(r.versions & 0xFFFFu));
        if (r.handler != nullptr && (r.code >> 16) == NDMPD_CLASS_PRODUCT)
            r.handler = product_request;
    }
    rows.push_back(ndmp_msg_row{});
    return rows;
}

} // namespace

const ndmp_msg_row *ndmpdMessageTable(size_t *size)
{
    static const std::vector<ndmp_msg_row> table = make_table();
    if (size != nullptr) *size = table.size() * sizeof(ndmp_msg_row);
    return table.data();
}
