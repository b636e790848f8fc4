// Vendor parameters (rvp, wvp): the text page of DLT drives, read through
// MODE SENSE(10) and written as a mode parameter list, and the parameter
// page of Qualstar TLS libraries, listed one parameter at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/devices/changer_handler.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// In the library's area the name takes bytes 8 to 31 and the value bytes 32 to 51, so 24 and 20
// bytes.
constexpr int kDltArea = 5000, kDltText = 19, kTlsArea = 52, kTlsName = 8, kTlsValue = 32;

// The product of the current device's description entry.
std::string product()
{
    const kd::kdt::State &s = state();
    const wst_entry *e = nullptr;
    int err = 0;
    // With a library selected as current device and its handler open, the entry comes from the
    // handler; otherwise the current device is asked. A failed lookup gives an empty product,
    // which kdt__vendor_parms treats as a DLT drive.
    if (s.current != s.drive.handle && s.handler.handle >= 0)
        th__get_entry(s.handler.handle, &e, &err);
    else if (!wst__get_entry(s.current, &e, &err))
        e = nullptr;
    return e != nullptr && e->product != nullptr ? e->product : "";
}

// A null name prints the whole text, any other the first line and the matching entry. A name that
// isn't found still counts as success; false means no buffer or a device error.
bool dlt_read(const char *name)
{
    kdt_buffer b{};
    int err = 0;
    if (!wstt_getbuf(kDltArea, &b, &err)) {
        out("can't allocate buffer\n");
        return false;
    }
    wst_status st{};
    // The command bytes are packed high byte first: 5A is MODE SENSE(10), 3E the page. The length
    // 5000 is 0x1388, so 13 ends the second word and 88 starts the third.
    const bool ok = wst_raw_cmd(state().current, WST_RAW_IN, 0x5A003E00u, kDltArea >> 8,
                                uint32_t(kDltArea & 0xFF) << 24, b.data, kDltArea, &st) >= 0 &&
                    st.code == 0;
    if (!ok) {
        kdt__report(st.code, "reading vendor parms");
        wstt_freebuf(&b);
        return false;
    }
    // Only the bytes returned are text.
    const int got = std::clamp(kDltArea - st.resid, 0, kDltArea);
    // The text is copied so the buffer can be freed before parsing. A reply of 1000 bytes gives
    // 981 of text; one of 19 or fewer gives an empty string.
    const std::string text = got > kDltText
                                 ? std::string(reinterpret_cast<const char *>(b.data) + kDltText,
                                               static_cast<size_t>(got - kDltText))
                                 : std::string();
    wstt_freebuf(&b);
    if (name == nullptr) {
        // Entries end with a carriage return; whatever follows the last one is dropped.
        const size_t last = text.rfind('\r');
        if (last != std::string::npos) out("%s\n", text.substr(0, last).c_str());
        return true;
    }
    // An empty name would match at position 0, so it is treated as not found. The search is for a
    // substring, and the first occurrence wins, even inside a longer name.
    const size_t at = *name != '\0' ? text.find(name) : std::string::npos;
    if (at == std::string::npos) {
        out("parm \"%s\" not found.\n", name);
        return true;
    }
    out("%s\n", text.substr(0, text.find('\r')).c_str());
    // The entry starts just after the last non-blank character before the
    // name.
    size_t from = at;
    while (from > 0 && text[from - 1] == ' ')
        --from;
    const size_t end = text.find('\r', at);
    out("%s\n",
        text.substr(from, end == std::string::npos ? std::string::npos : end - from).c_str());
    return true;
}

bool dlt_write(const std::string &setting)
{
    // Header, a block descriptor of density 0x7F, then page 0x3E with the
    // text and its NUL.
    std::string list("\0\0\x10\x08\x7F\0\0\0\0\0\0\0\x3E", 13);
    // The page length counts the setting and its NUL.
    list.push_back(static_cast<char>(setting.size() + 1));
    list += setting;
    list.push_back('\0');
    // The fixed parts take 15 bytes, so a setting may have 240 characters. That limit also ensures
    // the length byte above has not been cut off in a list that gets sent.
    if (list.size() > 255) {
        out("parm value too long\n");
        return false;
    }
    return kd::kdt::run_op(WST_OP_MODESEL, list.data(), static_cast<int>(list.size()), 16);
}

// After the select, each sense is expected to bring another parameter in the same area. The list
// ends when the first name comes round again or a sense fails; neither makes the result false.
bool tls_list()
{
    unsigned char area[kTlsArea] = {};
    area[4] = 0x3D;
    area[5] = 40;
    if (!kd::kdt::run_op(WST_OP_MODESEL, area, kTlsArea, 16)) return false;
    area[0] = 42;
    out("Name                 Type Value\n");
    out("==============================================\n");
    std::string first;
    for (int n = 0;; ++n) {
        wst_status st{};
        kdt__exec(WST_OP_MODESEN, area, kTlsArea, -61, &st);
        if (st.code != 0) break;
        // One byte more than the name field, all zero, so a name of 24 characters is still
        // terminated.
        char name[kTlsValue - kTlsName + 1] = {};
        std::memcpy(name, area + kTlsName, kTlsValue - kTlsName);
        if (n > 0 && first == name) break;
        if (n == 0) first = name;
        // Byte 6 holds the type in bits 1 and 2 and the length in the upper five: 0x2A is type 1
        // with length 5.
        const int type = area[6] >> 1 & 3;
        // A value length past the page area is clipped to it.
        const int len = std::min(area[6] >> 3, kTlsArea - kTlsValue);
        const unsigned char *v = area + kTlsValue;
        static const char kTypes[] = "ABSU";
        std::string value;
        char piece[16];
        if (type == 0) {
            // A text of length 0 is taken to fill the value field, up to the first NUL.
            const int n_text = len != 0 ? len : kTlsArea - kTlsValue;
            value.assign(reinterpret_cast<const char *>(v),
                         strnlen(reinterpret_cast<const char *>(v), static_cast<size_t>(n_text)));
        } else if (type == 1) {
            for (int i = 0; i < len; ++i) {
                std::snprintf(piece, sizeof piece, "%02X ", v[i]);
                value += piece;
            }
        } else {
            // The remaining types ignore the length and take four bytes, high byte first: 00 00 01
            // 2C prints as 300.
            const int32_t number =
                static_cast<int32_t>(uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3]);
            std::snprintf(piece, sizeof piece, "%d", number);
            value = piece;
        }
        // Pads the name to 20 columns. Names can have up to 24 characters, so the width is kept
        // from going negative, which printf would take as left-justified padding.
        out("%s %*s%c %s\n", name, std::max(0, 20 - static_cast<int>(std::strlen(name))), "",
            kTypes[type], value.c_str());
    }
    return true;
}

} // namespace

// A null value means read and a null name means everything; a write needs a name, since it is made
// into a string. Libraries are recognised by a product starting with TLS and list all parameters,
// whatever the name. Returns 1 for success, 0 for failure.
int kdt__vendor_parms(const char *name, const char *value)
{
    const bool tls = product().rfind("TLS", 0) == 0;
    if (tls) {
        if (value != nullptr) {
            out("writing parameters of this library is not supported\n");
            return 0;
        }
        return tls_list();
    }
    if (value != nullptr) return dlt_write(std::string(name) + " " + value);
    return dlt_read(name);
}

namespace kd::kdt
{

void cmd_vendor(const kdt_command &row)
{
    if (row.number == 63) {
        state().error = kdt__vendor_parms(present(1) ? word(1).text : nullptr, nullptr) ? 0 : 2;
        return;
    }
    if (!present(1) || !present(2)) {
        out("usage: wvp parmname val...\n");
        return;
    }
    std::string value;
    // The value is rebuilt from the remaining words with one blank between them. The bound stops
    // the scan when the word table is full.
    for (int i = 2; i < KDT_WORDS && present(i); ++i) {
        if (i > 2) value += ' ';
        value += word(i).text;
    }
    // Set from the overall result, so a value refused as too long, for which no operation ran, is
    // also recorded as an error.
    state().error = kdt__vendor_parms(word(1).text, value.c_str()) ? 0 : KDT_EXIT_DEVICE;
}

} // namespace kd::kdt
