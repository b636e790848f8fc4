/* What jobs ask of the key manager: the key of a backup job, transient
 * keystores of one-off passphrase backups, the daily rekey run with its
 * report, and key migration between hosts. */
#include "core/security/encryption_manager.h"
#include "core/security/internal/encryption_manager_internal.h"

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/class_objects_mail.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

using kd::qse::debug;
using kd::qse::fail;

const char kProduct[] = "Keldrin";
// Times from here on are written "never".
constexpr int kNeverFrom = 2147310847;

// A null pointer and the all-zero uuid count alike as no id, so callers need just this one test
// before using a host or encryption uuid.
bool nil(const uu_uuid *u)
{
    return u == nullptr || uu__compare(u, &uu__nil) == 0;
}

std::string error_text(int code)
{
    // The text is built in a local buffer and returned as a std::string, so the caller holds its
    // own copy after the buffer is gone.
    char buf[512];
    return er__text(code, buf, sizeof buf);
}

// The "backupencryption" policy class.
bool read_policy(cvcf_backupencryption_record **policy, int *err)
{
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, err)) return false;
    *policy = static_cast<cvcf_backupencryption_record *>(record);
    return true;
}

// A local time as the debug lines write it.
std::string time_text(int t)
{
    // The threshold is 2147483647 - 172800, two days below the largest 32-bit int, so a maximal
    // time that was shifted by a time zone offset still reads as "never".
    if (t >= kNeverFrom) return "never";
    time_t v = t;
    struct tm parts {
    };
    // localtime_r would apply the zone offset a second time.
    gmtime_r(&v, &parts); // t is already local
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min);
    return buf;
}

// Whether a key made at created (local) has expired under count units.
bool expired(int created, int count, int unit)
{
    // Unit 0 means that no interval is set; such a key does not expire, whatever its count.
    if (unit == 0) return false;
    int expiry = 0;
    // expiry starts at 0 and the test below takes 0 as "no expiry", so a call that leaves it
    // untouched makes the key count as not expired.
    ti__adjust_time(created, TI_ADD, unit, count, &expiry);
    // The creation time is local, so the current time is converted too; comparing it with plain
    // UTC would move the expiry by the zone offset.
    int now = ti__utc_to_local(static_cast<int>(time(nullptr)));
    debug("expired? - now time is %s\n", time_text(now).c_str());
    debug("expired? - keytime is %s\n", time_text(created).c_str());
    debug("expired? - expire time is %s\n", time_text(expiry).c_str());
    // The bound is inclusive: with an expiry of 5000, a key is still good at 4999 and expired at
    // 5000.
    bool yes = expiry != 0 && now >= expiry;
    debug(yes ? "expired - yes\n" : "expired - no\n");
    return yes;
}

// The current key's algorithm and hash of keystore host.
bool current_key(const uu_uuid *host, int *algorithm, unsigned char *hash, int *err)
{
    qse_key k{};
    // No hash is passed in because the flag selects the current key; its hash is an output, copied
    // from the record below. On failure the caller's algorithm and hash stay as they were.
    if (!qse__get_keyinfo(host, 0, nullptr, QSE_GET_CURRENT, &k, err)) return false;
    *algorithm = static_cast<int>(k.algorithm);
    std::memcpy(hash, k.hash, QSE_HASH_SIZE);
    return true;
}

// The key of an encrypted backup of host: a new one first when the host's
// transparent keys are renewed for every backup.
bool encrypting_key(const uu_uuid *host, int *algorithm, unsigned char *hash, int *err)
{
    std::string text = kd::qse::uuid_text(host);
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host, &o, err)) {
        tio__printf(7, "setup_for_bu: could not resolve host information for %s - %s\n",
                    text.c_str(), error_text(*err).c_str());
        return false;
    }
    // h points into the fetched object, so the three fields are copied out before qob__free; h
    // must not be used after that.
    const auto *h = reinterpret_cast<const qho_host *>(o);
    int count = h->rekey_count, policy_count = 0;
    uint32_t key_type = h->key_type, host_algorithm = h->algorithm;
    qob__free(o);
    // The policy is read only for a host that defers to it. A host with its own count needs no
    // policy record, and a policy that can't be read does not fail its backup.
    if (count == QSE_REKEY_SYSDEFAULT) {
        cvcf_backupencryption_record *policy = nullptr;
        int unit = 0, e = 0;
        if (!read_policy(&policy, err)) {
            tio__printf(7, "Error: could not read default backup encryption policies\n");
            return false;
        }
        // Only the count matters here, as it carries the per-backup marker; the unit is for the
        // daily run.
        qse__parse_rekey_frequency(policy->rekeyfrequency, &policy_count, &unit, &e);
    }
    // The key is created as the last operand, so it happens only when the tests before it hold,
    // and the block is entered only when creation fails. A host on the system default with a
    // per-backup policy gets a new key; a passphrase host does not, whatever its count.
    if (key_type == QSE_KEY_TRANSPARENT &&
        (count == QSE_REKEY_PERBACKUP ||
         (count == QSE_REKEY_SYSDEFAULT && policy_count == QSE_REKEY_PERBACKUP)) &&
        !qse__create_key(host, QSE_KEY_TRANSPARENT, static_cast<int>(host_algorithm), nullptr,
                         QSE_CREATE_CURRENT | QSE_CREATE_STORE, err)) {
        tio__printf(7, "setup_for_bu: could not create key for host %s - %s\n", text.c_str(),
                    error_text(*err).c_str());
        return false;
    }
    // This must come after the creation above: the new key was stored as current, so this lookup
    // hands the job that key and not the one before it.
    return current_key(host, algorithm, hash, err);
}

} // namespace

// Builds a keystore filed under the encryption uuid instead of a host's. A job run with
// QSE_STATE_TRANSIENT and the same uuid then finds the passphrase key as the current one.
int qse__create_transient_keystore_and_key(const uu_uuid *encryption, const char *passphrase,
                                           int algorithm, int flags, int *err)
{
    *err = 0;
    if (passphrase == nullptr || *passphrase == '\0') return fail(err, QSE_ERR_BAD_PARAMETER);
    if (nil(encryption)) return fail(err, QSE_ERR_BAD_ENCRYPTION_UUID);
    int create = QSE_CREATE_CURRENT | QSE_CREATE_STORE | QSE_CREATE_TRANSIENT;
    if (flags & QSE_TRANSIENT_UNSALTED) create |= QSE_CREATE_UNSALTED;
    // The keystore has to exist before a key can be stored in it; when its creation fails, &&
    // skips the key and err keeps the first cause.
    return qse__create_keystore(encryption, QSE_KEYSTORE_TRANSIENT, err) &&
           qse__create_key(encryption, QSE_KEY_PASSPHRASE, algorithm, passphrase, create, err);
}

// Decides whether a job encrypts and with which key. A return of 1 with *effective off or forced
// off means "go on without encryption"; 0 means the job could not be set up. For an encrypted job,
// algorithm and hash identify the key.
int qse__setup_for_backup_job(const uu_uuid *host, int catalog_backup, int host_policy,
                              const void *, const void *, const void *, const void *, const void *,
                              const void *, int setting, int *algorithm,
                              unsigned char hash[QSE_HASH_SIZE], int *effective, int *err)
{
    *err = 0;
    *effective = setting;
    *algorithm = 0;
    // Cleared up front so that the unencrypted paths, which return early, report algorithm 0 and a
    // zero hash.
    std::memset(hash, 0, QSE_HASH_SIZE);
    switch (setting) {
    case QSE_STATE_FORCED_OFF:
        tio__printf(6, "*********  Entire backup done without encryption.  Encryption was forced "
                       "off by operator  *********\n");
        return 1;
    // A transient job skips the catalog test, the policies and the per-backup renewal: its key was
    // made beforehand and is only looked up, with host holding the encryption uuid.
    case QSE_STATE_TRANSIENT:
        if (nil(host)) return fail(err, QSE_ERR_BAD_ENCRYPTION_UUID);
        return current_key(host, algorithm, hash, err);
    case QSE_STATE_OFF:
    case QSE_STATE_ON:
        break;
    default:
        tio__printf(7, "ERROR:  Unknown encryption type (%x) when setting up for backup job\n",
                    static_cast<unsigned>(setting));
        // An unknown setting is not a reason to write the data in the clear.
        return fail(err, QSE_ERR_BAD_PARAMETER);
    }
    bool encrypt = setting == QSE_STATE_ON;
    // The order sets the precedence: a catalog backup is unencrypted even when the setting is on,
    // then the setting counts, then the host policy, and last the policy class. With the setting
    // off and the host policy required, the job encrypts without reading the class.
    if (catalog_backup) {
        tio__printf(6, "*** Catalog backup detected; encryption turned off\n");
        encrypt = false;
    } else if (!encrypt) {
        encrypt = host_policy == QSE_POLICY_REQUIRED;
        if (!encrypt) {
            cvcf_backupencryption_record *policy = nullptr;
            // A policy that can't be read stops the job, since it might have required encryption.
            if (!read_policy(&policy, err)) {
                tio__printf(7, "Error: could not read default backup encryption policies\n");
                return 0;
            }
            int code = QSE_POLICY_ALLOWED, e = 0;
            qse__decode_idmap(QSE_IDMAP_POLICY, policy->encryption, &code, &e);
            encrypt = code == QSE_POLICY_REQUIRED;
        }
    }
    if (!encrypt) {
        *effective = QSE_STATE_OFF;
        return 1;
    }
    *effective = QSE_STATE_ON;
    // Tested only once encryption is decided, so an unencrypted job passes without a host uuid.
    if (nil(host)) return fail(err, QSE_ERR_BAD_HOST);
    return encrypting_key(host, algorithm, hash, err) ? 1 : 0;
}

int qse__migrate_keys(const uu_uuid *source, const uu_uuid *destination, int algorithm,
                      const unsigned char *hash, int create_flags, int *err)
{
    *err = 0;
    if (!cvu__is_admin_host()) {
        tio__printf(7, "Error: migrate keys attempted on a machine other than the "
                       "administrative server.\n");
        return fail(err, QSE_ERR_NOT_ADMIN_SERVER);
    }
    qse_key k{};
    qse__local_get_key(source, algorithm, hash, 0, &k, err);
    // Success is judged by *err and not by the return value, which relies on *err being cleared at
    // the top.
    if (*err != 0) {
        tio__printf(7, "Error: migrate keys could not read source key.\n");
        return 0;
    }
    debug("Migrating key from (%s) to (%s)\n", kd::qse::uuid_text(source).c_str(),
          kd::qse::uuid_text(destination).c_str());
    // The whole source record is handed over with its own type and algorithm, so no passphrase is
    // needed. The store flag is added whatever the caller's flags are, so that the key is written
    // to the destination's keystore.
    bool ok = qse__local_create_key(destination, &k, static_cast<int>(k.key_type),
                                    static_cast<int>(k.algorithm), nullptr,
                                    create_flags | QSE_CREATE_STORE, nullptr, err) != 0;
    if (!ok) tio__printf(7, "Error: migrate keys could not write destination key.\n");
    // Done whether or not the write succeeded. Unlike a memset of a variable about to go out of
    // scope, explicit_bzero is not optimized away.
    explicit_bzero(&k, sizeof k);
    return ok ? 1 : 0;
}

namespace
{

// The outcome of one rekey run. A host lands in one list at most, and a host that needed nothing
// is in none.
struct RekeyTally {
    std::vector<std::string> rekeyed, expired, failed;
    int first_error = 0;
    void error(const std::string &host, int code)
    {
        failed.push_back(host);
        // Later errors add their host but keep the code: failures with codes 5 and then 9 leave 5
        // for the caller.
        if (first_error == 0) first_error = code;
    }
};

// The two counts are always printed, even as 0, while the error notice and the host lists appear
// only when they have something to tell. Failed hosts are not named; the text points to the log
// for them.
std::string report_body(const RekeyTally &t)
{
    std::string b = "Dear reader:\n\n";
    b += std::string(kProduct) + " has performed its daily rekey operation.\n\n";
    if (!t.failed.empty())
        b += "There were errors encountered during the rekeying.  This is an unexpected\n"
             "failure and should be addressed immediately.  Please refer to the\n"
             "kdscheduled log file.\n\n";
    b += "In the process " + std::to_string(t.rekeyed.size()) + " host(s) were rekeyed and\n";
    b += std::to_string(t.expired.size()) + " host(s) had expired passphrase(s)\n\n";
    if (!t.expired.empty()) {
        b += "The following hosts have passphrase based keys that have expired\n";
        // The rule is as long as the heading above it, 64 characters here and 37 for the rekeyed
        // list; change them together.
        b += std::string(64, '-') + "\n";
        for (const std::string &h : t.expired)
            b += h + "\n";
        b += "\n\n";
        b += "Your data will continue to be backed up and encrypted with these expired\n"
             "keys.  We strongly suggest that you change the passphrase or switch to a \n"
             "transparent keytype.\n"
             "Create a new passphrase for each host listed\n"
             "or change each host to use a transparent key type.\n"
             "\n\n\n";
    }
    if (!t.rekeyed.empty()) {
        b += "The following hosts have been rekeyed\n";
        b += std::string(37, '-') + "\n";
        for (const std::string &h : t.rekeyed)
            b += h + "\n";
        b += "\n\n\n";
    }
    b += "Thank You,\n" + std::string(kProduct) + "\n";
    return b;
}

// Mails the report to the holders of the expired-key mail right; nobody
// holding it is no error.
bool send_report(const RekeyTally &t, int *err)
{
    tx_text_list *addresses = nullptr;
    if (!qtl__email_addrs_via_class(QCL_RIGHT_MAILREKEY, &addresses, err)) {
        tio__printf(7, "Error: can't list expired key email addresses - %s\n",
                    error_text(*err).c_str());
        return false;
    }
    if (addresses == nullptr) return true;
    // The list served only to learn whether anybody holds the right; the mail call selects its
    // recipients by RMA_TO_EXPIRED_KEY.
    tx__free_text_list(&addresses);
    const char *admin = nullptr;
    int e = 0;
    std::string subject = kProduct;
    // The administrator name is optional and its error goes to a local, so a failed lookup neither
    // stops the mail nor shows in err. With the name adm1 the subject is "Keldrin (adm1) rekey
    // report", without one "Keldrin rekey report".
    if (cvu__get_admin_name(&admin, &e) && admin != nullptr && *admin != '\0')
        subject += std::string(" (") + admin + ")";
    subject += " rekey report";
    std::string body = report_body(t);
    if (!rma__mail(kProduct, subject.c_str(), nullptr, nullptr, body.c_str(), RMA_TO_EXPIRED_KEY,
                   err)) {
        tio__printf(7, "Error: can't send email - %s\n", error_text(*err).c_str());
        return false;
    }
    return true;
}

// Tests one host and renews its key when it has expired.
void rekey_host(const qob_list_entry &entry, const cvcf_backupencryption_record *policy,
                RekeyTally &t)
{
    qob_object *o = nullptr;
    int err = 0;
    // Such a host is only logged: it enters no list, so it neither shows in the report nor fails
    // the run.
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &entry.uuid, &o, &err)) {
        tio__printf(6, "Warning: rekey could not read host object for host %s\n", entry.name);
        return;
    }
    const auto *h = reinterpret_cast<const qho_host *>(o);
    int count = h->rekey_count, unit = static_cast<int>(h->rekey_unit);
    int algorithm = static_cast<int>(h->algorithm);
    qob__free(o);
    kd::qse::Header header;
    if (!kd::qse::read_header(&entry.uuid, header, &err)) {
        tio__printf(7, "Rekey could not get keystore header for %s\n", entry.name);
        t.error(entry.name, err);
        return;
    }
    uint32_t key_type = header.current.key_type;
    int created = header.current.created;
    // Only the key type and creation time are needed from the header, so the current key is wiped
    // before the longer work begins.
    explicit_bzero(&header.current, sizeof header.current);
    bool needs = false;
    // The host's own interval goes first, and the policy is used only when the host has no unit
    // and defers to the default. Any other count without a unit, such as per-backup, is not
    // renewed here; encrypting_key does that. A policy frequency that does not parse leaves the
    // key alone.
    if (unit != 0) {
        needs = expired(created, count, unit);
    } else if (count == QSE_REKEY_SYSDEFAULT) {
        int c = 0, u = 0, e = 0;
        if (qse__parse_rekey_frequency(policy->rekeyfrequency, &c, &u, &e))
            needs = expired(created, c, u);
    }
    debug("Rekey test host %s %s to rekey\n", entry.name, needs ? "needs" : "does not need");
    if (!needs) return;
    if (key_type != QSE_KEY_TRANSPARENT) {
        // A passphrase is the operator's to renew.
        t.expired.push_back(entry.name);
        return;
    }
    if (qse__create_key(&entry.uuid, QSE_KEY_TRANSPARENT, algorithm, nullptr,
                        QSE_CREATE_CURRENT | QSE_CREATE_STORE, &err))
        t.rekeyed.push_back(entry.name);
    else
        t.error(entry.name, err);
}

} // namespace

// Runs over every listed host and goes on after a failure, so one bad keystore does not keep the
// others from being renewed. Only a failed host listing or policy read ends the run early, before
// any key is touched.
int qse__rekey_expired_keys(int *err)
{
    *err = 0;
    qob_object_list *hosts = nullptr;
    int e = 0;
    if (!qob__enum(QOB_TYPE_HOST, "amode kd", 0, &hosts, &e)) {
        tio__printf(7, "Error: rekey could not enum host objects\n");
        return fail(err, QSE_ERR_OBJECT_ACCESS);
    }
    cvcf_backupencryption_record *policy = nullptr;
    if (!read_policy(&policy, &e)) {
        tio__printf(7, "Error: rekey could not read default backup encryption policies\n");
        qob__free_object_list(hosts);
        return fail(err, QSE_ERR_POLICY_ACCESS);
    }
    RekeyTally t;
    // The one policy record serves all hosts. A successful listing may still be null, and entries
    // without a name are passed over.
    for (int i = 0; hosts != nullptr && i < hosts->count; ++i)
        if (hosts->entries[i].name != nullptr) rekey_host(hosts->entries[i], policy, t);
    // The tally holds its own copies of the names, so the list can go before the report is
    // written.
    qob__free_object_list(hosts);
    int mail_error = 0;
    // A run in which nothing was renewed, expired or failed sends no mail. The result is taken
    // from mail_error, which stays 0 unless sending fails.
    if (!t.rekeyed.empty() || !t.expired.empty() || !t.failed.empty()) send_report(t, &mail_error);
    // The report goes out first; then the run answers for its first error.
    int first = t.first_error != 0 ? t.first_error : mail_error;
    if (first != 0) return fail(err, first);
    return 1;
}
