/* Job ids and external ids: decoding, ordering and assignment. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

namespace
{

constexpr char kIdTag[] = "DVrj/job id";
constexpr char kUserSeqTag[] = "DVrj/user seq";
// When the lowest number in use is at least this high, counting may start again from 1 instead of
// carrying on above the highest.
constexpr int kWrapLow = 90000;

// A user part travels in file names, external ids and state file lines, so
// it may not hold what those cannot carry.
bool user_char_ok(unsigned char c)
{
    // The character is unsigned, so bytes from 0x80 up are accepted while controls and space are
    // not. An '@' would be mistaken for the separator of the external form.
    return c > ' ' && c != 0x7f && c != '@' && c != '\\';
}

// Looks up the entry of a user, or adds an empty one at the head of the list if make is set. The
// length is passed because callers hand in a whole job id whose user part is not terminated. A
// null user has an entry of its own, for ids without a user part. err is set only when memory runs
// out, not when an entry is simply missing.
kd::rj::UserSeq *find_user(kd::rj::State *s, const char *user, int length, bool make, int *err)
{
    for (kd::rj::UserSeq *u = s->users; u != nullptr; u = u->next) {
        if (user == nullptr && u->user == nullptr) return u;
        if (user != nullptr && u->user != nullptr && (int)std::strlen(u->user) == length &&
            std::memcmp(u->user, user, length) == 0)
            return u;
    }
    if (!make) return nullptr;
    auto *u = static_cast<kd::rj::UserSeq *>(mm__calloc(kUserSeqTag, 1, sizeof(kd::rj::UserSeq)));
    if (u == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return nullptr;
    }
    if (user != nullptr) {
        u->user = kd::rj::copy_text(kUserSeqTag, user, length);
        if (u->user == nullptr) {
            mm__free(kUserSeqTag, u);
            *err = RJ_ERR_NO_MEMORY;
            return nullptr;
        }
    }
    u->next = s->users;
    s->users = u;
    return u;
}

} // namespace

// Returns how many numbers were read, or 0 if the text is not a valid sequence: "12.3" gives 2 and
// {12, 3, 0}. After a failure seq may be partly filled, so check the result first.
int rj__decode_seq(const char *text, int seq[3])
{
    seq[0] = seq[1] = seq[2] = 0;
    if (text == nullptr) return 0;
    size_t len = std::strlen(text);
    if (len == 0 || len > RJ_XJOBID_MAX) return 0;
    char copy[RJ_XJOBID_BUF];
    // The text is split by overwriting its dots, which must not touch the caller's string.
    std::memcpy(copy, text, len + 1);
    int count = 0;
    char *p = copy;
    while (*p != '\0') {
        // A fourth number is refused before it could be stored past the end of seq.
        if (count == 3) return 0;
        char *dot = std::strchr(p, '.');
        if (dot != nullptr) *dot = '\0';
        int v = 0;
        // Zero has to be refused as a number, since it marks an unused level elsewhere.
        if (*p == '\0' || !cvu__decode_dec(p, &v) || v <= 0) return 0;
        seq[count++] = v;
        if (dot == nullptr) break;
        p = dot + 1;
    }
    return count;
}

// Splits an id at its first slash: "ann/12.3" gives a user length of 3 and {12, 3, 0}, while "12"
// gives length 0. The user part itself is not copied; callers take it from the start of id.
// user_length can be set even though the call fails on the numbers.
int rj__decode_jobid(const char *id, int *user_length, int seq[3], int *err)
{
    *err = 0;
    *user_length = 0;
    seq[0] = seq[1] = seq[2] = 0;
    if (id == nullptr || std::strlen(id) > RJ_JOBID_MAX) {
        *err = RJ_ERR_NOT_JOBID;
        return 0;
    }
    const char *numbers = id;
    const char *slash = std::strchr(id, '/');
    if (slash != nullptr) {
        // A slash with nothing before it is an error, because length 0 already means an id without
        // a user.
        if (slash == id) {
            *err = RJ_ERR_NOT_JOBID;
            return 0;
        }
        for (const char *c = id; c < slash; c++)
            if (!user_char_ok((unsigned char)*c)) {
                *err = RJ_ERR_NOT_JOBID;
                return 0;
            }
        *user_length = (int)(slash - id);
        numbers = slash + 1;
    }
    if (rj__decode_seq(numbers, seq) == 0) {
        *err = RJ_ERR_NOT_JOBID;
        return 0;
    }
    return 1;
}

// The buffer must hold RJ_XJOBID_BUF bytes. A job without an id gives a placeholder text that
// rj__decode_xjobid refuses.
char *rj__make_xjobid(const rj_job *job, char *buffer)
{
    if (job == nullptr || job->id == nullptr) {
        std::snprintf(buffer, RJ_XJOBID_BUF, "?NO JOB/ID?");
        return buffer;
    }
    // Three bytes are held back so that "-nc" can still be appended to the longest id that fits.
    std::snprintf(buffer, RJ_XJOBID_BUF - 3, "%s", job->id);
    char *slash = std::strchr(buffer, '/');
    if (slash != nullptr) *slash = '@';
    if ((job->flags & RJ_FLAG_NO_CACHE) != 0) std::strcat(buffer, "-nc");
    return buffer;
}

// Reads the external form: "ann@12-nc" gives a user length of 3, {12, 0, 0} and cached 0. Without
// the suffix cached stays 1.
int rj__decode_xjobid(const char *text, int *user_length, int seq[3], int *cached, int *err)
{
    *err = 0;
    *user_length = 0;
    *cached = 1;
    seq[0] = seq[1] = seq[2] = 0;
    size_t len = text == nullptr ? 0 : std::strlen(text);
    if (text == nullptr || len >= RJ_XJOBID_BUF) {
        *err = RJ_ERR_NOT_XJOBID;
        return 0;
    }
    char copy[RJ_XJOBID_BUF];
    std::memcpy(copy, text, len + 1);
    // At least four characters are needed, so that something is left in front of the suffix.
    if (len >= 4 && std::strcmp(copy + len - 3, "-nc") == 0) {
        copy[len - 3] = '\0';
        *cached = 0;
    }
    const char *numbers = copy;
    char *at = std::strchr(copy, '@');
    if (at == nullptr) {
        // With no '@' the text must start with a digit, which turns away plain words before any
        // number is decoded.
        if (copy[0] < '0' || copy[0] > '9') {
            *err = RJ_ERR_NOT_XJOBID;
            return 0;
        }
    } else {
        if (at == copy || at[1] < '0' || at[1] > '9') {
            *err = RJ_ERR_NOT_XJOBID;
            return 0;
        }
        *user_length = (int)(at - copy);
        numbers = at + 1;
    }
    if (rj__decode_seq(numbers, seq) == 0) {
        *err = RJ_ERR_NOT_XJOBID;
        return 0;
    }
    return 1;
}

char *rj__xjobid_to_jobid(const char *text, char *buffer)
{
    std::snprintf(buffer, RJ_XJOBID_BUF, "%s", text);
    char *at = std::strchr(buffer, '@');
    if (at != nullptr) *at = '/';
    size_t len = std::strlen(buffer);
    if (len > 3 && std::strcmp(buffer + len - 3, "-nc") == 0) buffer[len - 3] = '\0';
    return buffer;
}

// The sign gives the order and the size tells where the ids part: 1 for the user, 2 to 4 for the
// first to third number. Comparing ann/5.1 with ann/5.2 gives -3. If either id does not decode,
// both are compared as plain text with results of -1, 0 or 1.
int rj__compare_jobids(const char *a, const char *b)
{
    int ua = 0, ub = 0, sa[3], sb[3], err = 0;
    if (!rj__decode_jobid(a, &ua, sa, &err) || !rj__decode_jobid(b, &ub, sb, &err)) {
        int c = std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (ua == 0 && ub != 0) return -1;
    if (ua != 0 && ub == 0) return 1;
    if (ua != 0) {
        // The common length is compared first and the shorter name wins a tie, so ann sorts before
        // anna.
        int n = ua < ub ? ua : ub;
        int c = std::memcmp(a, b, n);
        if (c == 0) c = ua - ub;
        if (c != 0) return c < 0 ? -1 : 1;
    }
    // An absent level is zero, which places a parent ahead of its children: 5 against 5.1 gives
    // -3.
    for (int i = 0; i < 3; i++)
        if (sa[i] != sb[i]) return sa[i] < sb[i] ? -(i + 2) : i + 2;
    return 0;
}

// Gives job a new id and replaces any old one. Below a parent the user argument is ignored and the
// parent's user part is taken over. The job must not yet be linked as the parent's last child, or
// its own numbers would be read as those of the previous sibling.
int rj__assign_job_id(const char *user, rj_job *parent, rj_job *job, int *err)
{
    *err = 0;
    kd::rj::State *s = kd::rj::state();
    if (s == nullptr) {
        *err = RJ_ERR_ASSIGN_USAGE;
        return 0;
    }
    int seq[3] = {0, 0, 0};
    if (user != nullptr && *user == '\0') user = nullptr;
    char text[RJ_XJOBID_BUF + 16];
    if (parent != nullptr && parent != &rj__thread) {
        if (parent->last_child != nullptr) {
            std::memcpy(seq, parent->last_child->seq, sizeof seq);
            // The deepest level in use is counted up, so after a last child 5.2 comes 5.3.
            if (seq[1] == 0)
                seq[0]++;
            else if (seq[2] == 0)
                seq[1]++;
            else
                seq[2]++;
        } else {
            std::memcpy(seq, parent->seq, sizeof seq);
            // The first child opens a new level: parent 5 gives 5.1, parent 5.1 gives 5.1.1.
            if (seq[1] == 0)
                seq[1] = 1;
            else if (seq[2] == 0)
                seq[2] = 1;
            else
                seq[2]++;
        }
        int n = 0;
        const char *slash = parent->id != nullptr ? std::strchr(parent->id, '/') : nullptr;
        if (slash != nullptr) {
            // The slash is copied along with the user part, so the numbers can follow directly.
            n = (int)(slash - parent->id) + 1;
            if (n > RJ_JOBID_MAX) n = RJ_JOBID_MAX;
            std::memcpy(text, parent->id, n);
        }
        n += std::snprintf(text + n, sizeof text - n, "%d", seq[0]);
        for (int i = 1; i < 3 && seq[i] != 0; i++)
            n += std::snprintf(text + n, sizeof text - n, ".%d", seq[i]);
    } else {
        int len = user != nullptr ? (int)std::strlen(user) : 0;
        kd::rj::UserSeq *u = find_user(s, user, len, true, err);
        if (u == nullptr) return 0;
        int n = u->last + 1;
        // In the normal case numbering stays above everything noted: with low 5, high 12 and last
        // 0, the next number is 13, not 1.
        if (u->low < kWrapLow) {
            if (n <= u->high) n = u->high + 1;
        } else if (n != 1 && u->low != 0 && n >= u->low && n <= u->high) {
            n = u->high + 1;
        }
        // The number is used up here, so a failed allocation below leaves a gap rather than a
        // number given twice.
        u->last = n;
        seq[0] = n;
        if (user != nullptr)
            std::snprintf(text, sizeof text, "%.*s/%d", RJ_JOBID_MAX, user, n);
        else
            std::snprintf(text, sizeof text, "%d", n);
    }
    char *copy = kd::rj::copy_text(kIdTag, text, (int)std::strlen(text));
    if (copy == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    // The old id goes only after the new copy exists, so a failure leaves the job with the id it
    // had.
    if (job->id != nullptr) mm__free(kIdTag, job->id);
    job->id = copy;
    std::memcpy(job->seq, seq, sizeof seq);
    rj__changed(job);
    return 1;
}

// Widens the range of numbers in use for the id's user. Only the first number counts, since the
// lower levels are derived from the parent. An id that does not decode is ignored.
void rj__note_jobid(const char *id)
{
    kd::rj::State *s = kd::rj::state();
    int user = 0, seq[3], err = 0;
    if (s == nullptr || !rj__decode_jobid(id, &user, seq, &err)) return;
    kd::rj::UserSeq *u = find_user(s, user != 0 ? id : nullptr, user, false, &err);
    // The first lookup does not create an entry, which shows whether one is new. A new entry holds
    // zeros, and its low of 0 would win the comparison below, so both ends are set from this id
    // instead.
    if (u == nullptr) {
        u = find_user(s, user != 0 ? id : nullptr, user, true, &err);
        if (u == nullptr) return;
        u->low = u->high = seq[0];
        return;
    }
    if (seq[0] < u->low) u->low = seq[0];
    if (seq[0] > u->high) u->high = seq[0];
}

void rj__dump_usp(void)
{
    kd::rj::State *s = kd::rj::state();
    if (s == nullptr || s->users == nullptr) {
        tio__printf(4, "User sequence number database (in rj_): empty.\n");
        return;
    }
    tio__printf(4, "User sequence number database (in rj_):\n");
    tio__printf(4, "    user name       low   high   last\n");
    tio__printf(4, "    ------------ ------ ------ ------\n");
    // The row shown as "(null)" belongs to ids without a user part.
    for (kd::rj::UserSeq *u = s->users; u != nullptr; u = u->next)
        tio__printf(4, "    %-12s %6d %6d %6d\n", u->user != nullptr ? u->user : "(null)", u->low,
                    u->high, u->last);
}
