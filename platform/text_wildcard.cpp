/* Wildcard matching of names (mode 1) and paths (mode 2). */
#include "platform/text.h"
#include "platform/text_internal.h"

using namespace tx_internal;

namespace
{

struct Matcher {
    bool path;        /* mode 2: "*", "?" and negated classes stop at "/" */
    bool ignore_case; /* letters compare without regard to case */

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

    bool match(const unsigned char *t, const unsigned char *p) const
    {
        for (; *p != '\0'; p++) {
            switch (*p) {
            case '?':
                if (*t == '\0' || (path && *t == '/')) return false;
                t++;
                break;
            case '*': {
                p++;
                if (!path && *p == '\0') return true;
                for (;; t++) {
                    if (match(t, p)) return true;
                    if (*t == '\0' || (path && *t == '/')) return false;
                }
            }
            case '[': {
                const unsigned char *end = nullptr;
                if (*t == '\0' || !match_class(*t, p + 1, &end)) return false;
                t++;
                p = end - 1;
                break;
            }
            case '\\':
                /* A backslash at the very end stands for itself. */
                if (p[1] != '\0') p++;
                [[fallthrough]];
            default:
                if (*t == '\0' || !same(*t, *p)) return false;
                t++;
                break;
            }
        }
        return *t == '\0' || (t[0] == '/' && t[1] == '\0');
    }
};

int wildmat(const char *text, const char *pattern, int mode, bool ignore_case)
{
    if (text == nullptr || pattern == nullptr) return 0;
    const Matcher m{mode == TX_WILD_PATH, ignore_case};
    return m.match(reinterpret_cast<const unsigned char *>(text),
                   reinterpret_cast<const unsigned char *>(pattern))
               ? 1
               : 0;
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
