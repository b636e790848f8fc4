/* Database backup storage selectors: the selector record, its text lines,
 * packed form and selection, its score for a backup and the choice of the
 * best, and the set-up of the selector type with the object store. */
#include "core/objects/storage_selector_objects.h"

#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// Built from the same ROC_ERRORS list as the enum in the header, so codes and texts can't drift
// apart. The row {0, nullptr} ends the table; er__register is given no row count.
const er_table_row roc_error_table[] = {ROC_ERRORS(ER_TABLE_ROW){0, nullptr}};

using RocModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_ROC, ROC_VERSION>;

const char kNameTag[] = "DVroc/ssel name";
const char kDefaultName[] = "New-Wconf";

// Byte offsets into the fixed part of the packed form, written by pack_cb and read by unpack_cb,
// so both sides depend on them staying put. The family field comes last: 16 + 28 = 44, which is
// ROC_PACKED_FIXED, where the uuids begin.
constexpr int kFlagsAt = 1;
constexpr int kContentsAt = 2;
constexpr int kCopyAt = 3;
constexpr int kWaitUnitAt = 5;
constexpr int kNamesAt = 6;
constexpr int kIdsAt = 7;
constexpr int kHostsAt = 8;
constexpr int kRestrictionsAt = 9;
constexpr int kKdnencAt = 10;
constexpr int kWaitCountAt = 12;
constexpr int kFamilyAt = 16;
constexpr int kFamilyField = 28;
constexpr int kUuidBytes = static_cast<int>(sizeof(uu_uuid));

struct ContentWord {
    const char *word;
    uint8_t bit;
};
// The words a selection may give after "content". The bits are those of roc_selector::contents, so
// criterion can collect them and matches can compare them with a plain AND.
const ContentWord kContents[] = {{"archivelog", ROC_CONTENT_ARCHIVELOG},
                                 {"full", ROC_CONTENT_FULL},
                                 {"incremental", ROC_CONTENT_INCREMENTAL},
                                 {"autobackup", ROC_CONTENT_AUTOBACKUP}};

// What a selection says of the backup; also what a selector is scored by.
struct Criteria {
    uint32_t contents;    // 0: not given
    uint32_t copy_number; // 0: not given
    char dbname[ROC_DBNAME_MAX + 1];
    char dbid[ROC_DBID_MAX + 1];
    bool host_given;
    uu_uuid host;
};
// The object store keeps compiled selections in a state area of fixed size, so a field added to
// Criteria has to fit in there as well.
static_assert(sizeof(Criteria) <= QOB_SELECTION_STATE);

using kd::fail;
using kd::qob::entries;

constexpr kd::qob::RecordOf<roc_selector> sel{};

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::name_or_default(QOB_TYPE_SSEL, kDefaultName, kNameTag, ROC_ERR_INVALID_NAME,
                                    name, allocated, err);
}

// Releases the four lists only; the record itself and its header stay. copy_cb and unpack_cb rely
// on this to empty an object that they go on to refill.
void free_cb(qob_object *object)
{
    roc_selector *s = sel(object);
    tx__free_text_list(&s->db_names);
    tx__free_text_list(&s->db_ids);
    uu__free_uuid_list(&s->hosts);
    uu__free_uuid_list(&s->restrictions);
}

int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    roc_selector *d = sel(destination);
    const roc_selector *s = sel(source);
    // Built aside first, so a failure leaves the destination as it was.
    roc_selector copy{};
    if (!tx__copy_text_list(s->db_names, &copy.db_names, err) ||
        !tx__copy_text_list(s->db_ids, &copy.db_ids, err) ||
        !uu__copy_uuid_list(s->hosts, &copy.hosts, err) ||
        !uu__copy_uuid_list(s->restrictions, &copy.restrictions, err)) {
        // The copy began zeroed, so lists not reached before the failure are still null and only
        // those already duplicated are released. Whatever code the list call set is replaced by
        // ROC_ERR_NO_MEMORY.
        free_cb(&copy.header);
        return fail(err, ROC_ERR_NO_MEMORY);
    }
    // Nothing after this point can fail. The old lists must go before the pointers below are
    // overwritten, or they would leak; ownership of the new ones passes from the local copy to the
    // destination. The header is not copied here.
    free_cb(destination);
    d->flags = s->flags;
    d->contents = s->contents;
    d->copy_number = s->copy_number;
    d->kdnenc = s->kdnenc;
    d->wait_unit = s->wait_unit;
    d->wait_count = s->wait_count;
    std::memcpy(d->family, s->family, sizeof d->family);
    d->db_names = copy.db_names;
    d->db_ids = copy.db_ids;
    d->hosts = copy.hosts;
    d->restrictions = copy.restrictions;
    return 1;
}

// The tags written here are the ones parse_line_cb compares against, colon included, so a tag
// changed in one place must be changed in the other. The family line is left out when the name is
// empty, while the wait time is always written.
int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const roc_selector *s = sel(object);
    std::fprintf(f,
                 "flags:          0x%X\ncontents:       0x%X\ncopy number:    %d\n"
                 "kdnenc:         0x%X\n",
                 s->flags, s->contents, s->copy_number, s->kdnenc);
    // Database names and ids are written as they are: the lines are read
    // back without quotes.
    kd::qob::write_text_lines(f, "database:       ", s->db_names, false);
    kd::qob::write_text_lines(f, "database id:    ", s->db_ids, false);
    kd::qob::write_uuid_lines(f, "host:           ", s->hosts);
    kd::qob::write_uuid_lines(f, "restriction:    ", s->restrictions);
    if (s->family[0] != '\0') std::fprintf(f, "media family:   %s\n", s->family);
    char wait[CVU_TIMEUNITS_TEXT_MAX];
    std::fprintf(f, "wait time:      %s\n",
                 cvu__timeunits_to_text(static_cast<int>(s->wait_count),
                                        static_cast<int>(s->wait_unit), wait));
    return 1;
}

// Returns 0 with *err still 0 for a line that does not split or whose tag is unknown, and 0 with a
// code when a list or uuid call fails. A known tag without a value returns 1 and leaves its field
// alone.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l, false)) return 0;
    roc_selector *s = sel(object);
    const char *v = l.value();
    uint32_t hex = 0;
    int n = 0;
    uu_uuid uuid;
    if (l.tag == "flags:" || l.tag == "contents:" || l.tag == "kdnenc:") {
        uint8_t &field = l.tag == "flags:"      ? s->flags
                         : l.tag == "contents:" ? s->contents
                                                : s->kdnenc;
        if (l.have && kd::qob::parse_hex(v, &hex)) field = static_cast<uint8_t>(hex);
    } else if (l.tag == "copy number:") {
        if (l.have && cvu__decode_dec(v, &n)) s->copy_number = static_cast<uint8_t>(n);
    } else if (l.tag == "database:" || l.tag == "database id:") {
        if (l.have && !tx__add_to_text_list(l.tag == "database:" ? &s->db_names : &s->db_ids, v,
                                            TX_ADD_NO_DUPLICATE, err))
            return 0;
    } else if (l.tag == "host:" || l.tag == "restriction:") {
        // Hosts form a set, so repeats are dropped. Restrictions are a flat run of pairs in which
        // order and repeats carry meaning: for H1 D1 H1 D2, dropping the second H1 would leave D2
        // without its host and shift every later pair.
        bool host = l.tag == "host:";
        if (l.have && (!uu__from_string(&uuid, v, err) ||
                       !uu__add_to_uuid_list(host ? &s->hosts : &s->restrictions, &uuid,
                                             host ? UU_NO_DUPLICATES : 0, err)))
            return 0;
    } else if (l.tag == "media family:") {
        // ROC_FAMILY_MAX characters plus the terminator just fill the field. A longer name is
        // skipped rather than cut, so the object never ends up naming a different family.
        if (l.have && std::strlen(v) <= ROC_FAMILY_MAX)
            std::snprintf(s->family, sizeof s->family, "%s", v);
    } else if (l.tag == "wait time:") {
        int ignored = 0;
        kd::qob::parse_duration(l.rest, &s->wait_count, &s->wait_unit, &ignored);
    } else {
        return 0;
    }
    return 1;
}

// Must agree byte for byte with what pack_cb emits. Two hosts and one restriction pair, for
// example, take 44 + 4 * kUuidBytes bytes, followed by the bytes of both text lists.
int packed_length(const roc_selector *s)
{
    return ROC_PACKED_FIXED + kUuidBytes * (entries(s->hosts) + entries(s->restrictions)) +
           tx__bytes_in_text_list(s->db_names) + tx__bytes_in_text_list(s->db_ids);
}

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(ROC_FORMAT_VERSION, format_version, packed_length(sel(object)),
                                size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *used = 0;
    const roc_selector *s = sel(object);
    int length = 0;
    if (!packed_size_cb(object, &length, format_version, err)) return 0;
    // A space of 0 is a size query: the needed length is reported in *used and nothing is written
    // to the buffer.
    if (space == 0) return *used = length, 1;
    const int counts[] = {entries(s->db_names), entries(s->db_ids), entries(s->hosts),
                          entries(s->restrictions)};
    if (!kd::qob::start_pack(to, space, length, ROC_PACKED_FIXED, ROC_FORMAT_VERSION,
                             {counts[0], counts[1], counts[2], counts[3]}, err))
        return 0;
    to[kFlagsAt] = s->flags;
    to[kContentsAt] = s->contents;
    to[kCopyAt] = s->copy_number;
    to[kWaitUnitAt] = static_cast<unsigned char>(s->wait_unit);
    to[kNamesAt] = static_cast<unsigned char>(counts[0]);
    to[kIdsAt] = static_cast<unsigned char>(counts[1]);
    to[kHostsAt] = static_cast<unsigned char>(counts[2]);
    to[kRestrictionsAt] = static_cast<unsigned char>(counts[3]);
    to[kKdnencAt] = s->kdnenc;
    kd::qob::put32(to + kWaitCountAt, s->wait_count);
    // Copied without its terminator. At most 24 characters go into the 28-byte field, so the name
    // can't run into the uuids that start at byte 44.
    std::memcpy(to + kFamilyAt, s->family, std::strlen(s->family));
    int at = ROC_PACKED_FIXED;
    // The variable part holds hosts, restrictions, database names, then database ids. This differs
    // from the order of the count bytes, where names and ids come first, and unpack_cb has to read
    // in the same sequence.
    for (const uu_list *list : {s->hosts, s->restrictions})
        for (int i = 0; i < entries(list); i++, at += kUuidBytes)
            kd::qob::put_uuid(to + at, list->uuids[i]);
    at += kd::qob::put_texts(to + at, s->db_names);
    at += kd::qob::put_texts(to + at, s->db_ids);
    *used = at;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    if (!kd::qob::check_packed_head(from, length, ROC_FORMAT_VERSION, ROC_PACKED_FIXED,
                                    format_version, err))
        return 0;
    roc_selector *s = sel(object);
    // Done only once the head has been accepted, so a bad head leaves the object untouched. A
    // failure further down does not: the former lists are gone by then and part of the new content
    // may already be in place.
    free_cb(object);
    s->flags = from[kFlagsAt];
    s->contents = from[kContentsAt];
    s->copy_number = from[kCopyAt];
    s->kdnenc = from[kKdnencAt];
    s->wait_unit = from[kWaitUnitAt];
    s->wait_count = kd::qob::get32(from + kWaitCountAt);
    // A longer name than the field holds is passed over, as in the files.
    const char *family = reinterpret_cast<const char *>(from + kFamilyAt);
    // The search for the terminator is bounded by the field, as a name filling all 28 bytes would
    // have none. Lengths 25 to 28 are possible in the packed form but leave the family empty.
    size_t n = strnlen(family, kFamilyField);
    s->family[0] = '\0';
    if (n <= ROC_FAMILY_MAX) {
        std::memcpy(s->family, family, n);
        s->family[n] = '\0';
    }
    int at = ROC_PACKED_FIXED;
    if (!kd::qob::get_uuids(from, length, &at, from[kHostsAt], &s->hosts, UU_NO_DUPLICATES, err) ||
        !kd::qob::get_uuids(from, length, &at, from[kRestrictionsAt], &s->restrictions, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kNamesAt], &s->db_names, TX_ADD_NO_DUPLICATE,
                            err) ||
        !kd::qob::get_texts(from, length, &at, from[kIdsAt], &s->db_ids, TX_ADD_NO_DUPLICATE, err))
        return 0;
    // The counts must account for the whole input. Bytes left over after the last database id are
    // refused, not ignored.
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    return 1;
}

// Reads one keyword's value into the criteria; 0 or the refusal's code.
int criterion(const char *key, const char *value, Criteria &c)
{
    int err = 0;
    if (strcasecmp(key, "content") == 0) {
        for (const ContentWord &w : kContents)
            if (strcasecmp(value, w.word) == 0) {
                // "content full content incremental" gives 0x02 | 0x04 = 0x06, and a selector then
                // matches if it has either bit, not necessarily both.
                c.contents |= w.bit;
                return 0;
            }
        return ROC_ERR_BAD_SELECTION;
    }
    if (strcasecmp(key, "copynumber") == 0) {
        int n = 0;
        if (!cvu__decode_dec(value, &n)) return ROC_ERR_BAD_SELECTION;
        // A copy number of 0 reads the same as none given, so it constrains nothing.
        c.copy_number = static_cast<uint32_t>(n);
        return 0;
    }
    if (strcasecmp(key, "dbname") == 0 || strcasecmp(key, "dbid") == 0) {
        bool name = strcasecmp(key, "dbname") == 0;
        char *field = name ? c.dbname : c.dbid;
        size_t size = name ? sizeof c.dbname : sizeof c.dbid;
        // The field sizes include the terminator: a database name of 64 characters fits and one of
        // 65 is refused, never cut short, since a shortened name could match the wrong entry.
        if (std::strlen(value) >= size) return ROC_ERR_BAD_SELECTION;
        std::memcpy(field, value, std::strlen(value) + 1);
        return 0;
    }
    // "host" and "hostuuid" fill the same field, one by looking up a host object's name and the
    // other by parsing the uuid directly. If both are given, the later one counts.
    if (strcasecmp(key, "host") == 0) {
        if ((err = kd::qob::uuid_by_name(QOB_TYPE_HOST, value, &c.host)) != 0) return err;
        c.host_given = true;
        return 0;
    }
    if (strcasecmp(key, "hostuuid") == 0) {
        if (!uu__from_string(&c.host, value, &err)) return err;
        c.host_given = true;
        return 0;
    }
    return ROC_ERR_BAD_SELECTION;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Criteria>(
        selection, state,
        [](const tx_text_list *words, Criteria &c) {
            return kd::qob::for_each_pair(words, 0, [&](const char *key, const char *value) {
                return criterion(key, value, c);
            });
        },
        err);
}

// The index and error the search hands back are dropped, so a search that fails counts as the text
// not being in the list.
bool holds(const tx_text_list *l, const char *text)
{
    int index = 0, err = 0;
    return tx__find_in_text_list(l, text, &index, &err) != 0;
}

bool holds(const uu_list *l, const uu_uuid &u)
{
    int index = 0, err = 0;
    return uu__find_in_uuid_list(l, &u, &index, &err) != 0;
}

// Decides whether a selector applies at all; score then ranks those that do. Each property the
// selection gives must be accepted, either by an ANY flag or by the selector's own list.
// Properties left out are not tested, so a selector naming one database still matches a selection
// without dbname.
bool matches(const roc_selector *s, const Criteria &c)
{
    // One shared content bit is enough. There is no "any" value here: a selector with contents 0
    // fails as soon as the selection names a content kind.
    if (c.contents != 0 && (s->contents & c.contents) == 0) return false;
    // 0 on either side accepts any copy.
    if (c.copy_number != 0 && s->copy_number != 0 && s->copy_number != c.copy_number) return false;
    if (c.dbname[0] != '\0' && (s->flags & ROC_FLAG_ANY_DBNAME) == 0 &&
        !holds(s->db_names, c.dbname))
        return false;
    if (c.dbid[0] != '\0' && (s->flags & ROC_FLAG_ANY_DBID) == 0 && !holds(s->db_ids, c.dbid))
        return false;
    if (c.host_given && (s->flags & ROC_FLAG_ANY_HOST) == 0 && !holds(s->hosts, c.host))
        return false;
    return true;
}

// What the selector names of the backup: a selector that names the
// database id outranks every one that names only the name and the host.
uint32_t score(const roc_selector *s, const Criteria &c)
{
    uint32_t bits = 0;
    // Unlike the ANY flags, a selector's copy number 0 does earn the bit, so one for any copy and
    // one for exactly this copy score alike.
    if (c.copy_number != 0 && (s->copy_number == 0 || s->copy_number == c.copy_number))
        bits |= ROC_SCORE_COPY;
    if (c.contents != 0 && (s->contents & c.contents) != 0) bits |= ROC_SCORE_CONTENT;
    if (c.host_given && (s->flags & ROC_FLAG_ANY_HOST) == 0 && holds(s->hosts, c.host))
        bits |= ROC_SCORE_HOST;
    if (c.dbname[0] != '\0' && (s->flags & ROC_FLAG_ANY_DBNAME) == 0 &&
        holds(s->db_names, c.dbname))
        bits |= ROC_SCORE_DBNAME;
    if (c.dbid[0] != '\0' && (s->flags & ROC_FLAG_ANY_DBID) == 0 && holds(s->db_ids, c.dbid))
        bits |= ROC_SCORE_DBID;
    return bits;
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    return matches(sel(object), kd::qob::selection_state<Criteria>(state, code, err)) ? 1 : 0;
}

constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<RocModule, roc_selector, QOB_TYPE_SSEL,
                                               ROC_FORMAT_VERSION, kCallbacks>;

// Returns null when memory runs out. The list comes back zeroed with count 0, whatever count was
// asked for; the caller raises it as entries are filled.
roc_match_list *new_match_list(uint32_t count)
{
    auto *list = static_cast<roc_match_list *>(mm__malloc(
        ROC_MATCH_LIST_TAG, static_cast<int>(sizeof(roc_match_list) + count * sizeof(roc_match))));
    if (list != nullptr) std::memset(list, 0, sizeof(roc_match_list) + count * sizeof(roc_match));
    return list;
}

// Frees the selectors along with the list, so no pointer taken from an entry may be used
// afterwards. Only the first count entries are visited.
void free_match_list(roc_match_list *list)
{
    if (list == nullptr) return;
    for (uint32_t i = 0; i < list->count; i++)
        qob__free(&list->entries[i].selector->header);
    mm__free(ROC_MATCH_LIST_TAG, list);
}

// Every selector of found fetched and scored by c into *scored.
int fetch_scored(const qob_object_list *found, const Criteria &c, roc_match_list **scored, int *err)
{
    roc_match_list *list = new_match_list(static_cast<uint32_t>(found->count));
    if (list == nullptr) return fail(err, ROC_ERR_NO_MEMORY);
    for (int i = 0; i < found->count; i++) {
        qob_object *o = nullptr;
        // One failed fetch ends the whole search, with the fetch's error kept. The list's count
        // covers just the selectors fetched so far, so exactly those are freed.
        if (!qob__fetch_by_uuid(QOB_TYPE_SSEL, &found->entries[i].uuid, &o, err)) {
            free_match_list(list);
            return 0;
        }
        list->entries[list->count].selector = sel(o);
        list->entries[list->count++].score = score(sel(o), c);
    }
    *scored = list;
    return 1;
}

} // namespace

int roc__init(void)
{
    // er__init has to come before er__register, which adds this module's table to it.
    return RocModule::init([](kd::qob::TypeSetups &) {
        mm__init();
        er__init();
        qob__init();
        qor__init();
        cvu__init();
        er__register("roc", "KD configuration object manager", roc_error_table);
    });
}

void roc__term(void)
{
    RocModule::term([](kd::qob::TypeSetups &s) {
        // A type registration still in force is ended first, while the object store and the memory
        // module it depends on are still up. The modules then go down in the reverse of the order
        // in roc__init.
        Registration::end(s);
        cvu__term();
        qor__term();
        qob__term();
        er__term();
        mm__term();
    });
}

int roc__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int roc__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int roc__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int roc__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

int roc__find_match(const char *selection, int mode, roc_match_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    qob_object_list *found = nullptr;
    if (!qob__enum(QOB_TYPE_SSEL, selection, 0, &found, err)) return 0;
    if (found == nullptr || found->count == 0) {
        qob__free_object_list(found);
        return 1;
    }
    // The selection compiled again here, for the scores: the enumeration
    // may have run in the administrative server.
    Criteria c{};
    roc_match_list *scored = nullptr;
    bool ok = compile_selection_cb(selection, &c, err) && fetch_scored(found, c, &scored, err);
    // Released before the result is checked, so both outcomes are covered. On failure scored is
    // still null, because fetch_scored frees its own partial list.
    qob__free_object_list(found);
    if (!ok) return 0;
    roc_match *first = scored->entries, *last = scored->entries + scored->count;
    if ((mode & ROC_MATCH_ALL) != 0) {
        // ROC_MATCH_SORTED has an effect only inside this branch; without ROC_MATCH_ALL it is
        // ignored.
        if ((mode & ROC_MATCH_SORTED) != 0)
            std::stable_sort(first, last, [](const roc_match &a, const roc_match &b) {
                if (a.score != b.score) return a.score > b.score;
                return std::strcmp(a.selector->header.name, b.selector->header.name) < 0;
            });
        *list = scored;
        return 1;
    }
    const roc_match *best = first;
    // The strict comparison keeps the earliest of equals: scores 10, 18, 18 choose the second
    // entry. There is at least one entry, since an empty enumeration has already returned.
    for (const roc_match *m = first; m != last; m++)
        if (m->score > best->score) best = m;
    // best points into scored, so the uuid is copied out before that list and its selectors are
    // freed. The winner is then fetched anew as the caller's own object.
    uu_uuid chosen = best->selector->header.uuid;
    free_match_list(scored);
    roc_match_list *one = new_match_list(1);
    if (one == nullptr) return fail(err, ROC_ERR_NO_MEMORY);
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_SSEL, &chosen, &o, err)) {
        // Plain mm__free is enough here, as the new list holds no selector yet.
        mm__free(ROC_MATCH_LIST_TAG, one);
        return 0;
    }
    // The score stays 0 from new_match_list, so in this mode it says nothing about how well the
    // selector fits.
    one->count = 1;
    one->entries[0].selector = sel(o);
    *list = one;
    return 1;
}
