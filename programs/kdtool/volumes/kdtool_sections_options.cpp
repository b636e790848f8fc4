// The options of the backup section, backup piece and volume removal
// commands: lists, ranges, hosts, database ids and content types.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using kd::cvt::Range;
using kd::cvt::SectionOptions;

constexpr unsigned kValue = GO_TAKES_VALUE;
// Longest word, in bytes, that word_ok accepts from a list or range option. Backup piece names
// don't pass through word_ok and have the larger limit below.
constexpr size_t kWordMax = 128;
constexpr size_t kPieceNameMax = 512;

// Codes that tie the option tables to the switch in parse_one. They start at 1, apart from the 0
// in the closing row of each table. They share a word with kValue, so they must stay within
// GO_CODE_MASK.
enum : unsigned {
    kFile = 1, kNoHeader, kIncomplete, kLong, kOid, kShort, kVid, kVoid, kNq, kRmdb, kContent,
    kDbName, kHost, kDbId, kSection, kForce, kBarcode, kLocation,
};

// A new option needs a row here and a case in parse_one; a row without a case ends in the internal
// error there. The row of zeros closes the table.
const go__option kLsSection[] = {
    {'f', "file", 2, kValue | kFile},   {'H', "noheader", 3, kNoHeader},
    {'i', "incomplete", 3, kIncomplete}, {'l', "long", 2, kLong},
    {'o', "oid", 2, kValue | kOid},     {'s', "short", 2, kShort},
    {'v', "vid", 2, kValue | kVid},     {'V', "void", 2, kValue | kVoid},
    {0, nullptr, 0, 0},
};
// Shared by rmsection and unrmsection, so --rmdb parses for both and rmsection() refuses it for
// the second. There is no --void here, which is why rmsection() looks only at OIDs and volume ids.
const go__option kRmSection[] = {
    {'-', "nq", 2, kNq},
    {'-', "rmdb", 4, kRmdb},
    {'f', "file", 2, kValue | kFile},
    {'o', "oid", 2, kValue | kOid},
    {'v', "vid", 2, kValue | kVid},
    {0, nullptr, 0, 0},
};
const go__option kLsPiece[] = {
    {'c', "content", 3, kValue | kContent}, {'d', "dbname", 3, kValue | kDbName},
    {'h', "host", 2, kValue | kHost},       {'H', "noheader", 3, kNoHeader},
    {'i', "dbid", 2, kValue | kDbId},       {'l', "long", 2, kLong},
    {'o', "oid", 2, kValue | kOid},         {'s', "short", 2, kShort},
    {'S', "section", 2, kSection},          {'v', "vid", 2, kValue | kVid},
    {'V', "void", 2, kValue | kVoid},       {0, nullptr, 0, 0},
};
const go__option kRmPiece[] = {
    {'-', "nq", 2, kNq},
    {'o', "oid", 2, kValue | kOid},
    {0, nullptr, 0, 0},
};
// --nq and --noquery share one code, so parse_one can't tell them apart.
const go__option kRmvol[] = {
    {'-', "nq", 0, kNq},
    {'-', "noquery", 0, kNq},
    {'f', "force", 3, kForce},
    {'v', "vid", 2, kValue | kVid},
    {'b', "barcode", 2, kValue | kBarcode},
    {'l', "location", 3, kValue | kLocation},
    {0, nullptr, 0, 0},
};

// Tells parse_one whether plain names are allowed and which internal error to print, and lets
// parse apply the --file rule to sections alone.
enum Group { kSections, kPieces, kVolumes };

// Splits at commas and white space alike and drops empty words, so "a,,b c" gives a, b and c. The
// terminating zero goes through the same branch as a separator, which is what saves the last word.
std::vector<std::string> words_of(const char *value)
{
    std::vector<std::string> out;
    std::string w;
    for (const char *p = value;; ++p) {
        const char c = *p == ',' ? ' ' : *p;
        if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (c == '\0') break;
        } else {
            w += c;
        }
    }
    return out;
}

bool word_ok(const std::string &w)
{
    if (w.size() > kWordMax) {
        cvt__error(0, "Error: option value \"%s\" exceeds maximum length of %d characters.\n",
                   w.c_str(), static_cast<int>(kWordMax));
        return false;
    }
    // Control characters and the double quote are refused; bytes from 0x80 up pass, so UTF-8 text
    // is accepted. The unsigned type matters: as negative chars those bytes would fall below 0x20.
    for (unsigned char c : w)
        if (c < 0x20 || c == 0x7f || c == '"') {
            cvt__error(0, "Error: option value \"%s\" not valid\n", w.c_str());
            return false;
        }
    return true;
}

// Keeps the order of first appearance and skips words already in the list, also those from an
// earlier use of the same option. On failure the words before the bad one remain in the list.
bool add_list(const char *value, std::vector<std::string> *list)
{
    for (const std::string &w : words_of(value)) {
        if (!word_ok(w)) return false;
        if (std::find(list->begin(), list->end(), w) == list->end()) list->push_back(w);
    }
    return true;
}

// A decimal number of at most nine digits.
bool number(const std::string &text, int32_t *out)
{
    // Nine digits reach at most 999999999, which fits int32_t, so strtol needs no overflow check.
    // Signs and blanks fail the digit test.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

bool add_ranges(const char *value, std::vector<Range> *list)
{
    for (const std::string &w : words_of(value)) {
        if (!word_ok(w)) return false;
        // A leading minus before a digit gets its own message. Without this test "-5" would be
        // split at the dash into an empty first number and reported as a malformed range.
        if (w[0] == '-' && w.size() > 1 && std::isdigit(static_cast<unsigned char>(w[1]))) {
            cvt__error(0, "Error: invalid value, %d.\n", std::atoi(w.c_str()));
            return false;
        }
        const size_t dash = w.find('-');
        Range r{};
        // A single number becomes a range of one: "7" gives 7 to 7. The split is at the first
        // dash, so "1-2-3" fails because "2-3" is not a number, and "5-" fails on its empty second
        // half.
        const bool ok = dash == std::string::npos
                            ? number(w, &r.first) && (r.last = r.first, true)
                            : number(w.substr(0, dash), &r.first) &&
                                  number(w.substr(dash + 1), &r.last);
        if (!ok) {
            cvt__error(0, "Error: decimal number or range required where \"%s\" was found.\n",
                       w.c_str());
            return false;
        }
        // Bounds may come in either order: "9-4" is stored as 4 to 9. The span test and
        // range_numbers both rely on first not exceeding last.
        if (r.first > r.last) std::swap(r.first, r.last);
        // Every number of a range is looked at one by one.
        if (r.last - r.first >= kd::cvt::kRangeSpanMax) {
            cvt__error(0, "Error: range \"%s\" names more than %d numbers.\n", w.c_str(),
                       kd::cvt::kRangeSpanMax);
            return false;
        }
        list->push_back(r);
    }
    return true;
}

// Resolves host names to uuids while parsing, so an unknown host fails the command line. The names
// go through a local list, so duplicates are dropped within one option value only.
bool add_hosts(const char *value, SectionOptions *o)
{
    std::vector<std::string> names;
    if (!add_list(value, &names)) return false;
    for (const std::string &n : names) {
        qob_object *h = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, n.c_str(), &h, &err)) {
            cvt__error(err, "Error: can't read info for host %s\n", n.c_str());
            return false;
        }
        o->hosts.push_back(h->uuid);
        // The fetched object is released in each round, after its uuid has been taken.
        qob__free(h);
    }
    return true;
}

// Stores one parsed item in o and returns false, with a message printed, when it is not
// acceptable. Conflicts between options are left to parse, which sees them all.
bool parse_one(Group g, SectionOptions *o, const go__item &it)
{
    const char *v = it.text != nullptr ? it.text : "";
    // Names are told apart by the whole code, before the mask is applied. A piece name is stored
    // as it stands, without splitting at commas.
    if (it.code == GO_NAME) {
        if (g == kPieces) {
            if (std::strlen(v) > kPieceNameMax) {
                cvt__error(0, "Error: backup piece name exceeds %d characters.\n",
                           static_cast<int>(kPieceNameMax));
                return false;
            }
            o->names.emplace_back(v);
            return true;
        }
        cvt__error(0, "Error: excess text (\"%s\") appears at the end of this command line.\n",
                   v);
        return false;
    }
    switch (it.code & GO_CODE_MASK) {
    case kFile:
        return add_ranges(v, &o->files);
    case kOid:
        return add_ranges(v, &o->oids);
    case kVoid:
        return add_ranges(v, &o->voids);
    case kVid:
        return add_list(v, &o->vids);
    case kBarcode:
        return add_list(v, &o->barcodes);
    case kLocation:
        return add_list(v, &o->locations);
    case kDbName:
        return add_list(v, &o->dbnames);
    case kNoHeader:
        o->noheader = true;
        return true;
    case kIncomplete:
        o->incomplete = true;
        return true;
    case kLong:
        o->long_form = true;
        return true;
    case kShort:
        o->short_form = true;
        return true;
    case kNq:
        o->nq = true;
        return true;
    case kRmdb:
        o->rmdb = true;
        return true;
    case kForce:
        o->force = true;
        return true;
    case kSection:
        o->sections = true;
        return true;
    case kHost:
        return add_hosts(v, o);
    case kDbId: {
        std::vector<std::string> ids;
        if (!add_list(v, &ids)) return false;
        for (const std::string &id : ids) {
            unsigned int n = 0;
            // Ten digits are enough for 4294967295, the largest 32-bit unsigned value. The length
            // and digit tests come first, and cvu__decode_udec can still refuse what passes them.
            if (id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos ||
                !cvu__decode_udec(id.c_str(), &n)) {
                cvt__error(0, "Error: mis-formated database id, %s\n", id.c_str());
                return false;
            }
            o->dbids.push_back(n);
        }
        return true;
    }
    case kContent: {
        std::vector<std::string> words;
        if (!add_list(v, &words)) return false;
        for (const std::string &w : words) {
            int code = 0;
            if (!cvu__text_to_oract(w.c_str(), &code)) {
                cvt__error(0, "Error: invalid content type, %s\n", w.c_str());
                return false;
            }
            o->contents.push_back(code);
        }
        return true;
    }
    default:
        break;
    }
    cvt__error(0,
               g == kSections ? "Internal error: missing section case %X.\n"
               : g == kPieces ? "Internal error: missing piece case %X\n"
                              : "Internal error: missing volume case %X\n",
               it.code);
    return false;
}

// Collects the items first and checks combinations afterwards, so the order of options on the
// command line makes no difference. On false, o may be partly filled and should not be used.
bool parse(Group g, const go__option *table, int argc, char **argv, SectionOptions *o)
{
    *o = SectionOptions{};
    go__result *r = nullptr;
    // The command name in argv[0] is skipped. With argc 0 there is none to skip, so argv is passed
    // unshifted with a count of 0.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return false;
    go__item it{};
    bool ok = true;
    while (ok && go__next(r, &it) && !kd::cvt::interrupted)
        ok = parse_one(g, o, it);
    // Freed here, ahead of the checks, so that success, a bad item and an interrupt all pass
    // through the one release.
    go__free(&r);
    // An interrupt ends the loop with ok still true. Without this line a half-read command line
    // would be taken as complete.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok && o->long_form && o->short_form) {
        cvt__error(0, "Error: --long and --short are mutually exclusive.\n");
        ok = false;
    }
    if (ok && !o->vids.empty() && !o->voids.empty()) {
        cvt__error(0, "Error: --vid/-v and --void/-V are mutually exclusive.\n");
        ok = false;
    }
    // File numbers count within a volume, so they mean nothing without one. For rmsection this
    // amounts to requiring --vid, as its table has no --void.
    if (ok && g == kSections && !o->files.empty() && o->vids.empty() && o->voids.empty()) {
        cvt__error(0, "Error: file number specification requires a volume id or volume OID.\n");
        ok = false;
    }
    return ok;
}

} // namespace

namespace kd::cvt
{

bool parse_section_options(int argc, char **argv, SectionOptions *o)
{
    // The first letter of the command name picks the table: 'l' for lssection, anything else for
    // the removal commands.
    const bool list = argc > 0 && argv[0][0] == 'l';
    return parse(kSections, list ? kLsSection : kRmSection, argc, argv, o);
}

bool parse_piece_options(int argc, char **argv, bool remove, SectionOptions *o)
{
    return parse(kPieces, remove ? kRmPiece : kLsPiece, argc, argv, o);
}

bool parse_rmvol_options(int argc, char **argv, SectionOptions *o)
{
    return parse(kVolumes, kRmvol, argc, argv, o);
}

// Expands ranges into ascending numbers without duplicates: 4 to 6 and 5 to 8 give 4, 5, 6, 7, 8.
// The counter is 64 bits wide so that a range ending at the largest int32_t still terminates. Each
// number takes memory, hence the span limit in add_ranges.
std::vector<int32_t> range_numbers(const std::vector<Range> &ranges)
{
    std::vector<int32_t> out;
    for (const Range &r : ranges)
        for (int64_t n = r.first; n <= r.last; ++n)
            out.push_back(static_cast<int32_t>(n));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace kd::cvt

namespace
{

// Parses into a new record handed out at *out.
template <typename Parse> int parse_new(cvt_section_options **out, Parse &&parse_into)
{
    *out = nullptr;
    int err = 0;
    // The nothrow form reports exhausted memory as a null pointer, handled here, because this
    // allocation lies outside guarded.
    auto *o = new (std::nothrow) cvt_section_options;
    if (o == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: ");
        return 0;
    }
    // The record reaches *out only after a successful parse. On failure it is deleted here and
    // *out stays null, so the caller has nothing to free.
    if (!kd::cvt::guarded(&err, [&] { return parse_into(o) ? 1 : 0; })) {
        delete o;
        return 0;
    }
    *out = o;
    return 1;
}

} // namespace

extern "C" {

// On success the caller owns *out and releases it with cvt__free_section_options.
int cvt__parse_section_options(int argc, char **argv, cvt_section_options **out)
{
    return parse_new(out, [&](cvt_section_options *o) {
        return kd::cvt::parse_section_options(argc, argv, o);
    });
}

// Accepts a null o and a null *o. The pointer is cleared after the delete, so a second call on the
// same variable does nothing.
void cvt__free_section_options(cvt_section_options **o)
{
    if (o == nullptr) return;
    delete *o;
    *o = nullptr;
}

// remove chooses the table: nonzero takes the short removal list, zero the full listing options.
int cvt__parse_piece_options(int argc, char **argv, int remove, cvt_section_options **out)
{
    return parse_new(out, [&](cvt_section_options *o) {
        return kd::cvt::parse_piece_options(argc, argv, remove != 0, o);
    });
}

// Piece and volume options use the same record type as section options, so the release is shared.
void cvt__free_piece_options(cvt_section_options **o)
{
    cvt__free_section_options(o);
}

int cvt__parse_rmvol_options(int argc, char **argv, cvt_section_options **out)
{
    return parse_new(out, [&](cvt_section_options *o) {
        return kd::cvt::parse_rmvol_options(argc, argv, o);
    });
}

void cvt__free_rmvol_options(cvt_section_options **o)
{
    cvt__free_section_options(o);
}

} // extern "C"
