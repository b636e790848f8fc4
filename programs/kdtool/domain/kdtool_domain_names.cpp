// The administrative server's address list: the names of this machine's
// interfaces where a name resolves (members reach the server by name),
// their numeric addresses otherwise.
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "platform/network/network_database.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr int kNameSize = 245;

// True when the name gives at least one address of either family. The addresses themselves are not
// needed, so the list is freed at once.
bool resolves(const char *name)
{
    struct addrinfo hints {
    };
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

} // namespace

extern "C" {

// Rewrites name in place with the first shortened form that resolves, and leaves it untouched when
// none does. Each pass drops at least one label, so the loop ends at a name without a dot.
KDTOOL_API int cvt__resolve_loosely(char *name)
{
    const std::string given(name);
    std::string n = given;
    while (!resolves(n.c_str())) {
        const size_t dot = n.find('.');
        if (dot == std::string::npos) {
            cvt__error(0, "Warning: can't resolve name \"%s\" for the admin host\n", given.c_str());
            return 0;
        }
        const std::string first = n.substr(0, dot);
        const std::string rest = n.substr(dot + 1);
        // a.b.c.d becomes a.c.d; a.b.c becomes a.
        size_t labels = 1;
        // For a.b.c.d the rest is b.c.d, three labels, so b is cut out; for a.b.c the rest has
        // two, and only a is left.
        for (char c : rest)
            if (c == '.') ++labels;
        if (labels >= 3)
            n = first + rest.substr(rest.find('.'));
        else
            n = first;
    }
    // Fits the caller's buffer, because n is never longer than the name that came in.
    std::memcpy(name, n.c_str(), n.size() + 1);
    return 1;
}

KDTOOL_API int cvt__interface_names(tx_text_list **names)
{
    nd_iface_list *list = nullptr;
    int err = 0;
    if (!nd__get_iface_list(0, &list, ND_IFACE_REFRESH | ND_IFACE_TRIM_V6, &err)) {
        cvt__error(err, "Error: can't acquire the network interface list for this machine\n");
        return 0;
    }
    if (list == nullptr || list->count == 0) {
        nd__free_iface_list(&list);
        cvt__error(0, "Error: no network interfaces were discovered on this machine.\n");
        return 0;
    }
    int ok = 1;
    for (int i = 0; ok && i < list->count; ++i) {
        const ndaddr *a = &list->entries[i].address;
        char name[kNameSize] = "";
        // When no usable name is found, the numeric text overwrites the buffer. An address without
        // even that is skipped and does not fail the call.
        if (!nd__get_host_from_address(a, name, sizeof name, &err) || !cvt__resolve_loosely(name)) {
            if (nd__addr_text(a, 0, name, sizeof name) == nullptr) continue;
        }
        // Two interfaces may share a name; the duplicate is refused by the list and counts as
        // success here.
        if (!tx__add_to_text_list(names, name, TX_ADD_NO_DUPLICATE, &err) &&
            err != TX_ERR_DUPLICATE) {
            cvt__error(err, "Error: can't copy text list\n");
            ok = 0;
        }
    }
    nd__free_iface_list(&list);
    return ok;
}

} // extern "C"
