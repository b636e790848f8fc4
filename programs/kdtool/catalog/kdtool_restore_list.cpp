// lsrestore and rmrestore: the queued restore items by item-number
// patterns, shown in three blocks (source and destination; level and time;
// volumes and section), each short or labelled, and removed with the
// grouping items left without anything below them.
#include <cstring>
#include <ctime>
#include <string>

#include "programs/kdtool/catalog/internal/kdtool_restore_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Which parts of an item to print. The caller combines them by the item's depth, so that a
// sub-item doesn't repeat what its parent has shown.
constexpr unsigned kBlock1 = 0x1, kBlock2 = 0x2, kBlock3 = 0x4;
// How to print: these bits come from the command's options and apply to the whole listing.
constexpr unsigned kOnePerLine = 0x1, kLong = 0x4, kPositions = 0x200;

// Two entries give "a,b"; a null list gives an empty text.
std::string cvt__join_text_list(const tx_text_list *l)
{
    std::string out;
    for (int i = 0; l != nullptr && i < l->count; ++i)
        out += (i ? "," : "") + std::string(l->entries[i]);
    return out;
}

// Tells whether a line holds more than its leading blanks. A line that begins with an item number
// counts as text, since the padding after the number is not leading.
bool cvt__line_has_text(const std::string &t)
{
    size_t i = 0;
    while (i < t.size() && t[i] == ' ')
        ++i;
    return t.size() - i > 1;
}

// odpi holds, by position, source path, destination path, position and inode. A missing list or a
// short one gives an empty text, so callers test the first character and not for null.
const char *entry(const rj_re_data *d, int k)
{
    return d->odpi != nullptr && d->odpi->count > k ? d->odpi->entries[k] : "";
}

// Prints the blocks asked for in f, in the form asked for in l. The item number goes out with the
// first block printed; printed tells the later blocks to leave it out.
void cvt__print_restore_item(unsigned f, unsigned l, const cvt_restore_node *n)
{
    const rj_re_data *d = n->item;
    char num[40];
    cvt__restore_item_number_text(d->inum, num, sizeof num);
    // Four blanks for each level, so a section two levels down starts at column 8. Only the long
    // form uses this.
    const std::string indent(static_cast<size_t>(4 * cvt__restore_item_depth(n)), ' ');
    const char *in = indent.c_str();
    const char *src = *entry(d, 0) ? entry(d, 0) : "(all)";
    const char *dst = *entry(d, 1) ? entry(d, 1) : "(original location)";
    const char *pos = entry(d, 2), *inode = entry(d, 3);
    const bool lng = l & kLong;
    bool printed = false;
    if (f & kBlock1) {
        printed = true;
        if (lng) {
            cvt__print("%s%s:\n", in, num);
            cvt__print("%s    %s\n", in, "Data saved from:");
            if (d->orighost != nullptr) cvt__print("%s        %-20s%s\n", in, "Host:", d->orighost);
            cvt__print("%s        %-20s%s\n", in, "Path:", src);
            cvt__print("%s    %s\n", in, "Restore data to:");
            cvt__print("%s        %-20s%s\n", in, "Host:", d->desthost != nullptr ? d->desthost : "");
            cvt__print("%s        %-20s%s\n", in, "Path:", dst);
            cvt__print("%s    %-20s%d\n", in, "Priority:", d->priority);
            std::string controls;
            const struct {
                unsigned bit;
                const char *text;
            } kControls[] = {{CVT_RC_INCREMENTAL, "NDMP incremental restore"},
                             {CVT_RC_KEEP_EXISTING, "keep existing files"},
                             {CVT_RC_KEEP_INUSE, "keep Windows in-use files"},
                             {CVT_RC_NO_POSITION, "direct positioning disabled"}};
            // Collects the texts of the bits that are set, in table order and separated by ", ".
            for (const auto &c : kControls)
                if (d->rflags & c.bit) controls += (controls.empty() ? "" : ", ") + std::string(c.text);
            if (!controls.empty()) cvt__print("%s    %-20s%s\n", in, "Controls:", controls.c_str());
        } else
            cvt__print("%-8s %-11s %-23s %-11s %s\n", num, d->orighost != nullptr ? d->orighost : "",
                       src, d->desthost != nullptr ? d->desthost : "", dst);
    }
    // Signed copies, so that a negative value can mean not known. Level 0 is a real level and is
    // tested with >= 0; file, section and id count only above 0.
    const int level = static_cast<int32_t>(d->alevel);
    const int file = static_cast<int32_t>(d->filenumber);
    const int section = static_cast<int32_t>(d->filesection);
    const int id = static_cast<int32_t>(d->backup_id);
    if (f & kBlock2) {
        struct tm tm {
        };
        const time_t t = d->archive_create;
        // tm is filled, and later printed, only for a known time.
        if (t != 0) localtime_r(&t, &tm);
        if (lng) {
            if (!printed) cvt__print("%s%s:\n", in, num);
            if (t != 0)
                cvt__print("%s    %-20s%04d/%02d/%02d.%02d:%02d:%02d\n", in, "Created:",
                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                           tm.tm_sec);
            if (file > 0) cvt__print("%s    %-20s%d\n", in, "File number:", file);
            if (d->device != nullptr)
                cvt__print("%s    %-20s%s%s\n", in, "Device:", d->device,
                           d->expl_device ? " (explicit)" : "");
            // On a terminal the label stands on the first option only and the others line up below
            // it; a GUI session gets it on each line.
            for (int i = 0; d->kdtar_opt != nullptr && i < d->kdtar_opt->count; ++i)
                cvt__print("%s    %-20s%s\n", in,
                           i == 0 || kd::cvt::session().gui ? "Kdtar options:" : "",
                           d->kdtar_opt->entries[i]);
            // 0 means that no choice was made and prints nothing; 2 is yes and other values are
            // no.
            if (d->run_choice != 0)
                cvt__print("%s    %-20s%s\n", in, "Privileged op:", d->run_choice == 2 ? "yes" : "no");
        } else if (level >= 0 || t != 0 || file > 0) {
            // The number, or blanks in its place, and five more blanks put the text at column 13.
            // Level 0 in file 7 without a time reads "Level 0, in file 7:" there.
            char line[200];
            if (level >= 0)
                std::snprintf(line, sizeof line, "%-8s     Level %d", printed ? "" : num, level);
            else
                std::snprintf(line, sizeof line, "%-8s     Level unavailable", printed ? "" : num);
            std::string text = line;
            if (t != 0) {
                std::snprintf(line, sizeof line, ", created %04d/%02d/%02d.%02d:%02d",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
                text += line;
            }
            if (file > 0) text += ", in file " + std::to_string(file);
            cvt__print("%s:\n", text.c_str());
        }
        printed = true;
    }
    if (f & kBlock3) {
        if (lng) {
            if (!printed) cvt__print("%s%s:\n", in, num);
            if (id > 0) cvt__print("%s    %-20s%d\n", in, "Backup ID:", id);
            // A raw item names its volumes as lists taken from the request; a catalog item has the
            // one volume of its section.
            if (d->raw) {
                if (d->r_vid_list != nullptr && d->r_vid_list->count > 0)
                    cvt__print("%s    %-20s%s\n", in,
                               "Volume ID:", cvt__join_text_list(d->r_vid_list).c_str());
                if (d->r_tag_list != nullptr && d->r_tag_list->count > 0)
                    cvt__print("%s    %-20s%s\n", in,
                               "Volume tag:", cvt__join_text_list(d->r_tag_list).c_str());
            } else {
                if (d->vid != nullptr) cvt__print("%s    %-20s%s\n", in, "Volume ID:", d->vid);
                if (d->tag != nullptr) cvt__print("%s    %-20s%s\n", in, "Volume tag:", d->tag);
            }
            if (section > 0)
                cvt__print("%s    %-20s%d%s\n", in, "File section:", section,
                           d->is_contin ? " (continuation)" : "");
            if (*pos) cvt__print("%s    %-20s%s\n", in, "Position:", pos);
            if (*inode) cvt__print("%s    %-20s%s\n", in, "Inode:", inode);
        } else {
            // The text starts at column 17, four further in than the level line of the second
            // block.
            char head[64];
            std::snprintf(head, sizeof head, "%-8s         ", printed ? "" : num);
            std::string text = head;
            if (id > 0) {
                text += "ID " + std::to_string(id);
                // The colon is added only if a volume or tag follows. Id 12, volume "v3" and
                // section 2 give "ID 12: Volume v3, Section 2".
                if (!d->raw && (d->vid != nullptr || d->tag != nullptr)) text += ": ";
            }
            if (d->raw) {
                const bool vids = d->r_vid_list != nullptr && d->r_vid_list->count > 0;
                if (vids) text += "Volume " + cvt__join_text_list(d->r_vid_list);
                if (d->r_tag_list != nullptr && d->r_tag_list->count > 0)
                    text +=
                        std::string(vids ? "; " : "") + "Tag " + cvt__join_text_list(d->r_tag_list);
            } else {
                if (d->vid != nullptr) text += std::string("Volume ") + d->vid;
                if (d->tag != nullptr)
                    text += std::string(d->vid != nullptr ? ", " : "") + "Tag " + d->tag;
            }
            if (section > 0) text += ", Section " + std::to_string(section);
            if (d->is_contin) text += " (continuation)";
            // The short form shows the position only on request, while the long form shows it
            // whenever there is one.
            if ((l & kPositions) && *pos)
                text += std::string(cvt__line_has_text(text) ? ", " : "") + "Position " + pos;
            // Grouping items may have nothing to say here, and a line of blanks is not printed.
            if (cvt__line_has_text(text)) cvt__print("%s\n", text.c_str());
        }
    }
}

// The listing takes only items whose sel is exactly 2, while rmrestore takes any value but 0. Call
// it after cvt__select_restore_items, which the marks depend on.
bool shown(const rj_re_data *d, bool raw, bool cooked)
{
    return d->sel == 2 && (d->raw ? raw : cooked);
}

void header()
{
    // The columns start at 0, 9, 21, 45 and 57 and must match the widths 8, 11, 23 and 11 in the
    // short form of the first block.
    cvt__print("Item     Restore data saved from...          To...\n");
    cvt__print("  #      Host        Path                    Host        Path\n");
}

} // namespace

extern "C" {

KDTOOL_API int cvt__lsrestore(int argc, char **argv)
{
    cvt_restore_options o{};
    if (!cvt__parse_restore_options(argc, argv, GO_OPTIONS_AFTER_NAMES | GO_NAMES_IN_PLACE,
                                    cvt__lsrestore_options, &o))
        return 1;
    tx_text_list *all = nullptr;
    const tx_text_list *patterns = o.names;
    int err = 0;
    if (patterns == nullptr || patterns->count == 0) {
        // An empty queue is no error when nothing in particular was asked for, and prints not even
        // a heading.
        if (!cvt__restores_pending()) {
            cvt__free_restore_options(&o);
            return 0;
        }
        tx__add_to_text_list(&all, "*", 0, &err);
        // patterns only borrows: the list belongs either to the options or to all, and each is
        // freed at the end by its own call.
        patterns = all;
    }
    int status = 0;
    if (!cvt__select_restore_items(patterns)) status = 1;
    // With neither --raw nor --catalog, or with both, the two are true and nothing is filtered
    // out; one alone hides the other kind.
    const bool raw = o.raw || !o.catalog, cooked = o.catalog || !o.raw;
    const unsigned l = (o.oneperline ? kOnePerLine : 0) | (o.long_count ? kLong : 0) |
                       (o.show_position ? kPositions : 0);
    if (status == 0 && o.short_count) {
        cvt__columns_reset();
        for (cvt_restore_node *n = cvt__restore_queue_head(); n != nullptr; n = n->next)
            if (shown(n->item, raw, cooked)) {
                char num[40];
                cvt__columns_add(cvt__restore_item_number_text(n->item->inum, num, sizeof num));
            }
        cvt__columns_print(o.oneperline ? CVT_COLUMNS_ONE_PER_LINE : 0, 1);
    } else if (status == 0) {
        // The brief form prints one line for each top number and can't show sub-items, so a shown
        // item with a second number switches the whole listing to the detailed form.
        bool detail = o.detail || o.long_count;
        for (cvt_restore_node *n = cvt__restore_queue_head(); n != nullptr && !detail; n = n->next)
            if (shown(n->item, raw, cooked) && n->item->inum[1] > 0) detail = true;
        bool first = true;
        uint32_t last_top = 0;
        for (cvt_restore_node *n = cvt__restore_queue_head(); n != nullptr; n = n->next) {
            if (!shown(n->item, raw, cooked)) continue;
            if (!detail) {
                // Keeps to one line for each top number.
                if (n->item->inum[0] == last_top) continue;
                if (first && !o.noheader) header();
                first = false;
                last_top = n->item->inum[0];
                cvt__print_restore_item(kBlock1, l, n);
                continue;
            }
            // The long form labels its fields, so it needs no heading.
            if (first && !o.noheader && !o.long_count) header();
            if (!first) cvt__print("\n");
            first = false;
            const int top = cvt__restore_item_depth(n);
            // The queue holds an item's descendants directly after it, so those below n run up to
            // the first item that is no deeper than n. They are printed without a test of their
            // own marks.
            for (cvt_restore_node *m = n; m != nullptr; m = m->next) {
                const int depth = cvt__restore_item_depth(m);
                if (m != n && depth <= top) break;
                const unsigned s = m == n ? kBlock1 : 0;
                const rj_re_data *d = m->item;
                // Grouping items show only what those below them share. For 1, 1.1, 1.1.1 and
                // 1.1.2 listed from 1, item 1 prints source and destination, 1.1 level and time,
                // and the last two their volumes. A continuation at depth 1 leaves out level and
                // time, which the section before it has shown. The item the listing starts from
                // also prints its first block, whatever its depth.
                unsigned f = 0;
                if (depth == 0)
                    f = s | (d->has_subord ? 0 : kBlock2 | kBlock3);
                else if (depth == 1)
                    f = d->has_subord ? s | kBlock2
                                      : s | kBlock3 | (d->is_contin ? 0 : kBlock2);
                else
                    f = kBlock3 | (m == n ? kBlock2 | kBlock1 : 0);
                cvt__print_restore_item(f, l, m);
            }
        }
    }
    tx__free_text_list(&all);
    cvt__free_restore_options(&o);
    return status;
}

KDTOOL_API int cvt__rmrestore(int argc, char **argv)
{
    cvt_restore_options o{};
    if (!cvt__parse_restore_options(argc, argv, GO_OPTIONS_AFTER_NAMES | GO_NAMES_IN_PLACE,
                                    cvt__rmrestore_options, &o))
        return 1;
    const bool none = o.names == nullptr || o.names->count == 0;
    // Removal needs an explicit choice, unlike lsrestore, where no pattern means everything.
    if (none && !o.all) {
        cvt__error(0, "Error: you must specify at least one restore item or --all.\n");
        cvt__free_restore_options(&o);
        return 1;
    }
    // If the selection fails, the command ends before the first removal, so the queue is
    // unchanged.
    if (!o.all && !cvt__select_restore_items(o.names)) {
        cvt__free_restore_options(&o);
        return 1;
    }
    for (cvt_restore_node *n = cvt__restore_queue_head(); n != nullptr;) {
        // Taken before the removal, which ends the use of n.
        cvt_restore_node *next = n->next;
        if (o.all || n->item->sel != 0) cvt__remove_restore_item(n);
        n = next;
    }
    // Grouping items with nothing but grouping items below them go too.
    for (cvt_restore_node *n = cvt__restore_queue_head(); n != nullptr;) {
        cvt_restore_node *next = n->next;
        if (n->item->has_subord) {
            // The items below n lie between it and end; a null end means that they run to the end
            // of the queue.
            cvt_restore_node *end = cvt__next_restore_item_at_depth(n);
            bool content = false;
            // Only items that carry data count, not nested groups. After 1.1.1 and 1.1.2 are
            // removed, 1 still has 1.1 below it, but neither holds data, so this one forward pass
            // drops 1 and then 1.1.
            for (cvt_restore_node *m = n->next; m != end; m = m->next)
                if (!m->item->has_subord) content = true;
            if (!content) cvt__remove_restore_item(n);
        }
        n = next;
    }
    cvt__free_restore_options(&o);
    return 0;
}

} // extern "C"
