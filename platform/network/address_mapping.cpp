// Rewrites addresses and ports from TBR_MAP variables so that tests can point
// a program at stand-in peers without changing its configuration.
#include "platform/network/address_mapping.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"
#include "platform/processes/program_manager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr int kVersion = 10000;

// The closing {0, nullptr} row marks the end of the table, since er__register is given no row
// count.
const er_table_row kErrors[] = {TS_ERRORS(ER_TABLE_ROW){0, nullptr}};

// The module keeps nothing but its init count: the mappings live in the
// process environment.
struct TsState {
};
using TsModule = kd::Module<TsState, TLS_CONSUMER_TS, kVersion>;

std::string format(const char *fmt, auto... args)
{
    // snprintf cuts anything past 159 characters. The longest texts built here, a prefix with four
    // numbers and a port, stay far below that.
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

const char *lookup(const std::string &name)
{
    // The result points into the process environment, so it must be used before that variable is
    // changed. Null means unset; a variable set to nothing is found and then fails read_fields.
    return std::getenv(name.c_str());
}

// Values use "_" between fields just as the names do. IPv4 fields are decimal and IPv6 groups
// hexadecimal, but the port is decimal in both forms.
constexpr const char *kV4Port = "%u_%u_%u_%u_%u";
constexpr const char *kV4 = "%u_%u_%u_%u";
constexpr const char *kV6Port = "%x_%x_%x_%x_%x_%x_%x_%x_%u";
constexpr const char *kV6 = "%x_%x_%x_%x_%x_%x_%x_%x";

// A value must supply every field of its form; fewer is a malformed value.
bool read_fields(const char *value, const char *fmt, unsigned *f, int n)
{
    // All nine pointers are passed whatever fmt asks for, so f must have room for nine even when n
    // is 4. An empty value makes sscanf return EOF, which is below n and so counts as malformed.
    return std::sscanf(value, fmt, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8]) >=
           n;
}

int map_v4(const ndaddr *in, int port, ndaddr *out, int *port_out, int *err)
{
    const unsigned char *b = in->addr;
    std::string with_port = format("TBR_MAP_%d_%d_%d_%d_%d", b[0], b[1], b[2], b[3], port);
    unsigned f[9];
    if (const char *v = lookup(with_port)) {
        if (read_fields(v, kV4Port, f, 5)) {
            for (int i = 0; i < 4; ++i)
                out->addr[i] = (unsigned char)f[i];
            *port_out = int(f[4]);
            return 1;
        }
        *err = TS_ERR_BAD_PORT_MAPPING;
        // A malformed port-specific value ends the search; the variable without a port is not
        // tried as a fallback.
        return 0;
    }
    if (const char *v = lookup(format("TBR_MAP_%d_%d_%d_%d", b[0], b[1], b[2], b[3]))) {
        if (read_fields(v, kV4, f, 4)) {
            for (int i = 0; i < 4; ++i)
                out->addr[i] = (unsigned char)f[i];
            return 1;
        }
        *err = TS_ERR_BAD_MAPPING;
        return 0;
    }
    return -1;
}

std::string v6_groups(const unsigned char *b, const char *sep)
{
    std::string s;
    for (int i = 0; i < 8; ++i) {
        if (i != 0) s += sep;
        // Bytes 0x0d 0xb8 become "db8": lower case, no leading zeros. Zero groups are written out,
        // so ::1 is looked up as 0_0_0_0_0_0_0_1.
        s += format("%x", unsigned(b[2 * i]) << 8 | b[2 * i + 1]);
    }
    return s;
}

void put_groups(ndaddr *out, const unsigned *f)
{
    for (int i = 0; i < 8; ++i) {
        out->addr[2 * i] = (unsigned char)(f[i] >> 8);
        out->addr[2 * i + 1] = (unsigned char)f[i];
    }
}

// Same three results and same port-first order as map_v4, which ts__fake_address_nd relies on to
// treat both families alike.
int map_v6(const ndaddr *in, int port, ndaddr *out, int *port_out, int *err)
{
    std::string groups = v6_groups(in->addr, "_");
    unsigned f[9];
    if (const char *v = lookup("TBR_MAP6_" + groups + format("_%d", port))) {
        if (read_fields(v, kV6Port, f, 9)) {
            put_groups(out, f);
            *port_out = int(f[8]);
            return 1;
        }
        *err = TS_ERR_BAD_PORT_MAPPING;
        return 0;
    }
    if (const char *v = lookup("TBR_MAP6_" + groups)) {
        if (read_fields(v, kV6, f, 8)) {
            put_groups(out, f);
            return 1;
        }
        *err = TS_ERR_BAD_PORT_MAPPING;
        return 0;
    }
    return -1;
}

} // namespace

int ts__init(void)
{
    return TsModule::init([](TsState &) {
        pr__init();
        er__init();
        mm__init();
        // The network database shares this module number; registering it first
        // keeps its texts for every 0x200013xx code.
        nd__init();
        er__register("zid.ts", "ZID test service manager", kErrors);
    });
}

void ts__term(void)
{
    TsModule::term([](TsState &) {
        nd__term();
        mm__term();
        er__term();
        pr__term();
    });
}

int ts__setup(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char line[4096];
    int ok = 1;
    // A failed pr__set_env ends the loop, but variables set from earlier lines stay set.
    while (ok && std::fgets(line, sizeof line, f) != nullptr) {
        size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        // The split is at the first "=", so a value may itself contain "=". Lines without one are
        // skipped.
        char *eq = std::strchr(line, '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        int err;
        ok = pr__set_env(line, eq + 1, &err);
    }
    std::fclose(f);
    return ok;
}

int ts__fake_address_nd(const ndaddr *in, int port, ndaddr *out, int *port_out, int *err)
{
    *err = 0;
    // Rewriting happens in this copy, and *out is written just before each return, so in stays
    // readable for the IPv4 attempt below.
    ndaddr result = *in;
    *port_out = port;
    int mapped;
    if (in->family == ND_FAMILY_INET)
        mapped = map_v4(in, port, &result, port_out, err);
    else if (in->family == ND_FAMILY_INET6)
        mapped = map_v6(in, port, &result, port_out, err);
    else {
        *out = result;
        *err = TS_ERR_UNKNOWN_FAMILY;
        return 0;
    }
    if (mapped == 1) {
        *out = result;
        return 1;
    }

    // No variable for the IPv6 form: a v4-mapped or loopback peer is looked up
    // under its IPv4 form and handed back in IPv6 form.
    ndaddr v4;
    // Kept apart from *err so that a malformed IPv6 value found above is still reported: the final
    // returns then give 0 even if the IPv4 form maps well.
    int inner_err;
    bool try_v4 = false;
    if (nd__is_v4mapped(in)) {
        try_v4 = nd__v4mapped_to_v4(in, &v4, &inner_err) == 1;
    } else if (in->family == ND_FAMILY_INET6 && nd__is_loopback(in) &&
               nd__supports_mapped_addresses()) {
        nd__init_loopback(&v4, ND_FAMILY_INET);
        // Length 18 means a port is stored after the 16 address bytes. It is carried into v4 so
        // that it survives the conversion back; bytes 0x1f 0x90 give 8080.
        if (in->length == 18)
            nd__set_port_number(&v4, (in->addr[16] << 8) | in->addr[17], &inner_err);
        try_v4 = true;
    }
    if (try_v4) {
        ndaddr v4_out;
        int inner_port;
        // The recursion goes one level deep, because v4 is an IPv4 record and neither condition
        // above holds for it.
        if (!ts__fake_address_nd(&v4, port, &v4_out, &inner_port, &inner_err)) {
            *out = result;
            *err = inner_err;
            return 0;
        }
        // The IPv6 loopback stays as it is unless a variable moved 127.0.0.1.
        if (inner_port == port && std::memcmp(&v4_out, &v4, sizeof v4) == 0) {
            *out = result;
            return *err == 0 ? 1 : 0;
        }
        ndaddr back = result;
        nd__v4_to_v4mapped(&v4_out, &back, &inner_err);
        *out = back;
        *port_out = inner_port;
        return *err == 0 ? 1 : 0;
    }
    *out = result;
    return *err == 0 ? 1 : 0;
}

int ts__fake_address_txt(const char *text, int port, char *out, int *port_out, int *err)
{
    *err = 0;
    *port_out = port;
    // The key follows the text as written, without normalising it: "::1" becomes "__1" and looks
    // for TBR_MAP6___1, not the eight-group name that ts__fake_address_nd uses.
    std::string key = text;
    for (char &c : key)
        if (c == '.' || c == ':') c = '_';
    // Order is priority: the first variable that is set decides, so a name with the port beats the
    // same name without it, and TBR_MAP beats TBR_MAP6.
    const std::string names[4] = {
        "TBR_MAP_" + key + format("_%d", port),
        "TBR_MAP_" + key,
        "TBR_MAP6_" + key + format("_%d", port),
        "TBR_MAP6_" + key,
    };
    // Done before the search so that out holds the input text when no variable is set or a value
    // is malformed.
    std::strcpy(out, text);
    for (int i = 0; i < 4; ++i) {
        const char *v = lookup(names[i]);
        if (v == nullptr) continue;
        bool with_port = i == 0 || i == 2;
        bool v6 = i >= 2;
        // Gives 5, 4, 9 and 8 fields for i from 0 to 3.
        int n = (v6 ? 8 : 4) + (with_port ? 1 : 0);
        unsigned f[9];
        const char *fmt = v6 ? (with_port ? kV6Port : kV6) : (with_port ? kV4Port : kV4);
        if (!read_fields(v, fmt, f, n)) {
            *err = with_port ? TS_ERR_BAD_PORT_MAPPING : TS_ERR_BAD_MAPPING;
            return 0;
        }
        std::string rewritten;
        if (v6) {
            // Groups are not compressed, so the longest text is 8 * 4 digits plus 7 colons, 39
            // characters, which with the terminator is TS_TEXT_MAX.
            for (int g = 0; g < 8; ++g)
                rewritten += format(g == 0 ? "%hx" : ":%hx", (unsigned short)f[g]);
            if (with_port) *port_out = int(f[8]);
        } else {
            rewritten =
                format("%hd.%hd.%hd.%hd", short(f[0]), short(f[1]), short(f[2]), short(f[3]));
            if (with_port) *port_out = int(f[4]);
        }
        std::strcpy(out, rewritten.c_str());
        return 1;
    }
    return 1;
}
