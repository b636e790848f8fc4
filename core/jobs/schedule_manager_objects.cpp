/* Schedule objects: the module's init and term, the schedule type's
 * callbacks (names, copies, object file lines, packed form, selection) and
 * the dataset check. */
#include "core/jobs/schedule_manager.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/config/configuration.h"
#include "core/internal/big_endian.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/event_reporting.h"
#include "core/messaging/message_output.h"
#include "platform/files/file_io.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

using kd::fail;
using kd::qob::entries;

namespace
{

// The row with code 0 and a null text closes the table, which is registered without a length.
const er_table_row qsk_error_table[] = {QSK_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QskModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QSK, QSK_VERSION>;

constexpr char kNameTag[] = "DVqsk/schedule name";
constexpr char kDefaultName[] = "New-Schedule";
constexpr char kCopyItemTag[] = "CVqsk/schedule item";
constexpr char kCopyFamilyTag[] = "CVqsk/media family";
// Writing and parsing the encryption line must use the same table, or a written name would not
// read back as the same code.
constexpr int kEncryptionTable = 4;

// Offsets of the packed form.
constexpr int kDatasetsAt = 1, kCommentsAt = 2, kLocationsAt = 3, kReportsAt = 4,
              kRestrictionsAt = 5, kItemsAt = 6, kFamiliesAt = 7, kTypeAt = 8, kEncryptionAt = 9,
              kPriorityAt = 12, kFlagsAt = 16;

constexpr kd::qob::RecordOf<qsk_schedule> sch{};

// Walks the list, as no count is kept in the schedule.
int item_count(const qsk_item *i)
{
    int n = 0;
    for (; i != nullptr; i = i->next)
        ++n;
    return n;
}

// Takes over one item and adds it at the end, so items keep the order in which they were read.
// head and tail change together: both are null for an empty list, and next is cleared so that the
// new tail ends the list.
void append_item(qsk_schedule *s, qsk_item *i)
{
    i->next = nullptr;
    if (s->items_tail != nullptr) s->items_tail->next = i;
    else s->items = i;
    s->items_tail = i;
}

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::checked_name_or_default(
        QOB_TYPE_SCHEDULE, kDefaultName, kNameTag, QSK_ERR_INVALID_NAME,
        kd::qob::kRefuseAll | kd::qob::kTellTooLong, name, allocated, err);
}

// Releases what the schedule owns but not the record itself. It works on a partly filled schedule
// too, which copy_cb and unpack_cb rely on.
void free_cb(qob_object *object)
{
    qsk_schedule *s = sch(object);
    tx__free_text_list(&s->datasets);
    tx__free_text_list(&s->comments);
    tx__free_text_list(&s->locations);
    tx__free_text_list(&s->reports);
    uu__free_uuid_list(&s->restrictions);
    uu__free_uuid_list(&s->families);
    qsk__free_item_list(s->items);
    // The item list is passed by value, so its pointers have to be cleared here. A stale tail
    // would make append_item write into freed memory.
    s->items = s->items_tail = nullptr;
}

// Copies the list with its family names. On failure it returns false and leaves the items made so
// far in *head and *tail, for the caller to free.
bool copy_items(const qsk_item *from, qsk_item **head, qsk_item **tail)
{
    *head = *tail = nullptr;
    for (const qsk_item *i = from; i != nullptr; i = i->next) {
        auto *c = static_cast<qsk_item *>(mm__malloc(kCopyItemTag, sizeof(qsk_item)));
        if (c == nullptr) return false;
        *c = *i;
        c->next = nullptr;
        // The struct copy above also copied the source's pointers. They are cleared before
        // anything can fail, so freeing a partial copy does not free the source's family name or
        // follow its list.
        c->family = nullptr;
        if (*tail != nullptr) (*tail)->next = c;
        else *head = c;
        *tail = c;
        if (i->family != nullptr && (c->family = tx__malloc_and_copy(kCopyFamilyTag, i->family)) == nullptr)
            return false;
    }
    return true;
}

// Builds all the lists in a temporary schedule first and touches the destination only once every
// copy has succeeded, so running out of memory leaves the destination as it was.
int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    const qsk_schedule *s = sch(source);
    qsk_schedule tmp{};
    bool ok = tx__copy_text_list(s->datasets, &tmp.datasets, err) &&
              tx__copy_text_list(s->comments, &tmp.comments, err) &&
              tx__copy_text_list(s->locations, &tmp.locations, err) &&
              tx__copy_text_list(s->reports, &tmp.reports, err) &&
              uu__copy_uuid_list(s->restrictions, &tmp.restrictions, err) &&
              uu__copy_uuid_list(s->families, &tmp.families, err);
    if (ok && !copy_items(s->items, &tmp.items, &tmp.items_tail)) {
        ok = false;
        *err = QSK_ERR_NO_MEMORY;
    }
    if (!ok) {
        // Frees the lists that were finished before the failure; the others are still null from
        // the initialisation of tmp.
        free_cb(&tmp.header);
        return 0;
    }
    qsk_schedule *d = sch(destination);
    // Drops the destination's old lists before the pointers below are overwritten. From then on
    // the destination owns the lists of tmp, so tmp must not be freed.
    free_cb(destination);
    d->type = s->type;
    d->flags = s->flags;
    d->priority = s->priority;
    d->encryption = s->encryption;
    d->datasets = tmp.datasets;
    d->comments = tmp.comments;
    d->locations = tmp.locations;
    d->reports = tmp.reports;
    d->restrictions = tmp.restrictions;
    d->families = tmp.families;
    d->items = tmp.items;
    d->items_tail = tmp.items_tail;
    return 1;
}

std::string uuid_text(const uu_uuid &u)
{
    char buf[UU_STRING_SIZE];
    uu__to_string(&u, buf);
    return buf;
}

std::string name_of(int type, const uu_uuid &u)
{
    char buf[QOB_NAME_MAX + UU_STRING_SIZE + 8];
    return qob__text_name(type, &u, buf);
}

// Writes the schedule as lines that parse_line_cb can read. The type line comes first because the
// parser needs the type to interpret location and restrict lines.
int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qsk_schedule *s = sch(object);
    char type[24];
    std::fprintf(f, "type:           %s\n", qsk__encode_type(static_cast<int>(s->type), type));
    std::fprintf(f, "flags:          0x%X\n", s->flags);
    kd::qob::write_text_lines(f, "comment:        ", s->comments);
    std::fprintf(f, "priority:       %d\n", s->priority);
    std::fprintf(f, "encryption:     %s\n", qse__encode_idmap(kEncryptionTable, static_cast<int>(s->encryption)));
    kd::qob::write_text_lines(f, "dataset:        ", s->datasets, false);
    // Locations are kept as uuid text. The text is converted only to look up the name shown in
    // brackets.
    for (int i = 0; i < entries(s->locations); i++) {
        uu_uuid u{};
        int e = 0;
        uu__from_string(&u, s->locations->entries[i], &e);
        std::fprintf(f, "location:       %s (%s)\n", s->locations->entries[i],
                     name_of(QOB_TYPE_LOCATION, u).c_str());
    }
    const bool backup = s->type == QSK_TYPE_BACKUP;
    // Restrictions are uuids in pairs. The first of a pair is a host for a backup schedule and a
    // device for other types; the second is a device or a location. The bound i + 1 keeps the loop
    // from reading past the end of an odd list.
    for (int i = 0; i + 1 < entries(s->restrictions); i += 2) {
        const uu_uuid &first = s->restrictions->uuids[i], &second = s->restrictions->uuids[i + 1];
        std::string line, desc;
        // The second uuid is written first, as "second@first". A nil uuid stands for a side
        // without restriction and is left out, so a pair with only the first gives "@" and its
        // uuid.
        if (!kd::qob::is_nil(second)) {
            line = uuid_text(second);
            desc = (backup ? "device " : "location ") +
                   name_of(backup ? QOB_TYPE_DEVICE : QOB_TYPE_LOCATION, second);
        }
        if (!kd::qob::is_nil(first)) {
            line += "@" + uuid_text(first);
            // The joining " @ " is needed only when both sides are described.
            if (!desc.empty()) desc += " @ ";
            desc += (backup ? "host " : "cap ") +
                    name_of(backup ? QOB_TYPE_HOST : QOB_TYPE_DEVICE, first);
        }
        if (!desc.empty()) line += " (" + desc + ")";
        std::fprintf(f, "restrict:       %s\n", line.c_str());
    }
    for (int i = 0; i < entries(s->families); i++)
        std::fprintf(f, "select:       %s (%s)\n", uuid_text(s->families->uuids[i]).c_str(),
                     name_of(QOB_TYPE_FAMILY, s->families->uuids[i]).c_str());
    kd::qob::write_text_lines(f, "report:         ", s->reports, false);
    char text[QSK_ITEM_TEXT_MAX];
    for (const qsk_item *i = s->items; i != nullptr; i = i->next)
        std::fprintf(f, "item:           %s\n", qsk__encode_item(i, QSK_ENCODE_ALL, text));
    return 1;
}

// A uuid text, or the uuid of the object of type named word.
bool resolve(int type, const char *word, uu_uuid *u, int *err)
{
    *err = 0;
    *u = uu__nil;
    // An empty word succeeds with the nil uuid. Restrict lines depend on this when one side of the
    // '@' is blank.
    if (word == nullptr || word[0] == '\0') return true;
    int e = 0;
    // A word of uuid length is tried as a uuid first. If it does not parse, it may still be a name
    // of that length and goes on to the lookup.
    if (std::strlen(word) == UU_STRING_LEN && uu__from_string(u, word, &e)) return true;
    return (*err = kd::qob::uuid_by_name(type, word, u)) == 0;
}

// Adds one restriction as two neighbouring entries. The order a, b must stay fixed, since writing,
// packing and selection find the sides by position alone.
bool add_pair(qsk_schedule *s, const uu_uuid &a, const uu_uuid &b, int *err)
{
    return uu__add_to_uuid_list(&s->restrictions, &a, 0, err) &&
           uu__add_to_uuid_list(&s->restrictions, &b, 0, err);
}

// Adds one line of an object file to the schedule. Lines build on each other: the type has to be
// read before location and restrict lines. Return 0 stops with *err set, while some lines whose
// name cannot be resolved return 1 with *err set and add nothing.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 0;
    qsk_schedule *s = sch(object);
    std::string key = l.tag;
    // The colon after a key is optional.
    if (!key.empty() && key.back() == ':') key.pop_back();
    const char *v = l.value();
    if (key == "type") {
        int t = 0;
        if (!qsk__decode_type(v, &t)) return fail(err, QSK_ERR_BAD_TYPE);
        s->type = static_cast<uint32_t>(t);
    } else if (key == "flags") {
        uint32_t hex = 0;
        // Flags that are missing or not hexadecimal leave the current value in place; priority
        // below works the same way.
        if (l.have && kd::qob::parse_hex(v, &hex)) s->flags = hex;
    } else if (key == "dataset") {
        if (!l.have) return 1;
        std::string path = v;
        // Trailing blanks are cut so that the same path with and without them counts as one
        // dataset.
        while (!path.empty() && (path.back() == ' ' || path.back() == '\t'))
            path.pop_back();
        // A dataset listed twice is kept once. The duplicate error is expected and is cleared
        // afterwards; other errors stop the line.
        if (!tx__add_to_text_list(&s->datasets, path.c_str(), TX_ADD_NO_DUPLICATE, err) &&
            *err != TX_ERR_DUPLICATE)
            return 0;
        *err = 0;
    } else if (key == "comment") {
        if (l.have && !tx__add_to_text_list(&s->comments, v, 0, err)) return 0;
    } else if (key == "encryption") {
        int code = 0;
        // An encryption name that is not in the table leaves the old code, and the error is
        // dropped.
        if (l.have && qse__decode_idmap(kEncryptionTable, v, &code, err))
            s->encryption = static_cast<uint32_t>(code);
        *err = 0;
    } else if (key == "priority") {
        int p = 0;
        if (l.have && cvu__decode_dec(v, &p)) s->priority = p;
    } else if (key == "location") {
        uu_uuid u{};
        if (!resolve(QOB_TYPE_LOCATION, v, &u, err)) return 1; // the line unused, the error told
        // A vaulting schedule keeps its location as the second half of a restriction with nothing
        // in the first, so write_lines_cb writes it back as a restrict line. A duplication
        // schedule keeps it as uuid text, and a backup schedule does not store it.
        if (s->type == QSK_TYPE_VAULTING) return add_pair(s, uu__nil, u, err) ? 1 : 0;
        if (s->type == QSK_TYPE_DUPLICATION) {
            std::string t = uuid_text(u);
            if (!tx__add_to_text_list(&s->locations, t.c_str(), 0, err)) return 0;
        }
    } else if (key == "restrict") {
        // A duplication schedule has no place a restriction could name.
        if (s->type == QSK_TYPE_DUPLICATION) return fail(err, QSK_ERR_BAD_TYPE_OPTIONS);
        std::string word = v;
        size_t at = word.find('@');
        // Without an '@' the whole word is the first part and the second is empty. For a backup
        // schedule "dev1@host1" gives device "dev1" and host "host1", and "@host1" restricts the
        // host alone.
        std::string before = word.substr(0, at), after = at == std::string::npos ? "" : word.substr(at + 1);
        const bool backup = s->type == QSK_TYPE_BACKUP;
        uu_uuid a{}, b{};
        // The word has the second uuid of the pair in front, so the part before the '@' goes to b
        // and the part after it to a, matching the order in write_lines_cb.
        if (!resolve(backup ? QOB_TYPE_DEVICE : QOB_TYPE_LOCATION, before.c_str(), &b, err) ||
            !resolve(backup ? QOB_TYPE_HOST : QOB_TYPE_DEVICE, after.c_str(), &a, err))
            return 1;
        return add_pair(s, a, b, err) ? 1 : 0;
    } else if (key == "report") {
        // Kept as written once the rule parser takes it.
        std::string rule = l.rest != nullptr ? l.rest : "";
        while (!rule.empty() && (rule.back() == ' ' || rule.back() == '\t'))
            rule.pop_back();
        // Cuts leading blanks. A rule made of blanks alone has no such position and becomes empty
        // text.
        size_t start = rule.find_first_not_of(" \t");
        rule = start == std::string::npos ? std::string() : rule.substr(start);
        qer_item *parsed = nullptr;
        // The parsed form only proves that the rule is valid. It is freed at once, and the text is
        // what gets stored.
        if (!qer__parse(QER_SCOPE_SCHEDULE, rule.c_str(), &parsed, nullptr, err)) return 0;
        qer__free_list(&parsed);
        if (!tx__add_to_text_list(&s->reports, rule.c_str(), 0, err)) return 0;
    } else if (key == "select") {
        uu_uuid u{};
        if (!resolve(QOB_TYPE_FAMILY, v, &u, err)) return 1;
        if (!uu__add_to_uuid_list(&s->families, &u, 0, err)) return 0;
    } else {
        // A line with any other key is taken as a trigger item as a whole, so "monday at 10:00"
        // works without "item:" in front. After "item" only the rest of the line is parsed.
        const char *text = key == "item" ? l.rest : line;
        qsk_item *item = nullptr;
        if (!qsk__parse_item(text, QSK_PARSE_ALL, &item, nullptr, 0, err)) return 0;
        append_item(s, item);
    }
    return 1;
}

// Gives an upper bound, not the exact size: each item is counted with three bytes of padding, the
// most that alignment to 4 can need. The + 1 is for the zero byte that ends the family name.
int packed_size_of(const qsk_schedule *s)
{
    constexpr int kUuid = static_cast<int>(sizeof(uu_uuid));
    int n = QSK_PACKED_FIXED + tx__bytes_in_text_list(s->datasets) +
            tx__bytes_in_text_list(s->comments) + tx__bytes_in_text_list(s->locations) +
            tx__bytes_in_text_list(s->reports) + kUuid * (entries(s->restrictions) + entries(s->families));
    for (const qsk_item *i = s->items; i != nullptr; i = i->next)
        n += 3 + QSK_PACKED_ITEM_FIXED + static_cast<int>(i->family != nullptr ? std::strlen(i->family) : 0) + 1;
    return n;
}

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(QSK_FORMAT_VERSION, format_version, packed_size_of(sch(object)),
                                size, err);
}

// Packs the schedule as a fixed head, the four text lists, restrictions, families and then items.
// unpack_cb reads in this same order, so both have to change together. *used is the true length
// and may be less than the bound from packed_size_cb.
int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *err = 0;
    *used = 0;
    const qsk_schedule *s = sch(object);
    int length = 0;
    // Also sets the length that start_pack checks against the space, before any byte is written.
    if (!packed_size_cb(object, &length, format_version, err)) return 0;
    const int counts[] = {entries(s->datasets),     entries(s->comments), entries(s->locations),
                          entries(s->reports),      entries(s->restrictions),
                          item_count(s->items),     entries(s->families)};
    if (!kd::qob::start_pack(
            to, space, length, QSK_PACKED_FIXED, QSK_FORMAT_VERSION,
            {counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6]}, err))
        return 0;
    // The counts stand in the order of the offsets kDatasetsAt to kFamiliesAt, where items come
    // before families, although the item data itself comes last. Each count is one byte, which
    // leaves room for 255 entries per list.
    for (int k = 0; k < 7; ++k)
        to[kDatasetsAt + k] = static_cast<unsigned char>(counts[k]);
    to[kTypeAt] = static_cast<unsigned char>(s->type);
    to[kEncryptionAt] = static_cast<unsigned char>(s->encryption);
    // A negative priority survives the trip through the unsigned type: -1 is stored as 0xFFFFFFFF
    // and read back as -1.
    kd::qob::put32(to + kPriorityAt, static_cast<uint32_t>(s->priority));
    kd::qob::put32(to + kFlagsAt, s->flags);
    int at = QSK_PACKED_FIXED;
    at += kd::qob::put_texts(to + at, s->datasets);
    at += kd::qob::put_texts(to + at, s->comments);
    at += kd::qob::put_texts(to + at, s->locations);
    at += kd::qob::put_texts(to + at, s->reports);
    for (const uu_list *l : {s->restrictions, s->families})
        for (int i = 0; i < entries(l); ++i, at += static_cast<int>(sizeof(uu_uuid)))
            kd::qob::put_uuid(to + at, l->uuids[i]);
    for (const qsk_item *i = s->items; i != nullptr; i = i->next) {
        // Each item starts at a multiple of 4 counted from the start of the packed form, not by
        // memory address. After a name that ends at offset 50, two zero bytes lead to 52.
        while (at % 4 != 0)
            to[at++] = 0;
        unsigned char *p = to + at;
        // Clears the bytes that no field fills, such as 1 to 3, 18 and 19, so equal schedules pack
        // to equal bytes there.
        std::memset(p, 0, QSK_PACKED_ITEM_FIXED);
        p[0] = static_cast<unsigned char>(i->day_kind);
        kd::put_be16(p + 4, static_cast<uint16_t>(i->value));
        kd::put_be16(p + 6, static_cast<uint16_t>(i->month));
        kd::put_be16(p + 8, static_cast<uint16_t>(i->day));
        kd::put_be16(p + 10, static_cast<uint16_t>(i->fourth));
        p[12] = i->except;
        p[13] = i->ordinal;
        p[14] = i->before_after;
        p[15] = i->reference;
        p[16] = static_cast<unsigned char>(i->time_mode);
        p[17] = static_cast<unsigned char>(i->valid_unit);
        kd::qob::put32(p + 20, static_cast<uint32_t>(i->time_value));
        kd::qob::put32(p + 24, static_cast<uint32_t>(i->level));
        kd::qob::put32(p + 28, i->valid_amount);
        // A missing family is packed as a lone zero byte, which unpack_cb turns back into a null
        // pointer.
        const char *fam = i->family != nullptr ? i->family : "";
        size_t n = std::strlen(fam) + 1;
        std::memcpy(p + QSK_PACKED_ITEM_FIXED, fam, n);
        at += QSK_PACKED_ITEM_FIXED + static_cast<int>(n);
    }
    *used = at;
    return 1;
}

// Replaces the object's content with the packed form. The old content is freed once the head has
// been checked, so a later failure leaves a partly filled schedule that free_cb can release.
int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    if (!kd::qob::check_packed_head(from, length, QSK_FORMAT_VERSION, QSK_PACKED_FIXED,
                                    format_version, err))
        return 0;
    qsk_schedule *s = sch(object);
    // Without this the lists read below would be added to, or replace, the ones the object already
    // holds.
    free_cb(object);
    s->type = from[kTypeAt];
    s->encryption = from[kEncryptionAt];
    s->priority = static_cast<int32_t>(kd::qob::get32(from + kPriorityAt));
    s->flags = kd::qob::get32(from + kFlagsAt);
    int at = QSK_PACKED_FIXED;
    if (!kd::qob::get_texts(from, length, &at, from[kDatasetsAt], &s->datasets, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kCommentsAt], &s->comments, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kLocationsAt], &s->locations, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kReportsAt], &s->reports, 0, err) ||
        !kd::qob::get_uuids(from, length, &at, from[kRestrictionsAt], &s->restrictions, 0, err) ||
        !kd::qob::get_uuids(from, length, &at, from[kFamiliesAt], &s->families, 0, err))
        return 0;
    for (int k = 0; k < from[kItemsAt]; ++k) {
        // Skips the padding written by pack_cb by the same rule.
        while (at % 4 != 0)
            at++;
        // The padding may have moved past the end, so that is tested first. The + 1 asks for at
        // least the zero byte that ends the family name.
        if (at > length || length - at < QSK_PACKED_ITEM_FIXED + 1) return fail(err, QOB_ERR_TOO_FEW_BYTES);
        const unsigned char *p = from + at;
        // Looks for the end of the family name within the given bytes only. Once it is found, the
        // name can be used as an ordinary string.
        const void *nul = std::memchr(p + QSK_PACKED_ITEM_FIXED, '\0',
                                      static_cast<size_t>(length - at - QSK_PACKED_ITEM_FIXED));
        if (nul == nullptr) return fail(err, QOB_ERR_TOO_FEW_BYTES);
        auto *i = static_cast<qsk_item *>(mm__calloc("QSK/item", 1, sizeof(qsk_item)));
        if (i == nullptr) return fail(err, QSK_ERR_NO_MEMORY);
        // The item joins the schedule before its fields are read, so a failed family copy further
        // down does not leak it.
        append_item(s, i);
        i->day_kind = p[0];
        // The detour through int16_t restores the sign of the 16-bit fields.
        i->value = static_cast<int16_t>(kd::get_be16(p + 4));
        i->month = static_cast<int16_t>(kd::get_be16(p + 6));
        i->day = static_cast<int16_t>(kd::get_be16(p + 8));
        i->fourth = static_cast<int16_t>(kd::get_be16(p + 10));
        i->except = p[12];
        i->ordinal = p[13];
        i->before_after = p[14];
        i->reference = p[15];
        i->time_mode = p[16];
        i->valid_unit = p[17];
        i->time_value = static_cast<int32_t>(kd::qob::get32(p + 20));
        i->level = static_cast<int32_t>(kd::qob::get32(p + 24));
        i->valid_amount = kd::qob::get32(p + 28);
        const char *fam = reinterpret_cast<const char *>(p + QSK_PACKED_ITEM_FIXED);
        if (fam[0] != '\0' && (i->family = tx__malloc_and_copy("QSK/family", fam)) == nullptr)
            return fail(err, QSK_ERR_NO_MEMORY);
        // Continues right behind the family name's zero byte; the next round aligns again.
        at = static_cast<int>(static_cast<const unsigned char *>(nul) - from) + 1;
    }
    // Leftover bytes are an error. The caller therefore has to pass the length reported in *used,
    // not the larger size estimate.
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    return 1;
}

// A selection names a location, either by name or by uuid. It is compiled into the one uuid that
// match_selection_cb compares with.
int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_uuid_selection(selection, state, QOB_TYPE_LOCATION, "location.name",
                                           "location.uuid", QSK_ERR_BAD_SELECTION_KEY, err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    uu_uuid want = kd::qob::selection_state<uu_uuid>(state, code, err);
    // A nil uuid selects every schedule.
    if (kd::qob::is_nil(want)) return 1;
    const qsk_schedule *s = sch(object);
    std::string text = uuid_text(want);
    // Locations are stored as text, so the wanted uuid is compared in text form, ignoring the case
    // of the hex digits.
    for (int i = 0; i < entries(s->locations); ++i)
        if (strcasecmp(s->locations->entries[i], text.c_str()) == 0) return 1;
    // Vaulting schedules keep their locations in the restrictions instead, at the odd places:
    // parse_line_cb stores the pair (nil, location), which puts the location at index 1, 3 and so
    // on. For other types those places hold devices and are not searched.
    if (s->type == QSK_TYPE_VAULTING)
        for (int i = 1; i < entries(s->restrictions); i += 2)
            if (uu__compare(&s->restrictions->uuids[i], &want) == 0) return 1;
    return 0;
}

constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<QskModule, qsk_schedule, QOB_TYPE_SCHEDULE,
                                               QSK_FORMAT_VERSION, kCallbacks>;

} // namespace

// Starts the modules this one uses. er__init has to come before er__register, which adds this
// module's error texts. The object type is not set up here but by the local and rpc setup calls
// below.
int qsk__init(void)
{
    return QskModule::init([](kd::qob::TypeSetups &) {
        er__init();
        fs__init();
        tx__init();
        ti__init();
        uu__init();
        mm__init();
        qer__init();
        qob__init();
        qor__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        er__register("qsk", "KD schedule mgr", qsk_error_table);
    });
}

// Ends the type registration first, while the modules it uses are still up, and then stops those
// modules in the exact reverse of the order in qsk__init. A module added there needs its
// counterpart at the mirrored place here.
void qsk__term(void)
{
    QskModule::term([](kd::qob::TypeSetups &s) {
        Registration::end(s);
        cvu__term();
        cvd__term();
        cvcf__term();
        qor__term();
        qob__term();
        qer__term();
        mm__term();
        uu__term();
        ti__term();
        tx__term();
        fs__term();
        er__term();
    });
}

// Setup and teardown belong in pairs, with separate pairs for local and rpc use. The work is done
// by the shared Registration type, which carries this file's callbacks.
int qsk__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qsk__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qsk__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qsk__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

// Checks that each dataset named by the schedule exists as a file in the host's configuration. It
// does not stop at the first one missing, so the callback hears of all of them. Returns 1 if none
// is missing, which includes an empty list, and otherwise fails with a single error code.
int qsk__check_dataset_refs(const cvd_cdesc *host, const qsk_schedule *schedule, qsk_error_cb cb,
                            void *data, int *err)
{
    *err = 0;
    bool missing = false;
    for (int i = 0; i < entries(schedule->datasets); ++i) {
        int e = 0;
        const char *name = schedule->datasets->entries[i];
        // Any failure of the file test counts as missing. Its own code goes to the callback only,
        // through e, and does not reach *err.
        if (!cvcf__fileop(host, CVCF_FILEOP_IS_FILE, CVCF_NK_DATASET, name, 0, &e)) {
            missing = true;
            // The callback is optional; without it the caller learns only that something is
            // missing.
            if (cb != nullptr) cb(data, name, 0, nullptr, e, nullptr);
        }
    }
    return missing ? fail(err, QSK_ERR_MISSING_DATASETS) : 1;
}
