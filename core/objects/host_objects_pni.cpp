/* Preferred network interfaces of host objects: the lines of a server host
 * that say which of its IP names each client host has to use, read into
 * lists or looked up for one client, written back from lists, pruned of
 * lines that no longer fit the host, and the index of the chosen IP name. */
#include "core/objects/host_objects.h"

#include "core/objects/internal/host_objects_internal.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char kEntryTag[] = "CVqho/pni entry";
const char kIpNameTag[] = "CVqho/pni ip name";

using kd::fail;

// Frees its list on each way out of a scope, as the two structs below do. Code that hands the list
// on must null the pointer first, or the new owner is left with freed memory.
struct TextList {
    tx_text_list *list = nullptr;
    ~TextList() { tx__free_text_list(&list); }
};

struct PniList {
    qho_pni_entry *head = nullptr;
    ~PniList() { qho__free_pni_list(&head); }
};

struct UuidList {
    uu_list *list = nullptr;
    ~UuidList() { uu__free_uuid_list(&list); }
};

// The tokens of a line, quotes honoured.
std::vector<std::string> tokens_of(const char *line)
{
    std::vector<std::string> tokens;
    // Sized for the longest possible token, one that takes up the whole line, plus its terminator.
    std::vector<char> token(std::strlen(line) + 1);
    tx_token_state state{};
    state.cursor = line;
    state.flags = TX_TOK_QUOTES;
    while (tx__next_token(&state, token.data()))
        tokens.emplace_back(token.data());
    return tokens;
}

// The uuid a client token stands for: nil for "*", a uuid text, or the
// uuid of the host of that name. False for a name that names no host.
bool client_uuid(const std::string &token, uu_uuid *uuid)
{
    *uuid = uu__nil;
    if (token == "*") return true;
    int err = 0;
    // Uuid text is tried before a name and is accepted without checking that such a host exists;
    // known_client does make that check. The error code stays local, so callers learn only that
    // the token failed.
    if (uu__from_string(uuid, token.c_str(), &err)) return true;
    qob_object *host = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, token.c_str(), &host, &err)) return false;
    *uuid = host->uuid;
    qob__free(host);
    return true;
}

// Exact, case-sensitive match. Each entry must have its ip_name set.
qho_pni_entry *find_entry(qho_pni_entry *list, const std::string &ip_name)
{
    for (; list != nullptr; list = list->next)
        if (ip_name == list->ip_name) return list;
    return nullptr;
}

void copy_ip_name(char *out, const std::string &ip_name)
{
    if (out == nullptr) return;
    // strncpy writes no terminator when the name fills the space, hence the explicit one below.
    // Names over 127 characters are cut.
    std::strncpy(out, ip_name.c_str(), QHO_IP_NAME_SIZE - 1);
    out[QHO_IP_NAME_SIZE - 1] = '\0';
}

bool has_ip_name(const qho_host *h, const std::string &ip_name)
{
    // A host without IP names is matched by its own name, so a line naming the host itself still
    // fits.
    if (h->ip_names == nullptr || h->ip_names->count == 0)
        return h->header.name != nullptr && ip_name == h->header.name;
    int index = 0, err = 0;
    return tx__find_in_text_list(h->ip_names, ip_name.c_str(), &index, &err) != 0;
}

// Whether a line's first client token names any client or an existing host.
bool known_client(const std::string &token)
{
    if (token == "*") return true;
    uu_uuid uuid;
    int err = 0;
    if (uu__from_string(&uuid, token.c_str(), &err))
        return qob__local_find_uuid(QOB_TYPE_HOST, &uuid) != nullptr;
    return qob__local_find_name(QOB_TYPE_HOST, token.c_str()) != nullptr;
}

// Whether line is a preferred network interface line (tag pni); the rest
// of the line after the tag is left in *rest.
bool is_pni_line(const char *line, const std::string &pni, const char **rest)
{
    // On a match, *rest points into line and is valid only as long as line is; otherwise *rest is
    // left untouched.
    std::vector<char> first(std::strlen(line) + 1);
    tx_token_state state{};
    state.cursor = line;
    state.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
    if (!tx__next_token(&state, first.data()) || pni != first.data()) return false;
    *rest = state.cursor;
    return true;
}

} // namespace

bool kd::qho::has_pni_lines(const qob_object *object)
{
    const std::string pni = pni_tag();
    const char *rest = nullptr;
    // An object without kept lines has a null list, which ends the loop at once.
    for (int i = 0; object->kept != nullptr && i < object->kept->count; i++)
        if (is_pni_line(object->kept->entries[i], pni, &rest)) return true;
    return false;
}

int kd::qho::prune_pni_lines(const qob_object *object, const char *tag, int *err)
{
    *err = 0;
    const std::string pni = pni_tag();
    // Returns success without touching the object when the change concerns another tag or there
    // are no lines to prune.
    if (tag == nullptr || pni != tag || object->kept == nullptr) return 1;
    // The lines belong to the cached object, which this pass rewrites.
    auto *host = reinterpret_cast<qho_host *>(const_cast<qob_object *>(object));
    // Survivors are collected in a separate list, so a failed add leaves the object's own lines as
    // they were.
    TextList kept;
    bool removed = false;
    for (int i = 0; i < object->kept->count; i++) {
        const char *line = object->kept->entries[i];
        const char *rest = nullptr;
        if (is_pni_line(line, pni, &rest)) {
            std::vector<std::string> words = tokens_of(rest);
            // Only the first client is checked: "nic1 hostA hostB" stays while hostA exists,
            // whatever hostB is. A line with an IP name but no client is dropped.
            if (words.size() < 2 || !has_ip_name(host, words[0]) || !known_client(words[1])) {
                removed = true;
                continue;
            }
        }
        // Lines with other tags come through here too and keep their text and order.
        if (!tx__add_to_text_list(&kept.list, line, 0, err)) return 0;
    }
    if (!removed) return 1;
    // The old lines can go only now, since the loop reads from them. If none survived, kept
    // becomes null.
    tx__free_text_list(&host->header.kept);
    host->header.kept = kept.list;
    kept.list = nullptr;
    return qob__local_update(QOB_TYPE_HOST, object, nullptr, err);
}

// Works in two modes. With a client it only looks up a name and builds no entries, so *list stays
// null; without one it gathers entries, merging lines that share an IP name.
int qho__get_pni_list(const uu_uuid *server, const uu_uuid *client, qho_pni_entry **list,
                      char *ip_name, int *err)
{
    *err = 0;
    if (list != nullptr) *list = nullptr;
    if (ip_name != nullptr) ip_name[0] = '\0';
    TextList lines;
    if (!qob__fetch_supp(QOB_TYPE_HOST, server, QHO_PNI_PARAM, &lines.list, err)) return 0;
    // Owns the entries until the hand-over at the end, so an early error return frees a half-built
    // list.
    PniList built;
    qho_pni_entry **tail = &built.head;
    std::string fallback;
    bool format_problem = false;
    for (int i = 0; lines.list != nullptr && i < lines.list->count; i++) {
        std::vector<std::string> words = tokens_of(lines.list->entries[i]);
        if (words.empty()) continue;
        const std::string &name = words[0];
        // Undoes the wrapping of qho__set_pni_list: lines "nic1 A" and "nic1 B" give one entry
        // nic1 with clients A and B.
        qho_pni_entry *existing = client == nullptr ? find_entry(built.head, name) : nullptr;
        UuidList fresh;
        for (size_t w = 1; w < words.size(); w++) {
            uu_uuid uuid;
            if (!client_uuid(words[w], &uuid)) {
                format_problem = true;
                continue;
            }
            if (client != nullptr) {
                // The client's own line wins at once, even over an earlier "*" line, and any
                // format problem met before it is dropped.
                if (uu__compare(&uuid, client) == 0) {
                    copy_ip_name(ip_name, name);
                    return 1;
                }
                // Each "*" line overwrites the one before, so the last counts. It is used only
                // after all lines were searched for the client itself.
                if (uu__compare(&uuid, &uu__nil) == 0) fallback = name;
                continue;
            }
            uu_list **target = existing != nullptr ? &existing->clients : &fresh.list;
            // A client repeated for the same IP name is kept once and is not an error, so the code
            // is cleared.
            if (!uu__add_to_uuid_list(target, &uuid, UU_NO_DUPLICATES, err)) {
                if (*err != UU_ERR_DUPLICATE) return 0;
                *err = 0;
            }
        }
        // Null when the clients went to an existing entry, when no token was usable, or in lookup
        // mode. No entry is thus made without clients.
        if (fresh.list == nullptr) continue;
        auto *entry = static_cast<qho_pni_entry *>(mm__malloc(kEntryTag, sizeof(qho_pni_entry)));
        if (entry == nullptr) return fail(err, QOB_ERR_NO_MEMORY);
        *entry = qho_pni_entry{};
        // The entry is linked before this result is checked, so that built frees it on failure;
        // qho__free_pni_list accepts a null ip_name.
        entry->ip_name = tx__malloc_and_copy(kIpNameTag, name.c_str());
        *tail = entry;
        tail = &entry->next;
        if (entry->ip_name == nullptr) return fail(err, QOB_ERR_NO_MEMORY);
        entry->clients = fresh.list;
        fresh.list = nullptr;
    }
    if (client != nullptr) copy_ip_name(ip_name, fallback);
    if (list != nullptr) {
        *list = built.head;
        built.head = nullptr;
    }
    // The list has already been handed over, so the caller must free it even when this fails.
    return format_problem ? fail(err, QHO_ERR_PNI_FORMAT) : 1;
}

void qho__free_pni_list(qho_pni_entry **list)
{
    while (*list != nullptr) {
        qho_pni_entry *entry = *list;
        *list = entry->next;
        if (entry->ip_name != nullptr) mm__free(kIpNameTag, entry->ip_name);
        uu__free_uuid_list(&entry->clients);
        mm__free(kEntryTag, entry);
    }
}

int qho__set_pni_list(const uu_uuid *server, const qho_pni_entry *list, int *err)
{
    *err = 0;
    TextList lines;
    for (const qho_pni_entry *e = list; e != nullptr; e = e->next) {
        // An entry without clients would give a line that the reader ignores and pruning removes.
        if (e->ip_name == nullptr || e->clients == nullptr || e->clients->count == 0) continue;
        std::string text = e->ip_name;
        for (int i = 0; i < e->clients->count; i++) {
            // Length is tested before a client is added, so lines may run past the limit. With a
            // 10-character IP name and 36-character uuids the text grows 10, 47, 84, and the third
            // client starts a new line.
            if (text.size() >= QHO_PNI_LINE_WRAP) {
                if (!tx__add_to_text_list(&lines.list, text.c_str(), 0, err)) return 0;
                text = e->ip_name;
            }
            const uu_uuid &u = e->clients->uuids[i];
            char uuid[UU_STRING_SIZE] = "*";
            // Clients are written as uuids, never names, so a list read from host names comes back
            // as uuid text. Nil stays "*", which client_uuid turns into nil again.
            if (uu__compare(&u, &uu__nil) != 0) uu__to_string(&u, uuid);
            text += std::string(" ") + uuid;
        }
        if (!tx__add_to_text_list(&lines.list, text.c_str(), 0, err)) return 0;
    }
    return qob__set_supp(QOB_TYPE_HOST, server, QHO_PNI_PARAM, lines.list, err);
}

int qho__set_lcl_pni_index(qho_host *host, const uu_uuid *client, int *err)
{
    *err = 0;
    if (host->preferred_index != QHO_PNI_UNRESOLVED || host->ip_names == nullptr ||
        host->ip_names->count < 2)
        return 1;
    char ip_name[QHO_IP_NAME_SIZE];
    // A format problem fails the call here and leaves the index unresolved, even if a "*" line
    // supplied a name.
    if (!qho__get_pni_list(&host->header.uuid, client, nullptr, ip_name, err)) return 0;
    // No line applies to this client. The index stays QHO_PNI_UNRESOLVED, so a later call reads
    // the lines again.
    if (ip_name[0] == '\0') return 1;
    int index = 0;
    if (!tx__find_in_text_list(host->ip_names, ip_name, &index, err))
        return fail(err, QHO_ERR_PNI_NOT_IN_IP_NAMES);
    host->preferred_index = static_cast<int16_t>(index);
    return 1;
}

int qho__set_pni_index(qho_host *host, int *err)
{
    *err = 0;
    // Same test as in qho__set_lcl_pni_index, made early so that a host with nothing to resolve
    // does not need this host's identity, whose lookup can fail.
    if (host->preferred_index != QHO_PNI_UNRESOLVED || host->ip_names == nullptr ||
        host->ip_names->count < 2)
        return 1;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return 0;
    return qho__set_lcl_pni_index(host, &id->host, err);
}
