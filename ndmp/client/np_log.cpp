// LOG posts: text messages to the terminal output or the handle's log
// lines, the log-message routines, and restore outcomes for LOG_FILE.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ndmp/client/internal/np_internal.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

// Handles the LOG posts of one connection. Free text goes to the trace, while a typed message is
// offered to the handle's log routines, filtered by log_mode, and then either collected into
// log_lines or written to the terminal output. A file's restore outcome is turned into a client
// code for the caller's log_file routine. The linked list of np_log_routine nodes hangs off the
// handle: np__add_log_message_callback grows it, np__log_message walks it, and free_log_state
// releases it with the collected lines. A null fragment in a node matches any message that is not
// empty.
struct np_log_routine {
    np_log_routine *next;
    char *fragment;
    np_log_message_fn routine;
};

namespace
{

const char kFragmentTag[] = "NDMPnp/log message fragment";
const char kRoutineTag[] = "NDMPnp/log message callback";

// A type with bit 0x40 set carries its output level in the remaining bits, so 0x43 gives level 3.
// Without that bit, 0 gives 3, 1 gives 1, 2 gives 7 and anything else gives 6.
int output_level(uint32_t type)
{
    if ((type & 0x40) != 0) return static_cast<int>(type & ~0x40u);
    switch (type) {
    case 0:
        return 3;
    case 1:
        return 1;
    case 2:
        return 7;
    default:
        return 6;
    }
}

// The verbose flag switches the filter off in the three modes named here. Other modes,
// NP_LOG_COLLECT among them, reach the default and drop nothing. The comparison is with the bare
// types 0 and 1, so a type carrying bit 0x40 passes NP_LOG_PROBLEMS.
bool dropped(int32_t mode, uint32_t type, bool verbose)
{
    switch (mode) {
    case NP_LOG_NO_DEBUG:
        return !verbose && type == 1;
    case NP_LOG_PROBLEMS:
        return !verbose && (type == 1 || type == 0);
    case NP_LOG_NONE:
        return !verbose;
    default:
        return false;
    }
}

std::string marker(uint32_t n)
{
    return "(" + std::to_string(n) + " older log lines dropped)";
}

// Appends line, keeping at most NP_LOG_LINES_MAX lines: past it the first
// line counts what was dropped and the oldest lines behind it go.
void collect(np_handle *h, const std::string &line)
{
    int err = 0;
    tx_text_list *l = h->log_lines;
    if (l != nullptr && l->count >= NP_LOG_LINES_MAX) {
        // The first time, the oldest line makes room for the count.
        if (h->log_lines_dropped == 0) h->log_lines_dropped = 1;
        // Index 0 belongs to the count, so the line taken out is index 1. The first overflow loses
        // two lines, the one the count overwrites and this one, so the marker starts at 2 and then
        // grows by one per message. One line out and one in keeps the list at NP_LOG_LINES_MAX.
        tx__delete_from_text_list(l, 1, &err);
        h->log_lines_dropped += 1;
        tx__replace_in_text_list(l, 0, marker(h->log_lines_dropped).c_str(), &err);
    }
    tx__add_to_text_list(&h->log_lines, line.c_str(), 0, &err);
}

// Translates by position: 0 stays 0, 2 becomes NP_ERR_RESTORE_NOT_FOUND, and 7 or more, which
// would run past the table, becomes NP_ERR_RESTORE_UNKNOWN.
uint32_t v4_recovery_code(uint32_t status)
{
    static const int kCodes[] = {0,
                                 NP_ERR_RESTORE_PERMISSION,
                                 NP_ERR_RESTORE_NOT_FOUND,
                                 NP_ERR_RESTORE_NO_DIR,
                                 NP_ERR_RESTORE_NO_MEMORY,
                                 NP_ERR_RESTORE_IO,
                                 NP_ERR_RESTORE_UNDEFINED};
    return status < 7 ? static_cast<uint32_t>(kCodes[status])
                      : static_cast<uint32_t>(NP_ERR_RESTORE_UNKNOWN);
}

} // namespace

namespace kd::np
{

void np__log_log(ndmp_connection *, void *body)
{
    const char *entry = static_cast<ndmp_log_log_request *>(body)->entry;
    ndmp__Log("%s", entry != nullptr ? entry : "");
}

void np__log_debug(ndmp_connection *, void *body)
{
    auto *b = static_cast<ndmp_log_debug_request *>(body);
    if (file_verbose())
        ndmp__Log("(np__log_debug) 0x%X: %s", b->level, b->message != nullptr ? b->message : "");
}

// Version 2 has a body layout of its own. The meaning of the error number changes separately, at
// version 4: from there v4_recovery_code translates it, below that np__ndmp_to_code does. The
// trace shows the raw number, before translation.
void np__log_file(ndmp_connection *c, void *body)
{
    bool trace = file_verbose();
    np_handle *h = handle_of(c);
    int version = ndmpGetVersion(c);
    const char *name;
    uint32_t error;
    if (version == 2) {
        auto *b = static_cast<ndmp_log_file_request_v2 *>(body);
        name = b->name;
        error = b->error;
    } else {
        auto *b = static_cast<ndmp_log_file_request_v3 *>(body);
        name = b->name;
        error = b->error;
    }
    if (name == nullptr) name = "";
    if (trace)
        ndmp__Log(version == 2 ? "(np__log_file_v2) %2d: %s\n" : "(np__log_file) %2d: %s\n",
                  static_cast<int>(error), name);
    // Without a log_file routine the outcome goes no further than the trace.
    if (h->routines.log_file == nullptr) return;
    int code = version >= 4 ? static_cast<int>(v4_recovery_code(error)) : np__ndmp_to_code(error);
    h->routines.log_file(h, name, code);
}

void np__log_message(ndmp_connection *c, void *body)
{
    bool verbose = file_verbose();
    np_handle *h = handle_of(c);
    uint32_t type, valid = 0, sequence = 0;
    const char *entry;
    // An associated message exists only in the version 4 body; for older bodies valid and sequence
    // stay 0.
    if (ndmpGetVersion(c) >= 4) {
        auto *b = static_cast<ndmp_log_message_post *>(body);
        type = b->log_type;
        entry = b->entry;
        valid = b->associated_message_valid;
        sequence = b->associated_message_sequence;
    } else {
        auto *b = static_cast<ndmp_log_message_request_v3 *>(body);
        type = b->log_type;
        entry = b->entry;
    }
    if (entry == nullptr) entry = "";
    int level = output_level(type);
    // Routines see every message, before the mode filters it.
    if (entry[0] != 0)
        for (np_log_routine *r = h->log_routines; r != nullptr; r = r->next)
            if (r->fragment == nullptr || std::strstr(entry, r->fragment) != nullptr)
                r->routine(h, level, entry);
    if (dropped(h->log_mode, type, verbose)) return;
    if (h->log_mode == NP_LOG_COLLECT) {
        // The header needs at most 30 characters: 8 for the level, 11 for a signed valid, 8 for
        // the sequence and 3 spaces, so 32 bytes hold it with its terminator. A sequence that is
        // not valid is written as zeros.
        char head[32];
        std::snprintf(head, sizeof head, "%02X %d %08X ", static_cast<unsigned>(level),
                      static_cast<int>(valid), valid != 0 ? sequence : 0u);
        std::string line = head;
        // The entry is cut so that header and text together stay within NP_LOG_LINE_MAX.
        line.append(entry, std::min(std::strlen(entry), NP_LOG_LINE_MAX - line.size()));
        collect(h, line);
        return;
    }
    if (valid != 0 && verbose)
        tio__printf(level, "[rel=%4d] %s", static_cast<int>(sequence), entry);
    else
        tio__write(level, entry);
}

// np__disconnect calls this before it frees the handle. The head moves on before its node is
// freed, so the list is well formed at each step and ends null.
void free_log_state(np_handle *h)
{
    tx__free_text_list(&h->log_lines);
    while (h->log_routines != nullptr) {
        np_log_routine *r = h->log_routines;
        h->log_routines = r->next;
        if (r->fragment != nullptr) mm__free(kFragmentTag, r->fragment);
        mm__free(kRoutineTag, r);
    }
}

} // namespace kd::np

extern "C" {

FSP_API void np__set_logmode(np_handle *h)
{
    h->log_mode = NP_LOG_ALL;
}

// The fragment is copied, so the caller may release its own string. A null or empty fragment is
// stored as null and matches everything. On failure the list is untouched, *err is
// NP_ERR_NO_MEMORY and 0 is returned.
FSP_API int np__add_log_message_callback(np_handle *h, const char *fragment,
                                         np_log_message_fn routine, int *err)
{
    *err = 0;
    auto *r = static_cast<np_log_routine *>(mm__malloc(kRoutineTag, sizeof(np_log_routine)));
    if (r == nullptr) {
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    r->fragment = nullptr;
    r->routine = routine;
    if (fragment != nullptr && fragment[0] != 0) {
        size_t n = std::strlen(fragment) + 1;
        r->fragment = static_cast<char *>(mm__malloc(kFragmentTag, static_cast<int>(n)));
        if (r->fragment == nullptr) {
            // The node is not linked yet, so without this free nothing would own it.
            mm__free(kRoutineTag, r);
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        std::memcpy(r->fragment, fragment, n);
    }
    // New entries go in front, so the routine added last is called first.
    r->next = h->log_routines;
    h->log_routines = r;
    return 1;
}

} // extern "C"
