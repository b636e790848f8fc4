// lsssel: the storage selectors the filters admit, in the short form, the
// long form or a wide table whose long values wrap within their columns.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Counts characters without the terminator, so the buffer is declared one larger.
constexpr int kSelectionMax = 512;

// The order here is the order of the words in the listing and in the filter text. A content bit
// without an entry would be printed by neither.
const struct {
    uint8_t bit;
    const char *word;
} kContents[] = {
    {ROC_CONTENT_ARCHIVELOG, "archivelog"},
    {ROC_CONTENT_FULL, "full"},
    {ROC_CONTENT_INCREMENTAL, "incremental"},
    {ROC_CONTENT_AUTOBACKUP, "autobackup"},
};

// The returned std::string copies the text while buf is still alive; passing on the pointer from
// qob__text_name could leave it dangling.
std::string object_name(int type, const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

std::vector<std::string> texts(const tx_text_list *l)
{
    std::vector<std::string> v;
    for (int i = 0; l != nullptr && i < l->count; ++i)
        v.emplace_back(l->entries[i]);
    return v;
}

std::vector<std::string> content_words(uint8_t mask)
{
    std::vector<std::string> v;
    for (const auto &c : kContents)
        if (mask & c.bit) v.emplace_back(c.word);
    return v;
}

std::vector<std::string> host_names(const roc_selector *s)
{
    std::vector<std::string> v;
    for (int i = 0; s->hosts != nullptr && i < s->hosts->count; ++i)
        v.push_back(object_name(QOB_TYPE_HOST, s->hosts->uuids[i]));
    return v;
}

// The stored pair has the host first, but the text puts the device first. A pair with both halves
// reads "drive1@host1", one with a nil host reads "drive1", and one with a nil device reads
// "@host1".
std::vector<std::string> restriction_texts(const roc_selector *s)
{
    std::vector<std::string> v;
    for (int i = 0; s->restrictions != nullptr && i + 1 < s->restrictions->count; i += 2) {
        const uu_uuid &host = s->restrictions->uuids[i];
        const uu_uuid &device = s->restrictions->uuids[i + 1];
        std::string t = is_nil(device) ? "" : object_name(QOB_TYPE_DEVICE, device);
        if (!is_nil(host)) t += "@" + object_name(QOB_TYPE_HOST, host);
        v.push_back(t);
    }
    return v;
}

// The codes are those cvt__parse_ssel_encryption produces, with 0 for a selector made without the
// option. A new code has to be added in both places.
std::string encryption_word(uint8_t code)
{
    switch (code) {
    case 0:
        return "undefined";
    case 1:
        return "off";
    case 2:
        return "on";
    case 4:
        return "forcedoff";
    case 8:
        return "swencryption";
    default:
        return "unknown";
    }
}

std::string wait_text(const roc_selector *s)
{
    char buf[CVU_TIMEUNITS_TEXT_MAX];
    return cvu__timeunits_to_text(static_cast<int>(s->wait_count), static_cast<int>(s->wait_unit),
                                  buf);
}

// One multi-valued line of the long form: the label with ": " for one value
// and "s:" for several, then the values; "[fallback]" without any.
void print_values(const char *stem, const std::vector<std::string> &values, const char *fallback)
{
    // Both endings are two characters long, so every label can be padded to the same 25 columns as
    // the fixed labels in print_long. A stem may have at most 19 characters (4 + 19 + 2 = 25), as
    // resize would cut a longer one.
    std::string label = std::string("    ") + stem + (values.size() == 1 ? ": " : "s:");
    label.resize(25, ' ');
    if (values.empty()) {
        cvt__print("%s[%s]\n", label.c_str(), fallback);
        return;
    }
    // A GUI session gets one line per value with the label repeated on each, where other sessions
    // get a single line joined by commas.
    if (kd::cvt::session().gui) {
        for (const std::string &v : values)
            cvt__print("%s%s\n", label.c_str(), v.c_str());
        return;
    }
    std::string joined;
    for (const std::string &v : values)
        joined += (joined.empty() ? "" : ", ") + v;
    cvt__print("%s%s\n", label.c_str(), joined.c_str());
}

// A missing list prints as "all" or "none" depending on its flag, which tells a selector open to
// everything from one that has nothing set. The mask 0x0f is all four content types and is shown
// as one word.
void print_long(const roc_selector *s)
{
    cvt__print("\n%s:\n", s->header.name != nullptr ? s->header.name : "");
    if (s->contents == 0)
        cvt__print("    Contents:            [none]\n");
    else if (s->contents == 0x0f)
        cvt__print("    Content:             [all]\n");
    else
        print_values("Content", content_words(s->contents), "none");
    print_values("Database", texts(s->db_names), (s->flags & ROC_FLAG_ANY_DBNAME) ? "all" : "none");
    print_values("Database ID", texts(s->db_ids), (s->flags & ROC_FLAG_ANY_DBID) ? "all" : "none");
    print_values("Host", host_names(s), (s->flags & ROC_FLAG_ANY_HOST) ? "all" : "none");
    print_values("Restriction", restriction_texts(s), "none");
    if (s->copy_number == 0)
        cvt__print("    Copy number:         [any]\n");
    else
        cvt__print("    Copy number:         %d\n", s->copy_number);
    if (s->family[0] == '\0')
        cvt__print("    Media family:        [none]\n");
    else
        cvt__print("    Media family:        %s\n", s->family);
    cvt__print("    Encryption:          %s\n", encryption_word(s->kdnenc).c_str());
    cvt__print("    Resource wait time:  %s\n", wait_text(s).c_str());
    char u[UU_STRING_SIZE];
    uu__to_string(&s->header.uuid, u);
    cvt__print("    UUID:                %s\n", u);
}

// A table column: its cells, line by line.
struct Column {
    const char *format; // for one cell
    size_t cut;         // a longer text is cut after cut characters and a "-"; 0 never
    std::vector<std::string> first, more;
};

// A value cut into pieces that fit the column.
std::vector<std::string> pieces(const std::string &text, size_t cut)
{
    // A text of cut + 1 characters still fits whole, because a cut piece with its hyphen has that
    // width too. With cut 9, ten characters stay as they are, while "abcdefghijkl" becomes
    // "abcdefghi-" and "jkl". The last piece is always pushed, so even an empty text yields one
    // cell.
    std::vector<std::string> out;
    std::string rest = text;
    while (cut > 0 && rest.size() > cut + 1) {
        out.push_back(rest.substr(0, cut) + "-");
        rest = rest.substr(cut);
    }
    out.push_back(rest);
    return out;
}

// The fallback is used only when there are no values at all, which gives each column at least one
// cell in first.
void fill(Column *c, const std::vector<std::string> &values, const char *fallback)
{
    c->first = pieces(values.empty() ? fallback : values[0], c->cut);
    for (size_t i = 1; i < values.size(); ++i)
        for (const std::string &p : pieces(values[i], c->cut))
            c->more.push_back(p);
}

void print_table_header()
{
    cvt__print("Name       Database Database       Host name    Content      Copy"
               " Media      Device       Resource     Encryption\n");
    cvt__print("           name     id                                       #   "
               " family     restriction  wait time \n");
    cvt__print("%s\n", std::string(114, '_').c_str());
}

void print_row(const roc_selector *s)
{
    // Where cut is set it is one less than the width in the format, leaving room for the hyphen.
    // Change the two together, or wrapped pieces will push later columns out of line.
    Column cols[] = {
        {"%-10s", 9, {}, {}},    {" %-8s", 0, {}, {}},   {" %-14s", 0, {}, {}},
        {" %-12s", 11, {}, {}},  {" %-12s", 0, {}, {}},  {" %-4s", 0, {}, {}},
        {" %-10s", 9, {}, {}},   {" %-12s", 11, {}, {}}, {" %-10s", 0, {}, {}},
        {"   %-10s", 0, {}, {}},
    };
    fill(&cols[0], {s->header.name != nullptr ? s->header.name : ""}, "");
    fill(&cols[1], texts(s->db_names), (s->flags & ROC_FLAG_ANY_DBNAME) ? "all" : "none");
    fill(&cols[2], texts(s->db_ids), (s->flags & ROC_FLAG_ANY_DBID) ? "all" : "none");
    fill(&cols[3], host_names(s), (s->flags & ROC_FLAG_ANY_HOST) ? "all" : "none");
    if (s->contents == 0x0f)
        fill(&cols[4], {"all"}, "");
    else
        fill(&cols[4], content_words(s->contents), "none");
    fill(&cols[5], {s->copy_number == 0 ? std::string("*") : std::to_string(s->copy_number)}, "");
    fill(&cols[6], {s->family[0] != '\0' ? s->family : "none"}, "");
    fill(&cols[7], restriction_texts(s), "none");
    fill(&cols[8], {wait_text(s)}, "");
    fill(&cols[9], {encryption_word(s->kdnenc)}, "");
    // The row has as many lines as the tallest first group plus the tallest later group. If the
    // name wraps into two pieces and there are three databases, that is 2 + 2 lines: the second
    // database waits for line three, below the end of the name.
    size_t first_lines = 0, more_lines = 0;
    for (const Column &c : cols) {
        first_lines = std::max(first_lines, c.first.size());
        more_lines = std::max(more_lines, c.more.size());
    }
    for (size_t line = 0; line < first_lines + more_lines; ++line) {
        std::string out;
        for (const Column &c : cols) {
            const std::vector<std::string> &cells = line < first_lines ? c.first : c.more;
            const size_t at = line < first_lines ? line : line - first_lines;
            const std::string cell = at < cells.size() ? cells[at] : "";
            // Columns that have run out of cells still print padding, which keeps those to their
            // right in place. snprintf limits a cell to 511 characters.
            char buf[512];
            std::snprintf(buf, sizeof buf, c.format, cell.c_str());
            out += buf;
        }
        cvt__print("%s\n", out.c_str());
    }
}

} // namespace

extern "C" {

// Appends to what text already holds, so the caller must pass a terminated string in a buffer of
// max + 1 bytes. Each value gets its own keyword: content full with database sales gives " content
// full dbname sales". If the result is too long, text is left unchanged and 0 is returned.
int cvt__add_content_filter(const cvt_ssel_options *o, char *text, int max)
{
    std::string s = text;
    for (const auto &c : kContents)
        if (o->set.content & c.bit) s += std::string(" content ") + c.word;
    for (const std::string &n : texts(o->set.db_names))
        s += " dbname " + n;
    for (const std::string &n : texts(o->set.db_ids))
        s += " dbid " + n;
    for (const std::string &n : texts(o->set.host_names))
        s += " host " + n;
    // A copy number given as "*" is 0 and adds no condition, so selectors with any copy number are
    // listed.
    if (o->copy_given && o->copy_number != 0) s += " copynumber " + std::to_string(o->copy_number);
    if (static_cast<int>(s.size()) > max) {
        cvt__error(0, "Error: enum expression too long.\n");
        return 0;
    }
    std::snprintf(text, static_cast<size_t>(max) + 1, "%s", s.c_str());
    return 1;
}

int cvt__lsssel(int argc, char **argv)
{
    cvt_ssel_options o{};
    if (!cvt__parse_ssel_options(argc, argv, cvt__lsssel_options, &o)) return 1;
    char selection[kSelectionMax + 1] = "";
    if (!cvt__add_content_filter(&o, selection, kSelectionMax)) {
        cvt__free_ssel_options(&o);
        return 1;
    }
    roc_match_list *found = nullptr;
    int err = 0;
    // Null instead of an empty expression asks for all selectors.
    if (!roc__find_match(selection[0] != '\0' ? selection : nullptr,
                         ROC_MATCH_ALL | ROC_MATCH_SORTED, &found, &err)) {
        cvt__error(err, "Error: unable to enumerate configurations\n");
        cvt__free_ssel_options(&o);
        return 1;
    }
    const uint32_t total = found != nullptr ? found->count : 0;
    // These pointers are borrowed from found, so the matches may be freed only after the last line
    // is printed.
    std::vector<const roc_selector *> shown;
    int status = 0;
    if (o.names == nullptr || o.names->count == 0) {
        for (uint32_t i = 0; i < total; ++i)
            shown.push_back(found->entries[i].selector);
    } else {
        // Names are looked up among the matches that passed the filters, so an existing selector
        // that a filter excludes is reported as not found too. Output follows the order of the
        // command line, and a name given twice is shown twice. A missing name sets the status but
        // does not hold back the others.
        for (int k = 0; k < o.names->count; ++k) {
            const roc_selector *hit = nullptr;
            for (uint32_t i = 0; hit == nullptr && i < total; ++i) {
                const char *n = found->entries[i].selector->header.name;
                if (n != nullptr && std::strcmp(n, o.names->entries[k]) == 0)
                    hit = found->entries[i].selector;
            }
            if (hit == nullptr) {
                cvt__error(QOB_ERR_NAME_NOT_FOUND, "Error: storage selector %s\n",
                           o.names->entries[k]);
                status = 1;
            } else {
                shown.push_back(hit);
            }
        }
    }
    bool header = false;
    for (const roc_selector *s : shown) {
        if (kd::cvt::interrupted) break;
        if (o.short_form) {
            cvt__print("%s\n", s->header.name != nullptr ? s->header.name : "");
        } else if (o.long_form) {
            print_long(s);
        } else {
            // The heading waits for the first row, so an empty listing prints nothing.
            if (!header) print_table_header();
            header = true;
            print_row(s);
        }
    }
    // Reached after an interrupt as well, since the loop above breaks rather than returns.
    for (uint32_t i = 0; i < total; ++i)
        qob__free(&found->entries[i].selector->header);
    if (found != nullptr) mm__free(ROC_MATCH_LIST_TAG, found);
    cvt__free_ssel_options(&o);
    return status;
}

} // extern "C"
