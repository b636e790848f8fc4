/* Connection descriptors: their text form, copies, equivalence, and whether
 * one names this host or the administrative server. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

namespace
{

// Works on descriptors made of a kind and a ref whose meaning the kind decides: an ndaddr, a C
// string, a tx_text_list, or nothing for the admin and local kinds. Rendering, copying, freeing
// and comparing all depend on that kind, so a new one has to be considered in each. The local and
// admin tests share one matcher for names and lists and differ in the getters they hand it. The
// local test also obeys a flag in the shared connection manager state that forces its answer to
// no. Calls that can fail return 1 on success and give the reason in err, while the yes or no
// travels in a separate out parameter.
const char kCdescTag[] = "CVcvd/cdesc";

using kd::fail;

// The format must hold exactly one %s, which text fills. The piece is built in a fixed buffer, so
// snprintf cuts anything beyond CVD_CDESC_TEXT_MAX - 1 characters, the closing bracket included.
void append(std::string &to, const char *format, const char *text)
{
    char piece[CVD_CDESC_TEXT_MAX];
    std::snprintf(piece, sizeof piece, format, text);
    to += piece;
}

// Whether text equals name or an entry of list (exact, case counts).
bool names_host(const char *text, const char *name, const tx_text_list *list)
{
    if (text == nullptr) return false;
    if (name != nullptr && std::strcmp(text, name) == 0) return true;
    // A null list or a null entry is skipped, so a host with only a name or only a list can still
    // match.
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (list->entries[i] != nullptr && std::strcmp(text, list->entries[i]) == 0) return true;
    return false;
}

// Kinds 4 and 5 against a host's registered name and address list; when
// neither is registered, the name query's error.
int match_texts(const cvd_cdesc *d, int (*get_name)(const char **, int *),
                int (*get_list)(const tx_text_list **, int *), unsigned char *out, int *err)
{
    const char *name = nullptr;
    const tx_text_list *list = nullptr;
    int list_err = 0, name_err = 0;
    get_list(&list, &list_err);
    // One source is enough: the call fails only when the name query fails and no list came back
    // either.
    if (!get_name(&name, &name_err) && list == nullptr) return fail(err, name_err);
    if (d->kind == CVD_CDESC_NAME) {
        *out = names_host(static_cast<const char *>(d->ref), name, list) ? 1 : 0;
        return 1;
    }
    const auto *texts = static_cast<const tx_text_list *>(d->ref);
    // One matching entry settles it. Without a match *out is left alone, so the caller must have
    // zeroed it; a null list therefore succeeds with the answer no.
    for (int i = 0; texts != nullptr && i < texts->count; ++i)
        if (names_host(texts->entries[i], name, list)) *out = 1;
    return 1;
}

} // namespace

// For these two kinds the kind says everything, so ref stays null and cvd__equiv_cdesc calls any
// two of the same kind equal.
const cvd_cdesc cvd__admin_cdesc = {CVD_CDESC_ADMIN, nullptr, nullptr};
const cvd_cdesc cvd__local_cdesc = {CVD_CDESC_LOCAL, nullptr, nullptr};

// The text is built in full first and then cut to fit buf. With size 8, "[local host]" becomes
// "[local " plus the terminator; with size 0 or less buf is not written at all.
char *cvd__cdesc_to_text(const cvd_cdesc *d, char *buf, int size)
{
    std::string text;
    char address[80];
    switch (d->kind) {
    case CVD_CDESC_ADMIN:
        text = "[admin server]";
        break;
    case CVD_CDESC_LOCAL:
        text = "[local host]";
        break;
    case CVD_CDESC_ADDRESS:
        nd__addr_text(static_cast<const ndaddr *>(d->ref), ND_TEXT_PORT, address, sizeof address);
        append(text, "[ip address=%s]", d->ref != nullptr ? address : "NULL");
        break;
    case CVD_CDESC_NAME:
        if (d->ref == nullptr)
            text = "[ip name=NULL]";
        else
            append(text, "[ip name=\"%s\"]", static_cast<const char *>(d->ref));
        break;
    case CVD_CDESC_LIST: {
        const auto *list = static_cast<const tx_text_list *>(d->ref);
        text = "[ip text list=";
        if (list == nullptr)
            text += "NULL";
        else if (list->count == 0)
            text += "EMPTY";
        // Entries are quoted and separated by commas, as in [ip text list="a", "b"]; a null entry
        // shows as "".
        for (int i = 0; list != nullptr && i < list->count; ++i) {
            text += i == 0 ? "\"" : ", \"";
            text += list->entries[i] != nullptr ? list->entries[i] : "";
            text += "\"";
        }
        text += "]";
        break;
    }
    default:
        std::snprintf(address, sizeof address, "[UNKNOWN cdesc.sw value 0x%X]", d->kind);
        text = address;
    }
    if (size > 0) {
        size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size()
                                                               : static_cast<size_t>(size - 1);
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return buf;
}

// An address or name is stored in the same block, right behind the descriptor, so one free
// releases both: the name "abc" adds 4 bytes, terminator included. A list is a separate allocation
// that the copy owns. Release the result with cvd__free_copied_cdesc.
int cvd__copy_cdesc(const cvd_cdesc *d, cvd_cdesc **copy, int *err)
{
    *err = 0;
    *copy = nullptr;
    size_t extra = 0;
    if (d->kind == CVD_CDESC_ADDRESS && d->ref != nullptr) extra = sizeof(ndaddr);
    if (d->kind == CVD_CDESC_NAME && d->ref != nullptr)
        extra = std::strlen(static_cast<const char *>(d->ref)) + 1;
    auto *block = static_cast<unsigned char *>(
        mm__calloc(kCdescTag, 1, static_cast<int>(sizeof(cvd_cdesc) + extra)));
    if (block == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    auto *c = reinterpret_cast<cvd_cdesc *>(block);
    c->kind = d->kind;
    if (extra != 0) {
        std::memcpy(block + sizeof(cvd_cdesc), d->ref, extra);
        c->ref = block + sizeof(cvd_cdesc);
    } else if (d->kind == CVD_CDESC_LIST && d->ref != nullptr) {
        tx_text_list *list = nullptr;
        if (!tx__copy_text_list(static_cast<const tx_text_list *>(d->ref), &list, err)) {
            // The descriptor block is released here because *copy is still null and the caller has
            // nothing to free.
            mm__free(kCdescTag, block);
            return 0;
        }
        c->ref = list;
    }
    *copy = c;
    return 1;
}

// Only for results of cvd__copy_cdesc, whose kind must not have changed since, as it decides
// whether a separate list is freed. *copy is nulled, so a second call does nothing.
void cvd__free_copied_cdesc(cvd_cdesc **copy)
{
    if (copy == nullptr || *copy == nullptr) return;
    if ((*copy)->kind == CVD_CDESC_LIST) {
        auto *list = const_cast<tx_text_list *>(static_cast<const tx_text_list *>((*copy)->ref));
        tx__free_text_list(&list);
    }
    mm__free(kCdescTag, *copy);
    *copy = nullptr;
}

int cvd__equiv_cdesc(const cvd_cdesc *a, const cvd_cdesc *b)
{
    // Two null descriptors are equivalent; a null and a non-null one are not.
    if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
    if (a->kind != b->kind) return 0;
    switch (a->kind) {
    case CVD_CDESC_ADMIN:
    case CVD_CDESC_LOCAL:
        return 1;
    case CVD_CDESC_ADDRESS:
        if (a->ref == nullptr || b->ref == nullptr) return a->ref == b->ref ? 1 : 0;
        // Compares the raw bytes of the whole ndaddr, so a difference in any part of it counts.
        return std::memcmp(a->ref, b->ref, sizeof(ndaddr)) == 0 ? 1 : 0;
    case CVD_CDESC_NAME:
        if (a->ref == nullptr || b->ref == nullptr) return a->ref == b->ref ? 1 : 0;
        return std::strcmp(static_cast<const char *>(a->ref), static_cast<const char *>(b->ref)) ==
                       0
                   ? 1
                   : 0;
    case CVD_CDESC_LIST:
        return tx__equiv_text_list(static_cast<const tx_text_list *>(a->ref),
                                   static_cast<const tx_text_list *>(b->ref));
    default:
        // An unrecognised kind is equivalent to nothing, not even to itself.
        return 0;
    }
}

int cvd__is_local_ref(const cvd_cdesc *d, unsigned char *is_local, int *err)
{
    *err = 0;
    *is_local = 0;
    // Checked before the kind, so while the flag is set even CVD_CDESC_LOCAL is reported as not
    // local, and the call still succeeds.
    if (cvd__forcing_nonlocal_ref()) return 1;
    switch (d->kind) {
    case CVD_CDESC_ADMIN:
        *is_local = cvu__is_admin_host() ? 1 : 0;
        return 1;
    case CVD_CDESC_LOCAL:
        *is_local = 1;
        return 1;
    case CVD_CDESC_ADDRESS: {
        const auto *a = static_cast<const ndaddr *>(d->ref);
        *is_local = a != nullptr && (nd__is_any(a) || nd__is_loopback(a)) ? 1 : 0;
        return 1;
    }
    case CVD_CDESC_NAME:
    case CVD_CDESC_LIST:
        return match_texts(d, cvu__get_host_name, cvu__get_host_iptl, is_local, err);
    default:
        return fail(err, CVD_ERR_BAD_SWITCH);
    }
}

// Mirrors cvd__is_local_ref, but ignores the forcing flag and has no case for addresses, which end
// in CVD_ERR_BAD_SWITCH.
int cvd__is_admin_ref(const cvd_cdesc *d, unsigned char *is_admin, int *err)
{
    *err = 0;
    *is_admin = 0;
    switch (d->kind) {
    case CVD_CDESC_ADMIN:
        *is_admin = 1;
        return 1;
    case CVD_CDESC_LOCAL:
        *is_admin = cvu__is_admin_host() ? 1 : 0;
        return 1;
    case CVD_CDESC_NAME:
    case CVD_CDESC_LIST:
        return match_texts(d, cvu__get_admin_name, cvu__get_admin_iptl, is_admin, err);
    default:
        return fail(err, CVD_ERR_BAD_SWITCH);
    }
}

// Any nonzero flag turns forcing on and 0 turns it off. Without a state the request is dropped,
// and cvd__forcing_nonlocal_ref then reports 0.
void cvd__force_nonlocal_ref(int flag)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr) s->force_nonlocal = flag != 0;
}

int cvd__forcing_nonlocal_ref(void)
{
    kd::cvd::State *s = kd::cvd::state();
    return s != nullptr && s->force_nonlocal ? 1 : 0;
}
