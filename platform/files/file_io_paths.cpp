/* Path rules: joining, splitting and cleaning paths as text. */
#include <cctype>
#include <cstring>

#include "platform/files/file_io.h"

namespace
{

// Works on paths purely as text and never asks the file system whether they exist. Syntaxes 1 and
// 2 separate names with "/" only, and 2 also keeps a leading "//" as a root of its own; 3 accepts
// "\" as well and knows drive prefixes. The short forms without a syntax argument pass 3. A syntax
// outside 1 to 3 is an error only when appending: splitting and trimming leave the path whole, and
// comparing answers 0.
bool valid(int syntax)
{
    return syntax >= 1 && syntax <= 3;
}

bool is_sep(char c, int syntax)
{
    return c == '/' || (syntax == 3 && c == '\\');
}

char primary_sep(int syntax)
{
    return syntax == 3 ? '\\' : '/';
}

/* The first separator the path uses, or '\0' when it has none. */
char first_sep(const char *path, int syntax)
{
    for (const char *p = path; *p; p++)
        if (is_sep(*p, syntax)) return *p;
    return '\0';
}

/* Length of a drive prefix (a letter and ":") under syntax 3, else 0. */
size_t drive_len(const char *path, int syntax)
{
    // isalpha needs the cast, since a negative char is outside its domain. path[1] is read only
    // after a letter, so an empty path is not overrun.
    if (syntax == 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return 2;
    return 0;
}

} // namespace

// Syntax 0 accepts what either form calls absolute. Under 3 a single leading separator is not
// enough: "/usr" gives 0, while "C:\" and "//host" give 1.
int fs__abs_path(const char *path, int syntax)
{
    if (path == nullptr) return 0;
    switch (syntax) {
    case 0:
        return path[0] == '/' || fs__abs_path(path, 3);
    case 1:
    case 2:
        return path[0] == '/';
    case 3:
        // Also keeps the read of path[2] within the string; "C:" and a bare "//" are therefore not
        // absolute.
        if (std::strlen(path) < 3) return 0;
        if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
            is_sep(path[2], 3))
            return 1;
        return is_sep(path[0], 3) && is_sep(path[1], 3);
    default:
        return 0;
    }
}

// Joins in place. size is the capacity of the whole buffer, terminator included, and path is
// unchanged when the call fails.
int fs__append_leaf_com(char *path, int size, const char *leaf, int syntax, int *err)
{
    *err = 0;
    if (!valid(syntax)) {
        *err = FS_ERR_BAD_NAMETYPE;
        return 0;
    }
    if (path == nullptr || leaf == nullptr || leaf[0] == '\0') return 1;
    size_t len = std::strlen(path);
    size_t leaf_len = std::strlen(leaf);
    char sep = '\0';
    if (len > 0) {
        char last = path[len - 1];
        // Nothing goes between "C:" and the leaf, because "C:f" and "C:\f" are different places.
        // Otherwise the path's own first separator is reused, so "C:\a" and "b" give "C:\a\b".
        if (!is_sep(last, syntax) && !(syntax == 3 && last == ':')) {
            sep = first_sep(path, syntax);
            if (sep == '\0') sep = '/';
        }
    }
    // For "dir" and "f" this is 3 + 1 + 1 + 1 = 6, the last for the terminator.
    size_t need = len + (sep ? 1 : 0) + leaf_len + 1;
    if (size < 0 || need > static_cast<size_t>(size)) {
        *err = FS_ERR_PATH_TOO_LONG;
        return 0;
    }
    if (sep) path[len++] = sep;
    std::memcpy(path + len, leaf, leaf_len + 1);
    return 1;
}

int fs__append_leaf(char *path, int size, const char *leaf, int *err)
{
    return fs__append_leaf_com(path, size, leaf, 3, err);
}

// Measures the first part of path and returns a pointer to the next, inside path itself, so path
// must outlive it. "/usr//lib" yields length 1, then 3 for "usr", then 3 for "lib"; a length of 0
// ends the loop.
const char *fs__next_leaf_com(const char *path, unsigned short *length, int syntax)
{
    static const char empty[] = "";
    if (path == nullptr || !valid(syntax)) {
        *length = 0;
        return empty;
    }
    size_t start = drive_len(path, syntax);
    size_t end;
    // A root counts as a part, together with its drive: "C:\a" gives length 3 and leaves "a".
    if (is_sep(path[start], syntax)) {
        end = start + 1;
        if (syntax == 2 && start == 0 && is_sep(path[1], syntax)) end = 2;
    } else {
        end = start;
        while (path[end] != '\0' && !is_sep(path[end], syntax))
            end++;
    }
    *length = static_cast<unsigned short>(end);
    const char *rest = path + end;
    while (*rest != '\0' && is_sep(*rest, syntax))
        rest++;
    return rest;
}

// Reports the directory as a length within path, which is not changed, and copies the leaf out.
// "/usr/lib/" gives 4 and "lib". The directory length is already set when the leaf turns out not
// to fit.
int fs__strip_leaf_com(const char *path, int *dir_length, char *leaf, int leaf_size, int syntax,
                       int *err)
{
    *err = 0;
    if (path == nullptr) path = "";
    size_t len = std::strlen(path);
    auto put_leaf = [&](const char *from, size_t n) {
        if (leaf_size < 0 || n + 1 > static_cast<size_t>(leaf_size)) {
            *err = FS_ERR_LEAF_TOO_LONG;
            return 0;
        }
        std::memcpy(leaf, from, n);
        leaf[n] = '\0';
        return 1;
    };
    if (!valid(syntax)) {
        if (leaf != nullptr && leaf_size > 0) leaf[0] = '\0';
        *dir_length = static_cast<int>(len);
        return 1;
    }
    size_t drive = drive_len(path, syntax);
    // A bare drive, with or without its separator, has no directory above it and is returned whole
    // as the leaf.
    if (drive && (len == 2 || (len == 3 && is_sep(path[2], syntax)))) {
        *dir_length = 0;
        return put_leaf(path, len);
    }
    size_t end = len;
    while (end > 0 && is_sep(path[end - 1], syntax))
        end--;
    if (end == 0 && len > 0) {
        /* Separators only: the root is the leaf. */
        *dir_length = 0;
        // The longest root, "//", takes three bytes with its terminator; that much room is asked
        // for whichever root it is.
        if (leaf_size < 3) {
            *err = FS_ERR_LEAF_TOO_LONG;
            return 0;
        }
        char root[3] = {primary_sep(syntax), '\0', '\0'};
        if (syntax == 2 && len >= 2) root[1] = '/';
        return put_leaf(root, std::strlen(root));
    }
    size_t start = end;
    // Stopping at the drive keeps it out of the leaf: "C:a" splits into "C:" and "a".
    while (start > drive && !is_sep(path[start - 1], syntax))
        start--;
    size_t dir = start;
    while (dir > 0 && is_sep(path[dir - 1], syntax))
        dir--;
    // Separators between directory and leaf are dropped unless they are the root. "/a" gives 1,
    // "//a" gives 2 under syntax 2, and "C:\a" gives 3, since "C:" alone would not mean the
    // drive's root.
    if (start == 0)
        *dir_length = 0;
    else if (dir == 0)
        *dir_length = (syntax == 2 && start >= 2) ? 2 : 1;
    else if (drive && dir == drive && start > drive)
        *dir_length = static_cast<int>(drive + 1);
    else
        *dir_length = static_cast<int>(dir);
    return put_leaf(path + start, end - start);
}

int fs__strip_leaf(const char *path, int *dir_length, char *leaf, int leaf_size, int *err)
{
    return fs__strip_leaf_com(path, dir_length, leaf, leaf_size, 3, err);
}

// Cleans path in place and returns the same pointer. Runs of separators become one, written as the
// first separator the path uses: "a\b//c" becomes "a\b\c" under syntax 3.
char *fs__trim_com(char *path, int syntax)
{
    if (path == nullptr) return nullptr;
    if (path[0] == '\0' || !valid(syntax)) return path;
    size_t len = std::strlen(path);
    char sep = first_sep(path, syntax);
    if (sep == '\0') return path;
    if (syntax == 3 && len == 3 && fs__abs_path(path, 3)) return path;

    size_t lead = 0;
    while (lead < len && is_sep(path[lead], syntax))
        lead++;
    // Two or more leading separators stay as two here: "//a//b/" becomes "//a/b", but "/a/b" under
    // syntax 1.
    bool double_root = (syntax == 2 || syntax == 3) && lead >= 2;
    if (lead == len) {
        /* Never longer than the input: write only what the root needs. */
        path[0] = sep;
        if (double_root) path[1] = sep;
        path[double_root ? 2 : 1] = '\0';
        return path;
    }

    size_t out = 0;
    size_t i = 0;
    if (lead > 0) {
        path[out++] = sep;
        if (double_root) path[out++] = sep;
        i = lead;
    }
    // out never overtakes i, so writing into the buffer being read loses nothing.
    while (i < len) {
        if (is_sep(path[i], syntax)) {
            while (i < len && is_sep(path[i], syntax))
                i++;
            path[out++] = sep;
        } else {
            path[out++] = path[i++];
        }
    }
    /* Trailing separators go, except the one that makes a drive its root. */
    bool drive = drive_len(path, syntax) != 0;
    while (out > 0 && is_sep(path[out - 1], syntax) && !(drive && out == 3))
        out--;
    path[out] = '\0';
    return path;
}

char *fs__trim(char *path)
{
    return fs__trim_com(path, 3);
}

// Compares bytes, so case and the kind of separator matter. An empty root matches every path, even
// a null one.
int fs__root_name_eq_com(const char *root, const char *path, int syntax)
{
    if (!valid(syntax)) return 0;
    if (root == nullptr || root[0] == '\0') return 1;
    if (path == nullptr || path[0] == '\0') return 0;
    size_t rl = std::strlen(root);
    if (std::strncmp(root, path, rl) != 0) return 0;
    // The match must end at a name boundary: "/usr" is a root of "/usr/lib" but not of
    // "/usrlocal".
    char next = path[rl];
    if (next == '\0') return 1;
    char last = root[rl - 1];
    // A root that ends in a separator has its boundary already; a further one means another path,
    // as with "/" and "//a".
    if (is_sep(last, syntax)) return !is_sep(next, syntax);
    return is_sep(next, syntax) || (syntax == 3 && last == ':');
}
