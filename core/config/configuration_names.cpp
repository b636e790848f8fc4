/* The name builder: the path of every name kind of the administrative,
 * database, temporary and installation directories, and object-relative
 * names. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/files/file_io.h"

namespace
{

// Owner-only access. This is what dirs() uses when a kind names no other mode.
constexpr int kDirMode = 0700;
constexpr int kPublicDirMode = 0755;
// Others may list a directory of this mode but not pass through it, since reading is granted
// without search permission.
constexpr int kHostDirMode = 0744;

// The base directories.
enum Base { kAdmin, kDb, kTemp, kInstall };

// Which object a uuid-to-name kind names.
enum Object { kHostObject, kDeviceObject };

// Text that does not parse as a uuid counts as not nil, and the parse error is dropped, so the
// caller carries on with the name as given.
bool is_nil_uuid(const std::string &u)
{
    uu_uuid id{};
    int err = 0;
    return uu__from_string(&id, u.c_str(), &err) && uu__compare(&id, &uu__nil) == 0;
}

// A leaf joined into a path must stay one component below its directory.
bool safe_leaf(const std::string &leaf)
{
    // Either of these would make the path stay at its directory or climb above it.
    if (leaf == "." || leaf == "..") return false;
    // The backslash is refused as well, because rel_path reads it as a separator.
    if (leaf.find('/') != std::string::npos || leaf.find('\\') != std::string::npos) return false;
    // This refuses a drive prefix: "c:x" fails, while "cd:x" and "1:x" pass. The cast is needed
    // because isalpha is undefined for negative char values.
    return !(leaf.size() >= 2 && leaf[1] == ':' &&
             std::isalpha(static_cast<unsigned char>(leaf[0])));
}

// The path grows in place in the caller's buffer. A chain of steps joined by && starts with a base
// directory or another kind, then appends components and calls dirs() at the points where the path
// so far is a directory to be made. The first step that returns false ends the chain, so the order
// of the steps is the order of the path, and a failed build can leave a partial path behind.
class Builder
{
  public:
    Builder(char *buf, int len, bool create, int *err)
        : buf_(buf), len_(len), create_(create), err_(err)
    {
    }

    // Builds kind with name n (null for none) into the buffer.
    bool kind(int k, const char *n);

  private:
    // Borrowed from the caller and kept NUL-terminated between steps, since plus() finds the end
    // with strlen.
    char *buf_;
    int len_;
    // Not constant during a build: kind_with switches it for the length of a nested kind.
    bool create_;
    int *err_;

    // Returns false so that a step can report its error and end the && chain in one expression.
    bool fail(int code)
    {
        *err_ = code;
        return false;
    }
    // Fills the buffer from its start where the other steps append, so it has to be the first step
    // of a chain.
    bool base(Base b)
    {
        switch (b) {
        case kAdmin:
            return cvcf__local_admin_dir(buf_, len_, err_) != 0;
        case kDb:
            return cvcf__local_db_dir(buf_, len_, err_) != 0;
        case kTemp:
            return cvcf__local_tmp_dir(buf_, len_, err_) != 0;
        case kInstall:
            return cvcf__local_cv_dir(buf_, len_, err_) != 0;
        }
        return false;
    }
    // A fixed component.
    bool fixed(const char *leaf) { return fs__append_leaf(buf_, len_, leaf, err_) != 0; }
    // A component taken from the caller's name.
    bool leaf(const std::string &l)
    {
        // An empty name adds nothing, so a kind asked for without a name yields the directory that
        // holds its files.
        if (l.empty()) return true;
        if (!safe_leaf(l)) return fail(CVCF_ERR_BAD_PARAM);
        return fs__append_leaf(buf_, len_, l.c_str(), err_) != 0;
    }
    // A relative path below the directory built so far (dataset names hold
    // directories of datasets): every component a safe leaf, "\" read as
    // "/", the directories on the way made with the kind's mode.
    bool rel_path(const std::string &n)
    {
        if (n.empty()) return true;
        std::string p = n;
        for (char &c : p)
            if (c == '\\') c = '/';
        // With "a\b/c" the loop appends a, makes it, appends b, makes it, then appends c and
        // returns. The last component is the file itself and is not made as a directory.
        size_t start = 0;
        for (;;) {
            size_t slash = p.find('/', start);
            std::string comp = p.substr(start, slash == std::string::npos ? std::string::npos
                                                                          : slash - start);
            // A leading, trailing or doubled slash gives an empty component. It has to be refused
            // here, because leaf() would accept it and add nothing.
            if (comp.empty()) return fail(CVCF_ERR_BAD_PARAM);
            if (!leaf(comp)) return false;
            if (slash == std::string::npos) return true;
            if (!dirs()) return false;
            start = slash + 1;
        }
    }
    // Text appended to the last component.
    bool plus(const std::string &text)
    {
        size_t n = std::strlen(buf_);
        // The equal case fails too, because the NUL needs a byte: with len_ 10 and 6 characters in
        // the buffer, 3 more fit and 4 do not.
        if (n + text.size() >= static_cast<size_t>(len_)) return fail(CVCF_ERR_PATH_TOO_LONG);
        // The extra byte copies the terminator, which moves the end of the string for the next
        // step.
        std::memcpy(buf_ + n, text.c_str(), text.size() + 1);
        return true;
    }
    bool dirs(int mode = kDirMode)
    {
        // Without create the build is a pure name computation at this point and succeeds whether
        // or not the directory exists.
        if (!create_) return true;
        int failed = 0;
        return fs__vfy_dirs(buf_, 1, mode, &failed, err_) != 0;
    }
    // A kind below another is made at the outer kind's points (with the
    // outer kind's mode), not at its own; an always-created one is made
    // whatever the caller asked.
    bool sub(int k, const char *n) { return kind_with(false, k, n); }
    bool sub(int k, const std::string &n) { return sub(k, n.empty() ? nullptr : n.c_str()); }
    bool always(int k, const char *n) { return kind_with(true, k, n); }
    // Re-enters kind() on the same buffer with create_ replaced. The old value is put back on
    // failure as well, so the outer kind's later dirs() calls follow the caller's wish again.
    bool kind_with(bool create, int k, const char *n)
    {
        bool saved = create_;
        create_ = create;
        bool ok = kind(k, n);
        create_ = saved;
        return ok;
    }
    // kind k with X, then N below it.
    bool under(int k, const char *x, const std::string &n)
    {
        // x becomes the name within kind k and is made as a directory when creating; n is appended
        // after that and is not made.
        return sub(k, x) && dirs() && leaf(n);
    }
    // A base, a fixed directory, then N below it.
    bool base_dir(Base b, const char *dir, const std::string &n)
    {
        // The fixed directory is made before n is appended, so n may be a file that does not exist
        // yet.
        return base(b) && fixed(dir) && dirs() && leaf(n);
    }
    bool object(int base_kind, Object o, const std::string &n);
    bool job_file(const std::string &n, const char *suffix)
    {
        return base(kTemp) && leaf(job(n)) && plus(suffix);
    }
    // Turns a job name into one component. Just the first slash is replaced: "a/b" becomes "a@b",
    // but "a/b/c" becomes "a@b/c", which leaf() then refuses.
    static std::string job(const std::string &n)
    {
        std::string j = n;
        size_t slash = j.find('/');
        if (slash != std::string::npos) j[slash] = '@';
        return j;
    }
    static std::string uuid_part(const std::string &n)
    {
        // 36 is the length of a uuid in its usual text form. A shorter name yields an empty
        // string, which sub() passes on as no name; the characters are not checked here.
        return n.size() >= 36 ? n.substr(0, 36) : "";
    }
    // Gives the text behind the uuid and its separator, or an empty string when the name ends
    // there or earlier.
    static std::string leaf_part(const std::string &n)
    {
        return n.size() > CVCF_OBJ_REL_LEAF_AT ? n.substr(CVCF_OBJ_REL_LEAF_AT) : "";
    }
    // Extends the last component instead of adding one: after fixed("lastmount"), the leaf "x"
    // gives "lastmount.x" and an empty leaf leaves "lastmount".
    bool dotted(const std::string &l)
    {
        return l.empty() || (safe_leaf(l) ? plus("." + l) : fail(CVCF_ERR_BAD_PARAM));
    }
    bool report(const std::string &n, bool cut, const char *suffix);
};

// Builds base kind, "host" or "device", the object's name, then the leaf. n is a uuid in text form
// with an optional leaf behind it, and the registered callback turns the uuid into the name used
// as the directory.
bool Builder::object(int base_kind, Object o, const std::string &n)
{
    if (!sub(base_kind, nullptr) || !fixed(o == kHostObject ? "host" : "device")) return false;
    // Without a name the result is the directory of all hosts or devices, which is made when
    // creating and needs no callback.
    if (n.empty()) return dirs();
    kd::cvcf::State *s = kd::cvcf::state();
    cvcf_u2n_cb cb = o == kHostObject ? s->host_u2n : s->device_u2n;
    if (cb == nullptr) return fail(CVCF_ERR_NO_U2N_CALLBACK);
    uu_uuid id{};
    char l[CVCF_OBJECT_NAME_MAX] = "", object_name[CVCF_OBJECT_NAME_MAX] = "";
    // Limits what follows the uuid to sizeof l - 1 characters. cvcf__split_obj_rel_path copies the
    // leaf with strcpy and knows no buffer size, so this check has to come before it.
    if (n.size() > CVCF_OBJ_REL_LEAF_AT + sizeof l - 1) return fail(CVCF_ERR_PATH_TOO_LONG);
    if (!cvcf__split_obj_rel_path(n.c_str(), &id, l, err_)) return false;
    if (!cb(&id, object_name, err_)) return false;
    // The callback's name passes the same component check as a caller's name, so one holding a
    // slash fails the build.
    return leaf(object_name) && dirs() && leaf(l);
}

// With cut, the directory is named by the part before the first dash while the file keeps the
// whole name: "12-3" with "_P.IM" gives directory "12" and file "12-3_P.IM". The directory is made
// even for callers that asked for no creation.
bool Builder::report(const std::string &n, bool cut, const char *suffix)
{
    std::string dir = n;
    if (cut) {
        size_t dash = n.find('-');
        if (dash == std::string::npos) return fail(CVCF_ERR_BAD_PARAM);
        dir = n.substr(0, dash);
    }
    return always(CVCF_NK_JOB_REPORT_DIR, dir.c_str()) && leaf(job(n)) && plus(suffix);
}

// The bare numbers in the cases are kind numbers as well, so many kinds are built by re-entering
// this switch for an outer kind and adding to its path.
bool Builder::kind(int k, const char *name)
{
    std::string n = name != nullptr ? name : "";
    // Computed for every kind but meaningful just for names that begin with a uuid; the other
    // cases use the whole n.
    std::string u = uuid_part(n), l = leaf_part(n);
    switch (k) {
    case CVCF_NK_CONFIG_FILE:
        return cvcf__find_cvconfig_file(buf_, len_, err_) != 0;
    case CVCF_NK_LASTMOUNT:
        return sub(36, u) && dirs() && fixed("lastmount") && dotted(l);
    case CVCF_NK_DEVICE_DB:
        return sub(34, u) && dirs() && fixed("db");
    case CVCF_NK_DATASET:
        return sub(30, nullptr) && fixed("dataset") && dirs() && rel_path(n);
    case CVCF_NK_SCHEDULE:
        return under(30, "schedule", n);
    case CVCF_NK_SCHEDULE_CTL:
        return sub(35, nullptr) && dirs() && fixed("schedule.ctl");
    case CVCF_NK_SCHEDULER_DATASET:
        return sub(35, "dataset") && dirs() && rel_path(n);
    case CVCF_NK_ADMIN_FILE:
        return base(kAdmin) && leaf(n);
    case CVCF_NK_PATH:
        // A name as long as the buffer is refused because its NUL would not fit. The path is
        // otherwise copied as given, without component checks and without making directories.
        if (static_cast<int>(n.size()) >= len_) return fail(CVCF_ERR_PATH_TOO_LONG);
        std::memcpy(buf_, n.c_str(), n.size() + 1);
        return true;
    case CVCF_NK_SCHEDULER_LOG:
        return sub(37, nullptr) && dirs() && fixed("log");
    case CVCF_NK_FAMILY:
        return sub(30, nullptr) && fixed("family") && dirs() && leaf(n);
    case CVCF_NK_HOST_LOG:
        return object(31, kHostObject, n);
    case CVCF_NK_MOUNTDATA:
        return sub(34, u) && dirs() && fixed("mountdata");
    case CVCF_NK_RESTRICT_CTL:
        return sub(35, nullptr) && dirs() && fixed("restrict.ctl");
    case CVCF_NK_HOST_HISTORY_DIR:
        // The nil uuid is treated like a missing name, so it selects kind 41's own unnamed path.
        return sub(41, is_nil_uuid(u) ? std::string() : u) && dirs();
    case CVCF_NK_TRANSCRIPT:
        return base(kDb) && dirs(kPublicDirMode) && fixed("xcr") && dirs(kPublicDirMode) &&
               leaf(job(n));
    case CVCF_NK_JOB_FILE:
        return job_file(n, ".kdjob");
    case CVCF_NK_JOB_STATUS:
        return job_file(n, ".kdstat");
    case CVCF_NK_SUMMARY:
        return sub(30, nullptr) && fixed("summary") && dirs() && leaf(n);
    case CVCF_NK_EDCF:
        return sub(33, nullptr) && fixed("edcf") && dirs() && leaf(n);
    case CVCF_NK_POSITION:
        return sub(33, nullptr) && fixed("position") && dirs() && leaf(n);
    case CVCF_NK_STATE_TEMP:
        return under(32, "temp", n);
    case CVCF_NK_PRIVILEGE:
        return under(30, "privilege", n);
    case CVCF_NK_USER:
        return under(30, "user", n);
    case CVCF_NK_HOST:
        return under(30, "host", n);
    case CVCF_NK_DEVICE:
        return under(30, "device", n);
    case CVCF_NK_SUMMARY_LOG:
        return under(37, "summary", n);
    case CVCF_NK_HOST_ID_FILE:
        return base(kDb) && dirs(kPublicDirMode) && fixed(".hostid");
    case CVCF_NK_POLICY_CLASS:
        return under(30, "default", n);
    case CVCF_NK_CONFIG:
        return base_dir(kAdmin, "config", n);
    case CVCF_NK_LOG:
        return base_dir(kAdmin, "log", n);
    case CVCF_NK_STATE:
        return base_dir(kAdmin, "state", n);
    case CVCF_NK_HISTORY:
        return base_dir(kAdmin, "history", n);
    case CVCF_NK_DEVICE_STATE:
        return object(32, kDeviceObject, n);
    case CVCF_NK_SCHEDULER_STATE:
        return under(32, "scheduler", n);
    case CVCF_NK_DEVICE_LOG:
        return object(31, kDeviceObject, n);
    case CVCF_NK_SCHEDULER_LOG_DIR:
        return under(31, "scheduler", n);
    case CVCF_NK_LASTPOS:
        return sub(36, u) && dirs() && fixed("lastpos") && dotted(l);
    case CVCF_NK_AUTOMOUNT:
        return sub(34, u) && dirs() && fixed("automount");
    case CVCF_NK_LAST_INDEX_CLEANUP:
        return sub(42, u) && dirs() && fixed("last-index-cleanup");
    case CVCF_NK_HOST_HISTORY:
        return object(33, kHostObject, n);
    case CVCF_NK_HOST_STATE:
        return object(32, kHostObject, n);
    case CVCF_NK_BACKUP_DATES:
        return sub(42, u) && dirs(kHostDirMode) && fixed("backup-dates");
    case CVCF_NK_GENERAL_STATE:
        return under(32, "general", n);
    case CVCF_NK_FAMILY_STATE:
        return under(32, "family", n);
    case CVCF_NK_VOL_SEQUENCE:
        // Without a name the file lies under kind 44; with one, the whole name and not just its
        // uuid part goes to kind 45.
        return (n.empty() ? sub(44, nullptr) : sub(45, n)) && dirs() && fixed("vol-sequence");
    case CVCF_NK_HARDWARE_ERRORS:
        return sub(36, u) && dirs() && fixed("hardware-errors");
    case CVCF_NK_DELETIONS:
        return sub(15, u) && dirs() && fixed(".deletions") && dotted(l);
    case CVCF_NK_HOST_DESCRIPTION:
        return sub(42, u) && dirs() && fixed("description");
    case CVCF_NK_DEVICE_DESCRIPTION:
        return sub(34, u) && dirs() && fixed("description");
    case CVCF_NK_DEVICE_LOG_BY_NAME: {
        // The device is given by name here, so no callback is needed. The first blank splits it:
        // "d1 a b" gives device/d1 and the leaf "a b".
        size_t blank = n.find(' ');
        if (blank == std::string::npos) return fail(CVCF_ERR_BAD_OBJ_REL_PATH);
        return sub(31, nullptr) && fixed("device") && leaf(n.substr(0, blank)) && dirs() &&
               leaf(n.substr(blank + 1));
    }
    case CVCF_NK_LEGACY_CONFIG_FILE:
        return cvcf__find_cvconfig_v2_file(buf_, len_, err_) != 0;
    case CVCF_NK_ARCHIVES:
        return sub(44, u) && dirs() && fixed("archives");
    case CVCF_NK_VOLUMES:
        return sub(44, u) && dirs() && fixed("volumes");
    case CVCF_NK_WORKLIST:
        return sub(35, u) && dirs() && fixed("worklist");
    case CVCF_NK_CLASS:
        return under(30, "class", n);
    case CVCF_NK_WEB_DIR:
        return base(kInstall) && fixed("apache");
    case CVCF_NK_JOB:
        return under(35, "job", n);
    case CVCF_NK_BDF:
        return job_file(n, ".kdbdf");
    case CVCF_NK_RDF:
        return job_file(n, ".kdrdf");
    case CVCF_NK_INDEX_LOG_DIR:
        return under(31, "index", n);
    case CVCF_NK_INDEX_LOG:
        return sub(62, nullptr) && dirs() && fixed("log");
    case CVCF_NK_RESTART:
        if (!sub(32, nullptr) || !fixed("restart")) return false;
        // Without a name the restart directory itself is the result and is made when creating.
        if (n.empty()) return dirs();
        return leaf(u) && dirs() && leaf(l);
    case CVCF_NK_VDB:
        return sub(34, u) && dirs() && fixed("vdb");
    case CVCF_NK_QMT_PIECE:
        return sub(44, u) && dirs() && fixed("qmtpiece");
    case CVCF_NK_STORAGE_SELECTOR:
        return under(30, "ssel", n);
    case CVCF_NK_USER_STATE:
        return under(32, "user", n);
    case CVCF_NK_WALLET_DIR:
        return base(kDb) && dirs(kPublicDirMode) && fixed("wallet") && dirs(kPublicDirMode) &&
               leaf(n);
    case CVCF_NK_HOST_CERT_REQ:
        return sub(42, u) && dirs(kHostDirMode) && fixed("certreq.txt");
    case CVCF_NK_HOST_CERT:
        return sub(42, u) && dirs(kHostDirMode) && fixed("certificate.txt");
    case CVCF_NK_HOST_CERT_CHAIN:
        return sub(42, u) && dirs(kHostDirMode) && fixed("cert-chain.txt");
    case CVCF_NK_WALLET_CERT_REQ:
        // This and the other files under kind 69 have no dirs() step, so asking for creation does
        // not make their directory.
        return sub(69, nullptr) && fixed("certreq.txt");
    case CVCF_NK_WALLET_CERT:
        return sub(69, nullptr) && fixed("certificate.txt");
    case CVCF_NK_WALLET_CA_CERT:
        return sub(69, nullptr) && fixed("certificate_ca.txt");
    case CVCF_NK_WALLET_CERT_CHAIN:
        return sub(69, nullptr) && fixed("cert-chain.txt");
    case CVCF_NK_SECURITY:
        return base_dir(kAdmin, "security", n);
    case CVCF_NK_ADMIN_CRL:
        // Kind 77 is built with creation on whatever the caller asked; the dirs() after it follows
        // the caller's flag again.
        return always(77, nullptr) && dirs() && fixed("crl.txt");
    case CVCF_NK_WALLET_CRL:
        return sub(69, nullptr) && fixed("crl.txt");
    case CVCF_NK_ENCRYPTION_WALLET:
        return always(93, nullptr) && dirs() && fixed("wallet") && dirs() && leaf(n);
    case CVCF_NK_LOCATION:
        return under(30, "location", n);
    case CVCF_NK_ROTATION:
        return under(30, "rotation", n);
    case CVCF_NK_REPORT_DIR:
        return base(kDb) && dirs(kPublicDirMode) && fixed("report") && dirs(kPublicDirMode);
    case CVCF_NK_JOB_REPORT_DIR:
        // Kind 83 is built with creation on, but the job's own directory is made just when this
        // kind itself is built with creation, as report() does.
        return always(83, nullptr) && leaf(job(n)) && dirs(kPublicDirMode);
    case CVCF_NK_PICK_REPORT:
        return report(n, false, "-pick.xml");
    case CVCF_NK_DIST_REPORT:
        return report(n, false, "-dist.xml");
    case CVCF_NK_PICK_IMAGE:
        return report(n, true, "_P.IM");
    case CVCF_NK_DIST_IMAGE:
        return report(n, true, "_D.IM");
    case CVCF_NK_ENCRYPTION:
        return base_dir(kAdmin, "encryption", n);
    case CVCF_NK_KEYS:
        return always(93, "keys") && dirs() && leaf(n);
    case CVCF_NK_DRIVES_TO_UNLOAD:
        return sub(34, nullptr) && dirs() && fixed("drives-to-unload");
    case CVCF_NK_DUPLICATION:
        return under(30, "duplication", n);
    case CVCF_NK_LIB_DIR:
        return base(kInstall) && fixed("lib");
    case CVCF_NK_GEOM:
        return sub(34, u) && dirs() && fixed("geom");
    default:
        return fail(CVCF_ERR_UNSUPPORTED_KIND);
    }
}

} // namespace

// Returns 1 with the path in buf, or 0 with *err set. On failure buf may hold the part built so
// far, so it must not be used as a path.
int cvcf__build_name(int kind, const char *name, char *buf, int buf_len, int create, int *err)
{
    *err = 0;
    // Tested before the build starts because object() reads the callbacks from the state without a
    // check of its own.
    if (kd::cvcf::state() == nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_REGISTERED);
    if (buf_len > 0) buf[0] = '\0';
    Builder b(buf, buf_len, create != CVCF_NO_CREATE, err);
    return b.kind(kind, name) ? 1 : 0;
}

// The inverse of cvcf__split_obj_rel_path. buf has no length parameter: it must hold
// CVCF_OBJ_REL_LEAF_AT bytes plus the leaf and its NUL.
void cvcf__make_obj_rel_path(const uu_uuid *uuid, const char *leaf, char *buf)
{
    uu__to_string(uuid, buf);
    if (leaf != nullptr) {
        buf[UU_STRING_LEN] = ' ';
        std::strcpy(buf + CVCF_OBJ_REL_LEAF_AT, leaf);
    }
}

// A non-null leaf buffer must be large enough for everything after CVCF_OBJ_REL_LEAF_AT; the
// caller has to check that first. A name that is just a uuid gives an empty leaf.
int cvcf__split_obj_rel_path(const char *name, uu_uuid *uuid, char *leaf, int *err)
{
    *err = 0;
    if (name == nullptr || std::strlen(name) < UU_STRING_LEN)
        return kd::cvcf::fail(err, CVCF_ERR_BAD_OBJ_REL_PATH);
    char text[UU_STRING_SIZE];
    // The uuid is copied out so that it ends in a NUL, since in name it may be followed by the
    // separator and the leaf.
    std::memcpy(text, name, UU_STRING_LEN);
    text[UU_STRING_LEN] = '\0';
    if (!uu__from_string(uuid, text, err)) return 0;
    if (leaf != nullptr)
        std::strcpy(leaf,
                    std::strlen(name) > CVCF_OBJ_REL_LEAF_AT ? name + CVCF_OBJ_REL_LEAF_AT : "");
    return 1;
}

// Both callbacks are replaced together. Passing null for one makes named objects of that sort fail
// with CVCF_ERR_NO_U2N_CALLBACK.
void cvcf__set_u2n_cb(cvcf_u2n_cb host, cvcf_u2n_cb device)
{
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return;
    s->host_u2n = host;
    s->device_u2n = device;
}
