// lshost: the hosts of the domain in one line each, by name only, or in
// the long form with their NDMP, encryption, environment and preferred
// interface settings.
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Walks two parallel arrays, so names[i] must describe bits[i] and a new role needs an entry in
// both as well as a higher loop bound. The arrays fix the output order: a mask with the client and
// admin bits gives "admin,client". Bits outside the three are ignored and a zero mask gives an
// empty string.
std::string roles_text(uint32_t mask)
{
    std::string out;
    const char *names[] = {"admin", "mediaserver", "client"};
    const uint32_t bits[] = {QHO_ROLE_ADMIN, QHO_ROLE_MEDIASERVER, QHO_ROLE_CLIENT};
    for (int i = 0; i < 3; ++i)
        if (mask & bits[i]) {
            // Testing the text built so far, not i, keeps a host without the admin bit from
            // starting with a comma.
            if (!out.empty()) out += ',';
            out += names[i];
        }
    return out;
}

// Borrowed pointers to the domain defaults that print_long falls back on when a host has no
// setting of its own. cvt__lshost fills both before the first show_host call, and print_long
// dereferences them without a null test.
struct Policies {
    const cvcf_backupencryption_record *encryption = nullptr;
    const cvcf_operations_record *operations = nullptr;
};

// The GUI colon is joined to the name before padding, so it counts towards the 16 columns. The
// full role list "admin,mediaserver,client" is 24 characters and fits its 33-column field.
void print_one_line(const qho_host *h, const cvt_host_options &o)
{
    const bool gui = kd::cvt::session().gui;
    const std::string name = std::string(h->header.name) + (gui ? ":" : "");
    // The two trailing spaces bring the KD text to the 11 characters of the NDMP one, which keeps
    // the service column aligned.
    const char *access = h->access_mode == QHO_ACCESS_NDMP ? " (via NDMP)" : " (via KD)  ";
    const char *service = h->in_service ? " in service " : " not in service";
    if (o.noroles_count)
        cvt__print("%-16s%s%s\n", name.c_str(), access, service);
    else
        cvt__print("%-16s %-33s%s%s\n", name.c_str(), roles_text(h->roles).c_str(), access,
                   service);
}

// The list is flat, with a name at each even index and its value right after it: the entries A, 1,
// B, 2 print as A=1 and B=2. The i + 1 bound skips a last name that has no value, and a null list
// prints nothing.
void print_env(const char *label, const tx_text_list *env)
{
    for (int i = 0; env != nullptr && i + 1 < env->count; i += 2)
        cvt__print("%s%s=%s\n", label, env->entries[i], env->entries[i + 1]);
}

void print_pni(const qho_host *h)
{
    const bool gui = kd::cvt::session().gui;
    qho_pni_entry *list = nullptr;
    int err = 0;
    // Returns silently when the call fails without a list. A list that comes back together with a
    // failure is still printed and then freed below.
    if (!qho__get_pni_list(&h->header.uuid, nullptr, &list, nullptr, &err) && list == nullptr)
        return;
    int n = 1;
    for (const qho_pni_entry *e = list; e != nullptr; e = e->next, ++n) {
        cvt__print("    PNI %i:\n", n);
        cvt__print("        Interface:              %s\n", e->ip_name != nullptr ? e->ip_name : "");
        std::string clients;
        for (int i = 0; e->clients != nullptr && i < e->clients->count; ++i) {
            std::string name;
            const uu_uuid &u = e->clients->uuids[i];
            // The nil uuid is not looked up as a host; it stands for any client and is shown as an
            // asterisk.
            if (uu__compare(&u, &uu__nil) == 0)
                name = "*";
            else {
                qob_object *c = nullptr;
                if (qob__fetch_by_uuid(QOB_TYPE_HOST, &u, &c, &err)) {
                    // The name is copied into a std::string here because the object that holds it
                    // is freed on the next line.
                    name = c->name != nullptr ? c->name : "";
                    qob__free(c);
                } else
                    cvt__error(err, "Error: can't read PNI client host object\n");
            }
            // The separator depends on the position, not on whether a name was read, so three
            // clients with an unreadable second one print as "a, , c".
            if (i > 0) clients += gui ? "," : ", ";
            clients += name;
        }
        cvt__print("        Clients:                %s\n", clients.c_str());
    }
    qho__free_pni_list(&list);
}

// Fetches the two environment lists first, so that their warning comes before the host's block,
// then prints the settings in a fixed order. The lists belong to this function and are freed near
// the end; the host and the policies stay with the callers.
void print_long(const qho_host *h, const Policies &p)
{
    auto &s = kd::cvt::session();
    const bool ndmp = h->access_mode == QHO_ACCESS_NDMP;
    tx_text_list *backup_env = nullptr, *restore_env = nullptr;
    int err = 0;
    // The restore list is requested only if the backup list was read. A failure in either is not
    // fatal: a list that was not fetched stays null, print_env skips it, and the rest of the host
    // is still shown.
    bool env_ok = qob__fetch_supp(QOB_TYPE_HOST, &h->header.uuid, CVT_SUPP_BACKUP_ENV, &backup_env,
                                  &err) != 0;
    if (env_ok)
        env_ok = qob__fetch_supp(QOB_TYPE_HOST, &h->header.uuid, CVT_SUPP_RESTORE_ENV, &restore_env,
                                 &err) != 0;
    if (!env_ok && s.verbose) cvt__error(err, "Warning: can't fetch backup/restore env vars\n");

    cvt__print("%s:\n", h->header.name);
    cvt__print("    Access mode:            %s\n", ndmp ? "NDMP" : "KD");
    if (h->ip_names != nullptr && h->ip_names->count > 0) {
        std::string ips;
        for (int i = 0; i < h->ip_names->count; ++i) {
            if (i > 0) ips += ',';
            ips += h->ip_names->entries[i];
        }
        cvt__print("    IP names:               %s\n", ips.c_str());
    }
    // Transport settings depend on the access mode: RDS and buffer sizes for KD hosts, port and
    // login details for NDMP ones. The encryption, service and role lines after this branch are
    // common to both.
    if (!ndmp) {
        cvt__print("    Disable RDS:            %s\n", h->disable_rds == QHO_RDS_YES ? "yes"
                                                       : h->disable_rds == QHO_RDS_NO
                                                           ? "no"
                                                           : "not set (system default)");
        // Zero means unset at both levels, and the host's own value wins. A host value of 0 with a
        // policy of 65536 prints "65536 (global policy)", while a host value of 262144 prints
        // without the suffix.
        const int policy = p.operations->tcpip_buffer_size;
        if (h->tcpip_buffer_size != 0)
            cvt__print("    TCP/IP buffer size:     %d\n", static_cast<int>(h->tcpip_buffer_size));
        else if (policy != 0)
            cvt__print("    TCP/IP buffer size:     %d (global policy)\n", policy);
        else
            cvt__print("    TCP/IP buffer size:     not set (global policy)\n");
        if (h->data_buffer_size != 0)
            cvt__print("    data buffer size:       %d\n", static_cast<int>(h->data_buffer_size));
    } else {
        if (h->ndmp_port != 0)
            cvt__print("    NDMP port:              %u\n", h->ndmp_port);
        else
            cvt__print("    NDMP port:              (default)\n");
        const bool user = h->ndmp_user != nullptr && h->ndmp_user[0] != '\0';
        cvt__print("    NDMP user name:         %s\n", user ? h->ndmp_user : "(default)");
        // Just the presence of a password is reported; its text must not reach the output.
        const bool pass = h->ndmp_password != nullptr && h->ndmp_password[0] != '\0';
        cvt__print("    NDMP password:          (%s)\n", pass ? "set" : "default");
        const bool type = h->ndmp_backup_type != nullptr && h->ndmp_backup_type[0] != '\0';
        cvt__print("    NDMP backup type:       %s\n", type ? h->ndmp_backup_type : "(default)");
        if (h->ndmp_version != 0)
            cvt__print("    NDMP protocol version:  %d\n", h->ndmp_version);
        else
            cvt__print("    NDMP protocol version:  (default)\n");
        const char *label =
            s.gui ? "    NDMP authorization type: " : "    NDMP auth type:         ";
        // The codes are compared as whole values, not tested as bits, so a combination such as 6
        // falls through to "(default)".
        const char *auth = h->ndmp_auth == 1   ? "negotiated"
                           : h->ndmp_auth == 2 ? "none"
                           : h->ndmp_auth == 4 ? "text"
                           : h->ndmp_auth == 8 ? "md5"
                                               : "(default)";
        cvt__print("%s%s\n", label, auth);
    }
    cvt__print("%s%s\n", "    Algorithm:              ",
               qse__encode_idmap(QSE_IDMAP_ALGORITHM, static_cast<int>(h->algorithm)));
    cvt__print("    Encryption policy:      %s%s\n",
               qse__encode_idmap(QSE_IDMAP_POLICY, static_cast<int>(h->policy)),
               h->access_mode != QHO_ACCESS_KD
                   ? " (Encryption supported only with encrypting drives)"
                   : "");
    // The unit is tested first. When it is non-zero, the count is a real number of time units;
    // when it is zero, the count is read as a special code for the system default or per-backup
    // rekeying, and any other value shows as "disabled".
    std::string rekey;
    if (h->rekey_unit != 0) {
        char buf[CVU_TIMEUNITS_TEXT_MAX];
        // Assigning to the std::string copies the text before buf goes out of scope at the end of
        // this block.
        rekey = cvu__timeunits_to_text(h->rekey_count, static_cast<int>(h->rekey_unit), buf);
    } else if (h->rekey_count == QHO_REKEY_SYSDEFAULT) {
        const char *policy =
            p.encryption->rekeyfrequency != nullptr ? p.encryption->rekeyfrequency : "";
        // At most the first 128 characters of the policy text are shown. A null policy text was
        // replaced by an empty one above, because building a std::string from null is undefined.
        rekey = std::string(policy).substr(0, 128) + " (system default)";
    } else if (h->rekey_count == QHO_REKEY_PERBACKUP)
        rekey = "perbackup";
    else
        rekey = "disabled";
    cvt__print("    Rekey frequency:        %s%s\n", rekey.c_str(), "");
    cvt__print("    Key type:               %s\n",
               qse__encode_idmap(QSE_IDMAP_KEY_TYPE, static_cast<int>(h->key_type)));
    cvt__print("    In service:             %s\n", h->in_service ? "yes" : "no");
    cvt__print("    Roles:                  %s\n", roles_text(h->roles).c_str());
    int trusted = 0;
    // A failed query prints its error text in place of yes or no, so the line appears either way
    // and the listing carries on.
    if (qsd__trust(&h->header.uuid, &trusted, &err))
        cvt__print("    Trusted host:           %s\n", trusted ? "yes" : "no");
    else
        cvt__print("    Trusted host:           %s\n", er__get_error(err));
    if (!ndmp) cvt__print("    Certificate key size:   %d\n", static_cast<int>(h->cert_key_size));
    char uuid[UU_STRING_SIZE];
    uu__to_string(&h->header.uuid, uuid);
    cvt__print("    UUID:                   %s\n", uuid);
    print_env("    Backup environment:     ", backup_env);
    print_env("    Restore environment:   ", restore_env);
    tx__free_text_list(&backup_env);
    tx__free_text_list(&restore_env);
    print_pni(h);
}

// Shows the host of that name when it passes the selections; false when it
// cannot be read.
bool show_host(const char *name, const cvt_host_options &o, const Policies &p)
{
    // The shell carries just the type and name into the fetch. The host comes back through a
    // separate pointer, so the shell can be freed before the result is checked, which covers both
    // outcomes.
    qob_object *shell = cvt__make_shell(QOB_TYPE_HOST, name);
    qob_object *fetched = nullptr;
    int err = 0;
    const bool ok = qob__exec(shell, &fetched, QOB_OP_FETCH, nullptr, &err) != 0;
    qob__free(shell);
    if (!ok) {
        cvt__error(err, "Error: can't read host object %s\n", name);
        return false;
    }
    const auto *h = reinterpret_cast<const qho_host *>(fetched);
    // Without a role selection every host passes; otherwise one shared bit is enough, so selecting
    // admin and client admits a host that is only a client. The service selection must hold as
    // well. A host that is filtered out prints nothing but still counts as success.
    bool shown = o.role_op == 0 || (h->roles & o.roles) != 0;
    if (o.in_service == CVT_IN_SERVICE) shown = shown && h->in_service;
    if (o.in_service == CVT_NOT_IN_SERVICE) shown = shown && !h->in_service;
    if (shown) {
        // The short form is tested first, so it wins if both counts are set.
        if (o.short_count)
            cvt__print("%s\n", h->header.name);
        else if (o.long_count)
            print_long(h, p);
        else
            print_one_line(h, o);
    }
    qob__free(fetched);
    return true;
}

} // namespace

extern "C" {

// Returns 0 when each requested host was read, even if the selections hid it, and 1 otherwise. One
// bad host sets the status without ending the loop, so the remaining hosts are still listed.
KDTOOL_API int cvt__lshost(int argc, char **argv)
{
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lshost_options, &o))
        return 1;
    qob_object_list *hosts = nullptr;
    int err = 0;
    Policies p;
    void *record = nullptr;
    int status = 0;
    // Each step runs only if the one before it worked, and a failure falls through to the common
    // cleanup instead of returning. Both policy records are loaded whatever the output form, so
    // failing to read either stops even a short listing.
    if (!qob__enum(QOB_TYPE_HOST, nullptr, QOB_ENUM_SORT, &hosts, &err)) {
        cvt__error(err, "Error: can't enumerate hosts\n");
        status = 1;
    } else if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default backup encryption policy information\n");
        status = 1;
    } else {
        // The same record variable receives the next class, so this pointer has to be saved before
        // the second call.
        p.encryption = static_cast<const cvcf_backupencryption_record *>(record);
        if (!cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, &err)) {
            cvt__error(err, "Error: can't get default policy information\n");
            status = 1;
        } else
            p.operations = static_cast<const cvcf_operations_record *>(record);
    }
    if (status == 0) {
        const int named = o.names != nullptr ? o.names->count : 0;
        const int total = hosts != nullptr ? hosts->count : 0;
        // Names from the command line drive the loop if there are any, otherwise the enumeration
        // does. Two names in a domain of 40 hosts give two passes; no names give 40, with known
        // true from the start so that the search is skipped.
        for (int i = 0; i < (named > 0 ? named : total); ++i) {
            const char *name = named > 0 ? o.names->entries[i] : hosts->entries[i].name;
            if (name == nullptr) continue;
            bool known = named == 0;
            // The comparison is exact, including case. A name missing from the enumeration is
            // reported here without attempting a fetch.
            for (int k = 0; !known && k < total; ++k)
                known = hosts->entries[k].name != nullptr &&
                        std::strcmp(hosts->entries[k].name, name) == 0;
            if (!known) {
                cvt__error(QOB_ERR_NAME_NOT_FOUND, "Error: host %s\n", name);
                status = 1;
                continue;
            }
            if (!show_host(name, o, p)) status = 1;
        }
    }
    // The loop borrows its names from this list and from the options, so both are released only
    // after it ends.
    qob__free_object_list(hosts);
    cvt__free_host_options(&o);
    return status;
}

} // extern "C"
