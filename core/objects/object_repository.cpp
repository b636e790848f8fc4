/* The repository's local side: type directories, opening, reading and
 * writing object files, moving an object's files and walking a directory. */
#include "core/objects/object_repository.h"
#include "core/objects/internal/object_repository_internal.h"
#include "core/objects/object_store.h"

#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"
#include "platform/internal/module_init.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// Maps an object to a file and works on that file. A type number selects a row of kTypes, which
// gives the directory kind and says whether the leaf is the object's name or its uuid text;
// cvcf__build_name then turns kind and leaf into a path. Opening, replacing, renaming and listing
// go through that mapping, while reading and writing work on a FILE that qor__local_open handed
// out. Hosts and devices differ: they own entries in several directories, so their deletion and
// renaming go through move_own_files.
const er_table_row qor_error_table[] = {QOR_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct QorState {
};
using QorModule = kd::Module<QorState, TLS_CONSUMER_QOR, QOR_VERSION>;

struct TypeRow {
    const char *name;
    int kind; // 0: no directory
    // True when the file is called after the object's name, false when it is called after its
    // uuid.
    bool name_keyed;
};

// Indexed by the object type number, so the order of rows is fixed and a new type goes at its own
// number. Type 11 has a directory but no text name, and types 3 and 4 share one directory kind.
const TypeRow kTypes[] = {
    {"(null)", 0, false},
    {"edcf", CVCF_NK_EDCF, false},
    {"position", CVCF_NK_POSITION, false},
    {"tempdf", CVCF_NK_STATE_TEMP, false},
    {"brlog", CVCF_NK_STATE_TEMP, false},
    {"privilege", CVCF_NK_PRIVILEGE, true},
    {"user", CVCF_NK_USER, true},
    {"host", CVCF_NK_HOST, true},
    {"device", CVCF_NK_DEVICE, true},
    {"default", CVCF_NK_POLICY_CLASS, true},
    {"class", CVCF_NK_CLASS, true},
    {nullptr, CVCF_NK_STORAGE_SELECTOR, true},
    {"location", CVCF_NK_LOCATION, true},
    {"rotation", CVCF_NK_ROTATION, true},
    {"duplication", CVCF_NK_DUPLICATION, true},
    {"family", CVCF_NK_FAMILY, true},
    {"schedule", CVCF_NK_SCHEDULE, true},
    {"summary", CVCF_NK_SUMMARY, true},
};
constexpr int kTypeCount = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);

// Directories that hold a host's or a device's own entries, the object
// directory first.
const int kHostDirs[] = {CVCF_NK_HOST, CVCF_NK_HOST_LOG, CVCF_NK_HOST_HISTORY, CVCF_NK_HOST_STATE};
// move_own_files holds the lengths of these two lists as 4 and 3; a directory added here needs its
// count changed there.
const int kDeviceDirs[] = {CVCF_NK_DEVICE, CVCF_NK_DEVICE_STATE, CVCF_NK_DEVICE_LOG};

using kd::qor::binary_type;
using kd::qor::fail;
using kd::qor::sys_fail;

// The output is optional: a null buffer or a size of 0 is skipped. A path too long for the buffer
// is cut and still terminated.
void copy_path(char *out, int size, const char *path)
{
    if (out != nullptr && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", path);
}

// The file's leaf: the checked name, or the uuid text of a data object.
int leaf_of(int type, bool name_keyed, const uu_uuid *uuid, const char *name, int skip_check,
            char *leaf, int *err)
{
    if (!name_keyed) {
        if (uuid == nullptr || uu__compare(uuid, &uu__nil) == 0) return fail(err, QOR_ERR_NIL_UUID);
        uu__to_string(uuid, leaf);
        return 1;
    }
    // QOR_SKIP_NAME_CHECK waives the character rules only; the tests for an empty name and for
    // length below still apply.
    if (skip_check != QOR_SKIP_NAME_CHECK && !qor__check_file_name(name, err)) return 0;
    if (name == nullptr || *name == '\0') return fail(err, QOR_ERR_NIL_NAME);
    // Equality is refused as well, because the strcpy needs one more byte for the terminator.
    if (std::strlen(name) >= QOR_PATH_MAX) return fail(err, QOR_ERR_PATH_TOO_LONG);
    std::strcpy(leaf, name);
    (void)type;
    return 1;
}

// Entries of one directory: (entry name, full path) of the visible ones.
struct DirList {
    std::vector<std::pair<std::string, std::string>> entries;
};

int collect_entry(const char *directory, struct dirent *entry, void *arg, int *err)
{
    *err = 0;
    // Passes over the directory's own "." and ".." along with hidden files.
    if (entry->d_name[0] == '.') return 1;
    static_cast<DirList *>(arg)->entries.emplace_back(entry->d_name, std::string(directory) + "/" +
                                                                         entry->d_name);
    return 1;
}

// Per-object move of a host's or device's entries (new_name null: remove
// them).
int move_own_files(int type, const char *old_name, const char *new_name, int move,
                   char *error_path, int *err)
{
    const int *kinds = type == QOB_TYPE_HOST ? kHostDirs : kDeviceDirs;
    int nkinds = type == QOB_TYPE_HOST ? 4 : 3;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> removals;
    // First pass: looks through all the directories and only collects, so that a conflict in the
    // last one is found before anything in the first has changed.
    for (int i = 0; i < nkinds; i++) {
        char dir[QOR_PATH_MAX];
        if (!cvcf__build_name(kinds[i], "", dir, sizeof dir, CVCF_NO_CREATE, err)) return 0;
        struct stat st;
        // A directory that does not exist holds nothing to move and is passed over.
        if (cs__stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        DirList list;
        if (!fs__enumdir(dir, collect_entry, &list, err)) {
            copy_path(error_path, QOR_PATH_MAX, dir);
            return 0;
        }
        for (const auto &[leaf, path] : list.entries) {
            if (new_name != nullptr && leaf == new_name) {
                copy_path(error_path, QOR_PATH_MAX, path.c_str());
                return fail(err, ER_SYSTEM_BASE + EEXIST);
            }
            if (leaf != old_name) continue;
            if (new_name == nullptr) {
                removals.push_back(path);
                continue;
            }
            std::string to = std::string(dir) + "/" + new_name;
            if (to.size() > QOR_PATH_MAX) {
                copy_path(error_path, QOR_PATH_MAX, path.c_str());
                return fail(err, QOR_ERR_PATH_TOO_LONG);
            }
            // The list leaves out dot entries, so a hidden target gets past the comparison above
            // and is caught here. lstat also sees a symbolic link whose target is gone. Only
            // ENOENT lets the rename go ahead.
            if (cs__lstat(to.c_str(), &st) == 0 || errno != ENOENT) {
                copy_path(error_path, QOR_PATH_MAX, to.c_str());
                return fail(err, ER_SYSTEM_BASE + (errno == 0 || errno == ENOENT ? EEXIST : errno));
            }
            pairs.emplace_back(path, to);
        }
    }
    // Any other move value makes this a trial: conflicts have been reported, and nothing is
    // renamed or removed.
    if (move != QOR_MOVE) return 1;
    if (new_name == nullptr) {
        // Stops at the first tree that cannot be deleted; those removed before it stay removed.
        for (const std::string &path : removals)
            if (!fs__delete_tree(path.c_str(), 0, 0, nullptr, err)) {
                copy_path(error_path, QOR_PATH_MAX, path.c_str());
                // The tree walk reports a plain errno.
                if (*err > 0 && *err < ER_SYSTEM_BASE) *err += ER_SYSTEM_BASE;
                return 0;
            }
        return 1;
    }
    for (size_t i = 0; i < pairs.size(); i++) {
        if (cs__rename(pairs[i].first.c_str(), pairs[i].second.c_str()) == 0) continue;
        // The code is taken from errno at once, before the copying and printing below can change
        // it.
        int code = ER_SYSTEM_BASE + errno;
        copy_path(error_path, QOR_PATH_MAX, pairs[i].first.c_str());
        cverrornt("Error: can't rename %s to %s -\n", pairs[i].first.c_str(),
                  pairs[i].second.c_str());
        cverrornt("       %s\n", er__get_error(code));
        if (i > 0)
            cverrornt("       reverting %d renamed fs object%s\n", static_cast<int>(i),
                      i == 1 ? "" : "s");
        // Undoes the renames already made. If the third of three pairs fails, i is 2 and pairs 0
        // and 1 are renamed back. A failed revert is only printed; the caller gets the code of the
        // rename that failed first.
        for (size_t j = 0; j < i; j++) {
            if (cs__rename(pairs[j].second.c_str(), pairs[j].first.c_str()) == 0) continue;
            int revert = ER_SYSTEM_BASE + errno;
            cverrornt("Error: can't revert %s name to %s -\n", pairs[j].second.c_str(),
                      pairs[j].first.c_str());
            cverrornt("       %s\n", er__get_error(revert));
        }
        return fail(err, code);
    }
    return 1;
}

} // namespace

bool kd::qor::binary_type(int type)
{
    // Besides the stdio mode, this decides how data is handled: qor__local_read returns plain byte
    // blocks for these types and whole lines for the others, and qor__local_write rewinds after a
    // short write only for these.
    return (type >= QOB_TYPE_EDCF && type <= QOB_TYPE_TEMPDF) || type == QOB_TYPE_TEMPORARY;
}

bool kd::qor::type_kind(int type, int *kind, bool *name_keyed)
{
    // Row 0 is a placeholder without a directory, so type 0 is refused like a number past the end.
    // The outputs are then left unset and the caller supplies the error code.
    if (type < 1 || type >= kTypeCount) return false;
    *kind = kTypes[type].kind;
    *name_keyed = kTypes[type].name_keyed;
    return true;
}

int kd::qor::replace_file(int type, const uu_uuid *uuid, const char *name, int skip_check,
                          const std::string &content, int *err)
{
    *err = 0;
    int kind = 0;
    bool name_keyed = false;
    if (!type_kind(type, &kind, &name_keyed)) return fail(err, QOR_ERR_BAD_TYPE);
    char leaf[QOR_PATH_MAX];
    if (!leaf_of(type, name_keyed, uuid, name, skip_check, leaf, err)) return 0;
    char path[QOR_PATH_MAX];
    // Makes the type's directory; the file itself is written beside it and
    // renamed over, so a crash leaves the old file or the new one.
    if (!cvcf__build_name(kind, leaf, path, sizeof path, CVCF_CREATE, err)) return 0;
    // Mode 0600 is used for every type here, whereas qor__local_open creates uuid-keyed files with
    // 0644.
    return kd::cvcf::write_local_file(kind, leaf, content.data(), static_cast<int>(content.size()),
                                      0600, 0600, err);
}

int qor__init(void)
{
    return QorModule::init([](QorState &) {
        mm__init();
        er__init();
        tx__init();
        uu__init();
        fs__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        qsd__init();
        er__register("DV.qor", "KD object repository mgr", qor_error_table);
    });
}

void qor__term(void)
{
    QorModule::term([](QorState &) {
        // Exact reverse of the init order, so each module is termed before the ones inited ahead
        // of it.
        qsd__term();
        cvu__term();
        cvd__term();
        cvcf__term();
        fs__term();
        uu__term();
        tx__term();
        er__term();
        mm__term();
    });
}

char *qor__otype_to_text(int type, char *buf)
{
    // The caller's buffer must hold the longest result. Type 11 gives "unknown (0xB)"; type -1
    // gives "unknown (0xFFFFFFFF)", which takes 21 bytes with its terminator.
    if (type >= 0 && type < kTypeCount && kTypes[type].name != nullptr)
        std::strcpy(buf, kTypes[type].name);
    else
        std::sprintf(buf, "unknown (0x%X)", static_cast<unsigned>(type));
    return buf;
}

int qor__check_file_name(const char *name, int *err)
{
    *err = 0;
    if (name == nullptr || *name == '\0') return fail(err, QOR_ERR_NIL_NAME);
    // The directory walks pass over names with a leading dot, so an object named that way would
    // not be listed.
    if (*name == '.') return fail(err, QOR_ERR_BAD_NAME);
    // Accepts printable ASCII without the space: 0x20 and every byte of a non-ASCII UTF-8
    // character fall outside the range. Refusing the slash keeps the name a single path component.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++)
        if (*p < 0x21 || *p > 0x7E || *p == '/' || *p == '\\') return fail(err, QOR_ERR_BAD_NAME);
    return 1;
}

int qor__local_open(int type, const uu_uuid *uuid, const char *name, int mode, int skip_check,
                    FILE **file, char *path, int path_size, int *err)
{
    *err = 0;
    // Cleared first, so the caller finds null after a failure and after the delete and exists
    // modes, which open nothing.
    if (file != nullptr) *file = nullptr;
    int kind = 0;
    bool name_keyed = false;
    if (!kd::qor::type_kind(type, &kind, &name_keyed)) return fail(err, QOR_ERR_BAD_TYPE);
    // With other values refused here, the default branch of the switch below can only mean
    // QOR_MODE_WRITE.
    if (mode != QOR_MODE_CREATE && mode != QOR_MODE_READ && mode != QOR_MODE_DELETE &&
        mode != QOR_MODE_EXISTS && mode != QOR_MODE_WRITE)
        return fail(err, QOR_ERR_BAD_MODE);
    char leaf[QOR_PATH_MAX];
    if (!leaf_of(type, name_keyed, uuid, name, skip_check, leaf, err)) return 0;
    bool creating = mode == QOR_MODE_CREATE || mode == QOR_MODE_WRITE;
    char buf[QOR_PATH_MAX];
    if (!cvcf__build_name(kind, leaf, buf, sizeof buf, creating ? CVCF_CREATE : CVCF_NO_CREATE,
                          err))
        return 0;
    // Handed out before the file is touched, so the caller can name the path in a message when a
    // later step fails.
    copy_path(path, path_size, buf);
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing; O_NOFOLLOW then makes
    // opening it fail.
    bool exists = cs__lstat(buf, &st) == 0;
    if (!exists && errno != ENOENT) return sys_fail(err);
    // Users and hosts hold password forms: name-keyed files are the owner's.
    mode_t perm = name_keyed ? 0600 : 0644;
    const bool binary = binary_type(type);
    int fd = -1;
    const char *fmode = nullptr;
    switch (mode) {
    case QOR_MODE_CREATE:
        if (exists) return fail(err, QOR_ERR_EXISTS);
        // O_EXCL covers the time since the lstat: a file made by another process meanwhile causes
        // a failure and is not opened or overwritten.
        fd = cs__open(buf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
        fmode = binary ? "w+b" : "w+";
        break;
    case QOR_MODE_READ:
        if (!exists) return fail(err, QOR_ERR_NOT_FOUND);
        fd = cs__open(buf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        fmode = binary ? "rb" : "r";
        break;
    case QOR_MODE_DELETE:
        if (!exists) return fail(err, QOR_ERR_NOT_FOUND);
        // Deleting a host or device also removes its entries in the log and state directories, and
        // a host's history. With QOR_SKIP_NAME_CHECK only the object file itself is unlinked.
        if ((type == QOB_TYPE_HOST || type == QOB_TYPE_DEVICE) &&
            skip_check != QOR_SKIP_NAME_CHECK) {
            char at[QOR_PATH_MAX] = "";
            if (!move_own_files(type, leaf, nullptr, QOR_MOVE, at, err)) {
                copy_path(path, path_size, at);
                return 0;
            }
            return 1;
        }
        if (cs__unlink(buf) != 0) return sys_fail(err);
        return 1;
    case QOR_MODE_EXISTS:
        return exists ? 1 : fail(err, QOR_ERR_NOT_FOUND);
    default: // QOR_MODE_WRITE
        // The old content is gone as soon as this succeeds; kd::qor::replace_file is the way to
        // keep it until the new content is complete.
        fd = cs__open(buf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
        fmode = binary ? "wb" : "w";
        break;
    }
    if (fd < 0) return sys_fail(err);
    FILE *f = fdopen(fd, fmode);
    if (f == nullptr) {
        // errno is saved before close can change it. The descriptor is closed by hand because no
        // stream took it over.
        int code = ER_SYSTEM_BASE + errno;
        close(fd);
        return fail(err, code);
    }
    // A caller that passes no file pointer gets the effect of the open alone, for example an empty
    // file in create mode.
    if (file != nullptr)
        *file = f;
    else
        std::fclose(f);
    return 1;
}

int qor__local_write(int type, FILE *file, const void *data, int length, int *err)
{
    *err = 0;
    if (length <= 0) return 1;
    long start = std::ftell(file);
    size_t n = std::fwrite(data, 1, static_cast<size_t>(length), file);
    if (n == static_cast<size_t>(length)) return 1;
    int code = errno != 0 ? ER_SYSTEM_BASE + errno : QOR_ERR_SHORT_WRITE;
    // Puts the position back to where this block began, so a retry overwrites the partial data.
    // Without a known start there is nothing to go back to.
    if (binary_type(type) && start >= 0) std::fseek(file, start, SEEK_SET);
    return fail(err, code);
}

int qor__local_read(int type, FILE *file, void *buf, int space, int *count, int *eof, int *err)
{
    *err = 0;
    *count = 0;
    *eof = 0;
    char *out = static_cast<char *>(buf);
    if (binary_type(type)) {
        size_t n = std::fread(out, 1, static_cast<size_t>(space), file);
        *count = static_cast<int>(n);
        // A short count is still a success. A 100-byte file read with space 100 gives count 100
        // and eof 0; the next call gives count 0 and eof 1.
        if (n < static_cast<size_t>(space)) {
            if (std::ferror(file)) return fail(err, errno != 0 ? ER_SYSTEM_BASE + errno
                                                               : QOR_ERR_SHORT_READ);
            *eof = 1;
        }
        return 1;
    }
    char line[QOR_LINE_BUFFER];
    for (;;) {
        // Remembered before each line so the stream can return here if the line does not fit. With
        // space 10 and lines of 5, 4 and 5 bytes, the call returns 9 bytes and seeks back to
        // offset 9 for the third.
        long at = std::ftell(file);
        if (std::fgets(line, sizeof line, file) == nullptr) {
            if (std::ferror(file)) return fail(err, errno != 0 ? ER_SYSTEM_BASE + errno
                                                               : QOR_ERR_SHORT_READ);
            *eof = 1;
            return 1;
        }
        int n = static_cast<int>(std::strlen(line));
        // The bytes are joined without a terminator, so *count is the only measure of the result.
        // A line longer than the buffer arrives from fgets in pieces, and each piece is treated as
        // a line.
        if (*count + n <= space) {
            std::memcpy(out + *count, line, static_cast<size_t>(n));
            *count += n;
            continue;
        }
        // The line waits for the next call, unless nothing was read yet: a
        // space smaller than a line then takes the line in pieces.
        long back = at;
        // With space 3 and the line "abcdef", this call returns "abc" and the next one starts at
        // "def".
        if (*count == 0) {
            std::memcpy(out, line, static_cast<size_t>(space));
            *count = space;
            back = at + space;
        }
        // Giving a line back needs a seekable stream; where ftell failed, the call fails too,
        // since the line already read would be lost.
        if (at < 0 || std::fseek(file, back, SEEK_SET) != 0)
            return fail(err, errno != 0 ? ER_SYSTEM_BASE + errno : QOR_ERR_SEEK);
        return 1;
    }
}

int qor__local_rename(int type, const char *old_name, const char *new_name, int move,
                      char *error_path, int *err)
{
    *err = 0;
    if (new_name == nullptr || *new_name == '\0') return fail(err, QOR_ERR_NIL_NAME);
    // These report full paths in error_path, while the conflicts found below report the bare name.
    if (type == QOB_TYPE_HOST || type == QOB_TYPE_DEVICE)
        return move_own_files(type, old_name, new_name, move, error_path, err);
    int kind = 0;
    bool name_keyed = false;
    if (!kd::qor::type_kind(type, &kind, &name_keyed)) return fail(err, QOR_ERR_BAD_TYPE);
    // A uuid-keyed file does not carry the object's name, so a rename leaves it alone and
    // succeeds.
    if (!name_keyed) return 1;
    for (const char *n : {old_name, new_name})
        if (!qor__check_file_name(n, err)) {
            copy_path(error_path, QOR_PATH_MAX, n != nullptr ? n : "");
            return 0;
        }
    char from[QOR_PATH_MAX], to[QOR_PATH_MAX];
    if (!cvcf__build_name(kind, old_name, from, sizeof from, CVCF_NO_CREATE, err) ||
        !cvcf__build_name(kind, new_name, to, sizeof to, CVCF_NO_CREATE, err))
        return 0;
    struct stat st;
    // Only a regular file counts as the object; a directory or a symbolic link under that name is
    // reported as not found.
    if (cs__lstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {
        copy_path(error_path, QOR_PATH_MAX, old_name);
        return fail(err, QOR_ERR_NOT_FOUND);
    }
    // rename would silently replace an existing file, so a target of any kind is refused first.
    if (cs__lstat(to, &st) == 0) {
        copy_path(error_path, QOR_PATH_MAX, new_name);
        return fail(err, QOR_ERR_EXISTS);
    }
    if (move != QOR_MOVE) return 1;
    if (cs__rename(from, to) != 0) return sys_fail(err);
    return 1;
}

namespace
{

// Carries the caller's callback and its data through the directory walk, together with what is
// needed to interpret a leaf. It lives on the stack of qor__local_enum_dir.
struct EnumCall {
    int type;
    bool name_keyed;
    qor_dir_cb callback;
    void *data;
};

int qor__dir_cb_int(const char *, struct dirent *entry, void *arg, int *err)
{
    *err = 0;
    auto *call = static_cast<EnumCall *>(arg);
    const char *leaf = entry->d_name;
    size_t len = std::strlen(leaf);
    // Passes over files that are not objects: hidden ones, editor and .bak copies, and the
    // temporaries of an update in progress.
    if (leaf[0] == '.' || leaf[len - 1] == '~' ||
        (len > 4 && std::strcmp(leaf + len - 4, ".bak") == 0) || kd::cvcf::is_update_temp(leaf))
        return 1;
    if (call->name_keyed) return call->callback(call->data, call->type, leaf, nullptr, err);
    uu_uuid uuid;
    int uerr = 0;
    // In a uuid-keyed directory any leaf that is not exactly a uuid text is skipped without an
    // error; the parse reports into uerr so that *err stays 0.
    if (len != UU_STRING_LEN || !uu__from_string(&uuid, leaf, &uerr)) return 1;
    return call->callback(call->data, call->type, leaf, &uuid, err);
}

} // namespace

int qor__local_enum_dir(int type, qor_dir_cb callback, void *data, int *err)
{
    *err = 0;
    EnumCall call{type, false, callback, data};
    int kind = 0;
    if (!kd::qor::type_kind(type, &kind, &call.name_keyed)) return fail(err, QOR_ERR_BAD_TYPE);
    char dir[QOR_PATH_MAX];
    if (!cvcf__build_name(kind, "", dir, sizeof dir, CVCF_NO_CREATE, err)) return 0;
    struct stat st;
    // A directory that does not exist yet means no objects of this type: success without a single
    // callback.
    if (cs__stat(dir, &st) != 0) return errno == ENOENT ? 1 : sys_fail(err);
    return fs__enumdir(dir, qor__dir_cb_int, &call, err);
}
