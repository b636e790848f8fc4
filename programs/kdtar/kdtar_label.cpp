// The volume label: its fields, its construction from the session, the
// clearing of fields an older version lacks, the check that a new volume
// is the one wanted, and the session's label state.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"

namespace kd::qtar
{

// Holds the one label state of the process, built on the first call. The accessors below hand out
// pointers into it, and they stay valid because qtar__label_reset assigns over the same object
// instead of replacing it.
LabelState &label_state()
{
    static LabelState s;
    return s;
}

// Copies up to the first NUL or width bytes, whichever comes first, so a field filled to its last
// byte without a terminator does not run on into the next one.
std::string field(const char *label, int at, int width)
{
    const char *p = label + at;
    return std::string(p, strnlen(p, size_t(width)));
}

// Enters the label's volume in the session's list of volumes, keyed on the volume id alone. The
// list keeps the order in which volumes are first seen, and a tag already recorded for a volume is
// not replaced by a later one.
void note_label_volume(const char *label)
{
    std::string id = field(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT - 1);
    // A label without a volume id adds nothing, so the list holds no nameless volume from here.
    if (id.empty()) return;
    std::string tag = field(label, QVL_LB_TAG, QVL_LW_TEXT - 1);
    std::vector<Volume> &used = session().volumes;
    for (Volume &v : used)
        if (v.id == id) {
            // A tag given at labelling time is first seen on the later write.
            if (v.tag.empty()) v.tag = tag;
            return;
        }
    used.push_back(Volume{id, tag});
}

} // namespace kd::qtar

using namespace kd::qtar;

extern "C" qtar_label_session *qtar__label_session(void)
{
    return &label_state().settings;
}

extern "C" qtar_label_source *qtar__label_source(void)
{
    return &label_state().source;
}

extern "C" char *qtar__current_label(void)
{
    return label_state().current;
}

extern "C" char *qtar__bot_label(void)
{
    LabelState &s = label_state();
    // The label is an array inside the state and has an address at all times, so bot_held decides
    // whether the caller gets it or null.
    return s.bot_held ? s.bot : nullptr;
}

extern "C" void qtar__clear_bot_label(void)
{
    LabelState &s = label_state();
    std::memset(s.bot, 0, sizeof s.bot);
    s.bot_held = false;
}

extern "C" const char *qtar__volume_id(void)
{
    return label_state().volume_id.c_str();
}

// Compares and stores at most 31 characters: two ids that differ first at the 32nd count as the
// same and leave the state untouched. Null removes the id, and qtar__volume_id then gives "".
extern "C" void qtar__set_volume_id(const char *volume_id)
{
    LabelState &s = label_state();
    std::string next = volume_id ? std::string(volume_id, strnlen(volume_id, 31)) : "";
    std::string now = s.volume_id.substr(0, 31);
    // The has_volume_id test keeps "no id" apart from an empty id. After a null, passing "" is
    // still a change, although both texts are empty, and it sets has_volume_id to true.
    if (volume_id && s.has_volume_id && now == next) return;
    cvdebugnt("    ARVI: resetting volume id from %s to %s\n",
              s.has_volume_id ? s.volume_id.c_str() : "nil", volume_id ? next.c_str() : "nil");
    s.volume_id = next;
    s.has_volume_id = volume_id != nullptr;
}

extern "C" void qtar__set_given_tag(const char *tag)
{
    label_state().given_tag = tag ? std::string(tag, strnlen(tag, 31)) : "";
}

// Frees what the state owns on the heap and then returns it to its initial values. Pointers
// obtained earlier to the current label, to history entries or to section entries are dead
// afterwards.
extern "C" void qtar__label_reset(void)
{
    // The catalog connection is closed with the rest: only forgotten, its
    // handle would stay open in the catalog client, which hands it to the
    // next connect.
    qtar__catalog_close();
    LabelState &s = label_state();
    if (s.current) mm__free("CVvo/label_reset", s.current);
    qtar_section_oid *e = s.oids;
    while (e) {
        // The link is read before the entry that holds it is freed; the history loop below does
        // the same.
        qtar_section_oid *next = e->next;
        mm__free("CVole/oid list entry", e);
        e = next;
    }
    for (qtar_history_entry *h = s.history; h;) {
        qtar_history_entry *next = h->next;
        mm__free("CVvo/label_reset/history", h);
        h = next;
    }
    qdb__free_oid_list(&s.image_oids);
    // This has to come after the frees, since it overwrites the list heads and the label pointer
    // through which the memory is reached. It also clears the settings and the source, so a new
    // session must fill them again.
    s = LabelState{};
}

// Appends a copy, so the caller keeps its own entry and may change or reuse it. The texts are
// arrays inside the structure, and the plain assignment therefore copies them as well. When
// allocation fails the list is unchanged.
extern "C" int qtar__history_add(const qtar_history_entry *entry, const char *tag, int *err)
{
    auto *e = static_cast<qtar_history_entry *>(mm__malloc(tag, sizeof(qtar_history_entry)));
    if (!e) {
        *err = 12;
        return 0;
    }
    *e = *entry;
    // The assignment also copied the caller's link; without this the session's list would run on
    // into the caller's entries.
    e->next = nullptr;
    // Walking the address of the link instead of the entry lets an empty list, where the link is
    // the head itself, take the same path as a longer one.
    qtar_history_entry **tail = &label_state().history;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    *err = 0;
    return 1;
}

extern "C" qtar_history_entry *qtar__history_list(void)
{
    return label_state().history;
}

// Brings a label field and its master value into agreement. A filled label field wins and replaces
// the master; otherwise the master is used, and the default steps in when the master is empty too.
// Label "a" and master "b" both end as "a"; label "" and master "" with default "x" both end as
// "x".
extern "C" void volume_label_merge_field(char *label_field, char *master_field,
                                         const char *default_value, int width)
{
    // Remembered before any copying, because it decides both the direction of the first copy and
    // whether the label is filled at the end.
    bool label_empty = label_field[0] == '\0';
    if (!label_empty) qvl__label_set_text(master_field, 0, width, label_field);
    if (master_field[0] == '\0' && default_value && default_value[0])
        qvl__label_set_text(master_field, 0, width, default_value);
    if (label_empty) qvl__label_set_text(label_field, 0, width, master_field);
}

// Builds the label in place in the session's single buffer, so the returned pointer is the same on
// each call until a reset, and the text of an earlier label is gone unless the caller copied it.
// The backup mode adds the image's fields; the file, section and version numbers are written in
// both modes.
extern "C" char *volume_label_make(int mode)
{
    LabelState &s = label_state();
    const qtar_label_source &h = s.source;
    const qtar_label_session &o = s.settings;
    if (!s.current)
        s.current =
            static_cast<char *>(qtar__malloc(QVL_LABEL_SIZE, "CVvo/volume_label_make/label/1"));
    // The previous label keeps its volume-set chain for a later volume.
    char previous[QVL_LABEL_SIZE];
    // On the first call the buffer holds no label yet, so the copy taken next must not be used;
    // this flag records whether it may be.
    bool had_previous = s.made_or_read;
    std::memcpy(previous, s.current, sizeof previous);
    char *l = s.current;
    // Fields that the branches below skip, such as an expiry of 0 or the compression letter, read
    // as empty because of this clearing.
    std::memset(l, 0, QVL_LABEL_SIZE);
    if (mode == QTAR_LABEL_MAKE_BACKUP) {
        qvl__label_set_text(l, QVL_LB_VOLUME_ID, QVL_LW_TEXT, h.volume_id);
        qvl__label_set_text(l, QVL_LB_OWNER, QVL_LW_TEXT, h.owner);
        qvl__label_set_text(l, QVL_LB_CLIENT, QVL_LW_TEXT, h.client);
        qvl__label_set_number(l, QVL_LB_LEVEL, 4, uint32_t(h.level));
        qvl__label_set_number(l, QVL_LB_CREATE, QVL_LW_NUMBER, uint32_t(h.create_time));
        // An unknown sequence (0) is written as 1, the first volume of a set.
        int sequence = h.sequence > 0 ? h.sequence : 1;
        qvl__label_set_number(l, QVL_LB_SEQUENCE, QVL_LW_NUMBER, uint32_t(sequence));
        if (o.compressed) l[QVL_LB_COMPRESSED] = 'C';
        if (h.expire_time)
            qvl__label_set_number(l, QVL_LB_EXPIRE, QVL_LW_NUMBER, uint32_t(h.expire_time));
        // A continuing volume, for instance sequence 2, inherits the set id and previous volume id
        // of the label it follows. At sequence 1 both stay empty, so a new set does not link back
        // to the last one.
        if (had_previous && sequence > 1) {
            std::memcpy(l + QVL_LB_SET_ID, previous + QVL_LB_SET_ID, QVL_LW_TEXT);
            std::memcpy(l + QVL_LB_PREVIOUS, previous + QVL_LB_PREVIOUS, QVL_LW_TEXT);
        }
        l[QVL_LB_ENC_STATE] = h.enc_state ? h.enc_state : 'F';
        qvl__label_set_text(l, QVL_LB_ENC_ALGORITHM, 11, h.enc_algorithm);
        qvl__label_set_text(l, QVL_LB_ENC_HASH, 41, h.enc_hash);
        qvl__label_set_text(l, QVL_LB_ENC_SALT, 33, h.enc_salt);
    }
    qvl__label_set_number(l, QVL_LB_FILE, QVL_LW_NUMBER, uint32_t(o.file_number));
    qvl__label_set_number(l, QVL_LB_SECTION, QVL_LW_NUMBER, 1);
    qvl__label_set_number(l, QVL_LB_VERSION, 8, QVL_LABEL_VERSION);
    if (h.ndmp) {
        qvl__label_set_text(l, QVL_LB_NDMP_TYPE, 16, h.ndmp_type);
        qvl__label_set_text(l, QVL_LB_EDCF_UUID, 50, h.edcf_uuid);
        qvl__label_set_text(l, QVL_LB_NDMP_OS, 64, h.ndmp_os);
    }
    // A label or reuse session writes no image, so the uuids and database fields stay zero.
    if (!o.label_session) {
        qvl__label_set_text(l, QVL_LB_IMAGE_UUID, QVL_LW_UUID, h.image_uuid);
        qvl__label_set_text(l, QVL_LB_SECTION_UUID, QVL_LW_UUID, h.section_uuid);
        qvl__label_set_text(l, QVL_LB_CLIENT_UUID, QVL_LW_UUID, h.client_uuid);
        qvl__label_set_text(l, QVL_LB_OWNER_UUID, QVL_LW_UUID, h.owner_uuid);
        qvl__label_set_text(l, QVL_LB_CLASS_UUID, QVL_LW_UUID, h.class_uuid);
        if (h.database) {
            qvl__label_set_text(l, QVL_LB_DB_PIECE, 513, h.db_piece);
            qvl__label_set_text(l, QVL_LB_DB_NAME, 9, h.db_name);
            // The copy and content values are stored as raw bytes, unlike the numbers around them,
            // which go through qvl__label_set_number.
            l[QVL_LB_DB_COPY] = static_cast<char>(h.db_copy);
            qvl__label_set_number(l, QVL_LB_DB_ID, QVL_LW_NUMBER, uint32_t(h.db_id));
            l[QVL_LB_DB_CONTENT] = static_cast<char>(h.db_content);
        }
    }
    // Lets the next call treat the buffer as a real previous label.
    s.made_or_read = true;
    return l;
}

namespace
{

void clear(char *l, std::initializer_list<int> fields)
{
    // Each field runs to the next one in the layout; the widths below
    // belong to the offsets cleared.
    for (int at : fields) {
        int width = 0;
        switch (at) {
        case QVL_LB_SET_OWNER:
        case QVL_LB_RESERVED:
        case QVL_LB_TAG:
        case QVL_LB_FAMILY:
            width = QVL_LW_TEXT;
            break;
        case QVL_LB_SET_CREATE:
        case QVL_LB_SET_EXPIRE:
        case QVL_LB_SET_CLOSE:
        case QVL_LB_INTRO:
        case QVL_LB_DB_ID:
            width = QVL_LW_NUMBER;
            break;
        case QVL_LB_SET_HOST:
        case QVL_LB_NDMP_OS:
            width = 64;
            break;
        case QVL_LB_PERMANENT:
        case QVL_LB_CONTENT_MANAGED:
        case QVL_LB_ENC_STATE:
            width = 2;
            break;
        case QVL_LB_NDMP_TYPE:
            width = 16;
            break;
        case QVL_LB_EDCF_UUID:
            width = 50;
            break;
        case QVL_LB_VOLUME_UUID:
        case QVL_LB_IMAGE_UUID:
        case QVL_LB_SECTION_UUID:
        case QVL_LB_CLIENT_UUID:
        case QVL_LB_OWNER_UUID:
        case QVL_LB_CLASS_UUID:
        case QVL_LB_ORIGINAL_UUID:
            width = QVL_LW_UUID;
            break;
        case QVL_LB_DB_PIECE:
            width = 513;
            break;
        case QVL_LB_DB_NAME:
            width = 9;
            break;
        case QVL_LB_DB_COPY:
        case QVL_LB_DB_CONTENT:
            width = 1;
            break;
        case QVL_LB_ENC_ALGORITHM:
            width = 11;
            break;
        case QVL_LB_ENC_HASH:
            width = 41;
            break;
        case QVL_LB_ENC_SALT:
            width = 33;
            break;
        // An offset without a case keeps width 0 and is left as it is, without any message. A
        // field newly passed from volume_label_upgrade therefore needs a case here too.
        default:
            break;
        }
        std::memset(l + at, 0, size_t(width));
    }
}

} // namespace

// Zeroes, group by group, the fields that came after the label's version, so that leftover bytes
// are not taken for values. The tests overlap on purpose: version 5 goes through its own NDMP line
// and then the groups for up to 5, 6, 8 and 9. Version 10 and later pass unchanged, and the
// version number in the label is not rewritten.
extern "C" void volume_label_upgrade(char *l)
{
    int v = qvl__label_version(l);
    // A version above the current one is looked up as the current one, so a newer label is not
    // refused here; a version whose label size is 0 ends in the fatal status.
    if (qtl__volume_label_size(std::min(v, QVL_LABEL_VERSION)) == 0)
        qtar__fatal(QTAR_STATUS_INTERNAL, "label version 0 encountered\n");
    if (v < 2)
        clear(l, {QVL_LB_SET_OWNER, QVL_LB_SET_CREATE, QVL_LB_RESERVED, QVL_LB_SET_HOST, QVL_LB_TAG,
                  QVL_LB_SET_EXPIRE});
    if (v <= 2) clear(l, {QVL_LB_FAMILY, QVL_LB_SET_CLOSE});
    if (v <= 4) clear(l, {QVL_LB_INTRO, QVL_LB_PERMANENT, QVL_LB_NDMP_TYPE, QVL_LB_NDMP_OS});
    // Version 5 already has the intro and permanent fields, so unlike the older versions it loses
    // just the NDMP pair.
    if (v == 5) clear(l, {QVL_LB_NDMP_TYPE, QVL_LB_NDMP_OS});
    // The EDCF uuid came with version 6 and the bytes of older versions
    // there belong to no field.
    if (v <= 5) clear(l, {QVL_LB_EDCF_UUID});
    if (v <= 6)
        clear(l, {QVL_LB_VOLUME_UUID, QVL_LB_IMAGE_UUID, QVL_LB_SECTION_UUID, QVL_LB_CLIENT_UUID,
                  QVL_LB_CONTENT_MANAGED, QVL_LB_OWNER_UUID, QVL_LB_CLASS_UUID});
    // Version 7 already carries the volume, image, section and client uuids, which must survive;
    // version 8 has this whole group.
    if (v == 7) clear(l, {QVL_LB_CONTENT_MANAGED, QVL_LB_OWNER_UUID, QVL_LB_CLASS_UUID});
    if (v <= 8)
        clear(l,
              {QVL_LB_DB_COPY, QVL_LB_DB_CONTENT, QVL_LB_DB_PIECE, QVL_LB_DB_NAME, QVL_LB_DB_ID});
    if (v <= 9) {
        clear(l, {QVL_LB_ENC_STATE, QVL_LB_ENC_ALGORITHM, QVL_LB_ENC_SALT, QVL_LB_ENC_HASH,
                  QVL_LB_ORIGINAL_UUID});
        // Follows the clearing, which zeroed this byte. 'F' is the same letter volume_label_make
        // writes when encryption is off.
        l[QVL_LB_ENC_STATE] = 'F';
    }
}

// Finds or adds a section, matching on section_oid alone: a known section keeps the volume_oid it
// was first entered with. Both outcomes return 1, and *created tells them apart. On a failed
// allocation *entry is not set.
extern "C" int section_oid_list_add(int32_t volume_oid, int32_t section_oid,
                                    qtar_section_oid **entry, int *created, int *err)
{
    LabelState &s = label_state();
    *created = 0;
    *err = 0;
    qtar_section_oid **tail = &s.oids;
    for (qtar_section_oid *e = s.oids; e; e = e->next) {
        if (e->section_oid == section_oid) {
            *entry = e;
            return 1;
        }
        // When the search ends without a match, this points at the last link, or at the head for
        // an empty list, where the new entry is then hung.
        tail = &e->next;
    }
    auto *e = static_cast<qtar_section_oid *>(
        mm__malloc("CVole/oid list entry", sizeof(qtar_section_oid)));
    if (!e) {
        *err = 12;
        return 0;
    }
    *e = qtar_section_oid{};
    e->volume_oid = volume_oid;
    e->section_oid = section_oid;
    *tail = e;
    s.last_oid = e;
    *entry = e;
    *created = 1;
    // The exit closes and sizes the session's sections from its own list;
    // the new section's size is recorded at its end, or by the exit.
    session().sections.push_back(SectionRecord{volume_oid, section_oid, 0});
    // The record above is entered with size 0, and this marks that its real size is still to come.
    session().section_size_pending = true;
    return 1;
}

extern "C" qtar_section_oid *qtar__section_oids(void)
{
    return label_state().oids;
}

extern "C" int32_t qtar__first_section_oid(void)
{
    return label_state().first_section_oid;
}

namespace
{

// Completes a sentence: the callers' last line ends in "This may indicate that a", so nothing may
// be printed between that line and this call.
void overwritten_or_duplicate()
{
    cvprintf("volume has been overwritten or a duplicate volume id has been\n");
    cvprintf("assigned.\n");
}

const char *ordinal_suffix(int n)
{
    return n == 2 ? "nd" : n == 3 ? "rd" : "th";
}

} // namespace

// Compares ids first, then position or sequence. Mode 2 asks whether the wanted file can be
// reached on this volume and may move the tape; the other modes compare sequence numbers and leave
// the tape alone. A refusal by one of the comparisons prints its reason.
extern "C" int volume_label_check_match(const char *found, const char *wanted, int mode)
{
    // The mode chooses which field of the wanted label names the volume: its own id from 1 up, the
    // previous volume for 0, the set id for negative modes.
    int wanted_at = mode >= 1 ? QVL_LB_VOLUME_ID : mode == 0 ? QVL_LB_PREVIOUS : QVL_LB_SET_ID;
    std::string want = field(wanted, wanted_at, QVL_LW_TEXT);
    std::string have = field(found, QVL_LB_VOLUME_ID, QVL_LW_TEXT);
    if (have != want) {
        cvprintf("volume ID on media (%s) does not match volume ID requested (%s)\n", have.c_str(),
                 want.c_str());
        return 0;
    }
    int found_file = qvl__label_number(found, QVL_LB_FILE, QVL_LW_NUMBER);
    int found_section = qvl__label_number(found, QVL_LB_SECTION, QVL_LW_NUMBER);
    int want_file = qvl__label_number(wanted, QVL_LB_FILE, QVL_LW_NUMBER);
    int want_section = qvl__label_number(wanted, QVL_LB_SECTION, QVL_LW_NUMBER);
    if (mode == 2) {
        if (found_file == want_file && found_section == want_section) return 1;
        // The volume begins past the wanted file: with 7 found first and 4 wanted, no forward move
        // can reach it.
        if (want_file < found_file) {
            cvprintf("the file number at the beginning of volume %s, %d, is higher than\n",
                     have.c_str(), found_file);
            cvprintf("the file number I'm looking for, %d.  This may indicate that a\n", want_file);
            overwritten_or_duplicate();
            return 0;
        }
        // A first section may start further along, so with file 3 found and file 5 section 1
        // wanted the tape is moved to file 5. A section of 2 or more continues an image and is
        // expected at the start of a volume, so a mismatch there is refused.
        if (want_section < 2) {
            if (!qtar__position_to_file(want_file)) return 0;
            volume_check_loaded(nullptr, 3);
            return 1;
        }
        cvprintf("the file number I'm looking for, %d, %s on volume %s, but\n", want_file,
                 want_file == found_file ? "starts" : "may start", have.c_str());
        cvprintf("section %d starts on another volume.  This may indicate that a\n", want_section);
        overwritten_or_duplicate();
        return 0;
    }
    int found_sequence = qvl__label_number(found, QVL_LB_SEQUENCE, QVL_LW_NUMBER);
    int want_sequence = qvl__label_number(wanted, QVL_LB_SEQUENCE, QVL_LW_NUMBER);
    // A wanted sequence of 1 accepts any volume of that id; wanting 2 and finding 3 is refused.
    if (want_sequence != 1 && found_sequence != want_sequence) {
        cvprintf("volume sequence number (%d) does not matched desired sequence number (%d)\n",
                 found_sequence, want_sequence);
        return 0;
    }
    // Mode 2 has returned by now, so this concerns mode 1 and has no effect on modes 0 and below.
    if (mode >= 1 && label_state().settings.extracting_part && found_section != want_section) {
        cvprintf("this volume contains the %d%s section of a multi-volume backup image.\n",
                 found_section, ordinal_suffix(found_section));
        cvprintf("The first data file on the backup image may contain only part of the data\n");
        cvprintf("from the file.  To extract the entire file, start at the beginning of\n");
        cvprintf("the backup image.\n");
        return 0;
    }
    return 1;
}

extern "C" int qtar__next_volume_id(char *out, int size, int *err)
{
    const qtar_label_session &o = label_state().settings;
    *err = 0;
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    // -E names a file of its own; otherwise the media family's series, or
    // the default one.
    if (o.volume_id_file && o.volume_id_file[0])
        return qtl__volume_id_make(h, CVCF_NK_PATH, o.volume_id_file, nullptr, out, size, err);
    // Null and "" both mean no family, and the call below then asks for the default series with an
    // empty name and a null family.
    const char *family = o.family && o.family[0] ? o.family : "";
    return qtl__volume_id_make(h, CVCF_NK_VOL_SEQUENCE, family, family[0] ? family : nullptr, out,
                               size, err);
}
