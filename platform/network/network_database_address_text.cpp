// Printing and parsing of network addresses.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_addresses.h"
#include "platform/internal/error_return.h"
#include "platform/internal/hex_digits.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace
{

constexpr size_t kWorkSize = 55;
constexpr size_t kMaxBracketed = 54;

void append(std::string &out, const char *fmt, unsigned v)
{
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, fmt, v);
    out += tmp;
}

void format_v4(std::string &out, const unsigned char *b)
{
    char tmp[20];
    std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    out += tmp;
}

// The groups are written as lowercase hex without leading zeros. With compress set, the longest
// run of zero groups becomes "::", and addresses that embed an IPv4 address end in dotted form.
void format_v6_groups(std::string &out, const unsigned char *b, bool compress)
{
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];

    int run_start = -1, run_len = 0;
    if (compress) {
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0)
                ++j;
            // The strict comparison keeps the first of two equally long runs: 2001:db8:0:0:1:0:0:1
            // prints as 2001:db8::1:0:0:1.
            if (j - i > run_len) {
                run_start = i;
                run_len = j - i;
            }
            i = j;
        }
        // A single zero group is written as 0; "::" stands for two or more.
        if (run_len < 2) run_start = -1;
    }

    for (int i = 0; i < 8; ++i) {
        if (i == run_start) {
            out += ':';
            // Six leading zero groups, or five followed by ffff, get a dotted tail such as
            // ::ffff:10.0.0.1. The address ::1 has a run of seven, so it does not come this way.
            if (i == 0 && (run_len == 6 || (run_len == 5 && g[5] == 0xffff))) {
                if (run_len == 5) out += ":ffff";
                out += ':';
                format_v4(out, b + 12);
                return;
            }
            // The loop's own ++i takes the last step past the run. The next group writes the
            // second colon; a run that reaches group 7 has no next group, so that colon is added
            // here, as in fe80::.
            i += run_len - 1;
            if (i == 7) out += ':';
            continue;
        }
        if (i != 0) out += ':';
        append(out, "%x", g[i]);
    }
}

// Reads a decimal number the way the run-time library's atoi does, saturating
// instead of overflowing: callers only compare it against small ranges.
long long read_decimal(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Once v reaches 2^40 further digits are skipped, so it stays far below overflow yet
        // remains too large for a port.
        if (v < (1LL << 40)) v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

using kd::fail;

// read_decimal stops at the first character that is not a digit and gives 0 for empty text, so
// only the range is checked here.
int set_port(std::string_view port_text, ndaddr *out, int *err)
{
    long long port = read_decimal(port_text);
    if (port < 0 || port > 65535) return fail(err, ND_ERR_BAD_PORT);
    kd::nd::put_port(out, int(port));
    return 1;
}

// "%" splits an IPv6 text into address and scope.
int parse_v6_with_scope(std::string_view text, ndaddr *out, int *err)
{
    std::string_view addr = text;
    long long scope = 0;
    size_t pct = text.find('%');
    if (pct != std::string_view::npos) {
        addr = text.substr(0, pct);
        // The scope is read as a number; a text without leading digits gives 0.
        scope = read_decimal(text.substr(pct + 1));
    }
    // The address is checked first, so a text wrong in both parts reports ND_ERR_MALFORMED. Family
    // and length are set only once both parts have passed.
    if (!kd::nd::parse_v6(addr, out->addr)) return fail(err, ND_ERR_MALFORMED);
    if (scope < 0) return fail(err, ND_ERR_BAD_SCOPE);
    out->family = ND_FAMILY_INET6;
    out->length = 16;
    out->scope = uint32_t(scope);
    return 1;
}

} // namespace

// Exactly four decimal parts of 0 to 255 must use up the whole text. A leading zero does not mean
// octal: 010 is 10. out is written only on success.
bool kd::nd::parse_v4(std::string_view s, unsigned char out[4])
{
    unsigned char bytes[4];
    int part = 0;
    size_t i = 0;
    while (true) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            v = v * 10 + unsigned(s[i] - '0');
            // Checking after each digit also keeps a long row of digits from overflowing v.
            if (v > 255) return false;
            ++i;
        }
        bytes[part++] = (unsigned char)v;
        if (part == 4) break;
        if (i >= s.size() || s[i] != '.') return false;
        ++i;
    }
    if (i != s.size()) return false;
    std::memcpy(out, bytes, 4);
    return true;
}

// Hex digits gather in val, and a colon stores the finished group as two bytes at tp. colonp
// remembers the byte offset of "::", and the gap is opened once the length of the rest is known.
// Work is done in a local array, so out stays untouched on failure.
bool kd::nd::parse_v6(std::string_view s, unsigned char out[16])
{
    unsigned char bytes[16] = {};
    size_t tp = 0, i = 0;
    int colonp = -1;
    size_t curtok;
    bool saw_xdigit = false;
    unsigned val = 0;

    // A leading colon is valid only as part of "::". Skipping the first one lets the loop meet the
    // second as a colon without digits before it.
    if (i < s.size() && s[i] == ':') {
        if (i + 1 >= s.size() || s[i + 1] != ':') return false;
        ++i;
    }
    curtok = i;
    while (i < s.size()) {
        char ch = s[i++];
        if (int d = kd::hex_digit(ch); d >= 0) {
            val = val << 4 | unsigned(d);
            if (val > 0xffff) return false;
            saw_xdigit = true;
            continue;
        }
        if (ch == ':') {
            curtok = i;
            // A colon with no digits before it marks the "::" gap. A second gap would be ambiguous
            // and is refused.
            if (!saw_xdigit) {
                if (colonp >= 0) return false;
                colonp = int(tp);
                continue;
            }
            if (tp + 2 > 16) return false;
            bytes[tp++] = (unsigned char)(val >> 8);
            bytes[tp++] = (unsigned char)val;
            saw_xdigit = false;
            val = 0;
            continue;
        }
        if (ch == '.' && tp + 4 <= 16) {
            // The digits before the dot were already taken as hex, so the IPv4 part is read again
            // from curtok, where the group began. parse_v4 must use up the rest of the text, hence
            // the break.
            if (!kd::nd::parse_v4(s.substr(curtok), bytes + tp)) return false;
            tp += 4;
            saw_xdigit = false;
            break;
        }
        return false;
    }
    // The last group has no colon after it, so it is stored here.
    if (saw_xdigit) {
        if (tp + 2 > 16) return false;
        bytes[tp++] = (unsigned char)(val >> 8);
        bytes[tp++] = (unsigned char)val;
    }
    // The bytes after the gap move to the end and zeros fill the space. For fe80::1, colonp is 2
    // and tp is 4, so two bytes move to offsets 14 and 15 and twelve zeros start at offset 2. With
    // tp already at 16 there would be no room for a gap.
    if (colonp >= 0) {
        if (tp == 16) return false;
        size_t n = tp - size_t(colonp);
        std::memmove(bytes + 16 - n, bytes + colonp, n);
        std::memset(bytes + colonp, 0, 16 - n - size_t(colonp));
        tp = 16;
    }
    if (tp != 16) return false;
    std::memcpy(out, bytes, 16);
    return true;
}

char *nd__addr_text(const ndaddr *a, int flags, char *buf, unsigned size)
{
    std::string text;
    text.reserve(kWorkSize);
    if (kd::nd::is_v4_layout(a->family)) {
        format_v4(text, a->addr);
        if ((flags & ND_TEXT_PORT) && a->length == 6) append(text, ":%d", unsigned(kd::nd::port_of(a)));
    } else if (a->family == ND_FAMILY_INET6) {
        // The brackets keep the colon of the port apart from those of the address, as in
        // [fe80::1%2]:80. Without a port to print they are left out.
        bool bracket = (flags & ND_TEXT_PORT) && a->length == 18;
        if (bracket) text += '[';
        format_v6_groups(text, a->addr, !(flags & ND_TEXT_NO_COMPRESS));
        if (a->scope != 0) append(text, "%%%u", a->scope);
        if (bracket) append(text, "]:%u", unsigned(kd::nd::port_of(a)));
    } else {
        char tmp[48];
        std::snprintf(tmp, sizeof tmp, "<unknown address family %d>", a->family);
        text = tmp;
    }
    // Never a cut text: an IPv6 text with a port and a scope of ten digits
    // outgrows the usual 55 characters and is handed out whole when it fits.
    if (buf == nullptr || text.size() + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return buf;
}

int nd__parse_inet_address(const char *text_in, int port_allowed, ndaddr *out, int *err)
{
    *err = 0;
    std::memset(out, 0, sizeof *out);
    if (text_in == nullptr) return fail(err, ND_ERR_MALFORMED);
    std::string_view text(text_in);

    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // text[0] is the opening bracket, so close is at least 1 and close - 1, the length of the
        // inner text, cannot wrap.
        if (close == std::string_view::npos || close - 1 > kMaxBracketed)
            return fail(err, ND_ERR_MALFORMED);
        if (!parse_v6_with_scope(text.substr(1, close - 1), out, err)) return 0;
        if (close + 1 < text.size() && text[close + 1] == ':') {
            if (!port_allowed) return fail(err, ND_ERR_PORT_NOT_ALLOWED);
            return set_port(text.substr(close + 2), out, err);
        }
        return 1;
    }

    size_t colon = text.find(':');
    size_t dot = text.find('.');
    if (colon == std::string_view::npos) {
        if (dot == std::string_view::npos || !kd::nd::parse_v4(text, out->addr))
            return fail(err, ND_ERR_MALFORMED);
        out->family = ND_FAMILY_INET;
        out->length = 4;
        return 1;
    }
    if (dot == std::string_view::npos) return parse_v6_with_scope(text, out, err);
    if (colon < dot) {
        if (!kd::nd::parse_v6(text, out->addr)) return fail(err, ND_ERR_MALFORMED);
        out->family = ND_FAMILY_INET6;
        out->length = 16;
        return 1;
    }
    // This comes before the host is parsed, so a forbidden port is reported even when the address
    // is malformed.
    if (!port_allowed) return fail(err, ND_ERR_PORT_NOT_ALLOWED);
    std::string_view host = text.substr(0, colon);
    if (host.size() > kMaxBracketed || !kd::nd::parse_v4(host, out->addr)) {
        std::memset(out, 0, sizeof *out);
        return fail(err, ND_ERR_MALFORMED);
    }
    out->family = ND_FAMILY_INET;
    out->length = 4;
    // If the port is refused, out already holds the address, so callers must go by the return
    // value.
    return set_port(text.substr(colon + 1), out, err);
}
