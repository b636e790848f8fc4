// The session's own commands: id, logout, quit and exit, help and ?, dump,
// check, and show, set and unset over the variables.
#include <cstring>
#include <string>

#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/internal/kdtool_backup_internal.h"
#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// A joined topic of exactly 1023 characters is still accepted; cvt__help refuses one of 1024.
constexpr int kTopicMax = 1023;

// The last column is the code that cvt__parse_builtin_args counts: 1 goes to flag1 and 2 to flag2,
// so a table used with it can have no other codes. The all-zero row ends the table.
const go__option kQuitOptions[] = {
    {'f', "force", 2, 1},
    {'n', "now", 0, 2},
    {0, nullptr, 0, 0},
};
// cvt__help doesn't look at flag1, so -? changes nothing: the words alone decide what is shown.
const go__option kHelpOptions[] = {
    {'?', "help", 0, 1},
    {0, nullptr, 0, 0},
};

void show_one(const char *name)
{
    // An alias is resolved first, so the line shows the primary name whichever one was typed. A
    // null value prints as "(not set)", while an empty one leaves the column blank.
    const char *primary = cvt__var_primary_name(name);
    const char *value = cvt__get_var(primary);
    cvt__print("%-14s %s\n", primary, value != nullptr ? value : "(not set)");
}

void show_all()
{
    // This walks the stored variables directly, so unlike show_one it has no "(not set)" lines.
    for (const auto &[name, value] : kd::cvt::session().variables)
        cvt__print("%-14s %s\n", name.c_str(), value.c_str());
}

// Shows the message of key; false with *err when there is none.
bool display(const std::string &key, int *err)
{
    // The help file must be open by now; cvt__help calls cvt__open_help_file before it comes here.
    return msg__display(kd::cvt::help_handle(), key.c_str(), CVT_LEVEL_OUTPUT, err) != 0;
}

} // namespace

extern "C" {

// On 1 the caller owns out->words and must release it with cvt__free_builtin_args. On 0 out is
// left empty, so callers simply return. Options are counted, not just noted: two -f give flag1 ==
// 2.
KDTOOL_API int cvt__parse_builtin_args(int argc, char **argv, int flags, const go__option *table,
                                       cvt_builtin_args *out)
{
    *out = cvt_builtin_args{};
    go__result *r = nullptr;
    // The command word in argv[0] is skipped, so argc must be at least 1.
    if (!go__parse(flags, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    go__item it{};
    int err = 0;
    bool ok = true;
    while (ok && go__next(r, &it)) {
        if (it.code == GO_NAME) {
            if (!tx__add_to_text_list(&out->words, it.text, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case 1:
            ++out->flag1;
            break;
        case 2:
            ++out->flag2;
            break;
        default:
            // Reached when a table holds a code other than 1 or 2, which is a mistake in the table
            // and not in what the user typed.
            cvt__error(0, "Error: missing case (%i)\n", static_cast<int>(it.code & GO_CODE_MASK));
            ok = false;
            break;
        }
    }
    go__free(&r);
    // Words gathered before the failure are dropped here, which is what lets callers return at
    // once on 0.
    if (!ok) cvt__free_builtin_args(out);
    return ok ? 1 : 0;
}

// The flags are cleared along with the words, so a caller has to read them first, as cvt__quit
// does.
KDTOOL_API void cvt__free_builtin_args(cvt_builtin_args *args)
{
    tx__free_text_list(&args->words);
    *args = cvt_builtin_args{};
}

// Having no user is not an error: it prints "(none)" and returns 0. The long form is recognised
// only when --long or -l is the first argument.
KDTOOL_API int cvt__id(int argc, char **argv)
{
    const qob_object *user = kd::cvt::session().logged_in;
    if (user == nullptr) {
        cvt__print("(none)\n");
        return 0;
    }
    const char *name = user->name != nullptr ? user->name : "";
    if (argc < 2 || (std::strcmp(argv[1], "--long") != 0 && std::strcmp(argv[1], "-l") != 0)) {
        cvt__print("%s\n", name);
        return 0;
    }
    const auto *u = reinterpret_cast<const qus_user *>(user);
    qob_object *cls = nullptr;
    int err = 0;
    // The class object fetched here belongs to this function and is freed below. The user object
    // is borrowed from the session and must not be freed.
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &u->class_uuid, &cls, &err)) {
        cvt__error(0, "Error: unable to determine class - %s\n", er__get_error(err));
        return 1;
    }
    cvt__print("user: %s, class: %s\n", name, cls->name != nullptr ? cls->name : "");
    qob__free(cls);
    return 0;
}

KDTOOL_API int cvt__logout(int, char **)
{
    int err = 0;
    if (!qtl__user_logout(&err)) cvt__error(0, "Error: problem logging out\n");
    // The session ends even when the logout failed; the failure is only reported.
    kd::cvt::session().state = CVT_STATE_END;
    return 0;
}

KDTOOL_API int cvt__quit(int argc, char **argv)
{
    cvt_builtin_args a{};
    if (!cvt__parse_builtin_args(argc, argv, GO_OPTIONS_AFTER_NAMES, kQuitOptions, &a)) return 1;
    // Requests queued and never sent would be lost with the session.
    const bool backups = cvt__backups_pending(), restores = cvt__restores_pending();
    // Only --force or a gui session gets past pending requests; --now does not. Returning 1
    // without touching the state keeps the session running, and both messages appear when both
    // kinds are pending.
    if (!a.flag1 && !kd::cvt::session().gui && (backups || restores)) {
        if (backups)
            cvt__error(0, "Error: one or more backup requests are pending.  Use \"quit --force\" to\n"
                          "       quit now, or send the requests to the scheduler with \"backup --go\".\n");
        if (restores)
            cvt__error(0, "Error: one or more restore requests are pending.  Use \"quit --force\" to\n"
                          "       quit now, or send the requests to the scheduler with \"restore "
                          "--go\".\n");
        cvt__free_builtin_args(&a);
        return 1;
    }
    // This reads flag2, so it has to come before the arguments are freed.
    kd::cvt::session().state = a.flag2 ? CVT_STATE_END_NOW : CVT_STATE_END;
    cvt__free_builtin_args(&a);
    return 0;
}

KDTOOL_API int cvt__help(int argc, char **argv)
{
    cvt_builtin_args a{};
    if (!cvt__parse_builtin_args(argc, argv, GO_OPTIONS_AFTER_NAMES, kHelpOptions, &a)) return 1;
    if (!cvt__open_help_file()) {
        cvt__free_builtin_args(&a);
        return 1;
    }
    std::string topic;
    const int n = a.words != nullptr ? a.words->count : 0;
    for (int i = 0; i < n; ++i) {
        // In "help help mkdev" the words are "help" and "mkdev", and the first is dropped to leave
        // the topic "mkdev". A lone "help" is kept, so "help help" asks about help itself.
        if (i == 0 && n > 1 && std::strcmp(a.words->entries[0], "help") == 0) continue;
        if (!topic.empty()) topic += ' ';
        topic += a.words->entries[i];
        // Joining stops as soon as the limit is passed; the test after the free then reports it.
        if (topic.size() > static_cast<size_t>(kTopicMax)) break;
    }
    cvt__free_builtin_args(&a);
    if (topic.size() > static_cast<size_t>(kTopicMax)) {
        cvt__error(0,
                   "Error: help for the specified topic(s) can't be displayed - line too long\n");
        return 1;
    }
    int err = 0;
    bool shown = false;
    if (topic.empty())
        shown = display("empty", &err);
    else if (topic.size() > 2 && topic.front() == '<' && topic.back() == '>')
        shown = display(topic.substr(1, topic.size() - 2) + ".gl", &err);
    else {
        // The next key is tried only after MSG_ERR_NOT_FOUND; another error ends the search and is
        // reported below. For "mkd" the keys are "mkd.usg", "mkd.top" and then, through the
        // command table, "mkdev.usg".
        shown = display(topic + ".usg", &err) ||
                (err == MSG_ERR_NOT_FOUND && display(topic + ".top", &err));
        const cvt_command *c = nullptr;
        if (!shown && err == MSG_ERR_NOT_FOUND &&
            (c = cvt__lookup_command(topic.c_str())) != nullptr)
            shown = display(std::string(c->name) + ".usg", &err);
    }
    if (shown) return 0;
    if (err == MSG_ERR_NOT_FOUND)
        cvt__error(0, "Error: no help is available for \"%s\".\n", topic.c_str());
    else
        cvt__error(err, "Error: can't display help text\n");
    return 1;
}

KDTOOL_API int cvt__dump(int argc, char **argv)
{
    if (argc < 2) return 1; // the dispatcher requires the word
    // The word is compared in full, so unlike a command name it can't be abbreviated.
    if (std::strcmp(argv[1], "mm") == 0) {
        mm__dump();
        return 0;
    }
    cvt__error(0, "I don't know how to dump \"%s\"\n", argv[1]);
    return 1;
}

KDTOOL_API int cvt__check(int argc, char **argv)
{
    if (argc < 2) return 1; // the dispatcher requires the word
    if (std::strcmp(argv[1], "mm") == 0) {
        mm__check_all("CVcvtool");
        return 0;
    }
    cvt__error(0, "I don't know how to check \"%s\"\n", argv[1]);
    return 1;
}

KDTOOL_API int cvt__show(int argc, char **argv)
{
    // Host data is registered before the variables are read; cvt__set and cvt__unset keep the same
    // order.
    cvt__register_host_data();
    if (argc < 2) {
        show_all();
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        show_one(argv[i]);
    return 0;
}

KDTOOL_API int cvt__set(int argc, char **argv)
{
    cvt__register_host_data();
    if (argc < 2) {
        show_all();
        return 0;
    }
    // A value is a single argument, so one with spaces has to arrive as one word. With a name
    // alone the value is the empty string.
    if (argc > 3) {
        cvt__error(0, "Error: name or name/value required.\n");
        return 1;
    }
    int err = 0;
    // A 0 return with err still 0 is not treated as a failure.
    if (!cvt__set_var(argv[1], argc == 3 ? argv[2] : "", 0, &err) && err != 0) {
        cvt__error(err, "Error: can't set variable %s\n", argv[1]);
        return 1;
    }
    return 0;
}

KDTOOL_API int cvt__unset(int argc, char **argv)
{
    cvt__register_host_data();
    // Without names the loop does nothing and the command still returns 0.
    for (int i = 1; i < argc; ++i)
        cvt__unset_var(argv[i], 0);
    return 0;
}

} // extern "C"
