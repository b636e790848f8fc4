/* The report mark-up: building and reading its lines, and a pick or
 * distribution report rendered as a text table. */
#include "core/tools/tools_reports.h"

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "platform/internal/error_return.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

using kd::fail;

// A tag as written between the angle brackets, so closing tags carry their slash in the name. Each
// level indents the line by two spaces.
struct Tag {
    const char *name;
    int level;
};

// Indexed by tag number.
const Tag kTags[] = {
    {nullptr, 0},       {"report", 0},  {"product", 0},  {"type", 0},         {"location", 0},
    {"custid", 0},      {"row", 0},     {"volume", 1},   {"bar", 1},          {"movedate", 1},
    {"missingdate", 1}, {"nextloc", 1}, {"expctloc", 1}, {"lastlocation", 1}, {"status", 1},
    {"/row", 0},        {"/report", 0},
};
// Larger tag numbers are refused before they index kTags, so this must not exceed the table's last
// index, 16.
constexpr int kLastTag = QTL_RXML_END_REPORT;

const char kProduct[] = "Keldrin";

// The widths a rendered row keeps of its fields: longer texts are cut.
constexpr size_t kIdWidth = 31;
constexpr size_t kDateWidth = 11;

// The fields of one row as the table shows them.
struct Row {
    std::string volume, bar, date, next;
    void clear() { volume.clear(), bar.clear(), date.clear(), next.clear(); }
};

// Looks at no more than width characters of text.
std::string cut(const char *text, size_t width)
{
    return std::string(text, strnlen(text, width));
}

// The output file of a rendering: created 0600 or an existing regular file
// replaced, never reached through a symbolic link.
int open_output(const char *path, int *err)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) *err = ER_SYSTEM_BASE + errno;
    return fd;
}

bool write_all(int fd, const std::string &text, int *err)
{
    // write may take only part of the text: if it takes 60 of 100 bytes, the next call starts at
    // 60 with the remaining 40. An interrupted call is repeated, and a write of nothing counts as
    // an I/O error so that the loop can't spin.
    for (size_t at = 0; at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = ER_SYSTEM_BASE + (n < 0 ? errno : EIO);
            return false;
        }
        at += static_cast<size_t>(n);
    }
    return true;
}

// The text left-justified in width characters, as "%-<width>s" writes it.
std::string padded(const std::string &text, size_t width)
{
    // Longer text is not cut here: a 20-character volume in the 18-wide column keeps all 20 and
    // pushes the rest of its line to the right.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Writes the table of the report in file to fd.
int render(cvcf_cached_file *file, int fd, bool pick, int *err)
{
    std::string out =
        std::string(kProduct) + (pick ? " Pick List Report\n" : " Distribution List Report\n");
    if (!write_all(fd, out, err)) return 0;
    char tag[QTL_RXML_LINE_SIZE], text[QTL_RXML_LINE_SIZE];
    bool headed = false;
    Row row;
    while (qtl__rxml_nexttxt(file, tag, text, err)) {
        // The reader drops slashes, so "/report" arrives as "report". Tags without a branch below
        // leave out empty and print nothing.
        std::string name = tag;
        out.clear();
        if (name == "location") {
            out = std::string("Location - ") + text + "\n";
        } else if (name == "custid" && !pick) {
            out = std::string("Customer ID - ") + text + "\n";
        } else if (name == "row") {
            // The column heads appear once, before the first row; a report without rows has none.
            if (!headed)
                out = "Volume ID          Barcode            Move Date       Next Loc        \n"
                      "------------------ ---------------- ------------------------ "
                      "------------------------\n";
            headed = true;
            // The row's elements up to its closing tag, which reads as "row".
            while (qtl__rxml_nexttxt(file, tag, text, err)) {
                name = tag;
                if (name == "row") break;
                if (name == "volume") row.volume = cut(text, kIdWidth);
                if (name == "bar") row.bar = cut(text, kIdWidth);
                if (name == "movedate") row.date = cut(text, kDateWidth);
                if (name == "nextloc") row.next = text;
            }
            // A read error drops the unfinished row. If the file merely ends before the closing
            // tag, the row is still written with the fields it has.
            if (*err != 0) return 0;
            out += padded(row.volume, 18) + " " + padded(row.bar, 18) + " " + padded(row.date, 12) +
                   " " + row.next + "\n";
            // Without this, a field absent from the next row would show this row's value.
            row.clear();
        }
        if (!out.empty() && !write_all(fd, out, err)) return 0;
    }
    // The reader returns 0 both at the end of the file and on failure, and only *err tells them
    // apart.
    return *err == 0 ? 1 : 0;
}

} // namespace

// With a text the element is closed on the same line: tag 7 with "A1" gives "
// <volume>A1</volume>", 21 characters, so size must be at least 22. A null text gives the opening
// tag alone, as for a row. On failure line is left untouched.
int qtl__rxml_createtag(int tag, const char *text, char *line, int size, int *err)
{
    *err = 0;
    if (tag < 1 || tag > kLastTag) return fail(err, QTL_ERR_BAD_XML_TAG);
    const Tag &t = kTags[tag];
    std::string s(static_cast<size_t>(2 * t.level), ' ');
    s += std::string("<") + t.name + ">";
    if (text != nullptr) s += std::string(text) + "</" + t.name + ">";
    // The negative size is ruled out before the cast, which would turn it into a huge limit.
    if (s.size() > QTL_RXML_LINE_MAX || size < 0 || s.size() >= static_cast<size_t>(size))
        return fail(err, CVCF_ERR_LINE_TOO_LONG);
    std::memcpy(line, s.c_str(), s.size() + 1);
    return 1;
}

// Both tag and text need room for QTL_RXML_LINE_SIZE characters, since the copies are bounded only
// by the line read. "<bar>X9</bar>" gives "bar" and "X9"; "</row>" gives "row" and an empty text.
// A line without angle brackets still returns 1, with both empty.
int qtl__rxml_nexttxt(cvcf_cached_file *file, char *tag, char *text, int *err)
{
    *err = 0;
    tag[0] = text[0] = '\0';
    char line[QTL_RXML_LINE_SIZE];
    if (!cvcf__next_line_cb(file, line, sizeof line, err)) return 0;
    const char *open = std::strchr(line, '<');
    const char *close = std::strchr(line, '>');
    if (open != nullptr && close != nullptr && open < close) {
        char *to = tag;
        for (const char *c = open + 1; c < close; c++)
            if (*c != ' ' && *c != '\t' && *c != '/') *to++ = *c;
        *to = '\0';
    }
    if (close != nullptr) {
        const char *end = std::strchr(close + 1, '<');
        // Without a following tag the text runs to the end of the line.
        size_t n = end != nullptr ? static_cast<size_t>(end - close - 1) : std::strlen(close + 1);
        std::memcpy(text, close + 1, n);
        text[n] = '\0';
    }
    return 1;
}

int qtl__rxml_to_txt(const char *path, int kind, const char *jobid, int *err)
{
    *err = 0;
    if (kind != QTL_REPORT_PICK && kind != QTL_REPORT_DIST)
        return fail(err, CVCF_ERR_UNSUPPORTED_KIND);
    int user_length = 0, seq[3];
    // Decoded only to check the job ID; the results go unused. This and the kind check come before
    // open_output, which truncates, so a bad argument leaves an existing output file as it was.
    if (!rj__decode_jobid(jobid, &user_length, seq, err)) return 0;
    int fd = open_output(path, err);
    if (fd < 0) return 0;
    cvcf_cached_file *file = nullptr;
    int ok = cvcf__cache_file(&cvd__admin_cdesc, kind, jobid, &file, err) &&
             render(file, fd, kind == QTL_REPORT_PICK, err);
    if (file != nullptr) {
        // Freeing reports into its own variable so that *err keeps the rendering's error.
        int ignored = 0;
        cvcf__free_cached_file(file, 0, &ignored);
    }
    // The descriptor is closed in every case, but a close error counts only if all went well
    // before, as an earlier error takes precedence.
    if (close(fd) != 0 && ok) {
        *err = ER_SYSTEM_BASE + errno;
        ok = 0;
    }
    return ok;
}
