// The column collector: short items laid out in as many columns as the
// output width allows, filled column by column.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr int kMaxColumns = 1391;

// Offsets of the items in the collector's buffer.
std::vector<size_t> item_offsets()
{
    // Each item ends in a NUL inside one string, so "ab" and "c" start at 0 and 3. The offsets
    // hold only until the buffer changes.
    auto &s = kd::cvt::session();
    std::vector<size_t> at;
    at.reserve(static_cast<size_t>(s.column_items));
    size_t p = 0;
    for (int i = 0; i < s.column_items; ++i) {
        at.push_back(p);
        p += std::strlen(s.columns.c_str() + p) + 1;
    }
    return at;
}

// Widths of the columns that hold entries, for c columns of n entries.
size_t layout_width(const std::vector<size_t> &lengths, size_t c)
{
    // Filling goes down the columns, so rows is n / c rounded up. Lengths 3, 5, 2, 4 with c = 2
    // give two rows, widths 5 and 4, and 11 with the gap of two. Fewer than c columns may be used:
    // 5 entries with c = 4 need two rows and fill only three. c must not be 0.
    size_t n = lengths.size();
    size_t rows = (n + c - 1) / c;
    size_t total = 0, used = 0;
    for (size_t col = 0; col * rows < n; ++col) {
        size_t w = 0;
        for (size_t r = 0; r < rows && col * rows + r < n; ++r)
            w = std::max(w, lengths[col * rows + r]);
        total += w;
        ++used;
    }
    return total + (used > 0 ? 2 * (used - 1) : 0);
}

} // namespace

extern "C" {

KDTOOL_API void cvt__columns_add(const char *text)
{
    auto &s = kd::cvt::session();
    // A null text is stored as an empty item, so it still counts and pairs stay aligned.
    const char *t = text != nullptr ? text : "";
    s.columns.append(t);
    s.columns.push_back('\0');
    ++s.column_items;
    s.column_longest = std::max(s.column_longest, std::strlen(t));
}

KDTOOL_API void cvt__columns_reset(void)
{
    auto &s = kd::cvt::session();
    s.columns.clear();
    s.columns.shrink_to_fit();
    s.column_items = 0;
    s.column_longest = 0;
    s.column_cursor = 0;
    s.column_iterating = false;
}

// The pointer returned leads into the collector's buffer and is good only until items are added,
// sorted or reset. An empty item comes back as "", not null. After the final null the walk stays
// at the end; a sort or reset lets it start over.
KDTOOL_API const char *cvt__columns_next(void)
{
    auto &s = kd::cvt::session();
    if (!s.column_iterating) {
        s.column_iterating = true;
        s.column_cursor = 0;
    }
    if (s.column_cursor >= s.columns.size()) return nullptr;
    const char *item = s.columns.c_str() + s.column_cursor;
    s.column_cursor += std::strlen(item) + 1;
    return item;
}

// With per_entry 2 the items are taken as pairs that move together, ordered by the first of each,
// so they must have been added in whole pairs.
KDTOOL_API int cvt__columns_sort(int per_entry)
{
    auto &s = kd::cvt::session();
    if (per_entry != 1 && per_entry != 2) {
        cvt__error(0, "Internal error: sdn nple not 1 or 2.\n");
        return 0;
    }
    const int entries = s.column_items / per_entry;
    if (entries < 2) return 1;
    std::vector<size_t> at = item_offsets();
    std::vector<int> order(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i)
        order[static_cast<size_t>(i)] = i;
    // Entries that compare equal keep the order they were added in.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const char *x = s.columns.c_str() + at[static_cast<size_t>(a * per_entry)];
        const char *y = s.columns.c_str() + at[static_cast<size_t>(b * per_entry)];
        return tx__compare_text(&x, &y) < 0;
    });
    std::string sorted;
    sorted.reserve(s.columns.size());
    for (int e : order)
        for (int k = 0; k < per_entry; ++k) {
            sorted.append(s.columns.c_str() + at[static_cast<size_t>(e * per_entry + k)]);
            sorted.push_back('\0');
        }
    s.columns.swap(sorted);
    // The buffer was replaced, so a walk under way has to begin again.
    s.column_iterating = false;
    return 1;
}

// Only the first item of each entry is printed, and the collector is emptied afterwards, even
// after an interrupt.
KDTOOL_API void cvt__columns_print(int flags, int per_entry)
{
    auto &s = kd::cvt::session();
    const int k = per_entry >= 1 ? per_entry : 1;
    const size_t n = static_cast<size_t>(s.column_items / k);
    std::vector<size_t> at = item_offsets();
    std::vector<const char *> first(n);
    std::vector<size_t> lengths(n);
    for (size_t e = 0; e < n; ++e) {
        first[e] = s.columns.c_str() + at[e * static_cast<size_t>(k)];
        lengths[e] = std::strlen(first[e]);
    }
    const size_t width = static_cast<size_t>(s.output_width);
    if (n == 0) {
        // nothing to print
    } else if ((flags & CVT_COLUMNS_ONE_PER_LINE) || n < 2) {
        for (size_t e = 0; e < n && !kd::cvt::interrupted; ++e)
            tio__printf(CVT_LEVEL_OUTPUT, "%s\n", first[e]);
    } else {
        size_t c = 2;
        size_t w = layout_width(lengths, c);
        // Columns are added while the layout fits, and only the last step can overshoot, so
        // stepping back once is enough. Four items of length 3 in width 15 measure 8 for two and
        // three columns and 18 for four; c goes back to 3, which gives two rows in two columns.
        while (w <= width && w + 2 < width && c < n && c + 1 <= kMaxColumns) {
            ++c;
            w = layout_width(lengths, c);
        }
        if (w > width) --c;
        if (c < 1) c = 1;
        const size_t rows = (n + c - 1) / c;
        std::vector<size_t> col_width;
        for (size_t col = 0; col * rows < n; ++col) {
            size_t cw = 0;
            for (size_t r = 0; r < rows && col * rows + r < n; ++r)
                cw = std::max(cw, lengths[col * rows + r]);
            col_width.push_back(cw);
        }
        for (size_t r = 0; r < rows && !kd::cvt::interrupted; ++r) {
            std::string line;
            for (size_t col = 0; col < col_width.size(); ++col) {
                size_t e = col * rows + r;
                // The last column can be shorter than the others, so later rows may end early.
                if (e >= n) break;
                line += first[e];
                if (col + 1 < col_width.size()) line.append(col_width[col] + 2 - lengths[e], ' ');
            }
            // A row that ends early was padded for a column it doesn't have; that padding is
            // removed here.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            line.push_back('\n');
            tio__write(CVT_LEVEL_OUTPUT, line.c_str());
        }
    }
    // This has to come last, since first points into the buffer it clears.
    cvt__columns_reset();
}

} // extern "C"
