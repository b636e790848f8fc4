// The browse context: the session's one instance, the mode and view words,
// installing a mode's operations, copying and freeing contexts, and the
// browse variables' setters.
#include <cstring>
#include <strings.h>

#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Keeps one browse context per thread and gives the cd, pwd and ls commands the operations that
// fit its mode. cvt__browse_session hands the context out, starting it in catalog mode on first
// use, and cvt__browse_set_mode fills in the callbacks through which the commands reach the live,
// snapshot or catalog code. A context owns its host object, its two path strings and its
// selectors, so cvt__browse_copy makes new ones and cvt__fbs_free releases them. After
// cvt__browse_end the next session call starts afresh.
constexpr char kPathTag[] = "CVcvtool/browse path";

struct BrowseState {
    // Mode none with null callbacks makes the first cvt__browse_set_mode see a change of mode and
    // install the catalog callbacks.
    cvt_browse_context context{CVT_BROWSE_NONE, 0,       nullptr, nullptr, nullptr,
                               nullptr,         nullptr, nullptr, nullptr, nullptr};
    bool started = false;
    bool debug = false;
};

BrowseState &state()
{
    static thread_local BrowseState s;
    return s;
}

int no_close(cvt_browse_context *, int)
{
    return 1;
}

int no_ls(cvt_browse_context *, const cvt_ls_args *)
{
    return 1;
}

// A null source gives null, and so does a failed allocation; cvt__browse_copy tells the two apart
// by looking at the source again.
char *copy_text(const char *text)
{
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(mm__malloc(kPathTag, n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

// Clearing the slot lets the freeing functions run one after another on the same context without
// releasing a string twice.
void free_text(char **text)
{
    if (*text != nullptr) mm__free(kPathTag, *text);
    *text = nullptr;
}

void free_host(cvt_browse_context *c)
{
    if (c->host != nullptr) qob__free(&c->host->header);
    c->host = nullptr;
}

struct Word {
    const char *word;
    int value;
};

// Matches whole words without regard to case, up to the null word that ends the table. On a miss
// *value keeps what it held.
bool lookup(const Word *table, const char *what, const char *word, int *value)
{
    for (const Word *w = table; w->word != nullptr; ++w)
        if (strcasecmp(w->word, word) == 0) {
            *value = w->value;
            return true;
        }
    cvt__error(0, "Error: bad value for %s, \"%s\".\n", what, word);
    return false;
}

} // namespace

extern "C" {

KDTOOL_API cvt_browse_context *cvt__browse_session(void)
{
    BrowseState &s = state();
    if (!s.started) {
        s.started = true;
        cvt__browse_set_mode(&s.context, CVT_BROWSE_CATALOG, CVT_VIEW_INCLUSIVE);
    }
    return &s.context;
}

KDTOOL_API int cvt__browse_mode_word(const char *what, const char *word, int *mode)
{
    // These numbers go straight into the switch of cvt__browse_set_mode, so they must agree with
    // the CVT_BROWSE_ constants. "SNAP" gives 2, while "snaps" is refused.
    static const Word t[] = {{"l", 1}, {"live", 1}, {"s", 2},       {"snap", 2}, {"snapshot", 2},
                             {"c", 3}, {"cat", 3},  {"catalog", 3}, {nullptr, 0}};
    return lookup(t, what, word, mode) ? 1 : 0;
}

KDTOOL_API int cvt__view_mode_word(const char *what, const char *word, int *view)
{
    static const Word t[] = {{"e", 1},   {"ex", 1},        {"exact", 1}, {"i", 2},
                             {"inc", 2}, {"inclusive", 2}, {nullptr, 0}};
    return lookup(t, what, word, view) ? 1 : 0;
}

KDTOOL_API const char *cvt__browse_mode_name(int mode)
{
    switch (mode) {
    case CVT_BROWSE_NONE:
        return "";
    case CVT_BROWSE_LIVE:
        return "live";
    case CVT_BROWSE_SNAPSHOT:
        return "snapshot";
    case CVT_BROWSE_CATALOG:
        return "catalog";
    default:
        return "UNKNOWN";
    }
}

KDTOOL_API const char *cvt__view_mode_name(int view)
{
    switch (view) {
    // Zero stands for no view chosen; cd and ls then fall back to the inclusive view.
    case 0:
        return "";
    case CVT_VIEW_EXACT:
        return "exact";
    case CVT_VIEW_INCLUSIVE:
        return "inclusive";
    default:
        return "UNKNOWN";
    }
}

KDTOOL_API int cvt__browse_set_mode(cvt_browse_context *c, int mode, int view)
{
    if (c->mode != mode) {
        // The reset comes first because it runs the old mode's close callback and frees the
        // selectors, which do not carry over into another mode. It also clears the callbacks, so a
        // mode that sets just some of them leaves the others null.
        cvt__browse_reset(c);
        c->mode = mode;
        switch (mode) {
        case CVT_BROWSE_LIVE:
            c->close = no_close;
            c->cd_commit = cvt__live_cd_commit;
            c->cd_resolve = cvt__live_cd_resolve;
            c->ls = cvt__live_ls;
            break;
        case CVT_BROWSE_SNAPSHOT:
            c->close = no_close;
            c->cd_commit = cvt__snapshot_cd_commit;
            c->cd_resolve = cvt__ndmp_cd_resolve;
            // A snapshot directory lists as a live one does.
            c->ls = cvt__live_ls;
            break;
        case CVT_BROWSE_CATALOG:
            c->close = cvt__catalog_browse_close;
            c->cd_commit = cvt__catalog_cd_commit;
            c->cd_resolve = cvt__catalog_cd_resolve;
            c->ls = cvt__catalog_ls;
            break;
        default:
            // With cd_commit and cd_resolve left null, cd reports a missing callback in such a
            // mode, while ls succeeds and prints nothing.
            c->ls = no_ls;
            break;
        }
    }
    // The view is stored even when the mode is unchanged, so a cd can change the view alone.
    c->view = view;
    return 1;
}

KDTOOL_API int cvt__browse_reset(cvt_browse_context *c)
{
    // A close callback that returns 0 vetoes the reset, and the context keeps its mode, callbacks
    // and selectors.
    if (c->close != nullptr && !c->close(c, 1)) return 0;
    cvt__free_selectors(&c->selectors);
    c->mode = CVT_BROWSE_NONE;
    c->close = nullptr;
    c->cd_commit = nullptr;
    c->cd_resolve = nullptr;
    c->ls = nullptr;
    return 1;
}

KDTOOL_API int cvt__browse_close(cvt_browse_context *c)
{
    // Closing passes 0 where the reset passes 1, and it keeps the mode and callbacks, so the
    // context can take another host and go on.
    int ok = c->close == nullptr || c->close(c, 0);
    free_host(c);
    return ok;
}

KDTOOL_API void cvt__browse_free(cvt_browse_context *c)
{
    cvt__browse_reset(c);
    free_text(&c->browse_path);
    free_text(&c->absolute_path);
    cvt__browse_close(c);
}

KDTOOL_API int cvt__browse_copy(const cvt_browse_context *c, cvt_browse_context *copy)
{
    *copy = *c;
    // The structure copy shares the owned pointers with the source. They are cleared before
    // anything can fail, so that freeing a half-made copy cannot release what the source still
    // uses.
    copy->host = nullptr;
    copy->browse_path = nullptr;
    copy->absolute_path = nullptr;
    copy->selectors = nullptr;
    int err = 0;
    if (c->host != nullptr) {
        qob_object *o = nullptr;
        // The host is fetched again by its uuid to give the copy an object of its own, which
        // free_host can release independently.
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &c->host->header.uuid, &o, &err)) {
            cvt__error(err, "Error: can't re-fetch host data\n");
            return 0;
        }
        copy->host = reinterpret_cast<qho_host *>(o);
    }
    copy->browse_path = copy_text(c->browse_path);
    copy->absolute_path = copy_text(c->absolute_path);
    if ((c->browse_path != nullptr && copy->browse_path == nullptr) ||
        (c->absolute_path != nullptr && copy->absolute_path == nullptr) ||
        !cvt__copy_selectors(c->selectors, &copy->selectors)) {
        cvt__error(0, "Error: can't copy the browse context.\n");
        cvt__fbs_free(copy);
        return 0;
    }
    return 1;
}

// Releases what the context owns without calling its close callback, so cd can drop a working copy
// while the session goes on browsing.
KDTOOL_API void cvt__fbs_free(cvt_browse_context *c)
{
    free_host(c);
    free_text(&c->browse_path);
    free_text(&c->absolute_path);
    cvt__free_selectors(&c->selectors);
}

KDTOOL_API void cvt__browse_end(void)
{
    BrowseState &s = state();
    if (s.started) cvt__browse_free(&s.context);
    // The catalog state outlives a context that left catalog mode.
    cvt__catalog_browse_close(&s.context, 1);
    s.started = false;
    s.debug = false;
}

KDTOOL_API int cvt__set_browse_readonly_var(int, int, char *)
{
    cvt__error(0, "Error: this variable is read-only; use the \"cd\" command to set it.\n");
    return CVT_VAR_REFUSE;
}

KDTOOL_API int cvt__set_viewmode_var(int operation, int, char *value)
{
    if (operation != CVT_VAR_SET) return CVT_VAR_ACCEPT;
    int view = 0;
    if (!cvt__view_mode_word("variable viewmode", value, &view)) return CVT_VAR_REFUSE;
    // The word is replaced in the caller's buffer by its full form, so "i" is stored as
    // "inclusive". The buffer must hold CVT_VAR_VALUE_SIZE bytes.
    std::snprintf(value, CVT_VAR_VALUE_SIZE, "%s", cvt__view_mode_name(view));
    return CVT_VAR_ACCEPT;
}

KDTOOL_API int cvt__set_browse_debug_var(int operation, int, char *value)
{
    BrowseState &s = state();
    // An operation other than a set, such as an unset, turns debugging off without looking at the
    // value.
    if (operation != CVT_VAR_SET) {
        s.debug = false;
        return CVT_VAR_ACCEPT;
    }
    unsigned char on = 0;
    if (!cvu__decode_bool(value, &on)) {
        cvt__error(0, "Error: incorrect truth value for variable \"browse_debug\".\n");
        return CVT_VAR_REFUSE;
    }
    s.debug = on != 0;
    return CVT_VAR_ACCEPT;
}

KDTOOL_API int cvt__browse_debug(void)
{
    return state().debug ? 1 : 0;
}

} // extern "C"
