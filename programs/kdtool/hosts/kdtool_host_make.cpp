// mkhost: a host joins the domain. The host object, the host's keystore on
// the administrative server and the identity the host keeps are made in
// step; a host whose keystore or identity cannot be made is taken out
// again, so no half-made host stays behind.
#include <cstring>

#include "core/config/configuration.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Creates one host object per name on the command line. cvt__mkhost loads the policy defaults,
// parses the options, then calls make_one for each name; that fills an unsaved shell, exchanges
// identity data, stores the object, and hands it to complete for the steps that need its uuid.
// Defaults and the option struct are shared by every name, while shell, stored object and identity
// belong to one make_one call, which frees them on each exit. The order matters: the keystore, key
// and identity all carry the uuid of the stored object, so the object has to exist first.
constexpr int kKeyFlags = 3;

// Policy values that stand in for options left out. They are read once per command and passed by
// const reference to fill and complete.
struct Defaults {
    // Borrowed from the configuration class, not freed here; complete still reads autocertissue
    // from it after the object is made.
    const cvcf_security_record *security = nullptr;
    int key_type = 0;
    int algorithm = 0;
};

// Reads two policy classes and turns the textual key type and algorithm into the numeric codes a
// host object holds. A failure prints its message and ends the command before any option is
// parsed.
bool read_defaults(Defaults *d)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default security data\n");
        return false;
    }
    d->security = static_cast<const cvcf_security_record *>(record);
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default backup encryption policy information\n");
        return false;
    }
    const auto *enc = static_cast<const cvcf_backupencryption_record *>(record);
    // A missing policy text is decoded as an empty string, so the decoder is never handed a null
    // pointer; if either word doesn't decode, the command stops.
    if (!qse__decode_idmap(QSE_IDMAP_KEY_TYPE, enc->keytype != nullptr ? enc->keytype : "",
                           &d->key_type, &err) ||
        !qse__decode_idmap(QSE_IDMAP_ALGORITHM, enc->algorithm != nullptr ? enc->algorithm : "",
                           &d->algorithm, &err)) {
        cvt__error(err, "Error: can't get default backup encryption policy information\n");
        return false;
    }
    return true;
}

char *copy_text(const char *tag, const char *text)
{
    // Empty text becomes null, so --ndmpuser "" leaves the field just as if the option had not
    // been given.
    return text != nullptr && text[0] != '\0' ? tx__malloc_and_copy(tag, text) : nullptr;
}

// The new host as the options and the policies say.
bool fill(qho_host *h, const cvt_host_options &o, const Defaults &d, const char *stored_password)
{
    // A zero access mode means that --access was absent, since the parser sets this field only for
    // a recognised word.
    h->access_mode = o.access_mode != 0 ? static_cast<uint32_t>(o.access_mode) : QHO_ACCESS_KD;
    // The test is on role_op, not on roles: --roles "" sets role_op with no role bits and makes a
    // host without roles, while leaving the option out makes a client.
    h->roles = o.role_op != 0 ? o.roles : QHO_ROLE_CLIENT;
    h->flags = CVT_HOST_FLAG_CURRENT_PASSWORDS;
    // An explicit --inservice or --notinservice wins. Without either, --nocomm puts the host out
    // of service: --nocomm alone gives 0, --nocomm --inservice gives 1, and no option at all gives
    // 1.
    h->in_service = o.in_service == CVT_IN_SERVICE       ? 1
                    : o.in_service == CVT_NOT_IN_SERVICE ? 0
                    : o.no_comm                          ? 0
                                                         : 1;
    h->os_type = QHO_OS_UNKNOWN;
    // The parser accepts an empty --certkeysize as 0, so both "given" and "nonzero" are needed
    // before the policy's size is overridden.
    h->cert_key_size = static_cast<uint32_t>(
        o.cert_key_size_given && o.cert_key_size != 0 ? o.cert_key_size : d.security->certkeysize);
    // --algorithm default arrives as -1 with its given flag set; the >= 0 test sends that case to
    // the policy's algorithm too.
    h->algorithm =
        static_cast<uint32_t>(o.algorithm_given && o.algorithm >= 0 ? o.algorithm : d.algorithm);
    h->policy = static_cast<uint32_t>(o.encryption_given ? o.encryption : 0);
    h->rekey_count = o.rekey_given ? o.rekey_count : -1;
    h->rekey_unit = static_cast<uint32_t>(o.rekey_given ? o.rekey_unit : 0);
    h->key_type = static_cast<uint32_t>(o.key_type_given ? o.key_type : d.key_type);
    h->tcpip_buffer_size =
        static_cast<uint32_t>(o.tcpip_buffer_size_given ? o.tcpip_buffer_size : 0);
    h->ndmp_version = static_cast<uint8_t>(o.ndmp_version_given ? o.ndmp_version : 0);
    h->ndmp_auth = static_cast<uint8_t>(o.ndmp_auth_given ? o.ndmp_auth : 0);
    // Assigned only when given, unlike the fields above, so that the value the shell came with
    // stays otherwise. The NDMP port works the same way.
    if (o.data_buffer_size_given) h->data_buffer_size = static_cast<uint32_t>(o.data_buffer_size);
    if (o.ndmp_port_given) h->ndmp_port = static_cast<uint32_t>(o.ndmp_port);
    h->ndmp_user = copy_text("CVqho/NDMP user name", o.ndmp_user);
    h->ndmp_backup_type = copy_text("CVqho/NDMP bu type", o.ndmp_backup_type);
    // Takes the form that cvt__store_ndmp_password produced, not the typed text. Each host gets
    // its own copy, so freeing one shell leaves the caller's string usable for the next name.
    h->ndmp_password = copy_text("CVqho/NDMP pass", stored_password);
    h->disable_rds = static_cast<uint8_t>(o.disable_rds_given ? o.disable_rds : 0);
    h->interface_index = QHO_INTERFACE_NONE;
    h->preferred_index = QHO_PNI_NONE;
    int err = 0;
    // The shell's own list is dropped first so that the host ends up with just the --ip names, or
    // with none.
    tx__free_text_list(&h->ip_names);
    if (o.ips != nullptr && !tx__copy_text_list(o.ips, &h->ip_names, &err)) {
        cvt__error(err, "Error: can't add to text list\n");
        return false;
    }
    return true;
}

void rds_warning(const char *name)
{
    cvt__error(
        0, "Warning: --disablerds/-d doesn't apply to %s, which can be accessed only by NDMP.\n",
        name);
}

// Steps after the object exists; false when one failed (the host is then
// taken out by the caller).
bool complete(qho_host *made, cvt_host_options &o, bool got_id, cvu_host_id *id, const Defaults &d,
              bool *sent)
{
    // Both pointers lead into made, so they are valid only while the caller keeps that object.
    const char *name = made->header.name;
    const uu_uuid *uuid = &made->header.uuid;
    int err = 0;
    bool ok = true;
    // The key is tried only once the keystore exists. From here on ok gates each later step, so
    // the first failure skips the remaining work.
    if (!qse__create_keystore(uuid, 0, &err)) {
        cvt__error(err, "Error: can't create keystore for %s\n", name);
        ok = false;
    } else if (!qse__create_key(uuid, static_cast<int>(made->key_type),
                                static_cast<int>(made->algorithm),
                                o.passphrase_given ? o.passphrase : nullptr, kKeyFlags, &err)) {
        cvt__error(err, "Error: can't create key for %s\n", name);
        ok = false;
    }
    std::memset(o.passphrase, 0, sizeof o.passphrase);
    // The identity already holds what the exchange put there; the uuid, key size and distinguished
    // name are added now because they depend on the stored object. Without an identity from the
    // exchange the host is not contacted here.
    if (ok && got_id) {
        id->host = *uuid;
        id->cert_key_size = static_cast<int>(made->cert_key_size);
        cvt__host_dist_name(uuid, id->dist_name);
        int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD | CVT_CONTACT_ACCEPT_ANON;
        *sent = true;
        if (!cvt__contact_host(CVT_CONTACT_SET_ID, &flags, nullptr, made, id, &err)) ok = false;
    }
    // The given flag is tested rather than the list, because an empty --backupev sets the flag and
    // leaves the list null.
    if (ok && o.backup_env_set_given &&
        !qob__set_supp(QOB_TYPE_HOST, uuid, CVT_SUPP_BACKUP_ENV, o.backup_env_set, &err)) {
        cvt__error(err, "Error: can't set backup env data for %s\n", name);
        ok = false;
    }
    if (ok && o.restore_env_set_given &&
        !qob__set_supp(QOB_TYPE_HOST, uuid, CVT_SUPP_RESTORE_ENV, o.restore_env_set, &err)) {
        cvt__error(err, "Error: can't set restore env data for %s\n", name);
        ok = false;
    }
    // sent is set before the contact attempt, so the manual provisioning notice also appears when
    // that contact or a later step failed. Waiting for certification happens only if everything so
    // far worked, and a failed wait makes the whole host fail.
    if (ok && *sent) {
        if (d.security->autocertissue) {
            if (!cvt__await_certification(uuid, &err)) ok = false;
        } else
            cvt__manual_provisioning_notice();
    } else if (*sent && !d.security->autocertissue)
        cvt__manual_provisioning_notice();
    return ok;
}

// One name: 1 made (or nothing to do under --dryrun), 0 failed.
bool make_one(const char *name, cvt_host_options &o, const Defaults &d, const char *stored)
{
    qob_object *existing = nullptr;
    int err = 0;
    if (qob__fetch_by_name(QOB_TYPE_HOST, name, &existing, &err)) {
        qob__free(existing);
        cvt__error(0, "Error: can't make host %s - it already exists.\n", name);
        return false;
    }
    // The shell is a local, unsaved object owned by this call; each return below frees it exactly
    // once.
    qob_object *shell = cvt__make_shell(QOB_TYPE_HOST, name);
    auto *h = reinterpret_cast<qho_host *>(shell);
    if (!fill(h, o, d, stored)) {
        qob__free(shell);
        return false;
    }
    cvu_host_id id{};
    int got_id = 0;
    if (!cvt__exchange_host_id(CVT_EXCHANGE_MAKE, &o, h, &got_id, &id)) {
        qob__free(shell);
        return false;
    }
    // Looks at h after the exchange, which was given h to work on. An NDMP host has no use for the
    // setting, so it is forced to 0, with a warning if the user asked for it.
    if (h->access_mode == QHO_ACCESS_NDMP) {
        if (o.disable_rds_given) rds_warning(name);
        h->disable_rds = 0;
    }
    // A dry run stops after all checks and the exchange but before anything is stored, so the
    // identity contents still have to be released.
    if (kd::cvt::session().flags.dryrun) {
        if (got_id) cvu__free_host_id_contents(&id);
        qob__free(shell);
        return true;
    }
    qob_object *made = nullptr;
    // Success without a returned object counts as failure, since the following steps need the uuid
    // of the stored one.
    if (!cvt__exec_object(shell, &made, QOB_OP_CREATE, nullptr, &err) || made == nullptr) {
        cvt__error(err, "Error: can't make host %s\n", name);
        if (got_id) cvu__free_host_id_contents(&id);
        qob__free(shell);
        return false;
    }
    qob__free(shell);
    bool sent = false;
    const bool ok = complete(reinterpret_cast<qho_host *>(made), o, got_id != 0, &id, d, &sent);
    if (got_id) cvu__free_host_id_contents(&id);
    // Takes the stored object out again when a later step failed. A failed delete is only
    // reported, as the result is already false.
    if (!ok && !qob__exec(made, nullptr, QOB_OP_DELETE, nullptr, &err))
        cvt__error(err, "Error: unable to delete host %s\n", name);
    qob__free(made);
    return ok;
}

} // namespace

extern "C" {

KDTOOL_API int cvt__mkhost(int argc, char **argv)
{
    Defaults d;
    if (!read_defaults(&d)) return 1;
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__mkhost_options, &o))
        return 1;
    bool failed = false;
    char *stored = nullptr;
    // The chain stops at the first problem, so the NDMP password is converted only when there is
    // at least one name to use it for.
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one host name is required.\n");
        failed = true;
    } else if (o.ndmp_password != nullptr && !cvt__store_ndmp_password(o.ndmp_password, &stored))
        failed = true;
    else if (!o.key_type_given && d.key_type == 1 && !o.passphrase_given) {
        cvt__error(0, "Error: must specify --passphrase for passphrase based key type.\n");
        failed = true;
    }
    cvt__register_host_data();
    // Fixed before the loop on purpose: an earlier error makes no host at all, whereas a failure
    // for one name sets failed but lets the remaining names be tried.
    const bool checked = !failed;
    for (int i = 0; checked && i < o.names->count; ++i)
        if (!make_one(o.names->entries[i], o, d, stored)) failed = true;
    if (stored != nullptr) {
        std::memset(stored, 0, std::strlen(stored));
        mm__free("CVqho/NDMP pass", stored);
    }
    cvt__free_host_options(&o);
    return failed ? 1 : 0;
}

} // extern "C"
