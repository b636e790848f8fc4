/* Rotation policies: the policy record with its rules, its text lines,
 * packed form and selection, the words of the events, and the set-up of
 * the policy type with the object store. */
#include "core/media/rotation_policy.h"

#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Implements the rotation policy type for the object store: a policy is a flag byte, a list of
// comments and an ordered chain of rules, each with a location, an event and a duration. The store
// reaches it through the callbacks gathered in kCallbacks, which name, copy, free, print, parse,
// pack, unpack and select policies. Text lines and the packed form carry the same content, so a
// change to the record must be made in both pairs of functions and in packed_length. qrp__init
// brings up the modules this code uses, and the setup functions then register the type.
const er_table_row qrp_error_table[] = {QRP_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QrpModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QRP, QRP_VERSION>;

const char kNameTag[] = "DVqrp/rotation name";
const char kDefaultName[] = "New-Rotation";
const char kSelectionKey[] = "firstlocuuid";

// The position in this table is the event number, so "arrival" is 5. Packed policies store the
// number and text lines the word; reordering or inserting words would change the meaning of packed
// policies.
const char *const kEvents[] = {"none",        "firstwrite", "lastwrite", "windowclosed",
                               "nonwritable", "arrival",    "expiration"};
constexpr int kShortestEvent = 2;

// Offsets in the packed head. Byte 0 is left to start_pack and check_packed_head, which are given
// the format version.
constexpr int kFlagsAt = 1;
constexpr int kCommentsAt = 2;
constexpr int kUuidBytes = static_cast<int>(sizeof(uu_uuid));

// The compiled selection: the location a policy's first rule must name;
// nil selects every policy.
struct Selection {
    uu_uuid first_location;
};
// The compiled selection is kept in a state buffer of fixed size provided by the store, so it has
// to fit.
static_assert(sizeof(Selection) <= QOB_SELECTION_STATE);

using kd::fail;
using kd::qob::entries;

constexpr kd::qob::RecordOf<qrp_policy> pol{};

// Appends at the end, which keeps the rules in the order given. That order matters, because
// match_selection_cb looks at the first rule alone.
int add_rule(qrp_policy *p, const uu_uuid &location, uint32_t event, uint32_t amount, uint32_t unit,
             int *err)
{
    return kd::qob::append_to_chain(p->rules, p->rules_tail,
                                    qrp_rule{nullptr, location, event, amount, unit}, QRP_RULE_TAG,
                                    QRP_ERR_NO_MEMORY, err);
}

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    if (kd::qob::checked_name_or_default(QOB_TYPE_ROTATION, kDefaultName, kNameTag,
                                         QRP_ERR_INVALID_NAME, kd::qob::kTellTooLong, name,
                                         allocated, err))
        return 1;
    // The shared helper reports lack of memory with the store's code; callers of this type expect
    // the QRP one.
    if (*err == QOB_ERR_NO_MEMORY) *err = QRP_ERR_NO_MEMORY;
    return 0;
}

// Frees what the policy owns but not the record itself. copy_cb and unpack_cb use it to empty a
// policy before filling it again.
void free_cb(qob_object *object)
{
    qrp_policy *p = pol(object);
    tx__free_text_list(&p->comments);
    kd::qob::free_chain(p->rules, p->rules_tail, QRP_RULE_TAG);
}

int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qrp_policy *d = pol(destination);
    const qrp_policy *s = pol(source);
    // Built aside first, so a failure leaves the destination as it was.
    qrp_policy copy{};
    bool ok = tx__copy_text_list(s->comments, &copy.comments, err) != 0;
    // The loop stops at the first rule that cannot be added, leaving a partial copy for the branch
    // below to free.
    for (const qrp_rule *r = s->rules; ok && r != nullptr; r = r->next)
        ok = add_rule(&copy, r->location, r->event, r->amount, r->unit, err) != 0;
    if (!ok) {
        free_cb(&copy.header);
        return fail(err, QRP_ERR_NO_MEMORY);
    }
    // From here on nothing can fail. The lists are handed over by pointer, so the local copy must
    // not be freed afterwards.
    free_cb(destination);
    d->flags = s->flags;
    d->comments = copy.comments;
    d->rules = copy.rules;
    d->rules_tail = copy.rules_tail;
    return 1;
}

// Writes the tags that parse_line_cb reads, with a rule as uuid, event word and duration joined by
// colons.
int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qrp_policy *p = pol(object);
    std::fprintf(f, "flags:          0x%X\n", p->flags);
    kd::qob::write_text_lines(f, "comment:        ", p->comments);
    char uuid[UU_STRING_SIZE], event[QRP_EVENT_TEXT_SIZE], duration[CVU_TIMEUNITS_TEXT_MAX];
    for (const qrp_rule *r = p->rules; r != nullptr; r = r->next) {
        uu__to_string(&r->location, uuid);
        std::fprintf(f, "rule:           %s:%s:%s\n", uuid,
                     qrp__encode_event(static_cast<int>(r->event), event),
                     cvu__timeunits_to_text(static_cast<int>(r->amount), static_cast<int>(r->unit),
                                            duration));
    }
    return 1;
}

// A rule line's value, its colons made blanks so that the uuid, the event
// and the duration read as words. A part that does not read drops the rule
// and leaves the rest of the file to load.
void parse_rule(qrp_policy *p, const char *rest, int *err)
{
    std::string value = rest;
    std::replace(value.begin(), value.end(), ':', ' ');
    // As long as the whole value plus its terminator, so even a single word that takes up
    // everything fits.
    std::vector<char> word(value.size() + 1);
    tx_token_state state{};
    state.cursor = value.c_str();
    state.flags = TX_TOK_QUOTES;
    uu_uuid location{};
    // Parse errors go into ignored and not into *err, because parse_line_cb treats a nonzero *err
    // as a failed load.
    int event = 0, amount = 0, unit = 0, ignored = 0;
    if (!tx__next_token(&state, word.data()) || !uu__from_string(&location, word.data(), &ignored))
        return;
    if (!tx__next_token(&state, word.data()) || !qrp__decode_event(word.data(), &event)) return;
    if (!cvu__parse_timeunits(&state, &amount, &unit, &ignored)) return;
    // The one step here that can set *err, when memory runs out.
    add_rule(p, location, static_cast<uint32_t>(event), static_cast<uint32_t>(amount),
             static_cast<uint32_t>(unit), err);
}

int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    // A null line carries nothing to read and counts as handled.
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 0;
    qrp_policy *p = pol(object);
    uint32_t hex = 0;
    if (l.tag == "flags:") {
        // The flags are one byte, so the low eight bits are kept. A value that does not read as
        // hexadecimal leaves the flags as they were, and the line still counts as handled.
        if (l.have && kd::qob::parse_hex(l.value(), &hex)) p->flags = static_cast<uint8_t>(hex);
    } else if (l.tag == "comment:") {
        if (l.have && !tx__add_to_text_list(&p->comments, l.value(), 0, err)) return 0;
    } else if (l.tag == "rule:") {
        parse_rule(p, l.rest, err);
        // The function is void, so *err is what separates a dropped rule, which counts as handled,
        // from lack of memory.
        return *err == 0 ? 1 : 0;
    } else {
        // Returned with *err still 0, which sets an unknown tag apart from a failure.
        return 0; // the store keeps what it does not know
    }
    return 1;
}

// Must add up exactly what pack_cb writes, since the space needed is worked out from it before
// anything is written.
int packed_length(const qrp_policy *p)
{
    int n = QRP_PACKED_HEAD + tx__bytes_in_text_list(p->comments);
    for (const qrp_rule *r = p->rules; r != nullptr; r = r->next)
        n += QRP_PACKED_RULE;
    return n;
}

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(QRP_FORMAT_VERSION, format_version, packed_length(pol(object)),
                                size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *used = 0;
    const qrp_policy *p = pol(object);
    int length = 0;
    // The number of comments travels in a single byte of the head, so the limit of this type has
    // to agree with the one the shared packing code counts to.
    static_assert(QRP_MAX_COMMENTS == kd::qob::kMaxCounted);
    if (!packed_size_cb(object, &length, format_version, err) ||
        !kd::qob::start_pack(to, space, length, QRP_PACKED_HEAD, QRP_FORMAT_VERSION,
                             {entries(p->comments)}, err))
        return 0;
    to[kFlagsAt] = p->flags;
    to[kCommentsAt] = static_cast<unsigned char>(entries(p->comments));
    int at = QRP_PACKED_HEAD;
    at += kd::qob::put_texts(to + at, p->comments);
    // A rule is the uuid followed by three 32 bit words; with a 16 byte uuid they lie at 16, 20
    // and 24. No rule count is stored, so the rules must come last.
    for (const qrp_rule *r = p->rules; r != nullptr; r = r->next, at += QRP_PACKED_RULE) {
        kd::qob::put_uuid(to + at, r->location);
        kd::qob::put32(to + at + kUuidBytes, r->event);
        kd::qob::put32(to + at + kUuidBytes + 4, r->amount);
        kd::qob::put32(to + at + kUuidBytes + 8, r->unit);
    }
    *used = at;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    // Checked before the object is touched, so a bad head leaves the old policy in place. A
    // failure further down leaves it emptied or partly filled.
    if (!kd::qob::check_packed_head(from, length, QRP_FORMAT_VERSION, QRP_PACKED_HEAD,
                                    format_version, err))
        return 0;
    qrp_policy *p = pol(object);
    free_cb(object);
    p->flags = from[kFlagsAt];
    int at = QRP_PACKED_HEAD;
    if (!kd::qob::get_texts(from, length, &at, from[kCommentsAt], &p->comments, 0, err)) return 0;
    // Reads rules for as long as a whole one remains, since the length alone tells how many there
    // are.
    for (; length - at >= QRP_PACKED_RULE; at += QRP_PACKED_RULE)
        if (!add_rule(p, kd::qob::get_uuid(from + at), kd::qob::get32(from + at + kUuidBytes),
                      kd::qob::get32(from + at + kUuidBytes + 4),
                      kd::qob::get32(from + at + kUuidBytes + 8), err))
            return 0;
    // Left-over bytes mean the data is no whole number of rules. If a rule takes 28 bytes and 60
    // follow the comments, two rules are read and the last 4 bytes make it fail.
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    return 1;
}

// Returns an error code, with 0 for success. No words at all is valid and selects every policy;
// otherwise there must be exactly the key and one uuid.
int parse_selection(const tx_text_list *words, Selection &sel)
{
    if (entries(words) == 0) return 0;
    if (entries(words) != 2 || std::strcmp(words->entries[0], kSelectionKey) != 0)
        return QRP_ERR_BAD_SELECTION;
    int err = 0;
    return uu__from_string(&sel.first_location, words->entries[1], &err) ? 0 : err;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Selection>(selection, state, parse_selection, err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Selection sel = kd::qob::selection_state<Selection>(state, code, err);
    if (kd::qob::is_nil(sel.first_location)) return 1;
    const qrp_rule *first = pol(object)->rules;
    // A policy without rules has no first location, so it matches nothing but the selection of
    // all.
    return first != nullptr && uu__compare(&first->location, &sel.first_location) == 0 ? 1 : 0;
}

constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<QrpModule, qrp_policy, QOB_TYPE_ROTATION,
                                               QRP_FORMAT_VERSION, kCallbacks>;

} // namespace

int qrp__init(void)
{
    // The modules are started before the error table is registered, as registering needs the error
    // module.
    return QrpModule::init([](kd::qob::TypeSetups &) {
        mm__init();
        er__init();
        qob__init();
        qor__init();
        cvu__init();
        er__register("qrp", "KD configuration object manager", qrp_error_table);
    });
}

void qrp__term(void)
{
    QrpModule::term([](kd::qob::TypeSetups &s) {
        // The type registration ends while the object store is still up; the modules then stop in
        // the reverse order of qrp__init.
        Registration::end(s);
        cvu__term();
        qor__term();
        qob__term();
        er__term();
        mm__term();
    });
}

int qrp__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qrp__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qrp__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qrp__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

// The caller's buf must hold QRP_EVENT_TEXT_SIZE bytes. write_lines_cb uses the returned text
// directly as a print argument.
char *qrp__encode_event(int event, char *buf)
{
    return kd::qob::encode_word(kEvents, event, buf, QRP_EVENT_TEXT_SIZE);
}

// The counterpart of qrp__encode_event. A false result makes parse_rule drop the rule line.
int qrp__decode_event(const char *text, int *event)
{
    return kd::qob::decode_word(kEvents, kShortestEvent, text, event);
}
