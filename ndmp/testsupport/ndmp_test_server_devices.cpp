// The NDMP test server's device lists (see ndmp_test_server_devices.h).
#include "ndmp/testsupport/ndmp_test_server_devices.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ndmp/testsupport/ndmp_test_server_client.h"

namespace kd_test
{

namespace
{

// Read from one field of a tape or scsi line: "t0|0x3|A=1|B=x" gives path "t0", attr 3 and the
// pairs A=1 and B=x.
struct Cap {
    std::string path;
    uint32_t attr = 0;
    std::vector<std::pair<std::string, std::string>> env;
};
struct Device {
    std::string model;
    std::vector<Cap> caps;
};
// What an openable device answers to an inquiry. Open, close and execute requests are served here
// only if the file lists at least one of these.
struct Present {
    std::string vendor, product;
    bool unit_attention = false;
};
struct DeviceFile {
    std::vector<Device> tapes, scsi;
    bool tape_unsupported = false, scsi_unsupported = false;
    std::map<std::string, Present> present;
};

// An empty part between two separators is kept, so later fields hold their index. One after the
// last separator is dropped, and an empty string gives no parts.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, sep))
        out.push_back(part);
    return out;
}

// Lines are tab-separated, their kind in the first field; unknown kinds and lines with too few
// fields are skipped. A file that can't be opened gives empty lists.
DeviceFile read_file(const std::string &path)
{
    DeviceFile f;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = split(line, '\t');
        if (w.size() >= 2 && w[0] == "unsupported") {
            (w[1] == "tape" ? f.tape_unsupported : f.scsi_unsupported) = true;
        } else if (w.size() >= 4 && w[0] == "present") {
            // "ua" is a flag only when five fields leave room for it; in a line of four, field 2
            // is the vendor even if it reads "ua".
            bool ua = w.size() >= 5 && w[2] == "ua";
            f.present[w[1]] = Present{w[ua ? 3 : 2], w[ua ? 4 : 3], ua};
        } else if (w.size() >= 2 && (w[0] == "tape" || w[0] == "scsi")) {
            Device d;
            d.model = w[1] == "-" ? "" : w[1];
            for (size_t i = 2; i < w.size(); ++i) {
                std::vector<std::string> p = split(w[i], '|');
                if (p.empty()) continue;
                Cap cap;
                cap.path = p[0];
                if (p.size() > 1)
                    cap.attr = static_cast<uint32_t>(std::strtoul(p[1].c_str(), nullptr, 0));
                for (size_t k = 2; k < p.size(); ++k) {
                    size_t eq = p[k].find('=');
                    if (eq != std::string::npos)
                        cap.env.push_back({p[k].substr(0, eq), p[k].substr(eq + 1)});
                }
                d.caps.push_back(cap);
            }
            (w[0] == "tape" ? f.tapes : f.scsi).push_back(d);
        }
    }
    return f;
}

// Tape and SCSI opens share this one name; empty means none is open.
std::string g_open; // the device open on the connection
// Counted only for devices marked "ua", and kept across close and reopen, so each reports its unit
// attention once per server run.
std::map<std::string, int> g_inquiries;

void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

// The reply structures hold bare pointers into these vectors, so no string may move once its
// address is taken.
void device_info(ndmp_connection *c, const std::vector<Device> &list)
{
    // Owned here until the reply is sent.
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<ndmp_pval>> envs;
    std::vector<std::vector<ndmp_device_capability>> caps;
    std::vector<ndmp_device_info> infos;
    texts.reserve(list.size());
    envs.reserve(list.size() * 8);
    caps.reserve(list.size());
    for (const Device &d : list) {
        texts.emplace_back();
        std::vector<std::string> &t = texts.back();
        // Growing would move the strings and leave the stored pointers dangling. The room is the
        // model plus 16 strings per capability; a path with 7 variables takes 15.
        t.reserve(1 + d.caps.size() * 16);
        t.push_back(d.model);
        caps.emplace_back();
        for (const Cap &cap : d.caps) {
            t.push_back(cap.path);
            char *path = t.back().data();
            envs.emplace_back();
            for (const auto &nv : cap.env) {
                t.push_back(nv.first);
                char *name = t.back().data();
                t.push_back(nv.second);
                envs.back().push_back({name, t.back().data()});
            }
            // The address is taken only after the variables are all in, since adding one may move
            // the array. Growth of the outer vector leaves it in place.
            caps.back().push_back({path, cap.attr, static_cast<uint32_t>(envs.back().size()),
                                   envs.back().empty() ? nullptr : envs.back().data()});
        }
        infos.push_back({t.front().data(), static_cast<uint32_t>(caps.back().size()),
                         caps.back().empty() ? nullptr : caps.back().data()});
    }
    ndmp_config_get_device_info_reply r{0, static_cast<uint32_t>(infos.size()),
                                        infos.empty() ? nullptr : infos.data()};
    ndmpSendReply(c, 0, &r);
}

// False, for a file without present lines, leaves the request to the caller; a refused open still
// counts as served.
bool open_device(ndmp_connection *c, const DeviceFile &f, const char *device)
{
    if (f.present.empty()) return false;
    if (f.present.count(device) == 0) {
        reply_error(c, 16);
        return true;
    }
    g_open = device;
    reply_error(c, 0);
    return true;
}

bool execute(ndmp_connection *c, const DeviceFile &f, void *body)
{
    if (f.present.empty() || g_open.empty()) return false;
    auto *q = static_cast<ndmp_execute_cdb_request *>(body);
    if (q->cdb_len < 1 || static_cast<unsigned char>(q->cdb_val[0]) != 0x12) return false;
    // The file is read anew for each request, so it must still list the device that was opened, or
    // at() throws.
    const Present &p = f.present.at(g_open);
    ndmp_execute_cdb_reply r{};
    char data[48] = {};
    char sense[18] = {};
    if (p.unit_attention && g_inquiries[g_open]++ == 0) {
        sense[0] = 0x70;
        sense[2] = 6;
        // The additional length counts the bytes after the first 8: 8 + 10 = 18, the size of
        // sense.
        sense[7] = 10;
        r.status = 2;
        r.ext_sense_len = sizeof sense;
        r.ext_sense_val = sense;
    } else {
        // Vendor (8 bytes) and product (16) are blank-padded, not terminated; longer names are
        // cut.
        std::memset(data + 8, ' ', 24);
        std::memcpy(data + 8, p.vendor.data(), std::min<size_t>(8, p.vendor.size()));
        std::memcpy(data + 16, p.product.data(), std::min<size_t>(16, p.product.size()));
        // The client gets no more than it asked for: 36 requested gives 36, 255 gives 48.
        r.datain_len = std::min<uint32_t>(q->datain_len, sizeof data);
        r.datain_val = data;
    }
    ndmpSendReply(c, 0, &r);
    return true;
}

} // namespace

bool ndmp_test_server_devices_request(ndmp_connection *c, uint32_t code, void *body)
{
    const char *path = ndmp_test_server_value("devices", nullptr);
    if (path == nullptr) return false;
    DeviceFile f = read_file(path);
    switch (code) {
    case 0x106:
        if (f.tape_unsupported) {
            ndmp_config_get_device_info_reply r{NDMP_NOT_SUPPORTED_ERR, 0, nullptr};
            ndmpSendReply(c, 0, &r);
            return true;
        }
        device_info(c, f.tapes);
        return true;
    case 0x107:
        if (f.scsi_unsupported) {
            ndmp_config_get_device_info_reply r{NDMP_NOT_SUPPORTED_ERR, 0, nullptr};
            ndmpSendReply(c, 0, &r);
            return true;
        }
        device_info(c, f.scsi);
        return true;
    case 0x300:
        return open_device(c, f, static_cast<ndmp_tape_open_request *>(body)->device);
    case 0x200:
        return open_device(c, f, static_cast<ndmp_scsi_open_request *>(body)->device);
    case 0x301:
    case 0x201:
        // The same test as in open_device, so that a close goes to whichever side served the open.
        if (f.present.empty()) return false;
        g_open.clear();
        reply_error(c, 0);
        return true;
    case 0x307:
    case 0x206:
        return execute(c, f, body);
    default:
        return false;
    }
}

} // namespace kd_test
