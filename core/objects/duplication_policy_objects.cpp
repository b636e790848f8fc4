/* Duplication policy objects: the policy record with its rules, its text
 * lines, packed form and selection, the words of the trigger events, and
 * the set-up of the policy type with the object store. */
#include "core/objects/duplication_policy_objects.h"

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

namespace
{

// The QDP_ERRORS list builds both this table and the enum in the header, so a code added to the
// list gets its text here too. The row with 0 and no text closes the table.
const er_table_row qdp_error_table[] = {QDP_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QdpModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QDP, QDP_VERSION>;

const char kNameTag[] = "DVqdp/duplication name";
// Rules are allocated under this tag in add_rule and freed under it in free_cb; the two must stay
// the same.
const char kRuleTag[] = "QDP/duplication rule";
const char kDefaultName[] = "New-Duplication";

// The position of a word is its QDP_EVENT_* code, so the order is fixed. It also decides which
// word an abbreviation finds first: firstmove needs at least "firstm" and nonwritable at least
// "nonw".
const char *const kEvents[] = {"none",         "firstwrite",  "lastwrite",
                               "windowclosed", "nonwritable", "firstmove"};
constexpr int kShortestEvent = 2;

// Byte positions in the packed head, shared by pack_cb and unpack_cb. Moving one makes bytes
// packed earlier read back wrongly.
constexpr int kFlagsAt = 1;
constexpr int kCommentsAt = 2;
constexpr int kRestrictionsAt = 3;
// Three 32-bit fields: the event at 0, the delay count at 4 and the delay unit at 8.
constexpr int kTriggerBytes = 12;
constexpr int kUuidBytes = static_cast<int>(sizeof(uu_uuid));
// A packed rule is the family uuid followed by a 32-bit number of duplicates, so 20 bytes with a
// 16-byte uuid.
constexpr int kRuleBytes = kUuidBytes + 4;

// The compiled selection.
struct Selection {
    // The family below means something only when this is set.
    bool family_given;
    // Both may be set at once; then no policy matches, as one rules out what the other asks for.
    bool only_migrate, only_duplicate;
    uu_uuid family;
};
// The selection is kept in a state area of fixed size, so a field that makes it too large must
// stop the build.
static_assert(sizeof(Selection) <= QOB_SELECTION_STATE);

using kd::fail;
using kd::qob::entries;

// Gets from the store's object to the policy around it; the header is the first field of
// qdp_policy.
constexpr kd::qob::RecordOf<qdp_policy> pol{};

// Appends at the tail, which keeps the rules in the order added. There is no check here for a
// family that already has a rule.
int add_rule(qdp_policy *p, const uu_uuid &family, uint32_t duplicates, int *err)
{
    return kd::qob::append_to_chain(p->rules, p->rules_tail, qdp_rule{nullptr, family, duplicates},
                                    kRuleTag, QDP_ERR_NO_MEMORY, err);
}

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::name_or_default(QOB_TYPE_DUPLICATION, kDefaultName, kNameTag,
                                    QDP_ERR_INVALID_NAME, name, allocated, err);
}

// Releases what the policy owns but not the record itself. copy_cb and unpack_cb also use it to
// empty a policy before it gets new lists, so the pointers have to come back empty.
void free_cb(qob_object *object)
{
    qdp_policy *p = pol(object);
    tx__free_text_list(&p->comments);
    uu__free_uuid_list(&p->restrictions);
    kd::qob::free_chain(p->rules, p->rules_tail, kRuleTag);
}

int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qdp_policy *d = pol(destination);
    const qdp_policy *s = pol(source);
    // Built aside first, so a failure leaves the destination as it was.
    qdp_policy copy{};
    // The steps stop at the first failure, and the loop below tests ok before it touches a rule.
    bool ok = tx__copy_text_list(s->comments, &copy.comments, err) &&
              uu__copy_uuid_list(s->restrictions, &copy.restrictions, err);
    for (const qdp_rule *r = s->rules; ok && r != nullptr; r = r->next)
        ok = add_rule(&copy, r->family, r->duplicates, err) != 0;
    // The local record may hold some finished lists, so it is released like a real policy.
    // Whatever code the failing step set, the caller gets QDP_ERR_NO_MEMORY.
    if (!ok) {
        free_cb(&copy.header);
        return fail(err, QDP_ERR_NO_MEMORY);
    }
    // From here on nothing can fail, so the old lists can go.
    free_cb(destination);
    d->flags = s->flags;
    d->trigger_event = s->trigger_event;
    d->delay_count = s->delay_count;
    d->delay_unit = s->delay_unit;
    // Ownership of the lists moves to the destination. The local record must not be released after
    // this, or the destination would point at freed memory.
    d->comments = copy.comments;
    d->restrictions = copy.restrictions;
    d->rules = copy.rules;
    // The tail has to travel with the head: the next add_rule appends there.
    d->rules_tail = copy.rules_tail;
    return 1;
}

// Writes the labels that parse_line_cb looks for, so a label changed here must change there as
// well.
int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qdp_policy *p = pol(object);
    std::fprintf(f, "flags:          0x%X\n", p->flags);
    kd::qob::write_text_lines(f, "comment:        ", p->comments);
    char event[QDP_EVENT_TEXT_SIZE], delay[CVU_TIMEUNITS_TEXT_MAX];
    // The event and the delay are joined by a colon, as in "lastwrite:2 days"; parse_trigger turns
    // the colon back into a blank.
    std::fprintf(f, "trigger:        %s:%s\n",
                 qdp__encode_event(static_cast<int>(p->trigger_event), event),
                 cvu__timeunits_to_text(static_cast<int>(p->delay_count),
                                        static_cast<int>(p->delay_unit), delay));
    kd::qob::write_uuid_lines(f, "restriction:    ", p->restrictions);
    char uuid[UU_STRING_SIZE];
    for (const qdp_rule *r = p->rules; r != nullptr; r = r->next) {
        uu__to_string(&r->family, uuid);
        std::fprintf(f, "rule:           %s:%d\n", uuid, static_cast<int>(r->duplicates));
    }
    return 1;
}

// The value of a trigger or rule line with its colons made blanks, so that
// "lastwrite:2 days" reads as words.
std::string without_colons(const char *rest)
{
    std::string value = rest;
    std::replace(value.begin(), value.end(), ':', ' ');
    return value;
}

// For "lastwrite:2 days" the first token gives event 2 and the rest is read as the delay. It
// relies on *err being 0 on entry, which parse_line_cb sees to.
int parse_trigger(qdp_policy *p, const char *rest, int *err)
{
    std::string value = without_colons(rest);
    // A token cannot be longer than the text it is cut from, so this size is enough for whatever
    // the line holds.
    std::vector<char> word(value.size() + 1);
    tx_token_state state{};
    // The cursor points into value, which must stay alive and unchanged while tokens are read.
    state.cursor = value.c_str();
    state.flags = TX_TOK_QUOTES;
    int event = 0;
    // A missing or unknown event word drops the line without an error, and the old trigger stays.
    if (!tx__next_token(&state, word.data()) || !qdp__decode_event(word.data(), &event)) return 1;
    p->trigger_event = static_cast<uint32_t>(event);
    int count = 0, unit = 0;
    // A trigger without a delay keeps the delay it had.
    if (cvu__parse_timeunits(&state, &count, &unit, err)) {
        p->delay_count = static_cast<uint32_t>(count);
        p->delay_unit = static_cast<uint32_t>(unit);
    }
    // A delay that is merely absent leaves *err at 0 and the line counts as read; only an error
    // from the delay parser refuses it.
    return *err == 0 ? 1 : 0;
}

// Reads "family uuid:count". A uuid that cannot be read refuses the line with an error, while a
// missing uuid or a missing or non-decimal count drops it quietly.
int parse_rule(qdp_policy *p, const char *rest, int *err)
{
    std::string value = without_colons(rest);
    std::vector<char> family(value.size() + 1), count(value.size() + 1);
    tx_token_state state{};
    state.cursor = value.c_str();
    state.flags = TX_TOK_QUOTES;
    if (!tx__next_token(&state, family.data())) return 1;
    uu_uuid uuid;
    if (!uu__from_string(&uuid, family.data(), err)) return 0;
    int duplicates = 0;
    if (!tx__next_token(&state, count.data()) || !cvu__decode_dec(count.data(), &duplicates))
        return 1;
    return add_rule(p, uuid, static_cast<uint32_t>(duplicates), err);
}

// Fills the policy one line at a time. Single values are replaced by a later line with the same
// label, while comments, restrictions and rules add up.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    // Every line is the policy's: one it does not know is dropped.
    if (!kd::qob::split_line(line, l)) return 1;
    qdp_policy *p = pol(object);
    const char *v = l.value();
    uint32_t hex = 0;
    uu_uuid uuid;
    if (l.tag == "flags:") {
        // Only the low eight bits are kept, so 0x101 is stored as 0x01. Text that is not
        // hexadecimal leaves the flags alone.
        if (l.have && kd::qob::parse_hex(v, &hex)) p->flags = static_cast<uint8_t>(hex);
    } else if (l.tag == "comment:") {
        // Repeated comments are dropped here and again in unpack_cb, which keeps the rule that no
        // two are equal.
        if (l.have && !tx__add_to_text_list(&p->comments, v, TX_ADD_NO_DUPLICATE, err)) return 0;
    } else if (l.tag == "trigger:") {
        // The whole rest of the line is passed on, not just its first word, because a delay such
        // as "2 days" contains a blank.
        return parse_trigger(p, l.rest, err);
    } else if (l.tag == "restriction:") {
        // Unlike comments, repeats are not asked to be dropped. The list is read as pairs of host
        // and device, so a host may occur in several pairs, and losing one uuid would shift the
        // pairs after it.
        if (l.have && (!uu__from_string(&uuid, v, err) ||
                       !uu__add_to_uuid_list(&p->restrictions, &uuid, 0, err)))
            return 0;
    } else if (l.tag == "rule:") {
        return parse_rule(p, l.rest, err);
    }
    return 1;
}

// Must count exactly the bytes that pack_cb writes. With 16-byte uuids, a policy with one rule and
// no comments or restrictions takes 36 + 12 + 20 = 68 bytes.
int packed_length(const qdp_policy *p)
{
    int n = QDP_PACKED_HEAD + tx__bytes_in_text_list(p->comments) + kTriggerBytes +
            kUuidBytes * entries(p->restrictions);
    for (const qdp_rule *r = p->rules; r != nullptr; r = r->next)
        n += kRuleBytes;
    return n;
}

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(QDP_FORMAT_VERSION, format_version, packed_length(pol(object)),
                                size, err);
}

// Writes the head, comments, trigger, restrictions and rules in that order, which unpack_cb
// depends on. Numbers go through put32 and are read back with get32.
int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *used = 0;
    const qdp_policy *p = pol(object);
    int length = 0;
    if (!packed_size_cb(object, &length, format_version, err)) return 0;
    // A call with no space only asks for the length; nothing is written to the buffer.
    if (space == 0) return *used = length, 1;
    if (!kd::qob::start_pack(to, space, length, QDP_PACKED_HEAD, QDP_FORMAT_VERSION,
                             {entries(p->comments), entries(p->restrictions)}, err))
        return 0;
    to[kFlagsAt] = p->flags;
    // One byte holds the number of comments and another the number of restriction uuids, so each
    // has a range of 0 to 255.
    to[kCommentsAt] = static_cast<unsigned char>(entries(p->comments));
    to[kRestrictionsAt] = static_cast<unsigned char>(entries(p->restrictions));
    int at = QDP_PACKED_HEAD;
    at += kd::qob::put_texts(to + at, p->comments);
    kd::qob::put32(to + at, p->trigger_event);
    kd::qob::put32(to + at + 4, p->delay_count);
    kd::qob::put32(to + at + 8, p->delay_unit);
    at += kTriggerBytes;
    for (int i = 0; i < entries(p->restrictions); i++, at += kUuidBytes)
        kd::qob::put_uuid(to + at, p->restrictions->uuids[i]);
    // The rules have no count in the head. They come last, and the reader takes them until the
    // bytes run out, so nothing can be put after them without a change of format.
    for (const qdp_rule *r = p->rules; r != nullptr; r = r->next, at += kRuleBytes) {
        kd::qob::put_uuid(to + at, r->family);
        kd::qob::put32(to + at + kUuidBytes, r->duplicates);
    }
    *used = at;
    return 1;
}

// Replaces the contents of the policy. A failure after the head check leaves it partly filled,
// with lists that free_cb can still release.
int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    if (!kd::qob::check_packed_head(from, length, QDP_FORMAT_VERSION, QDP_PACKED_HEAD,
                                    format_version, err))
        return 0;
    qdp_policy *p = pol(object);
    // Comes after the head check, so bytes with a wrong head leave the policy as it was. The lists
    // must be empty here because the steps below add to them.
    free_cb(object);
    p->flags = from[kFlagsAt];
    int at = QDP_PACKED_HEAD;
    if (!kd::qob::get_texts(from, length, &at, from[kCommentsAt], &p->comments, TX_ADD_NO_DUPLICATE,
                            err))
        return 0;
    // The trigger has a fixed size and must be there in full before its fields are read.
    if (length - at < kTriggerBytes) return fail(err, QOB_ERR_TOO_FEW_BYTES);
    p->trigger_event = kd::qob::get32(from + at);
    p->delay_count = kd::qob::get32(from + at + 4);
    p->delay_unit = kd::qob::get32(from + at + 8);
    at += kTriggerBytes;
    // The count is of single uuids, not of pairs.
    if (!kd::qob::get_uuids(from, length, &at, from[kRestrictionsAt], &p->restrictions, 0, err))
        return 0;
    // Takes whole rules only. With 20-byte rules and 45 bytes left, two rules are read and 5 bytes
    // remain, which the check below refuses.
    for (; length - at >= kRuleBytes; at += kRuleBytes)
        if (!add_rule(p, kd::qob::get_uuid(from + at), kd::qob::get32(from + at + kUuidBytes), err))
            return 0;
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    return 1;
}

// No words at all give an empty selection, which matches every policy.
int parse_selection(const tx_text_list *words, Selection &sel)
{
    int code = 0;
    for (int i = 0; i < entries(words); i++) {
        const char *word = words->entries[i];
        if (std::strcmp(word, "only-migrate") == 0) {
            sel.only_migrate = true;
        } else if (std::strcmp(word, "only-duplicate") == 0) {
            sel.only_duplicate = true;
        } else if (std::strcmp(word, "family") == 0) {
            // Steps on to the family name. If "family" is the last word there is no name to take,
            // and the selection is bad.
            if (++i >= words->count) return QDP_ERR_BAD_SELECTION;
            if (int err = kd::qob::uuid_by_name(QOB_TYPE_FAMILY, words->entries[i], &sel.family))
                return err;
            sel.family_given = true;
        } else if (code == 0) {
            // An unknown word is noted but does not end the scan. A later family that cannot be
            // looked up returns its own code in place of this one.
            code = QDP_ERR_BAD_SELECTION;
        }
    }
    return code;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Selection>(selection, state, parse_selection, err);
}

// What the selection asks for must hold together: the kind of policy first, then the family.
int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Selection sel = kd::qob::selection_state<Selection>(state, code, err);
    const qdp_policy *p = pol(object);
    bool migrates = (p->flags & QDP_FLAG_MIGRATE) != 0;
    if ((sel.only_migrate && !migrates) || (sel.only_duplicate && migrates)) return 0;
    if (!sel.family_given) return 1;
    // One rule for the family is enough, whatever its number of duplicates.
    for (const qdp_rule *r = p->rules; r != nullptr; r = r->next)
        if (uu__compare(&r->family, &sel.family) == 0) return 1;
    return 0;
}

// The callbacks are passed by position, so their order has to follow the parameters of
// type_callbacks.
constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<QdpModule, qdp_policy, QOB_TYPE_DUPLICATION,
                                               QDP_FORMAT_VERSION, kCallbacks>;

} // namespace

int qdp__init(void)
{
    // The modules come up before the error table is registered, since registration needs the error
    // module.
    return QdpModule::init([](kd::qob::TypeSetups &) {
        mm__init();
        er__init();
        qob__init();
        qor__init();
        cvu__init();
        er__register("QDP", "KD configuration object manager", qdp_error_table);
    });
}

void qdp__term(void)
{
    QdpModule::term([](kd::qob::TypeSetups &s) {
        // The registration ends while the object store is still up; the modules then go down in
        // the reverse of their order in qdp__init.
        Registration::end(s);
        cvu__term();
        qor__term();
        qob__term();
        er__term();
        mm__term();
    });
}

int qdp__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qdp__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qdp__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qdp__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

char *qdp__encode_event(int event, char *buf)
{
    return kd::qob::encode_word(kEvents, event, buf, QDP_EVENT_TEXT_SIZE);
}

int qdp__decode_event(const char *text, int *event)
{
    return kd::qob::decode_word(kEvents, kShortestEvent, text, event);
}
