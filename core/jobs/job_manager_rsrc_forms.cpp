/* Resource requirements as text (state file and readable) and on the wire. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Turns lists of resource requirements into readable text, state file lines and a packed byte
// form, and reads the last two back. The state file is read one line at a time, so level and flags
// wait in a context that the first call allocates and rj__free_rsrc_cxt releases. For the byte
// form, the length is worked out first and handed to the encoder, which fails if it writes a
// different number of bytes. Both readers create their entries through rj__add_rsrc. A new
// resource type has to be handled alike in the formatter, the line reader, the length count, the
// encoder and the decoder.
constexpr char kCxtTag[] = "DVrj/rsrc cxt";
constexpr char kLineTag[] = "DVrj/parser string";
constexpr int kEntryHeader = 8;

// Holds what earlier lines said until a "resource:" line uses it. The level stays in force for
// later resources, while the flags are cleared after each one.
struct ReadCxt {
    uint8_t level;
    uint8_t flags;
};

bool nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// Appends to buffer without passing its end.
void add(char *buffer, const char *text)
{
    // The room left is worked out from RJ_RSRC_TEXT_BUF, so buffer must be an array of at least
    // that size and already terminated. Text that does not fit is cut off, and the result stays
    // terminated.
    size_t n = std::strlen(buffer);
    std::snprintf(buffer + n, RJ_RSRC_TEXT_BUF - n, "%s", text);
}

void add_uuid(char *buffer, const uu_uuid &u)
{
    char t[64];
    uu__to_string(&u, t);
    add(buffer, t);
}

void add_name(char *buffer, int type, const uu_uuid &u)
{
    char name[QOB_TEXT_NAME_SIZE];
    add(buffer, qob__text_name(type, &u, name));
}

// "*" or a uuid text before any "@": the nil uuid or the uuid.
bool parse_uuid(const char *text, uu_uuid *u, int *err)
{
    *u = uu__nil;
    // An empty text counts as "*", so a device written with nothing before its "@" also gives the
    // nil uuid.
    if (std::strcmp(text, "*") == 0 || text[0] == '\0') return true;
    return uu__from_string(u, text, err) != 0;
}

} // namespace

// Formats one entry into the caller's buffer, which must hold RJ_RSRC_TEXT_BUF bytes, and returns
// that same buffer. With file set, it writes the keywords and uuids that rj__read_rsrc_bs parses;
// otherwise it writes object names for people to read. Changing a keyword in the first form means
// changing the reader too.
char *rj__fmt_rsrc(const rj_rsrc *r, char *buffer, int file)
{
    buffer[0] = '\0';
    if (file) {
        switch (r->type) {
        case RJ_RSRC_NULL:
            add(buffer, "null");
            break;
        case RJ_RSRC_HOST:
            add(buffer, "host ");
            if (nil(r->first))
                add(buffer, "*");
            else
                add_uuid(buffer, r->first);
            break;
        case RJ_RSRC_DEVICE:
            add(buffer, "device ");
            if (r->any_device)
                add(buffer, "*");
            else
                add_uuid(buffer, r->first);
            // The host part is left out when any host will do. The reader then finds no "@" and
            // leaves the second uuid nil.
            if (!r->any_host) {
                add(buffer, "@");
                add_uuid(buffer, r->second);
            }
            break;
        case RJ_RSRC_READABLE_FILE:
            add(buffer, "readable_file ");
            add_uuid(buffer, r->first);
            add(buffer, " ");
            // A null text is written as an empty one, so the state file does not tell the two
            // apart.
            add(buffer, tx__tokenize(r->text1 != nullptr ? r->text1 : ""));
            break;
        case RJ_RSRC_READABLE_VOL:
            add(buffer, "readable_vol ");
            add(buffer, tx__tokenize(r->text1 != nullptr ? r->text1 : ""));
            add(buffer, " ");
            add(buffer, tx__tokenize(r->text2 != nullptr ? r->text2 : ""));
            break;
        case RJ_RSRC_WRITABLE_VOL:
            add(buffer, "writable_vol ");
            add(buffer, r->text1 != nullptr ? r->text1 : "");
            break;
        // An unknown type is shown by its number instead of failing, so a list holding one can
        // still be printed.
        default: {
            char t[48];
            std::snprintf(t, sizeof t, "(resource type=%d?)", r->type);
            add(buffer, t);
        }
        }
    } else {
        switch (r->type) {
        case RJ_RSRC_NULL:
            break;
        case RJ_RSRC_HOST:
            if (nil(r->first))
                add(buffer, "any host");
            else {
                add(buffer, "host ");
                add_name(buffer, QOB_TYPE_HOST, r->first);
            }
            break;
        case RJ_RSRC_DEVICE:
            if (r->any_device)
                add(buffer, "any device");
            else {
                add(buffer, "device ");
                add_name(buffer, QOB_TYPE_DEVICE, r->first);
            }
            if (!r->any_host) {
                add(buffer, "@");
                add_name(buffer, QOB_TYPE_HOST, r->second);
            }
            break;
        case RJ_RSRC_READABLE_FILE:
            add(buffer, "host ");
            add_name(buffer, QOB_TYPE_HOST, r->first);
            add(buffer, ", file ");
            add(buffer, r->text1 != nullptr ? r->text1 : "");
            break;
        case RJ_RSRC_READABLE_VOL:
            if (r->text1 != nullptr) {
                add(buffer, "volume ");
                add(buffer, r->text1);
            }
            if (r->text2 != nullptr) {
                add(buffer, r->text1 != nullptr ? " / tag " : "volume tag ");
                add(buffer, r->text2);
            }
            break;
        case RJ_RSRC_WRITABLE_VOL:
            if (r->text1 != nullptr) {
                add(buffer, "family ");
                add(buffer, r->text1);
            } else {
                add(buffer, "null family");
            }
            break;
        default: {
            char t[48];
            std::snprintf(t, sizeof t, "(resource type=%d?)", r->type);
            add(buffer, t);
        }
        }
    }
    // For a host or a device the state reader ignores this suffix and takes the flag from the
    // "flags:" line.
    if ((r->flags & RJ_RSRC_OPTIONAL) != 0) add(buffer, " (opt)");
    return buffer;
}

// Joins the entries into one expression: neighbours at level 2 are alternatives joined by "or",
// and everything else is joined by "and". Levels 1, 2, 2 give "A and (B or C)", while levels 1, 2
// give "A and B" with no parentheses. The result points into str, or to a constant empty string if
// nothing was appended, so it must not be freed on its own.
const char *rj__fmt_rsrc_list(const rj_rsrc *list, cvu_str *str)
{
    bool mark = false;
    char text[RJ_RSRC_TEXT_BUF];
    for (const rj_rsrc *r = list; r != nullptr; r = r->next) {
        const rj_rsrc *n = r->next;
        if (r->type == RJ_RSRC_NULL) {
            // A null entry at level 1 ahead of a level 2 group only opens the parenthesis. Null, B
            // and C at levels 1, 2, 2 give "(B or C)", with no text for the null itself.
            if (r->level == 1 && n != nullptr && n->level == 2 && n->next != nullptr) {
                cvu__append_to_str(str, "(");
                mark = true;
                continue;
            }
            cvu__append_to_str(str, "NULL? ");
        }
        rj__fmt_rsrc(r, text, 0);
        // A list that starts at level 2 has no earlier entry to open the parenthesis, so the first
        // entry does it here.
        if (r == list && r->level == 2 && n != nullptr) {
            cvu__append_to_str(str, "(");
            mark = true;
        }
        cvu__append_to_str(str, text);
        if (n != nullptr) {
            if (r->level != 2 && n->level != 2) {
                cvu__append_to_str(str, " and ");
            } else if (r->level != 2) {
                if (n->next != nullptr) {
                    cvu__append_to_str(str, " and (");
                    mark = true;
                } else {
                    cvu__append_to_str(str, " and ");
                }
            } else if (n->level == 2) {
                cvu__append_to_str(str, " or ");
            } else {
                // A parenthesis is open whenever this is reached, because a level 2 group is left
                // without one only if its single entry ends the list.
                cvu__append_to_str(str, ") and ");
                mark = false;
            }
        } else if (r->level == 2 && mark) {
            cvu__append_to_str(str, ")");
        }
    }
    return str->buf != nullptr ? str->buf : "";
}

// Writes level and flags ahead of the resource, because the reader creates the entry when it meets
// the "resource:" line and can apply only what it has seen by then.
int rj__write_rsrc_bs(const rj_rsrc *list, FILE *file, int *err)
{
    *err = 0;
    static const char *const kAvail[] = {"unknown", "no", "maybe", "yes"};
    char text[RJ_RSRC_TEXT_BUF];
    for (const rj_rsrc *r = list; r != nullptr; r = r->next) {
        // Zero flags need no line, since the reader clears its flags after each resource.
        if (r->flags != 0) std::fprintf(file, "    flags:          %X\n", r->flags);
        std::fprintf(file, "    level:          %d\n", r->level);
        // The index is held to the four table entries, so larger values print as "unknown". The
        // reader has no branch for this key and does not restore the value.
        std::fprintf(file, "    available:      %s\n",
                     kAvail[r->available <= 3 ? r->available : 0]);
        std::fprintf(file, "    resource:       %s\n", rj__fmt_rsrc(r, text, 1));
    }
    return 1;
}

// May be called when no line was ever read. Clearing the pointer makes a second call harmless and
// lets the next read start again at level 1.
void rj__free_rsrc_cxt(void **context)
{
    if (*context != nullptr) mm__free(kCxtTag, *context);
    *context = nullptr;
}

// Takes one state file line and appends to the list only for a "resource:" line it recognises.
// Other keys and unknown resource words change nothing and still return 1. The caller starts with
// a null *context, passes the same one for each line, and frees it afterwards, also after a
// failure.
int rj__read_rsrc_bs(rj_rsrc **list, void **context, const char *line, int *err)
{
    *err = 0;
    if (*context == nullptr) {
        *context = mm__calloc(kCxtTag, 1, sizeof(ReadCxt));
        if (*context == nullptr) {
            *err = RJ_ERR_NO_MEMORY;
            return 0;
        }
        // Resources that come before any "level:" line are taken as level 1.
        static_cast<ReadCxt *>(*context)->level = 1;
    }
    auto *cxt = static_cast<ReadCxt *>(*context);
    // One allocation serves four token buffers, each as long as the whole line with its
    // terminator. A line of 30 characters gives n = 31 and 124 bytes, with the buffers at offsets
    // 0, 31, 62 and 93.
    size_t n = std::strlen(line) + 1;
    char *tok = static_cast<char *>(mm__malloc(kLineTag, (int)n * 4));
    if (tok == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    char *key = tok, *word = tok + n, *a = tok + 2 * n, *b = tok + 3 * n;
    tx_token_state ts{};
    ts.cursor = line;
    ts.flags = 7;
    if (tx__next_token(&ts, key) && tx__next_token(&ts, word)) {
        bool have_a = tx__next_token(&ts, a) != 0;
        bool have_b = have_a && tx__next_token(&ts, b) != 0;
        if (std::strcmp(key, "level:") == 0) {
            int v = 0;
            if (cvu__decode_dec(word, &v)) cxt->level = (uint8_t)v;
        } else if (std::strcmp(key, "flags:") == 0) {
            unsigned v = 0;
            if (std::sscanf(word, "%x", &v) == 1) cxt->flags = (uint8_t)v;
        } else if (std::strcmp(key, "resource:") == 0) {
            uu_uuid u1 = uu__nil, u2 = uu__nil;
            int type = -1;
            const void *first = nullptr, *second = nullptr;
            if (std::strcmp(word, "null") == 0) {
                type = RJ_RSRC_NULL;
            } else if (std::strcmp(word, "host") == 0 && have_a) {
                char *at = std::strchr(a, '@');
                if (at != nullptr) *at = '\0';
                if (parse_uuid(a, &u1, err)) type = RJ_RSRC_HOST;
                first = &u1;
            } else if (std::strcmp(word, "device") == 0 && have_a) {
                char *at = std::strchr(a, '@');
                // Splits the word in place, so "*@" followed by a uuid leaves u1 nil and puts the
                // host in u2.
                if (at != nullptr) *at++ = '\0';
                if (parse_uuid(a, &u1, err) && (at == nullptr || parse_uuid(at, &u2, err)))
                    type = RJ_RSRC_DEVICE;
                first = &u1;
                second = &u2;
            } else if (std::strcmp(word, "readable_file") == 0 && have_b) {
                char *at = std::strchr(a, '@');
                if (at != nullptr) *at = '\0';
                if (parse_uuid(a, &u1, err)) type = RJ_RSRC_READABLE_FILE;
                first = &u1;
                second = b;
            } else if (std::strcmp(word, "readable_vol") == 0 && have_b) {
                type = RJ_RSRC_READABLE_VOL;
                // Empty words become null again, undoing the empty text the writer puts in place
                // of a null volume or tag.
                first = a[0] != '\0' ? a : nullptr;
                second = b[0] != '\0' ? b : nullptr;
            } else if (std::strcmp(word, "writable_vol") == 0) {
                type = RJ_RSRC_WRITABLE_VOL;
                first = have_a ? a : nullptr;
            }
            // A uuid that fails to parse leaves type at -1, so no entry is made from half a line.
            if (*err == 0 && type >= 0)
                rj__add_rsrc(list, cxt->level, type, cxt->flags, first, second, nullptr, err);
            cxt->flags = 0;
        }
    }
    // The pointers in first and second may lead into this block, so it has to outlive the
    // rj__add_rsrc call.
    mm__free(kLineTag, tok);
    return *err == 0;
}

// Must count exactly the bytes rj__hton_rsrc_spec writes: 4 for the length, 8 per entry, then
// uuids and terminated texts. A single host takes 4 + 8 + 16 = 28; a readable file with the text
// "a.txt" takes 4 + 8 + 16 + 6 = 34.
int rj__rsrc_spec_len(const rj_rsrc *list, int version, int *err)
{
    *err = 0;
    if (!kd::rj::version_one(version, RJ_ERR_TYPE_LENGTH, err)) return 0;
    int n = 4;
    for (const rj_rsrc *r = list; r != nullptr; r = r->next) {
        n += kEntryHeader;
        switch (r->type) {
        case RJ_RSRC_HOST:
            n += 16;
            break;
        case RJ_RSRC_DEVICE:
            n += 32;
            break;
        case RJ_RSRC_READABLE_FILE:
            n += 16;
            [[fallthrough]];
        default:
            if (r->text1 != nullptr) n += (int)std::strlen(r->text1) + 1;
            if (r->text2 != nullptr) n += (int)std::strlen(r->text2) + 1;
        }
    }
    return n;
}

// The cursor must have room for the whole encoding, since the length is compared only after
// everything is written. The cursor moves past the written bytes even when that comparison fails.
int rj__hton_rsrc_spec(int length, const rj_rsrc *list, unsigned char **cursor, int version,
                       int *err)
{
    *err = 0;
    if (!kd::rj::version_one(version, RJ_ERR_BAD_VERSION, err)) return 0;
    unsigned char *start = *cursor, *p = start + 4;
    kd::rj::put32(start, (uint32_t)length);
    uu_uuid net;
    for (const rj_rsrc *r = list; r != nullptr; r = r->next) {
        std::memset(p, 0, kEntryHeader);
        p[0] = (unsigned char)r->type;
        p[1] = r->available;
        p[2] = r->level;
        // Presence is sent apart from the text, so a null text and an empty one stay distinct: the
        // empty one still takes a single zero byte.
        p[3] = r->text1 != nullptr;
        p[4] = r->text2 != nullptr;
        if (r->type == RJ_RSRC_DEVICE) {
            p[5] = r->any_device;
            p[6] = r->any_host;
        }
        p[7] = r->flags;
        p += kEntryHeader;
        if (r->type == RJ_RSRC_HOST || r->type == RJ_RSRC_DEVICE ||
            r->type == RJ_RSRC_READABLE_FILE) {
            uu__to_network(&r->first, &net);
            std::memcpy(p, &net, 16);
            p += 16;
        }
        if (r->type == RJ_RSRC_DEVICE) {
            uu__to_network(&r->second, &net);
            std::memcpy(p, &net, 16);
            p += 16;
        }
        // Relies on the numeric order of the types: those from RJ_RSRC_READABLE_FILE upwards carry
        // texts.
        if (r->type >= RJ_RSRC_READABLE_FILE) {
            for (const char *t : {r->text1, r->text2})
                if (t != nullptr) {
                    size_t n = std::strlen(t) + 1;
                    std::memcpy(p, t, n);
                    p += n;
                }
        }
    }
    *cursor = p;
    if (p - start != length) {
        *err = RJ_ERR_ENCODE_SKEWED;
        return 0;
    }
    return 1;
}

// Builds the entries on a list of its own and joins them to the caller's only when all have
// decoded. A failure while decoding entries frees the caller's existing list as well, whereas a
// bad version or length leaves it alone. The cursor and the remaining count change only on
// success.
int rj__ntoh_rsrc_spec(const unsigned char **cursor, int *remaining, rj_rsrc **list, int version,
                       int *err)
{
    *err = 0;
    // Only the low byte counts, so 0x0101 is accepted just like 1.
    if ((int8_t)version != 1) {
        *err = RJ_ERR_BAD_VERSION;
        return 0;
    }
    const unsigned char *p = *cursor;
    int left = *remaining;
    // The length includes its own 4 bytes, so less than 4 is wrong. It is compared as unsigned
    // before the cast to int, so a huge value cannot turn negative and pass.
    if (left < 4 || kd::rj::get32(p) > (uint32_t)left || kd::rj::get32(p) < 4) {
        *err = RJ_ERR_RSRC_SKEWED;
        return 0;
    }
    int total = (int)kd::rj::get32(p) - 4;
    p += 4;
    left -= 4;
    rj_rsrc *made = nullptr;
    bool ok = true;
    // Takes n bytes from both counts.
    auto take = [&](int n) {
        if (n > left || n > total) return false;
        left -= n;
        total -= n;
        return true;
    };
    // Gives a pointer into the input, not a copy. The terminator must lie within what is left of
    // this list, so an unterminated text fails instead of running on into the data that follows.
    auto text = [&](const char **t) {
        const void *nul = std::memchr(p, 0, left < total ? left : total);
        if (nul == nullptr) return false;
        int n = (int)((const unsigned char *)nul - p) + 1;
        *t = reinterpret_cast<const char *>(p);
        p += n;
        return take(n);
    };
    while (ok && total > 0) {
        if (!take(kEntryHeader)) {
            ok = false;
            break;
        }
        const unsigned char *h = p;
        p += kEntryHeader;
        int type = h[0];
        uu_uuid u1 = uu__nil, u2 = uu__nil, net;
        const char *t1 = nullptr, *t2 = nullptr;
        if (type == RJ_RSRC_HOST || type == RJ_RSRC_DEVICE || type == RJ_RSRC_READABLE_FILE) {
            if (!take(16)) {
                ok = false;
                break;
            }
            std::memcpy(&net, p, 16);
            uu__from_network(&u1, &net);
            p += 16;
        }
        if (type == RJ_RSRC_DEVICE) {
            if (!take(16)) {
                ok = false;
                break;
            }
            std::memcpy(&net, p, 16);
            uu__from_network(&u2, &net);
            p += 16;
        }
        if (type >= RJ_RSRC_READABLE_FILE && type <= RJ_RSRC_WRITABLE_VOL) {
            if ((h[3] && !text(&t1)) || (type == RJ_RSRC_READABLE_VOL && h[4] && !text(&t2))) {
                ok = false;
                break;
            }
        }
        // For a type above the known range only the 8 header bytes have been consumed. The entry
        // is dropped and the next header is read straight after it.
        if (type > RJ_RSRC_WRITABLE_VOL) continue;
        const void *first = &u1, *second = nullptr;
        if (type == RJ_RSRC_DEVICE)
            second = &u2;
        else if (type == RJ_RSRC_READABLE_FILE)
            second = t1;
        else if (type == RJ_RSRC_READABLE_VOL) {
            first = t1;
            second = t2;
        } else if (type == RJ_RSRC_WRITABLE_VOL)
            first = t1;
        rj_rsrc *r = nullptr;
        if (!rj__add_rsrc(&made, h[2], type, h[7], first, second, &r, err)) {
            rj__free_rsrc_list(&made);
            rj__free_rsrc_list(list);
            return 0;
        }
        // rj__add_rsrc has no argument for the two wildcard marks or for availability, so they are
        // set on the new entry afterwards.
        if (type == RJ_RSRC_DEVICE) {
            r->any_device = h[5];
            r->any_host = h[6];
        }
        r->available = h[1];
    }
    if (!ok || total != 0) {
        rj__free_rsrc_list(&made);
        rj__free_rsrc_list(list);
        *err = RJ_ERR_RSRC_SKEWED;
        return 0;
    }
    // Walking the links instead of the entries lets an empty list and a filled one be extended in
    // the same way.
    rj_rsrc **at = list;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = made;
    *cursor = p;
    *remaining = left;
    return 1;
}
