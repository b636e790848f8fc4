// chhost: a host's settings changed. The checks against the NDMP DMA hosts
// list and the host's answer come before anything is written, so a refused
// change leaves the host as it was; the host then reloads its object.
#include <cstring>

#include "core/config/configuration.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr int kKeyFlags = 3;
constexpr int kKeyTypePassphrase = 1;
// Setting the encryption policy to this value makes change_one create a new key even when neither
// the algorithm nor the key type was given.
constexpr int kEncryptionRequired = 1;

// Fills the %s in a long message. A terminal gets a line break and seven spaces, which lines the
// text up under the word after "Error: "; the GUI gets one space and wraps the text itself.
const char *two_line_break()
{
    return kd::cvt::session().gui ? " " : "\n       ";
}

// The field is taken by reference and owns its text: the old value is zeroed over its full length
// before it is freed, since the same routine handles the NDMP password. Null or empty text leaves
// the field null, never an empty string.
void replace_text(const char *tag, char *&field, const char *text)
{
    if (field != nullptr) {
        std::memset(field, 0, std::strlen(field));
        mm__free(tag, field);
    }
    field = text != nullptr && text[0] != '\0' ? tx__malloc_and_copy(tag, text) : nullptr;
}

// The host's preferred network interface entry for ip dropped.
bool drop_pni(const qho_host *h, const char *ip)
{
    qho_pni_entry *list = nullptr;
    int err = 0;
    qho__get_pni_list(&h->header.uuid, nullptr, &list, nullptr, &err);
    bool dropped = false;
    // The walk holds the address of the link, not the entry, so removing the head needs no special
    // case. After a removal the link already points at the next entry and must not advance. With
    // entries for ip1, ip2, ip1, dropping ip1 leaves only ip2.
    for (qho_pni_entry **at = &list; *at != nullptr;) {
        if ((*at)->ip_name != nullptr && std::strcmp((*at)->ip_name, ip) == 0) {
            qho_pni_entry *gone = *at;
            *at = gone->next;
            // The entry is cut loose first; otherwise freeing it as a list would take the
            // remaining entries with it.
            gone->next = nullptr;
            qho__free_pni_list(&gone);
            dropped = true;
        } else
            at = &(*at)->next;
    }
    bool ok = true;
    // The list is written back only if an entry was dropped, so a host without a matching
    // preference costs no write.
    if (dropped && !qho__set_pni_list(&h->header.uuid, list, &err)) {
        cvt__error(err, "Error: unable to set PNI list for %s\n", h->header.name);
        ok = false;
    }
    qho__free_pni_list(&list);
    return ok;
}

// The IP names as the options say; false when a name could not be
// removed (the other changes still go ahead).
bool change_ips(qho_host *h, const cvt_host_options &o)
{
    int err = 0;
    bool ok = true;
    const char *name = h->header.name;
    switch (o.ip_op) {
    case CVT_LIST_SET: {
        tx_text_list *copy = nullptr;
        // The copy is made before the old list is freed, so a failed copy leaves the host's names
        // intact. With no names given, copy stays null and the host's list is emptied.
        if (o.ips != nullptr && !tx__copy_text_list(o.ips, &copy, &err)) {
            cvt__error(err, "Error: can't add to text list\n");
            return false;
        }
        tx__free_text_list(&h->ip_names);
        h->ip_names = copy;
        break;
    }
    case CVT_LIST_ADD:
        // A name the host already has is reported as TX_ERR_DUPLICATE and counts as success. Other
        // errors are noted and the remaining names are still added.
        for (int i = 0; o.ips != nullptr && i < o.ips->count; ++i)
            if (!tx__add_to_text_list(&h->ip_names, o.ips->entries[i], TX_ADD_NO_DUPLICATE, &err) &&
                err != TX_ERR_DUPLICATE) {
                cvt__error(err, "Error: can't add to text list\n");
                ok = false;
            }
        break;
    case CVT_LIST_REMOVE:
        for (int i = 0; o.ips != nullptr && i < o.ips->count; ++i) {
            const char *ip = o.ips->entries[i];
            int at = -1;
            // The index starts at -1 and must end up at 0 or above for the name to count as found.
            // The steps are chained so that the network interface preference is dropped only after
            // the name itself has gone from the list.
            if (h->ip_names == nullptr || !tx__find_in_text_list(h->ip_names, ip, &at, &err) ||
                at < 0) {
                cvt__error(0, "Error: no such IP address as %s.", ip);
                ok = false;
            } else if (!tx__delete_from_text_list(h->ip_names, at, &err)) {
                cvt__error(err, "Error: can't delete host %s from list\n", name);
                ok = false;
            } else if (!drop_pni(h, ip))
                ok = false;
        }
        break;
    default:
        // Returning here keeps the stored operating system type when the IP names were not part of
        // the request; the three list operations fall through to the reset below.
        return true;
    }
    h->os_type = QHO_OS_UNKNOWN;
    return ok;
}

// A NDMP-only host takes no RDS or TCP/IP buffer setting.
void ndmp_only_warning(const char *option, const char *name)
{
    cvt__error(0, "Warning: %s doesn't apply to %s, which can be accessed only by NDMP.\n", option,
               name);
}

// One host; false when anything failed.
bool change_one(const char *name, cvt_host_options &o, const char *stored)
{
    // Runs in a fixed order: fetch, refuse what can't be allowed, edit the object in memory,
    // connect to the host, save, then write the environment and key, and finally ask the host to
    // reload. Every return before the save discards the edits simply by freeing the object.
    int err = 0;
    qob_object *object = nullptr;
    qob_object *shell = cvt__make_shell(QOB_TYPE_HOST, name);
    const bool fetched =
        qob__exec(shell, &object, QOB_OP_FETCH, nullptr, &err) && object != nullptr;
    qob__free(shell);
    if (!fetched) {
        cvt__error(err, "Error: can't fetch host %s\n", name);
        return false;
    }
    auto *h = reinterpret_cast<qho_host *>(object);
    // Kept because access_mode is overwritten below, while the NDMP-only tests need both the old
    // and the new mode.
    const uint32_t old_access = h->access_mode;
    bool ok = true;
    // The test looks at the key type already stored, not at one given in this command. A new
    // algorithm means a new key, and a passphrase key can't be made again without its passphrase.
    if (h->key_type == kKeyTypePassphrase && o.algorithm_given && !o.passphrase_given) {
        cvt__error(0, "Error: must specify --passphrase when changing --algorithm type for "
                      "passphrase based encryption keys.\n");
        qob__free(object);
        return false;
    }
    // Zero means that no access mode was given, so the host keeps the one it has.
    const uint32_t access = o.access_mode != 0 ? static_cast<uint32_t>(o.access_mode) : old_access;
    if (access == QHO_ACCESS_NDMP && old_access == QHO_ACCESS_NDMP && o.no_comm)
        cvt__error(0, "Warning: --nocomm/-N doesn't apply to %s, which is accessed only by NDMP.\n",
                   name);
    // Only a change asked for is refused: a DMA host already reached by
    // NDMP keeps taking its other settings.
    const bool to_ndmp = o.access_mode != 0 && access != QHO_ACCESS_KD;
    // The list is searched only when the answer can matter: the command asks for a mode other than
    // KD, or removes roles. In other cases dma is false without a lookup.
    const bool dma = (to_ndmp || o.role_op == CVT_LIST_REMOVE) && cvt__in_dma_hosts(name);
    if (to_ndmp && dma) {
        cvt__error(0,
                   "Error: can't change access mode of host %s; that host is in%sthe NDMP DMA "
                   "hosts list.\n",
                   name, two_line_break());
        qob__free(object);
        return false;
    }
    if (o.role_op == CVT_LIST_REMOVE && (o.roles & QHO_ROLE_MEDIASERVER) && dma) {
        cvt__error(0,
                   "Error: can't remove media server role from host %s; that host is in%sthe "
                   "NDMP DMA hosts list.\n",
                   name, two_line_break());
        qob__free(object);
        return false;
    }
    h->access_mode = access;
    // Roles are bits. With roles 5 stored and 1 given, set leaves 1, add leaves 5 and remove
    // leaves 4. At most one of the three lines applies, as role_op holds a single value.
    if (o.role_op == CVT_LIST_SET) h->roles = o.roles;
    if (o.role_op == CVT_LIST_ADD) h->roles |= o.roles;
    if (o.role_op == CVT_LIST_REMOVE) h->roles &= ~o.roles;
    if (o.in_service != 0) h->in_service = o.in_service == CVT_IN_SERVICE ? 1 : 0;
    // Both modes must be NDMP for the two settings below to be refused with a warning and forced
    // to 0. A host moving to or from NDMP in this same command still has the given values stored.
    const bool both_ndmp = access == QHO_ACCESS_NDMP && old_access == QHO_ACCESS_NDMP;
    if (o.disable_rds_given) {
        if (both_ndmp) {
            ndmp_only_warning("--disablerds/-d", name);
            h->disable_rds = 0;
        } else
            h->disable_rds = static_cast<uint8_t>(o.disable_rds);
    }
    if (!change_ips(h, o)) ok = false;
    if (o.ndmp_version_given) h->ndmp_version = static_cast<uint8_t>(o.ndmp_version);
    if (o.ndmp_port_given) h->ndmp_port = static_cast<uint32_t>(o.ndmp_port);
    if (o.ndmp_auth_given) h->ndmp_auth = static_cast<uint8_t>(o.ndmp_auth);
    if (o.data_buffer_size_given) h->data_buffer_size = static_cast<uint32_t>(o.data_buffer_size);
    if (o.ndmp_user != nullptr) replace_text("CVqho/NDMP user name", h->ndmp_user, o.ndmp_user);
    if (o.ndmp_backup_type != nullptr)
        replace_text("CVqho/NDMP bu type", h->ndmp_backup_type, o.ndmp_backup_type);
    // This is the enciphered form that cvt__chhost made once for all hosts. Each host gets its own
    // copy, so stored stays with the caller.
    if (stored != nullptr) replace_text("CVqho/NDMP pass", h->ndmp_password, stored);
    // Comes after the password line above, so if both options are given the host's own password is
    // cleared.
    if (o.dftndmppass_count) replace_text("CVqho/NDMP pass", h->ndmp_password, nullptr);
    if (o.algorithm_given) h->algorithm = static_cast<uint32_t>(o.algorithm);
    if (o.encryption_given) h->policy = static_cast<uint32_t>(o.encryption);
    if (o.rekey_given) {
        h->rekey_count = o.rekey_count;
        h->rekey_unit = static_cast<uint32_t>(o.rekey_unit);
    }
    if (o.key_type_given) h->key_type = static_cast<uint32_t>(o.key_type);
    // A new key is needed when its algorithm or type changes, or when encryption becomes required.
    // Giving another policy alone leaves the existing key in place.
    const bool new_key = o.algorithm_given || o.key_type_given ||
                         (o.encryption_given && o.encryption == kEncryptionRequired);
    if (o.tcpip_buffer_size_given) {
        if (both_ndmp) {
            ndmp_only_warning("--tcpipbufsize/-c", name);
            h->tcpip_buffer_size = 0;
        } else
            h->tcpip_buffer_size = static_cast<uint32_t>(o.tcpip_buffer_size);
    }
    // Decided by the new access mode: a host being switched to KD access is contacted, and one
    // being switched away from it is not.
    const bool talk = access == QHO_ACCESS_KD && !o.no_comm;
    if (talk) {
        int flags = CVT_CONTACT_REPORT | CVT_CONTACT_KD;
        cvu_host_id id{};
        // Only proves that the host answers, as CVT_CONTACT_CONNECT sends no request. It must come
        // before the update so that an unreachable host fails with its stored settings unchanged.
        if (!cvt__contact_host(CVT_CONTACT_CONNECT, &flags, nullptr, h, &id, &err)) {
            qob__free(object);
            return false;
        }
    }
    if (!cvt__exec_object(object, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: can't change host %s\n", name);
        qob__free(object);
        return false;
    }
    // Points into the object, so the object has to stay allocated until the last use below.
    const uu_uuid *uuid = &h->header.uuid;
    if (!kd::cvt::session().flags.dryrun) {
        // The environment lists and the key are kept apart from the host object and need their own
        // writes, which a dry run skips. An option given with a null list means clear. If the
        // backup list fails, the restore list is not attempted.
        if (!cvt__update_host_env(uuid, CVT_SUPP_BACKUP_ENV,
                                  o.backup_env_set_given && o.backup_env_set == nullptr,
                                  o.backup_env_set, o.backup_env_add, o.backup_env_remove) ||
            !cvt__update_host_env(uuid, CVT_SUPP_RESTORE_ENV,
                                  o.restore_env_set_given && o.restore_env_set == nullptr,
                                  o.restore_env_set, o.restore_env_add, o.restore_env_remove))
            ok = false;
        // By now h carries the new key type and algorithm, so the key matches what was just saved.
        // A failure here marks the host as failed but doesn't undo the saved object.
        if ((o.passphrase_given || new_key) &&
            !qse__create_key(uuid, static_cast<int>(h->key_type), static_cast<int>(h->algorithm),
                             o.passphrase_given ? o.passphrase : nullptr, kKeyFlags, &err)) {
            cvt__error(err, "Error: can't create key for %s\n", name);
            ok = false;
        }
    }
    std::memset(o.passphrase, 0, sizeof o.passphrase);
    // The changed host may be this one or the administrative server, whose data the session itself
    // relies on, so that data is reset before the reload request below.
    if (cvt__is_own_host(uuid, 0) || cvt__is_own_host(uuid, 1)) cvt__reset_host_data();
    if (talk) {
        // The flags are built afresh since cvt__contact_host modifies them. The change is already
        // saved, so the result is ignored: failing to connect is worded as a warning and doesn't
        // alter the exit status.
        int flags = CVT_CONTACT_REPORT | CVT_CONTACT_WARN | CVT_CONTACT_KD;
        cvu_host_id id{};
        cvt__contact_host(CVT_CONTACT_RELOAD, &flags, nullptr, h, &id, &err);
    }
    qob__free(object);
    cvt__register_host_data();
    return ok;
}

} // namespace

extern "C" {

// Set or clear starts from an empty list, while add and remove start from the stored one. Pairs go
// in first and removals follow, so a name both added and removed ends up absent. With nothing
// requested it returns 1 without reading or writing. Nothing is stored unless every step
// succeeded.
KDTOOL_API int cvt__update_host_env(const uu_uuid *host, int tag, int clear,
                                    const tx_text_list *set, const tx_text_list *add,
                                    const tx_text_list *remove)
{
    tx_text_list *lines = nullptr;
    const tx_text_list *pairs = set;
    int err = 0;
    if (set == nullptr && !clear) {
        if (add == nullptr && remove == nullptr) return 1;
        if (!qob__fetch_supp(QOB_TYPE_HOST, host, tag, &lines, &err)) {
            cvt__error(err, "Error: can't read NDMP environment variables\n");
            return 0;
        }
        pairs = add;
    }
    bool ok = true;
    // Names and values alternate in the list, so four entries make two pairs, at 0 and 2. The
    // bound i + 1 < count keeps a name without a value from reading past the end.
    for (int i = 0; ok && pairs != nullptr && i + 1 < pairs->count; i += 2)
        ok = cvt__set_nv_pair(&lines, pairs->entries[i], pairs->entries[i + 1]) != 0;
    for (int i = 0; ok && remove != nullptr && i < remove->count; ++i)
        ok = cvt__unset_nv_pair(&lines, remove->entries[i]) != 0;
    // The list may be null here, as when clear is given without names to add; writing it is what
    // empties the stored data.
    if (ok && !qob__set_supp(QOB_TYPE_HOST, host, tag, lines, &err)) {
        cvt__error(err, "Error: can't update environment variable data\n");
        ok = false;
    }
    tx__free_text_list(&lines);
    return ok ? 1 : 0;
}

// The password is enciphered once before the loop, so one that is too long or can't be encoded
// stops the command before any host is changed.
KDTOOL_API int cvt__chhost(int argc, char **argv)
{
    // The browser's cached host may be the one changed here.
    cvt__browse_close(cvt__browse_session());
    cvt_host_options o{};
    if (!cvt__parse_host_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chhost_options, &o))
        return 1;
    bool failed = false;
    char *stored = nullptr;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one host name is required.\n");
        failed = true;
    } else if (o.ndmp_password != nullptr && !cvt__store_ndmp_password(o.ndmp_password, &stored))
        failed = true;
    cvt__register_host_data();
    // Frozen before the loop because failed also collects the hosts' results; testing failed
    // itself would end the run at the first host that went wrong.
    const bool checked = !failed;
    for (int i = 0; checked && i < o.names->count; ++i)
        if (!change_one(o.names->entries[i], o, stored)) failed = true;
    // Each host holds its own copy by now, so the shared one is zeroed and freed here whether or
    // not the loop ran.
    if (stored != nullptr) {
        std::memset(stored, 0, std::strlen(stored));
        mm__free("CVqho/NDMP pass", stored);
    }
    cvt__free_host_options(&o);
    return failed ? 1 : 0;
}

} // extern "C"
