/* Deleted-object records: the name and uuid of each deleted object, in
 * memory beside the type's cache and in a one-line file in its directory. */
#include "core/objects/internal/object_repository_internal.h"
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"

#include "core/messaging/message_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace
{

using kd::qob::fail;

// Stands between the object's name and the record's number: "web(DELETED)", "web(DELETED)1",
// "web(DELETED)2".
const char kDeleted[] = "(DELETED)";
constexpr size_t kDeletedLen = sizeof kDeleted - 1;
// Longest part of an object's name kept in a record name.
constexpr size_t kNameCut = 107;

// The number after "(DELETED)" of a record name: 0 when nothing follows,
// -1 when there is no "(DELETED)" or what follows is not a number.
int record_number(const char *record_name, size_t from = 0)
{
    // Callers that know the stem pass the offset where its marker begins, so a marker inside the
    // object's own name is not taken for the one that carries the number.
    const char *at = std::strstr(record_name + from, kDeleted);
    if (at == nullptr) return -1;
    const char *rest = at + kDeletedLen;
    if (*rest == '\0') return 0;
    int value = 0;
    return std::sscanf(rest, "%d", &value) == 1 ? value : -1;
}

// Names that agree in their first 107 characters give the same stem and so share one series of
// records. A stem has at most 107 + 9 = 116 characters.
std::string record_stem(const char *name)
{
    return std::string(name, std::min(std::strlen(name), kNameCut)) + kDeleted;
}

// The index of name's record with the highest number (the newest among
// equals), or -1.
int last_record(const kd::qob::Registration &r, const char *name)
{
    std::string stem = record_stem(name);
    // Starting at -1 passes over records whose suffix is not a number, while an unnumbered record,
    // which counts as 0, still qualifies.
    int best = -1, best_number = -1;
    for (size_t i = 0; i < r.deleted.size(); i++) {
        const std::string &rn = r.deleted[i].name;
        if (rn.compare(0, stem.size(), stem) != 0) continue;
        // For "web" the stem has 12 characters, so the search starts at 12 - 9 = 3, right at the
        // marker.
        int n = record_number(rn.c_str(), stem.size() - kDeletedLen);
        // The strict comparison keeps the first of equal numbers, which is the newest because
        // add_record inserts at the front.
        if (n > best_number) {
            best = static_cast<int>(i);
            best_number = n;
        }
    }
    return best;
}

// The first deletion of "web" gives "web(DELETED)"; that counts as 0, so the next gives
// "web(DELETED)1". Numbers follow the highest one present, so gaps lower down are not filled.
std::string next_record_name(const kd::qob::Registration &r, const char *name)
{
    std::string stem = record_stem(name);
    int last = last_record(r, name);
    if (last < 0) return stem;
    int n = record_number(r.deleted[last].name.c_str(), stem.size() - kDeletedLen);
    return stem + std::to_string(n + 1);
}

} // namespace

namespace
{

// Record names stay unique within a type: a known name only gets the new uuid, which also lets a
// directory be read again without doubling its records.
int add_record(kd::qob::Registration &r, const std::string &record_name, const uu_uuid &uuid,
               int *err)
{
    for (kd::qob::DeletedRecord &d : r.deleted)
        if (d.name == record_name) {
            d.uuid = uuid;
            return 1;
        }
    try {
        // Newest first is the order that last_record depends on. Inserting may move the elements,
        // so pointers from find_do_uuid do not survive this call.
        r.deleted.insert(r.deleted.begin(), kd::qob::DeletedRecord{uuid, record_name});
    } catch (const std::bad_alloc &) {
        return fail(err, ER_SYSTEM_BASE + ENOMEM);
    }
    return 1;
}

} // namespace

// Adds the record in memory only; qob__create_do is the one that also writes a file.
int qob__add_do(int type, const char *record_name, const uu_uuid *uuid, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    return add_record(*r, record_name, *uuid, err);
}

// The record goes into memory before its file is written, so a return of 0 can still mean that the
// record exists for as long as the list is kept.
int qob__create_do(int type, const char *name, const uu_uuid *uuid, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    std::string record_name = next_record_name(*r, name);
    if (!add_record(*r, record_name, *uuid, err)) return 0;
    char text[UU_STRING_SIZE];
    uu__to_string(uuid, text);
    if (!kd::qor::replace_file(r->type, nullptr, record_name.c_str(), QOR_SKIP_NAME_CHECK,
                               std::string(text) + "\n", err)) {
        // The delete has happened; the record lives on in memory.
        char type_name[32];
        cvwarn("couldn't write deleted-object record %s of %s - %s\n", record_name.c_str(),
               qor__otype_to_text(r->type, type_name), er__get_error(*err));
        return 0;
    }
    return 1;
}

// The file name itself becomes the record name, and the first word in the file is its uuid.
int qob__local_read_do(int type, const char *file_name, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    FILE *f = nullptr;
    if (!qor__local_open(type, nullptr, file_name, QOR_MODE_READ, QOR_SKIP_NAME_CHECK, &f, nullptr,
                         0, err))
        return 0;
    char line[512], word[512] = "";
    // Blank lines are skipped: word stays empty until a line yields something. The width 511
    // leaves room for the terminator in word.
    while (word[0] == '\0' && std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "%511s", word) != 1) word[0] = '\0';
    std::fclose(f);
    if (word[0] == '\0') return fail(err, QOB_ERR_BAD_DO_FILE);
    uu_uuid uuid;
    if (!uu__from_string(&uuid, word, err)) return 0;
    return add_record(*r, file_name, uuid, err);
}

// Copies the record into the caller's structure, so the result outlives later changes to the list.
int qob__find_last_do_name(int type, const char *name, qob_do_record *record, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    int last = last_record(*r, name);
    if (last < 0) return fail(err, QOB_ERR_NAME_NOT_FOUND);
    const kd::qob::DeletedRecord &d = r->deleted[static_cast<size_t>(last)];
    record->uuid = d.uuid;
    std::snprintf(record->name, sizeof record->name, "%s", d.name.c_str());
    return 1;
}

// Expects the full record name, such as "web(DELETED)1", and drops it from memory without touching
// its file.
int qob__free_do(int type, const char *record_name, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    for (auto it = r->deleted.begin(); it != r->deleted.end(); ++it)
        if (it->name == record_name) {
            // Erasing invalidates the iterator, so the loop must end here.
            r->deleted.erase(it);
            return 1;
        }
    return fail(err, QOB_ERR_NAME_NOT_FOUND);
}

void qob__free_do_list(int type)
{
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r != nullptr) r->deleted.clear();
}

// The pointer leads into the record list and holds only until a record is added or removed.
const kd::qob::DeletedRecord *kd::qob::find_do_uuid(const Registration &r, const uu_uuid &uuid)
{
    for (const DeletedRecord &d : r.deleted)
        if (uu__compare(&d.uuid, &uuid) == 0) return &d;
    return nullptr;
}

// Works out the name without reserving it: until a record is added, a second call for the same
// name gives the same answer. buf must hold QOB_TEXT_NAME_SIZE bytes.
int qob__assign_do_name(int type, const char *name, char *buf, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    std::snprintf(buf, QOB_TEXT_NAME_SIZE, "%s", next_record_name(*r, name).c_str());
    return 1;
}

// Tells record files from object files when a directory is loaded. "web(DELETED)" and
// "web(DELETED)2" qualify; "web(DELETED)x" does not, nor does a leaf that starts with a dot.
int qob__valid_do_leaf(const char *leaf)
{
    if (leaf == nullptr || leaf[0] == '.' || leaf[0] == '\0') return 0;
    // Searching from the second character demands at least one character of object name before the
    // marker.
    if (std::strstr(leaf + 1, kDeleted) == nullptr) return 0;
    return record_number(leaf, 1) >= 0 ? 1 : 0;
}

// Uses up records of name, highest number first, until one has a uuid that no cached object holds.
// If "web(DELETED)1" has a uuid in use, it is discarded and "web(DELETED)" is tried next. Running
// out of records is a success that leaves uuid nil, which makes create generate one. Each pass
// removes a record, so the loop ends.
int qob__assign_do_uuid(int type, const char *name, uu_uuid *uuid, int *err)
{
    *err = 0;
    *uuid = uu__nil;
    kd::qob::Registration *r = kd::qob::find_registration(type);
    if (r == nullptr) return fail(err, QOB_ERR_NOT_REGISTERED);
    for (;;) {
        int last = last_record(*r, name);
        if (last < 0) return 1;
        // A copy, because the uuid is still needed after the element has been erased.
        kd::qob::DeletedRecord d = r->deleted[last];
        int ferr = 0;
        // A file that is not there is fine, since a record can live in memory alone after a failed
        // write. Any other error stops here and keeps the record.
        if (!qor__local_open(type, nullptr, d.name.c_str(), QOR_MODE_DELETE, QOR_SKIP_NAME_CHECK,
                             nullptr, nullptr, 0, &ferr) &&
            ferr != QOR_ERR_NOT_FOUND)
            return fail(err, ferr);
        r->deleted.erase(r->deleted.begin() + last);
        if (qob__local_find_uuid(type, &d.uuid) == nullptr) {
            *uuid = d.uuid;
            return 1;
        }
    }
}
