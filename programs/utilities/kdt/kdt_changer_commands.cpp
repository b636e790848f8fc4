// The commands on the open changer: moves and positioning, element status,
// drive identities, element name decoding, the import/export door, the
// front panel and element status initialisation.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/devices/changer_handler.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::present;
using kd::kdt::state;
using kd::kdt::word;

// Carries out the commands on an open changer. cmd_changer selects a handler by the row's number;
// the handlers turn words into element types and numbers through kdt__decode_element and pass them
// to the th__ calls. Outcomes mostly go through reported, which keeps the shared error word in
// step with the last call. The changer must be open and kdt__changer_setup must have run, since
// the handlers use the handle unchecked and rely on the element counts and the sensing ability
// stored there.
const char *const kTypeNames[4] = {"mte", "se", "iee", "dte"};
// Source of padding for the %.*s conversions, where the precision sets how many blanks are
// printed.
const char kBlanks[] = "                                        ";

// Leaves a changer failure in the error word and reports it; a success
// clears the word.
// The code is read through err after the call that set it.
bool reported(bool ok, const int *err, const char *what)
{
    // kdt__main ends with this word as its exit status, so a later success wipes out an earlier
    // failure.
    state().error = ok ? 0 : *err;
    if (!ok) kdt__report_th(what);
    return ok;
}

// Element word i as a type and number; false (reported) when it names
// none.
bool element(int i, int *type, int *number)
{
    *number = kdt__decode_element(word(i).text, type);
    // kdt__decode_element has already printed the reason when it returns -1.
    return *number >= 0;
}

// A move takes source, destination and an optional transport; positioning has no source, so its
// words start one place earlier. Every word is decoded before the changer is asked to do anything,
// so a bad name moves nothing.
void move(bool position)
{
    const int h = state().handler.handle;
    // Transport 1 is used when the optional word is missing.
    int src_type = 0, src = 0, dst_type = 0, dst = 0, xport_type = 0, xport = 1;
    const int dest_word = position ? 1 : 2;
    if (!position) {
        if (!present(1)) {
            out("missing src arg\n");
            return;
        }
    }
    if (!present(dest_word)) {
        out("missing dest arg\n");
        return;
    }
    if (!position && !element(1, &src_type, &src)) return;
    if (!element(dest_word, &dst_type, &dst)) return;
    if (present(dest_word + 1) && !element(dest_word + 1, &xport_type, &xport)) return;
    int err = 0;
    if (position)
        reported(th__position(h, xport, dst_type, dst, &err) != 0, &err, "position");
    else
        reported(th__move(h, xport, src_type, src, dst_type, dst, &err) != 0, &err, "move");
}

// The element of running index i (from 1) by the counts, in type order.
bool element_of_index(int i, int *type, int *number)
{
    // Subtracts the count of each type until the index fits. With counts 1, 40, 0 and 2, index 42
    // becomes 41, then 1, passes the empty third type and ends as dte 1.
    const int *counts = state().handler.counts;
    for (int t = 0; t < 4; ++t) {
        if (i <= counts[t]) {
            *type = t;
            *number = i;
            return true;
        }
        i -= counts[t];
    }
    // The index exceeds the sum of the counts; the outputs are left untouched.
    return false;
}

// One line of element status: sensed when the changer can, else probed by
// moving the element onto itself.
void show_element(int index, int type, int number)
{
    const int h = state().handler.handle;
    out("%-4s: ", kdt__element_name(type, number));
    th_element_status es{};
    int err = 0;
    // This flag comes from the changer's own list of operations, read at setup.
    if (state().handler.ok[3]) {
        int code = 0;
        if (!reported(th__sense_element(h, type, number, &es, &code, &err) != 0, &err, "")) return;
        if (code != 0) {
            out("unexpected element state: %s\n", kd::kdt::etext(code));
            return;
        }
    } else {
        // A cartridge that can be moved onto its own place proves the element full, and
        // TH_ERR_SOURCE_IS_EMPTY proves it reachable but empty. Other failures are reported, and
        // the line then goes on with acc=0 and full=0.
        const bool moved = th__move(h, 1, type, number, type, number, &err) != 0;
        bool full = moved;
        if (!moved && err != TH_ERR_SOURCE_IS_EMPTY) {
            char what[64];
            std::snprintf(what, sizeof what, "checking slot %d for cartridge", index);
            reported(false, &err, what);
        }
        es.flags = (moved || err == TH_ERR_SOURCE_IS_EMPTY ? TH_EL_ACCESSIBLE : 0) |
                   (full ? TH_EL_FULL : 0);
    }
    constexpr int kUncertain = 0x40;
    out("acc=%d, exc=%d, full=%d%s", es.flags & TH_EL_ACCESSIBLE ? 1 : 0,
        es.flags & TH_EL_EXCEPTION ? 1 : 0, es.flags & TH_EL_FULL ? 1 : 0,
        es.flags & kUncertain ? "?," : ", ");
    const bool questionable = (es.flags & TH_EL_TAG_QUESTIONABLE) != 0;
    if (es.flags & TH_EL_VOLTAG) {
        // Ends the label before strlen and the output read it as a string.
        es.voltag[sizeof es.voltag - 1] = '\0';
        const char *mark = questionable ? "(?)" : "";
        // Aligns the next field at 11 characters of label and mark: an 8 character label gets 3
        // blanks, or none when the mark follows it.
        int pad = 11 - static_cast<int>(std::strlen(es.voltag) + std::strlen(mark));
        if (pad < 0) pad = 0;
        // The record carries no volume sequence number: a changer that
        // reports one is not known to this layer.
        out(" volid = \"%s\"%s, %.*svolseq=%d", es.voltag, mark, pad, kBlanks, 0);
    } else {
        out(" (volid not reported%s)", questionable ? ", questionable" : "");
    }
    std::string source = "[unknown]";
    // The name is copied because kdt__element_name returns a static buffer that its next call
    // overwrites.
    if (es.flags & TH_EL_SOURCE_KNOWN) source = kdt__element_name(es.source_type, es.source_number);
    out(", source=%s", source.c_str());
    // Bus data is shown for drives only, and only if at least one half of the address is known;
    // the other half then prints as (?).
    if (type == TH_DATA_TRANSFER && (es.drive_flags & (TH_EL_SCSI_ID_KNOWN | TH_EL_LUN_KNOWN))) {
        out(", bus info: target ");
        if (es.drive_flags & TH_EL_SCSI_ID_KNOWN)
            out("%d", es.scsi_id);
        else
            out("(?)");
        if (es.drive_flags & TH_EL_LUN_KNOWN)
            out(", lun %d", es.lun);
        else
            out(", lun (?)");
    }
    out("\n");
}

void element_status()
{
    int type = 0, number = 0;
    if (present(1)) {
        if (element(1, &type, &number)) show_element(1, type, number);
        return;
    }
    // The running index goes from 1 to the sum of the counts, which element_of_index turns back
    // into type and number.
    const int *c = state().handler.counts;
    const int elements = c[0] + c[1] + c[2] + c[3];
    for (int i = 1; i <= elements; ++i)
        if (element_of_index(i, &type, &number)) show_element(i, type, number);
}

// Works in two passes, because the column widths are known only after all identities have been
// read. Without an argument it covers drives 1 to the drive count; a plain number or an element
// name limits it to one drive.
void identities()
{
    const int h = state().handler.handle;
    int first = 1, last = state().handler.counts[TH_DATA_TRANSFER];
    if (present(1)) {
        int type = 0;
        if (kd::kdt::numeric(1))
            first = word(1).value;
        else if (!element(1, &type, &first))
            return;
        last = first;
    }
    // A changer without drives gives 0 as the last number and ends here.
    if (last < first) return;
    const int n = last - first + 1;
    th_drive_id *ids = new (std::nothrow) th_drive_id[static_cast<size_t>(n)]();
    if (ids == nullptr) {
        out("no memory to hold ids!\n");
        return;
    }
    // The lengths of the two headings are the smallest widths. They keep the precisions in the
    // heading line from going negative, which printf would treat as no precision at all.
    size_t vendor = 6, product = 7;
    for (int i = 0; i < n; ++i) {
        th_drive_id &id = ids[i];
        int err = 0;
        if (!reported(th__read_id(h, first + i, &id, &err) != 0, &err, "")) {
            // Clears whatever the failed read left, so the empty serial number makes the second
            // pass skip this drive.
            id = th_drive_id{};
            continue;
        }
        id.vendor[sizeof id.vendor - 1] = id.product[sizeof id.product - 1] = '\0';
        id.serial[sizeof id.serial - 1] = '\0';
        if (id.vendor[0] == '\0') continue;
        vendor = std::max(vendor, std::strlen(id.vendor));
        product = std::max(product, std::strlen(id.product));
    }
    bool header = false;
    for (int i = 0; i < n; ++i) {
        const th_drive_id &id = ids[i];
        if (id.serial[0] == '\0') continue;
        // The heading waits for the first drive with a serial number, so a list without one prints
        // nothing.
        if (!header)
            out("dte  vendor%.*s  product%.*s  serial number\n", static_cast<int>(vendor - 6),
                kBlanks, static_cast<int>(product - 7), kBlanks);
        header = true;
        out("%2d   %s%.*s  %s%.*s  %s\n", first + i, id.vendor,
            static_cast<int>(vendor - std::strlen(id.vendor)), kBlanks, id.product,
            static_cast<int>(product - std::strlen(id.product)), kBlanks, id.serial);
    }
    delete[] ids;
}

// No argument passes type 0 and number 0 for both ends, one argument makes a range of a single
// element, and two give its first and last element.
void sense_device()
{
    int from_type = 0, from = 0;
    if (present(1) && !element(1, &from_type, &from)) return;
    int to_type = from_type, to = from;
    if (present(2) && !element(2, &to_type, &to)) return;
    int err = 0;
    reported(th__sense_device(state().handler.handle, from_type, from, to_type, to, &err) != 0,
             &err, "sense_dev");
}

void decode_name()
{
    const kd::kdt::State &s = state();
    if (!present(1)) {
        out("element spec required\n");
        return;
    }
    // The rest of the line, without the blanks around it and its comment.
    std::string text = s.line + s.rest;
    // Without a # find returns npos, and substr then keeps the whole text.
    text = text.substr(0, text.find('#'));
    const size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t\r\n");
    // A line of blanks has no first position, so it becomes the empty string instead of being cut
    // with npos.
    text = a == std::string::npos ? "" : text.substr(a, b - a + 1);
    int type = 0;
    const int number = kdt__decode_element(text.c_str(), &type);
    if (number < 0) return;
    // The line grows step by step through decoding, mapping to an address, mapping back and
    // encoding. A failure on the way leaves the earlier results visible.
    out("%s (dec) %s/%d ", text.c_str(), type >= 0 && type < 4 ? kTypeNames[type] : "??", number);
    const int h = s.handler.handle;
    int address = 0, err = 0;
    if (!reported(th__map(h, type, number, &address, &err) != 0, &err, "th__map")) return;
    out("(map) %d ", address);
    // Kept apart from the decoded type and number, so a difference after the round trip shows in
    // the output.
    int utype = 0, unumber = 0;
    if (!reported(th__unmap(h, address, &utype, &unumber, &err) != 0, &err, "th__unmap")) return;
    out("(unmap) %s/%d ", utype >= 0 && utype < 4 ? kTypeNames[utype] : "??", unumber);
    out("(enc) %s\n", kdt__element_name(utype, unumber));
}

void door(int op)
{
    int err = 0;
    reported(th__ctl_port(state().handler.handle, 1, 1, op, &err) != 0, &err, "ctl_port");
}

void display()
{
    std::string text;
    // Joins the words from the fourth on with one blank after each, so runs of blanks typed
    // between them shrink to one.
    for (int i = 4; i < KDT_WORDS && present(i); ++i)
        text.append(word(i).text).push_back(' ');
    int err = 0;
    reported(th__display(state().handler.handle, word(1).value, word(2).value, word(3).value,
                         text.c_str(), &err) != 0,
             &err, "display");
}

} // namespace

int kdt__decode_element(const char *text, int *type)
{
    int err = 0;
    const int number = th__decode_element(state().handler.handle, text, type, &err);
    // The error code decides, not the number returned.
    if (err != 0) {
        state().error = err;
        kdt__report_th("decode_element");
        return -1;
    }
    return number;
}

// A failure here is not reported and leaves the error word alone, so the function can be used in
// the middle of an output line.
const char *kdt__element_name(int type, int number)
{
    static char name[80];
    char type_name[32] = "", text[40] = "";
    int err = 0;
    if (!th__encode_element(state().handler.handle, type, number, type_name, 0, text, sizeof text,
                            &err))
        return "??";
    std::snprintf(name, sizeof name, "%s%s", type_name, text);
    return name;
}

namespace kd::kdt
{

void cmd_changer(const kdt_command &row)
{
    switch (row.number) {
    case 14:
        move(false);
        break;
    case 15:
        move(true);
        break;
    case 43:
        element_status();
        break;
    case 75:
        identities();
        break;
    case 51:
        sense_device();
        break;
    case 44:
        decode_name();
        break;
    case 48:
        door(TH_PORT_OPEN);
        break;
    case 49:
        door(TH_PORT_CLOSE);
        break;
    case 50:
        display();
        break;
    default:
        break;
    }
}

} // namespace kd::kdt
