/* The index database manager's module: init and term, the module variables,
 * the trace, the heap calls of every part, and the small settings. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/catalog/database_ids.h"
#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/memory/module_context.h"
#include "platform/processes/program_manager.h"
#include "platform/text/bounded_strings.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"

// Diagnostics, allocation and settings for the index engine all pass through here. The plain
// variables belong to the whole process, while the trace callback, new-file block size, record
// counters and allocation hook sit in a per-thread State reached through state(). qix__init must
// run on a thread before that State is used; functions that find none skip their work or return a
// default. Record code takes memory through alloc, resize and release, so one hook can make an
// allocation fail.
int qix__check_dir_flags = 2;
int qix__check_stat_flags = 2;
int qix__finetune_verbose = 1;
unsigned char qix__avoid_lamap_check = 0;
unsigned char qix__do_timing = 0;
unsigned char qix__abort_fdd = 0;
unsigned char qix__upd_op = QIX_UPD_NONE;
int qix__upd_time = 0;
int qix__se_calls = 0;
int qix__se_given = 0;
int qix__se_earlier = 0;
int qix__se_found = 0;
int qix__se_eod = 0;
int qix__se_from_bod = 0;
int qix__se_nrcomp_bod = 0;
int qix__se_nrcomp_part = 0;

namespace
{

// The zero row ends the table; er__register is given no row count.
const er_table_row qix_error_table[] = {QIX_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QixModule = kd::Module<kd::qix::State, TLS_CONSUMER_QIX, QIX_VERSION>;

constexpr int kTraceSize = 512;
constexpr int kStandardOutput = 4; /* the terminal level of standard output */
// Leaves room for a full 511-character message, the separator and the code's text.
constexpr int kTraceJoinedSize = 1024;

/* A non-zero decimal value of the variable replaces the setting. */
void read_flag_variable(const char *name, int *setting)
{
    const char *value = nullptr;
    int err = 0;
    if (!pr__get_env(name, &value, &err) || value == nullptr) return;
    // atoi gives 0 for text without a leading number, so "0" and "abc" both keep the setting: a
    // check can be changed this way but not switched off.
    int n = std::atoi(value);
    if (n != 0) *setting = n;
}

const char *code_text(int code)
{
    // The plain lookup comes first; er__get_error is asked only for codes it has no text for.
    const char *row = er__text_from_code(code);
    return row != nullptr ? row : er__get_error(code);
}

// The position is the database version: 0 gives "pre 2.2.2", 8 gives "2.4 of 1998/09/22".
// Inserting a row anywhere but at the end would shift the later versions.
const char *const kVersionTexts[] = {
    "pre 2.2.2",           "2.2.2 of 1997/04/09",   "2.2.3 of 1997/04/17",
    "2.2.4 of 1997/05/28", "2.2.5 of 1997/07/14",   "2.2.6 of 1997/08/09",
    "2.2.7 of 1997/09/18", "2.2.8 of 1997/09/30",   "2.4 of 1998/09/22",
    "2.5.6 of 1999/10/19", "2.6 of 1999/12/02",     "2.6.3 of 2000/03/17",
    "2.6.4 of 2000/03/24", "2.6.5 of 2000/04/26",   "2.6.6 of 2000/05/26",
    "2.6.7 of 2000/06/06", "2.6.8 of 2000/06/22",   "2.7.1 of 2000/11/17",
    "2.7.6 of 2001/08/01", "3.1.3.2 of 2004/05/05", "10.3.0.0 of 2008/07/25",
};

} // namespace

kd::qix::State *kd::qix::state()
{
    return QixModule::state();
}

int qix__init(void)
{
    int version = QixModule::init([](kd::qix::State &) {
        mm__init();
        er__init();
        pr__init();
        tx__init();
        ti__init();
        fs__init();
        tmr__init();
        uu__init();
        tio__init();
        er__register("DV.qix", "KD index db mgr", qix_error_table);
        cvcf__init();
        cvu__init();
        qdbs__init();
        cvd__init();
        qor__init();
        // These reads use pr__get_env, so they stay after pr__init.
        read_flag_variable("CVQIXCHECKDIR", &qix__check_dir_flags);
        read_flag_variable("CVQIXCHECKSTAT", &qix__check_stat_flags);
    });
    // The outcome in err is not examined; the version is returned either way.
    int err = 0;
    fs__check_huge_files(&err);
    if (auto *s = kd::qix::state()) {
        s->imrec_count = 0;
        s->imrec_highest = 0;
    }
    return version;
}

void qix__term(void)
{
    QixModule::term([](kd::qix::State &) {
        tio__term();
        uu__term();
        tmr__term();
        fs__term();
        ti__term();
        tx__term();
        pr__term();
        er__term();
        mm__term();
        cvu__term();
        cvcf__term();
        qdbs__term();
        cvd__term();
        qor__term();
    });
}

void qix__set_wt_callback(int threshold, void *arg, qix__wt_callback callback)
{
    auto *s = kd::qix::state();
    if (s == nullptr) return;
    // arg is kept as a bare pointer and must stay valid while the callback is set. With threshold
    // 5, a level 4 message is dropped and level 5 passes.
    s->wt_threshold = threshold;
    s->wt_arg = arg;
    s->wt_callback = callback;
}

void qix__wt(int level, int err, const char *format, ...)
{
    auto *s = kd::qix::state();
    // Muted messages leave before any formatting is done.
    if (s == nullptr || s->wt_callback == nullptr || level < s->wt_threshold) return;
    char text[kTraceSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    size_t n = std::strlen(text);
    char *newline = std::strchr(text, '\n');
    // Needs one spare byte for the newline: "abc" has n 3, so the newline goes to index 3 and the
    // terminator to index 4.
    if (n < kTraceSize - 1 && newline == nullptr) {
        text[n++] = '\n';
        text[n] = '\0';
        newline = text + n - 1;
    }
    if (err == 0) {
        s->wt_callback(level, s->wt_arg, text);
        return;
    }
    const char *why = code_text(err);
    char joined[kTraceJoinedSize];
    if (newline == nullptr) {
        /* A full buffer without a line end: the text goes at its end. */
        snprintf(joined, sizeof joined, "%s%s%s", text, text[0] != '\0' ? " - " : "", why);
    } else {
        // The code's text goes before the first newline and later lines follow unchanged:
        // "open\nmore\n" becomes "open - out of memory\nmore\n". A message that begins with a
        // newline gets no dash.
        int first = static_cast<int>(newline - text);
        snprintf(joined, sizeof joined, "%.*s%s%s%s", first, text, first > 0 ? " - " : "", why,
                 newline);
    }
    s->wt_callback(level, s->wt_arg, joined);
}

int qix__set_new_blocksize(int size, int *err)
{
    *err = 0;
    auto *s = kd::qix::state();
    // Block size 16 is refused here, although existing files may have it.
    if (size != 0 && size != 32 && size != 64 && size != 128 && size != 256 && size != 512) {
        *err = QIX_ERR_BLOCK_SIZE;
        return 0;
    }
    if (s != nullptr) s->new_block_size = size;
    return 1;
}

int qix__get_new_blocksize(void)
{
    auto *s = kd::qix::state();
    return s != nullptr ? s->new_block_size : 0;
}

char *qix__vs_to_text(int version, char *buffer)
{
    // Taken from the array, so an added text widens the range by itself. Outside it, -1 gives
    // "unknown (-1)".
    constexpr int known = static_cast<int>(sizeof kVersionTexts / sizeof kVersionTexts[0]);
    if (version >= 0 && version < known)
        sncopystr(buffer, kVersionTexts[version], QIX_VS_TEXT_SIZE);
    else
        snprintf(buffer, QIX_VS_TEXT_SIZE, "unknown (%d)", version);
    return buffer;
}

namespace kd::qix
{

namespace
{

bool refused(const char *tag)
{
    // Without a State or a hook nothing is refused.
    auto *s = state();
    return s != nullptr && s->alloc_fault != nullptr && s->alloc_fault(tag);
}

} // namespace

void *alloc(const char *tag, size_t size)
{
    // mm__malloc takes an int; a larger size would change value in the cast.
    if (size > 0x7fffffff || refused(tag)) return nullptr;
    return mm__malloc(tag, static_cast<int>(size));
}

void *alloc_zeroed(const char *tag, size_t size)
{
    void *p = alloc(tag, size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

void *resize(const char *tag, void *block, size_t size)
{
    // A refusal comes before mm__realloc, so the old block is untouched and still the caller's to
    // release.
    if (size > 0x7fffffff || refused(tag)) return nullptr;
    return mm__realloc(tag, block, static_cast<int>(size));
}

void release(const char *tag, void *block)
{
    if (block != nullptr) mm__free(tag, block);
}

void count_made()
{
    auto *s = state();
    if (s == nullptr) return;
    // The highest count only rises: from 4 and 4 a new record gives 5 and 5, and count_freed then
    // leaves 4 and 5.
    if (++s->imrec_count > s->imrec_highest) s->imrec_highest = s->imrec_count;
}

void count_freed()
{
    auto *s = state();
    if (s != nullptr) s->imrec_count--;
}

void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    tio__vprintf(kStandardOutput, format, args);
    va_end(args);
}

} // namespace kd::qix
