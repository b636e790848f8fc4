/* User objects: the packed form of a user's fields (see README.md). The
 * hash and the legacy password never leave the administrative server this
 * way. */
#include "core/objects/internal/user_objects_internal.h"

#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace
{

using kd::fail;
using kd::cvd::get32;
using kd::cvd::put32;
using kd::qus::user_of;

// Turns a user into one contiguous record of bytes and back. packed_size_cb and pack_cb both take
// the length from packed_length, so the size announced is the size filled; pack_cb writes the
// fixed part at the offsets below, then appends the texts, the domains and the preauth entries.
// unpack_cb walks the same order with a Reader, so a field added or moved has to change in
// packed_length, pack_cb and unpack_cb together. It stores into the user as it reads, so a failure
// part way leaves a partly replaced user.
constexpr int kFlagsAt = 4;
constexpr int kClassAt = 8;
// 24 is the class uuid's offset 8 plus its 16 bytes; the salt's 12 bytes then run to offset 35.
constexpr int kSaltAt = 24;
constexpr int kSaltWidth = 12;

// A null text counts as an empty one, a lone terminator, exactly as put_text writes it; "abc"
// takes 4 bytes.
int text_bytes(const char *text)
{
    return text != nullptr ? static_cast<int>(std::strlen(text)) + 1 : 1;
}

int count_preauths(const qus_user *u)
{
    int n = 0;
    for (const qus_preauth *e = u->preauth; e != nullptr; e = e->next)
        n++;
    return n;
}

// The packed length of u's fields; 0 with QOB_ERR_BUFFER_TOO_SMALL when a
// count does not fit its byte.
int packed_length(const qus_user *u, int *length, int *err)
{
    int domains = u->domains != nullptr ? u->domains->count : 0;
    int preauths = count_preauths(u);
    // Each count travels in one byte. A count of 256 would be stored as 0, and the reader would
    // take the list's first bytes for the next field.
    if (domains > QUS_PACKED_LIST_MAX || preauths > QUS_PACKED_LIST_MAX)
        return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    // The closing 1 is the byte for the domain count; the preauth count gets its own below.
    int n = QUS_PACKED_FIXED + text_bytes(u->unix_name) + text_bytes(u->unix_group) +
            text_bytes(u->given_name) + text_bytes(u->email) + 1;
    for (int i = 0; i < domains; i++)
        n += text_bytes(u->domains->entries[i]);
    n += 1;
    // An entry is a 16-byte host, two texts and 2 bytes of attributes: user "bob" in domain "lab"
    // takes 16 + 4 + 4 + 2 = 26.
    for (const qus_preauth *e = u->preauth; e != nullptr; e = e->next)
        n += 16 + text_bytes(e->user) + text_bytes(e->domain) + 2;
    *length = n;
    return 1;
}

// Whether a text may go into the user's file: each field is one line
// there, so a line break would add a field of the sender's choosing.
bool one_line(const char *text)
{
    return std::strpbrk(text, "\r\n") == nullptr;
}

// An empty salt passes, and the text has to be terminated because the loop stops only at a zero
// byte or a bad character.
bool salt_form(const char *salt)
{
    for (const char *p = salt; *p != '\0'; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// Reads the packed fields in order; every read fails once one would pass
// the end.
struct Reader {
    const unsigned char *from;
    int length;
    // Index of the next unread byte; it stays between 0 and length.
    int at;
    bool malformed = false; // a text held a line break

    // Hands out a pointer into the packed buffer, not a copy, so the text lives only as long as
    // that buffer. The terminator must lie within the remaining bytes.
    bool text(const char **out)
    {
        if (at >= length) return false;
        const void *end = std::memchr(from + at, '\0', static_cast<size_t>(length - at));
        if (end == nullptr) return false;
        *out = reinterpret_cast<const char *>(from + at);
        at = static_cast<int>(static_cast<const unsigned char *>(end) - from) + 1;
        if (!one_line(*out)) {
            malformed = true;
            return false;
        }
        return true;
    }
    bool bytes(void *out, int n)
    {
        // Comparing with what is left, instead of adding n to at, cannot overflow.
        if (length - at < n) return false;
        std::memcpy(out, from + at, static_cast<size_t>(n));
        at += n;
        return true;
    }
};

template <size_t N> void set_field(char (&field)[N], const char *value)
{
    std::snprintf(field, N, "%s", value);
}

} // namespace

namespace kd::qus
{

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    *err = 0;
    *size = 0;
    if (!kd::qob::packable_version(QUS_FORMAT_VERSION, format_version))
        return fail(err, QOB_ERR_BAD_VERSION);
    return packed_length(user_of(object), size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *err = 0;
    *used = 0;
    if (!kd::qob::packable_version(QUS_FORMAT_VERSION, format_version))
        return fail(err, QOB_ERR_BAD_VERSION);
    const qus_user *u = user_of(object);
    int length = 0;
    if (!packed_length(u, &length, err)) return 0;
    // This one check covers all the writes below, which do not test the space again.
    if (space < length) return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    // Bytes that no field fills, such as the tail of a short salt, go out as zeros and not as
    // whatever the buffer held.
    std::memset(to, 0, static_cast<size_t>(length));
    to[0] = QUS_FORMAT_VERSION;
    put32(to + kFlagsAt, u->flags);
    uu_uuid net;
    if (!uu__to_network(&u->class_uuid, &net)) return fail(err, UU_ERR_INVALID_STRING);
    std::memcpy(to + kClassAt, &net, sizeof net);
    std::memcpy(to + kSaltAt, u->salt, strnlen(u->salt, sizeof u->salt - 1));
    int at = QUS_PACKED_FIXED;
    auto put_text = [&](const char *text) {
        if (text != nullptr) {
            size_t n = std::strlen(text);
            std::memcpy(to + at, text, n);
            at += static_cast<int>(n);
        }
        to[at++] = '\0';
    };
    put_text(u->unix_name);
    put_text(u->unix_group);
    put_text(u->given_name);
    put_text(u->email);
    int domains = u->domains != nullptr ? u->domains->count : 0;
    // The cast loses nothing: packed_length has already refused a larger count.
    to[at++] = static_cast<unsigned char>(domains);
    for (int i = 0; i < domains; i++)
        put_text(u->domains->entries[i]);
    to[at++] = static_cast<unsigned char>(count_preauths(u));
    for (const qus_preauth *e = u->preauth; e != nullptr; e = e->next) {
        uu__to_network(&e->host, &net);
        std::memcpy(to + at, &net, sizeof net);
        at += static_cast<int>(sizeof net);
        put_text(e->user);
        put_text(e->domain);
        uint16_t attributes = htons(e->attributes);
        // Copied bytewise because the texts before it can leave at on an odd offset.
        std::memcpy(to + at, &attributes, 2);
        at += 2;
    }
    *used = at;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    if (!kd::qob::check_packed_head(from, length, QUS_FORMAT_VERSION, QUS_PACKED_FIXED,
                                    format_version, err))
        return 0;
    qus_user *u = user_of(object);
    u->flags = get32(from + kFlagsAt);
    uu_uuid net;
    std::memcpy(&net, from + kClassAt, sizeof net);
    uu__from_network(&u->class_uuid, &net);
    // The extra zero byte terminates a salt that uses its full width.
    char salt[kSaltWidth + 1] = {};
    std::memcpy(salt, from + kSaltAt, kSaltWidth);
    if (!salt_form(salt)) return fail(err, CVD_ERR_MALFORMED);
    set_field(u->salt, salt);
    // Neither value is in the packed form, so a user unpacked over loses the ones it had.
    u->hash[0] = '\0';
    u->legacy_password[0] = '\0';

    Reader r{from, length, QUS_PACKED_FIXED};
    // A text read fails for a line break too: malformed, not short.
    auto short_or_malformed = [&r, err] {
        return fail(err, r.malformed ? int{CVD_ERR_MALFORMED} : int{QOB_ERR_TOO_FEW_BYTES});
    };
    const char *text = nullptr;
    struct Field {
        char *field;
        size_t size;
    } fields[] = {{u->unix_name, sizeof u->unix_name},
                  {u->unix_group, sizeof u->unix_group},
                  {u->given_name, sizeof u->given_name}};
    for (const Field &f : fields) {
        if (!r.text(&text)) return short_or_malformed();
        std::snprintf(f.field, f.size, "%s", text);
    }
    if (!r.text(&text)) return short_or_malformed();
    mm__free(QUS_EMAIL_TAG, u->email);
    // Cleared before the copy, so that a failed allocation does not leave a pointer to freed
    // memory. An empty packed email stays null.
    u->email = nullptr;
    if (*text != '\0' && (u->email = tx__malloc_and_copy(QUS_EMAIL_TAG, text)) == nullptr)
        return fail(err, QUS_ERR_NO_MEMORY);

    uint8_t count = 0;
    if (!r.bytes(&count, 1)) return short_or_malformed();
    // Without this the packed domains would be added to those the user already had.
    tx__free_text_list(&u->domains);
    for (int i = 0; i < count; i++) {
        int lerr = 0;
        if (!r.text(&text)) return short_or_malformed();
        if (!tx__add_to_text_list(&u->domains, text, 0, &lerr)) return fail(err, QUS_ERR_NO_MEMORY);
    }
    if (!r.bytes(&count, 1)) return short_or_malformed();
    free_preauths(&u->preauth);
    for (int i = 0; i < count; i++) {
        // Filled on the stack first: a read that fails below then has no allocated entry to
        // release.
        qus_preauth entry{};
        const char *user = nullptr, *domain = nullptr;
        uint16_t attributes = 0;
        if (!r.bytes(&net, sizeof net) || !r.text(&user) || !r.text(&domain) ||
            !r.bytes(&attributes, 2))
            return short_or_malformed();
        uu__from_network(&entry.host, &net);
        set_field(entry.user, user);
        set_field(entry.domain, domain);
        entry.attributes = ntohs(attributes);
        auto *e = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
        if (e == nullptr) return fail(err, QUS_ERR_NO_MEMORY);
        *e = entry;
        // Adding at the front reverses the list: entries packed as A, B come back as B, A.
        e->next = u->preauth;
        u->preauth = e;
    }
    // The last entry must end exactly at length; leftover bytes fail the call although the user is
    // filled in by now.
    if (r.at != length) return short_or_malformed();
    return 1;
}

} // namespace kd::qus
