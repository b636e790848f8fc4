// lsdaemon and ctldaemon: the daemons each host's service daemon says run
// there, with their states, and the control requests sent to them, chosen
// by component name or process id.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Implements two commands that find out which daemons run on the chosen hosts and then print or
// steer them. common_start parses the arguments, fetches the named hosts and turns each selector
// into one int: a positive component code or a negated process id. cvt__lsdaemon then prints host
// by host through cvt__list_daemons, while cvt__ctldaemon either sends resume and suspend to the
// scheduler or passes the other words to cvt__control_daemons. Without --host the listing and the
// daemon requests use the local host. The two commands return 0 for success, the functions they
// call return 1 or true.
constexpr int kHostNameMax = 128;
constexpr int kScheduler = 15;
constexpr const char *kCommandTag = "CVcvtool/daemon command";

enum : unsigned int { O_COMMAND = 1, O_HOST, O_VERBOSE, O_ALL, O_NOHEADER, O_LONG, O_SHORT };
constexpr unsigned int V = GO_TAKES_VALUE | GO_VALUE_MAY_DASH;

// Hosts fetched for a command, freed with it.
struct Hosts {
    // The destructor frees each pointer, so a copy of the struct would free them twice; it is
    // passed by pointer instead.
    std::vector<qho_host *> list;
    ~Hosts()
    {
        for (qho_host *h : list)
            qob__free(reinterpret_cast<qob_object *>(h));
    }
};

// Adds the words of one --host value to *hosts, so several --host options build one list. A
// failure leaves the earlier words in it; the caller, cvt__parse_daemon_args, then frees the whole
// record.
bool add_hosts(const char *value, tx_text_list **hosts)
{
    tx_text_list *words = nullptr;
    int err = 0;
    if (!cvt__parse_list(value, &words, &err)) {
        cvt__error(0, "Error: hostname \"%s\" not valid\n", value != nullptr ? value : "");
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && words != nullptr && i < words->count; ++i) {
        const char *w = words->entries[i];
        if (std::strlen(w) > kHostNameMax) {
            cvt__error(0, "Error: hostname \"%s\" exceeds maximum length of %d characters.\n", w,
                       kHostNameMax);
            ok = false;
            break;
        }
        qob_object *o = nullptr;
        // The object is fetched only to prove that the host exists and is freed at once;
        // common_start fetches it again by the name kept in the list.
        if (!qob__fetch_by_name(QOB_TYPE_HOST, w, &o, &err)) {
            cvt__error(err, "Error: can't lookup host \"%s\"\n", w);
            ok = false;
            break;
        }
        qob__free(o);
        // A host named twice is kept once and is no error, otherwise it would be listed or steered
        // twice.
        if (!tx__add_to_text_list(hosts, w, TX_ADD_NO_DUPLICATE, &err) &&
            err != TX_ERR_DUPLICATE) {
            cvt__error(err, "Error: can't add text to list\n");
            ok = false;
        }
    }
    tx__free_text_list(&words);
    return ok;
}

// The start both commands share: this host's data, the options, the --host
// chain and the decoded selectors. false after the message.
bool common_start(int argc, char **argv, const go__option *table, cvt_daemon_args *a, Hosts *hosts,
                  std::vector<int> *selectors)
{
    cvt__register_host_data();
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err)) {
        cvt__error(err, "Error: can't get host id\n");
        return false;
    }
    if (!cvt__parse_daemon_args(argc, argv, table, a)) return false;
    for (int i = 0; a->hosts != nullptr && i < a->hosts->count; ++i) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, a->hosts->entries[i], &o, &err)) {
            cvt__error(err, "Error: can't resolve host %s\n", a->hosts->entries[i]);
            return false;
        }
        hosts->list.push_back(reinterpret_cast<qho_host *>(o));
    }
    for (int i = 0; a->selectors != nullptr && i < a->selectors->count; ++i) {
        const char *w = a->selectors->entries[i];
        // Component names are tried first, then process ids. The sign tells them apart afterwards:
        // process 1234 becomes -1234, a component keeps its positive code.
        const int component = cvu__decode_component_name(w);
        if (component > 0) {
            selectors->push_back(component);
            continue;
        }
        char *end = nullptr;
        // strtol reports overflow only through errno and never clears it, so an old value would
        // spoil the test below.
        errno = 0;
        const long pid = std::strtol(w, &end, 10);
        // The whole word must be a number from 1 to 0x7fffffff: "12ab" fails at *end, "0" at pid >
        // 0. The upper bound keeps the cast and the negation within int.
        if (*w != '\0' && *end == '\0' && errno == 0 && pid > 0 && pid <= 0x7fffffff) {
            selectors->push_back(-static_cast<int>(pid));
            continue;
        }
        cvt__error(0, "Error: invalid %s component name, %s.\n", QTL_PRODUCT_NAME, w);
        return false;
    }
    return true;
}

qho_host *local_host()
{
    const cvu_host_id *id = nullptr;
    qob_object *o = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err) || !qob__fetch_by_uuid(QOB_TYPE_HOST, &id->host, &o, &err)) {
        cvt__error(err, "Error: can't fetch local host object\n");
        return nullptr;
    }
    return reinterpret_cast<qho_host *>(o);
}

// Each set flag adds a piece that begins with ", ", and the last step cuts the first two
// characters. Suspended and debug together give ", suspended, debug" and so "suspended, debug";
// none of these flags gives "normal", so substr never sees an empty text.
std::string state_text(int state)
{
    std::string t;
    if (state & CVT_DAEMON_SUSPENDED) t += ", suspended";
    if (state & CVT_DAEMON_SUSPENDED_ON_ERROR) t += ", suspended (job error)";
    if (state & CVT_DAEMON_DEBUG) t += ", debug";
    if (state & CVT_DAEMON_DEBUG1) t += ", debug1";
    if (t.empty()) t = ", normal";
    return t.substr(2);
}

// This host is reached through its own descriptor (the loopback
// addresses), any other through its host object's addresses.
void host_cdesc(qho_host *h, cvd_cdesc *d)
{
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (cvu__get_host_id(&id, &err) && uu__compare(&id->host, &h->header.uuid) == 0) {
        *d = cvd__local_cdesc;
        return;
    }
    qho__mk_host_cdesc(d, h);
}

// Selector -1234 matches the daemon with pid 1234, selector 15 any daemon of component 15, so one
// component selector may match several daemons.
bool matches(int selector, const cvt_daemon *d)
{
    return selector < 0 ? -selector == d->pid : selector == d->component;
}

const char *host_name(const qho_host *h)
{
    return h->header.name != nullptr ? h->header.name : "";
}

} // namespace

extern "C" {

const go__option cvt__lsdaemon_options[] = {
    {'a', "all", 2, O_ALL},         {'h', "host", 2, O_HOST | V}, {'H', "noheader", 3, O_NOHEADER},
    {'l', "long", 2, O_LONG},       {'s', "short", 2, O_SHORT},   {0, nullptr, 0, 0},
};

const go__option cvt__ctldaemon_options[] = {
    {'c', "command", 2, O_COMMAND | V},
    {'h', "host", 2, O_HOST | V},
    {'v', "verbose", 3, O_VERBOSE},
    {0, nullptr, 0, 0},
};

// Overwrites *out without freeing it, and expects argc to be at least 1, since argv[0] is skipped.
// Returns 0 with an emptied record on a bad option, a repeated --command or an interrupt, the last
// without a message of its own.
KDTOOL_API int cvt__parse_daemon_args(int argc, char **argv, const go__option *table,
                                      cvt_daemon_args *out)
{
    *out = cvt_daemon_args{};
    go__result *r = nullptr;
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    go__item it{};
    int err = 0;
    bool ok = true;
    while (ok && go__next(r, &it)) {
        if (kd::cvt::interrupted) {
            ok = false;
            break;
        }
        if (it.code == GO_NAME) {
            if (!tx__add_to_text_list(&out->selectors, it.text, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case O_COMMAND:
            if (out->command != nullptr) {
                cvt__error(0, "Error: only one command is permitted.\n");
                ok = false;
                break;
            }
            out->command = tx__malloc_and_copy(kCommandTag, it.text != nullptr ? it.text : "");
            break;
        case O_HOST:
            ok = add_hosts(it.text, &out->hosts);
            break;
        case O_VERBOSE:
            ++out->verbose;
            break;
        case O_ALL:
            ++out->all;
            break;
        case O_NOHEADER:
            ++out->no_header;
            break;
        case O_LONG:
            ++out->long_form;
            break;
        case O_SHORT:
            ++out->short_form;
            break;
        default:
            cvt__error(0, "Internal error: missing case %X\n", it.code & GO_CODE_MASK);
            ok = false;
            break;
        }
    }
    go__free(&r);
    if (!ok) cvt__free_daemon_args(out);
    return ok ? 1 : 0;
}

// Resets the record after freeing, so nothing is freed twice when it is called again, as both
// commands do after a failed parse.
KDTOOL_API void cvt__free_daemon_args(cvt_daemon_args *args)
{
    tx__free_text_list(&args->hosts);
    tx__free_text_list(&args->selectors);
    if (args->command != nullptr) mm__free(kCommandTag, args->command);
    *args = cvt_daemon_args{};
}

// Prints the daemons of one host: those a selector matches, or with count 0 no selection at all.
// Returns 0 when the inquiry fails or a selector matches nothing, even though the matching daemons
// have been printed by then. p is put before each printed line as indentation.
KDTOOL_API int cvt__list_daemons(cvt_daemon_args *a, const cvd_cdesc *d, const qho_host *host,
                                 const int *selectors, int count, const char *p)
{
    cvt_daemon *list = nullptr;
    if (!cvt__inq_daemons(d, host, a->short_form ? 0 : 1, &list)) return 0;
    std::vector<bool> matched(static_cast<size_t>(count), false);
    for (const cvt_daemon *dm = list; dm != nullptr; dm = dm->next) {
        // Comes before the selector test, so without --all a selector for this component counts as
        // unmatched too.
        if (dm->component == CVT_COMPONENT && !a->all) continue;
        if (count > 0) {
            bool shown = false;
            // The loop does not stop at the first match: a daemon picked by both name and pid is
            // printed once, yet both selectors must be marked, or the second would be reported as
            // not running.
            for (int i = 0; i < count; ++i)
                if (matches(selectors[i], dm)) {
                    matched[static_cast<size_t>(i)] = true;
                    shown = true;
                }
            if (!shown) continue;
        }
        const char *name = cvu__component_name(dm->component);
        const char *qualifier = dm->qualifier != nullptr ? dm->qualifier : "";
        if (a->short_form) {
            cvt__print("%s%s\n", p, name);
        } else if (a->long_form) {
            cvt__print("%sProcess ID:             %d\n", p, dm->pid);
            cvt__print("%s    Daemon/Service:         %s\n", p, name);
            cvt__print("%s    State:                  %s\n", p, state_text(dm->state).c_str());
            cvt__print("%s    Listen port:            %d\n", p, dm->port);
            cvt__print("%s    Qualifier:              %s\n", p, *qualifier ? qualifier : "(none)");
        } else {
            // The heading waits for the first row, so a host without rows gets none. The flag
            // lives in *a, and cvt__lsdaemon clears it before each named host.
            if (!a->no_header && !a->header_printed) {
                cvt__print("%sProcess  Daemon/                        Listen\n", p);
                cvt__print("%s     ID  Service      State               port  Qualifier\n", p);
                a->header_printed = 1;
            }
            cvt__print("%s%7d  %-12s %-18s%6d  %s\n", p, dm->pid, name,
                       state_text(dm->state).c_str(), dm->port, qualifier);
        }
    }
    int result = 1;
    const bool gui = kd::cvt::session().gui;
    for (int i = 0; i < count; ++i) {
        if (matched[static_cast<size_t>(i)]) continue;
        if (selectors[i] < 0)
            cvt__error(0,
                       "Error: process %d is not running a %s daemon on %s, or the%sdaemon was "
                       "started manually.\n",
                       -selectors[i], QTL_PRODUCT_NAME, host_name(host), gui ? " " : "\n       ");
        else
            cvt__error(0, "Error: %s is not running on %s, or was started manually.\n",
                       cvu__component_name(selectors[i]), host_name(host));
        result = 0;
    }
    cvt__free_daemon_list(&list);
    return result;
}

// Sends the request to the daemons the selectors match, on one host after the other. A failure is
// reported and turns the result to 0, but the remaining daemons and hosts are still tried.
KDTOOL_API int cvt__control_daemons(cvt_daemon_args *a, qho_host *const *hosts, int host_count,
                                    const int *selectors, int count, int level, int dump,
                                    int reread)
{
    // Unlike in cvt__list_daemons, no selector does not mean all daemons: a request such as dump
    // must name its targets.
    if (count == 0) {
        cvt__error(0, "Error: no daemons/services selected.\n");
        return 0;
    }
    // chain only borrows the caller's hosts; own holds just the local host fetched here and frees
    // it on return.
    Hosts own;
    std::vector<qho_host *> chain(hosts, hosts + host_count);
    if (chain.empty()) {
        qho_host *h = local_host();
        if (h == nullptr) return 0;
        own.list.push_back(h);
        chain.push_back(h);
    }
    int result = 1;
    for (qho_host *h : chain) {
        cvd_cdesc d{};
        host_cdesc(h, &d);
        cvt_daemon *list = nullptr;
        if (!cvt__inq_daemons(&d, h, 0, &list)) {
            result = 0;
            continue;
        }
        for (int i = 0; i < count; ++i) {
            bool found = false;
            for (const cvt_daemon *dm = list; dm != nullptr; dm = dm->next) {
                if (!matches(selectors[i], dm)) continue;
                found = true;
                const char *name = cvu__component_name(dm->component);
                if (a->verbose)
                    cvt__print("Info: connecting to %s on %s.\n", name, host_name(h));
                int err = 0;
                if (!cvd__ctl_dbmode(&d, dm->component, dm->qualifier, level, dump, reread,
                                     &err)) {
                    cvt__error(err, "Error: can't connect to %s on %s\n", name, host_name(h));
                    result = 0;
                }
            }
            if (found) continue;
            if (selectors[i] < 0)
                cvt__error(0, "Error: no %s daemon found running in process %d on %s.\n",
                           QTL_PRODUCT_NAME, -selectors[i], host_name(h));
            else
                cvt__error(0, "Error: no %s found running on %s.\n",
                           cvu__component_name(selectors[i]), host_name(h));
            result = 0;
        }
        cvt__free_daemon_list(&list);
    }
    return result;
}

// Returns 0 only when each host was listed and each selector matched there; a failing inquiry sets
// 1, but the other hosts are still printed.
KDTOOL_API int cvt__lsdaemon(int argc, char **argv)
{
    cvt_daemon_args a{};
    Hosts hosts;
    std::vector<int> selectors;
    if (!common_start(argc, argv, cvt__lsdaemon_options, &a, &hosts, &selectors)) {
        cvt__free_daemon_args(&a);
        return 1;
    }
    int status = 0;
    // The hosts are all checked before anything is listed, so one NDMP-only host stops the
    // command, and each such host gets its own message.
    for (qho_host *h : hosts.list)
        if (h->access_mode == QHO_ACCESS_NDMP) {
            cvt__error(0, "Error: %s is accessed only via NDMP; no %s daemons run there.\n",
                       host_name(h), QTL_PRODUCT_NAME);
            status = 1;
        }
    const int n = static_cast<int>(selectors.size());
    if (status == 0 && hosts.list.empty()) {
        qho_host *h = local_host();
        if (h == nullptr) {
            status = 1;
        } else {
            if (!cvt__list_daemons(&a, &cvd__local_cdesc, h, selectors.data(), n, "")) status = 1;
            qob__free(reinterpret_cast<qob_object *>(h));
        }
    } else if (status == 0) {
        const bool several = hosts.list.size() > 1;
        for (qho_host *h : hosts.list) {
            cvd_cdesc d{};
            host_cdesc(h, &d);
            if (several) {
                if (a.long_form)
                    cvt__print("Host:                   %s\n", host_name(h));
                else
                    cvt__print("%s:\n", host_name(h));
            }
            // Each host gets its own column heading; without the reset only the first one with
            // rows would.
            a.header_printed = 0;
            if (!cvt__list_daemons(&a, &d, h, selectors.data(), n, several ? "    " : ""))
                status = 1;
        }
    }
    cvt__free_daemon_args(&a);
    return status;
}

KDTOOL_API int cvt__ctldaemon(int argc, char **argv)
{
    cvt_daemon_args a{};
    Hosts hosts;
    std::vector<int> selectors;
    if (!common_start(argc, argv, cvt__ctldaemon_options, &a, &hosts, &selectors)) {
        cvt__free_daemon_args(&a);
        return 1;
    }
    struct Word {
        const char *word;
        int control; // QTL_CTL_* for the scheduler, 0 for CTL_DBMODE
        int level, dump, reread;
    };
    // control picks the route: a value other than 0 goes to the scheduler, 0 to
    // cvt__control_daemons with the last three numbers. reinit and dump pass CVD_DBMODE_KEEP as
    // level, together with reread or dump set to 1.
    static const Word words[] = {
        {"resume", QTL_CTL_RESUME, 0, 0, 0},
        {"suspend", QTL_CTL_SUSPEND, 0, 0, 0},
        {"reinit", 0, CVD_DBMODE_KEEP, 0, 1},
        {"reinitialize", 0, CVD_DBMODE_KEEP, 0, 1},
        {"dump", 0, CVD_DBMODE_KEEP, 1, 0},
        {"debugon", 0, CVD_DBMODE_DEBUG_ON, 0, 0},
        {"debugoff", 0, CVD_DBMODE_DEBUG_OFF, 0, 0},
    };
    int status = 1;
    const Word *w = nullptr;
    if (a.command == nullptr) {
        cvt__error(0, "Error: --command/-c required.\n");
    } else {
        for (const Word &x : words)
            if (std::strcmp(a.command, x.word) == 0) w = &x;
        if (w == nullptr) cvt__error(0, "Error: invalid command, %s.\n", a.command);
    }
    if (w != nullptr && w->control != 0) {
        bool ok = true;
        // resume and suspend take at most one --host, and only one that answers that it is the
        // administrative server; a host that can't be asked gets the same message. With several
        // hosts the first operand of the test already decides, so the empty descriptor is not
        // used.
        if (!hosts.list.empty()) {
            unsigned char is_admin = 0;
            cvd_cdesc d{};
            int err = 0;
            if (hosts.list.size() == 1) qho__mk_host_cdesc(&d, hosts.list[0]);
            if (hosts.list.size() != 1 || !cvd__is_admin_ref(&d, &is_admin, &err) || !is_admin) {
                cvt__error(0, "Error: %s applies only to administrative server.\n", w->word);
                ok = false;
            }
        }
        // Naming no daemon or kdscheduled alone passes; the scheduler's process id does not, since
        // that selector is negative.
        if (ok && !(selectors.empty() || (selectors.size() == 1 && selectors[0] == kScheduler))) {
            cvt__error(0, "Error: %s applies only to kdscheduled.\n", w->word);
            ok = false;
        }
        int err = 0;
        // On the administrative server its scheduler is this host's.
        const cvd_cdesc *admin =
            kd::cvt::session().is_admin_server ? &cvd__local_cdesc : &cvd__admin_cdesc;
        if (ok && !qtl__control(admin, 0, w->control, 0, 0, nullptr, &err)) {
            // Finding the scheduler already in the wanted state is only a warning: ok stays true
            // and the command returns 0.
            if (err == QTL_ERR_NOT_SUSPENDED)
                cvt__error(0, "Warning: scheduling was not suspended.\n");
            else if (err == QTL_ERR_ALREADY_SUSPENDED)
                cvt__error(0, "Warning: scheduling was already suspended.\n");
            else {
                cvt__error(err, "Error: can't send %s to scheduler\n", w->word);
                ok = false;
            }
        }
        status = ok ? 0 : 1;
    } else if (w != nullptr) {
        status = cvt__control_daemons(&a, hosts.list.data(), static_cast<int>(hosts.list.size()),
                                      selectors.data(), static_cast<int>(selectors.size()),
                                      w->level, w->dump, w->reread)
                     ? 0
                     : 1;
    }
    cvt__free_daemon_args(&a);
    return status;
}

} // extern "C"
