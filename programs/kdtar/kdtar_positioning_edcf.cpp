// The NDMP environment data container of an image made by another maker's
// data service: whether a restore must read it from tape, and reading it
// from the end of the image into the local object the restore takes it
// from.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "core/objects/object_repository.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_positioning.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume_change.h"

using namespace kd::qtar;

namespace
{

constexpr int kEdcfObject = 1;
constexpr int kStatusNotFound = 50;
constexpr int kStatusNoPosition = 45;
constexpr char kEntryPrefix[] = "###EDCF-";
constexpr char kBackpointerPrefix[] = "###EDCF-BACKPOINTER-";
// Blocks an EDCF entry may take: more than any backpointer that a block
// of the largest blocking could need for an EDCF the entry's size field
// can hold.
constexpr long kMostBlocks = 0x7FFFFFFF / 512 + 2;

// -1 not decided yet; then whether the EDCF must be read from tape.
int needed = -1;

bool edcf_option()
{
    const qtar_options *o = session().opts;
    return o && o->edcf;
}

const char *product()
{
    return qtar__drive()->product ? qtar__drive()->product : "Keldrin";
}

// The next read starts with a fresh block from the device.
void fresh_block()
{
    qtar__empty_block();
    qtar__reset_eof();
    qtar__set_record_state(QTAR_RECORDS_NORMAL);
}

// The label after the next file mark. Blank medium there, or the label
// read before (a read at blank medium gives back the label before the
// last file mark), means the image has no end on this tape.
char *label_after_file_mark(const char *before)
{
    qtar__space_files(1);
    const bool blank = qtar__use_records(nullptr) == QTAR_RECORDS_BLANK;
    fresh_block();
    char *label = nullptr;
    if (!blank) qtar__read_label_here(0, &label);
    if (!label || (before && std::memcmp(label, before, QVL_LABEL_SIZE) == 0))
        qtar__fatal(kStatusNotFound, "no %s label follows the selected backup image\n", product());
    return label;
}

// The EDCF entry's data, record by record, into f.
bool copy_data(int32_t size, FILE *f)
{
    for (int32_t left = size; left > 0;) {
        char *r = qtar__next_record();
        if (r == nullptr) return false;
        size_t n = left < 512 ? size_t(left) : 512;
        if (std::fwrite(r, 1, n, f) != n) return false;
        qtar__use_records(r + 511);
        left -= int32_t(n);
    }
    return std::fflush(f) == 0;
}

void store(const char *name, int32_t size)
{
    uu_uuid id{};
    int err = 0;
    if (!uu__from_string(&id, name, &err) || uu__compare(&id, &uu__nil) == 0)
        qtar__fatal(kStatusNotFound, "no %s label follows the selected backup image\n", product());
    FILE *f = nullptr;
    if (!qor__make_stdio(kEdcfObject, &id, &f, &err))
        qtar__fatal(QTAR_STATUS_SYSTEM, "can't make local EDCF object - %s\n", er__get_error(err));
    if (!copy_data(size, f)) {
        std::fclose(f);
        qtar__fatal(QTAR_STATUS_SYSTEM, "can't make local EDCF object - %s\n", std::strerror(EIO));
    }
    std::rewind(f);
    err = 0;
    qor__delete(kEdcfObject, &id, &err);
    err = 0;
    bool saved = qor__save(kEdcfObject, &id, f, QOR_MODE_WRITE, &err) != 0;
    std::fclose(f);
    // A restore would go on without the data it needs.
    if (!saved) qtar__fatal(QTAR_STATUS_SYSTEM, "can't save EDCF - %s\n", er__get_error(err));
    if (qtar__codec_settings()->verbosity > 0)
        cvprintf("NDMP environment data container %s\n", name);
}

} // namespace

extern "C" int qtar__edcf_needed(void)
{
    if (needed < 0) needed = edcf_option() ? 1 : 0;
    return needed;
}

extern "C" void qtar__edcf_reset(void)
{
    needed = -1;
}

extern "C" void qtar__edcf_check(const char *label)
{
    if (!session().extract || qtar__edcf_needed() || !label) return;
    if (qvl__label_version(label) < 6 || !label[QVL_LB_NDMP_TYPE]) return;
    std::string text = field(label, QVL_LB_EDCF_UUID, 50);
    uu_uuid id{};
    int err = 0;
    if (!uu__from_string(&id, text.c_str(), &err) || uu__compare(&id, &uu__nil) == 0) return;
    err = 0;
    if (!qor__exists(kEdcfObject, &id, &err)) {
        cvwarn("the NDMP environment data needed to restore data from this backup image\n");
        cvwarnnt("does not exist.  %s will read it from the end of the\n", product());
        cvwarnnt("backup image before restoring the data you requested.\n");
        needed = 1;
    } else {
        cvdebugnt("    PF:   the EDCF required for this restore exists\n");
    }
}

extern "C" int qtar__fetch_edcf(int number)
{
    char saved[QVL_LABEL_SIZE] = {};
    char *current = qtar__current_label();
    if (current) std::memcpy(saved, current, sizeof saved);
    char position[QTAR_POSITION_TEXT] = {};
    wst_status st{};
    if (!qtar__read_position(position, &st))
        qtar__fatal(kStatusNoPosition, "can't read tape position\n");
    cvdebugnt("    EEDC: saved tape position %s\n", position);
    qtar__set_probing(1);
    for (;;) {
        char *l = label_after_file_mark(current ? saved : nullptr);
        char marker = l[QVL_LB_MARKER];
        bool eov = marker == QVL_MARKER_END_OF_VOLUME;
        if (number == QTAR_FILE_ALL && (eov || marker == QVL_MARKER_END_OF_BOTH)) {
            // The image goes on past this volume: the pass over the set
            // goes on from the end of the section it was in.
            qtar__space_files(-1);
            fresh_block();
            qtar__set_probing(0);
            if (current) std::memcpy(current, saved, sizeof saved);
            return 0;
        }
        if (!eov) break;
        char wanted[QVL_LABEL_SIZE];
        std::memcpy(wanted, l, sizeof wanted);
        if (!volume_change(wanted, 1) || !volume_check_loaded(wanted, 1))
            qtar__fatal(kStatusNotFound, "could not find requested file on tape.\n");
    }
    // The EDCF ends the image's last section: its entry, or a pointer back
    // to it in the last block.
    qtar__space_files(-1);
    qtar__space_records(-1);
    qtar__set_probing(0);
    for (int hop = 0;; ++hop) {
        if (qtar__read_position(position, &st))
            cvdebugnt("    EEDC: ready to read EDCF record/pointer at %s\n", position);
        fresh_block();
        char *record = nullptr;
        qtar_entry entry{};
        int got = qtar__read_header(&record, &entry);
        size_t back_len = sizeof kBackpointerPrefix - 1;
        if (got == QTAR_HEADER_OK && hop == 0 &&
            std::strncmp(entry.path, kBackpointerPrefix, back_len) == 0) {
            char *end = nullptr;
            long n = std::strtol(entry.path + back_len, &end, 10);
            if (end != entry.path + back_len && *end == '\0' && n > 0 && n < kMostBlocks) {
                qtar__space_records(-int(n + 1));
                continue;
            }
        }
        size_t len = sizeof kEntryPrefix - 1;
        if (got != QTAR_HEADER_OK || std::strncmp(entry.path, kEntryPrefix, len) != 0 ||
            entry.size < 0)
            qtar__fatal(kStatusNotFound, "no EDCF at the end of the selected backup image\n");
        qtar__use_records(record + 511);
        store(entry.path + len, entry.size);
        break;
    }
    qtar__reset_eof();
    if (current) std::memcpy(current, saved, sizeof saved);
    if (session().extract) {
        qtar__back_files(1);
        fresh_block();
        return 0;
    }
    if (number == QTAR_FILE_ALL) return 0;
    qtar__space_files(1);
    cvexit(0);
}
