// The index daemon's life on the frame: its own start after the listener,
// the watchdog's idle limit and startup retries, its console words and
// state lines, and the notification body for the operators.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/deleted_archives.h"
#include "core/config/configuration.h"
#include "core/jobs/restart_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/logs/log_files.h"
#include "platform/text/text.h"
#include "programs/kdixd/internal/index_daemon_internal.h"
#include "platform/common/version.h"

namespace kd::ixd
{

Daemon &daemon()
{
    static Daemon d;
    return d;
}

namespace
{

std::string mail_path()
{
    return std::string(daemon().client_dir) + "/.mailtemp";
}

} // namespace

namespace
{

// The notice's head line, what tells, then the log's tail.
void write_mail(const std::string &what)
{
    auto &d = daemon();
    std::string path = mail_path();
    // Never through a link an operator or a client left there.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
        dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't make temp mail file %s",
                 path.c_str());
        if (fd >= 0) close(fd);
        return;
    }
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::fprintf(f, "Internal error detected by %s %s (%s) on %s for client %s\n",
                 "KD index daemon", KD_VERSION, "linux", host, d.settings.client);
    std::fprintf(f, "%s\n\nTail of kdixd log follows:\n\n", what.c_str());
    std::fflush(f);
    int err = 0;
    if (dmn__log_handle() >= 0) log__copy_text_at_end(dmn__log_handle(), 14000, 0, f, &err);
    std::fclose(f);
}

} // namespace

void write_mail_body(const char *when)
{
    std::string what = "NOUPDATE file created for this host";
    if (when != nullptr && *when != '\0') what += std::string("; it contains ") + when;
    write_mail(what);
}

void write_found_noupdate_body(bool in_root, const char *when)
{
    // A body from the daemon's own NOUPDATE says why it was made; one that
    // an operator left by hand has none until now.
    if (access(mail_path().c_str(), F_OK) == 0) return;
    std::string what = in_root ? "NOUPDATE file found in the index directory root"
                               : "NOUPDATE file found for this host";
    if (when != nullptr && *when != '\0') what += std::string("; it contains ") + when;
    write_mail(what);
}

void write_set_aside_mail(const char *path, const char *aside, int error)
{
    // Short lines: a long one is cut on its way to the mail.
    write_mail(std::string("raw index file ") + path + " can't be converted:\n" +
               er__get_error(error) + "\nset aside as " + (*aside != '\0' ? aside : "(nothing)") +
               "\nThe backup it indexes is not in the catalog;\n"
               "later backups of this host are imported.");
}

void read_policies()
{
    auto &d = daemon();
    cvcf__free_all_class_data();
    struct Class {
        int id;
        const char *name;
        void *data;
    } classes[] = {
        {CVCF_CLASS_INDEX, "index", nullptr},     {CVCF_CLASS_LOCAL, "local", nullptr},
        {CVCF_CLASS_LOGS, "logs", nullptr},       {CVCF_CLASS_DAEMONS, "daemons", nullptr},
        {CVCF_CLASS_TESTING, "testing", nullptr}, {CVCF_CLASS_SECURITY, "security", nullptr}};
    for (Class &c : classes) {
        int err = 0;
        if (!cvcf__get_class(c.id, 0, &c.data, &err) || c.data == nullptr) {
            dmn__log(0, IXD_FATAL, err, "can't cache %s configuration data", c.name);
            dmn__exit(DMN_EXIT_BAD_CLASS);
        }
    }
    auto *daemons = static_cast<cvcf_daemons_record *>(classes[3].data);
    const char *level = daemons->kdixd_recheck_level;
    if (level == nullptr || !std::strcmp(level, "none") || !std::strcmp(level, "off"))
        d.recheck_level = 1;
    else if (!std::strcmp(level, "structure") || !std::strcmp(level, "struct"))
        d.recheck_level = 2;
    else if (!std::strcmp(level, "contents") || !std::strcmp(level, "content"))
        d.recheck_level = 3;
    else {
        dmn__log(0, IXD_WARN, 0, "bad kdixd recheck level, %s; set to \"structure\"", level);
        d.recheck_level = 2;
    }
    auto *security = static_cast<cvcf_security_record *>(classes[5].data);
    int flags = cvd__get_ident_flags();
    cvd__cache_ident_flags(security->securecomms ? (flags | CVD_IDENT_SSL)
                                                 : (flags & ~CVD_IDENT_SSL));
    d.trusted_hosts = security->trusted_hosts != 0;
    auto *index = static_cast<cvcf_index_record *>(classes[0].data);
    d.save_ascii = index->save_ascii_index_files != 0;
    d.repository = index->ascii_index_repository != nullptr ? index->ascii_index_repository : "";
    d.policies_read = true;
}

// The name of the daemon's own client for its uuid: the client's index
// directory is named after it. Any other host has no name here.
int client_name(const uu_uuid *uuid, char *name, int *err)
{
    auto &d = daemon();
    if (!d.has_client_uuid || std::memcmp(uuid, &d.client_uuid, sizeof *uuid) != 0) {
        *err = QIX_ERR_NO_CLIENT_SPEC;
        return 0;
    }
    *err = 0;
    size_t n = strnlen(d.settings.client, IXD_CLIENT_MAX);
    std::memcpy(name, d.settings.client, n);
    name[n] = '\0';
    return 1;
}

bool service_connection(int *err)
{
    auto &d = daemon();
    *err = 0;
    if (d.objects_set_up) return true;
    // The frame may have set them up already, to judge a peer's certificate.
    if (!qtl__init_objects(QTL_INIT_KEEP_IDENTITY | QTL_INIT_NO_SERVICE_CHECK | QTL_INIT_QUIET,
                           err) &&
        *err != QTL_ERR_OBJECTS_INITIALIZED)
        return false;
    *err = 0;
    d.objects_set_up = true;
    return true;
}

// The client as the service daemon names it is a host name; its host
// object gives the uuid that the service daemon's requests and the index
// streams carry. A uuid in its text form stands for a host the domain has
// no object of: it is both the uuid and the directory's name. The object
// store is set up when the uuid is first needed, never during the start:
// the service daemon that started this daemon waits for it to take its
// server flags, and would not answer the set-up meanwhile.
bool client_uuid_known()
{
    auto &d = daemon();
    if (d.has_client_uuid) return true;
    if (d.settings.client[0] == '\0') return false;
    int err = 0;
    // The updater's lines travel to the daemon, which logs them.
    auto refuse = [&](int level) {
        char line[300];
        std::snprintf(line, sizeof line, "can't get host information for %s - %s",
                      d.settings.client, er__get_error(err));
        if (d.updater_say != nullptr)
            d.updater_say(IXD_ERROR, line);
        else
            dmn__log(level == IXD_FATAL ? DMN_FATAL : 0, level, 0, "%s", line);
        return false;
    };
    if (!service_connection(&err)) return refuse(IXD_ERROR);
    qob_object *host = nullptr;
    // No such host: nothing this daemon could report would ever be taken,
    // and its service daemon learns of the end.
    if (!qob__fetch_by_name(QOB_TYPE_HOST, d.settings.client, &host, &err) || host == nullptr)
        return refuse(IXD_FATAL);
    d.client_uuid = host->uuid;
    d.has_client_uuid = true;
    qob__free(host);
    return true;
}

void send_notification()
{
    auto &d = daemon();
    tx_text_list *addresses = nullptr;
    int err = 0;
    // The operators are users of the object store; while the daemon starts
    // its service daemon may be waiting on it and would not answer the
    // set-up, so the mail goes at the next tick.
    d.mail_pending = d.starting;
    if (d.starting) return;
    if (!service_connection(&err) ||
        !qtl__email_addrs_via_class(QCL_RIGHT_MAILERRORS, &addresses, &err)) {
        dmn__log(0, IXD_ERROR, err, "Error: can't list email addresses");
        return;
    }
    if (addresses == nullptr) {
        if (std::remove(mail_path().c_str()) != 0 && errno != ENOENT)
            dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't delete temp mail file %s",
                     mail_path().c_str());
        return;
    }
    std::string to;
    for (int i = 0; i < addresses->count; ++i)
        to += (to.empty() ? "" : " ") + std::string(addresses->entries[i]);
    tx__free_text_list(&addresses);
    const char *admin = nullptr;
    std::string subject = "Keldrin";
    if (cvu__get_admin_name(&admin, &err) && admin != nullptr)
        subject += std::string(" (") + admin + ")";
    subject += " internal index daemon error detected";
    if (rma__mail("Keldrin", subject.c_str(), nullptr, nullptr, mail_path().c_str(),
                  RMA_BODY_FILE | RMA_TO_INTERNAL_ERROR, &err))
        dmn__log(0, IXD_INFO, 0, "email notification of internal error sent to %s", to.c_str());
    else
        dmn__log(0, IXD_ERROR, err, "couldn't send email to notify %s of internal error",
                 to.c_str());
    (void)d;
}

} // namespace kd::ixd

namespace
{

using kd::ixd::daemon;

} // namespace

FSP_BEGIN_DECLS

ixd_settings *ixd__settings(void)
{
    return &daemon().settings;
}

int ixd__idle_limit(void)
{
    return daemon().limit_in_force ? daemon().idle_limit : 0;
}

void ixd__set_watchdog(int ms)
{
    int wanted = daemon().settings.watchdog_ms > 0 ? daemon().settings.watchdog_ms : ms;
    if (!dmn__set_watchdog(wanted)) dmn__log(0, IXD_ERROR, 0, "can't setup new watchdog timer");
}

void ixd__note_activity(void)
{
    daemon().last_activity = time(nullptr);
}

int ixd__start(int *err)
{
    auto &d = daemon();
    *err = 0;
    if (dmn__interactive() && !d.settings.keep_timeout) d.limit_in_force = false;
    if (d.settings.debug_count == 1) dmn__set_level(IXD_DEBUG1);
    if (const char *v = std::getenv("CVSIMLAUNCHERR");
        v == nullptr || std::sscanf(v, "%x", &d.sim_launch_err) != 1)
        d.sim_launch_err = 0;
    if (const char *v = std::getenv("CVSAVERAW");
        v == nullptr || std::sscanf(v, "%x", &d.save_raw) != 1)
        d.save_raw = 0;
    if (d.settings.block_size != 0) qix__set_new_blocksize(d.settings.block_size, err);
    if (!d.settings.ascii_only) {
        if (!cvu__is_admin_host()) {
            char host[256] = "";
            gethostname(host, sizeof host - 1);
            dmn__log(0, IXD_ERROR, 0, "Error: this machine, %s, is not an administrative server.",
                     host);
            dmn__exit(DMN_EXIT_FATAL);
        }
    }
    rma__init();
    qda__init();
    rre__init();
    cvcf__set_u2n_cb(kd::ixd::client_name, nullptr);
    kd::ixd::read_policies();
    // The ascii index file processor keeps no databases: no index directory.
    if (!d.settings.ascii_only && d.settings.client[0] != '\0' && d.root_dir[0] == '\0') {
        // The index directory root holds a directory per client host, named
        // as the command line names the client. Until the first index stream
        // of the domain the root does not exist: it is made here as a stream
        // makes it (same place, same mode), so that a catalog nothing was
        // imported into yet answers as empty (OPEN: the host has no backup
        // indices) instead of the daemon ending.
        char root[1024] = "";
        if (!cvcf__build_name(CVCF_NK_HOST_HISTORY_DIR, "", root, sizeof root, CVCF_CREATE, err))
            dmn__log(DMN_FATAL, IXD_FATAL, *err, "can't build index directory name");
        std::snprintf(d.root_dir, sizeof d.root_dir, "%s", root);
        std::string client = std::string(root) + "/" + d.settings.client;
        if (client.size() >= sizeof d.client_dir)
            dmn__log(DMN_FATAL, IXD_FATAL, 0, "can't build index directory name");
        std::snprintf(d.client_dir, sizeof d.client_dir, "%s", client.c_str());
        if (chdir(d.root_dir) != 0)
            dmn__log(DMN_FATAL, IXD_FATAL, ER_SYSTEM_BASE + errno, "can't change directory to %s",
                     d.root_dir);
    }
    if (d.settings.ascii_only)
        d.startup_complete = true;
    else if (d.settings.client[0] != '\0') {
        ixd__startup_file_table();
        ixd__updates_disabled();
    }
    if (d.settings.scan_at_start) d.scan_requested = true;
    d.starting = false;
    ixd__note_activity();
    return 1;
}

void ixd__tick(time_t now)
{
    auto &d = daemon();
    if (!d.settings.ascii_only && d.settings.client[0] != '\0') {
        int disabled = ixd__updates_disabled();
        if (!d.startup_complete && !d.full_disk && disabled == IXD_UPDATES_ENABLED)
            ixd__startup_file_table();
    }
    if (d.mail_pending) kd::ixd::send_notification();
    ixd__import_cycle();
    if (d.policy_changed) {
        kd::ixd::read_policies();
        d.policy_changed = false;
        d.changed_policies = 0;
    }
    if (dmn__conn_count() > 0) {
        d.last_activity = now;
        return;
    }
    int limit = ixd__idle_limit();
    if (limit != 0 && now - d.last_activity > limit) {
        dmn__log(0, IXD_INFO, 0, "idle time limit exceeded -- max is %d, observed is %ld", limit,
                 static_cast<long>(now - d.last_activity));
        dmn__request_quit(DMN_QUIT_QUIESCENT);
    }
}

void ixd__stop(void)
{
    ixd__free_update_list();
    ixd__free_file_table();
    ixd__free_deletion_marks();
    qda__term();
    rre__term();
    rma__term();
    auto &d = daemon();
    if (d.objects_set_up) {
        int err = 0;
        qtl__term_objects(QTL_INIT_KEEP_IDENTITY | QTL_INIT_QUIET, &err);
        d.objects_set_up = false;
    }
}

int ixd__console_word(const char *word, const char *rest)
{
    auto &d = daemon();
    if (std::strcmp(word, "ft") == 0) {
        ixd__show_file_table();
    } else if (std::strcmp(word, "rs") == 0) {
        d.retry_startup = true;
        if (!d.startup_complete) ixd__startup_file_table();
    } else if (std::strcmp(word, "qixscan") == 0) {
        int err = 0;
        if (!ixd__scan_index_dir(&err))
            dmn__log(0, IXD_ERROR, err, "couldn't scan for qix index files");
    } else if (std::strcmp(word, "srpc") == 0) {
        d.settings.rpc_trace = 1;
    } else if (std::strcmp(word, "nsrpc") == 0) {
        d.settings.rpc_trace = 0;
    } else if (std::strcmp(word, "enbu") == 0) {
        if (d.import_permitted) dmn__log(0, IXD_CONSOLE, 0, "(was enabled)");
        d.import_permitted = true;
        ixd__import_cycle();
    } else if (std::strcmp(word, "disu") == 0) {
        if (!d.import_permitted) dmn__log(0, IXD_CONSOLE, 0, "(was disabled)");
        d.import_permitted = false;
    } else if (std::strcmp(word, "clup") == 0) {
        if (rest == nullptr || *rest == '\0') {
            dmn__log(0, IXD_CONSOLE, 0, "cleanup flags required");
        } else {
            char *end = nullptr;
            unsigned long v = std::strtoul(rest, &end, 16);
            if (end == rest || *end != '\0' || v > 0xffffffffUL) {
                dmn__log(0, IXD_CONSOLE, 0, "cleanup flags must be hex");
            } else {
                d.cleanup_flags = static_cast<unsigned>(v);
                d.import_permitted = true;
                ixd__import_cycle();
            }
        }
    } else if (std::strcmp(word, "dstr") == 0) {
        kd::ixd::show_string(rest);
    } else if (std::strcmp(word, "url") == 0) {
        ixd__print_update_list(0);
    } else if (std::strcmp(word, "ascscan") == 0) {
        d.scan_requested = true;
        ixd__import_cycle();
    } else {
        return 0;
    }
    return 1;
}

void ixd__show_state(void)
{
    auto &d = daemon();
    dmn__log(0, IXD_CONSOLE, 0, "client: %s, startup %s, updates %d, idle limit %d",
             d.settings.client[0] != '\0' ? d.settings.client : "(none)",
             d.startup_complete ? "complete" : "incomplete", d.update_state, ixd__idle_limit());
}

FSP_END_DECLS
