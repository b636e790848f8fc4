/* Volume labels: the listing of a label for people. */
#include "core/tools/tools.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "core/objects/encryption_codes.h"

#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

namespace
{

// A label is a block of fixed-offset text fields, and it is printed through the caller's print
// function, one caption and value per line. qtl__volume_label_display settles the label's version,
// which decides which fields are read at all, and prints the volume part. A label with a positive
// sequence number also gets the archive part from show_archive. Both work through one Listing,
// whose line methods add the common prefix and indent and mostly leave out empty fields. The
// label's length is not passed in, so the caller must supply a complete one.
constexpr int kMaxIndent = 24;
// Times from this value on are shown as "never".
constexpr int32_t kNeverFrom = 2147397246;

// What every line of one listing shares.
struct Listing {
    // Borrowed from the caller; nothing here changes or frees it.
    const unsigned char *label;
    qtl_print_fn print;
    const char *prefix;
    char indent[kMaxIndent + 1];

    // A text field up to its NUL or its width, whichever comes first.
    std::string text(int at, int width) const
    {
        // A field may fill its whole width with no NUL, and a plain string read would then run on
        // into the next field.
        const char *p = reinterpret_cast<const char *>(label + at);
        return std::string(p, strnlen(p, size_t(width)));
    }
    int32_t number(int at, int width) const
    {
        // Numbers are stored as text, so the width passed in must be that of the field.
        return cvu__from_oct_proc(width, reinterpret_cast<const char *>(label + at));
    }
    char byte(int at) const { return char(label[at]); }

    void line(const char *caption, const std::string &value) const
    {
        // An empty field prints nothing, so callers can pass optional fields without testing them.
        if (!value.empty()) print("%s%s    %s%s\n", prefix, indent, caption, value.c_str());
    }
    void number_line(const char *caption, int32_t value) const
    {
        print("%s%s    %s%d\n", prefix, indent, caption, int(value));
    }
    // A field that starts with a NUL was not set and gives no line. The suffix goes only with a
    // real date.
    void time_line(const char *caption, int at, const char *suffix) const
    {
        if (label[at] == '\0') return;
        int32_t t = number(at, 12);
        char when[64];
        // Negative values count as no limit too. The suffix is dropped because a remark such as
        // "no writes after this time" makes no sense after "never".
        if (t >= kNeverFrom || t < 0) {
            std::strcpy(when, "never");
            suffix = "";
        } else {
            time_t tt = t;
            struct tm local {
            };
            localtime_r(&tt, &local);
            // When strftime returns 0 the buffer's content is undefined, so it is made empty
            // before printing.
            if (std::strftime(when, sizeof when, "%a %b %d %X %Y", &local) == 0) when[0] = '\0';
        }
        print("%s%s    %s%s%s\n", prefix, indent, caption, when, suffix);
    }
};

// The state word of a label's encryption letter, empty for an unknown one.
const char *encryption_state(char letter, int *state)
{
    // The map takes a NUL-terminated string, so the single letter is given one.
    const char l[2] = {letter, '\0'};
    int err = 0;
    if (!qse__decode_idmap(QSE_IDMAP_STATE_LETTER, l, state, &err)) return "";
    return qse__encode_idmap(QSE_IDMAP_STATE, *state);
}

// The lower-case word of a stored algorithm name, whatever its case.
std::string algorithm_word(std::string stored)
{
    // The map is keyed by upper-case names. The cast matters because toupper is undefined for
    // negative char values.
    for (char &c : stored)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    int code = 0, err = 0;
    if (qse__decode_idmap(QSE_IDMAP_ALGORITHM_UPPER, stored.c_str(), &code, &err))
        return qse__encode_idmap(QSE_IDMAP_ALGORITHM, code);
    // A name the map does not know is still shown, only in lower case: "Foo1" gives "foo1".
    for (char &c : stored)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return stored;
}

void show_archive(const Listing &l, int v, int long_form)
{
    const char *p = l.prefix;
    const char *in = l.indent;
    l.print("\n%s%sArchive label:\n", p, in);
    l.number_line("File number:        ", l.number(QVL_LB_FILE, QVL_LW_NUMBER));
    l.number_line("File section:       ", l.number(QVL_LB_SECTION, QVL_LW_NUMBER));
    l.line("Owner:              ", l.text(QVL_LB_OWNER, QVL_LW_TEXT));
    l.line("Client host:        ", l.text(QVL_LB_CLIENT, QVL_LW_TEXT));
    l.number_line("Backup level:       ", l.number(QVL_LB_LEVEL, 4));
    l.print("%s%s    S/w compression:    %s\n", p, in,
            l.byte(QVL_LB_COMPRESSED) == 'C' ? "yes" : "no");
    l.time_line("Archive created:    ", QVL_LB_CREATE, "");
    l.time_line("Archive expires:    ", QVL_LB_EXPIRE, "");
    // Older labels have no such field, so piece stays empty for them and the tests on it below
    // take the path without a database piece.
    std::string piece = v >= 9 ? l.text(QVL_LB_DB_PIECE, 513) : std::string();
    // A label with a marker ends the data or the volume and describes no backup, so owner, NDMP
    // and database details are left out.
    if (l.byte(QVL_LB_MARKER) == '\0') {
        if (long_form && v >= 8) {
            l.line("Archive owner UUID: ", l.text(QVL_LB_OWNER_UUID, QVL_LW_UUID));
            l.line("Owner class UUID:   ", l.text(QVL_LB_CLASS_UUID, QVL_LW_UUID));
        }
        // The type decides for all three lines: without one, host OS and UUID are not shown even
        // if present.
        if (v >= 6 && !l.text(QVL_LB_NDMP_TYPE, 16).empty()) {
            l.line("NDMP backup type:   ", l.text(QVL_LB_NDMP_TYPE, 16));
            l.line("NDMP host OS:       ", l.text(QVL_LB_NDMP_OS, 64));
            l.line("NDMP EDCF UUID:     ", l.text(QVL_LB_EDCF_UUID, 50));
        }
        if (!piece.empty()) {
            l.line("Backup piece name:  ", piece);
            l.line("Backup db name:     ", l.text(QVL_LB_DB_NAME, 9));
            // Printed as unsigned because ids may use the top bit: a converted value of -1 shows
            // as 4294967295.
            l.print("%s%s    Backup db id:       %u\n", p, in,
                    unsigned(l.number(QVL_LB_DB_ID, QVL_LW_NUMBER)));
            // Unlike the other numbers this is a raw byte, not text, and 0 means that no copy
            // number applies.
            int copy = l.label[QVL_LB_DB_COPY];
            if (copy == 0)
                l.print("%s%s    Backup copy number: %s\n", p, in, "not applicable");
            else
                l.number_line("Backup copy number: ", copy);
            char content[CVU_TRVCT_TEXT_MAX];
            l.line("Backup content:     ", cvu__trvct_to_text(l.label[QVL_LB_DB_CONTENT], content));
        }
    }
    // Tested outside the marker block, so labels with a marker show it too. A database piece shows
    // no encryption line.
    if (v >= 10 && l.byte(QVL_LB_ENC_STATE) != '\0' && piece.empty()) {
        // Preset so that the test below has a defined value if the letter can't be decoded; the
        // empty word then prints no line.
        int state = QSE_STATE_OFF;
        l.line("Encryption:         ", encryption_state(l.byte(QVL_LB_ENC_STATE), &state));
        // For these three states the algorithm line is left out.
        if (state != QSE_STATE_OFF && state != QSE_STATE_FORCED_OFF &&
            state != QSE_STATE_SOFTWARE_TAPE)
            l.line("Algorithm:          ", algorithm_word(l.text(QVL_LB_ENC_ALGORITHM, 11)));
    }
    switch (l.byte(QVL_LB_MARKER)) {
    case 'P':
        l.print("%s%s    Marker:             End of data\n", p, in);
        break;
    case 'V':
        l.print("%s%s    Marker:             End of volume\n", p, in);
        break;
    case 'X':
        l.print("%s%s    Marker:             End of data and volume\n", p, in);
        break;
    // No marker, or an unknown letter, prints nothing.
    default:
        break;
    }
}

} // namespace

// Prints the listing and returns 1 in every case. long_form adds the intro time and the owner
// UUIDs, info_prefix starts the lines with "Info: ", and from_catalog only adds a remark to the
// expiry time.
int qtl__volume_label_display(const void *label, int indent, qtl_print_fn print, int long_form,
                              int info_prefix, int from_catalog)
{
    Listing l{static_cast<const unsigned char *>(label), print, info_prefix ? "Info: " : "", {}};
    // An indent out of range becomes 0 instead of being cut to the limit. This keeps the fill and
    // the NUL after it inside the array of kMaxIndent + 1.
    if (indent < 0 || indent > kMaxIndent) indent = 0;
    std::memset(l.indent, ' ', size_t(indent));
    l.indent[indent] = '\0';
    int v = l.number(QTL_LABEL_VERSION_AT, QTL_LABEL_VERSION_LEN);
    if (v == 0) v = QVL_LABEL_VERSION; // as the check reads a version-0 label
    const char *p = l.prefix;
    const char *in = l.indent;

    print("%s%sVolume label:\n", p, in);
    l.line("Volume tag:         ", l.text(QVL_LB_TAG, QVL_LW_TEXT));
    if (long_form && v >= 5) l.time_line("Intro time:         ", QVL_LB_INTRO, "");
    if (v >= 7) l.line("Volume UUID:        ", l.text(QVL_LB_VOLUME_UUID, QVL_LW_UUID));
    l.line("Volume ID:          ", l.text(QVL_LB_VOLUME_ID, QVL_LW_TEXT));
    l.line("Volume set ID:      ", l.text(QVL_LB_SET_ID, QVL_LW_TEXT));
    l.line("Previous volume:    ", l.text(QVL_LB_PREVIOUS, QVL_LW_TEXT));
    int32_t sequence = l.number(QVL_LB_SEQUENCE, QVL_LW_NUMBER);
    // Zero means that the label has no place in a volume set, so the line is left out.
    if (sequence != 0) l.number_line("Volume sequence:    ", sequence);
    if (v >= 2) {
        l.line("Volume set owner:   ", l.text(QVL_LB_SET_OWNER, QVL_LW_TEXT));
        l.time_line("Volume set created: ", QVL_LB_SET_CREATE, "");
        if (v >= 3)
            l.time_line("Volume set closes:  ", QVL_LB_SET_CLOSE, " (no writes after this time)");
        l.time_line("Volume set expires: ", QVL_LB_SET_EXPIRE,
                    from_catalog ? " (from catalog)" : "");
        // Tested here rather than in line(), because the "(permanent)" remark would otherwise
        // stand alone when there is no family name.
        if (v >= 3 && !l.text(QVL_LB_FAMILY, QVL_LW_TEXT).empty())
            print("%s%s    Media family:       %s%s\n", p, in,
                  l.text(QVL_LB_FAMILY, QVL_LW_TEXT).c_str(),
                  v >= 5 && l.byte(QVL_LB_PERMANENT) == 'S' ? " (permanent)" : "");
        // Comes in addition to the expiry line above, which still appears if the label has a time
        // there.
        if (v >= 8 && l.byte(QVL_LB_CONTENT_MANAGED) == 'C')
            print("%s%s    Volume set expires: never; content manages reuse\n", p, in);
        if (v >= 10) l.line("Original UUID:      ", l.text(QVL_LB_ORIGINAL_UUID, QVL_LW_UUID));
    }
    // Without a positive sequence number the label describes only the volume, and its archive
    // fields are not read.
    if (sequence > 0) show_archive(l, v, long_form);
    print("\n");
    return 1;
}
