// The options of the media family commands: their tables and the parse
// every media family command reads.
#include <cstring>

#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Turns the command line of a media family command into one cvt_mf_options block.
// cvt__parse_mf_options zeroes the block, feeds each parsed item to parse_one and finally lets
// final_checks look for options that exclude each other. Single values carry a "given" flag beside
// them, so that an option left out differs from one given as zero or empty. On failure the block
// has been emptied again; on success the caller must release it with cvt__free_mf_options.
constexpr unsigned kValue = GO_TAKES_VALUE;
// The highest scratch pool id accepted: 65534 passes and 65535 is refused.
constexpr int32_t kScratchMax = 65534;
constexpr const char *kTextTag = "kdtool/mf option";

// Parses a duration and insists that it is the whole value. If another token follows a valid
// duration, the result is false, so trailing words are reported instead of being ignored.
bool parse_duration(const char *value, int *count, int *unit)
{
    tx_token_state st{};
    st.cursor = value;
    st.flags = TX_TOK_QUOTES;
    int err = 0;
    if (!cvu__parse_timeunits(&st, count, unit, &err)) return false;
    char rest[256];
    return !tx__next_token(&st, rest);
}

// Looks up a policy by name and hands back only its id, freeing the object at once. An empty name
// succeeds with the nil id, which together with the "given" flag lets a change take the policy
// away from a family.
bool policy_uuid(const char *value, int type, uu_uuid *out, const char *message)
{
    *out = uu__nil;
    if (value[0] == '\0') return true;
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(type, value, &o, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    *out = o->uuid;
    qob__free(o);
    return true;
}

// Stores a private copy of the value under kTextTag, the tag cvt__free_mf_options frees it with.
// The earlier text is released first, so when an option is repeated the last one counts.
bool keep_text(char **field, const char *value)
{
    mm__free(kTextTag, *field);
    *field = tx__malloc_and_copy(kTextTag, value);
    if (*field == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: unable to add text to list\n");
        return false;
    }
    return true;
}

// Applies one parsed item to the options and returns false after an error, which ends the parse.
// Lists and texts stored so far stay in the block for cvt__parse_mf_options to release.
bool parse_one(cvt_mf_options *o, const go__item &it)
{
    const char *v = it.text != nullptr ? it.text : "";
    int err = 0;
    // Plain names are recognised by the full code, before the switch masks it. A name of exactly
    // CVT_MF_NAME_MAX characters is still accepted.
    if (it.code == GO_NAME) {
        if (std::strlen(v) > CVT_MF_NAME_MAX) {
            cvt__error(0, "Error: invalid media family %s - name too long\n", v);
            return false;
        }
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    switch (it.code & GO_CODE_MASK) {
    case CVT_MOPT_WRITEWINDOW:
        if (o->window_given) {
            cvt__error(0, "Error: only one --writewindow specification is permitted.\n");
            return false;
        }
        // The flag is set before the empty value is tested. An empty write window thus counts as
        // given with count and unit both 0, which the listing treats as having no window.
        o->window_given = 1;
        if (v[0] == '\0') return true;
        if (!parse_duration(v, &o->window_count, &o->window_unit)) {
            cvt__error(CVU_ERR_TIME_UNITS, "Error: invalid write window\n");
            return false;
        }
        return true;
    case CVT_MOPT_RETAIN:
        if (o->retain_given) {
            cvt__error(0, "Error: only one --retain specification is permitted.\n");
            return false;
        }
        // Unlike the write window, an empty retention is refused; content management has an option
        // of its own.
        if (v[0] == '\0') {
            cvt__error(0, "Error: retention time must be specified.\n");
            return false;
        }
        if (!parse_duration(v, &o->retain_count, &o->retain_unit)) {
            cvt__error(CVU_ERR_TIME_UNITS, "Error: invalid retention time\n");
            return false;
        }
        o->retain_given = 1;
        return true;
    case CVT_MOPT_COMMENT:
        // Each use adds one more line. The flag tells a change to replace the stored comments,
        // even when the only line is empty.
        o->comment_given = 1;
        if (!tx__add_to_text_list(&o->comments, v, 0, &err)) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    case CVT_MOPT_INPUTCOMMENT: {
        o->comment_given = 1;
        cvt__print("Input your comments.  Terminate with an EOF or a line containing\n");
        cvt__print("just a dot (\".\").\n");
        // Typed input replaces comment lines collected so far, while a comment option that follows
        // is added to it.
        tx__free_text_list(&o->comments);
        const int r = cvt__read_input_lines(1, &o->comments, &err);
        // An interrupt ends the parse without a message of its own; the block is released on the
        // way out like after any other failure.
        if (r == CVT_INPUT_INTERRUPTED) return false;
        if (r == CVT_INPUT_FAILED) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        // Ending the input at once leaves no list. One empty line is added in its place, the form
        // make_one and change_one take as a request for no comments.
        if (o->comments == nullptr && !tx__add_to_text_list(&o->comments, "", 0, &err)) {
            cvt__error(err, "Error: can't add comment to tl\n");
            return false;
        }
        return true;
    }
    case CVT_MOPT_VIDFILE:
        if (std::strlen(v) > CVT_MF_VIDFILE_MAX) {
            cvt__error(0, "Error: vidfile name longer than maximum limit of %d characters.\n",
                       CVT_MF_VIDFILE_MAX);
            return false;
        }
        return keep_text(&o->vid_file, v);
    case CVT_MOPT_VIDFAMILY:
        if (std::strlen(v) > CVT_MF_NAME_MAX) {
            cvt__error(0, "Error: invalid media family %s - name too long\n", v);
            return false;
        }
        return keep_text(&o->vid_family, v);
    case CVT_MOPT_VIDDEFAULT:
        o->vid_default = 1;
        return true;
    case CVT_MOPT_VIDUNIQUE:
        o->vid_unique = 1;
        return true;
    case CVT_MOPT_ROTPOLICY:
        if (o->rotation_given) {
            cvt__error(0, "Error: only one --rotationpolicy specification is permitted.\n");
            return false;
        }
        o->rotation_given = 1;
        return policy_uuid(v, QOB_TYPE_ROTATION, &o->rotation,
                           "Error: can't fetch rotation policy object\n");
    case CVT_MOPT_DUPPOLICY:
        if (o->duplication_given) {
            cvt__error(0, "Error: only one --duplicationpolicy specification is permitted.\n");
            return false;
        }
        o->duplication_given = 1;
        return policy_uuid(v, QOB_TYPE_DUPLICATION, &o->duplication,
                           "Error: can't fetch duplication policy object\n");
    case CVT_MOPT_SCRATCHID: {
        if (o->scratch_given) {
            cvt__error(0, "Error: only one --scratchpoolid specification is permitted.\n");
            return false;
        }
        int n = 0;
        // Tests for an empty value first, then for a number in the range 0 to kScratchMax; the
        // block is written only when all tests pass.
        if (v[0] == '\0' || !cvu__decode_dec(v, &n) || n < 0 || n > kScratchMax) {
            cvt__error(0, "Error: unable to decode scratch pool id.\n");
            return false;
        }
        o->scratch_pool = n;
        o->scratch_given = 1;
        return true;
    }
    case CVT_MOPT_APPEND:
        o->append = 1;
        return true;
    case CVT_MOPT_NOAPPEND:
        o->no_append = 1;
        return true;
    case CVT_MOPT_CONTENTMANAGED:
        o->content_managed = 1;
        return true;
    case CVT_MOPT_LONG:
        o->long_form = 1;
        return true;
    case CVT_MOPT_SHORT:
        o->short_form = 1;
        return true;
    case CVT_MOPT_NOQUERY:
        // Holds a confirmation mode rather than a plain 1, because the remove and rename commands
        // pass this field by address to the verb functions.
        o->no_query = CVT_CONFIRM_ALL;
        return true;
    default:
        break;
    }
    // Reached when a table holds a code that has no case above, so a new option needs both a table
    // row and a case.
    cvt__error(0, "Internal error: missing media family case %X.\n", it.code);
    return false;
}

// Runs once after all items, so conflicts are found whatever order the options came in.
bool final_checks(const cvt_mf_options &o)
{
    if (o.long_form && o.short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        return false;
    }
    if (o.append && o.no_append) {
        cvt__error(0, "Error: specify only one of --append, --noappend.\n");
        return false;
    }
    if (o.retain_given && o.content_managed) {
        cvt__error(0, "Error: specify only one of --retain, --contentmanaged.\n");
        return false;
    }
    // Counts the volume-id choices made. The two flags are 0 or 1 and each pointer test adds 1, so
    // a file together with the unique option gives 2 and is refused, while repeating the default
    // option still gives 1.
    const int vids =
        (o.vid_family != nullptr) + o.vid_default + o.vid_unique + (o.vid_file != nullptr);
    if (vids > 1) {
        cvt__error(0, "Error: specify only one volume id (--vid*) argument.\n");
        return false;
    }
    return true;
}

} // namespace

// Shared rows for make and change, so that both commands take the same options. Only the third
// field of the duplication policy row differs, 3 for make and 4 for change. The zero row ends the
// table, so new rows go before it.
#define MF_OPTIONS(DUPMIN)                                                                         \
    {'a', "append", 3, CVT_MOPT_APPEND}, {'A', "noappend", 3, CVT_MOPT_NOAPPEND},                  \
        {'c', "comment", 3, kValue | CVT_MOPT_COMMENT},                                            \
        {'d', "viddefault", 4, CVT_MOPT_VIDDEFAULT},                                               \
        {'D', "duplicationpolicy", DUPMIN, kValue | CVT_MOPT_DUPPOLICY},                           \
        {'f', "vidfamily", 5, kValue | CVT_MOPT_VIDFAMILY},                                        \
        {'F', "vidfile", 5, kValue | CVT_MOPT_VIDFILE},                                            \
        {'i', "inputcomment", 5, CVT_MOPT_INPUTCOMMENT},                                           \
        {'r', "retain", 3, kValue | CVT_MOPT_RETAIN},                                              \
        {'R', "rotationpolicy", 3, kValue | CVT_MOPT_ROTPOLICY},                                   \
        {'s', "zanscratchid", 3, kValue | GO_VALUE_MAY_DASH | CVT_MOPT_SCRATCHID},                 \
        {'u', "vidunique", 4, CVT_MOPT_VIDUNIQUE},                                                 \
        {'w', "writewindow", 5, kValue | CVT_MOPT_WRITEWINDOW},                                    \
        {'C', "contentmanaged", 4, CVT_MOPT_CONTENTMANAGED},                                       \
    {                                                                                              \
        0, nullptr, 0, 0                                                                           \
    }

extern "C" {

const go__option cvt__mkmf_options[] = {MF_OPTIONS(3)};
const go__option cvt__chmf_options[] = {MF_OPTIONS(4)};
const go__option cvt__lsmf_options[] = {
    {'l', "long", 0, CVT_MOPT_LONG},
    {'s', "short", 0, CVT_MOPT_SHORT},
    {0, nullptr, 0, 0},
};
const go__option cvt__rmmf_options[] = {
    {'-', "nq", 0, CVT_MOPT_NOQUERY},
    {'-', "noquery", 0, CVT_MOPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// Returns 1 with a filled block or 0 with an empty one, so callers free it only after success. The
// first argument is the command name and is skipped, and an argc of 0 is passed on as no
// arguments.
int cvt__parse_mf_options(int argc, char **argv, int flags, const go__option *table,
                          cvt_mf_options *out)
{
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt may stop the loop while ok is still true. Without this line a half-read command
    // line would be carried out.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok) ok = final_checks(*out);
    if (!ok) cvt__free_mf_options(out);
    return ok ? 1 : 0;
}

// Clears the block after releasing its lists and texts, so no stale pointer is left behind.
void cvt__free_mf_options(cvt_mf_options *options)
{
    tx__free_text_list(&options->comments);
    tx__free_text_list(&options->names);
    mm__free(kTextTag, options->vid_family);
    mm__free(kTextTag, options->vid_file);
    std::memset(options, 0, sizeof *options);
}

} // extern "C"
