/* The rules of the policy "expire index data": which backup sections the
 * updater marks removed before their index data is freed. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cstring>
#include <ctime>
#include <string>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"

namespace
{

// Turns the text lines of a policy into a linked list of rules and tests backup sections against
// that list. parse splits a line with Tokens and fills a Parsed, which qix__parse_eid_rule copies
// into one heap block; qix__read_eid_list chains the blocks. qix__eid_list_says_expired works out
// a due time for a rule and stops at the first one that is due and selects the volume. The caller
// owns the list and hands it to qix__free_eid_list, which releases the blocks under the tag they
// were allocated with.
constexpr char kRuleTag[] = "CVqix/expire desc";

/* The reasons a line is skipped. */
const char *const kUnknownSelector = "unknown volume selector";
const char *const kVolumeMissing = "volume identifier/wildcard missing";
const char *const kTimeMissing = "time expression missing";
const char *const kTimeInvalid = "invalid time expression";
const char *const kDirectionMissing = "before/after missing";
const char *const kDirectionExpected = "before/after expected";
const char *const kEventIncomplete = "time event incomplete";
const char *const kEventInvalid = "time event invalid";
const char *const kSetNotPermitted = "\"set\" not permitted";
const char *const kImageExpiration = "backup image expiration invalid";
const char *const kExtraneous = "extraneous tokens";

// The defaults are what a line ending in "now" means: amount 0 after volume creation, so the due
// time is vol_ctime itself.
struct Parsed {
    int selector = 0, direction = QIX_EID_AFTER, event = QIX_EID_VOLUME_CREATION;
    int unit = TI_SECONDS, amount = 0;
    std::string pattern;
};

class Tokens
{
  public:
    explicit Tokens(const char *line) : buffer_(std::strlen(line) + 1, '\0')
    {
        state_.cursor = line;
        /* Volume ids may hold blanks (quoted) and "#". */
        state_.flags = TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY;
    }
    /* The next token, or null at the end (or on a tokenizer error). */
    const char *next()
    {
        int err = 0;
        // The same buffer is filled on each call, so a token that is needed later must be copied
        // first, as parse does with the pattern.
        return tx__next_token_int(&state_, buffer_.data(), &err) ? buffer_.c_str() : nullptr;
    }
    tx_token_state state_ = {};

  private:
    std::string buffer_;
};

bool is(const char *token, const char *word)
{
    return token != nullptr && std::strcmp(token, word) == 0;
}

/* Creation or expiration after "volume" or "volume set". */
const char *volume_event(Tokens &t, Parsed *p)
{
    const char *tok = t.next();
    // The word "set" is optional here and leaves no trace in the stored event.
    if (is(tok, "set")) tok = t.next();
    if (tok == nullptr) return kEventIncomplete;
    if (is(tok, "creation")) return p->event = QIX_EID_VOLUME_CREATION, nullptr;
    if (is(tok, "expiration")) return p->event = QIX_EID_EXPIRATION, nullptr;
    return kEventInvalid;
}

const char *event(Tokens &t, Parsed *p)
{
    const char *tok = t.next();
    if (tok == nullptr) return kEventIncomplete;
    if (is(tok, "creation")) return p->event = QIX_EID_VOLUME_CREATION, nullptr;
    if (is(tok, "expiration")) return p->event = QIX_EID_EXPIRATION, nullptr;
    if (is(tok, "volume")) return volume_event(t, p);
    if (!is(tok, "archive")) return kEventInvalid;
    tok = t.next();
    if (tok == nullptr) return kEventIncomplete;
    if (is(tok, "creation")) return p->event = QIX_EID_IMAGE_CREATION, nullptr;
    if (is(tok, "expiration")) return kImageExpiration;
    if (is(tok, "set")) return kSetNotPermitted;
    return kEventInvalid;
}

/* The reason the line is malformed, or null; *empty for a line without
 * tokens. */
const char *parse(const char *line, Parsed *p, bool *empty)
{
    Tokens t(line);
    const char *tok = t.next();
    *empty = tok == nullptr;
    if (tok == nullptr) return nullptr;
    if (is(tok, "all")) {
        p->selector = QIX_EID_ALL;
    } else if (is(tok, "volume") || is(tok, "volumes")) {
        p->selector = QIX_EID_VOLUME;
        if ((tok = t.next()) == nullptr) return kVolumeMissing;
        p->pattern = tok;
    } else {
        return kUnknownSelector;
    }
    // An amount has no keyword in front of it, so one token is read to look for "now" or "at". If
    // it is neither, the saved state is put back and cvu__parse_timeunits starts at that same
    // token.
    tx_token_state before = t.state_;
    if ((tok = t.next()) == nullptr) return kTimeMissing;
    if (!is(tok, "now")) {
        if (!is(tok, "at")) {
            t.state_ = before;
            int err = 0, count = 0, unit = 0;
            if (!cvu__parse_timeunits(&t.state_, &count, &unit, &err)) return kTimeInvalid;
            p->amount = count;
            p->unit = unit;
            if ((tok = t.next()) == nullptr) return kDirectionMissing;
            if (is(tok, "before")) {
                p->direction = QIX_EID_BEFORE;
            } else if (!is(tok, "after")) {
                return kDirectionExpected;
            }
        }
        if (const char *why = event(t, p)) return why;
    }
    return t.next() != nullptr ? kExtraneous : nullptr;
}

/* The time the rule starts from, for the section of rec. */
uint32_t event_time(const qix__eid *rule, const qix__arch_rec *rec)
{
    return rule->event == QIX_EID_IMAGE_CREATION ? rec->ctime : rec->vol_ctime;
}

} // namespace

// Returns 1 with a rule, 1 with a null rule for a line without tokens, or 0 on failure. *err
// separates the failures: it stays 0 for a malformed line and is set when memory runs out.
int qix__parse_eid_rule(const char *line, int report, qix__eid **rule, int *err)
{
    *err = 0;
    *rule = nullptr;
    Parsed p;
    bool empty = false;
    if (const char *why = parse(line, &p, &empty)) {
        if (report) qix__wt(QIX_WT_WARNING, 0, "(qix__rel) %s in \"%s\"\n", why, line);
        return 0;
    }
    if (empty) return 1;
    // The pattern lies in the same block behind the fixed fields, with a byte for its terminator;
    // for "all" it is empty. Zeroed memory leaves next null, so a single rule is already a valid
    // list.
    size_t size = sizeof(qix__eid) + p.pattern.size() + 1;
    auto *r = static_cast<qix__eid *>(kd::qix::alloc_zeroed(kRuleTag, size));
    if (r == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    r->selector = static_cast<unsigned char>(p.selector);
    r->direction = static_cast<unsigned char>(p.direction);
    r->event = static_cast<unsigned char>(p.event);
    r->unit = static_cast<unsigned char>(p.unit);
    r->amount = p.amount;
    std::memcpy(r->pattern, p.pattern.c_str(), p.pattern.size() + 1);
    *rule = r;
    return 1;
}

int qix__read_eid_list(qix__eid **list, int report, int *err)
{
    *err = 0;
    *list = nullptr;
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(nullptr, CVCF_NK_CONFIG_FILE, nullptr, &file, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__rel) can't read the policies\n");
        return 0;
    }
    tx_text_list *lines = nullptr;
    int ok = cvcf__read_cp_lines(file, CVCF_P_EXPIRE_INDEX_DATA, &lines, 0, err);
    int ignored = 0;
    // The result of freeing goes into ignored so that it cannot overwrite an error from reading
    // the lines.
    cvcf__free_cached_file(file, 0, &ignored);
    for (int i = 0; ok && lines != nullptr && i < lines->count; ++i) {
        qix__eid *rule = nullptr;
        if (qix__parse_eid_rule(lines->entries[i], report, &rule, err)) {
            if (rule != nullptr) {
                // Rules are put in front, so the list runs opposite to the policy. That does not
                // affect the verdict, because one matching rule is enough.
                rule->next = *list;
                *list = rule;
            }
        } else if (*err != 0) {
            // A malformed line leaves *err at 0 and is passed over. Any other error must end the
            // loop, since the next parse would reset *err.
            ok = 0;
        }
    }
    tx__free_text_list(&lines);
    // On failure the caller gets a null list, not the rules read so far.
    if (!ok) qix__free_eid_list(list);
    return ok;
}

int qix__eid_list_says_expired(const qix__eid *list, const qix__arch_rec *rec)
{
    int now = static_cast<int>(time(nullptr));
    for (const qix__eid *r = list; r != nullptr; r = r->next) {
        // Rules on expiration are passed over, so event_time only has to choose between the two
        // creation times.
        if (r->event == QIX_EID_EXPIRATION) continue;
        int op = r->direction == QIX_EID_AFTER ? TI_ADD : TI_SUBTRACT;
        int due = static_cast<int>(event_time(r, rec));
        // With vol_ctime 1000000 and an amount of 3600 in TI_SECONDS, "after" gives 1003600 and
        // "before" gives 996400. The rule applies from that second on, as only now < due skips it.
        ti__adjust_time(due, op, r->unit, r->amount, &due);
        if (now < due) continue;
        if (r->selector == QIX_EID_ALL || tx__wildmat(rec->volume_id, r->pattern, TX_WILD_TEXT))
            return 1;
    }
    return 0;
}

void qix__free_eid_list(qix__eid **list)
{
    while (*list != nullptr) {
        // next has to be read before its block is released. *list ends up null, so a second call
        // does nothing.
        qix__eid *next = (*list)->next;
        kd::qix::release(kRuleTag, *list);
        *list = next;
    }
}
