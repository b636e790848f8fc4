/* The job state file. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/objects/encryption_codes.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Keeps each job in a text file of its own, so that the jobs can be loaded again after a restart.
// rj__update_bs goes through the jobs in memory and has rj__write_bs save the changed ones,
// rj__read_bs builds a job from its file, and rj__rm_bs deletes the file. Plain key lines surround
// sections for type data, resources and the log, and the type section is left to the operations of
// the job's type. write_lines and read_field are two sides of one format, so their keys have to
// agree.
constexpr char kJobTag[] = "DVrj/job queue entry";
constexpr char kIdTag[] = "DVrj/job id";
// rj__read_bs cuts a longer line to this many characters before it takes it apart.
constexpr int kLineMax = 1023;

// The words help people who read the file. read_field takes only the hexadecimal number, so a low
// bit with no entry here is still saved and restored.
const struct {
    uint32_t bit;
    const char *word;
} kFlagWords[] = {
    {RJ_FLAG_POTENT, "POTENT"},
    {RJ_FLAG_AUTH_REQD, "AUTH_REQD"},
    {RJ_FLAG_SUPERSEDED, "SUPERSEDED"},
    {RJ_FLAG_KIDS_RSRC, "KIDS_RSRC"},
    {RJ_FLAG_NO_CACHE, "NO_CACHE"},
    {RJ_FLAG_IGNORE_BW, "IGNORE_BW"},
    {RJ_FLAG_CANCEL_REQ, "CANCEL_REQ"},
    {RJ_FLAG_CANCEL_PEND, "CANCEL_PEND"},
    {RJ_FLAG_UNSAT_DEP, "UNSAT_DEP"},
    {RJ_FLAG_PRIV, "PRIV"},
    {RJ_FLAG_TWAIT, "TWAIT"},
    {RJ_FLAG_MMRECALL, "MMRECALL"},
    {RJ_FLAG_CATALOG_BACKUP, "CATALOG_BACKUP"},
};

// Has to run before any other call that may change errno, so callers take the error first and
// close or unlink afterwards.
int sys_error()
{
    return ER_SYSTEM_BASE + errno;
}

// The job's path and the path under the other name (with or without
// "-nc"). Only an id that decodes names a file.
bool paths_of(const rj_job *job, int create, std::string *path, std::string *other, int *err)
{
    int user = 0, seq[3];
    if (!rj__decode_jobid(job->id, &user, seq, err)) return false;
    char x[RJ_XJOBID_BUF], buf[CVCF_PATH_MAX];
    rj__make_xjobid(job, x);
    if (!cvcf__build_name(CVCF_NK_JOB, x, buf, sizeof buf, create, err)) return false;
    *path = buf;
    size_t n = path->size();
    // A path a/b-nc gives a/b as the other name, and a/b gives a/b-nc.
    if (n > 3 && path->compare(n - 3, 3, "-nc") == 0)
        *other = path->substr(0, n - 3);
    else
        *other = *path + "-nc";
    return true;
}

// Removes path; a missing file is no error.
bool remove_file(const std::string &path, int *err)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    *err = sys_error();
    return false;
}

void write_lines(rj_job *job, FILE *f, int *err)
{
    char buf[RJ_CODE_BUF], uuid[64];
    std::fprintf(f, "id:                 %s\n", job->id);
    // Only the low 16 bits are saved, so a flag above them does not outlive the process.
    uint32_t low = job->flags & 0xffff;
    std::string words;
    for (const auto &w : kFlagWords)
        if ((low & w.bit) != 0) words += (words.empty() ? "" : ", ") + std::string(w.word);
    if (words.empty())
        std::fprintf(f, "flags:              %X\n", low);
    else
        std::fprintf(f, "flags:              %X (%s)\n", low, words.c_str());
    // The type has to be written before the type data, because rj__read_bs chooses the reader of
    // that section by the job_type it has seen so far.
    std::fprintf(f, "job_type:           %s\n", rj__encode_job_type(job->job_type, buf));
    std::fprintf(f, "job_state:          %s\n", rj__encode_job_state(job->job_state, buf));
    std::fprintf(f, "fail_action:        %s\n", rj__encode_fail_action(job->fail_action, buf));
    std::fprintf(f, "fail_code:          %X\n", (unsigned)job->fail_code);
    uu__to_string(&job->job_uuid, uuid);
    std::fprintf(f, "job_uuid:           %s\n", uuid);
    uu__to_string(&job->parent_job_uuid, uuid);
    std::fprintf(f, "parent_job_uuid:    %s\n", uuid);
    std::fprintf(f, "no_hw_encr:         %d\n", job->no_hw_encr);
    std::fprintf(f, "encryption:         %s\n",
                 qse__encode_idmap(QSE_IDMAP_STATE, job->encryption));
    if (job->encryption != 0 && job->encryption != 3 && job->encryption != 4) {
        char hex[41];
        for (int i = 0; i < 20; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", job->keyhash[i]);
        std::fprintf(f, "keyhash:            %s\n", hex);
    }
    if (job->encryption == 2 && job->storekey != 0)
        std::fprintf(f, "storekey:           %d\n", job->storekey);
    std::fprintf(f, "begin_type_data\n");
    const rj_type_ops *ops = rj__type_ops(job->job_type);
    if (job->type_data != nullptr && ops != nullptr && ops->write != nullptr)
        ops->write(job->type_data, f, err);
    std::fprintf(f, "    end_type_data\n");
    std::fprintf(f, "intro_time:         %s\n", rj__fmt_time(job->intro_time, buf));
    std::fprintf(f, "sched_time:         %s\n", rj__fmt_time(job->sched_time, buf));
    std::fprintf(f, "do_time:            %s\n", rj__fmt_time(job->do_time, buf));
    std::fprintf(f, "expire_time:        %s\n", rj__fmt_time(job->expire_time, buf));
    std::fprintf(f, "state_ch_time:      %s\n", rj__fmt_time(job->state_ch_time, buf));
    std::fprintf(f, "begin_resource_data\n");
    // Kept apart from *err so that writing the resources cannot wipe out an error from the type
    // writer. The first error is the one reported.
    int rerr = 0;
    rj__write_rsrc_bs(job->resources, f, &rerr);
    if (*err == 0) *err = rerr;
    std::fprintf(f, "    end_resource_data\n");
    uu__to_string(&job->run_host, uuid);
    std::fprintf(f, "run_host:           %s\n", uuid);
    std::fprintf(f, "priority:           %d\n", job->priority);
    std::fprintf(f, "attempts:           %d\n", job->attempts);
    if (job->superseded_id != nullptr)
        std::fprintf(f, "superseded_id:      %s\n", job->superseded_id);
    if (job->log.length > 0) {
        std::fprintf(f, "begin_job_log\n");
        const char *p = job->log.buf, *end = job->log.buf + job->log.length;
        // Each log line gets four spaces in front, which rj__read_bs takes off again. For "ab", a
        // newline and "c", the first turn has n = 2 and moves p by 3, past the newline. The last
        // line may lack its newline.
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
            int n = (int)((nl != nullptr ? nl : end) - p);
            std::fprintf(f, "    %.*s\n", n, p);
            p += n + 1;
        }
        std::fprintf(f, "    end_job_log\n");
    }
}

bool hex_hash(const char *text, unsigned char out[20])
{
    if (std::strlen(text) != 40) return false;
    // Collected here and copied only when all 20 pairs have passed, so a bad line leaves out as it
    // was.
    unsigned char h[20];
    for (int i = 0; i < 20; i++) {
        unsigned v = 0;
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end = nullptr;
        v = (unsigned)std::strtoul(pair, &end, 16);
        // Both characters must be used: "1g" stops after the first and is refused.
        if (end != pair + 2) return false;
        h[i] = (unsigned char)v;
    }
    std::memcpy(out, h, 20);
    return true;
}

// The first number of a value: times are followed by their date.
bool leading_int(const char *text, int32_t *out)
{
    char *end = nullptr;
    // strtol reports overflow through errno, which a success does not reset, so it is cleared
    // first. The range test matters where long is wider than 32 bits, and end == text catches a
    // value with no number.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

// Unknown keys are ignored, and a value that does not decode leaves its field unchanged. Only a
// lack of memory sets *err and ends the reading.
void read_field(rj_job *job, const char *key, const char *value, int *err)
{
    int e = 0, n = 0;
    unsigned u = 0;
    uu_uuid id{};
    if (std::strcmp(key, "id:") == 0) {
        int user = 0, seq[3];
        // A bad id raises no error here. If no other line supplies one, job->id stays null and
        // rj__read_bs refuses the job at the end.
        if (!rj__decode_jobid(value, &user, seq, &e)) return;
        char *copy = tx__malloc_and_copy(kIdTag, value);
        if (copy == nullptr) {
            *err = RJ_ERR_NO_MEMORY;
            return;
        }
        if (job->id != nullptr) mm__free(kIdTag, job->id);
        job->id = copy;
        std::memcpy(job->seq, seq, sizeof seq);
    } else if (std::strcmp(key, "flags:") == 0) {
        if (std::sscanf(value, "%x", &u) == 1) job->flags = u;
    } else if (std::strcmp(key, "job_state:") == 0) {
        if (rj__decode_job_state(value, &n)) job->job_state = n;
    } else if (std::strcmp(key, "job_type:") == 0) {
        if (rj__decode_job_type(value, &n)) job->job_type = n;
    } else if (std::strcmp(key, "fail_action:") == 0) {
        if (rj__decode_fail_action(value, &n)) job->fail_action = n;
    } else if (std::strcmp(key, "fail_code:") == 0) {
        if (std::sscanf(value, "%x", &u) == 1) job->fail_code = (int32_t)u;
    } else if (std::strcmp(key, "job_uuid:") == 0) {
        if (uu__from_string(&id, value, &e)) job->job_uuid = id;
    } else if (std::strcmp(key, "parent_job_uuid:") == 0) {
        if (uu__from_string(&id, value, &e)) job->parent_job_uuid = id;
    } else if (std::strcmp(key, "run_host:") == 0) {
        if (uu__from_string(&id, value, &e)) job->run_host = id;
    } else if (std::strcmp(key, "encryption:") == 0) {
        if (qse__decode_idmap(QSE_IDMAP_STATE, value, &n, &e)) job->encryption = n;
    } else if (std::strcmp(key, "algorithm:") == 0) {
        if (qse__decode_idmap(QSE_IDMAP_ALGORITHM, value, &n, &e)) job->algorithm = n;
    } else if (std::strcmp(key, "storekey:") == 0) {
        if (cvu__decode_dec(value, &n)) job->storekey = n;
    } else if (std::strcmp(key, "no_hw_encr:") == 0) {
        if (cvu__decode_dec(value, &n)) job->no_hw_encr = (uint8_t)n;
    } else if (std::strcmp(key, "keyhash:") == 0) {
        hex_hash(value, job->keyhash);
    } else if (std::strcmp(key, "superseded_id:") == 0) {
        char *copy = tx__malloc_and_copy(kIdTag, value);
        if (copy == nullptr) {
            *err = RJ_ERR_NO_MEMORY;
            return;
        }
        if (job->superseded_id != nullptr) mm__free(kIdTag, job->superseded_id);
        job->superseded_id = copy;
    } else {
        // Each field listed has to be a 32-bit integer, because four bytes are copied to its
        // offset whatever its declared type.
        static const struct {
            const char *key;
            size_t offset;
        } kInts[] = {
            {"intro_time:", offsetof(rj_job, intro_time)},
            {"sched_time:", offsetof(rj_job, sched_time)},
            {"state_ch_time:", offsetof(rj_job, state_ch_time)},
            {"do_time:", offsetof(rj_job, do_time)},
            {"expire_time:", offsetof(rj_job, expire_time)},
            {"priority:", offsetof(rj_job, priority)},
            {"attempts:", offsetof(rj_job, attempts)},
        };
        for (const auto &k : kInts)
            if (std::strcmp(key, k.key) == 0) {
                int32_t v = 0;
                if (leading_int(value, &v))
                    std::memcpy(reinterpret_cast<char *>(job) + k.offset, &v, sizeof v);
            }
    }
}

enum class Section { None, Type, Resources, Log };

} // namespace

int rj__write_bs(rj_job *job, int *err)
{
    *err = 0;
    std::string path, other;
    if (!paths_of(job, CVCF_CREATE, &path, &other, err)) return 0;
    int ignored = 0;
    remove_file(other, &ignored);
    // Written beside the file under a "#" name (the scans skip those) and
    // renamed over it: a crash leaves the old file or the new one.
    size_t slash = path.rfind('/');
    // For dir/x the temporary name is dir/#x. It stays in the same directory because a rename
    // cannot cross file systems.
    std::string temp = path.substr(0, slash + 1) + "#" + path.substr(slash + 1);
    // O_TRUNC reuses a temporary file left by a crash, and O_NOFOLLOW makes the open fail if the
    // name is a symbolic link.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = sys_error();
        return 0;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        *err = sys_error();
        close(fd);
        unlink(temp.c_str());
        return 0;
    }
    // The flag is dropped first so that the saved flags do not carry it. If the file does not get
    // into place, the old flags return and rj__update_bs will try this job again.
    uint32_t before = job->flags;
    job->flags &= ~RJ_FLAG_CHANGED;
    write_lines(job, f, err);
    bool ok = *err == 0;
    // The text has to leave the stdio buffer first, since replace_synced is given the descriptor
    // and cannot see what is still held. An error from write_lines is not replaced.
    if (std::ferror(f) || std::fflush(f) != 0) {
        if (ok) *err = sys_error();
        ok = false;
    }
    // The scheduler reads the file back after a restart: it goes in place
    // with its data on disk, never as a name without its contents.
    bool placed = ok && kd::rj::replace_synced(fileno(f), temp, path, err);
    std::fclose(f); // what it could lose is on disk already, or refused
    if (!placed) {
        unlink(temp.c_str());
        job->flags = before;
    }
    return placed;
}

int rj__read_bs(const char *path, rj_job **out, int *err)
{
    *err = 0;
    *out = nullptr;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE *f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        *err = sys_error();
        if (fd >= 0) close(fd);
        return 0;
    }
    // Zeroed, so a field with no line in the file is 0 or null, and a half-read job can be freed.
    auto *job = static_cast<rj_job *>(mm__calloc(kJobTag, 1, sizeof(rj_job)));
    if (job == nullptr) {
        std::fclose(f);
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    Section section = Section::None;
    void *type_cxt = nullptr, *rsrc_cxt = nullptr;
    const rj_type_ops *ops = nullptr;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t got;
    std::string word, value;
    // getline grows and reuses one buffer, which is freed once after the loop. Stopping at the
    // first error keeps a later line from clearing it.
    while (*err == 0 && (got = getline(&line, &cap, f)) >= 0) {
        if (got > 0 && line[got - 1] == '\n') line[--got] = '\0';
        if (got > kLineMax) line[kLineMax] = '\0';
        // Both buffers are as long as the line, so a token taken from it fits.
        word.assign(std::strlen(line) + 1, '\0');
        value.assign(std::strlen(line) + 1, '\0');
        tx_token_state ts{};
        ts.cursor = line;
        ts.flags = 3;
        if (!tx__next_token(&ts, word.data())) continue;
        const char *w = word.c_str();
        if (std::strcmp(w, "begin_type_data") == 0)
            section = Section::Type;
        else if (std::strcmp(w, "begin_resource_data") == 0)
            section = Section::Resources;
        else if (std::strcmp(w, "begin_job_log") == 0)
            section = Section::Log;
        else if (std::strcmp(w, "end_type_data") == 0 || std::strcmp(w, "end_resource_data") == 0 ||
                 std::strcmp(w, "end_job_log") == 0)
            section = Section::None;
        else if (section == Section::Type) {
            // Depends on the job_type line having come first. For a type with no reader the lines
            // of this section are passed over.
            ops = rj__type_ops(job->job_type);
            if (ops != nullptr && ops->read != nullptr)
                ops->read(&job->type_data, &type_cxt, line, err);
        } else if (section == Section::Resources) {
            rj__read_rsrc_bs(&job->resources, &rsrc_cxt, line, err);
        } else if (section == Section::Log) {
            // Takes off the four spaces that write_lines added: a line of five characters gives
            // back its last one, and a line of four or fewer becomes an empty log line.
            size_t n = std::strlen(line);
            if (!cvu__append_to_str(&job->log, n > 4 ? line + 4 : "") ||
                !cvu__append_to_str(&job->log, "\n"))
                *err = RJ_ERR_NO_MEMORY;
        } else {
            if (!tx__next_token(&ts, value.data())) value[0] = '\0';
            read_field(job, w, value.c_str(), err);
        }
    }
    std::free(line);
    std::fclose(f);
    rj__free_rsrc_cxt(&rsrc_cxt);
    // Looked up again because the loop sets ops only inside a type section. The contexts are
    // released after success and failure alike.
    ops = rj__type_ops(job->job_type);
    if (type_cxt != nullptr && ops != nullptr && ops->free_cxt != nullptr) ops->free_cxt(&type_cxt);
    if (*err == 0 && job->id == nullptr) *err = RJ_ERR_NOT_IN_STORE;
    // A job without a uuid gets a new one and is marked as changed, so that the next update saves
    // it. Otherwise each load would give it a different one.
    if (*err == 0 && uu__compare(&job->job_uuid, &uu__nil) == 0) {
        if (uu__create(&job->job_uuid, err)) rj__changed(job);
    }
    if (*err != 0) {
        // Frees whatever was read before the error. *out is still null, so the caller has nothing
        // to release.
        rj__free(&job);
        return 0;
    }
    *out = job;
    return 1;
}

int rj__rm_bs(const rj_job *job, int *err)
{
    *err = 0;
    std::string path, other;
    if (!paths_of(job, CVCF_NO_CREATE, &path, &other, err)) return 0;
    // The file may be under either name, and a missing one is no error. If the first cannot be
    // removed, the second is not tried.
    return remove_file(path, err) && remove_file(other, err);
}

int rj__update_bs(rj_job **failed, int *err)
{
    *err = 0;
    if (failed != nullptr) *failed = nullptr;
    // Spares the walk through the jobs when nothing has changed. Code that sets RJ_FLAG_CHANGED
    // therefore has to set rj__need_update too.
    if (!rj__need_update) return 1;
    for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j)) {
        if ((j->flags & RJ_FLAG_CHANGED) == 0) continue;
        // The first failure ends the call with rj__need_update still set. If A, B and C have
        // changed and B fails, A is saved and no longer flagged, and the next call goes on with B
        // and C.
        if (!rj__write_bs(j, err)) {
            if (failed != nullptr) *failed = j;
            return 0;
        }
    }
    rj__need_update = 0;
    return 1;
}
