// The verb kit: one rename loop over (old, new) pairs, one remove loop and
// one list loop for every configuration object kind, the kinds differing
// only in their row.
#include "programs/kdtool/shell/kdtool_verbs.h"

#include <cstring>
#include <iterator>

#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The odd-number texts by CVT_VERB_ODD_*; the first takes the noun and the
// separator (which it may leave unused), the second (if any) is a message
// of its own.
struct OddText {
    const char *first;
    const char *second;
};

// Indexed directly by the CVT_VERB_ODD_* value, so the rows must stay in the enum's order. Every
// first text needs exactly two %s, noun then separator, because print_odd passes both to each; the
// rows that fix their own line breaks put the second %s at the end, where it expands to nothing.
const OddText kOddTexts[] = {
    {"Error: an odd number of %s names was supplied.%sAt least one pair of (old, new) names is "
     "required.\n",
     nullptr},
    {"Error: an odd number of %s names was supplied.%sAt least one pair of (old, new) names is "
     "required\n",
     nullptr},
    {"Error: an odd number of %s names was supplied.\nAt least one pair of (old, new) names is "
     "required.\n%s",
     nullptr},
    {"Error: an odd number of %s names was supplied\n       at least one pair of (old, new) names "
     "is required.\n%s",
     nullptr},
    {"Error: an odd number of %s names was supplied\n%s",
     "       at least one pair of (old, new) names is required.\n"},
    {"Error: an odd number of %s names was supplied;\n%s",
     "       at least one pair of (old, new) names is required.\n"},
};

void print_odd(const cvt_verb_kind &kind)
{
    // An out-of-range style falls back to the first row instead of reading past the table: with
    // six rows, -1 and 6 both become CVT_VERB_ODD_SEPARATED.
    const int style = kind.odd_style >= 0 && kind.odd_style < int(std::size(kOddTexts))
                          ? kind.odd_style
                          : CVT_VERB_ODD_SEPARATED;
    const OddText &text = kOddTexts[style];
    // The separated styles put the pieces on one line in the GUI, where a
    // message is a line of its own.
    const bool separated = style == CVT_VERB_ODD_SEPARATED || style == CVT_VERB_ODD_SEPARATED_BARE;
    // On a terminal the second sentence starts on a new line indented by seven spaces, under the
    // text after "Error: "; the other styles get an empty separator.
    const char *sep = separated ? (kd::cvt::session().gui ? " " : "\n       ") : "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    cvt__error(0, text.first, kind.odd_noun, sep);
#pragma GCC diagnostic pop
    if (text.second != nullptr) cvt__error(0, "%s", text.second);
}

// Whether the names come in pairs (the message when not).
bool check_pairs(const cvt_verb_kind &kind, int n)
{
    // Four names pass and three fail; zero is even too, so it is excluded here and gets its own
    // message below.
    if (n != 0 && n % 2 == 0) return true;
    if (n == 0 && kind.rename.none_message != nullptr)
        cvt__error(0, "%s", kind.rename.none_message);
    else
        print_odd(kind);
    return false;
}

// A kind's own fetch hook replaces the store lookup entirely. On success the caller owns *out and
// frees it with qob__free.
int fetch(const cvt_verb_kind &kind, const char *name, qob_object **out, int *err)
{
    if (kind.fetch != nullptr) return kind.fetch(name, out, err);
    return qob__fetch_by_name(kind.type, name, out, err);
}

// One pair renamed in the object store: 1, or 0 after the message.
int rename_in_store(const cvt_verb_kind &kind, const char *old_name, const char *new_name,
                    unsigned char *answers, void *ctx, int *err)
{
    qob_object *object = nullptr;
    if (!fetch(kind, old_name, &object, err)) {
        cvt__error(*err, "Error: can't rename %s %s\n", kind.noun, old_name);
        return 0;
    }
    // Stays 1 under --dryrun and when the question is declined, so neither counts as a failure.
    int ok = 1;
    // Asked before the dry-run test, so a dry run still reports a refused rename.
    if (kind.may_rename != nullptr && !kind.may_rename(object, old_name, ctx)) {
        *err = 0;
        ok = 0;
    } else if (!kd::cvt::session().flags.dryrun &&
               cvt__confirm(CVT_DEFAULT_YES, answers, "rename", kind.rename.confirm_noun,
                            kind.rename.confirm_plural, old_name)) {
        // The rename request is a shell object holding the new name, tied to the existing object
        // by its uuid; the fetched record keeps the old state for the renamed hook.
        qob_object *request = cvt__make_shell(kind.type, new_name);
        request->uuid = object->uuid;
        // Starts empty so that the test after a failed call can tell whether any detail was filled
        // in.
        char context[QOR_PATH_MAX] = "";
        if (!cvt__exec_object(request, nullptr, QOB_OP_RENAME, context, err)) {
            if (context[0] != '\0')
                cvt__error(*err, "%scan't rename %s %s - %s\n", kind.rename.lead, kind.noun,
                           old_name, context);
            else
                cvt__error(*err, "%scan't rename %s %s\n", kind.rename.lead, kind.noun, old_name);
            ok = 0;
        } else if (kind.renamed != nullptr && !kind.renamed(object, old_name, new_name, ctx)) {
            *err = 0;
            // The store has already made the change at this point: a 0 from the hook marks the
            // pair as failed but does not undo the rename.
            ok = 0;
        }
        qob__free(request);
    }
    qob__free(object);
    return ok;
}

// One object removed from the store: 1, or 0 after the message.
int remove_from_store(const cvt_verb_kind &kind, const char *name, unsigned char *answers,
                      void *ctx, int *err)
{
    qob_object *object = nullptr;
    if (!fetch(kind, name, &object, err)) {
        cvt__error(*err, "%scan't remove %s %s\n", kind.remove.lead, kind.noun, name);
        return 0;
    }
    const bool dryrun = kd::cvt::session().flags.dryrun != 0;
    int ok = 1;
    // With CVT_VERB_CHECK_TO_ACT a dry run skips this check; without the flag the check runs in
    // both modes.
    if (kind.may_remove != nullptr && (!dryrun || !(kind.flags & CVT_VERB_CHECK_TO_ACT)) &&
        !kind.may_remove(object, name, ctx)) {
        *err = 0;
        ok = 0;
    } else if (!dryrun && cvt__confirm(CVT_DEFAULT_NO, answers, "remove", kind.remove.confirm_noun,
                                       kind.remove.confirm_plural, name)) {
        // The fetched object itself serves as the delete request, so no shell is built as for a
        // rename.
        if (!cvt__exec_object(object, nullptr, QOB_OP_DELETE, nullptr, err)) {
            cvt__error(*err, "%scan't remove %s %s\n", kind.remove.lead, kind.noun, name);
            ok = 0;
        } else if (kind.removed != nullptr) {
            kind.removed(name, ctx);
        }
    }
    qob__free(object);
    return ok;
}

// The remove loop, each name removed from the store or, with one, by one.
int remove_all(const cvt_verb_kind &kind, const tx_text_list *names, unsigned char *answers,
               cvt_verb_remove_one one, void *ctx, int *err)
{
    *err = 0;
    // A null list counts as an empty one.
    const int n = names != nullptr ? names->count : 0;
    if (n == 0) {
        cvt__error(0, "%s", kind.remove.none_message);
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < n; ++i) {
        // Tested before each name because *answers carries over from one question to the next: a
        // quit at the second of five names leaves the last three untouched. Stopping early does
        // not clear ok.
        if ((kind.flags & CVT_VERB_STOP_ON_QUIT) && *answers == CVT_CONFIRM_QUIT) break;
        if ((kind.flags & CVT_VERB_STOP_ON_INTERRUPT) && kd::cvt::interrupted) break;
        const char *name = names->entries[i];
        int one_err = 0;
        // The one callback has no error parameter, so its failures leave one_err, and then *err,
        // at 0.
        const int done = one != nullptr ? one(name, answers, ctx)
                                        : remove_from_store(kind, name, answers, ctx, &one_err);
        if (!done) {
            // A failure does not end the loop. ok stays 0 from here on, and a later failure
            // overwrites *err while a later success leaves it alone.
            ok = 0;
            *err = one_err;
        }
    }
    // Also runs after an early stop, but not when there were no names. Its return value replaces
    // ok, so it can change the result either way.
    if (kind.finish != nullptr) ok = kind.finish(ok, ctx);
    return ok;
}

} // namespace

extern "C" {

KDTOOL_API int cvt__verb_rename(const cvt_verb_kind *kind, const tx_text_list *names,
                                unsigned char *answers, void *ctx, int *err)
{
    *err = 0;
    const int n = names != nullptr ? names->count : 0;
    if (!check_pairs(*kind, n)) return 0;
    // Comes after the pair check, so a bad name count triggers neither prepare nor finish.
    if (kind->prepare != nullptr) kind->prepare(ctx);
    int ok = 1;
    // Steps by pairs: four names give i = 0 and 2, with the new name at i + 1.
    for (int i = 0; i + 1 < n; i += 2) {
        if ((kind->flags & CVT_VERB_STOP_ON_QUIT) && *answers == CVT_CONFIRM_QUIT) break;
        if ((kind->flags & CVT_VERB_STOP_ON_INTERRUPT) && kd::cvt::interrupted) break;
        const char *old_name = names->entries[i];
        const char *new_name = names->entries[i + 1];
        int pair_err = 0;
        const int done = kind->rename_one != nullptr
                             ? kind->rename_one(old_name, new_name, answers, ctx)
                             : rename_in_store(*kind, old_name, new_name, answers, ctx, &pair_err);
        if (!done) {
            ok = 0;
            *err = pair_err;
        }
    }
    if (kind->finish != nullptr) ok = kind->finish(ok, ctx);
    return ok;
}

KDTOOL_API int cvt__verb_remove(const cvt_verb_kind *kind, const tx_text_list *names,
                                unsigned char *answers, void *ctx, int *err)
{
    return remove_all(*kind, names, answers, nullptr, ctx, err);
}

KDTOOL_API int cvt__verb_remove_each(const cvt_verb_kind *kind, const tx_text_list *names,
                                     unsigned char *answers, cvt_verb_remove_one one, void *ctx,
                                     int *err)
{
    return remove_all(*kind, names, answers, one, ctx, err);
}

KDTOOL_API int cvt__verb_list(const cvt_verb_kind *kind, const tx_text_list *names, void *ctx,
                              int *err)
{
    *err = 0;
    qob_object_list *all = nullptr;
    // The whole kind is enumerated even when names are given, since the result is also what those
    // names are checked against.
    if (!qob__enum(kind->type, nullptr, kind->enum_flags, &all, err)) {
        cvt__error(*err, "Error: can't enumerate %s\n", kind->plural);
        return 0;
    }
    int ok = 1;
    const int named = names != nullptr ? names->count : 0;
    const int total = all != nullptr ? all->count : 0;
    // Given names are walked in their own order, so a name given twice is listed twice.
    for (int i = 0; i < (named > 0 ? named : total); ++i) {
        if ((kind->flags & CVT_VERB_LIST_STOPS) && kd::cvt::interrupted) break;
        const char *name = named > 0 ? names->entries[i] : all->entries[i].name;
        // Skipped before the lookup, so such an entry is neither reported as unknown nor counted
        // as a failure.
        if (name == nullptr || ((kind->flags & CVT_VERB_SKIP_EMPTY) && name[0] == '\0')) continue;
        // Names taken from the enumeration need no lookup; given ones must match an entry exactly,
        // including case.
        bool known = named == 0;
        for (int k = 0; !known && k < total; ++k)
            known = all->entries[k].name != nullptr && std::strcmp(all->entries[k].name, name) == 0;
        if (!known) {
            *err = QOB_ERR_NAME_NOT_FOUND;
            cvt__error(*err, "Error: %s %s\n", kind->noun, name);
            ok = 0;
            continue;
        }
        // Called without a null test, so a row used for listing must set list_one. Its failure
        // clears ok but leaves *err as it was.
        if (!kind->list_one(name, ctx)) ok = 0;
    }
    // Freed only after the loop, because without given names each name points into this list.
    qob__free_object_list(all);
    return ok;
}

} // extern "C"
