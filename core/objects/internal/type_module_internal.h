// What the type modules of the object store share: the counted set-up and
// tear-down of a type's registration (and its four exported operations, via
// TypeRegistration), the common callback table, the check and default of an
// object name, the uuid of a named object, and the frame of a selection's
// compilation and matching.
#ifndef KD_CORE_TYPE_MODULE_INTERNAL_H
#define KD_CORE_TYPE_MODULE_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/objects/object_store.h instead"
#endif

#include "core/objects/object_store.h"
#include "platform/text/text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace kd::qob
{

// 1 to QOB_NAME_MAX characters, the first a letter or digit, the others
// letters, digits, '-', '_' or '.'.
inline bool valid_object_name(const char *name)
{
    size_t n = std::strlen(name);
    if (n < 1 || n > QOB_NAME_MAX || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(c < 0x80 && (std::isalnum(c) || c == '-' || c == '_' || c == '.'))) return false;
    }
    return true;
}

// The name callback of a type whose objects may be created unnamed: a given
// *name is checked (invalid_code when not valid); a missing one becomes the
// first of default_name, default_name-1 ... default_name-999 that no cached
// object of type has, allocated under tag with *allocated set
// (invalid_code when all are taken, QOB_ERR_NO_MEMORY).
inline int name_or_default(int type, const char *default_name, const char *tag, int invalid_code,
                           char **name, int *allocated, int *err)
{
    constexpr int kMaxDefaultNumber = 999;
    *err = 0;
    *allocated = 0;
    if (*name != nullptr) return valid_object_name(*name) ? 1 : (*err = invalid_code, 0);
    char candidate[32];
    std::snprintf(candidate, sizeof candidate, "%s", default_name);
    for (int n = 1; qob__local_find_name(type, candidate) != nullptr; n++) {
        if (n > kMaxDefaultNumber) return *err = invalid_code, 0;
        std::snprintf(candidate, sizeof candidate, "%s-%d", default_name, n);
    }
    *name = tx__malloc_and_copy(tag, candidate);
    if (*name == nullptr) return *err = QOB_ERR_NO_MEMORY, 0;
    *allocated = 1;
    return 1;
}

// What checked_name_or_default refuses besides what name_or_default does.
enum NameRules : unsigned {
    // "all" stands for every object of the type in the tools' selections.
    kRefuseAll = 1,
    // A name longer than QOB_NAME_MAX is told as QOB_ERR_NAME_TOO_LONG
    // rather than as the type's invalid name.
    kTellTooLong = 2,
};

// name_or_default after the checks of rules (NameRules bits).
inline int checked_name_or_default(int type, const char *default_name, const char *tag,
                                   int invalid_code, unsigned rules, char **name, int *allocated,
                                   int *err)
{
    *allocated = 0;
    if (*name != nullptr) {
        if ((rules & kRefuseAll) != 0 && strcasecmp(*name, "all") == 0)
            return *err = invalid_code, 0;
        if ((rules & kTellTooLong) != 0 && std::strlen(*name) > QOB_NAME_MAX)
            return *err = QOB_ERR_NAME_TOO_LONG, 0;
    }
    return name_or_default(type, default_name, tag, invalid_code, name, allocated, err);
}

// The uuid of the object of type named name into *uuid; 0, or the code of
// the fetch's failure.
inline int uuid_by_name(int type, const char *name, uu_uuid *uuid)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(type, name, &o, &err)) return err;
    *uuid = o->uuid;
    qob__free(o);
    return 0;
}

// The frame of a type's compile-selection callback: the selection split
// into words for parse (int parse(const tx_text_list *words, Selection &),
// words may be null, returning 0 or the refusal's code), the words freed,
// and the filled Selection copied into state once parse took them all.
template <typename Selection, typename Parse>
int compile_selection_words(const char *selection, void *state, Parse parse, int *err)
{
    *err = 0;
    Selection sel{};
    tx_text_list *words = nullptr;
    if (!tx__string_to_text_list(selection, &words, err)) return 0;
    int code = parse(words, sel);
    tx__free_text_list(&words);
    if (code != 0) return *err = code, 0;
    std::memcpy(state, &sel, sizeof sel);
    return 1;
}

// The type's record of an object of the store: a module keeps one as
// constexpr RecordOf<its record> name{}; and calls name(object).
template <typename Record> struct RecordOf {
    Record *operator()(qob_object *o) const { return reinterpret_cast<Record *>(o); }
    const Record *operator()(const qob_object *o) const
    {
        return reinterpret_cast<const Record *>(o);
    }
};

// The start of a type's match-selection callback: *err and *code cleared
// and the compiled selection copied out of state.
template <typename Selection> Selection selection_state(const void *state, int *code, int *err)
{
    *err = 0;
    *code = 0;
    Selection sel;
    std::memcpy(&sel, state, sizeof sel);
    return sel;
}

// The callback table of a type whose update is its copy and which has no
// step before supplementary lines are fetched nor before a delete.
constexpr qob_callbacks
type_callbacks(decltype(qob_callbacks::name) name, decltype(qob_callbacks::copy) copy,
               decltype(qob_callbacks::parse_line) parse_line,
               decltype(qob_callbacks::write_lines) write_lines, decltype(qob_callbacks::pack) pack,
               decltype(qob_callbacks::unpack) unpack,
               decltype(qob_callbacks::compile_selection) compile_selection,
               decltype(qob_callbacks::match_selection) match_selection,
               decltype(qob_callbacks::free) free, decltype(qob_callbacks::packed_size) packed_size)
{
    return qob_callbacks{
        .name = name,
        .copy = copy,
        .parse_line = parse_line,
        .write_lines = write_lines,
        .update = copy,
        .pack = pack,
        .unpack = unpack,
        .compile_selection = compile_selection,
        .match_selection = match_selection,
        .free = free,
        .fetch_supp = nullptr,
        .del = nullptr,
        .packed_size = packed_size,
    };
}

// A type module's registrations: nested local and remote set-ups and the
// cache head of the local one.
struct TypeSetups {
    int local = 0;
    int remote = 0;
    qob_object *cache = nullptr;
};

// The callbacks of a remote set-up: the packed form and the free only.
inline qob_callbacks wire_callbacks(const qob_callbacks &full)
{
    qob_callbacks cb{};
    cb.pack = full.pack;
    cb.unpack = full.unpack;
    cb.free = full.free;
    cb.packed_size = full.packed_size;
    return cb;
}

// The first of nested set-ups registers the type: locally with its cache
// and the object store's own init, or remotely with the wire callbacks of
// full. s is null before the module's init: QOB_ERR_NOT_REGISTERED.
inline int setup_type(int type, int record_size, int format_version, TypeSetups *s, bool local,
                      const qob_callbacks &full, int *err)
{
    *err = 0;
    if (s == nullptr) return *err = QOB_ERR_NOT_REGISTERED, 0;
    int &count = local ? s->local : s->remote;
    if (count++ > 0) return 1;
    if (local) qob__init();
    qob_callbacks cb = local ? full : wire_callbacks(full);
    if (qob__register(type, record_size, format_version, local ? &s->cache : nullptr, &cb, err))
        return 1;
    count--;
    if (local) qob__term();
    return 0;
}

// The last of the nested tear-downs unregisters the type; a local one first
// flushes the cache, which the registration knows how to free. Returns 1.
inline int teardown_type(int type, TypeSetups *s, bool local, int *err)
{
    *err = 0;
    if (s == nullptr) return 1;
    int &count = local ? s->local : s->remote;
    if (count <= 0 || --count > 0) return 1;
    if (local) qob__local_flush(type);
    qob__unregister(type, err);
    if (local) qob__term();
    *err = 0;
    return 1;
}

// Ends every set-up still in force, at the module's last term.
inline void end_setups(int type, TypeSetups &s)
{
    int err = 0;
    while (s.local > 0)
        teardown_type(type, &s, true, &err);
    while (s.remote > 0)
        teardown_type(type, &s, false, &err);
}

// A type module's four set-up operations and its last-term unwinding, bound
// once to the module's kd::Module (whose state is a TypeSetups), record,
// type, format version and full callback table, so that every type
// registers, nests and unwinds alike. The module's exported
// <prefix>__local_setup ... <prefix>__rpc_teardown forward to these.
template <typename Module, typename Record, int Type, int FormatVersion,
          const qob_callbacks &Callbacks>
struct TypeRegistration {
    static int local_setup(int *err)
    {
        return setup_type(Type, static_cast<int>(sizeof(Record)), FormatVersion, Module::state(),
                          true, Callbacks, err);
    }
    static int local_teardown(int *err) { return teardown_type(Type, Module::state(), true, err); }
    static int rpc_setup(int *err)
    {
        return setup_type(Type, static_cast<int>(sizeof(Record)), FormatVersion, Module::state(),
                          false, Callbacks, err);
    }
    static int rpc_teardown(int *err) { return teardown_type(Type, Module::state(), false, err); }
    static void end(TypeSetups &s) { end_setups(Type, s); }
};

} // namespace kd::qob

#endif
