/* NDMP server identification: which implementation a server is, its version
 * and the quirk values the interface manager and the backup engine's NDMP
 * controller follow. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace
{

// Works out which NDMP implementation a server is and fills a qnp_server_id with its version and
// quirk values. identify_server sets defaults, takes the first matching table row, parses the
// version text, reads an environment override and finally adjusts the quirks by server type. The
// version has to be parsed before that last step, because one server type chooses its quirks by
// it. The caller must set quirk_protocol_version beforehand, as it is read but not reset.
enum Field { kOsType, kProduct, kVendor };

// One identification rule: if text occurs in the chosen field, the remaining members are copied to
// the server id.
struct Row {
    Field field;
    const char *text;
    int type;
    int conn_type; // -1: left as it is
    // A 1 sets bit 0 of fixed_conn_type, which keeps qnp__wst_open from deriving the connection
    // type from the device.
    int fixed;
};

// Order matters: the first row whose text occurs in its field wins ("Linux"
// before "VTL", "Backup Manager" before "FreeBSD").
const Row kRows[] = {
    {kOsType, "NetApp", QNP_SERVER_NETAPP, 1, 0},
    {kOsType, "Tervane", QNP_SERVER_KELDRIN, 4, 0},
    {kOsType, "Mirapoint", QNP_SERVER_MIRAPOINT, 1, 0},
    {kOsType, "StackOS", QNP_SERVER_STACKOS, 1, 0},
    {kOsType, "NetFORCE", QNP_SERVER_NETFORCE, 1, 0},
    {kOsType, "DartOS", QNP_SERVER_DARTOS, 1, 0},
    {kOsType, "VA Linux", QNP_SERVER_VALINUX, 1, 0},
    {kOsType, "SPANStor", QNP_SERVER_SPANSTOR, 1, 0},
    {kProduct, "MtNDMP", QNP_SERVER_MTNDMP, 1, 0},
    {kOsType, "Global Automation", QNP_SERVER_GLOBAL_AUTOMATION, 2, 1},
    {kOsType, "DinoStor", QNP_SERVER_DINOSTOR, 2, 1},
    {kProduct, "AXIOM", QNP_SERVER_AXIOM, 1, 0},
    {kOsType, "Linux", QNP_SERVER_LINUX, 2, 1},
    {kProduct, "VTL", QNP_SERVER_VTL, 1, 0},
    {kOsType, "VenOS", QNP_SERVER_VENOS, 1, 0},
    {kProduct, "Backup Manager", QNP_SERVER_BACKUP_MANAGER, 1, 0},
    {kOsType, "FreeBSD", QNP_SERVER_FREEBSD, 1, 0},
    {kOsType, "BOS", QNP_SERVER_BOS, 1, 0},
    {kOsType, "UCOS", QNP_SERVER_UCOS, 2, 1},
    {kOsType, "SpinOS", QNP_SERVER_SPINOS, 1, 0},
    {kVendor, "DinoStor", QNP_SERVER_DINOSTOR, -1, 1},
};

// Missing information gives null, which makes the rows for that field fail to match and lets the
// search go on.
const char *field_text(Field f, const np_host_info *host, const np_server_info *server)
{
    switch (f) {
    case kOsType:
        return host != nullptr ? host->os_type : nullptr;
    case kProduct:
        return server != nullptr ? server->product : nullptr;
    case kVendor:
        return server != nullptr ? server->vendor : nullptr;
    }
    return nullptr;
}

// Up to three numbers joined by '.' or '/', from the first digit on; only a
// dotted version counts (a date such as 10/05/03 gives none).
void parse_version(const char *text, qnp_server_id *id)
{
    if (text == nullptr) return;
    const char *p = text;
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    while (*p != '\0' && !std::isdigit(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '\0') return;
    int numbers[3] = {};
    char first_sep = 0;
    int n = 0;
    bool too_big = false;
    // "9.1P2" yields 9 and 1, stops at the P and leaves the third number 0; the suffix becomes
    // "P2" and the version number 90100.
    while (n < 3 && std::isdigit(static_cast<unsigned char>(*p))) {
        long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + (*p - '0');
            // Restarting from 0 keeps v from overflowing however many digits follow; the flag then
            // rejects the whole version.
            if (v > 99999) too_big = true, v = 0;
            ++p;
        }
        numbers[n++] = static_cast<int>(v);
        if (n < 3 && (*p == '.' || *p == '/')) {
            if (first_sep == 0) first_sep = *p;
            ++p;
            continue;
        }
        break;
    }
    // A number no version has is no version (and would overflow the sum).
    if (first_sep != '.' || too_big) return;
    // The suffix runs to the next blank, tab, colon, comma or semicolon, and is cut short if
    // needed to leave room for the closing zero.
    size_t k = 0;
    while (k < sizeof id->version_suffix - 1 && p[k] != '\0' &&
           std::strchr(" \t:,;", p[k]) == nullptr) {
        id->version_suffix[k] = p[k];
        ++k;
    }
    id->version_suffix[k] = '\0';
    for (int i = 0; i < 3; ++i)
        id->version[i] = numbers[i];
    // Two decimal digits per part: 6.5.3 becomes 60503. The order of versions holds only while the
    // second and third numbers stay below 100.
    id->version_number = numbers[0] * 10000 + numbers[1] * 100 + numbers[2];
}

} // namespace

namespace kd::qnp
{

// Both information pointers may be null; the server is then unknown and keeps the defaults.
void identify_server(const np_host_info *host, const np_server_info *server, qnp_server_id *id)
{
    id->server_type = QNP_SERVER_UNKNOWN;
    id->version[0] = id->version[1] = id->version[2] = 0;
    id->version_suffix[0] = '\0';
    id->version_number = 0;
    id->restore_limits = 0;
    // This and server_writes_closing_fm start at 1, and the switch below only ever turns them off.
    id->space_past_fm_fence = 1;
    id->dev_conn_type = 0;
    id->fixed_conn_type = 0;
    id->server_writes_closing_fm = 1;
    id->mover_window_mask = QNP_WINDOW_SET;
    id->rewind_requires_mtio = 0;
    id->mover_close_after_seek = 0;
    id->only_first_mover_state_exact = 0;

    for (const Row &r : kRows) {
        const char *text = field_text(r.field, host, server);
        // The search is case-sensitive and matches anywhere in the field.
        if (text == nullptr || std::strstr(text, r.text) == nullptr) continue;
        id->server_type = r.type;
        if (r.conn_type >= 0) id->dev_conn_type = static_cast<uint8_t>(r.conn_type);
        id->fixed_conn_type = static_cast<uint8_t>(r.fixed);
        break;
    }
    parse_version(host != nullptr ? host->os_version : nullptr, id);

    // The variable can only switch the quirk on, since no case below clears it. It must be a whole
    // nonzero decimal number: "1" counts, "0" and "1x" do not.
    if (const char *env = std::getenv("KDREWREQUIRESMTIO")) {
        char *end = nullptr;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v != 0) id->rewind_requires_mtio = 1;
    }

    uint8_t &fence = id->space_past_fm_fence;
    uint8_t &mask = id->mover_window_mask;
    switch (id->server_type) {
    case QNP_SERVER_NETAPP: {
        fence = 0;
        // With no parsed version a number is assumed, 50304 or 60000, which falls on one or the
        // other side of the limit tested next.
        if (id->version_number == 0) {
            const char *v = host != nullptr ? host->os_version : nullptr;
            id->version_number = v != nullptr && std::strstr(v, "becks") != nullptr ? 50304 : 60000;
        }
        // Version 5.3.4 (50304) under protocol 3 gets the restricted restore and window; the same
        // version under protocol 4 takes the other branch.
        if (id->quirk_protocol_version < 4 && id->version_number > 0 &&
            id->version_number < 60000) {
            id->restore_limits = QNP_RESTORE_DAR_FORCED | QNP_RESTORE_DAR_ONE_TAPE;
            mask = QNP_WINDOW_SET | QNP_WINDOW_DAR_ONLY;
        } else {
            mask = 7;
        }
        break;
    }
    case QNP_SERVER_KELDRIN:
        mask = 7;
        break;
    case QNP_SERVER_MIRAPOINT:
        id->restore_limits = QNP_RESTORE_NO_DAR;
        fence = 0;
        mask = 7;
        break;
    case QNP_SERVER_STACKOS:
    case QNP_SERVER_BOS:
        fence = 0;
        mask = 7;
        break;
    case QNP_SERVER_NETFORCE:
        id->server_writes_closing_fm = 0;
        mask = 0;
        break;
    case QNP_SERVER_DARTOS:
        fence = 0;
        // The window mask is not assigned here, so the default QNP_WINDOW_SET remains.
        id->mover_close_after_seek = 1;
        break;
    case QNP_SERVER_VALINUX:
        id->restore_limits = QNP_RESTORE_NO_DAR;
        fence = 0;
        id->rewind_requires_mtio = 1;
        mask = 7;
        break;
    case QNP_SERVER_LINUX:
    case QNP_SERVER_VTL:
        fence = 0;
        // Makes qnp__wst_exec_cdb follow a successful REWIND command with an mtio request.
        id->rewind_requires_mtio = 1;
        mask = 7;
        break;
    case QNP_SERVER_MTNDMP:
        id->server_writes_closing_fm = 0;
        mask = 7;
        break;
    case QNP_SERVER_UCOS:
        fence = 0;
        id->server_writes_closing_fm = 0;
        mask = 7;
        break;
    case QNP_SERVER_GLOBAL_AUTOMATION:
    case QNP_SERVER_DINOSTOR:
    case QNP_SERVER_VENOS:
        id->rewind_requires_mtio = 1;
        mask = 7;
        break;
    case QNP_SERVER_SPINOS:
        id->restore_limits = QNP_RESTORE_NO_DAR;
        fence = 0;
        mask = 0;
        break;
    // Server types without a case, the unknown one among them, run on the defaults set at the top.
    default:
        break;
    }
}

} // namespace kd::qnp
