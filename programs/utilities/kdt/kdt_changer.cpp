// The changer's capabilities and geometry, shown once when kdt opens a
// handler.
#include <cstdio>

#include "core/devices/changer_handler.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::state;

// Bits of the geometry's characteristics bytes.
constexpr uint8_t kCanBlink = 0x01, kCanScroll = 0x02, kBarcodeShift = 2, kBarcodeMask = 7,
                  kTwoD = 0x20, kIs120 = 0x40, kFakeMte = 0x80;
// Tested against flags2, while the bits above belong to flags.
constexpr uint8_t kFakeIee = 0x01, kOneTarget = 0x02;

// kdt__report_th takes its code from the shared error word, so that is set first. The 0 returned
// lets a caller fail with a single return statement.
int report(int code, const char *what)
{
    state().error = code;
    kdt__report_th(what);
    return 0;
}

} // namespace

int kdt__changer_setup(void)
{
    kd::kdt::State &s = state();
    if (s.handler.handle < 0) {
        out("no handler open\n");
        return 0;
    }
    // The flag is set at the very end, so a setup that failed part way is done again from the
    // start on the next call.
    if (s.handler.geometry) return 1;
    const int h = s.handler.handle;
    unsigned char ok[6] = {}, moves[16] = {};
    int err = 0;
    // Repeats the inquiry while it fails with TH_ERR_ATTENTION; another code ends the setup.
    while (!th__inquire_ops(h, ok, moves, &err))
        if (err != TH_ERR_ATTENTION) return report(err, "inquire_ops");
    int counts[4] = {};
    if (!th__element_counts(h, &counts[0], &counts[1], &counts[2], &counts[3], &err))
        return report(err, "getting counts");
    th_geometry g{};
    if (!th__geometry(h, &g, &err)) return report(err, "getting geometry");
    static const char *const kNames[4] = {"mte", "se ", "iee", "dte"};
    out("device 0x%x -- geometry:\n", 0);
    for (int t = 0; t < 4; ++t) {
        // The pair holds the first element number and the count, so a first of 1 and a count of 40
        // print as 1 - 40.
        const int first = static_cast<int>(g.first[t][0]), n = static_cast<int>(g.first[t][1]);
        if (n == 0)
            out("     0 %s\n", kNames[t]);
        else if (n == 1)
            out("     1 %s: %d\n", kNames[t], first);
        else
            out("   %3d %s: %d - %d\n", n, kNames[t], first, first + n - 1);
    }
    out("moves: from\\to: mte  se iee dte\n");
    static const char *const kRows[4] = {"        mte", "         se", "        iee",
                                         "        dte"};
    // The matrix is stored by source row, four destinations each: a move from se to dte is at
    // index 1 * 4 + 3 = 7.
    for (int from = 0; from < 4; ++from)
        out("%s      %d   %d   %d   %d\n", kRows[from], moves[from * 4], moves[from * 4 + 1],
            moves[from * 4 + 2], moves[from * 4 + 3]);
    out("ok_ops: move=%d, reserve=%d sense_dev=%d, sense_ele=%d,\n        unload_any=%d, "
        "sense_dev_range=%d\n",
        ok[0], ok[1], ok[2], ok[3], ok[4], ok[5]);
    out("device characteristics:\n   two_d=%d, is_120=%d, fake_mte=%d, fake_iee=%d, "
        "one_target=%d\n",
        g.flags & kTwoD ? 1 : 0, g.flags & kIs120 ? 1 : 0, g.flags & kFakeMte ? 1 : 0,
        g.flags2 & kFakeIee ? 1 : 0, g.flags2 & kOneTarget ? 1 : 0);
    if (g.flags & kTwoD)
        out("   row size = %d, magazine size = %d\n", g.slots_per_row, g.storage_count);
    // The shift binds tighter than the mask, so this takes bits 2 to 4: flags of 0x08 give 2,
    // present. Zero prints no line, and 4 to 7 print as invalid.
    const int barcode = g.flags >> kBarcodeShift & kBarcodeMask;
    static const char *const kBarcode[] = {"", "absent", "present", "disabled"};
    if (barcode != 0)
        out("   state of barcode reader is: %s\n", barcode <= 3 ? kBarcode[barcode] : "[invalid]");
    // The physical display lines and characters, the logical lines.
    if (g.field5 != 0)
        out("display parms:\n   pdlines=%d, ldlines=%d, pdchars=%d, can_blink=%d, can_scroll=%d\n",
            g.field5, g.field7, g.field6, g.flags & kCanBlink ? 1 : 0,
            g.flags & kCanScroll ? 1 : 0);
    else
        out("   device does not have a display\n");
    // The counts drive the walk over all elements in the element status command, and ok[3] decides
    // there between sensing and probing.
    for (int t = 0; t < 4; ++t)
        s.handler.counts[t] = counts[t];
    for (int i = 0; i < 6; ++i)
        s.handler.ok[i] = ok[i];
    s.handler.geometry = true;
    return 1;
}
