// The order in which the source mover tries the destination mover's listen
// addresses: the preferred network interface between the two hosts first,
// else the destination host's own addresses first.
#include "programs/utilities/kddupvol/kddupvol.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"
#include "platform/text/text.h"

namespace
{

// Whether the listen list is one that an ordering applies to; says why
// not (prefix "APNI" or "DPNI").
bool reorderable(const dupvol_run *run, const char *tag)
{
    // A missing list is turned down without a message; the three cases below are named in debug
    // output, so a silent false means that the mover gave no list.
    const np_addr *a = run->listen_addr;
    if (a == nullptr) return false;
    // The reason doubles as the verdict: it stays null only for a TCP or TCP6 list with at least
    // two entries, since one entry leaves nothing to reorder.
    const char *why = nullptr;
    if (a->type == NP_ADDR_LOCAL)
        why = "a local NDMP data connection is in use";
    else if (a->type != NP_ADDR_TCP && a->type != NP_ADDR_TCP6)
        why = "a non-TCP NDMP data connection is in use";
    else if (a->u.tcp.count <= 1)
        why = "a single connection address was offered by the mover";
    if (why == nullptr) return true;
    if (run->debug) cvprintf("    %s: %s\n", tag, why);
    return false;
}

// Moves the first listen address from position `from` on that equals a to
// position `from`; the index it was found at, or -1.
int bring_forward(np_addr *list, int from, const ndaddr &a)
{
    // Only positions from `from` on are searched, so entries placed by earlier calls stay where
    // they are. The entry found trades places with the one at `from`, and the entries between keep
    // their positions: with [A, B, C], from 0 and a equal to C, the list becomes [C, B, A] and 2
    // is returned.
    for (int i = from; i < list->u.tcp.count; ++i) {
        if (!nd__addr_eq(&list->u.tcp.entries[i].addr, &a, nullptr, ND_EQ_ADDRESS)) continue;
        if (i != from) std::swap(list->u.tcp.entries[i], list->u.tcp.entries[from]);
        return i;
    }
    return -1;
}

// Appends the addresses of name to *out, leaving out those already there, so calls for several
// names build one list without duplicates in the order the names were given. A failed lookup adds
// nothing and leaves its code in *err for the caller.
void addresses_of(const char *name, std::vector<ndaddr> *out, int *err)
{
    nd_hostent *h = nullptr;
    if (!nd__resolve_host(name, &h, err) || h == nullptr) return;
    // The address array ends with a null pointer; a missing array counts as an empty one.
    for (ndaddr **p = h->addresses; p != nullptr && *p != nullptr; ++p) {
        bool seen = false;
        for (const ndaddr &known : *out)
            seen = seen || nd__addr_eq(&known, *p, nullptr, ND_EQ_ADDRESS);
        if (!seen) out->push_back(**p);
    }
}

} // namespace

// Looks up the PNI name for the pair of hosts, resolves it and swaps one matching listen address
// to the front. Without a usable name it hands over to dupvol__default_pni; if the name can't be
// resolved or nothing matches, the list keeps its order. None of these cases ends the run.
extern "C" void dupvol__apply_pni(dupvol_run *run)
{
    const qho_host *dst = run->out.ref.host, *src = run->in.ref.host;
    if (dst == nullptr || src == nullptr) return;
    // This test comes before the one for ip_names, so a host marked this way gets the default
    // order whether or not it has IP names.
    if (dst->preferred_index == QHO_PNI_NONE) {
        if (run->debug)
            cvprintf("    APNI: a preferred network interface does not apply to this connection\n");
        dupvol__default_pni(run);
        return;
    }
    // Here the list is left as it is; the default order is not applied either.
    if (dst->ip_names == nullptr) {
        if (run->debug) cvprintf("    APNI: no explicit IP names are configured for the mover\n");
        return;
    }
    if (!reorderable(run, "APNI")) return;
    char name[QHO_IP_NAME_SIZE] = "";
    int err = 0;
    if (!qho__get_pni_list(&dst->header.uuid, &src->header.uuid, nullptr, name, &err)) {
        if (run->debug)
            cvprintf("    APNI: can't get PNI list for %s - %s\n", dst->header.name,
                     er__get_error(err));
        // Clearing the name sends a failed lookup down the same path as a successful one that
        // found no name: the default order.
        name[0] = '\0';
    }
    if (name[0] == '\0') {
        dupvol__default_pni(run);
        return;
    }
    std::vector<ndaddr> mine;
    addresses_of(name, &mine, &err);
    // A failed lookup of the PNI name leaves the order alone instead of falling back to the
    // default order, which is used only when there is no name at all.
    if (err != 0) {
        cvwarn("can't resolve PNI name %s for server %s, client\n", name, dst->header.name);
        cvwarnnt("         host %s - %s\n", src->header.name, er__get_error(err));
        return;
    }
    if (mine.empty()) {
        cvwarn("no address is associated with PNI name %s for server %s,\n", name,
               dst->header.name);
        cvwarnnt("         client host %s - %s\n", src->header.name, "no address");
        return;
    }
    np_addr *list = run->listen_addr;
    // The listen list is the outer loop, so when several entries match, the one nearest the front
    // wins, whatever the order of the resolved addresses.
    for (int i = 0; i < list->u.tcp.count; ++i) {
        for (const ndaddr &a : mine) {
            if (!nd__addr_eq(&list->u.tcp.entries[i].addr, &a, nullptr, ND_EQ_ADDRESS)) continue;
            if (run->debug) {
                char text[128] = "";
                nd__addr_text(&a, 0, text, sizeof text);
                cvprintf("    APNI: PNI match found for address %s at mover address index %d\n",
                         text, i);
            }
            // A single swap is enough, as only the first address is preferred: a match at index 2
            // turns [A, B, C] into [C, B, A]. The return then ends both loops.
            if (i != 0) std::swap(list->u.tcp.entries[i], list->u.tcp.entries[0]);
            return;
        }
    }
}

// Gathers the destination host's addresses, from its IP names if configured and else from its host
// name, then moves each one that is in the listen list forward, in the order gathered. With
// addresses X, C, A and the list [A, B, C], X is skipped, C gives [C, B, A] and A gives [C, A, B].
extern "C" void dupvol__default_pni(dupvol_run *run)
{
    const qho_host *dst = run->out.ref.host;
    // Checked here again because this function is also reached from dupvol__apply_pni before that
    // one has looked at the list.
    if (dst == nullptr || !reorderable(run, "DPNI")) return;
    std::vector<ndaddr> mine;
    int err = 0;
    if (dst->ip_names != nullptr) {
        if (run->debug) cvprintf("    DPNI: using IP names configured for the mover for default PNI\n");
        for (int i = 0; i < dst->ip_names->count; ++i) {
            const char *name = dst->ip_names->entries[i];
            if (name == nullptr) continue;
            // Reset for each name, so that an earlier failure is not reported against a later
            // name.
            err = 0;
            const size_t before = mine.size();
            addresses_of(name, &mine, &err);
            // One bad name costs only a warning; the addresses of the other names still count.
            if (err != 0 && mine.size() == before)
                cvwarn("can't resolve address of server %s - %s\n", name, er__get_error(err));
        }
    } else {
        if (run->debug) cvprintf("    DPNI: using host name of the mover for default PNI\n");
        addresses_of(dst->header.name, &mine, &err);
        if (err != 0)
            cvwarn("can't resolve address of server %s - %s\n", dst->header.name,
                   er__get_error(err));
    }
    if (mine.empty()) {
        cvwarn("no address is associated with PNI name for server %s\n", dst->header.name);
        return;
    }
    np_addr *list = run->listen_addr;
    // The number of positions filled so far, and also where the next match goes; entries before it
    // are settled.
    int next = 0;
    for (const ndaddr &a : mine) {
        if (next >= list->u.tcp.count) break;
        const int at = bring_forward(list, next, a);
        // An address the mover does not listen on uses up no position.
        if (at < 0) continue;
        if (run->debug) {
            char text[128] = "";
            nd__addr_text(&a, 0, text, sizeof text);
            cvprintf("    DPNI: PNI match found for address %s at mover address index %d\n", text,
                     at);
        }
        ++next;
    }
    if (next > 0 && run->debug) {
        cvprintf("    DPNI: default PNI applied; re-ordered mover address list:\n");
        for (int i = 0; i < list->u.tcp.count; ++i) {
            char text[128] = "";
            nd__addr_text(&list->u.tcp.entries[i].addr, ND_TEXT_PORT, text, sizeof text);
            cvprintf("    DPNI:     %s\n", text);
        }
    }
}
