// The mode controls of kdt (m): the program's own switches, the drive's
// modes in the device layer, and their summary.
#include <cstdio>
#include <cstring>

#include "platform/diagnostics/stopwatch.h"
#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd::kdt::out;
using kd::kdt::state;
using kd::kdt::word;

// Tape format words and their values for the device layer.
const struct {
    // The whole word is compared, so "2" and "20" stay distinct, and the value is handed unchanged
    // to wst__set_mode as the density.
    const char *word;
    int value;
} kFormats[] = {
    {"2", 0},      {"5", 1},       {"opt", -2},    {"2.6", 0x17},  {"6", 0x18},    {"10", 0x19},
    {"20", 0x1A},  {"35", 0x1B},   {"40", 0x41},   {"110", 0x48},  {"160", 0x49},  {"10n", 0x80},
    {"10c", 0x81}, {"20n", 0x82},  {"20c", 0x83},  {"35n", 0x84},  {"35c", 0x85},  {"40n", 0x88},
    {"40c", 0x89}, {"110n", 0x90}, {"110c", 0x91}, {"160n", 0x92}, {"160c", 0x93},
};

// Drive modes set by a word and its n-form.
const struct {
    // The letter is matched after a leading n has been stripped, so one row serves both "c" and
    // "nc"; what completes the error message "setting ..." or "resetting ...".
    char letter;
    int mode;
    const char *what;
} kDriveModes[] = {
    {'c', WST_MODE_COMPRESSION, "compression"},
    {'r', WST_MODE_REWIND_ON_CLOSE, "rewind_on_close"},
    {'u', WST_MODE_REPORT_CHECK, "uncooked_checks"},
};

const char *on(bool b)
{
    return b ? "on" : "off";
}

// The program's switches come from State, while the drive's modes are read back from the current
// device. If that read fails, nothing of the summary is printed.
void summary()
{
    kd::kdt::State &s = state();
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    if (!wst__info(s.current, WST_INFO_SIZE, info, &err)) {
        kdt__report(err, "getting info");
        return;
    }
    static const char *const kPatterns[] = {"zeroes", "ones", "random"};
    out("%s-mode", info[WST_INFO_FLAGS1] & WST_F1_DENSITY ? "8200" : "8500");
    out(", display %s", on(s.display));
    out(", data for pk/qf %s", s.pattern >= 0 && s.pattern <= 2 ? kPatterns[s.pattern] : "???");
    out(", timing %s", on(s.timing));
    out(", validate %s", on(s.validate));
    out(", swap %s", on(s.swap));
    out(", compress %s", on(info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_ON));
    out(", uncompress %s", on(info[WST_INFO_FLAGS2] & WST_F2_COMPRESSION_REPORTED));
    out(", rw_on_close %s", on(info[WST_INFO_FLAGS1] & WST_F1_REWIND_ON_CLOSE));
    out(", uncooked cks %s", on(info[WST_INFO_FLAGS3] & WST_F3_REPORT_CHECK));
    out(", logging %s\n", on(s.logging));
}

// One mode word (i may advance past the D word's value); false stops.
bool mode_word(int &i)
{
    kd::kdt::State &s = state();
    const char *w = word(i).text;
    // Only a two-character word starting with n is a negation: "nv" gives letter v, negated.
    // Longer words such as "10n" or "dft" give letter 0, which matches no switch and falls through
    // to the tables.
    const bool negated = w[0] == 'n' && w[1] != '\0' && w[2] == '\0';
    const char letter = negated ? w[1] : w[1] == '\0' ? w[0] : 0;
    switch (letter) {
    case 'd':
        s.display = !negated;
        return true;
    case 't':
        // The stopwatch starts only on the change from off to on; repeating "t" does not restart
        // it.
        if (!negated && !s.timing) sw_start();
        s.timing = !negated;
        return true;
    case 'v':
        s.validate = !negated;
        return true;
    case 'l':
        s.logging = !negated;
        return true;
    case 's':
        s.swap = !negated;
        return true;
    default:
        break;
    }
    if (std::strcmp(w, "D") == 0) {
        // Taking the next word moves the caller's index, so the value is not treated as a mode
        // word itself. A missing value reads as empty and is refused like an unknown one.
        const char *v = i + 1 < s.nwords ? word(++i).text : "";
        if (std::strcmp(v, "0s") == 0)
            s.pattern = 0;
        else if (std::strcmp(v, "1s") == 0)
            s.pattern = 1;
        else if (std::strcmp(v, "ran") == 0)
            s.pattern = 2;
        else
            return out("unknown data option: \"%s\"\n", v), false;
        return true;
    }
    // Accepted without changing anything.
    if (std::strcmp(w, "dft") == 0) return true;
    int err = 0;
    for (const auto &m : kDriveModes)
        if (letter == m.letter) {
            // The program's own switches above work without a drive; from here on a word needs an
            // open handle.
            if (s.drive.handle < 0) return out("no drive open\n"), false;
            if (!wst__set_mode(s.drive.handle, m.mode, negated ? 0 : 1, &err))
                return kdt__report(
                           err,
                           (std::string(negated ? "resetting " : "setting ") + m.what).c_str()),
                       false;
            return true;
        }
    // One-character formats such as "5" also reach this table, because their letter matched
    // neither a switch nor a drive mode.
    for (const auto &f : kFormats)
        if (std::strcmp(w, f.word) == 0) {
            if (s.drive.handle < 0) return out("no drive open\n"), false;
            if (!wst__set_mode(s.drive.handle, WST_MODE_DENSITY, f.value, &err))
                return kdt__report(err, "setting tape format"), false;
            return true;
        }
    out("unknown mode option: \"%s\"\n", w);
    return false;
}

} // namespace

namespace kd::kdt
{

// Words apply from left to right and the first failure stops the rest, but earlier ones stay in
// force: in "m d zz nv" display is turned on, and validate is left alone.
void cmd_modes(const kdt_command &)
{
    if (!present(1)) {
        summary();
        return;
    }
    for (int i = 1; i < state().nwords; ++i)
        if (!mode_word(i)) return;
}

} // namespace kd::kdt
