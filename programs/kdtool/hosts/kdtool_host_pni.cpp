// lspni, mkpni, chpni, rmpni: which of a server's IP names each client
// host is to use. The lists are edited as plain values and written back
// whole; an entry left without clients is dropped.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// One preferred interface with the clients directed to it, held as plain values copied out of the
// linked C list. The commands work on a vector of these: read_list fills it, the command edits it
// in memory, and write_list turns it back into a chain that replaces the server's stored list. The
// nil UUID among the clients is the wildcard that users type and see as "*".
struct Entry {
    std::string interface;
    std::vector<uu_uuid> clients;
};
using PniList = std::vector<Entry>;

bool same(const uu_uuid &a, const uu_uuid &b) { return uu__compare(&a, &b) == 0; }

// Linear search by UUID value; the nil wildcard is matched like any other entry, not as covering
// every client.
bool holds(const std::vector<uu_uuid> &list, const uu_uuid &u)
{
    return std::any_of(list.begin(), list.end(), [&](const uu_uuid &x) { return same(x, u); });
}

// Keeps the order of first insertion and ignores a UUID already present.
void add_unique(std::vector<uu_uuid> &list, const uu_uuid &u)
{
    if (!holds(list, u)) list.push_back(u);
}

// True when something was taken out.
bool remove_all(std::vector<uu_uuid> &list, const uu_uuid &u)
{
    // The size before erasing is compared with the size after, so callers learn whether the UUID
    // was there, however many copies went.
    const auto n = list.size();
    std::erase_if(list, [&](const uu_uuid &x) { return same(x, u); });
    return list.size() != n;
}

// Copies a C text list into strings that stay valid after the options or objects it came from are
// freed. A null list gives an empty vector, so an option that was not given and one with no values
// look alike here; callers that must tell them apart test the pointer. A null entry becomes an
// empty string, which keeps the count.
std::vector<std::string> words(const tx_text_list *l)
{
    std::vector<std::string> out;
    for (int i = 0; l != nullptr && i < l->count; ++i)
        out.emplace_back(l->entries[i] != nullptr ? l->entries[i] : "");
    return out;
}

// Copies the server's stored list into out and frees the C list, so nothing in out points into
// library memory. Returns false before touching out, which lets a caller treat its list as still
// empty after a failure.
bool read_list(const uu_uuid &server, PniList *out, int *err)
{
    qho_pni_entry *list = nullptr;
    // Failure requires both a failed call and no list; if the call fails but still hands back
    // entries, they are used and the error code is cleared below.
    if (!qho__get_pni_list(&server, nullptr, &list, nullptr, err) && list == nullptr) return false;
    for (const qho_pni_entry *e = list; e != nullptr; e = e->next) {
        Entry entry{e->ip_name != nullptr ? e->ip_name : "", {}};
        for (int i = 0; e->clients != nullptr && i < e->clients->count; ++i)
            entry.clients.push_back(e->clients->uuids[i]);
        out->push_back(std::move(entry));
    }
    qho__free_pni_list(&list);
    *err = 0;
    return true;
}

// Builds a temporary C chain from the values and hands it over in one call, replacing the whole
// stored list. Entries whose clients have all been removed are skipped here, so the commands may
// just empty an entry instead of erasing it.
bool write_list(const uu_uuid &server, const PniList &list, int *err)
{
    // The chain nodes live in this vector and borrow their interface strings from the list
    // argument; only the client lists are allocated, and owned keeps them for release at the end.
    std::vector<qho_pni_entry> chain;
    std::vector<uu_list *> owned;
    bool ok = true;
    for (const Entry &e : list) {
        if (e.clients.empty()) continue;
        uu_list *clients = nullptr;
        // If adding a UUID fails, ok turns false and the store is not written, so a shortened
        // client list can't replace the old one.
        for (const uu_uuid &u : e.clients)
            if (!uu__add_to_uuid_list(&clients, &u, 0, err)) ok = false;
        owned.push_back(clients);
        chain.push_back({nullptr, const_cast<char *>(e.interface.c_str()), clients});
    }
    // The nodes are linked only once the vector is complete, because a growing vector may move its
    // elements and leave earlier next pointers dangling.
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].next = &chain[i + 1];
    // A null chain is passed when no entry has clients left, which is how removing the last client
    // reaches the store.
    if (ok) ok = qho__set_pni_list(&server, chain.empty() ? nullptr : chain.data(), err) != 0;
    for (uu_list *l : owned)
        uu__free_uuid_list(&l);
    return ok;
}

// Turns a stored client UUID back into text for lspni. A failed lookup is reported at once, sets
// *failed and gives an empty string, so the rest of the list is still printed. *failed is never
// reset here, which lets one flag collect the results of several calls.
std::string client_name(const uu_uuid &u, bool *failed)
{
    if (same(u, uu__nil)) return "*";
    qob_object *c = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &u, &c, &err) || c == nullptr) {
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&u, text);
        cvt__error(err, "Error: unable to fetch host object %s\n", text);
        *failed = true;
        return "";
    }
    std::string name = c->name != nullptr ? c->name : "";
    qob__free(c);
    return name;
}

// The server host by name; null after the message.
qho_host *fetch_server(const char *name, const char *format)
{
    // format must hold exactly one %s, for the name. The caller owns the returned host and
    // releases it through its header.
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, name, &o, &err) || o == nullptr) {
        cvt__error(err, format, name);
        return nullptr;
    }
    return reinterpret_cast<qho_host *>(o);
}

// Wraps cvt__resolve_pni_clients to give a vector, freeing the C list on success and failure
// alike. On failure out is unchanged and the message has already been printed, so callers add none
// of their own.
bool resolve(const tx_text_list *names, const char *server, std::vector<uu_uuid> *out)
{
    uu_list *list = nullptr;
    const bool ok = cvt__resolve_pni_clients(names, &list, server) != 0;
    for (int i = 0; ok && list != nullptr && i < list->count; ++i)
        out->push_back(list->uuids[i]);
    uu__free_uuid_list(&list);
    return ok;
}

// Decides whether an interface name belongs to the host. A host with no IP names listed accepts
// only its own name: "alpha" without a list matches "alpha" and nothing else. Once there is a
// list, the host name counts only if it is in it.
bool interface_of(const qho_host *h, const std::string &interface)
{
    if (h->ip_names == nullptr || h->ip_names->count == 0)
        return h->header.name != nullptr && interface == h->header.name;
    for (const std::string &ip : words(h->ip_names))
        if (ip == interface) return true;
    return false;
}

} // namespace

extern "C" {

// Appends the UUID of each named client to *out, with "*" giving the nil UUID. A null names list
// succeeds and adds nothing. On failure the UUIDs added so far stay in *out, so the caller must
// free the list either way. server must not be null, since it is compared as a string.
KDTOOL_API int cvt__resolve_pni_clients(const tx_text_list *names, uu_list **out,
                                        const char *server)
{
    int err = 0;
    for (const std::string &name : words(names)) {
        if (name == "*") {
            // A repeated "*" is refused by the list as a duplicate; that is accepted, so naming a
            // client twice is harmless.
            if (!uu__add_to_uuid_list(out, &uu__nil, UU_NO_DUPLICATES, &err) &&
                err != UU_ERR_DUPLICATE) {
                cvt__error(err, "Error: unable to add wild UUID to list\n");
                return 0;
            }
            continue;
        }
        // A server can't be its own client; the check comes before the fetch, so it compares the
        // names as typed.
        if (name == server) {
            cvt__error(0, "Error: client and host have the same name, %s.\n", server);
            return 0;
        }
        qob_object *c = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, name.c_str(), &c, &err) || c == nullptr) {
            cvt__error(err, "Error: can't resolve host name \"%s\"\n", name.c_str());
            return 0;
        }
        // The UUID is copied out because the object is freed before the value is used.
        const uu_uuid u = c->uuid;
        qob__free(c);
        if (!uu__add_to_uuid_list(out, &u, UU_NO_DUPLICATES, &err) && err != UU_ERR_DUPLICATE) {
            cvt__error(err, "Error: unable to add host UUID to list\n");
            return 0;
        }
    }
    return 1;
}

// Prints the lists of the named hosts, or of all hosts when none are named. A problem with one
// host sets status to 1 and the loop goes on to the next, so the output can be partly complete
// with a failing status.
KDTOOL_API int cvt__lspni(int argc, char **argv)
{
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lspni_options, &o))
        return 1;
    const bool gui = kd::cvt::session().gui;
    qob_object_list *hosts = nullptr;
    int err = 0, status = 0;
    if (!qob__enum(QOB_TYPE_HOST, nullptr, QOB_ENUM_SORT, &hosts, &err)) {
        cvt__error(err, "Error: can't enumerate hosts\n");
        cvt__free_host_options(&o);
        return 1;
    }
    std::vector<std::string> all;
    // Names are copied before the object list is freed; they serve both as the default selection
    // and as the check on names the user typed.
    for (int i = 0; hosts != nullptr && i < hosts->count; ++i)
        if (hosts->entries[i].name != nullptr) all.emplace_back(hosts->entries[i].name);
    qob__free_object_list(hosts);
    std::vector<std::string> shown = words(o.names);
    if (shown.empty()) shown = all;
    for (const std::string &name : shown) {
        if (std::find(all.begin(), all.end(), name) == all.end()) {
            cvt__error(QOB_ERR_NAME_NOT_FOUND, "Error: host %s\n", name.c_str());
            status = 1;
            continue;
        }
        qob_object *h = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, name.c_str(), &h, &err) || h == nullptr) {
            cvt__error(err, "Error: can't read host object %s\n", name.c_str());
            status = 1;
            continue;
        }
        PniList list;
        // After a failed read the list is still empty, so control falls through to free the host
        // and then skips the printing, as for a host with no entries.
        if (!read_list(h->uuid, &list, &err)) {
            cvt__error(err, "Error: can't read host object %s\n", name.c_str());
            status = 1;
        }
        qob__free(h);
        if (list.empty()) continue;
        cvt__print("%s:\n", name.c_str());
        int n = 1;
        for (const Entry &e : list) {
            cvt__print("    PNI %i:\n", n++);
            cvt__print("        interface:          %s\n", e.interface.c_str());
            std::string clients;
            bool failed = false;
            for (size_t i = 0; i < e.clients.size(); ++i) {
                // In a GUI session the names are joined without a space, as "a,b" instead of "a,
                // b".
                if (i > 0) clients += gui ? "," : ", ";
                clients += client_name(e.clients[i], &failed);
            }
            if (failed) status = 1;
            cvt__print("        clients:            %s\n", clients.c_str());
        }
    }
    cvt__free_host_options(&o);
    return status;
}

// A refused change after the server was fetched ends with status 1, so
// that a script does not take it for done.
KDTOOL_API int cvt__mkpni(int argc, char **argv)
{
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkpni_options, &o))
        return 1;
    const std::vector<std::string> names = words(o.names), interfaces = words(o.interfaces);
    // Starts as failure; only a completed write or a dry run sets it to 0, so each error branch
    // just prints its message and falls through to the shared cleanup.
    int status = 1;
    if (names.empty())
        cvt__error(0, "Error: a server name is required.\n");
    else if (o.clients_set == nullptr || o.clients_set->count == 0)
        cvt__error(0, "Error: one or more client names are required.\n");
    else if (interfaces.size() != 1)
        cvt__error(0, "Error: one interface name is required.\n");
    else if (names.size() > 1)
        cvt__error(0, "Error: only one server name is allowed.\n");
    else if (qho_host *h = fetch_server(names[0].c_str(), "Error: unable to fetch host %s\n")) {
        const std::string &interface = interfaces[0];
        std::vector<uu_uuid> clients;
        PniList list;
        int err = 0;
        // Everything that can be refused is checked before the list is edited. The empty branch
        // after resolve is there because resolve has already reported its error.
        if (!interface_of(h, interface))
            cvt__error(0, "Error: IP address \"%s\" is not configured for host %s.\n",
                       interface.c_str(), names[0].c_str());
        else if (!resolve(o.clients_set, names[0].c_str(), &clients)) {
        } else if (!read_list(h->header.uuid, &list, &err))
            cvt__error(err, "Error: unable to fetch PNI list for host %s\n", names[0].c_str());
        else {
            // The clients are first taken out of every entry, so each ends up under one interface
            // only. With A:{x,y} and B:{z}, making B for x gives A:{y} and B:{x}: z is dropped,
            // because the entry's clients are replaced, not extended.
            for (Entry &e : list)
                for (const uu_uuid &u : clients)
                    remove_all(e.clients, u);
            auto at = std::find_if(list.begin(), list.end(),
                                   [&](const Entry &e) { return e.interface == interface; });
            if (at != list.end())
                at->clients = clients;
            else
                list.insert(list.begin(), Entry{interface, clients});
            // The dry-run test comes first, so the write is skipped and the command still ends
            // with status 0.
            if (kd::cvt::session().flags.dryrun || write_list(h->header.uuid, list, &err))
                status = 0;
            else
                cvt__error(err, "Error: unable to set preferred network interface for %s\n",
                           names[0].c_str());
        }
        qob__free(&h->header);
    }
    cvt__free_host_options(&o);
    return status;
}

KDTOOL_API int cvt__chpni(int argc, char **argv)
{
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chpni_options, &o))
        return 1;
    const std::vector<std::string> names = words(o.names), interfaces = words(o.interfaces);
    int status = 1;
    if (names.empty())
        cvt__error(0, "Error: a server name is required.\n");
    else if (names.size() > 1)
        cvt__error(0, "Error: only one server name is allowed.\n");
    else if (interfaces.size() != 1)
        cvt__error(0, "Error: one interface name is required.\n");
    else if (o.clients_set == nullptr && o.clients_add == nullptr && o.clients_remove == nullptr)
        cvt__error(0, "Error: --clients, --addclients, or --rmclients is required.\n");
    else if (qho_host *h = fetch_server(names[0].c_str(), "Error: unable to fetch host %s.\n")) {
        const char *server = names[0].c_str();
        std::vector<uu_uuid> set, add, remove;
        PniList list;
        int err = 0;
        // All given client lists are resolved before the stored list is read, so a bad name in any
        // of them stops the command with nothing changed.
        if ((o.clients_set != nullptr && !resolve(o.clients_set, server, &set)) ||
            (o.clients_add != nullptr && !resolve(o.clients_add, server, &add)) ||
            (o.clients_remove != nullptr && !resolve(o.clients_remove, server, &remove))) {
        } else if (!read_list(h->header.uuid, &list, &err))
            cvt__error(err, "Error: unable to fetch PNI list for host %s\n", server);
        else if (list.empty())
            cvt__error(0, "Error: PNI list for host %s is empty\n", server);
        else {
            // Only an entry already in the stored list can be changed; the interface is not
            // checked against the host's configured IP names as it is in mkpni.
            auto at = std::find_if(list.begin(), list.end(),
                                   [&](const Entry &e) { return e.interface == interfaces[0]; });
            if (at == list.end())
                cvt__error(0, "Error: specified interface not found.\n");
            else {
                // The order is set, add, remove, so removal wins. With set {x}, add {x,y} and
                // remove {x}, add_unique keeps one x, then it is removed and {y} remains. Without
                // a set list, the other two work on the stored clients.
                if (o.clients_set != nullptr) at->clients = set;
                for (const uu_uuid &u : add)
                    add_unique(at->clients, u);
                for (const uu_uuid &u : remove)
                    remove_all(at->clients, u);
                // Clients now held by this entry are taken from all others, so none is listed
                // under two interfaces. This must follow the edits above, as it uses their final
                // result. Comparing addresses keeps the entry from emptying itself.
                for (Entry &e : list)
                    if (&e != &*at)
                        for (const uu_uuid &u : at->clients)
                            remove_all(e.clients, u);
                if (kd::cvt::session().flags.dryrun || write_list(h->header.uuid, list, &err))
                    status = 0;
                else
                    cvt__error(err, "Error: unable to reset preferred network interface for %s\n",
                               server);
            }
        }
        qob__free(&h->header);
    }
    cvt__free_host_options(&o);
    return status;
}

// Under --dryrun nothing is written, and the reports read as if it had been.
KDTOOL_API int cvt__rmpni(int argc, char **argv)
{
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rmpni_options, &o))
        return 1;
    std::vector<std::string> names = words(o.names);
    const std::vector<std::string> interfaces = words(o.interfaces),
                                   client_names = words(o.clients_set);
    // Recorded before names may be filled from the enumeration, because the closing report
    // mentions unchanged hosts only when the user named them.
    const bool named = !names.empty();
    int err = 0;
    // Every exit after parsing goes through this, so the options are freed once on each path.
    auto done = [&](int status) {
        cvt__free_host_options(&o);
        return status;
    };
    if (names.empty() && client_names.empty() && interfaces.empty()) {
        cvt__error(0, "Error: at least one host name, client name, or interface name is "
                      "required.\n");
        return done(1);
    }
    if (!client_names.empty() && !interfaces.empty()) {
        cvt__error(0, "Error: select either --client/-c or --interface/-i, but not both.\n");
        return done(1);
    }
    if (!named) {
        qob_object_list *hosts = nullptr;
        if (!qob__enum(QOB_TYPE_HOST, nullptr, QOB_ENUM_SORT, &hosts, &err)) {
            cvt__error(err, "Error: can't enumerate hosts\n");
            return done(1);
        }
        for (int i = 0; hosts != nullptr && i < hosts->count; ++i)
            if (hosts->entries[i].name != nullptr) names.emplace_back(hosts->entries[i].name);
        qob__free_object_list(hosts);
        if (names.empty()) {
            cvt__error(0, "Error: no hosts found.\n");
            return done(1);
        }
    }
    // Client names are resolved once, before any host is touched, so an unknown client stops the
    // command with nothing written.
    std::vector<uu_uuid> clients;
    for (const std::string &c : client_names) {
        if (c == "*") {
            add_unique(clients, uu__nil);
            continue;
        }
        qob_object *h = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, c.c_str(), &h, &err) || h == nullptr) {
            cvt__error(err, "Error: can't get information for client %s\n", c.c_str());
            return done(1);
        }
        // Duplicates must be dropped here: a second copy would find its UUID already removed, and
        // its slot would be reported as unchanged.
        add_unique(clients, h->uuid);
        qob__free(h);
    }
    // These flags run parallel to names, interfaces and clients by index, and gather results
    // across all hosts for the report at the end.
    std::vector<bool> host_changed(names.size()), interface_changed(interfaces.size()),
        client_changed(clients.size());
    bool written = false;
    // Each host is read, edited and written before the next is fetched, so an error return leaves
    // the changes to earlier hosts in place.
    for (size_t n = 0; n < names.size(); ++n) {
        qob_object *h = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, names[n].c_str(), &h, &err) || h == nullptr) {
            cvt__error(err, "Error: can't get information for host %s\n", names[n].c_str());
            return done(1);
        }
        const uu_uuid server = h->uuid;
        qob__free(h);
        PniList list;
        if (!read_list(server, &list, &err)) {
            cvt__error(err, "Error: can't get PNI list for %s\n", names[n].c_str());
            return done(1);
        }
        bool changed = false;
        // With neither clients nor interfaces given, the whole list goes, which counts as a change
        // only if there was something in it. That case needs named hosts, as a command with no
        // arguments was refused above.
        if (clients.empty() && interfaces.empty())
            changed = !list.empty();
        for (size_t i = 0; i < interfaces.size(); ++i)
            for (Entry &e : list)
                if (e.interface == interfaces[i] && !e.clients.empty()) {
                    // The entry is emptied, not erased, so the loop over the list stays valid;
                    // write_list leaves it out.
                    e.clients.clear();
                    changed = true;
                    interface_changed[i] = true;
                }
        for (size_t c = 0; c < clients.size(); ++c)
            for (Entry &e : list)
                if (remove_all(e.clients, clients[c])) {
                    changed = true;
                    client_changed[c] = true;
                }
        if (clients.empty() && interfaces.empty()) list.clear();
        // An untouched host is not written back.
        if (!changed) continue;
        host_changed[n] = true;
        // Set before the dry-run test, so messages and exit status come out the same whether or
        // not the store is written.
        written = true;
        if (!kd::cvt::session().flags.dryrun && !write_list(server, list, &err)) {
            cvt__error(err, "Error: can't set preferred network interface for %s\n",
                       names[n].c_str());
            return done(1);
        }
    }
    // If at least one host changed, names that matched nothing are only warnings and the status is
    // 0; if none did, the same messages are errors and the status is 1.
    const char *word = written ? "Warning" : "Error";
    if (named)
        for (size_t n = 0; n < names.size(); ++n)
            if (!host_changed[n])
                cvt__error(0, "%s: no PNI changes were made for host %s.\n", word,
                           names[n].c_str());
    for (size_t i = 0; i < interfaces.size(); ++i)
        if (!interface_changed[i])
            cvt__error(0, "%s: no PNI changes were made for interface %s.\n", word,
                       interfaces[i].c_str());
    for (size_t c = 0; c < clients.size(); ++c)
        if (!client_changed[c]) {
            char text[QOB_TEXT_NAME_SIZE] = "";
            qob__text_name(QOB_TYPE_HOST, &clients[c], text);
            cvt__error(0, "%s: no PNI changes were made for client %s.\n", word, text);
        }
    return done(written ? 0 : 1);
}

} // extern "C"
