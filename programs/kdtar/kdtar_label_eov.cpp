// The label work at an end of volume: the continuation label that closes
// the old volume and starts the next, the label read at the end of a
// volume while reading, and the new volume's first label.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"

using namespace kd::qtar;

namespace
{

// Goes into the high word of a size sent as a (low, high) pair; volume_label_read_next sends it
// with low word 1.
constexpr uint32_t kSizeFlag = 0x80000000u;

void event_or_fatal(int key, const void *data, int32_t *section_oid)
{
    int err = 0;
    if (!record_label_event(key, data, nullptr, section_oid, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n", er__get_error(err));
}

// A zero section_oid means the event named no section, so the list stays as it is; failing to add
// a real one is fatal.
void add_image_oid(int32_t section_oid)
{
    LabelState &s = label_state();
    int err = 0;
    if (section_oid && !qdb__add_to_oid_list(&s.image_oids, section_oid, 0, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record archive oid during label event - %s\n",
                    er__get_error(err));
}

} // namespace

// Closes the old volume and turns the same label buffer into the first label of the next one,
// which volume_initialize writes later. The order matters, since the buffer holds the two labels
// in turn.
extern "C" void volume_label_continue(char *label)
{
    LabelState &s = label_state();
    // Copied before the session takes the next id, because the old one still goes into the
    // previous-volume field and perhaps the set id.
    std::string old_id = s.volume_id;
    char next[QTL_VOLUME_ID_SIZE] = {};
    int err = 0;
    if (!qtar__next_volume_id(next, sizeof next, &err))
        cvexit(err == QTL_ERR_VOLUME_ID_FORM ? QTAR_STATUS_CLI : 32);
    qtar__set_volume_id(next);
    // The closing label names the next volume and keeps the old id as the previous one.
    // volume_label_write passes this id on with the commit event, so both fields must be set
    // before the write.
    qvl__label_set_text(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT, next);
    qvl__label_set_text(label, QVL_LB_PREVIOUS, QVL_LW_TEXT, old_id.c_str());
    label[QVL_LB_MARKER] = QVL_MARKER_END_OF_VOLUME;
    volume_label_write(label);
    qtar__flush_block();
    label[QVL_LB_MARKER] = QVL_MARKER_SECTION;
    // The set is named after its first volume. With volumes A, B and C, the end of A stores A
    // here, and the end of B finds the field filled and leaves it.
    if (!label[QVL_LB_SET_ID])
        qvl__label_set_text(label, QVL_LB_SET_ID, QVL_LW_TEXT, old_id.c_str());
    std::memcpy(label + QVL_LB_ORIGINAL_UUID, label + QVL_LB_VOLUME_UUID, QVL_LW_UUID);
    int sequence = qvl__label_number(label, QVL_LB_SEQUENCE, QVL_LW_NUMBER);
    int section = qvl__label_number(label, QVL_LB_SECTION, QVL_LW_NUMBER);
    // Both counters go up by one: a label with sequence 1 and section 3 becomes sequence 2 and
    // section 4.
    qvl__label_set_number(label, QVL_LB_SEQUENCE, QVL_LW_NUMBER, uint32_t(sequence + 1));
    qvl__label_set_number(label, QVL_LB_SECTION, QVL_LW_NUMBER, uint32_t(section + 1));
    uu_uuid u{};
    if (!uu__create(&u, &err))
        qtar__fatal(QTAR_STATUS_UUID, "can't generate subsequent backup section UUID - %s\n",
                    er__get_error(err));
    char text[UU_STRING_SIZE];
    uu__to_string(&u, text);
    qvl__label_set_text(label, QVL_LB_SECTION_UUID, QVL_LW_UUID, text);
}

// Reports the volume as used up before reading its closing label. Without a label, a nonzero flag
// returns quietly, while zero warns and asks whether to go on.
extern "C" void volume_label_read_next(int flag)
{
    uint32_t full[2] = {1, kSizeFlag};
    event_or_fatal(QDB_LEV_SET_KB_REM, full, nullptr);
    char *label = volume_label_read();
    if (!label) {
        if (flag) return;
        cvprintf("no label found at end of volume.  Cannot determine volume ID of\nnext volume in "
                 "sequence.");
        qtar__ask_continue(QTAR_STATUS_BAD_TAPE);
        return;
    }
    // What is left of the block belongs to the label just read.
    int left = qtar__block_records_left();
    if (left > 0) {
        char *r = qtar__next_record();
        // The pointer names the last byte of the last record to use up: with 3 records left, that
        // is the final byte of the third, counted from r.
        if (r) qtar__use_records(r + left * QTAR_RECORD - 1);
    }
}

// Returns 1 once the new volume carries its label, or 0 when the volume is refused, and then label
// and the session's volume id are as they were on entry.
extern "C" int volume_initialize(char *label)
{
    LabelState &s = label_state();
    char saved[QVL_LABEL_SIZE];
    // Reading the new volume's label overwrites s.current, which is the buffer
    // volume_end_of_volume passes as label, so its content must be kept aside first.
    std::memcpy(saved, label, sizeof saved);
    char *found = nullptr;
    // The label is read from the device, not from the block still held for
    // writing.
    qtar__switch_to_read();
    qtar__reset_eof();
    int read = qtar__read_label_here(1, &found);
    qtar__switch_to_write();
    qtar__reset_eof();
    if (!read) {
        // A new volume without a label (a blank tape) is the usual case and
        // is written from its beginning; a warning would end a backup that
        // went well with 114.
        if (found == nullptr)
            cvdebugnt("    VINI: no label on the new volume; it is written from its beginning\n");
        else
            cvwarn("couldn't reposition after reading label on the new volume\n");
        qtar__rewind(0);
    } else {
        int err = 0;
        // found points into s.current, so this check and the reservation below need to run before
        // the saved label is copied back. A refusal makes volume_end_of_volume ask for another
        // volume.
        if (!volume_overwrite_check(found, &err)) {
            std::memcpy(label, saved, sizeof saved);
            qtar__set_volume_id(field(label, QVL_LB_VOLUME_ID, 32).c_str());
            return 0;
        }
    }
    if (found && !qtar__reserve_label_volume(found, 0)) {
        std::memcpy(label, saved, sizeof saved);
        qtar__set_volume_id(field(label, QVL_LB_VOLUME_ID, 32).c_str());
        return 0;
    }
    int err = 0;
    if (!record_label_event(QDB_LEV_OVERWRITE, nullptr, nullptr, nullptr, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n", er__get_error(err));
    std::memcpy(label, saved, sizeof saved);
    // qtar__read_label_here set the session's id to the one it found on the volume; the id
    // prepared for this volume has to be back before the index and history use it.
    qtar__set_volume_id(field(label, QVL_LB_VOLUME_ID, 32).c_str());
    if (s.current != label) std::memcpy(s.current, label, QVL_LABEL_SIZE);
    volume_label_write(s.current);
    qtar__reserve_label_volume(s.current, 1);
    volume_label_show(s.current, 0);
    if (qtar__index_is_open()) {
        qtar__index_write('@', s.volume_id.c_str());
        std::string tag = field(s.current, QVL_LB_TAG, 32);
        if (qvl__label_version(s.current) >= 2 && !tag.empty()) qtar__index_write('X', tag.c_str());
    }
    qtar__volume_changed(s.current);
    if (s.history) {
        // The new entry is a copy of the current one in which just the volume id, sequence, file
        // number and tag are replaced from the label written above.
        qtar_history_entry h = *s.history;
        qvl__label_set_text(h.volume_id, 0, sizeof h.volume_id, s.volume_id.c_str());
        std::snprintf(h.sequence, sizeof h.sequence, "%d",
                      int(qvl__label_number(s.current, QVL_LB_SEQUENCE, QVL_LW_NUMBER)));
        std::snprintf(h.file_number, sizeof h.file_number, "%d",
                      int(qvl__label_number(s.current, QVL_LB_FILE, QVL_LW_NUMBER)));
        qvl__label_set_text(h.tag, 0, sizeof h.tag, field(s.current, QVL_LB_TAG, 32).c_str());
        if (!qtar__history_add(&h, "CVvo/volume_initialize/h", &err))
            qtar__fatal(QTAR_STATUS_NO_MEMORY, "can't add history entry - %s\n",
                        er__get_error(err));
    }
    s.eov_handled = true;
    qtar__set_record_state(QTAR_RECORDS_VOLUME_CHANGED);
    return 1;
}

// Returns 1 when work can go on with the next volume, 0 when reading has to stop. s.current is
// closed or read first, because volume_change is given it.
extern "C" int volume_end_of_volume(int flag)
{
    LabelState &s = label_state();
    bool writing = !archive_state().reading;
    if (writing && s.current)
        volume_label_continue(s.current);
    else if (!writing)
        volume_label_read_next(flag);
    qtar__verify_section(1, nullptr, nullptr);
    // Writing repeats until a volume is both changed and accepted by volume_initialize, with mode
    // 1 on the first pass and 2 on later ones. Reading tries once and gives up if the change
    // fails.
    for (int pass = 0;; ++pass) {
        int changed = volume_change(s.current, pass == 0 ? 1 : 2);
        if (!writing) {
            if (!changed) return 0;
            break;
        }
        if (changed && volume_initialize(s.current)) return 1;
    }
    // Reached just when reading: the loaded volume is checked before the read event is recorded
    // and its section joins the image's list.
    if (!volume_check_loaded(s.current, 1)) return 0;
    int32_t section = 0;
    event_or_fatal(QDB_LEV_READ, s.current, &section);
    add_image_oid(section);
    return 1;
}

// The record buffer's end-of-volume hook.
extern "C" int qtar__volume_end_hook(int writing)
{
    (void)writing;
    return volume_end_of_volume(0);
}
