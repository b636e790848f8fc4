// Routines many commands share: empty objects, object operations that a
// dry run leaves undone, stored password values, certificate names,
// reserved names, checked file calls, the process account.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

// POSIX leaves this declaration to the program; run_for_output passes it on so that the child
// inherits the environment.
extern char **environ;

namespace
{

// Bytes in one cipher block. Stored passwords use two hex digits a byte, hence 32 characters for
// each block.
constexpr size_t kBlock = 16;

bool all_hex(const char *v, size_t n)
{
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 127 can be. An empty range counts as all hex.
    for (size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
    return true;
}

} // namespace

namespace kd::cvt
{

// KDSYSTEMCTL replaces the default path; set but empty, it counts as unset.
const char *service_manager()
{
    const char *tool = std::getenv("KDSYSTEMCTL");
    return tool != nullptr && tool[0] != '\0' ? tool : "/usr/bin/systemctl";
}

// Runs args[0] directly, without a shell, and appends its standard output to out. The result is
// the exit code, 128 when the child did not exit normally, or -1 with *err set when it could not
// be started. args must not be empty, and args[0] must be a path, since posix_spawn does not
// search PATH.
int run_for_output(const std::vector<std::string> &args, std::string *out, int *err)
{
    int p[2];
    // Close-on-exec keeps both pipe ends out of the child; only the duplicate made on descriptor 1
    // below survives the exec.
    if (pipe2(p, O_CLOEXEC) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes pointers to non-const characters, so they point into this copy, which must
    // stay unchanged until the spawn is done.
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its own write end, or the read loop would wait for ever for an end of
    // file.
    close(p[1]);
    // posix_spawn returns its error code instead of setting errno, so rc is what gets reported.
    if (rc != 0) {
        close(p[0]);
        *err = ER_SYSTEM_BASE + rc;
        return -1;
    }
    char buf[512];
    ssize_t n;
    // The output is drained even when out is null, and before the wait: a child blocked on a full
    // pipe would never exit.
    while ((n = read(p[0], buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (out != nullptr) out->append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

} // namespace kd::cvt

extern "C" {

KDTOOL_API qob_object *cvt__make_shell(int type, const char *name)
{
    qob_object *o = nullptr;
    int err = 0;
    // A failure ends the whole process, so callers need no error path of their own.
    if (!qob__make_shell(type, name, &o, &err)) {
        cvt__error(err, "Internal error: can't make otype %d\n", type);
        std::exit(1);
    }
    return o;
}

KDTOOL_API int cvt__exec_object(const qob_object *object, qob_object **result, int op,
                                char *error_path, int *err)
{
    // A dry run reports success without touching the store, so a caller that asked for a result
    // must accept a null one.
    if (kd::cvt::session().flags.dryrun) {
        if (result != nullptr) *result = nullptr;
        *err = 0;
        return 1;
    }
    return qob__exec(object, result, op, error_path, err);
}

KDTOOL_API int cvt__encrypt_password(const char *value, char *out, int size)
{
    if (size <= 0) return 0;
    out[0] = '\0';
    if (value == nullptr || value[0] == '\0') return 1;
    const size_t n = std::strlen(value);
    // A value made only of hex digits, with a length that is a multiple of 32, is taken as already
    // encrypted and copied unchanged.
    if (n % 32 == 0 && all_hex(value, n)) {
        if (n + 1 > static_cast<size_t>(size)) return 0;
        std::memcpy(out, value, n + 1);
        return 1;
    }
    // Rounds up to whole blocks with at least one zero byte left over as terminator. 5 characters
    // take 16 bytes and 33 bytes of out; 16 characters take 32 bytes and 65 bytes of out.
    const size_t padded = (n / kBlock + 1) * kBlock;
    if (2 * padded + 1 > static_cast<size_t>(size)) {
        cvt__error(CVT_ERR_PATH_TOO_LONG, "Internal error: can't encrypt password\n");
        return 0;
    }
    std::vector<unsigned char> block(padded, 0);
    std::memcpy(block.data(), value, n);
    int err = 0;
    if (!qzn__e(block.data(), static_cast<int>(padded), &err)) {
        // qzn__e works in place, so after a failure the buffer may still hold the plain password
        // and is wiped.
        std::fill(block.begin(), block.end(), 0);
        cvt__error(err, "Internal error: can't encrypt password\n");
        return 0;
    }
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL ends the
    // string.
    for (size_t i = 0; i < padded; ++i)
        std::snprintf(out + 2 * i, 3, "%02X", block[i]);
    return 1;
}

// Every block is read back, so values of 16 characters and more come back
// whole.
KDTOOL_API int cvt__decrypt_password(const char *stored, char *out, int size)
{
    if (size <= 0) return 0;
    out[0] = '\0';
    if (stored == nullptr || stored[0] == '\0') return 1;
    const size_t n = std::strlen(stored);
    if (n % (2 * kBlock) != 0 || !all_hex(stored, n)) {
        cvt__error(0, "Internal error: bad encrypted password string\n");
        return 0;
    }
    std::vector<unsigned char> block(n / 2, 0);
    for (size_t i = 0; i < block.size(); ++i) {
        unsigned int b = 0;
        std::sscanf(stored + 2 * i, "%2X", &b);
        block[i] = static_cast<unsigned char>(b);
    }
    int err = 0;
    if (!qzn__d(block.data(), static_cast<int>(block.size()), &err)) {
        cvt__error(err, "Internal error: can't decrypt password\n");
        return 0;
    }
    // The zero padding marks where the password ends. The length is bounded by the buffer in case
    // no zero is found, and a result too long for out is cut to size - 1 characters.
    size_t len = strnlen(reinterpret_cast<const char *>(block.data()), block.size());
    if (len + 1 > static_cast<size_t>(size)) len = static_cast<size_t>(size) - 1;
    std::memcpy(out, block.data(), len);
    out[len] = '\0';
    std::fill(block.begin(), block.end(), 0);
    return 1;
}

KDTOOL_API int cvt__host_dist_name(const uu_uuid *host, char *out)
{
    char text[UU_STRING_SIZE];
    uu__to_string(host, text);
    std::snprintf(out, CVT_DIST_NAME_SIZE, "CN=%s,O=Tervane,C=US", text);
    return 1;
}

KDTOOL_API int cvt__check_reserved_name(const cvt_reserved_name *table, const char *name,
                                        int operation, void *object, int extra)
{
    // The table ends at an entry with a null name, and the first entry of that name decides. 1
    // means refused: either a forbidden bit matches the operation, or the entry's check says so.
    // Without a check the name is allowed.
    for (const cvt_reserved_name *r = table; r != nullptr && r->name != nullptr; ++r) {
        if (std::strcmp(r->name, name) != 0) continue;
        if (r->forbidden & operation) return 1;
        return r->check != nullptr ? r->check(name, operation, object, extra) : 0;
    }
    return 0;
}

// The account of the service daemon's unit as the service manager
// reports it; a unit without User= runs as root, and no unit means no
// account matches.
KDTOOL_API int cvt__is_service_account(void)
{
    std::string out;
    int err = 0;
    if (kd::cvt::run_for_output({kd::cvt::service_manager(), "show", "-p", "LoadState", "-p",
                                 "User", "kdserviced.service"},
                                &out, &err) != 0)
        return 0;
    std::string load, user;
    size_t at = 0;
    while (at < out.size()) {
        // The last line may lack its newline, in which case it runs to the end of the output.
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (line.rfind("LoadState=", 0) == 0) load = line.substr(10);
        if (line.rfind("User=", 0) == 0) user = line.substr(5);
        at = end + 1;
    }
    if (load != "loaded") return 0;
    if (user.empty()) user = "root";
    struct passwd pw {
    };
    struct passwd *found = nullptr;
    char buf[4096];
    // The effective user id is compared, so a process running under a changed identity is judged
    // by the account it acts as.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return 0;
    return user == found->pw_name ? 1 : 0;
}

// Linux has no Windows directory: nothing to set.
KDTOOL_API int cvt__set_system_env(void)
{
    return 0;
}

KDTOOL_API int cvt__write_file(const void *data, size_t length, FILE *file, const char *name)
{
    if (std::fwrite(data, 1, length, file) == length) return 1;
    // cvt__error may change errno, so the value is kept for the message and put back for the
    // caller. The read and seek routines below do the same.
    const int e = errno;
    cvt__error(ER_SYSTEM_BASE + e, "Error: fwrite to %s failed\n", name);
    errno = e;
    return 0;
}

KDTOOL_API int cvt__read_file(void *data, size_t length, FILE *file, const char *name)
{
    if (std::fread(data, 1, length, file) == length) return 1;
    const int e = errno;
    cvt__error(ER_SYSTEM_BASE + e, "Error: fread from %s failed\n", name);
    errno = e;
    return 0;
}

KDTOOL_API int cvt__seek_file(long offset, FILE *file, const char *name)
{
    if (std::fseek(file, offset, SEEK_SET) == 0) return 1;
    const int e = errno;
    cvt__error(ER_SYSTEM_BASE + e, "Error: fseek in %s to %d failed\n", name,
               static_cast<int>(offset));
    errno = e;
    return 0;
}

} // extern "C"
