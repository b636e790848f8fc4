// Writing and reading volume labels through the record buffer, with the
// catalog events each causes.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "core/messaging/message_output.h"
#include "core/tools/tools_duplication.h"
#include "core/objects/media_movement.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"

using namespace kd::qtar;

namespace
{

// volume_label_write asks for the state up to 30 times, 2 seconds apart, so a drive that stays
// offline holds it for about a minute before it goes on with the last state.
constexpr int kStateQueries = 30;
constexpr int kStateSleep = 2;
// High word of a size pair. It is sent with low word 0 where the device gives no figure and after
// a section label, and with low word 1 at an end of volume.
constexpr uint32_t kSizeFlag = 0x80000000u;

const char *error_text(int err)
{
    return er__get_error(err);
}

// The drive's state word, or a guess on a device without a state.
int drive_state()
{
    if (qtar__drive()->tape && qtar__drive()->extensions) return qtar__get_state();
    // Without a state to ask for, the beginning is assumed as long as no record has been processed
    // or counted. volume_label_write resets its volume fields on that bit.
    return qtar__records_processed() == 0 && qtar__record_count() == 0
               ? WST_STATE_ONLINE | WST_STATE_BOT
               : WST_STATE_ONLINE;
}

// Reads eight bytes with the lowest first, whatever the host's byte order: 01 02 followed by six
// zero bytes gives 0x0201, or 513. at + 7 must lie within info.
uint64_t info_word64(const unsigned char *info, int at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | info[at + i];
    return v;
}

// A 64-bit size of the label events: (low, high) words.
void send_size(int key, uint32_t low, uint32_t high)
{
    uint32_t words[2] = {low, high};
    int err = 0;
    if (!record_label_event(key, words, nullptr, nullptr, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n", error_text(err));
}

// Sends the remaining size the device reports; a device without extensions gets low word 0 and the
// flag as high word.
void send_kb_remaining_of_device()
{
    uint64_t kb = 0;
    if (qtar__drive()->tape && qtar__drive()->extensions) {
        unsigned char info[WST_INFO_SIZE] = {};
        qtar__get_info(info);
        kb = info_word64(info, WST_INFO_REMAINING);
    } else {
        kb = uint64_t(kSizeFlag) << 32;
    }
    send_size(QDB_LEV_SET_KB_REM, uint32_t(kb), uint32_t(kb >> 32));
}

// message serves as the format of the fatal text, so it needs exactly one %s for the error.
// changed may be null when the caller has no use for the result.
void refresh_expire(char *label, const char *message, int *changed)
{
    int err = 0;
    qdb_rhandle *h = qtar__catalog(&err);
    int c = 0;
    if (!h || !qdb__get_expire_time(h, label, &c, &err))
        qtar__fatal(QTAR_STATUS_SYSTEM, message, error_text(err));
    if (changed) *changed = c;
}

// A value of 0 leaves out all zero bytes, which the label fields treat as empty, so an unset time
// does not become the text "0". out must hold width bytes.
void number_text(char *out, int width, int32_t value)
{
    std::memset(out, 0, size_t(width));
    if (value) qvl__label_set_number(out, 0, width, uint32_t(value));
}

// next_volume is the id of the volume that continues the image, or null when none follows. If the
// event yields no section, there is nothing to list or mark.
void commit_write(const char *next_volume)
{
    LabelState &s = label_state();
    int32_t vol = 0, sect = 0;
    int err = 0;
    if (!record_label_event(QDB_LEV_COMMIT_WRITE, next_volume, &vol, &sect, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n", error_text(err));
    if (!sect) return;
    if (!qdb__add_to_oid_list(&s.image_oids, sect, 0, &err))
        qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record archive oid during label event - %s\n",
                    error_text(err));
    if (s.settings.quil) qtar__mark_image_encrypted(sect);
}

// The volume-set fields a label read brings to the master values, so that
// a label appended on the same volume carries them.
void masters_from(const char *l)
{
    Masters &m = label_state().masters;
    struct {
        char *master;
        int at, width;
    } const fields[] = {
        {m.set_owner, QVL_LB_SET_OWNER, 32},
        {m.set_create, QVL_LB_SET_CREATE, 12},
        {m.set_host, QVL_LB_SET_HOST, 64},
        {m.set_expire, QVL_LB_SET_EXPIRE, 12},
        {m.family, QVL_LB_FAMILY, 32},
        {m.set_close, QVL_LB_SET_CLOSE, 12},
        {m.intro, QVL_LB_INTRO, 12},
        {m.permanent, QVL_LB_PERMANENT, 2},
        {m.volume_uuid, QVL_LB_VOLUME_UUID, 37},
        {m.content_managed, QVL_LB_CONTENT_MANAGED, 2},
        {m.original_uuid, QVL_LB_ORIGINAL_UUID, 37},
        {m.tag, QVL_LB_TAG, 32},
    };
    for (const auto &f : fields)
        if (l[f.at]) qvl__label_set_text(f.master, 0, f.width, field(l, f.at, f.width).c_str());
}

// The text is formatted here and passed on through "%s", so a percent sign in a label value is not
// read as a format again. Text beyond 2047 characters is cut off.
int print_line(const char *format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    cvprintf("%s", text);
    return 1;
}

} // namespace

namespace kd::qtar
{

// The first section oid is set once, and just by a file section of 1 or less: a continuation with
// section 2 joins the list but does not become the first. A zero oid is ignored.
void take_section_oid(int32_t volume_oid, int32_t section_oid, int file_section)
{
    LabelState &s = label_state();
    if (!section_oid) return;
    if (file_section <= 1 && !s.first_section_oid) s.first_section_oid = section_oid;
    qtar_section_oid *entry = nullptr;
    int created = 0, err = 0;
    if (!section_oid_list_add(volume_oid, section_oid, &entry, &created, &err))
        qtar__fatal(QTAR_STATUS_SYSTEM, "can't add backup section oid to list - %s\n",
                    error_text(err));
}

} // namespace kd::qtar

// Fills the empty parts of l from the master values and session options, writes it as a typed
// record, then records the catalog events its marker calls for. l is changed in place, and a
// failing step ends the program.
extern "C" int volume_label_write(char *l)
{
    LabelState &s = label_state();
    const qtar_label_session &o = s.settings;
    Masters &m = s.masters;
    int state = 0;
    for (int i = 0; i < kStateQueries; ++i) {
        state = drive_state();
        if (state & WST_STATE_ONLINE) break;
        sleep(kStateSleep);
    }
    bool at_bot = (state & WST_STATE_BOT) != 0;
    if (at_bot) {
        // At the beginning of a volume the masters start afresh, so the last volume's set fields
        // and UUIDs do not carry over. Just tag, intro, permanent and family are kept, and the
        // last two are then decided below.
        Masters kept = m;
        m = Masters{};
        std::memcpy(m.tag, kept.tag, sizeof m.tag);
        std::memcpy(m.intro, kept.intro, sizeof m.intro);
        std::memcpy(m.permanent, kept.permanent, sizeof m.permanent);
        std::memcpy(m.family, kept.family, sizeof m.family);
        if (o.label_session) {
            std::memset(m.permanent, 0, sizeof m.permanent);
            std::memset(m.family, 0, sizeof m.family);
        } else if (m.permanent[0] == 'S') {
            // The permanent family is inherited from the master.
            std::memset(l + QVL_LB_FAMILY, 0, QVL_LW_TEXT);
        } else {
            std::memset(m.family, 0, sizeof m.family);
        }
        // These fields describe the volume itself. They are emptied so that the merges and the
        // creation steps below settle them for this volume instead of keeping what the label held.
        std::memset(l + QVL_LB_TAG, 0, QVL_LW_TEXT);
        std::memset(l + QVL_LB_INTRO, 0, QVL_LW_NUMBER);
        std::memset(l + QVL_LB_PERMANENT, 0, 2);
        std::memset(l + QVL_LB_VOLUME_UUID, 0, QVL_LW_UUID);
        std::memset(l + QVL_LB_ORIGINAL_UUID, 0, QVL_LW_UUID);
    }
    // Owner, client and creation time of this label serve as the fallbacks for the set's owner,
    // host and creation time.
    std::string owner = field(l, QVL_LB_OWNER, 32), client = field(l, QVL_LB_CLIENT, 32);
    std::string create = field(l, QVL_LB_CREATE, 12);
    volume_label_merge_field(l + QVL_LB_SET_OWNER, m.set_owner, owner.c_str(), 32);
    volume_label_merge_field(l + QVL_LB_SET_HOST, m.set_host, client.c_str(), 64);
    volume_label_merge_field(l + QVL_LB_TAG, m.tag, nullptr, 32);
    volume_label_merge_field(l + QVL_LB_INTRO, m.intro, nullptr, 12);
    volume_label_merge_field(l + QVL_LB_PERMANENT, m.permanent, nullptr, 2);
    volume_label_merge_field(l + QVL_LB_VOLUME_UUID, m.volume_uuid, nullptr, 37);
    volume_label_merge_field(l + QVL_LB_SET_CREATE, m.set_create, create.c_str(), 12);
    volume_label_merge_field(l + QVL_LB_CONTENT_MANAGED, m.content_managed,
                             o.family_content_managed ? "C" : nullptr, 2);

    int32_t expiry = o.volume_expiry;
    // The expiry moves later by the window only when both are set; with a count of 2 it moves by
    // two units. If the adjustment fails, the plain expiry stands.
    if (expiry && o.window_count) {
        int adjusted = expiry;
        if (ti__adjust_time(expiry, TI_ADD, o.window_unit, o.window_count, &adjusted))
            expiry = adjusted;
    }
    char text[16];
    number_text(text, 12, expiry);
    volume_label_merge_field(l + QVL_LB_SET_EXPIRE, m.set_expire, text, 12);
    refresh_expire(l, "unable to check catalog for expiration time - %s\n", nullptr);
    number_text(text, 12, o.window_close);
    volume_label_merge_field(l + QVL_LB_SET_CLOSE, m.set_close, text, 12);
    volume_label_merge_field(l + QVL_LB_FAMILY, m.family, o.family, 32);

    if (at_bot && !l[QVL_LB_INTRO]) {
        // A volume without an intro time takes the set's creation time, or the current time if
        // that is not positive. The result goes back to the master for later labels.
        int32_t set_create = qvl__label_number(l, QVL_LB_SET_CREATE, 12);
        int32_t intro = set_create > 0 ? set_create : int32_t(std::time(nullptr));
        qvl__label_set_number(l, QVL_LB_INTRO, 12, uint32_t(intro));
        std::memcpy(m.intro, l + QVL_LB_INTRO, sizeof m.intro);
    }
    // A volume gets a UUID of its own only at its beginning and only if the merge left the field
    // empty; the master keeps it for labels appended later.
    if (at_bot && !l[QVL_LB_VOLUME_UUID]) {
        uu_uuid u{};
        int err = 0;
        if (!uu__create(&u, &err))
            qtar__fatal(QTAR_STATUS_UUID, "can't create volume UUID - %s\n", error_text(err));
        char uuid_text[UU_STRING_SIZE];
        uu__to_string(&u, uuid_text);
        qvl__label_set_text(l, QVL_LB_VOLUME_UUID, 37, uuid_text);
        std::memcpy(m.volume_uuid, l + QVL_LB_VOLUME_UUID, sizeof m.volume_uuid);
    }
    // The original UUID first becomes this volume's own, so no value from an earlier volume stays
    // in the field when it is merged with the master's.
    std::memcpy(l + QVL_LB_ORIGINAL_UUID, l + QVL_LB_VOLUME_UUID, QVL_LW_UUID);
    std::string volume_uuid = field(l, QVL_LB_VOLUME_UUID, 37);
    volume_label_merge_field(l + QVL_LB_ORIGINAL_UUID, m.original_uuid, volume_uuid.c_str(), 37);

    if (!s.given_tag.empty()) {
        std::string have = field(l, QVL_LB_TAG, 32);
        std::string given = s.given_tag;
        // A given tag is used for one label and then forgotten. At the beginning of a volume that
        // already has tag T1, a given T2 is fatal, while T1 itself or an empty field is accepted.
        s.given_tag.clear();
        if (at_bot && !have.empty() && have != given)
            qtar__fatal(QTAR_STATUS_CLI, "not allowed to change volume tag from \"%s\" to \"%s\"\n",
                        have.c_str(), given.c_str());
        qvl__label_set_text(l, QVL_LB_TAG, 32, given.c_str());
        qvl__label_set_text(m.tag, 0, 32, given.c_str());
    }
    if (o.family && o.family[0]) {
        qob_object *family = nullptr;
        int err = 0;
        // The object is fetched only to prove that the family exists in the catalog, and is freed
        // at once.
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, o.family, &family, &err))
            qtar__fatal(QTAR_STATUS_UUID, "Unable to read media family %s - %s.\n", o.family,
                        error_text(err));
        qob__free(family);
        if (o.label_session) {
            l[QVL_LB_PERMANENT] = 'S';
            // The mark also goes to the master, where a later write at the beginning of a volume
            // outside a label session finds it and keeps the family.
            m.permanent[0] = 'S';
        }
    }

    int size = qtl__volume_label_size(qvl__label_version(l));
    // The version decides how many bytes are written; a label without a valid size must not reach
    // the volume.
    if (size == 0) qtar__fatal(QTAR_STATUS_INTERNAL, "label version 0 encountered\n");
    qtar_entry entry{};
    std::snprintf(entry.path, sizeof entry.path, "%s", QVL_LABEL_NAME);
    entry.mode = 0777;
    entry.mtime = qvl__label_number(l, QVL_LB_CREATE, 12);
    qtar__write_typed_record(l, size, QVL_LABEL_NAME, LF_LABEL, &entry, size);
    if (at_bot) {
        // The whole buffer is kept, even where the label's version writes fewer bytes.
        std::memcpy(s.bot, l, QVL_LABEL_SIZE);
        s.bot_held = true;
    }

    int32_t vol = 0, sect = 0;
    int err = 0;
    char marker = l[QVL_LB_MARKER];
    // The events follow the write, so the catalog hears of a label only after its record was
    // handed over. A section marker opens a section; the other markers commit the one being
    // closed.
    if (marker == QVL_MARKER_SECTION) {
        if (!record_label_event(QDB_LEV_WRITE, l, &vol, &sect, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        error_text(err));
        if (o.label_session && vol && !volume_mark_authoritative(vol, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        error_text(err));
        // Location, duplication policy and capacity belong to the volume, so they are set only
        // with its first label and only once the event has given a volume oid.
        if (at_bot && vol && s.extensions) {
            std::string family = field(l, QVL_LB_FAMILY, 32);
            if (s.device_object &&
                !qmm__set_origin_location(vol, s.device_object,
                                          family.empty() ? nullptr : family.c_str(), &err))
                qtar__fatal(QTAR_STATUS_SYSTEM,
                            "Error: can't update volume location in database - %s\n",
                            error_text(err));
            if (!qtl__set_duplication_policy(vol, family.empty() ? nullptr : family.c_str(), &err))
                qtar__fatal(QTAR_STATUS_SYSTEM,
                            "Error: can't set duplication policy for volume - %s\n",
                            error_text(err));
            // Something other than a tape has no capacity to ask for, so low word 0 and the flag
            // as high word are sent.
            uint64_t size64 = uint64_t(kSizeFlag) << 32;
            if (qtar__drive()->tape) {
                unsigned char info[WST_INFO_SIZE] = {};
                qtar__get_info(info);
                size64 = info_word64(info, WST_INFO_BOT_CAPACITY);
            }
            send_size(QDB_LEV_SET_VOL_SIZE, uint32_t(size64), uint32_t(size64 >> 32));
        }
        send_size(QDB_LEV_SET_KB_REM, 0, kSizeFlag);
    } else if ((marker == QVL_MARKER_END_OF_VOLUME || marker == QVL_MARKER_END_OF_BOTH) &&
               l[QVL_LB_VOLUME_ID]) {
        send_size(QDB_LEV_SET_KB_REM, 1, kSizeFlag);
        // For a closing label the volume id field already names the next volume, as
        // volume_label_continue sets it before the write.
        commit_write(field(l, QVL_LB_VOLUME_ID, 32).c_str());
    } else {
        send_kb_remaining_of_device();
        commit_write(nullptr);
    }
    // vol and sect are still 0 unless the marker opened a section, so a closing label adds nothing
    // here.
    take_section_oid(vol, sect, qvl__label_number(l, QVL_LB_SECTION, 12));
    return 1;
}

// Returns s.current, which the next read overwrites, or null when no label is found. The label
// also becomes the held first label and the source of the master values.
extern "C" char *volume_label_read(void)
{
    LabelState &s = label_state();
    int state = drive_state();
    if (state & WST_STATE_BOT) {
        qtar__clear_bot_label();
        if (s.library) {
            char tag[32] = {};
            if (!qtar__check_library_tag(tag, sizeof tag))
                qtar__fatal(QTAR_STATUS_BARCODE,
                            "unable to use current volume: barcode required\n");
            // The tag from the library waits in the masters and reaches the label below only if
            // the label read has none.
            if (tag[0]) qvl__label_set_text(s.masters.tag, 0, 32, tag);
        }
    } else {
        cvdebugnt("    VLBR: not at bot: 0x%X\n", unsigned(state));
    }
    char *record = nullptr;
    qtar_entry entry{};
    int r = qtar__read_header(&record, &entry);
    bool is_label = r == QTAR_HEADER_OK && record[QTAR_OFF_TYPEFLAG] == LF_LABEL;
    s.read_back_to_bot = false;
    if (!is_label && qtar__drive()->tape) {
        // On a tape a failed read may only mean a wrong position, so it goes back one file and
        // tries once more. The block held in the buffer is dropped from use before the second
        // read.
        s.read_back_to_bot = qtar__back_files(1) != 0;
        qtar__flush_block();
        entry = qtar_entry{};
        r = qtar__read_header(&record, &entry);
        is_label = r == QTAR_HEADER_OK && record[QTAR_OFF_TYPEFLAG] == LF_LABEL;
    }
    int err = 0;
    if (!is_label) {
        // Even a volume without a label is reported to the catalog, with no label data, before
        // null is returned.
        if (!record_label_event(QDB_LEV_NOTICED, nullptr, nullptr, nullptr, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        error_text(err));
        return nullptr;
    }
    // The header record has to be used up first, so that the read that follows starts at the
    // label's data.
    qtar__use_records(record + QTAR_RECORD - 1);
    // A size past the label's own belongs to no field; what a damaged header
    // claims beyond it is not taken as label bytes.
    int32_t size = std::min<int32_t>(entry.size, QVL_LABEL_SIZE);
    // The buffer starts zeroed, so a shorter label leaves its later fields empty, and the extra
    // byte keeps the text terminated.
    char bytes[QVL_LABEL_SIZE + 1] = {};
    qtar__read_from_archive(size, bytes);
    if (!s.current)
        s.current =
            static_cast<char *>(qtar__malloc(QVL_LABEL_SIZE, "CVvo/volume_label_read/VolumeLabel"));
    char *l = bytes;
    volume_label_upgrade(l);
    Masters &m = s.masters;
    // Empty fields are filled before masters_from copies the label back to the masters, so both
    // agree afterwards.
    if (!l[QVL_LB_TAG]) std::memcpy(l + QVL_LB_TAG, m.tag, sizeof m.tag);
    if (!l[QVL_LB_INTRO]) std::memcpy(l + QVL_LB_INTRO, m.intro, sizeof m.intro);
    if (!l[QVL_LB_VOLUME_UUID])
        std::memcpy(l + QVL_LB_VOLUME_UUID, m.volume_uuid, sizeof m.volume_uuid);
    refresh_expire(l, "unable to check catalog for expiration time - %s\n", nullptr);
    // A caller whose own label lives in s.current loses it here; volume_initialize keeps a copy
    // for that reason.
    std::memcpy(s.current, l, QVL_LABEL_SIZE);
    std::memcpy(s.bot, l, QVL_LABEL_SIZE);
    s.bot_held = true;
    s.made_or_read = true;
    masters_from(l);

    char marker = l[QVL_LB_MARKER];
    int32_t vol = 0, sect = 0;
    if (marker == QVL_MARKER_SECTION) {
        if (!record_label_event(QDB_LEV_NOTICED, l, &vol, &sect, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        error_text(err));
    } else {
        // An end-of-volume marker means that the volume is used up; for other closing markers the
        // device is asked what remains. The event carries no label, since no new section starts
        // here.
        if (marker == QVL_MARKER_END_OF_VOLUME || marker == QVL_MARKER_END_OF_BOTH)
            send_size(QDB_LEV_SET_KB_REM, 1, kSizeFlag);
        else
            send_kb_remaining_of_device();
        if (!record_label_event(QDB_LEV_NOTICED, nullptr, &vol, &sect, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        error_text(err));
    }
    if (s.settings.reads_data) {
        int section = qvl__label_number(l, QVL_LB_SECTION, 12);
        // Section 1 starts a new image, so the section listed before it was the last of its image:
        // after sections 1 and 2, a label with section 1 marks the 2. This has to run before the
        // new section joins the list.
        if (s.last_oid && ((marker == QVL_MARKER_SECTION && section == 1) ||
                           marker == QVL_MARKER_END_OF_DATA || marker == QVL_MARKER_END_OF_BOTH)) {
            s.last_oid->flags |= QTAR_SECTION_LAST;
            for (SectionRecord &r : session().sections)
                if (r.section_oid == s.last_oid->section_oid) r.flags |= 1;
        }
        if (!s.settings.reuse && sect) {
            qtar_section_oid *entry_out = nullptr;
            int created = 0;
            if (!section_oid_list_add(vol, sect, &entry_out, &created, &err))
                qtar__fatal(QTAR_STATUS_SYSTEM, "can't add backup section oid to list - %s\n",
                            error_text(err));
        }
    }
    return s.current;
}

// Works on a copy, because the catalog refresh takes a label it may change and the caller's is
// const. Without options the display runs with debug off.
extern "C" void volume_label_show(const char *label, int indent)
{
    char copy[QVL_LABEL_SIZE];
    std::memcpy(copy, label, sizeof copy);
    int changed = 0;
    refresh_expire(copy, "unable to update expiration time from catalog - %s\n", &changed);
    qtar_options *opts = session().opts;
    int debug = opts ? opts->debug : 0;
    qtl__volume_label_display(copy, indent, print_line, debug != 0, label_state().settings.gui,
                              changed);
}

// Returns 1 and leaves the session's volume id set to the one read, so a caller about to write
// must put its own back. On failure *label is null and the id is untouched.
extern "C" int qtar__read_label_here(int mode, char **label)
{
    if (mode == 2) drive_state();
    // Asked before the read, which moves the tape; the repositioning in mode 1 needs to know where
    // the read began.
    bool at_bot = (drive_state() & WST_STATE_BOT) != 0;
    int was = qtar__probing();
    qtar__set_probing(1);
    char *l = volume_label_read();
    // The earlier probing state is put back rather than cleared, so a call made while already
    // probing does not end it.
    qtar__set_probing(was);
    if (label) *label = l;
    if (!l) return 0;
    if (mode == 1 && qtar__drive()->tape) qtar__reposition(at_bot ? 1 : 0);
    std::string id = field(l, QVL_LB_VOLUME_ID, 32);
    qtar__set_volume_id(id.c_str());
    return 1;
}
