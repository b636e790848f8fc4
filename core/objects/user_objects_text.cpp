/* User objects: the lines of a user's object file (see README.md). */
#include "core/objects/internal/user_objects_internal.h"

#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::fail;
using kd::qus::user_of;

// A value longer than its field keeps its first characters.
template <size_t N> void set_field(char (&field)[N], const char *value)
{
    std::snprintf(field, N, "%s", value);
}

// The hexadecimal number after a "0x" or "0X"; false without the prefix.
bool hex_value(const char *text, uint32_t *value)
{
    // An empty text is refused at its first character, before text[1] is read. "0x1F" gives 31,
    // and a bare "0x" is accepted as 0.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    *value = static_cast<uint32_t>(std::strtoul(text + 2, nullptr, 16));
    return true;
}

// Reads a "preauth map:" line's fields and adds the entry at the front; a
// line with a field missing or malformed adds nothing.
void add_preauth(qus_user *u, tx_token_state &state, char *token)
{
    qus_preauth entry{};
    int uerr = 0;
    uint32_t attributes = 0;
    // One token buffer serves all the fields, so each is converted or copied before the next is
    // read.
    if (!tx__next_token(&state, token) || !uu__from_string(&entry.host, token, &uerr)) return;
    if (!tx__next_token(&state, token)) return;
    set_field(entry.user, token);
    if (!tx__next_token(&state, token)) return;
    set_field(entry.domain, token);
    if (!tx__next_token(&state, token) || !hex_value(token, &attributes)) return;
    // Only the low 16 bits are kept: 0x12345 becomes 0x2345.
    entry.attributes = static_cast<uint16_t>(attributes);
    auto *e = static_cast<qus_preauth *>(mm__malloc(QUS_PREAUTH_TAG, sizeof(qus_preauth)));
    if (e == nullptr) return;
    *e = entry;
    e->next = u->preauth;
    u->preauth = e;
}

} // namespace

namespace kd::qus
{

// Writes keys that parse_line_cb recognises. Class, hash, salt and flags come out even when empty,
// the others only when set. The legacy password has no line here, so one that was read is gone
// from the file once the user is written again.
int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qus_user *u = user_of(object);
    char text[UU_STRING_SIZE];
    uu__to_string(&u->class_uuid, text);
    std::fprintf(f, "class:          %s\n", text);
    if (u->given_name[0] != '\0')
        std::fprintf(f, "given name:     %s\n", tx__tokenize(u->given_name));
    if (u->unix_name[0] != '\0') std::fprintf(f, "unix name:      %s\n", u->unix_name);
    if (u->unix_group[0] != '\0') std::fprintf(f, "group:          %s\n", u->unix_group);
    std::fprintf(f, "hash:           %s\nsalt:           %s\nflags:          0x%X\n", u->hash,
                 u->salt, u->flags);
    if (u->email != nullptr && u->email[0] != '\0')
        std::fprintf(f, "email:          %s\n", tx__tokenize(u->email));
    // parse_line_cb takes at most three domains from a line, so a fourth on the same line would be
    // lost on reading. Seven domains give lines of 3, 3 and 1.
    for (int i = 0; u->domains != nullptr && i < u->domains->count; i += 3) {
        std::string line = "domain:        ";
        for (int j = i; j < i + 3 && j < u->domains->count; j++)
            line.append(" ").append(u->domains->entries[j]);
        std::fprintf(f, "%s\n", line.c_str());
    }
    for (const qus_preauth *e = u->preauth; e != nullptr; e = e->next) {
        uu__to_string(&e->host, text);
        std::fprintf(f, "preauth map:   %s %s %s 0x%X\n", text, e->user, e->domain,
                     static_cast<unsigned>(e->attributes));
    }
    return 1;
}

// Returns 1 for a recognised key even when its value is absent, which leaves the field as it was.
// A 0 with *err still 0 means that the line has no known key; a 0 with *err set means that its
// value could not be stored.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    // A fresh user keeps its zeroed fields.
    if (line == nullptr) return 1;
    qus_user *u = user_of(object);
    std::vector<char> buffer(std::strlen(line) + 1);
    char *token = buffer.data();
    tx_token_state state{};
    state.cursor = line;
    state.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
    if (!tx__next_token(&state, token)) return 0;
    // Copied out because the values read next overwrite the token buffer.
    const std::string key = token;
    // The names a person gives may hold blanks: they come quoted.
    state.flags = key == "given name:" || key == "email:" ? TX_TOK_QUOTES : 0;
    struct Field {
        const char *key;
        char *field;
        size_t size;
    } fields[] = {{"given name:", u->given_name, sizeof u->given_name},
                  {"unix name:", u->unix_name, sizeof u->unix_name},
                  {"group:", u->unix_group, sizeof u->unix_group},
                  {"password:", u->legacy_password, sizeof u->legacy_password},
                  {"hash:", u->hash, sizeof u->hash},
                  {"salt:", u->salt, sizeof u->salt}};
    for (const Field &f : fields)
        if (key == f.key) {
            // A value too long for its field is cut to fit, not refused.
            if (tx__next_token(&state, token)) std::snprintf(f.field, f.size, "%s", token);
            return 1;
        }
    if (key == "flags:") {
        uint32_t flags = 0;
        if (tx__next_token(&state, token) && hex_value(token, &flags)) u->flags = flags;
    } else if (key == "class:") {
        if (tx__next_token(&state, token) && !uu__from_string(&u->class_uuid, token, err)) return 0;
    } else if (key == "email:") {
        if (tx__next_token(&state, token)) {
            // The copy is made before the old email is released, so running out of memory keeps
            // the old one.
            char *email = tx__malloc_and_copy(QUS_EMAIL_TAG, token);
            if (email == nullptr) return fail(err, QUS_ERR_NO_MEMORY);
            mm__free(QUS_EMAIL_TAG, u->email);
            u->email = email;
        }
    } else if (key == "domain:") {
        // Domains accumulate: each further "domain:" line adds to the list, which is how more than
        // three are read back.
        for (int i = 0; i < 3 && tx__next_token(&state, token); i++)
            if (!tx__add_to_text_list(&u->domains, token, 0, err)) return 0;
    } else if (key == "preauth map:") {
        add_preauth(u, state, token);
    } else {
        return 0;
    }
    return 1;
}

} // namespace kd::qus
