/* Wildcard matching of names (mode 1) and paths (mode 2). */
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"

#include <climits>
#include <cstddef>
#include <cstring>

using namespace kd::tx;

#define TX_TAG_WILDCARD_MEMO "FSPtx/wildcard memo"

namespace
{

struct Matcher {
    bool path;        /* mode 2: "*", "?" and negated classes stop at "/" */
    bool ignore_case; /* letters compare without regard to case */
    const unsigned char *text = nullptr;
    /* Results already known of the rest of the pattern after star number s
     * (counted from 0) at text position i, two bits each at s * columns + i;
     * 0 (Yes) means not known yet. Null when the pattern has fewer than two
     * stars or the table could not be had. */
    unsigned char *memo = nullptr;
    size_t columns = 0;

    bool same(unsigned char t, unsigned char p) const
    {
        return t == p || (ignore_case && to_lower(t) == to_lower(p));
    }

    bool in_range(unsigned char t, int lo, int hi) const
    {
        if (t >= lo && t <= hi) return true;
        if (!ignore_case) return false;
        const int lower = to_lower(t), upper = to_upper(t);
        return (lower >= lo && lower <= hi) || (upper >= lo && upper <= hi);
    }

    /* Matches one class against t; p is just past the "[". Sets *end just past
     * the "]"; false when t is not a member or the class never closes. */
    bool match_class(unsigned char t, const unsigned char *p, const unsigned char **end) const
    {
        const bool negated = *p == '^';
        if (negated) p++;
        /* A "-" with nothing before it has no lower end: 256 is above every byte. */
        int last = 256;
        bool member = false;
        for (;; p++) {
            if (*p == '\0') return false;
            if (*p == ']') break;
            if (*p == '-') {
                p++;
                if (*p == '\0') return false;
                if (in_range(t, last, *p)) member = true;
            } else if (same(t, *p)) {
                member = true;
            }
            last = *p;
        }
        *end = p + 1;
        if (negated) return !member && !(path && t == '/');
        return member;
    }

    /* A failed match says how far the failure reaches, so that the stars
     * around it need not try further; without that cut a pattern with several
     * stars takes exponential time on a long text that does not match. Every
     * element other than "*" takes exactly one character, which keeps the
     * cuts exact:
     * - Abort: the text ran out, so the rest of the pattern fails at every
     *   later position too;
     * - SlashAbort (path mode): a star tried every position up to the next
     *   "/" in vain; the pattern fails at every later position before that
     *   "/" as well, provided the elements ahead of that star cannot match a
     *   "/" (checked where the star is).
     * The cuts still leave one case exponential: in path mode, stars separated
     * by elements that can match a "/" ("*[/a]*[/a]*b"). What the rest of the
     * pattern gives depends only on where it starts in the pattern and in the
     * text, so remembering it per star and text position bounds the work. */
    enum Result { Yes, No, Abort, SlashAbort };

    /* The rest of the pattern after star number star, p just past that star. */
    Result after_star(const unsigned char *t, const unsigned char *p, size_t star) const
    {
        if (memo == nullptr) return match(t, p, star + 1);
        const size_t i = star * columns + static_cast<size_t>(t - text);
        const int shift = static_cast<int>(i % 4) * 2;
        Result r = static_cast<Result>((memo[i / 4] >> shift) & 3);
        if (r == Yes) {
            r = match(t, p, star + 1);
            memo[i / 4] = static_cast<unsigned char>(memo[i / 4] | r << shift);
        }
        return r;
    }

    /* stars: how many stars the pattern has before p. */
    Result match(const unsigned char *t, const unsigned char *p, size_t stars) const
    {
        bool may_take_slash = false; /* an element read in this call can match "/" */
        for (; *p != '\0'; p++) {
            switch (*p) {
            case '?':
                if (*t == '\0') return Abort;
                if (path && *t == '/') return No;
                t++;
                break;
            case '*': {
                p++;
                if (!path && *p == '\0') return Yes;
                const Result cut = may_take_slash ? No : SlashAbort;
                for (;; t++) {
                    const Result r = after_star(t, p, stars);
                    if (r == Yes || r == Abort) return r;
                    if (r == SlashAbort) return cut;
                    if (*t == '\0') return Abort;
                    if (path && *t == '/') return cut;
                }
            }
            case '[': {
                const unsigned char *end = nullptr;
                if (*t == '\0') return Abort;
                if (p[1] != '^') may_take_slash = true;
                if (!match_class(*t, p + 1, &end)) return No;
                t++;
                p = end - 1;
                break;
            }
            case '\\':
                /* A backslash at the very end stands for itself. */
                if (p[1] != '\0') p++;
                [[fallthrough]];
            default:
                if (*t == '\0') return Abort;
                if (*p == '/') may_take_slash = true;
                if (!same(*t, *p)) return No;
                t++;
                break;
            }
        }
        return *t == '\0' || (t[0] == '/' && t[1] == '\0') ? Yes : No;
    }
};

int wildmat(const char *text, const char *pattern, int mode, bool ignore_case)
{
    if (text == nullptr || pattern == nullptr) return 0;
    Matcher m{mode == TX_WILD_PATH, ignore_case};
    m.text = reinterpret_cast<const unsigned char *>(text);
    /* Counts escaped stars and stars inside classes too: a row too many is harmless. */
    size_t stars = 0;
    for (const char *c = pattern; *c != '\0'; c++)
        if (*c == '*') stars++;
    /* With one star every text position is tried once anyway. */
    if (stars >= 2) {
        m.columns = std::strlen(text) + 1;
        if (m.columns <= (size_t(INT_MAX) - 3) / stars) {
            const size_t bytes = (stars * m.columns + 3) / 4;
            m.memo = static_cast<unsigned char *>(
                mm__calloc(TX_TAG_WILDCARD_MEMO, static_cast<int>(bytes), 1));
        }
    }
    const Matcher::Result r = m.match(m.text, reinterpret_cast<const unsigned char *>(pattern), 0);
    if (m.memo != nullptr) mm__free(TX_TAG_WILDCARD_MEMO, m.memo);
    return r == Matcher::Yes ? 1 : 0;
}

} // namespace

int tx__wildmat(const char *text, const char *pattern, int mode)
{
    return wildmat(text, pattern, mode, false);
}

int tx__wildmat_case_ins(const char *text, const char *pattern, int mode)
{
    return wildmat(text, pattern, mode, true);
}
