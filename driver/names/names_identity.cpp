/* A device's identity (vendor, product, serial number) and service. */
#include "driver/names/names.h"
#include "driver/names/internal/names_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

namespace kd::kdn
{

namespace
{

// Works out who a SCSI tape drive or changer is and which device key belongs to it. present()
// turns an address string into a Present, and identity() joins vendor, model and serial number
// from sysfs, asking the device itself by SG_IO when sysfs gives no page 0x80. key_name() makes
// the key from that identity, and service_of() looks for a Service value under the key before it
// falls back to the kernel driver.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\0' || s.back() == '\t'))
        s.pop_back();
    size_t from = 0;
    while (from < s.size() && s[from] == ' ')
        ++from;
    s.erase(0, from);
    // An identity is text: a NUL inside would end it.
    size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// The serial number of a unit serial number page (0x80).
std::string serial_of_page(const unsigned char *page, size_t len)
{
    if (len < 4 || page[1] != 0x80) return "";
    // The page gives its own length in bytes 2 and 3, high byte first, capped by what was read: a
    // length of 8 in a 10-byte page gives min(6, 8) = 6 characters.
    size_t n = std::min<size_t>(len - 4, size_t(page[2]) << 8 | page[3]);
    return trimmed(std::string(reinterpret_cast<const char *>(page) + 4, n));
}

// The page asked of the device itself, when sysfs has not kept it.
std::string serial_from_device(const Present &p)
{
    const drv::SgCalls &sg = drv::sg_calls();
    int fd = sg.open(("/dev/" + p.node).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    unsigned char cdb[6] = {0x12, 0x01, 0x80, 0, 252, 0};
    unsigned char page[252] = {}, sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxfer_len = sizeof page;
    io.dxferp = page;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = 2000;
    std::string serial;
    if (sg.ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 &&
        (io.driver_status & 0x0F) == 0) {
        // resid counts the bytes that did not arrive: 252 asked with a resid of 240 leaves 12, a
        // 4-byte header and 8 characters.
        int got = static_cast<int>(sizeof page) - io.resid;
        serial = serial_of_page(page, static_cast<size_t>(std::max(got, 0)));
    }
    sg.close(fd);
    return serial;
}

} // namespace

bool present(const char *address, Present *p, int *err)
{
    if (!drv::parse_address(address, &p->address)) {
        *err = KD_STATUS_INVALID_PARAMETER;
        return false;
    }
    int type = drv::peripheral_type(p->address);
    p->node = drv::node_of(p->address);
    if ((type != 1 && type != 8) || p->node.empty()) {
        *err = kSystemBase + ENOENT;
        return false;
    }
    p->tape = type == 1;
    return true;
}

std::string identity(const Present &p)
{
    std::string vendor, model, page;
    if (!drv::read_attr(p.address, "vendor", &vendor, 64) || !drv::read_attr(p.address, "model", &model, 64))
        return "";
    std::string serial;
    if (drv::read_attr(p.address, "vpd_pg80", &page, 260))
        serial = serial_of_page(reinterpret_cast<const unsigned char *>(page.data()), page.size());
    else
        serial = serial_from_device(p);
    vendor = trimmed(vendor);
    model = trimmed(model);
    if (vendor.empty() || model.empty() || serial.empty()) return "";
    // The closing NUL belongs to the identity and so to its hex form: VNDR, T1 and S9 make 9
    // bytes, 18 digits.
    return vendor + model + serial + std::string(1, '\0');
}

std::string key_name(const Present &p, const std::string &id)
{
    std::string h = drv::hex(id);
    // Without an identity, or with one too long for a key, the key is the address and so follows
    // the slot, not the device.
    return !id.empty() && h.size() <= KDN_KEY_MAX ? h : p.address.text();
}

std::string service_of(const Present &p, const std::string &key)
{
    char value[KDN_VALUE_MAX];
    int err = 0;
    if (kdn__key_get(key.c_str(), "Service", value, &err)) return value;
    return drv::kernel_driver(p.address);
}

} // namespace kd::kdn
