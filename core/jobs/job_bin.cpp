/* The job bin file. */
#include "core/jobs/job_bin.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/jobs/internal/job_manager_internal.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

namespace
{

const er_table_row dvx_error_table[] = {DVX_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct DvxState {
};
using DvxModule = kd::Module<DvxState, TLS_CONSUMER_DVX, DVX_VERSION>;

constexpr char kBufTag[] = "DVdvx/job buf";

int sys_error()
{
    return ER_SYSTEM_BASE + errno;
}

// Only an id that decodes names a file: anything else could lead the name
// out of the temp directory.
bool path_of(const char *id, int create, char *path, int size, int *err)
{
    int user = 0, seq[3];
    if (!rj__decode_jobid(id, &user, seq, err)) return false;
    return cvcf__build_name(CVCF_NK_JOB_FILE, id, path, size, create, err) != 0;
}

bool write_all(int fd, const void *bytes, size_t n, int *err)
{
    const char *p = static_cast<const char *>(bytes);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *err = w < 0 ? sys_error() : DVX_ERR_SHORT_READ;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads n bytes; a file that ends early gives DVX_ERR_SHORT_READ.
bool read_all(int fd, void *bytes, size_t n, int *err)
{
    char *p = static_cast<char *>(bytes);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            *err = r < 0 ? sys_error() : DVX_ERR_SHORT_READ;
            return false;
        }
        p += r;
        n -= (size_t)r;
    }
    return true;
}

} // namespace

int dvx__init(void)
{
    return DvxModule::init([](DvxState &) {
        mm__init();
        er__init();
        cvcf__init();
        rj__init();
        er__register("dvx", "kdexec", dvx_error_table);
    });
}

void dvx__term(void)
{
    DvxModule::term([](DvxState &) {
        rj__term();
        cvcf__term();
        er__term();
        mm__term();
    });
}

int dvx__write_job_bin(const rj_job *job, char *path, int path_size, int *err)
{
    *err = 0;
    if (!path_of(job->id, CVCF_CREATE, path, path_size, err)) return 0;
    // Written beside the file under a "#" name and renamed over it: a worker
    // that dies while it rewrites the file, or a power cut, leaves the old
    // file or the new one for the service daemon to read back.
    std::string target = path;
    size_t slash = target.rfind('/');
    std::string temp = target.substr(0, slash + 1) + "#" + target.substr(slash + 1);
    // The wire form carries the key hash and key bytes: the file is the
    // owner's alone, and a link planted under its name is not followed.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = sys_error();
        return 0;
    }
    unsigned char *wire = nullptr;
    int length = 0;
    bool ok = fchmod(fd, 0600) == 0 || (*err = sys_error(), false);
    ok = ok && rj__hton_job(job, &wire, &length, -1, -1, err);
    if (ok) {
        uint32_t word = (uint32_t)length; // the machine's own byte order
        ok = write_all(fd, &word, sizeof word, err) && write_all(fd, wire, (size_t)length, err);
    }
    if (wire != nullptr) mm__free("DVrj/job msg data", wire);
    ok = ok && kd::rj::replace_synced(fd, temp, target, err);
    close(fd);
    if (!ok) unlink(temp.c_str());
    return ok;
}

int dvx__read_job_bin(const char *id, int remove, rj_job **job, int *err)
{
    *err = 0;
    *job = nullptr;
    char path[CVCF_PATH_MAX];
    if (!path_of(id, CVCF_NO_CREATE, path, sizeof path, err)) return 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *err = sys_error();
        return 0;
    }
    unsigned char *buf = nullptr;
    uint32_t word = 0;
    struct stat st {
    };
    bool ok = read_all(fd, &word, sizeof word, err);
    if (ok && fstat(fd, &st) != 0) {
        *err = sys_error();
        ok = false;
    }
    // The length is checked against the file before anything is allocated.
    if (ok && (uint64_t)word + sizeof word > (uint64_t)st.st_size) {
        *err = DVX_ERR_SHORT_READ;
        ok = false;
    }
    if (ok && word > 0x7fffffff) {
        *err = DVX_ERR_NO_MEMORY;
        ok = false;
    }
    if (ok) {
        buf = static_cast<unsigned char *>(mm__malloc(kBufTag, word > 0 ? (int)word : 1));
        if (buf == nullptr) {
            *err = DVX_ERR_NO_MEMORY;
            ok = false;
        }
    }
    ok = ok && read_all(fd, buf, word, err);
    ok = ok && rj__ntoh_job(buf, (int)word, job, err);
    close(fd);
    if (remove == 1 && std::getenv("KDKDXNODEL") == nullptr) unlink(path);
    if (buf != nullptr) mm__free(kBufTag, buf);
    if (!ok) rj__free(job);
    return ok;
}
