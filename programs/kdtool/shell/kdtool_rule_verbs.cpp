// The rule kit: one parser for the rule list options and one set of chain
// edits for every kind of policy rule, the kinds differing only in their
// row.
#include "programs/kdtool/shell/kdtool_rule_verbs.h"

#include <cstring>
#include <memory>
#include <string>

#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The records and option records are the command sets' own C types: their
// pointers are read and written as bytes, which every type of pointer
// shares here, so no typed pointer is read through a void pointer.
void *next_of(const cvt_rule_kind &kind, const void *rule)
{
    // The two pointers are trusted to follow the record layout given in the row: next_offset has
    // to be the offset of a plain data pointer inside a record of kind.size bytes.
    void *next = nullptr;
    std::memcpy(&next, static_cast<const char *>(rule) + kind.next_offset, sizeof next);
    return next;
}

void set_next(const cvt_rule_kind &kind, void *rule, void *next)
{
    std::memcpy(static_cast<char *>(rule) + kind.next_offset, &next, sizeof next);
}

// Every edit works on this local copy and hands it back through store. A head or tail changed
// without that last step would be lost, while links changed inside the records themselves take
// effect at once.
cvt_rule_chain load(const void *chain)
{
    cvt_rule_chain c{};
    std::memcpy(&c, chain, sizeof c);
    return c;
}

void store(void *chain, const cvt_rule_chain &c)
{
    std::memcpy(chain, &c, sizeof c);
}

void *at(void *record, size_t offset)
{
    return static_cast<char *>(record) + offset;
}

const void *at(const void *record, size_t offset)
{
    return static_cast<const char *>(record) + offset;
}

// The record's own next pointer must already be null, since it becomes the end of the chain. A
// null tail is taken to mean an empty chain, in which case the record becomes both head and tail.
void link_last(const cvt_rule_kind &kind, cvt_rule_chain &c, void *rule)
{
    if (c.tail != nullptr)
        set_next(kind, c.tail, rule);
    else
        c.head = rule;
    c.tail = rule;
}

bool append(const cvt_rule_kind &kind, cvt_rule_chain &c, const void *rule)
{
    void *copy = mm__calloc(kind.tag, 1, kind.size);
    if (copy == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: can't allocate memory for %s rule\n", kind.noun);
        return false;
    }
    std::memcpy(copy, rule, kind.size);
    // The bytes just copied include the source's next pointer, which would tie this chain to the
    // one the rule came from.
    set_next(kind, copy, nullptr);
    link_last(kind, c, copy);
    return true;
}

void *find(const cvt_rule_kind &kind, const cvt_rule_chain &c, const void *rule)
{
    // Chain order decides: with several records that match, the earliest is returned. The chain's
    // record is passed to same first and the sought rule second.
    for (void *r = c.head; r != nullptr; r = next_of(kind, r))
        if (kind.same(r, rule)) return r;
    return nullptr;
}

void retail(const cvt_rule_kind &kind, cvt_rule_chain &c)
{
    // Starting from null lets a chain that lost all its records end with a null tail, which
    // link_last relies on to set the head again.
    c.tail = nullptr;
    for (void *r = c.head; r != nullptr; r = next_of(kind, r))
        c.tail = r;
}

// One rule of an option value appended to c.
bool parse_one(const cvt_rule_kind &kind, const char *item, cvt_rule_chain &c)
{
    tx_text_list *words = nullptr;
    int err = 0;
    // Without a split_message a failed split is not reported here: words stays null, n becomes 0
    // and the rule is refused below with shape_message.
    if (!cvt__rule_words(item, &words, &err) && kind.split_message != nullptr) {
        cvt__error(err, "%s", kind.split_message);
        return false;
    }
    const int n = words != nullptr ? words->count : 0;
    // At least one word is required even if min_words is 0, so parse never sees a null list. With
    // min_words 2 and max_words 3, rules of 1 or 4 words are refused; with max_words 0, 4 words
    // pass.
    bool ok = n >= kind.min_words && n > 0 && (kind.max_words == 0 || n <= kind.max_words);
    if (!ok) cvt__error(0, "%s", kind.shape_message);
    // A scratch record first: the chain's own is allocated only for a rule
    // that reads well, so a fault is never half in the chain.
    const auto record = std::make_unique<unsigned char[]>(kind.size);
    if (ok) ok = kind.parse(words, record.get()) != 0;
    // The words go before the record is copied into the chain, so parse must store values in the
    // record and no pointers into the word list.
    tx__free_text_list(&words);
    return ok && append(kind, c, record.get());
}

} // namespace

extern "C" {

KDTOOL_API int cvt__rule_words(const char *item, tx_text_list **words, int *err)
{
    // The colons are replaced in a copy, leaving the caller's item unchanged. "a:b:b" becomes "a b
    // b" and gives three words, the repeated one included.
    std::string text(item);
    for (char &ch : text)
        if (ch == ':') ch = ' ';
    *words = nullptr;
    if (cvt__parse_list_dups(text.c_str(), words, err)) return 1;
    tx__free_text_list(words);
    return 0;
}

KDTOOL_API int cvt__rule_parse(const cvt_rule_kind *kind, const char *text, void *chain)
{
    if (kind->blank_message != nullptr && text[0] == '\0') {
        cvt__error(0, "%s", kind->blank_message);
        return 0;
    }
    tx_text_list *items = nullptr;
    int err = 0;
    if (!cvt__parse_list(text, &items, &err)) {
        tx__free_text_list(&items);
        cvt__error(err, "Error: can't parse string into text list\n");
        return 0;
    }
    bool ok = items != nullptr && items->count > 0;
    if (!ok) cvt__error(0, "%s", kind->none_message);
    // The chain is loaded once, extended locally and stored even after a fault. Rules appended
    // before the fault are thereby reachable from the caller's chain, so cvt__rule_free can
    // release them.
    cvt_rule_chain c = load(chain);
    for (int i = 0; ok && i < items->count; ++i)
        ok = parse_one(*kind, items->entries[i], c);
    store(chain, c);
    tx__free_text_list(&items);
    return ok ? 1 : 0;
}

KDTOOL_API int cvt__rule_which(const cvt_rule_kind *kind, int code)
{
    for (int w = 0; w < CVT_RULE_OPTIONS; ++w)
        if (kind->codes[w] == code) return w;
    return -1;
}

// The flag is set before the value is parsed, so the option counts as given even when its value is
// refused. Repeating an option adds to the same chain.
KDTOOL_API int cvt__rule_option(const cvt_rule_kind *kind, void *options, int which,
                                const char *text)
{
    *static_cast<unsigned char *>(at(options, kind->given[which])) = 1;
    return cvt__rule_parse(kind, text, at(options, kind->chains[which]));
}

KDTOOL_API int cvt__rule_check_options(const cvt_rule_kind *kind, const void *options,
                                       int long_and_short)
{
    if (long_and_short) {
        cvt__error(0, "Error: specify only one of --long, --short%s\n", kind->full_stop);
        return 0;
    }
    // Each flag holds 0 or 1, so the sum is the number of different rule options given. --addrule
    // twice still sums to 1; --addrule with --rmrule sums to 2 and is refused.
    int given = 0;
    for (int w = 0; w < CVT_RULE_OPTIONS; ++w)
        given += *static_cast<const unsigned char *>(at(options, kind->given[w]));
    if (given > 1) {
        cvt__error(0, "Error: specify one of --addrule, --rmrule, --chrule, --rule%s\n",
                   kind->full_stop);
        return 0;
    }
    return 1;
}

KDTOOL_API void cvt__rule_free_options(const cvt_rule_kind *kind, void *options)
{
    for (int w = 0; w < CVT_RULE_OPTIONS; ++w)
        cvt__rule_free(kind, at(options, kind->chains[w]));
}

KDTOOL_API int cvt__rule_append(const cvt_rule_kind *kind, void *chain, const void *rule)
{
    cvt_rule_chain c = load(chain);
    const bool ok = append(*kind, c, rule);
    store(chain, c);
    return ok ? 1 : 0;
}

KDTOOL_API int cvt__rule_copy(const cvt_rule_kind *kind, const void *first, void *chain)
{
    cvt_rule_chain c = load(chain);
    bool ok = true;
    // The rules walked here must not belong to the chain being extended: each copy would lengthen
    // the list under the walk and it would not end.
    for (const void *r = first; ok && r != nullptr; r = next_of(*kind, r))
        ok = append(*kind, c, r);
    store(chain, c);
    return ok ? 1 : 0;
}

KDTOOL_API void cvt__rule_free(const cvt_rule_kind *kind, void *chain)
{
    for (void *r = load(chain).head; r != nullptr;) {
        // The link has to be read while the record still exists.
        void *next = next_of(*kind, r);
        mm__free(kind->tag, r);
        r = next;
    }
    // Storing an empty chain leaves no pointer to freed records, and freeing the chain again then
    // does nothing.
    store(chain, cvt_rule_chain{});
}

KDTOOL_API void *cvt__rule_find(const cvt_rule_kind *kind, const void *chain, const void *rule)
{
    return find(*kind, load(chain), rule);
}

KDTOOL_API int cvt__rule_add(const cvt_rule_kind *kind, void *chain, const void *first)
{
    cvt_rule_chain c = load(chain);
    bool ok = true;
    // The search covers records appended earlier in this same loop, so a rule repeated in the
    // given list is added once, unlike in cvt__rule_copy.
    for (const void *r = first; ok && r != nullptr; r = next_of(*kind, r))
        if (find(*kind, c, r) == nullptr) ok = append(*kind, c, r);
    store(chain, c);
    return ok ? 1 : 0;
}

KDTOOL_API void cvt__rule_remove(const cvt_rule_kind *kind, void *chain, const void *first)
{
    cvt_rule_chain c = load(chain);
    for (const void *r = first; r != nullptr; r = next_of(*kind, r)) {
        void *before = nullptr;
        // before trails mine by one record so the match can be unlinked. The loop must stop after
        // the free, as its step would read the freed record. Removing A from A, B, A leaves B, A.
        for (void *mine = c.head; mine != nullptr; before = mine, mine = next_of(*kind, mine)) {
            if (!kind->same(mine, r)) continue;
            if (before != nullptr)
                set_next(*kind, before, next_of(*kind, mine));
            else
                c.head = next_of(*kind, mine);
            mm__free(kind->tag, mine);
            break;
        }
    }
    // The tail may be one of the freed records. Nothing in the loop reads it, so one walk after
    // all removals is enough to set it right.
    retail(*kind, c);
    store(chain, c);
}

KDTOOL_API int cvt__rule_change(const cvt_rule_kind *kind, void *chain, const void *first,
                                const char *not_found)
{
    // Only settings inside the records change, so head and tail stay as loaded and nothing is
    // stored back. kind->change must leave the record's next pointer alone, or the chain would be
    // broken.
    const cvt_rule_chain c = load(chain);
    for (const void *r = first; r != nullptr; r = next_of(*kind, r)) {
        void *mine = find(*kind, c, r);
        if (mine == nullptr) {
            cvt__error(0, "%s", not_found);
            return 0;
        }
        kind->change(mine, r);
    }
    return 1;
}

} // extern "C"
