// The vol-spec selection: a volume id or barcode matched against the
// volumes table, volume sets expanded, the user's choice asked for, and a
// per-volume operation run on each volume chosen.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using kd::cvt::vol_id;
using kd::cvt::vol_oid;
using kd::cvt::vol_tag;
using kd::cvt::word;

// Steps count from 0, so up to 1,000,000 members can be read before the walk is given up.
constexpr int kSetStepsMax = 999999;
// Longest id or barcode text that is searched for; anything longer is treated as having no match.
constexpr size_t kSpecMax = 31;
// The longest answer kept; a longer one is refused whole.
constexpr size_t kAnswerMax = 79;

constexpr int kSingle = CVT_CHOICE_SINGLE, kSetFirst = CVT_CHOICE_SET_FIRST,
              kSetMember = CVT_CHOICE_SET_MEMBER;
constexpr char kChoicesTag[] = "CVT/volume choices";
constexpr char kRecordTag[] = "CVT/volume choice record";

// Owns its copy of the volume record, so an allocation failure halfway through a search leaks
// nothing. cvt__find_volume_choices later turns these into the C array.
struct Choice {
    std::vector<unsigned char> record;
    // A kSetFirst entry is followed directly by the kSetMember entries of the same set; the
    // numbering in print_table depends on that order.
    int marker = kSingle;
};

// Printed after the specific error. find_choices then lists the matched volume on its own instead
// of its set.
void corrupted(const unsigned char *v)
{
    cvt__error(0, "       Volume \"%s\" belongs to a corrupted volume set;\n", vol_id(v).c_str());
    cvt__error(0, "       volume set membership will be ignored.\n");
}

// Whether the set of v is whole; its members in chain order into members.
bool check_volume_set(qdb_rhandle *db, const unsigned char *v,
                      std::vector<std::vector<unsigned char>> *members)
{
    const int32_t first = word(v, QDB_VOL_FIRST_VOLUME);
    int32_t at = first, before = 0;
    bool met = false;
    members->clear();
    // Walks from the first volume along the next links until a zero link. A zero first pointer
    // skips the loop and leaves members empty.
    for (int steps = 0; at != 0; ++steps) {
        if (steps > kSetStepsMax) {
            cvt__error(0, "Error: volume set seems a bit too large\n");
            corrupted(v);
            return false;
        }
        std::vector<unsigned char> m(QDB_VOLUME_LEN);
        int err = 0;
        if (!kd::cvt::read_record(db, QDB_VOLUME, at, m.data(), QDB_VOLUME_LEN, &err)) {
            cvt__error(err, "Error: unable to read object for volume OID %d\n", at);
            corrupted(v);
            return false;
        }
        // Every member must name the same first volume as v does, or the chain has run into
        // another set.
        if (word(m.data(), QDB_VOL_FIRST_VOLUME) != first) {
            cvt__error(0, "Error: inconsistent \"first\" ptrs in volume set\n");
            corrupted(v);
            return false;
        }
        // The back link must name the member just visited. For a chain 5, 9, 12 the expected
        // values are 0, 5 and 9, so the first volume must have no predecessor.
        if (word(m.data(), kd::cvt::volrec::kPrevVolumeAt) != before) {
            cvt__error(0, "Error: incorrect volume set linkages\n");
            corrupted(v);
            return false;
        }
        if (at == vol_oid(v)) met = true;
        before = at;
        // The next link is read before the record is moved into members, since m is empty after
        // the move.
        at = word(m.data(), QDB_VOL_NEXT_VOLUME);
        members->push_back(std::move(m));
    }
    // A sound chain that never passes through v is still an error, except when v has a non-zero
    // word at kOrigVolumeAt; then its absence from the chain is accepted.
    if (!met && word(v, kd::cvt::volrec::kOrigVolumeAt) == 0) {
        cvt__error(0,
                   "Error: volume with OID %d is not a member of the volume set starting with OID "
                   "%d.\n",
                   vol_oid(v), first);
        corrupted(v);
        return false;
    }
    return true;
}

// Collects the volumes matching text, with sets expanded if the flags allow it. On success err is
// 0 and choices has at least one entry; finding nothing is a failure with QDB_ERR_NOT_FOUND.
bool find_choices(qdb_rhandle *db, int flags, int item, const char *text,
                  std::vector<Choice> *choices, int *err)
{
    qdb_item_value value{};
    std::snprintf(value.text, sizeof value.text, "%s", text);
    int32_t oid = 0;
    int created = 0, find = 0;
    // First-volume oids of the sets already listed, so a set matched through several members
    // appears once.
    std::vector<int32_t> sets_done;
    choices->clear();
    // A text longer than the field would match the volumes it begins.
    *err = std::strlen(text) > kSpecMax ? QDB_ERR_NOT_FOUND : 0;
    // The first call starts the search and the later ones continue it through QDB_FIND_NEXT. The
    // loop normally ends with QDB_ERR_NOT_FOUND in err.
    while (*err == 0 && qdb__find_object(db, QDB_VOLUME, item, &value, find, &oid, &created, err)) {
        find = QDB_FIND_NEXT;
        Choice c;
        c.record.resize(QDB_VOLUME_LEN);
        // One unreadable record ends the whole search, so the user never chooses from an
        // incomplete list.
        if (!kd::cvt::read_record(db, QDB_VOLUME, oid, c.record.data(), QDB_VOLUME_LEN, err)) {
            cvt__error(*err, "Error: unable to read object for volume OID %d\n", oid);
            return false;
        }
        const unsigned char *v = c.record.data();
        // Either link is enough: the first volume of a set has no previous one and the last has no
        // next one.
        const bool in_set =
            word(v, kd::cvt::volrec::kPrevVolumeAt) != 0 || word(v, QDB_VOL_NEXT_VOLUME) != 0;
        std::vector<std::vector<unsigned char>> members;
        // With CVT_VS_SINGLES a set member is listed just as itself, which keeps rmvol from
        // pulling in the rest of the set.
        if ((flags & CVT_VS_SINGLES) == 0 && in_set) {
            const int32_t first = word(v, QDB_VOL_FIRST_VOLUME);
            if (first == 0) continue;
            if (check_volume_set(db, v, &members)) {
                // If volumes 5 and 9 both match and belong to the set starting at 5, the match on
                // 9 finds 5 here and adds nothing.
                if (std::find(sets_done.begin(), sets_done.end(), first) != sets_done.end())
                    continue;
                sets_done.push_back(first);
                bool head = true;
                for (auto &m : members) {
                    Choice e;
                    e.record = std::move(m);
                    // Without CVT_VS_AS_SETS a set of three gives three kSingle entries that can
                    // be picked separately. With it, the set gives one kSetFirst and two
                    // kSetMember entries and is picked as a whole.
                    e.marker = (flags & CVT_VS_AS_SETS) == 0 ? kSingle
                               : head                        ? kSetFirst
                                                             : kSetMember;
                    head = false;
                    choices->push_back(std::move(e));
                }
                continue;
            }
        }
        // Reached by volumes outside a set, by set members when expansion is off, and by members
        // of a set that failed its check.
        choices->push_back(std::move(c));
    }
    // QDB_ERR_NOT_FOUND is the ordinary end of the search, and also the value preset for a text
    // that is too long; both go on to the test for an empty list. Any other code is a real search
    // failure.
    if (*err != QDB_ERR_NOT_FOUND) {
        cvt__error(*err, "Error: can't search the volumes database for \"%s\"\n", text);
        return false;
    }
    *err = 0;
    if (choices->empty()) {
        cvt__error(0, "Error: no matches were found for %s \"%s\"\n",
                   item == QDB_ITEM_VOLUME_ID ? "volume ID" : "barcode", text);
        *err = QDB_ERR_NOT_FOUND;
        return false;
    }
    return true;
}

// Besides printing, this assigns the entry numbers that apply compares with the user's answer, so
// it must run before a selection by number.
void print_table(const char *spec, cvt_volume_choices &choices, int singles, int sets)
{
    const char *s1 = singles == 1 ? "" : "s", *s2 = sets == 1 ? "" : "s";
    if (sets == 0)
        cvt__print("Your vol-spec, \"%s\", matched the following volume%s:\n\n", spec, s1);
    else if (singles == 0)
        cvt__print("Your vol-spec, \"%s\", matched the following volume set%s:\n\n", spec, s2);
    else
        cvt__print("Your vol-spec, \"%s\", matched the following volume%s and volume set%s:\n\n",
                   spec, s1, s2);
    int idw = static_cast<int>(std::strlen("Volume ID")), tagw = static_cast<int>(std::strlen("Barcode"));
    for (int i = 0; i < choices.count; ++i) {
        // Each column is as wide as its longest value, but no narrower than its heading.
        idw = std::max(idw, static_cast<int>(vol_id(choices.entries[i].record).size()));
        tagw = std::max(tagw, static_cast<int>(vol_tag(choices.entries[i].record).size()));
    }
    static const char kBlanks[] = "                                                                ";
    // 9 and 7 are the lengths of the two headings, so the padding cannot go negative. A longest id
    // of 12 characters puts 3 blanks after the heading.
    cvt__print("   Volume ID%.*s   Barcode%.*s   Created\n", idw - 9, kBlanks, tagw - 7, kBlanks);
    // A lone volume or set is shown without a number, as it gets a yes or no question.
    const bool numbered = singles + sets > 1;
    int number = 0;
    for (int i = 0; i < choices.count; ++i) {
        cvt_volume_choice &c = choices.entries[i];
        // Members share the number of their set. A single, a set of two and another single are
        // numbered 1, 2, 2, 3, so answering 2 takes both volumes of the set.
        if (c.marker != kSetMember) ++number;
        c.number = number;
        char num[16] = "  ";
        if (numbered && c.marker != kSetMember) std::snprintf(num, sizeof num, "%2d", number % 100);
        const std::string id = vol_id(c.record), tag = vol_tag(c.record);
        char created[32];
        cvt__time_text(word(c.record, QDB_VOL_VS_CREATE_TIME), created, "");
        cvt__print("%s %s%.*s   %s%.*s   %s\n", num, id.c_str(), idw - static_cast<int>(id.size()),
                   kBlanks, tag.c_str(), tagw - static_cast<int>(tag.size()), kBlanks, created);
    }
}

// In choose, kApplyNone ends in success without running the operation, kQuit ends in failure with
// CVT_ERR_USER_QUIT, and kInvalid asks again.
enum Answer { kApplyAll, kApplyChosen, kApplyNone, kQuit, kInvalid };

// Reads one answer: the entries chosen by number into chosen.
Answer parse_answer(const std::string &line, bool numbered, int highest, std::vector<int> *chosen)
{
    chosen->clear();
    std::string w;
    std::vector<std::string> words;
    // The blank added at the end flushes the last word. "1,3 4" becomes the words 1, 3 and 4, and
    // runs of separators yield no empty words.
    for (char c : line + " ") {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    // The first word starting with a letter settles the answer and later words are not read, so "n
    // 5" means none. Only its first character counts, in either case.
    for (const std::string &word : words) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
        if (std::isdigit(static_cast<unsigned char>(word[0]))) {
            if (!numbered) return kInvalid;
            // The six-digit limit keeps the value well inside the range of int for atoi, and "3x"
            // is refused instead of being read as 3.
            if (word.size() > 6 || word.find_first_not_of("0123456789") != std::string::npos)
                return kInvalid;
            const int n = std::atoi(word.c_str());
            if (n < 1 || n > highest) return kInvalid;
            chosen->push_back(n);
            continue;
        }
        // A letter after numbers is no answer.
        if (!chosen->empty()) return kInvalid;
        if (c == 'q') return kQuit;
        if (c == 'n') return kApplyNone;
        // "a" is accepted only where entries are numbered and "y" only for the yes or no question;
        // each is invalid in the other case.
        if ((c == 'a' && numbered) || (c == 'y' && !numbered)) return kApplyAll;
        return kInvalid;
    }
    return chosen->empty() ? kInvalid : kApplyChosen;
}

// Runs op on the entries in table order. A null only means all of them; otherwise an entry is
// taken if its number is in the list.
bool apply(qdb_rhandle *db, int flags, cvt_volume_choices &choices, const std::vector<int> *only,
           cvt_volume_op op, void *context, int *err)
{
    bool ok = true;
    for (int i = 0; i < choices.count; ++i) {
        const cvt_volume_choice &c = choices.entries[i];
        // An interruption stops the run but does not turn the result into a failure.
        if (kd::cvt::interrupted) break;
        // Walking the entries, not the answer, means that "2 2" still runs the operation once per
        // volume.
        if (only != nullptr && std::find(only->begin(), only->end(), c.number) == only->end())
            continue;
        // The operation gets a writable copy, so whatever it changes there does not reach the list
        // of choices.
        std::vector<unsigned char> copy(c.record, c.record + QDB_VOLUME_LEN);
        int e = 0;
        if (!op(db, context, copy.data(), &e)) {
            ok = false;
            *err = e;
            // Without CVT_VS_GO_ON the first failure ends the run. With it the rest are still
            // tried, and err ends up with the code of the last failure.
            if ((flags & CVT_VS_GO_ON) == 0) break;
        }
    }
    return ok;
}

// Decides whether to ask at all, then runs op on the outcome. Returns true also when the user
// picks none.
bool choose(qdb_rhandle *db, int flags, const char *spec, cvt_volume_choices &choices,
            cvt_volume_op op, void *context, int *err)
{
    // A set counts once, through its first entry, so singles + sets equals the highest number
    // print_table gives out.
    int singles = 0, sets = 0;
    for (int i = 0; i < choices.count; ++i) {
        if (choices.entries[i].marker == kSingle) ++singles;
        if (choices.entries[i].marker == kSetFirst) ++sets;
    }
    // Tested before CVT_VS_UNIQUE, so if both flags are set several matches are all processed and
    // no duplicate error is raised.
    if ((flags & CVT_VS_ALL) != 0) return apply(db, flags, choices, nullptr, op, context, err);
    if ((flags & CVT_VS_UNIQUE) != 0 && singles + sets > 1) {
        cvt__error(CVT_ERR_DUPLICATES, "Error: vol-spec \"%s\"\n", spec);
        *err = CVT_ERR_DUPLICATES;
        return false;
    }
    // One plain volume needs no question unless CVT_VS_ASK is set. A lone set does not qualify and
    // is always shown and asked about here.
    if (singles == 1 && sets == 0 && (flags & CVT_VS_ASK) == 0)
        return apply(db, flags, choices, nullptr, op, context, err);
    if (singles + sets == 0) {
        cvt__print("Your vol-spec, \"%s\", matched nothing in the volumes database.\n", spec);
        return true;
    }
    print_table(spec, choices, singles, sets);
    const char *question;
    bool numbered = true;
    if (sets > 0 && singles > 0)
        question = "\nPlease select the entry(s) that you wish to modify (1, 2, ..., a(ll), "
                   "n(one), q(uit): ";
    else if (sets == 1) {
        question = "\nDo you wish to modify this volume set (y{es}, n(o), q(uit))? [y]: ";
        numbered = false;
    } else if (sets > 1)
        question = "\nPlease select the volume set(s) that you wish to modify (1, 2, ..., a(ll), "
                   "n(one), q(uit): ";
    else if (singles == 1) {
        question = "\nDo you wish to modify this volume (y{es}, n(o), q(uit))? [y]: ";
        numbered = false;
    } else
        question = "\nPlease select the volume(s) that you wish to modify (1, 2, ..., a(ll), "
                   "n(one), q(uit): ";
    for (;;) {
        cvt__print("%s", question);
        cvt__print_gui_marker();
        std::string line;
        // The limit is one above kAnswerMax, so an answer that is too long can still be recognized
        // by its size. A failed read or an interruption counts as quitting.
        if (!kd::cvt::read_answer(&line, kAnswerMax + 1) || kd::cvt::interrupted) {
            *err = CVT_ERR_USER_QUIT;
            return false;
        }
        if (line.find_first_not_of(" \t,") == std::string::npos) continue;
        std::vector<int> chosen;
        // An overlong line is not parsed at all; a number cut off at the limit could otherwise
        // select the wrong entry.
        const Answer a = line.size() > kAnswerMax
                             ? kInvalid
                             : parse_answer(line, numbered, singles + sets, &chosen);
        switch (a) {
        case kInvalid:
            cvt__error(CVT_ERR_BAD_SELECTION, "Error: \n");
            // Continues the enclosing for loop, so the question is asked again.
            continue;
        case kQuit:
            *err = CVT_ERR_USER_QUIT;
            return false;
        case kApplyNone:
            return true;
        case kApplyAll:
            return apply(db, flags, choices, nullptr, op, context, err);
        case kApplyChosen:
            return apply(db, flags, choices, &chosen, op, context, err);
        }
    }
}

} // namespace

extern "C" {

// On success the caller owns the entries and releases them with cvt__free_volume_choices. On
// failure out is left empty, so freeing it is still allowed.
int cvt__find_volume_choices(qdb_rhandle *db, int flags, int item, const char *text,
                             cvt_volume_choices *out, int *err)
{
    *err = 0;
    *out = cvt_volume_choices{};
    std::vector<Choice> found;
    // The search uses standard containers; their allocation failure becomes an error code here and
    // does not leave through the C interface.
    try {
        if (!find_choices(db, flags, item, text, &found, err)) return 0;
    } catch (const std::bad_alloc &) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: ");
        return 0;
    }
    out->entries = static_cast<cvt_volume_choice *>(
        mm__calloc(kChoicesTag, static_cast<int>(found.size()) + 1, sizeof(cvt_volume_choice)));
    if (out->entries == nullptr) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: ");
        return 0;
    }
    for (const Choice &c : found) {
        cvt_volume_choice &e = out->entries[out->count];
        e.record = static_cast<unsigned char *>(mm__malloc(kRecordTag, QDB_VOLUME_LEN));
        if (e.record == nullptr) {
            // count covers only entries whose record was copied. If the third allocation fails it
            // is 2, and exactly those two records and the array are released.
            cvt__free_volume_choices(out);
            *err = CVT_ERR_NO_MEMORY;
            cvt__error(*err, "Error: ");
            return 0;
        }
        std::memcpy(e.record, c.record.data(), QDB_VOLUME_LEN);
        e.marker = c.marker;
        ++out->count;
    }
    return 1;
}

// Accepts null and an empty list. The structure is reset at the end, so a second call finds
// nothing to free.
void cvt__free_volume_choices(cvt_volume_choices *choices)
{
    if (choices == nullptr) return;
    for (int i = 0; i < choices->count; ++i)
        mm__free(kRecordTag, choices->entries[i].record);
    if (choices->entries != nullptr) mm__free(kChoicesTag, choices->entries);
    *choices = cvt_volume_choices{};
}

int cvt__choose_volumes(qdb_rhandle *db, int flags, const char *spec, cvt_volume_choices *choices,
                        cvt_volume_op op, void *context, int *err)
{
    *err = 0;
    // Memory can also run out between two volumes. Those already handed to op stay as it left
    // them; nothing is rolled back.
    try {
        return choose(db, flags, spec, *choices, op, context, err) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: ");
        return 0;
    }
}

// Gives 1 for a consistent set and 0 for a broken one or when memory runs out, with the reason
// printed in both cases.
int cvt__check_volume_set(qdb_rhandle *db, const unsigned char *volume)
{
    std::vector<std::vector<unsigned char>> members;
    try {
        return check_volume_set(db, volume, &members) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: ");
        return 0;
    }
}

// Handles all specs over one connection, which op also receives: first the ids, then the barcodes.
// The first spec that fails ends the selection, and either list may be null.
int cvt__select_volumes(int flags, const tx_text_list *vids, const tx_text_list *barcodes,
                        cvt_volume_op op, void *context, int *err)
{
    *err = 0;
    qdb_rhandle *db =
        kd::cvt::connect_catalog(QDB_VOLUME, "Error: cannot connect to volumes database\n");
    if (db == nullptr) return 0;
    bool ok = true;
    for (int pass = 0; pass < 2 && ok; ++pass) {
        const tx_text_list *list = pass == 0 ? vids : barcodes;
        const int item = pass == 0 ? QDB_ITEM_VOLUME_ID : QDB_ITEM_VOLUME_TAG;
        for (int i = 0; ok && list != nullptr && i < list->count; ++i) {
            cvt_volume_choices choices{};
            // Choosing runs only if the search succeeded. The list is freed after either outcome,
            // since a failed search leaves it empty.
            ok = cvt__find_volume_choices(db, flags, item, list->entries[i], &choices, err) &&
                 cvt__choose_volumes(db, flags, list->entries[i], &choices, op, context, err);
            cvt__free_volume_choices(&choices);
        }
    }
    kd::cvt::disconnect_catalog(db, nullptr);
    return ok ? 1 : 0;
}

} // extern "C"
