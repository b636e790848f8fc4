// The element geometry of a library reached through the device layer, as
// lsdev --geometry prints it: counts and addresses, the move matrix, the
// changer's characteristics, and the drive configured in each data transfer
// element.
#include <cstdio>
#include <string>

#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Bits of the geometry record's two characteristics bytes.
constexpr uint8_t kCanBlink = 0x01, kCanScroll = 0x02, kTwoD = 0x20, kIs120 = 0x40,
                  kFakeMte = 0x80;
// The barcode reader's state takes bits 2 to 4 of the first byte, between kCanScroll and kTwoD.
// Flags of 0x2c give 0x2c >> 2 = 11, and 11 & 7 = 3, which prints as "disabled".
constexpr int kBarcodeShift = 2, kBarcodeMask = 7;
constexpr uint8_t kFakeIee = 0x01, kOneTarget = 0x02;

void print_characteristics(const th_geometry &g)
{
    const bool two_d = (g.flags & kTwoD) != 0;
    cvt__print("    Device characteristics: two_d=%d, is_120=%d, fake_mte=%d, fake_iee=%d, "
               "one_target=%d\n",
               two_d ? 1 : 0, g.flags & kIs120 ? 1 : 0, g.flags & kFakeMte ? 1 : 0,
               g.flags2 & kFakeIee ? 1 : 0, g.flags2 & kOneTarget ? 1 : 0);
    // The row and magazine sizes are printed only for a two-dimensional layout.
    if (two_d)
        cvt__print("      row size = %d, magazine size = %d\n", g.slots_per_row, g.storage_count);
    // Only the states a changer opened directly can be in have words here; a
    // library daemon also knows "enabled".
    cvt__print_barcode_reader(g.flags >> kBarcodeShift & kBarcodeMask, 4);
    // field5 to field7: physical lines, physical characters, logical lines.
    cvt__print("    Display: ");
    // Zero physical lines is taken to mean no display, and the other display fields are then left
    // out.
    if (g.field5 != 0)
        cvt__print(" pdlines=%d, ldlines=%d, pdchars=%d, can_blink=%d, can_scroll=%d\n", g.field5,
                   g.field7, g.field6, g.flags & kCanBlink ? 1 : 0, g.flags & kCanScroll ? 1 : 0);
    else
        cvt__print(" none\n");
}

} // namespace

extern "C" {

// The changer's own log says what the error text alone cannot: the
// command and sense behind it.
void cvt__print_changer_error(int handle, const char *what, int code)
{
    // Code 0 means there is nothing to report, so neither the heading nor the log is printed.
    if (code == 0) return;
    char text[256];
    cvt__print("%s: %s\n", what, er__text(code, text, sizeof text));
    unsigned char entry[WST_LOG_ENTRY_MAX];
    int length = 0, err = 0;
    // A negative handle stands for a changer that was never opened, as when cvt__print_geometry
    // fails in th__open; there is no log to ask for then. A failed or empty dump also ends here,
    // with the error text already printed.
    if (handle < 0 ||
        !th__dump_log(handle, WST_DUMP_NO_SEND, entry, sizeof entry, &length, &err) ||
        length <= 0)
        return;
    cvt__print("\nLast error logged:\n");
    // The formatter writes to a descriptor, while output has to pass through cvt__print, so the
    // text takes a detour through a temporary file. The rewind is needed because the formatter
    // leaves the shared file position at the end of what it wrote.
    FILE *scratch = std::tmpfile();
    if (scratch == nullptr) return;
    int done = 0;
    th__format_log(-1, entry, length, fileno(scratch), &done, 0, nullptr, &err);
    std::rewind(scratch);
    char line[512];
    while (std::fgets(line, sizeof line, scratch) != nullptr)
        cvt__print("%s", line);
    std::fclose(scratch);
}

// cvt__print_element_range: a range is a count from its first address, so
// this one printer gives both.
void cvt__print_element_count(const char *name, int count, int first)
{
    // A count of 20 from address 1000 prints "1000 - 1019", the last address being first + count -
    // 1. With a count of 0 the first address means nothing and is not shown.
    if (count == 0)
        cvt__print("        0 %s\n", name);
    else if (count == 1)
        cvt__print("        1 %s: %d\n", name, first);
    else
        cvt__print("      %3d %s: %d - %d\n", count, name, first, first + count - 1);
}

void cvt__print_moves_and_ops(const uint8_t moves[16], const uint8_t ok[6])
{
    cvt__print("    Moves:\n");
    // The 16 moves form a 4 by 4 table, with the source as row and the destination as column, both
    // in this order. From se to dte is therefore moves[1 * 4 + 3], that is moves[7]. Just the
    // lowest bit of an entry counts.
    static const char *const from[] = {"mte", " se", "iee", "dte"};
    for (int f = 0; f < 4; ++f)
        cvt__print("       From %s, to: mte %d   se %d   iee %d   dte %d\n", from[f],
                   moves[f * 4] & 1, moves[f * 4 + 1] & 1, moves[f * 4 + 2] & 1,
                   moves[f * 4 + 3] & 1);
    cvt__print("    Ok_ops: move=%d, reserve=%d sense_dev=%d, sense_ele=%d, unload_any=%d, "
               "sense_dev_range=%d\n",
               ok[0] & 1, ok[1] & 1, ok[2] & 1, ok[3] & 1, ok[4] & 1, ok[5] & 1);
}

void cvt__print_barcode_reader(int state, int states)
{
    static const char *const words[] = {"[unknown]", "absent", "present", "disabled", "enabled"};
    constexpr int known = static_cast<int>(sizeof words / sizeof words[0]);
    // The caller's limit says which states are possible for its source: state 4 is "[invalid]"
    // with a limit of 4 but "enabled" with a limit of 5. The check against known keeps the index
    // inside the table even if a caller passes a larger limit.
    const bool valid = state >= 0 && state < states && state < known;
    cvt__print("    State of barcode reader: %s\n", valid ? words[state] : "[invalid]");
}

void cvt__print_dte_addresses(int handle, const uu_uuid *library, int dtes)
{
    bool unknown = false;
    // Drives are numbered from 1 by position, not by element address, and the same number serves
    // both the changer's status call and the search for the configured drive.
    for (int i = 1; i <= dtes; ++i) {
        cvt__print("    Dte %2d:  ", i);
        th_element_status es{};
        int code = 0, err = 0;
        if (!th__sense_element(handle, TH_DATA_TRANSFER, i, &es, &code, &err)) {
            char what[64];
            std::snprintf(what, sizeof what, "getting status for dte %d", i);
            cvt__print_changer_error(handle, what, err);
            continue;
        }
        if (es.drive_flags & TH_EL_SCSI_ID_KNOWN)
            cvt__print(" target %d  ", es.scsi_id);
        else
            cvt__print(" target *   ");
        if (es.drive_flags & TH_EL_LUN_KNOWN)
            cvt__print("lun %d ", es.lun);
        else
            cvt__print("lun * ");
        // One drive without a known target or lun is enough for the warning, which is printed once
        // after the loop. A drive whose status couldn't be read doesn't set it.
        if (!(es.drive_flags & TH_EL_SCSI_ID_KNOWN) || !(es.drive_flags & TH_EL_LUN_KNOWN))
            unknown = true;
        qob_object *chain = nullptr;
        int count = 0;
        if (!qde__find_drive_by_dte(library, i, &chain, &count, &err)) {
            cvt__error(err, "Error: can't get dte name\n");
            continue;
        }
        if (chain == nullptr) {
            cvt__print("no drive configured in dte\n");
            continue;
        }
        const auto *d = reinterpret_cast<const qde_device *>(chain);
        cvt__print("name %s", chain->name != nullptr ? chain->name : "");
        // A drive may have several attachments; the raw name shown is that of the first.
        if (d->attachments != nullptr)
            cvt__print(" (raw device name %s)\n", d->attachments->raw_name);
        else
            cvt__print("\n");
        qob__free_list(&chain);
    }
    if (unknown) cvt__print("      Warning: bus info unknown or drive not installed\n");
}

void cvt__print_geometry(int probe_flags, const uu_uuid *library, const char *raw_name)
{
    th_open_request req{};
    req.name = raw_name;
    req.dev_handle = -1;
    req.uuid = *library;
    if (probe_flags & CVT_PROBE_DEBUG) req.flags |= TH_OPEN_TRACE | TH_OPEN_REPORT_ERRORS;
    int o1 = 0, o2 = 0, o3 = 0, err = 0;
    const int h = th__open(&req, &o1, &o2, &o3, 0, &err);
    if (h < 0) {
        // A table version mismatch gets its own message; other open errors go to the general
        // printer with handle -1, as there is no open changer to ask for a log.
        if (err == WST_ERR_TABLE_VERSION)
            cvt__check_table_version(28);
        else
            cvt__print_changer_error(-1, "opening handler", err);
        return;
    }
    unsigned char ok[6] = {}, moves[16] = {};
    int mte = 0, se = 0, iee = 0, dte = 0;
    th_geometry g{};
    bool good = true;
    // Only TH_ERR_ATTENTION is tried again, up to five calls in all and without a pause; success
    // or a different error leaves the loop at once.
    for (int tries = 0; tries < 5; ++tries) {
        if (th__inquire_ops(h, ok, moves, &err)) break;
        if (err != TH_ERR_ATTENTION) break;
    }
    // An attention that outlasts the fifth try is caught here as well. The three queries are
    // chained so that the first failure is the one reported and the later ones aren't sent.
    if (err != 0) {
        cvt__print_changer_error(h, "inquire_ops", err);
        good = false;
    } else if (!th__element_counts(h, &mte, &se, &iee, &dte, &err)) {
        cvt__print_changer_error(h, "getting counts", err);
        good = false;
    } else if (!th__geometry(h, &g, &err)) {
        cvt__print_changer_error(h, "getting geometry", err);
        good = false;
    }
    // Nothing is printed unless all three queries succeeded, so the output never mixes real values
    // with the zeros the variables start from.
    if (good) {
        cvt__print("    Element counts / addresses:\n");
        cvt__print_element_count("mte", mte, static_cast<int>(g.first[TH_TRANSPORT][0]));
        cvt__print_element_count("se ", se, static_cast<int>(g.first[TH_STORAGE][0]));
        cvt__print_element_count("iee", iee, static_cast<int>(g.first[TH_IMPORT_EXPORT][0]));
        cvt__print_element_count("dte", dte, static_cast<int>(g.first[TH_DATA_TRANSFER][0]));
        cvt__print_moves_and_ops(moves, ok);
        print_characteristics(g);
        if (dte > 0) cvt__print_dte_addresses(h, library, dte);
    }
    // The handle is closed here for the failed queries too, and not before the drive addresses are
    // printed, since those still ask the changer.
    th__close(h, &err);
}

} // extern "C"
