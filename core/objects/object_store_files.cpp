/* Object text files: writing an object's file, reading one into the cache,
 * loading a type's directory, and the supplementary lines that other
 * modules keep among an object's kept lines. */
#include "core/objects/internal/object_repository_internal.h"
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using kd::qob::fail;

// Width of the tag column of an object file.
constexpr int kTagColumn = 16;

// The first word of a line (its tag, up to and including the first ":")
// and, when next is given, the word after it.
bool first_words(const char *line, std::string &tag, std::string *next)
{
    // One buffer as long as the line, with room for the terminator, serves both words, so the tag
    // is copied out before the next token overwrites it.
    std::vector<char> token(std::strlen(line) + 1);
    tx_token_state state{};
    state.cursor = line;
    state.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
    // A line without any token gives false, which the readers below use to skip blank lines.
    if (!tx__next_token(&state, token.data())) return false;
    tag = token.data();
    if (next != nullptr) *next = tx__next_token(&state, token.data()) ? token.data() : "";
    return true;
}

// Lets qob__local_read return from any point with its file closed.
struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reuses one buffer that getline enlarges as needed, so a returned line is valid only until the
// next call. The buffer comes from malloc and is therefore released with free.
struct LineReader {
    char *line = nullptr;
    size_t size = 0;
    ~LineReader() { std::free(line); }
    // The next line without its newline, or null at the end.
    const char *next(FILE *f)
    {
        ssize_t n = getline(&line, &size, f);
        if (n < 0) return nullptr;
        // A last line that lacks a newline is returned whole.
        if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
        return line;
    }
};

// Travels through the void pointer of the directory enumeration to load_entry.
struct LoadCall {
    kd::qob::Registration *registration;
    bool upgrade;
};

// Handles one directory entry and returns 1 in every case, so an unreadable file costs a warning
// and its own object but does not end the load.
int load_entry(void *data, int type, const char *leaf, const uu_uuid *, int *err)
{
    *err = 0;
    auto *call = static_cast<LoadCall *>(data);
    kd::qob::Registration &r = *call->registration;
    char type_name[32];
    int rerr = 0;
    // Tested first, so that deletion records go to the record list and are never parsed as
    // objects.
    if (qob__valid_do_leaf(leaf)) {
        if (!qob__local_read_do(type, leaf, &rerr))
            cverrornt("warning: couldn't read deleted %s object %s - %s\n",
                      qor__otype_to_text(type, type_name), leaf, er__get_error(rerr));
        return 1;
    }
    // A leaf that the type's name callback refuses is passed over without a warning.
    if (r.callbacks.name != nullptr) {
        char *name = const_cast<char *>(leaf);
        int allocated = 0;
        if (!r.callbacks.name(nullptr, &name, &allocated, &rerr)) return 1;
    }
    if (qob__local_read(type, nullptr, leaf, &rerr)) return 1;
    // During an upgrade, files without a name line are skipped silently.
    if (call->upgrade && rerr == QOB_ERR_NAME_MISSING) return 1;
    cverrornt("warning: couldn't read %s object %s - %s\n", qor__otype_to_text(type, type_name),
              leaf, er__get_error(rerr));
    return 1;
}

} // namespace

// Writes name, uuid, the type's own lines and then the kept lines, the layout that qob__local_read
// takes apart again. Values start after a 16-character tag column, so "name:" is followed by 11
// spaces. An unnamed object gets no name line.
int kd::qob::object_text(const Registration &r, const qob_object *object, std::string &text,
                         int *err)
{
    *err = 0;
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    if (f == nullptr) return fail(err, QOB_ERR_NO_MEMORY);
    char uuid[UU_STRING_SIZE];
    uu__to_string(&object->uuid, uuid);
    if (object->name != nullptr && *object->name != '\0')
        std::fprintf(f, "%-*s%s\n", kTagColumn, "name:", object->name);
    std::fprintf(f, "%-*s%s\n", kTagColumn, "uuid:", uuid);
    int ok = 1;
    // A failure is remembered rather than returned at once, because the stream still has to be
    // closed and its buffer freed.
    if (r.callbacks.write_lines != nullptr) ok = r.callbacks.write_lines(object, f, err);
    for (int i = 0; object->kept != nullptr && i < object->kept->count; i++)
        std::fprintf(f, "%s\n", object->kept->entries[i]);
    // Closing comes before the copy: it flushes the stream and makes data and size final.
    std::fclose(f);
    text.assign(data, size);
    std::free(data);
    return ok;
}

// Rewrites the whole file from the object in memory. With an old name the existing file is moved
// first, so the new text replaces it under the new name; with null there is no move.
int qob__local_update(int type, const qob_object *object, const char *old_name, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    if (old_name != nullptr &&
        !qor__local_rename(type, old_name, object->name, QOR_MOVE, nullptr, err))
        return 0;
    std::string text;
    if (!kd::qob::object_text(*r, object, text, err)) return 0;
    return kd::qor::replace_file(type, &object->uuid, object->name, QOR_CHECK_NAME, text, err);
}

// Reads the file twice. The first pass finds name and uuid and rejects a mismatch before anything
// is built; the second hands the remaining lines to the type. The object enters the cache only
// after both have succeeded.
int qob__local_read(int type, const uu_uuid *expected, const char *file_name, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    FILE *raw = nullptr;
    if (!qor__local_open(type, expected, file_name, QOR_MODE_READ, QOR_CHECK_NAME, &raw, nullptr, 0,
                         err))
        return 0;
    File f(raw);
    LineReader reader;
    std::string name, tag, word;
    bool have_name = false, have_uuid = false;
    uu_uuid uuid = uu__nil;
    for (const char *line; (line = reader.next(f.get())) != nullptr;) {
        if (!first_words(line, tag, &word)) continue;
        if (tag == "name:") {
            // The name inside the file has to agree with the name it was opened by.
            if (file_name != nullptr && word != file_name) return fail(err, QOB_ERR_NAME_SKEWED);
            name = word;
            have_name = true;
        } else if (tag == "uuid:") {
            if (!uu__from_string(&uuid, word.c_str(), err)) return 0;
            // A null or nil expected uuid means that the caller has no expectation.
            if (expected != nullptr && uu__compare(expected, &uu__nil) != 0 &&
                uu__compare(expected, &uuid) != 0)
                return fail(err, QOB_ERR_UUID_SKEWED);
            have_uuid = true;
        }
    }
    if (!have_name) return fail(err, QOB_ERR_NAME_MISSING);
    if (!have_uuid) return fail(err, QOB_ERR_UUID_MISSING);
    // These two tests keep names and uuids unique within the cache, which the find functions rely
    // on when they return the first match.
    if (qob__local_find_name(type, name.c_str()) != nullptr) return fail(err, QOB_ERR_NAME_IN_USE);
    if (qob__local_find_uuid(type, &uuid) != nullptr) return fail(err, QOB_ERR_UUID_IN_USE);
    qob_object *o = nullptr;
    if (!qob__make_shell(type, name.c_str(), &o, err)) return 0;
    // From here on each early return frees the half-built object, until release hands it to the
    // cache.
    std::unique_ptr<qob_object, void (*)(qob_object *)> object(o, qob__free);
    // One call with a null line comes before the real ones. Its result is ignored; failure shows
    // in *err alone.
    if (r->callbacks.parse_line != nullptr) r->callbacks.parse_line(o, nullptr, err);
    if (*err != 0) return 0;
    o->uuid = uuid;
    std::rewind(f.get());
    for (const char *line; (line = reader.next(f.get())) != nullptr;) {
        // Name and uuid were dealt with in the first pass. Blank lines are dropped and so do not
        // come back when the file is rewritten.
        if (!first_words(line, tag, nullptr) || tag == "name:" || tag == "uuid:") continue;
        int consumed = 0;
        if (r->callbacks.parse_line != nullptr) {
            consumed = r->callbacks.parse_line(o, line, err);
            if (*err != 0) return 0;
        }
        // Lines that the type does not consume are kept verbatim, so object_text writes them back
        // and unknown tags survive an update.
        if (!consumed && !tx__add_to_text_list(&o->kept, line, 0, err)) return 0;
    }
    object.release();
    o->next = *r->cache;
    *r->cache = o;
    return 1;
}

int qob__local_load_cache(int type, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    // Without the flush, objects still cached from an earlier load would make their own files fail
    // as name in use.
    qob__local_flush(type);
    kd::qob::State *s = kd::qob::state();
    LoadCall call{r, s->upgrade};
    // Reflects the directory enumeration alone; single files that could not be read do not set it.
    // qob__local_enum and qob__local_loaded refuse to work while it is set.
    r->load_failed = !qor__local_enum_dir(type, load_entry, &call, err);
    return r->load_failed ? 0 : 1;
}

int qob__local_loaded(int type, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(type, err);
    if (r == nullptr) return 0;
    return r->load_failed ? fail(err, QOB_ERR_NOT_LOADED) : 1;
}

// With param 0 the result is each kept line in full; otherwise it is the values of the lines with
// that parameter's tag. No match still succeeds, with a null list. On success the list is the
// caller's to free.
int qob__local_fetch_supp(const qob_object *object, int param, tx_text_list **values, int *err)
{
    *err = 0;
    *values = nullptr;
    kd::qob::Registration *r = kd::qob::local_registration(object->type, err);
    if (r == nullptr) return 0;
    std::string tag = param != 0 ? std::string(cvcf__param_to_tag(param)) + ":" : "";
    if (r->callbacks.fetch_supp != nullptr && !r->callbacks.fetch_supp(object, tag.c_str(), err))
        return 0;
    const tx_text_list *kept = object->kept;
    for (int i = 0; kept != nullptr && i < kept->count; i++) {
        const char *line = kept->entries[i];
        const char *value = line;
        if (param != 0) {
            size_t n = tag.size();
            // A cheap test that also ensures the tag sits at the very start of the line, so that
            // line + n below is the text after it. The first word must then equal the tag as well.
            if (std::strncmp(line, tag.c_str(), n) != 0) continue;
            std::string first;
            if (!first_words(line, first, nullptr) || first != tag) continue;
            // For the tag "port:", the line "port:   9000" gives the value "9000".
            value = line + n;
            while (*value == ' ' || *value == '\t')
                value++;
        }
        if (!tx__add_to_text_list(values, value, 0, err)) {
            tx__free_text_list(values);
            return 0;
        }
    }
    return 1;
}

// Builds a complete new list: the kept lines with other tags in their old order, then the given
// values. Null values thus remove the tag's lines, and param 0 replaces all kept lines.
int qob__local_set_supp(qob_object *object, int param, const tx_text_list *values, int *err)
{
    *err = 0;
    kd::qob::Registration *r = kd::qob::local_registration(object->type, err);
    if (r == nullptr) return 0;
    std::string tag = param != 0 ? std::string(cvcf__param_to_tag(param)) + ":" : "";
    tx_text_list *kept = nullptr;
    for (int i = 0; param != 0 && object->kept != nullptr && i < object->kept->count; i++) {
        std::string first;
        const char *line = object->kept->entries[i];
        if (first_words(line, first, nullptr) && first == tag) continue;
        if (!tx__add_to_text_list(&kept, line, 0, err)) {
            tx__free_text_list(&kept);
            return 0;
        }
    }
    for (int i = 0; values != nullptr && i < values->count; i++) {
        std::string line = values->entries[i];
        if (param != 0) {
            char head[kTagColumn + QOB_TEXT_NAME_SIZE];
            // The tag is padded to 16 characters. The space added to it keeps tag and value apart
            // even when the tag alone fills the column.
            std::snprintf(head, sizeof head, "%-*s", kTagColumn, (tag + " ").c_str());
            line = head + line;
        }
        if (!tx__add_to_text_list(&kept, line.c_str(), 0, err)) {
            tx__free_text_list(&kept);
            return 0;
        }
    }
    // The object keeps its old lines unless the new file is written.
    std::swap(object->kept, kept);
    if (!qob__local_update(object->type, object, nullptr, err)) {
        // Swapping back restores the old lines, and the local list then holds the rejected ones to
        // be freed.
        std::swap(object->kept, kept);
        tx__free_text_list(&kept);
        return 0;
    }
    // After the swap this frees the lines that were replaced.
    tx__free_text_list(&kept);
    return 1;
}
