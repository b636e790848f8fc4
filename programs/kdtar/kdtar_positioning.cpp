// Positioning to a backup image: the label search over a volume set, the
// place where a new image is appended, and the settling of the volume id
// of a new set.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_positioning.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"

using namespace kd::qtar;

namespace
{

// Exit statuses of the positioning code: the requested image is not on the volume set, the current
// place cannot be told, and a restart position string is too short.
constexpr int kStatusNotFound = 50;
constexpr int kStatusNoPosition = 54;
constexpr int kStatusBadString = 37;

// What the label search carries from one label to the next. The number is a file number, 0 for the
// current place, QTAR_FILE_END for the end of the set or QTAR_FILE_ALL for a walk over every
// image.
struct Search {
    int number = 0;
    bool writing = false;
    bool listing = false;
    int direction = 0; // -1 back, 1 forward
    // seen says that a label has been read, file_mark that the search has spaced forward at least
    // once, and told that the waiting message or a listing row has been printed.
    bool seen = false, first = true, file_mark = false, told = false;
    // Kept as a copy so that the next label read can be compared with it after a move.
    char last[QVL_LABEL_SIZE] = {};
};

// False also when the device cannot tell, so callers that need the beginning of the tape rewind
// once too often rather than trust an unknown place.
bool at_bot_now()
{
    if (!qtar__drive()->tape || !qtar__drive()->extensions) return false;
    return (qtar__get_state() & WST_STATE_BOT) != 0;
}

// The next read starts with a fresh block from the device.
void fresh_block()
{
    // The buffered block, the end-of-file mark and the record state all describe the old place, so
    // they are dropped together after a move.
    qtar__empty_block();
    qtar__reset_eof();
    qtar__set_record_state(QTAR_RECORDS_NORMAL);
}

char *read_label()
{
    fresh_block();
    // Starts as null so that a read that finds no label gives null, which the callers treat as an
    // answer and not as an error.
    char *label = nullptr;
    qtar__read_label_here(0, &label);
    return label;
}

int number_of(const char *l, int at)
{
    return qvl__label_number(l, at, QVL_LW_NUMBER);
}

// True for the label that closes the whole set, not for one at the end of a volume only. Its file
// number is one more than that of the last image: after three images it carries 4.
bool end_of_image(const char *l)
{
    return l[QVL_LB_MARKER] == QVL_MARKER_END_OF_DATA || l[QVL_LB_MARKER] == QVL_MARKER_END_OF_BOTH;
}

const char *gui_prefix()
{
    return qtar__label_session()->gui ? "Info: " : "";
}

void searching(Search &s)
{
    // Keeps the message to one per search, however many moves it takes.
    if (s.told) return;
    s.told = true;
    cvprintf("Searching tape for requested file.  Please wait...\n");
}

void list_row(const char *l, bool heading)
{
    const char *p = gui_prefix();
    if (heading) {
        cvprintf("\n");
        cvprintf(
            "%sSeq  Volume           Volume      Archive    Client    Backup   Archive Create\n",
            p);
        cvprintf(
            "%s #     ID              Tag       File Sect    Host      Level     Date & Time\n", p);
    }
    int version = qvl__label_version(l);
    char kind = ' ';
    // The two fields are looked at only in label versions that have them, 6 and 9. A label with
    // both is shown as D, because the second test overwrites the first.
    if (version >= 6 && l[QVL_LB_NDMP_TYPE]) kind = 'N';
    if (version >= 9 && l[QVL_LB_DB_NAME]) kind = 'D';
    time_t when = number_of(l, QVL_LB_CREATE);
    struct tm tm {
    };
    localtime_r(&when, &tm);
    cvprintf("%s%3d %-16s %-12s%4d %4d %c %-12s%4d  ", p, number_of(l, QVL_LB_SEQUENCE),
             field(l, QVL_LB_VOLUME_ID, 32).c_str(), field(l, QVL_LB_TAG, 32).c_str(),
             number_of(l, QVL_LB_FILE), number_of(l, QVL_LB_SECTION), kind,
             field(l, QVL_LB_CLIENT, 32).c_str(), qvl__label_number(l, QVL_LB_LEVEL, 4));
    cvprintf("%04d/%02d/%02d %02d:%02d:%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The file number and the volume sequence live in different structures; setting both here keeps
// them in step.
void set_position(int file, int sequence)
{
    qtar__label_session()->file_number = file;
    qtar__label_source()->sequence = sequence;
}

// The unlabeled rule: images are counted by file marks alone.
int unlabeled(int number)
{
    archive_state().labeled = false;
    // 0 means the current place, so the tape is not moved.
    if (number == 0) return 1;
    bool at_bot = at_bot_now();
    // A walk over every image of an unlabeled tape starts at its beginning.
    if (number == 1 || number == QTAR_FILE_ALL) {
        if (!at_bot) qtar__rewind(1);
        return 1;
    }
    // File marks are counted from the beginning of the tape: image 3 is reached by rewinding and
    // spacing over two marks.
    if (!at_bot) qtar__rewind(1);
    qtar__space_files(number - 1);
    fresh_block();
    return 1;
}

// A restore of an image whose EDCF is not stored reads it from tape
// first; a session that wants only the EDCF ends there.
void edcf_here(const char *l, int number)
{
    if (!l) return;
    qtar__edcf_check(l);
    if (qtar__edcf_needed()) qtar__fetch_edcf(number);
}

// Settles the tape at the start of the place found, records the position and, for a writer, turns
// the drive back to writing. A null label means that a writer found the end of the set with no
// closing label there.
int at_place(Search &s, char *l, bool at_bot)
{
    if (!s.writing) edcf_here(l, s.number);
    cvdebugnt("    PF:   at desired location\n");
    int sequence = l ? number_of(l, QVL_LB_SEQUENCE) : 1;
    if (l) {
        if (sequence == 0 || at_bot) {
            qtar__rewind(0);
        } else if (!s.writing) {
            // One file back is the start of the file whose label was just read. A reader who asked
            // for the end stands at the closing label and needs the image before it, hence two.
            qtar__back_files(s.number == QTAR_FILE_END && end_of_image(l) ? 2 : 1);
        } else {
            qtar__back_files(1);
        }
    }
    // Without a label the new image follows the last one seen: after file 4 it becomes file 5.
    int file = l ? number_of(l, QVL_LB_FILE) : number_of(s.last, QVL_LB_FILE) + 1;
    // Sequence 0 is a volume label with no image behind it, so the first image of the set goes
    // here as file 1 on volume 1.
    if (sequence == 0) {
        file = 1;
        sequence = 1;
    }
    set_position(file, sequence);
    qtar__set_probing(0);
    fresh_block();
    if (s.writing) {
        qtar__switch_to_write();
        archive_state().reading = false;
        int err = 0;
        // There is nothing to ask about when no label was found. A refused overwrite ends the
        // session with the status the check gave.
        if (l && !volume_overwrite_check(l, &err)) cvexit(err);
    }
    return 1;
}

// Spacing forward ran off the recorded part of the tape: a writer must not
// take the place for the end of the set (the image before it may be
// catalogued), and a reader has nothing more to find.
[[noreturn]] void blank_medium(const Search &s)
{
    cvdebugnt("    PF:   reached blank medium\n");
    if (s.writing) {
        cverror("volume %s ends inside a backup image; the end of its data cannot be found\n",
                field(s.last, QVL_LB_VOLUME_ID, 32).c_str());
        qtar__fatal(QTAR_STATUS_BAD_TAPE, "label not found for requested file\n");
    }
    qtar__fatal(kStatusNotFound, "could not find requested file on tape.\n");
}

// A label read after a move that is the label read before it: the move went
// nowhere (a read at blank medium gives back the label before the last
// file mark), so reading on would read it for ever.
bool same_label(const Search &s, const char *l)
{
    // Until a label has been seen, last holds only zeros and must not be compared.
    return l && s.seen && std::memcmp(l, s.last, QVL_LABEL_SIZE) == 0;
}

// A writer that was not told to write over the volume, standing where the
// catalog holds whole images from here on (at the beginning of the tape,
// any), would destroy them: it appends after the last one instead.
bool images_from_here(const char *l, bool at_bot)
{
    // An explicit request to overwrite settles the matter without asking the catalog.
    if (volume_overwrite_requested()) return false;
    qtar_volume_images images{};
    int err = 0;
    // At the beginning of the tape the whole volume would be lost, so images are counted from file
    // 1 whatever number the label holds.
    if (!volume_images_from(l, at_bot ? 1 : number_of(l, QVL_LB_FILE), &images, &err)) {
        qtar__fatal(QTAR_STATUS_SYSTEM,
                    "can't read the backup images of volume %s in catalog - %s\n",
                    field(l, QVL_LB_VOLUME_ID, 32).c_str(), er__get_error(err));
    }
    return images.complete > 0;
}

[[noreturn]] void qtar__only_files(const char *l, int wanted)
{
    // The closing label's number is one too high: with 4 on it, the message speaks of 3 files.
    int files = number_of(l, QVL_LB_FILE) - 1;
    qtar__fatal(kStatusNotFound,
                "you asked for file number %d, but there %s only %d file%s on the volume set.\n",
                wanted, files == 1 ? "is" : "are", files, files == 1 ? "" : "s");
}

// Each pass judges one label and then either accepts the place or makes one move and reads the
// next label. Wanted numbers at or below the current one lead back, higher ones forward, and a
// change of direction on the same volume is fatal because the search could otherwise swing to and
// fro without end.
int search(Search &s, char *l, bool at_bot)
{
    ArchiveState &a = archive_state();
    qtar__set_probing(1);
    // With no label at an unknown place there is nothing to steer by, so the search starts again
    // from the beginning of the tape.
    if (!l && !at_bot) {
        qtar__rewind(1);
        at_bot = true;
        l = read_label();
    }
    for (;;) {
        if (!l) {
            if (!s.seen) {
                // No label has been seen at all, so the tape may be empty. That suits a request
                // for the first image, or for the end when standing at the beginning, and the
                // place becomes file 1 on volume 1.
                if (s.number == 1 || (s.number == QTAR_FILE_END && at_bot)) {
                    qtar__rewind(0);
                    if (s.writing) {
                        qtar__switch_to_write();
                        a.reading = false;
                    }
                    set_position(1, 1);
                    qtar__set_probing(0);
                    return 1;
                }
                if (s.writing)
                    qtar__fatal(QTAR_STATUS_BAD_TAPE,
                                "this tape is not labeled. You cannot mix labeled and unlabeled "
                                "backup images%son the same volume set\n",
                                qtar__label_session()->gui ? " " : "\n       ");
                if (s.first)
                    qtar__fatal(QTAR_STATUS_BAD_TAPE,
                                "this tape is not labeled; cannot position to requested file "
                                "number.\n");
            }
            if (s.file_mark) {
                if (!s.seen || !s.writing)
                    qtar__fatal(kStatusNotFound, "could not find requested file on tape.\n");
                // For a writer, a missing label after a file mark is the end of the set, and the
                // new image can be appended here.
                if (s.number == QTAR_FILE_END) return at_place(s, nullptr, at_bot);
                qtar__only_files(s.last, s.number);
            }
            cverror("files on this volume set are not consistently labeled.\n");
            qtar__fatal(QTAR_STATUS_BAD_TAPE, "cannot position to requested file number.\n");
        }
        // The label is recorded before any move, since the checks after the move compare against
        // it.
        s.seen = true;
        s.first = false;
        std::memcpy(s.last, l, QVL_LABEL_SIZE);
        cvdebugnt("    PF:   here's the label at the current position:\n");
        int file = number_of(l, QVL_LB_FILE);
        int sequence = number_of(l, QVL_LB_SEQUENCE);
        int section = number_of(l, QVL_LB_SECTION);
        char marker = l[QVL_LB_MARKER];
        bool eoi = end_of_image(l);
        bool eov = marker == QVL_MARKER_END_OF_VOLUME;
        if (eov) {
            // The wanted image is beyond this volume, or the search was already moving when it met
            // the volume's end. A reader then goes on to the next volume.
            if (file < s.number || s.direction != 0) {
                cvdebugnt("    PF:   reached end of tape\n");
                if (!s.writing) {
                    // A walk over all images covers one volume: it names the next one, rewinds and
                    // ends the session with success.
                    if (s.number == QTAR_FILE_ALL) {
                        cvprintf("\n%sEnd of volume; the next volume in the volume set is %s.\n",
                                 gui_prefix(), field(l, QVL_LB_VOLUME_ID, 32).c_str());
                        qtar__rewind(0);
                        cvexit(0);
                    }
                    char wanted[QVL_LABEL_SIZE];
                    std::memcpy(wanted, l, sizeof wanted);
                    if (!volume_change(wanted, 1) || !volume_check_loaded(wanted, 1))
                        qtar__fatal(kStatusNotFound, "could not find requested file on tape.\n");
                    at_bot = true;
                    // The new volume is searched afresh; a direction kept from the old one could
                    // make a needed move look like inconsistent numbering.
                    s.direction = 0;
                    l = read_label();
                    continue;
                }
            } else {
                cvdebugnt("    PF:   reached end of tape, but desired backup image may be here\n");
            }
        } else if (s.listing && !eoi) {
            // Headings are repeated at file 1 and at an image continued from another volume, and
            // also come before the first row. With verbosity above 0 the full label is shown
            // instead.
            if (qtar__codec_settings()->verbosity > 0)
                volume_label_show(l, 0);
            else
                list_row(l, file == 1 || section > 1 || !s.told);
            s.told = true;
        }
        if (s.number == QTAR_FILE_ALL && !eov && !eoi && qtar__edcf_needed())
            qtar__fetch_edcf(QTAR_FILE_ALL);
        // The closing label has the number a new image would get, so it is a place for a writer
        // but not for a reader: after three images, a reader asking for file 4 stops here.
        if (!s.writing && eoi && file == s.number) qtar__only_files(l, s.number);
        bool place = false;
        if (!eov) {
            // A later section is not the start of its image, which lies on an earlier volume. The
            // closing label counts as a start because a new image can begin there.
            bool first_section = section == 1 || eoi;
            if (first_section &&
                (file == s.number || s.number == 0 || (s.number == QTAR_FILE_END && eoi)))
                place = true;
            // The EDCF is at the end of the image, on its last volume.
            if (!first_section && file == s.number && !eoi && qtar__edcf_needed()) place = true;
        }
        if (!place && s.writing && sequence == 0 &&
            (s.number == 0 || s.number == 1 || s.number == QTAR_FILE_END))
            place = true;
        if (place) return at_place(s, l, at_bot);
        if (sequence == 0 && s.number > 1)
            qtar__fatal(kStatusNotFound, "could not find requested file on tape.\n");
        // An equal number gets here when the label is of a later section, so the start of the
        // image is still further back.
        if (s.number != QTAR_FILE_ALL && s.number != QTAR_FILE_END && file >= s.number) {
            if (s.direction > 0)
                qtar__fatal(QTAR_STATUS_BAD_TAPE, "inconsistent file numbering on tape\n");
            s.direction = -1;
            cvdebugnt("    PF:   spacing back 1 FM\n");
            searching(s);
            // Two files, because the label just read belongs to the current file and one back
            // would only reach its own start. A result of 2 or more is taken to mean that this
            // volume has no earlier file, and an earlier volume is asked for.
            if (qtar__back_files(2) >= 2) {
                bool first = s.number == 1;
                // For file 1 the label's set id names the first volume, which is fetched directly;
                // other numbers go back one volume at a time.
                int at = first ? QVL_LB_SET_ID : QVL_LB_PREVIOUS;
                if (!l[at]) {
                    cvprintf("Label does not indicate name of %s volume\n",
                             first ? "first" : "previous");
                    qtar__ask_continue(QTAR_STATUS_BAD_TAPE);
                }
                char wanted[QVL_LABEL_SIZE];
                std::memcpy(wanted, l, sizeof wanted);
                if (!volume_change(wanted, first ? -1 : 0))
                    qtar__fatal(kStatusNotFound, "could not find requested file on tape.\n");
                qtar__rewind(1);
            }
            l = read_label();
            // The same label again means that the tape did not move, and another try would repeat
            // for ever.
            if (same_label(s, l))
                qtar__fatal(QTAR_STATUS_BAD_TAPE, "cannot position to requested file number.\n");
            continue;
        }
        if (s.direction < 0)
            qtar__fatal(QTAR_STATUS_BAD_TAPE, "inconsistent file numbering on tape\n");
        s.direction = 1;
        if (eoi) {
            // For a walk the closing label is the normal end, with success; for a numbered request
            // it proves that the number is too high.
            if (s.number == QTAR_FILE_ALL) {
                cvprintf("\n%sEnd of volume set.\n", gui_prefix());
                qtar__rewind(0);
                cvexit(0);
            }
            qtar__only_files(l, s.number);
        }
        int n = 1;
        uint32_t type = a.info[WST_INFO_DRIVE_TYPE];
        // With a known target the marks are crossed in one go: from file 2 to file 6 is 4 marks. A
        // walk or a search for the end must look at every label, so it moves by one, as does a
        // drive whose type is 0.
        if (s.number != QTAR_FILE_ALL && s.number != QTAR_FILE_END && type != 0)
            n = s.number - file;
        cvdebugnt("    PF:   spacing forward %d FM%s\n", n, n == 1 ? "" : "s");
        if (s.number != QTAR_FILE_ALL) searching(s);
        qtar__space_files(n);
        // Blank medium is checked before the next read, because that read could give back the old
        // label.
        if (qtar__use_records(nullptr) == QTAR_RECORDS_BLANK) blank_medium(s);
        s.file_mark = true;
        at_bot = false;
        l = read_label();
        if (same_label(s, l)) blank_medium(s);
    }
}

} // namespace

extern "C" int qtar__position_to_file(int number)
{
    ArchiveState &a = archive_state();
    Session &session_state = session();
    qtar_options *o = session_state.opts;
    Search s;
    // Taken before the drive is switched to reading for the labels, since a.reading no longer
    // shows what the session wants after that.
    s.writing = !a.reading;
    bool switched = false;
    if (!a.labeled) {
        if (s.writing) return unlabeled(number);
        // A reader told that the tape is unlabeled still looks for a label first; only when there
        // is none does it fall back to counting file marks.
        a.labeled = true;
        switched = true;
    }
    bool at_bot = at_bot_now();
    // Only an image asked for by number is written over; "here" is never
    // taken as a request to overwrite.
    const bool asked_first = number == 1;
    // A second z on the command line turns the display of one label into a listing of the volume.
    s.listing = o && o->count['z'] > 1;
    // The edcf option without an image reads every EDCF of the set; a
    // restore that found its EDCF missing still goes to its own image.
    bool every_edcf = !s.writing && o && o->edcf && !o->count['F'];
    if (s.listing || number == QTAR_FILE_ALL || every_edcf) {
        if (!at_bot) qtar__rewind(1);
        at_bot = true;
        s.listing = s.listing || number == QTAR_FILE_ALL;
        number = QTAR_FILE_ALL;
    } else if (number == 1) {
        qtar__label_source()->sequence = 1;
        if (!at_bot) qtar__rewind(1);
        at_bot = true;
        // The tape is now at its beginning, so file 1 is simply the current place and no search is
        // needed.
        if (s.writing) number = 0;
    }
    s.number = number;
    // Labels are read whatever the session does; a writer writes again at
    // the place found.
    if (s.writing) {
        qtar__switch_to_read();
        a.reading = true;
    }
    qtar__set_probing(1);
    char *l = read_label();
    qtar__set_probing(0);
    if (switched && !l) {
        // The label read has moved the tape, so it is put back before file marks are counted.
        qtar__reposition(at_bot ? 1 : 0);
        return unlabeled(number);
    }
    // Where nothing follows an image that has no file mark after it, the
    // label read is that image's, found back at the beginning of the tape:
    // a writer there would overwrite the volume. It looks for the end of
    // the set instead.
    if (number == 0 && s.writing && !at_bot && l && label_state().read_back_to_bot) {
        cvdebugnt("    PF:   no label here; the last image has no end\n");
        l = nullptr;
        s.number = number = QTAR_FILE_END;
    }
    // A request for file 1 skips this test and leaves the decision to the overwrite check further
    // down.
    if (number == 0 && s.writing && l && !asked_first && images_from_here(l, at_bot)) {
        cvdebugnt("    PF:   the catalog holds images from here on; looking for the end\n");
        s.number = number = QTAR_FILE_END;
    }
    if (number == 0 && l) {
        // A reader can start only at the label of an image section. Closing labels end here with a
        // message that tells the end of the volume from the end of the set.
        if (!s.writing && l[QVL_LB_MARKER] != QVL_MARKER_SECTION) {
            char m = l[QVL_LB_MARKER];
            qtar__fatal(kStatusNotFound,
                        "no backup image at current position -- end of volume%s.\n",
                        m == QVL_MARKER_END_OF_VOLUME || m == QVL_MARKER_END_OF_BOTH ? "" : " set");
        }
        // Undoes the move made by reading the label, so that the image is read or written from its
        // start.
        qtar__reposition(at_bot ? 1 : 0);
        int file = at_bot ? 1 : number_of(l, QVL_LB_FILE);
        // File 1 goes with sequence 1 whatever the label says; at another place, a label with file
        // 5 and sequence 2 gives 5 and 2.
        int sequence = file == 1 ? 1 : number_of(l, QVL_LB_SEQUENCE);
        if (s.writing && !at_bot && number_of(l, QVL_LB_SEQUENCE) == 0)
            qtar__fatal(kStatusNotFound, "can't write backup image at current position.\n");
        set_position(file, sequence);
        fresh_block();
        if (s.writing) {
            qtar__switch_to_write();
            a.reading = false;
            int err = 0;
            if (!volume_overwrite_check(l, &err)) cvexit(err);
        } else {
            edcf_here(l, 0);
        }
        return 1;
    }
    if (number == 0) {
        // No label at the beginning of the tape: a writer starts a new set here as file 1 on
        // volume 1.
        if (s.writing && at_bot) {
            qtar__rewind(0);
            set_position(1, 1);
            fresh_block();
            qtar__switch_to_write();
            a.reading = false;
            return 1;
        }
        if (a.extensions && !at_bot) {
            if (!s.writing)
                qtar__fatal(kStatusNoPosition, "%s",
                            qtar__use_records(nullptr) == QTAR_RECORDS_BLANK
                                ? "at end of volume set\n"
                                : "cannot determine current position\n");
            // The writer cannot tell where it is, so it looks for the end of the set. As there is
            // no label in hand, search rewinds and walks the volume from its start.
            s.number = QTAR_FILE_END;
        }
    }
    if (!s.writing && at_bot && !l)
        qtar__fatal(QTAR_STATUS_BAD_TAPE, "this tape is not labeled.\n");
    return search(s, l, at_bot);
}

// Places a newly opened archive for its session and, when that begins a new labeled set, fixes the
// volume id before anything is written.
extern "C" void qtar__position_at_open(int number)
{
    ArchiveState &a = archive_state();
    Session &st = session();
    qtar_options *o = st.opts;
    if (a.unlabel && !a.tape)
        qtar__fatal(QTAR_STATUS_CLI, "can't unlabel a volume on a non-tape device\n");
    if (a.tape) qtar__check_writable(!a.reading);
    if (o && o->restart && o->position) {
        std::string text = o->position;
        if (text.size() < 5)
            qtar__fatal(kStatusBadString, "tape position string %s is invalid.\n", o->position);
        // The last four characters are set to zeros, so "00120037" becomes "00120000". Shorter
        // texts are refused above because nothing would be left in front of the zeros.
        text.replace(text.size() - 4, 4, "0000");
        cvdebugnt("    AINI: position to %s for restart\n", text.c_str());
        qtar__goto_position(text.c_str(), 0);
    } else if (a.tape && !(!a.reading && o && o->count['q'])) {
        // A negative number means that no file was asked for, and the session uses the current
        // place.
        qtar__position_to_file(number < 0 ? 0 : number);
    } else if (a.reading) {
        a.labeled = true;
        qtar__label_session()->file_number = 1;
    }
    const qtar_label_session &ls = *qtar__label_session();
    // Only a writer at file 1 of a labeled set chooses a volume id. Later files belong to a set
    // that has one, and label, unlabel and restart sessions are left out.
    if (!a.reading && a.labeled && ls.file_number == 1 && !a.label_mode && !a.unlabel &&
        !(o && o->restart)) {
        char *held = qtar__current_label();
        if (o && o->volume_id) {
            // An id that the volume already carries may be used again without a look-up; any other
            // id must not exist yet.
            bool carried = held && field(held, QVL_LB_VOLUME_ID, 32) == o->volume_id;
            if (!carried) {
                int err = 0;
                bool exists = volume_id_exists(o->volume_id, &err);
                // The error is tested before the answer, which means nothing when the look-up
                // failed.
                if (err)
                    qtar__fatal(QTAR_STATUS_CLI,
                                "unexpected error searching for specified volume ID\n");
                if (exists) qtar__fatal(QTAR_STATUS_CLI, "specified volume ID already exists\n");
            }
            qtar__set_volume_id(o->volume_id);
        } else {
            // Without an id from the user the next one is generated, and a badly formed id gets
            // its own message and the command line status.
            char next[QTL_VOLUME_ID_SIZE] = {};
            int err = 0;
            if (!qtar__next_volume_id(next, sizeof next, &err)) {
                if (err == QTL_ERR_VOLUME_ID_FORM)
                    qtar__fatal(QTAR_STATUS_CLI, "volume ID is incorrectly formed\n");
                qtar__fatal(32, "can't make volume ID - %s\n", er__get_error(err));
            }
            qtar__set_volume_id(next);
        }
    }
    qtar__check_bot(0);
}
