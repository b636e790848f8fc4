// The conversions of a domain upgrade, one per object type. Each works on
// the administrative server's own store (local mode, the service daemon
// down): an object that fails is reported and the next one is handled, and
// the step then fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/crypto/block_cipher.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

using kd::cvt::session;

constexpr int kKeystoreFlags = 3;
constexpr int kKeyFlags = QSE_CREATE_CURRENT | QSE_CREATE_STORE;
constexpr int kKeystoreCheck = QSE_OPEN_NO_VERSION | QSE_OPEN_QUIET;
// Hex digits of the longest password text accepted; 96 digits decode to 48 bytes.
constexpr size_t kNdmpHexMax = 96;
// Longest text of a rewritten duplication rule, not counting the NUL.
constexpr int kRuleMax = 511;
// The tags the host module and the configuration manager own these texts by.
constexpr char kHostPasswordTag[] = "CVqho/NDMP pass";
constexpr char kPolicyTextTag[] = "CVcvcf/reset char str to dft";
// The admin class needs both rights; cvt__upgrade_classes adds the pair if either is missing.
constexpr uint32_t kAdminAdded = QCL_RIGHT_MAILREKEY | QCL_RIGHT_MODCATALOG;
constexpr uint32_t kMonitorRights =
    QCL_RIGHT_LISTCONFIG | QCL_RIGHT_LISTOWNJOBS | QCL_RIGHT_QUERYDEVS | QCL_RIGHT_LISTANYJOB;

// Prints only in a verbose session. The format must hold exactly one %s, which takes the name.
void info(const char *format, const char *name)
{
    if (session().verbose) cvt__print(format, name);
}

// Gives an empty string for an object without a name, so the result can go straight to a %s.
const char *name_of(const qob_object *o)
{
    return o->name != nullptr ? o->name : "";
}

// The cached objects of a type, in no particular order, as uuids: the
// cache may be reloaded or changed while they are handled.
bool enum_uuids(int type, const char *selection, qob_object_list **list, const char *message)
{
    // On success the list is the caller's to free with qob__free_object_list; on failure the
    // message has already been printed.
    int err = 0;
    if (!qob__enum(type, selection, 0, list, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    return true;
}

// Writes a changed object to the store. On failure it reports through message, a format whose one
// %s takes the object's name, and leaves it to the caller to fail the step.
bool write_back(int type, const qob_object *o, const char *message)
{
    int err = 0;
    if (qob__local_update(type, o, nullptr, &err)) return true;
    cvt__error(err, message, name_of(o));
    return false;
}

// The entries of a cached directory listing that name object files: no
// hidden names, subdirectories or deleted-object records.
bool object_file(const char *entry)
{
    // The length test comes first because entry[n - 1] would lie before the start of an empty
    // entry. Of weekly, .lock, old/ and weekly(DELETED), only the first passes.
    const size_t n = std::strlen(entry);
    return n > 0 && entry[0] != '.' && entry[n - 1] != '/' &&
           std::strstr(entry, "(DELETED)") == nullptr;
}

// Takes null, so the failing paths can call it whether or not the file was cached. Its error code
// is its own, so the caller's err isn't overwritten by the release.
void drop(cvcf_cached_file *f)
{
    int err = 0;
    if (f != nullptr) cvcf__free_cached_file(f, 0, &err);
}

// A policy's text parameter replaced by value (in the configuration
// manager's ownership).
bool set_policy_text(int param, char **field, const char *value)
{
    int err = 0;
    // A failure here leaves the field as it was.
    if (!cvcf__set_explicit(param, 1, &err)) return false;
    *field =
        static_cast<char *>(mm__malloc(kPolicyTextTag, static_cast<int>(std::strlen(value) + 1)));
    if (*field == nullptr) return false;
    std::strcpy(*field, value);
    return true;
}

} // namespace

extern "C" {

// Converts a password in place from the old cipher to the new one: hex digits to bytes, cry__d to
// decipher, qzn__e to encipher, bytes back to hex. Both ciphers work in the same array at the same
// length, so the text keeps its number of digits. There is no sign in the text of which form it
// has, so callers must make sure it is converted only once.
int cvt__recrypt_ndmp_password(char *text, int size)
{
    const size_t n = std::strlen(text);
    // Two digits make a byte, so an odd length can't be right, and the upper limit keeps the
    // decoded bytes inside the 48-byte array. The size must also leave room for the NUL: 96 digits
    // need 97.
    if (n > kNdmpHexMax || n % 2 != 0 || size < static_cast<int>(n) + 1) {
        cvt__error(0, "Error: NDMP password length %d is unexpected\n", static_cast<int>(n));
        return 0;
    }
    unsigned char bytes[kNdmpHexMax / 2];
    const int length = static_cast<int>(n / 2);
    for (int i = 0; i < length; ++i) {
        unsigned v = 0;
        char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
        char *end = nullptr;
        v = static_cast<unsigned>(std::strtoul(pair, &end, 16));
        // For 4G strtoul stops at the G, end is pair + 1 and the text is refused. For 1F end is
        // pair + 2 and the byte is 31.
        if (end != pair + 2) {
            cvt__error(0, "Error: can't decode encrypted password string\n");
            return 0;
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
    int err = 0;
    bool ok = true;
    if (!cry__d(bytes, length, &err)) {
        cvt__error(err, "Error: can't decrypt NDMP password\n");
        ok = false;
    } else if (!qzn__e(bytes, length, &err)) {
        cvt__error(err, "Error: can't encrypt NDMP password\n");
        ok = false;
    }
    // The text is rewritten only when both ciphers worked, so a failure leaves the caller's copy
    // unchanged.
    if (ok)
        for (int i = 0; i < length; ++i)
            std::snprintf(text + 2 * i, 3, "%02X", bytes[i]);
    // Between the two ciphers the array holds the password in clear, so it is wiped on success and
    // failure alike.
    explicit_bzero(bytes, sizeof bytes);
    return ok ? 1 : 0;
}

// Walks the hosts picked by the selection below and makes a keystore with a first key where there
// is none. A failing host is reported and skipped, and the result is 0 if there was at least one.
int cvt__upgrade_keystores(void)
{
    qob_object_list *hosts = nullptr;
    if (!enum_uuids(QOB_TYPE_HOST, "amode kd", &hosts, "Error: can't enumerate hosts\n")) return 0;
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default backup encryption policy information\n");
        qob__free_object_list(hosts);
        return 0;
    }
    // Keystore logging follows the verbose flag during the loop, and the former setting is put
    // back after it. Failures inside the loop use continue, not return, so that the restoring call
    // is reached.
    const int before = qse__debug_logging(session().verbose ? 1 : 0);
    bool ok = true;
    for (int i = 0; hosts != nullptr && i < hosts->count; ++i) {
        const qob_list_entry &e = hosts->entries[i];
        auto *h = reinterpret_cast<qho_host *>(qob__local_find_uuid(QOB_TYPE_HOST, &e.uuid));
        if (h == nullptr) {
            cvt__error(0, "Warning: could not read host object for host %s\n",
                       e.name != nullptr ? e.name : "");
            ok = false;
            continue;
        }
        const char *name = name_of(&h->header);
        // An existing keystore is left alone, so a second run doesn't create another key. A new
        // one gets a key of the type and algorithm that the host object names.
        if (!qse__local_check_for_keystore(&e.uuid, kKeystoreCheck, &err)) {
            if (!qse__local_create_keystore(&e.uuid, kKeystoreFlags, &err)) {
                cvt__error(err, "Error: could not create initial keystore for host %s\n", name);
                ok = false;
                continue;
            }
            if (!qse__local_create_key(&e.uuid, nullptr, static_cast<int>(h->key_type),
                                       static_cast<int>(h->algorithm), nullptr, kKeyFlags, nullptr,
                                       &err)) {
                cvt__error(err, "Error: could not create initial key for host %s\n", name);
                ok = false;
                continue;
            }
        }
        // The host is written back whether its keystore was made now or was there before.
        if (!write_back(QOB_TYPE_HOST, &h->header, "Error: can't update data for host %s\n"))
            ok = false;
    }
    qse__debug_logging(before);
    qob__free_object_list(hosts);
    return ok ? 1 : 0;
}

// Fills in a missing location and, for libraries, a missing ejection mode. Values already set are
// kept, and a device with nothing to fill in isn't written.
int cvt__upgrade_devices(void)
{
    qob_object_list *devices = nullptr;
    if (!enum_uuids(QOB_TYPE_DEVICE, nullptr, &devices, "Error: can't enumerate devices\n"))
        return 0;
    bool ok = true;
    for (int i = 0; devices != nullptr && i < devices->count; ++i) {
        const qob_list_entry &e = devices->entries[i];
        auto *d = reinterpret_cast<qde_device *>(qob__local_find_uuid(QOB_TYPE_DEVICE, &e.uuid));
        if (d == nullptr) {
            cvt__error(0, "Warning: could not read device object for device %s\n",
                       e.name != nullptr ? e.name : "");
            ok = false;
            continue;
        }
        // A copy, because d is looked up again below and the messages after that still need the
        // name.
        const std::string name = name_of(&d->header);
        const uint32_t kind = d->flags & QDE_KIND_MASK;
        bool changed = false;
        const bool owns_location =
            kind == QDE_KIND_LIBRARY ||
            (kind == QDE_KIND_TAPE && uu__compare(&d->library, &uu__nil) != 0);
        if (uu__compare(&d->location, &uu__nil) == 0 && owns_location) {
            uu_uuid location{};
            if (cvt__make_device_location(name.c_str(), &d->header, &location)) {
                // The location's creation may have reloaded nothing, but
                // find the device again all the same.
                d = reinterpret_cast<qde_device *>(qob__local_find_uuid(QOB_TYPE_DEVICE, &e.uuid));
                if (d == nullptr) {
                    ok = false;
                    continue;
                }
                d->location = location;
                changed = true;
                info("Info: created location object for device %s\n", name.c_str());
            } else
                cvt__error(0, "Warning: could not create location object for device %s\n",
                           name.c_str());
        }
        // Zero in the low four bits counts as no ejection mode. A library with 0x2 there is left
        // alone; one with 0x0 gets the automatic mode.
        if (kind == QDE_KIND_LIBRARY && (d->ejection & 0xF) == 0) {
            d->ejection = QDE_EJECT_AUTO;
            changed = true;
        }
        if (!changed) continue;
        if (!write_back(QOB_TYPE_DEVICE, &d->header, "Error: can't update data for device %s\n"))
            ok = false;
        else
            info("Info: updated device object %s\n", name.c_str());
    }
    qob__free_object_list(devices);
    return ok ? 1 : 0;
}

// Gives each object file of one configuration directory a uuid and a name line, unless it already
// has a uuid. It edits the files through the configuration manager, not through the object store,
// which is why the media family cache has to be loaded again at the end. The word is used only in
// messages.
int cvt__upgrade_add_uuids(int kind, const char *word)
{
    cvcf_cached_file *dir = nullptr;
    int err = 0;
    // With an empty entry name the directory's listing is cached, and the loop below reads it one
    // entry to a line.
    if (!cvcf__cache_file(nullptr, kind, "", &dir, &err)) {
        cvt__error(err, "Error: can't read %s directory\n", word);
        return 0;
    }
    cvcf__rewind(dir);
    bool ok = true, updated = false;
    char entry[1024];
    while (cvcf__next_line(dir, entry, sizeof entry, &err)) {
        if (!object_file(entry)) continue;
        cvcf_cached_file *f = nullptr;
        char *uuid_line = nullptr;
        if (!cvcf__cache_file(nullptr, kind, entry, &f, &err) ||
            !cvcf__read_tagged_line(f, "uuid:", &uuid_line, &err)) {
            cvt__error(err, "Error: can't read %s %s\n", word, entry);
            drop(f);
            ok = false;
            continue;
        }
        // A uuid line shows that the file was converted before or created in the new form, so it
        // isn't touched. The line's text was allocated for this caller and is freed here.
        if (uuid_line != nullptr) {
            mm__free("CVcvcf/tagged line data", uuid_line);
            drop(f);
            continue;
        }
        uu_uuid u{};
        if (!uu__create(&u, &err)) {
            cvt__error(err, "Error: can't generate new UUID for %s %s\n", word, entry);
            drop(f);
            ok = false;
            continue;
        }
        char text[UU_STRING_SIZE];
        uu__to_string(&u, text);
        // The name comes from the file's own name in the directory, whatever an older name line
        // said.
        const std::string name_line = std::string("name:           ") + entry;
        const std::string uuid_text = std::string("uuid:           ") + text;
        // A name line of its own would stand twice.
        cvcf__replace_tagged_lines(f, "name:", nullptr, &err);
        cvcf__rewind(f);
        // The chain stops at the first failure, so cvcf__update isn't reached with only one of the
        // two lines inserted.
        if (!cvcf__insert_line(f, name_line.c_str(), &err) ||
            !cvcf__insert_line(f, uuid_text.c_str(), &err) || !cvcf__update(f, &err)) {
            cvt__error(err, "Error: can't update %s %s\n", word, entry);
            ok = false;
        } else {
            updated = true;
            if (session().verbose) cvt__print("Info: updated %s object %s\n", word, entry);
        }
        drop(f);
    }
    // The loop also ends when a read fails. End of file is the normal end; another code means
    // entries may have been missed, so the step fails.
    if (err != CVCF_ERR_EOF && err != 0) {
        cvt__error(err, "Error: can't read %s directory\n", word);
        ok = false;
    }
    drop(dir);
    // The cached families were loaded before their files got uuids. cvt__upgrade_dup_policies
    // looks families up by name and writes their uuids into the rules, so going on with the old
    // cache would give it uuids that don't match the files; the run ends if the reload fails.
    if (updated && kind == CVCF_NK_FAMILY && !qob__local_load_cache(QOB_TYPE_FAMILY, &err)) {
        cvt__error(err, "Error: couldn't cache media family objects\n");
        std::exit(1);
    }
    return ok ? 1 : 0;
}

// Converts each host's NDMP password and marks the host as converted. *first reports whether the
// host named by admin was converted in this run; the upgrade uses that to decide on the steps that
// must not be repeated.
int cvt__upgrade_hosts(const uu_uuid *admin, int *first)
{
    *first = 0;
    qob_object_list *hosts = nullptr;
    if (!enum_uuids(QOB_TYPE_HOST, nullptr, &hosts, "Error: can't enumerate hosts\n")) return 0;
    bool ok = true;
    for (int i = 0; hosts != nullptr && i < hosts->count; ++i) {
        const qob_list_entry &e = hosts->entries[i];
        auto *h = reinterpret_cast<qho_host *>(qob__local_find_uuid(QOB_TYPE_HOST, &e.uuid));
        if (h == nullptr) {
            cvt__error(0, "Error: can't read host object %s\n", e.name != nullptr ? e.name : "");
            ok = false;
            continue;
        }
        // The mark is what keeps a second run from deciphering a password that already has the new
        // form.
        if (h->flags & CVT_HOST_FLAG_CURRENT_PASSWORDS) continue;
        const char *name = name_of(&h->header);
        if (h->ndmp_password != nullptr && h->ndmp_password[0] != '\0') {
            char text[kNdmpHexMax + 1] = "";
            // The copy holds 96 digits and the NUL. A longer text is never copied and goes
            // straight to the clearing branch.
            const bool fits = std::strlen(h->ndmp_password) < sizeof text;
            if (fits) std::strcpy(text, h->ndmp_password);
            if (fits && cvt__recrypt_ndmp_password(text, sizeof text)) {
                // The new text fits in the old buffer because the conversion keeps the number of
                // digits.
                std::strcpy(h->ndmp_password, text);
            } else {
                // Kept, it would later be deciphered as the new form: the
                // NDMP policy's default applies instead.
                if (!fits)
                    cvt__error(0, "Error: NDMP password length %d is unexpected\n",
                               static_cast<int>(std::strlen(h->ndmp_password)));
                explicit_bzero(h->ndmp_password, std::strlen(h->ndmp_password));
                mm__free(kHostPasswordTag, h->ndmp_password);
                h->ndmp_password = nullptr;
                cvt__error(0,
                           "Warning: NDMP password of host %s could not be converted and was "
                           "cleared.\n",
                           name);
            }
            explicit_bzero(text, sizeof text);
        }
        // Set for hosts without a password and for those whose password was cleared, too. A
        // password stored later is then not taken for the old form.
        h->flags |= CVT_HOST_FLAG_CURRENT_PASSWORDS;
        if (!write_back(QOB_TYPE_HOST, &h->header, "Error: can't update host object %s\n")) {
            ok = false;
            continue;
        }
        info("Info: updated host object %s\n", name);
        // Reached only after the host was written, so *first isn't set for a conversion that
        // failed to reach the store.
        if (uu__compare(&e.uuid, admin) == 0) *first = 1;
    }
    qob__free_object_list(hosts);
    return ok ? 1 : 0;
}

// Brings the admin and operator classes up to date and creates the monitor class if it is missing.
// A missing admin or operator class is passed over without a message.
int cvt__upgrade_classes(void)
{
    bool ok = true;
    int err = 0;
    if (auto *c = reinterpret_cast<qcl_class *>(qob__local_find_name(QOB_TYPE_CLASS, "admin"))) {
        // Comparing with the whole mask catches a class that has just one of the two rights: the
        // masked value is then not zero but still differs from kAdminAdded. In each case both
        // rights are added and file system access is set to all.
        if (c->file_system == 0 || (c->rights & kAdminAdded) != kAdminAdded) {
            c->rights |= kAdminAdded;
            c->file_system = QCL_ACCESS_ALL;
            if (write_back(QOB_TYPE_CLASS, &c->header, "Error: can't update data for class %s\n"))
                info("Info: updated class object %s\n", "admin");
            else
                ok = false;
        }
    }
    if (auto *c = reinterpret_cast<qcl_class *>(qob__local_find_name(QOB_TYPE_CLASS, "operator"))) {
        // Only an unset value is filled in, so an operator class with some other access keeps it.
        if (c->file_system == 0) {
            c->file_system = QCL_ACCESS_ALL;
            if (write_back(QOB_TYPE_CLASS, &c->header, "Error: can't update data for class %s\n"))
                info("Info: updated class object %s\n", "operator");
            else
                ok = false;
        }
    }
    // Created only if no class has this name, so an existing monitor class keeps whatever rights
    // it has.
    if (qob__local_find_name(QOB_TYPE_CLASS, "monitor") == nullptr) {
        qob_object *shell = nullptr;
        if (!qob__make_shell(QOB_TYPE_CLASS, "monitor", &shell, &err)) {
            cvt__error(err, "Error: can't create class object for \"%s\"\n", "monitor");
            return 0;
        }
        auto *c = reinterpret_cast<qcl_class *>(shell);
        c->rights = kMonitorRights;
        c->browse = QCL_BROWSE_NONE;
        c->tervane = QCL_ACCESS_ALL;
        c->file_system = QCL_ACCESS_ALL;
        qob_object *made = nullptr;
        if (!qob__local_create(shell, &made, &err)) {
            cvt__error(err, "Error: can't create user class \"%s\"\n", "monitor");
            ok = false;
        } else
            info("Info: created class object %s\n", "monitor");
        // The shell only serves as the pattern for the created object and is freed whether or not
        // the creation worked.
        qob__free(shell);
    }
    return ok ? 1 : 0;
}

// Rewrites duplication rules that name a media family so that they hold its uuid instead. The
// families must have their uuids by then, so this runs after cvt__upgrade_add_uuids has handled
// them and loaded their cache again. A rule that already starts with a uuid is left as it is,
// which makes a second run harmless.
int cvt__upgrade_dup_policies(void)
{
    cvcf_cached_file *dir = nullptr;
    int err = 0;
    if (!cvcf__cache_file(nullptr, CVCF_NK_DUPLICATION, "", &dir, &err)) {
        cvt__error(err, "Error: can't read duplication policy directory\n");
        return 0;
    }
    cvcf__rewind(dir);
    bool ok = true;
    char entry[1024];
    while (cvcf__next_line(dir, entry, sizeof entry, &err)) {
        if (!object_file(entry)) continue;
        cvcf_cached_file *f = nullptr;
        tx_text_list *rules = nullptr;
        if (!cvcf__cache_file(nullptr, CVCF_NK_DUPLICATION, entry, &f, &err) ||
            !cvcf__read_tagged_lines(f, "rule:", &rules, 0, &err)) {
            cvt__error(err, "Error: can't read duplication policy %s\n", entry);
            tx__free_text_list(&rules);
            drop(f);
            ok = false;
            continue;
        }
        bool changed = false, failed = false;
        for (int r = 0; rules != nullptr && r < rules->count && !failed; ++r) {
            std::string rule = rules->entries[r];
            // With blanks for colons, the list parser returns the family and what follows it as
            // separate words.
            for (char &c : rule)
                if (c == ':') c = ' ';
            tx_text_list *words = nullptr;
            if (!cvt__parse_list(rule.c_str(), &words, &err) || words == nullptr) {
                cvt__error(err, "Error: can't parse duplication policy %s\n", entry);
                tx__free_text_list(&words);
                failed = true;
                break;
            }
            uu_uuid u{};
            // Failing to parse as a uuid is the normal case for an old rule, not an error: the
            // word is then taken as a family name.
            if (!uu__from_string(&u, words->entries[0], &err)) {
                qob_object *family = nullptr;
                if (!qob__fetch_by_name(QOB_TYPE_FAMILY, words->entries[0], &family, &err)) {
                    cvt__error(err, "Error: can't read media family %s\n", words->entries[0]);
                    failed = true;
                } else {
                    char text[UU_STRING_SIZE];
                    uu__to_string(&family->uuid, text);
                    char value[kRuleMax + 1];
                    // A rule weekly:forever becomes the uuid of the family weekly, a colon and
                    // forever. A rule with no second word keeps the colon with nothing after it.
                    std::snprintf(value, sizeof value, "%s:%s", text,
                                  words->count > 1 ? words->entries[1] : "");
                    changed = tx__replace_in_text_list(rules, r, value, &err) != 0 || changed;
                    // The fetched family belongs to this code and is freed here, whereas objects
                    // from the local find calls are used in place and not freed.
                    qob__free(family);
                }
            }
            tx__free_text_list(&words);
        }
        // A policy is written only if all its rules were handled. One unknown family leaves the
        // whole file as it was, rather than with some rules converted.
        if (!failed && changed) {
            if (!cvcf__replace_tagged_lines(f, "rule:", rules, &err) || !cvcf__update(f, &err)) {
                cvt__error(err, "Error: can't update duplication policy %s\n", entry);
                failed = true;
            } else if (session().verbose)
                cvt__print("Info: updated duplication policy object %s\n", entry);
        }
        if (failed) ok = false;
        tx__free_text_list(&rules);
        drop(f);
    }
    if (err != CVCF_ERR_EOF && err != 0) {
        cvt__error(err, "Error: can't read duplication directory\n");
        ok = false;
    }
    drop(dir);
    return ok ? 1 : 0;
}

// Converts the two passwords kept in policies, one for NDMP and one for kdhttpd. Neither has a
// mark for its form, so the caller must run this only once per domain. The two are handled
// separately: a failure in the first doesn't stop the second.
int cvt__upgrade_policies(void)
{
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_DAEMONS, 0, &record, &err)) {
        cvt__error(err, "Error: can't get daemon policy information\n");
        return 0;
    }
    // The record pointer is used again for the NDMP class, so this one is taken out first.
    auto *daemons = static_cast<cvcf_daemons_record *>(record);
    if (!cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err)) {
        cvt__error(err, "Error: can't get NDMP policy information\n");
        return 0;
    }
    auto *ndmp = static_cast<cvcf_ndmp_record *>(record);
    bool ok = true;
    if (ndmp->ndmp_password != nullptr && ndmp->ndmp_password[0] != '\0') {
        char text[kNdmpHexMax + 1] = "";
        const bool fits = std::strlen(ndmp->ndmp_password) < sizeof text;
        if (fits) std::strcpy(text, ndmp->ndmp_password);
        // A text of more than 96 digits doesn't fit and counts as not converted, without calling
        // the cipher.
        const bool converted = fits && cvt__recrypt_ndmp_password(text, sizeof text);
        if (!converted)
            cvt__error(0, "Warning: the NDMP policy password could not be converted and was "
                          "cleared.\n");
        // A password that couldn't be converted is replaced by an empty text, because the old form
        // would later be deciphered as the new one. That alone is a warning; the step fails only
        // if the policy can't be updated.
        if (!set_policy_text(CVCF_P_NDMP_PASSWORD, &ndmp->ndmp_password, converted ? text : "") ||
            !cvcf__update_class(CVCF_CLASS_NDMP, &err)) {
            cvt__error(err, "Error: can't update password in NDMP policy data\n");
            ok = false;
        } else if (session().verbose)
            cvt__print("Info: updated NDMP policy data\n");
        explicit_bzero(text, sizeof text);
    }
    if (daemons->kdhttpd_ssl_password != nullptr && daemons->kdhttpd_ssl_password[0] != '\0') {
        char clear[QUS_PASSWORD_SIZE] = "", encoded[QUS_ENCODED_PASSWORD_SIZE] = "";
        // The order matters: decoding and encoding work on local buffers, and the policy is
        // changed only after both succeeded. Unlike the NDMP password, one that can't be decoded
        // is kept as it is and fails the step.
        if (!qus__decode_cry_password(daemons->kdhttpd_ssl_password, clear, &err) ||
            !qus__encode_password(clear, encoded, &err) ||
            !set_policy_text(CVCF_P_KDHTTPD_SSL_PASSWORD, &daemons->kdhttpd_ssl_password,
                             encoded) ||
            !cvcf__update_class(CVCF_CLASS_DAEMONS, &err)) {
            cvt__error(err, "Error: can't update kdhttpd_ssl_password in daemon policy data\n");
            ok = false;
        } else if (session().verbose)
            cvt__print("Info: updated daemon policy data\n");
        explicit_bzero(clear, sizeof clear);
        explicit_bzero(encoded, sizeof encoded);
    }
    return ok ? 1 : 0;
}

// Moves users to salted hashes and their Windows domain passwords to the new encoding. Each half
// has its own mark, the salt and the wallet flag, so a user with only one of them done gets just
// the other. The object is written once, after both halves.
int cvt__upgrade_users(void)
{
    qob_object_list *users = nullptr;
    if (!enum_uuids(QOB_TYPE_USER, nullptr, &users, "Error: can't enumerate users\n")) return 0;
    bool ok = true;
    int err = 0;
    for (int i = 0; users != nullptr && i < users->count; ++i) {
        const qob_list_entry &e = users->entries[i];
        auto *u = reinterpret_cast<qus_user *>(qob__local_find_uuid(QOB_TYPE_USER, &e.uuid));
        if (u == nullptr) {
            cvt__error(0, "Warning: could not read user object for user %s\n",
                       e.name != nullptr ? e.name : "");
            ok = false;
            continue;
        }
        const char *name = name_of(&u->header);
        bool write = false, failed = false;
        // An empty salt marks a user from before salted hashes. One with a salt already has its
        // hash in the new form and skips this half.
        if (u->salt[0] == '\0') {
            unsigned char salt[QUS_SALT_BYTES];
            if (!qzn__rand(salt, sizeof salt, &err)) {
                cvt__error(err, "Error: can't create salt\n");
                ok = false;
                continue;
            }
            // Four bytes give eight digits: 0A, 1F, 00 and C3 become 0A1F00C3.
            std::snprintf(u->salt, sizeof u->salt, "%02X%02X%02X%02X", salt[0], salt[1], salt[2],
                          salt[3]);
            // A salt made here is kept even for a user without password.
            write = true;
            // Both tests are needed: the flag says that the user has a password, and the old text
            // is what the hash is made from. Without the old text there is nothing to hash.
            if ((u->flags & QUS_FLAG_PASSWORD) && u->legacy_password[0] != '\0') {
                char clear[QUS_PASSWORD_SIZE] = "";
                if (!qus__decode_cry_password(u->legacy_password, clear, &err) ||
                    !qus__hash_password(clear, u->salt, u->hash, &err)) {
                    cvt__error(err, "Error: can't create hashed password for user %s\n", name);
                    failed = true;
                }
                explicit_bzero(clear, sizeof clear);
                std::memset(u->legacy_password, 0, sizeof u->legacy_password);
            }
        }
        // The flag records that the domain passwords have the new form. A user without domains
        // gets it too and is written once for it.
        if (!failed && !(u->flags & QUS_FLAG_WALLET_PASSWORDS)) {
            // The list holds groups of three, domain, user and password, so the passwords are at
            // 2, 5, 8 and so on. With six entries k takes 2 and 5; an incomplete last group has no
            // password entry and is not reached.
            for (int k = 2; u->domains != nullptr && k < u->domains->count && !failed; k += 3) {
                char clear[QUS_PASSWORD_SIZE] = "", encoded[QUS_ENCODED_PASSWORD_SIZE] = "";
                if (!qus__decode_cry_password(u->domains->entries[k], clear, &err) ||
                    !qus__encode_password(clear, encoded, &err) ||
                    !tx__replace_in_text_list(u->domains, k, encoded, &err)) {
                    cvt__error(err, "Error: can't update Windows domain password for user %s\n",
                               name);
                    failed = true;
                }
                explicit_bzero(clear, sizeof clear);
                explicit_bzero(encoded, sizeof encoded);
            }
            u->flags |= QUS_FLAG_WALLET_PASSWORDS;
            write = true;
        }
        // A user with a failed half isn't written back, so the stored object doesn't end up marked
        // as converted with an old password inside.
        if (failed) {
            ok = false;
            continue;
        }
        if (!write) continue;
        if (!write_back(QOB_TYPE_USER, &u->header, "Error: can't update user %s\n")) {
            ok = false;
            continue;
        }
        info("Info: updated user object %s\n", name);
    }
    qob__free_object_list(users);
    return ok ? 1 : 0;
}

} // extern "C"
