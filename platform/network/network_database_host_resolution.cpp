// Host resolution through the cache and the name service, reverse lookup,
// preferred names and hosts-file lines.
#include "platform/network/network_database.h"
#include "platform/text/bounded_strings.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/internal/error_return.h"

#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr size_t kReverseBuffer = 1025;
constexpr const char *kHostsLineTag = "FSPnd/hostent data";

using kd::fail;

void put_text(char *buf, int size, const char *text)
{
    if (buf != nullptr) sncopystr(buf, text, size);
}

// Handles text that is already an address, without calling getaddrinfo. A cached entry for that
// address wins; otherwise a single addrinfo is filled in by hand and sent through
// nd__addrinfo_to_nd, the same conversion nd__resolve_host uses for name service answers.
int resolve_numeric(const char *text, const ndaddr &parsed, nd_hostent **out, int *err)
{
    if (nd__cache_find_address(&parsed, out, err)) return 1;
    char name[kReverseBuffer];
    int ignored;
    // A failed reverse lookup is not an error here: its code goes to ignored and the address text
    // stands in for the name.
    if (!nd__get_host_from_address(&parsed, name, sizeof name, &ignored))
        nd__addr_text(&parsed, 0, name, sizeof name);

    sockaddr_storage ss;
    if (!nd__ndaddr_to_sockaddr(&parsed, &ss, err)) return 0;
    // The record points at ss and name, both locals of this call, so it must not be used after the
    // return. Value initialisation leaves ai_next null, which makes it a list of one.
    addrinfo one{};
    one.ai_family = ss.ss_family;
    one.ai_socktype = SOCK_STREAM;
    one.ai_protocol = IPPROTO_TCP;
    one.ai_addrlen = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    one.ai_addr = reinterpret_cast<sockaddr *>(&ss);
    one.ai_canonname = name;
    *err = 0;
    return nd__addrinfo_to_nd(&one, out, text, err);
}

// Labels are the maximal runs of characters other than ".".
int label_count(std::string_view name)
{
    // Empty labels don't count: "a..b" gives 2, "host." gives 1, and "" or "." gives 0.
    int count = 0;
    bool in_label = false;
    for (char c : name) {
        if (c == '.') {
            in_label = false;
        } else if (!in_label) {
            in_label = true;
            ++count;
        }
    }
    return count;
}

// Skips leading dots, so ".db.example" yields "db"; text made up of dots alone yields an empty
// view.
std::string_view first_label(std::string_view name)
{
    size_t start = name.find_first_not_of('.');
    if (start == std::string_view::npos) return {};
    size_t end = name.find('.', start);
    return name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Picks a one-label name in falling order of preference: the canonical name, its first label if
// that resolves to this same entry, an alias without dots, an alias such as "db01.", and at last
// the canonical name whatever its form.
const char *short_name(const nd_hostent *e)
{
    const char *canonical = e->name != nullptr ? e->name : "";
    if (label_count(canonical) == 1) return canonical;
    std::string_view cv(canonical);
    // For "db01.example.net" the head is "db01". A canonical name that is empty or begins with a
    // dot gives an empty head, and the lookup below is skipped.
    std::string head(cv.substr(0, cv.find('.')));
    nd_hostent *other = nullptr;
    int ignored;
    // This calls back into nd__resolve_host and may reach the name service. Entries are compared
    // by pointer, so another entry with equal contents doesn't count as the same host.
    bool same = !head.empty() && nd__resolve_host(head.c_str(), &other, &ignored) && other == e;
    // The lookup may have merged the label into this entry, which moves its
    // texts into a new block.
    canonical = e->name != nullptr ? e->name : "";
    if (same) {
        // The entry's own text is returned rather than head, because head is destroyed when this
        // function returns.
        if (strcasecmp(canonical, head.c_str()) == 0) return canonical;
        for (char **a = e->aliases; a != nullptr && *a != nullptr; ++a)
            if (strcasecmp(*a, head.c_str()) == 0) return *a;
    }
    for (char **a = e->aliases; a != nullptr && *a != nullptr; ++a)
        if (label_count(*a) == 1 && std::strchr(*a, '.') == nullptr) return *a;
    for (char **a = e->aliases; a != nullptr && *a != nullptr; ++a)
        if (label_count(*a) == 1) return *a;
    return canonical;
}

const char *full_name(const nd_hostent *e)
{
    const char *canonical = e->name != nullptr ? e->name : "";
    if (label_count(canonical) > 1) return canonical;
    for (char **a = e->aliases; a != nullptr && *a != nullptr; ++a) {
        std::string label(first_label(*a));
        if (label_count(*a) > 1 && strcasecmp(label.c_str(), canonical) == 0) return *a;
    }
    for (char **a = e->aliases; a != nullptr && *a != nullptr; ++a)
        if (label_count(*a) > 1) return *a;
    return canonical;
}

kd::nd::HostsLine *hosts_line()
{
    kd::nd::State *st = kd::nd::Module::state();
    return st != nullptr ? &st->hosts_line : nullptr;
}

} // namespace

// Resetting size along with block makes the next nd__hostline_to_uhe call allocate afresh, and
// makes a repeated release harmless.
void kd::nd::HostsLine::release()
{
    if (block != nullptr) mm__free(kHostsLineTag, block);
    block = nullptr;
    size = 0;
}

int kd::nd::resolver_error(int eai_code)
{
    switch (eai_code) {
    case EAI_NONAME:
        return ND_SYSTEM_HOST_NOT_FOUND;
    case EAI_AGAIN:
        return ER_SYSTEM_BASE + 11002;
    case EAI_FAIL:
        return ER_SYSTEM_BASE + 11003;
    case EAI_NODATA:
        return ER_SYSTEM_BASE + 11004;
    case EAI_MEMORY:
        return ER_SYSTEM_BASE + ENOMEM;
    case EAI_SYSTEM:
        // errno is read here, so this must run before another call can change it. A zero errno
        // becomes EIO, so that the result is not the bare base value.
        return ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
    default:
        return ER_SYSTEM_BASE + 11003;
    }
}

// Tries the cheapest source first: numeric text, then the cache by name, then getaddrinfo. On
// failure before a conversion is attempted, *out stays null.
int nd__resolve_host(const char *text, nd_hostent **out, int *err)
{
    *err = 0;
    *out = nullptr;
    if (text == nullptr) return fail(err, ND_ERR_HOST_NOT_FOUND);
    ndaddr parsed;
    int parse_err;
    if (nd__parse_inet_address(text, 1, &parsed, &parse_err))
        return resolve_numeric(text, parsed, out, err);

    if (nd__cache_find_name(text, out, err)) return 1;
    *err = 0;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    // Without IPv6 support the query is limited to IPv4, so the answer holds no addresses the
    // machine can't use.
    hints.ai_family = nd__supports_ipv6() ? AF_UNSPEC : AF_INET;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *answer = nullptr;
    // Each getaddrinfo failure is reported as host not found; the finer codes of resolver_error
    // are used by the reverse lookup only.
    if (getaddrinfo(text, nullptr, &hints, &answer) != 0 || answer == nullptr)
        return fail(err, ND_ERR_HOST_NOT_FOUND);
    int ok = nd__addrinfo_to_nd(answer, out, text, err);
    freeaddrinfo(answer);
    return ok;
}

// Writes text to a non-null buf even when it returns 0: the numeric form of the address if there
// is one, else "<invalid>". Callers must go by the return value to know whether they got a host
// name.
int nd__get_host_from_address(const ndaddr *a, char *buf, int size, int *err)
{
    *err = 0;
    if (a->length < 1 || a->length > 18) {
        put_text(buf, size, "<invalid>");
        return fail(err, ND_ERR_HOST_NOT_FOUND);
    }
    nd_hostent *cached = nullptr;
    int ignored;
    if (nd__cache_find_address(a, &cached, &ignored) && cached->name != nullptr) {
        put_text(buf, size, cached->name);
        return 1;
    }
    sockaddr_storage ss;
    if (!nd__ndaddr_to_sockaddr(a, &ss, err)) {
        put_text(buf, size, "<invalid>");
        return 0;
    }
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[NI_MAXHOST];
    // Cleared so that resolver_error doesn't report an errno left over from an earlier call.
    errno = 0;
    // NI_NAMEREQD makes an address without a name fail instead of coming back as digits, so
    // success here means a real name.
    int rc = getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    if (rc == 0) {
        put_text(buf, size, host);
        return 1;
    }
    *err = kd::nd::resolver_error(rc);
    char numeric[64];
    put_text(buf, size, nd__addr_text(a, 0, numeric, sizeof numeric) ? numeric : "<invalid>");
    return 0;
}

// If the lookup fails, *name is left untouched. For an entry without a name, the canonical kind
// yields null, while the other two yield an alias or an empty string.
int nd__preferred_name(int kind, const char *text, const char **name, int *err)
{
    *err = 0;
    nd_hostent *e = nullptr;
    if (!nd__resolve_host(text, &e, err)) return 0;
    const char *result = e->name;
    int ok = 1;
    switch (kind) {
    case ND_NAME_CANONICAL:
        break;
    case ND_NAME_SHORT:
        result = short_name(e);
        break;
    case ND_NAME_FULL:
        result = full_name(e);
        break;
    default:
        // An unknown kind still stores the canonical name in *name, but the call returns 0.
        ok = fail(err, ND_ERR_BAD_PREFERENCE);
        break;
    }
    if (name != nullptr) *name = result;
    return ok;
}

// Columns count from 1. The token at column is the address and the others are names, the first
// becoming h_name. The result lives in the block held by the module state, so the next successful
// call overwrites it and release() frees it.
int nd__hostline_to_uhe(const char *line, int column, const char *name, const ndaddr *a,
                        struct hostent **out, int *err)
{
    *err = 0;
    *out = nullptr;
    kd::nd::HostsLine *reused = hosts_line();
    if (reused == nullptr || line == nullptr) return fail(err, ND_ERR_BAD_HOST_LINE);

    std::vector<std::string> names;
    ndaddr address{};
    bool have_address = false;
    std::string token(std::strlen(line) + 1, '\0');
    tx_token_state ts{};
    ts.cursor = line;
    for (int col = 1; tx__next_token(&ts, token.data()); ++col) {
        std::string t(token.c_str());
        if (col == column) {
            int perr;
            if (!nd__parse_inet_address(t.c_str(), 0, &address, &perr))
                return fail(err, ND_ERR_BAD_ADDRESS);
            have_address = true;
        } else {
            names.push_back(t);
        }
    }
    size_t name_bytes = 0;
    for (const auto &n : names)
        name_bytes += n.size();
    if (names.empty() || !have_address || name_bytes == 0) return fail(err, ND_ERR_BAD_HOST_LINE);

    // A null name or a null a matches anything. A well-formed line that fails to match gives
    // ND_ERR_HOST_NOT_FOUND, which lets callers tell it from a malformed one.
    bool name_ok = name == nullptr;
    for (const auto &n : names)
        name_ok = name_ok || strcasecmp(n.c_str(), name) == 0;
    bool addr_ok = a == nullptr || nd__addr_eq(&address, a, nullptr, ND_EQ_ADDRESS);
    if (!name_ok || !addr_ok) return fail(err, ND_ERR_HOST_NOT_FOUND);

    // One reusable block: the entry, alias pointers, address pointers, the
    // address bytes, then the texts.
    size_t aliases = names.size(); // the other names plus the terminator
    // Pointer arrays come before the bytes and texts so that they stay aligned. With 8-byte
    // pointers and the names "db01" and "db01.example.net", the header is 32 + 16 + 16 + 8 = 72
    // bytes and the total 72 + 5 + 17 = 94.
    size_t header = sizeof(hostent) + sizeof(char *) * aliases + sizeof(char *) * 2 + 8;
    size_t total = header;
    for (const auto &n : names)
        total += n.size() + 1;
    // The block only grows, and growing may move it, so pointers from an earlier result must not
    // be kept across calls.
    if (int(total) > reused->size) {
        void *grown = mm__realloc(kHostsLineTag, reused->block, int(total));
        if (grown == nullptr) return fail(err, ND_ERR_NO_MEMORY);
        reused->block = static_cast<char *>(grown);
        reused->size = int(total);
    }
    char *block = reused->block;
    auto *he = reinterpret_cast<hostent *>(block);
    auto **alias_array = reinterpret_cast<char **>(block + sizeof(hostent));
    auto **addr_array = alias_array + aliases;
    char *addr_bytes = reinterpret_cast<char *>(addr_array + 2);
    char *text = addr_bytes + 8;
    std::memcpy(addr_bytes, address.addr, 4);
    addr_array[0] = addr_bytes;
    addr_array[1] = nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        std::memcpy(text, names[i].c_str(), names[i].size() + 1);
        if (i == 0)
            he->h_name = text;
        else
            alias_array[i - 1] = text;
        text += names[i].size() + 1;
    }
    // With a single name this is slot 0, which gives an empty alias list.
    alias_array[names.size() - 1] = nullptr;
    he->h_aliases = alias_array;
    he->h_addrtype = AF_INET;
    he->h_length = 4;
    he->h_addr_list = addr_array;
    *out = he;
    return 1;
}
