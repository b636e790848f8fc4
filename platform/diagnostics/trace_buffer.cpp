// Trace ring of the last 100 messages of a thread.
#include "platform/diagnostics/trace_buffer.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

constexpr int kSlots = 101; // one slot stays free, so the ring holds 100
// Limits the formatted message only; the indent is added afterwards and does not shorten it.
constexpr int kMaxText = 1023;

const char kRingTag[] = "FSPtrc/trace buffer";
const char kEntryTag[] = "FSPtrc/trace buffer entry";

const er_table_row kErrorTable[] = {TRC_ERRORS(ER_TABLE_ROW){0, nullptr}};

// An entry owns its text, which is freed with kEntryTag when the entry is dropped or the ring is
// given back.
struct Entry {
    int event;
    time_t when;
    char *text; // null in a slot not in use
};

// Gives back the ring with the texts its slots still hold.
struct RingFree {
    void operator()(Entry *ring) const
    {
        for (int i = 0; i < kSlots; ++i)
            if (ring[i].text) mm__free(kEntryTag, ring[i].text);
        mm__free(kRingTag, ring);
    }
};

// level counts the TRC_ON calls not yet undone, and recording needs it above 0; indent is the
// separate nesting depth. The messages lie from oldest up to but not including next, wrapping at
// kSlots, and the ring is empty when the two are equal.
struct State {
    int indent = 0;
    int level = 0;
    std::unique_ptr<Entry[], RingFree> ring;
    int oldest = 0;
    int next = 0;
    int event = 0;
};

using TrcModule = kd::Module<State, TLS_CONSUMER_TRC, TRC_VERSION>;

State *state()
{
    return TrcModule::state();
}

// The ring must exist and not be empty, or oldest would move past next.
void drop_oldest(State *st)
{
    Entry &e = st->ring[st->oldest];
    if (e.text) mm__free(kEntryTag, e.text);
    e.text = nullptr;
    st->oldest = (st->oldest + 1) % kSlots;
}

int add(State *st, const char *text)
{
    // The ring is allocated with the first message, so a thread that never traces pays nothing for
    // it.
    if (!st->ring) {
        st->ring.reset(
            static_cast<Entry *>(mm__calloc(kRingTag, kSlots, static_cast<int>(sizeof(Entry)))));
        if (!st->ring) return 0;
        st->oldest = st->next = 0;
    }
    // Copied before anything is dropped, so a failed allocation loses no older message and uses up
    // no event number.
    char *copy = tx__malloc_and_copy(kEntryTag, text);
    if (!copy) return 0;
    // With next at 100 and oldest at 0, (100 + 1) % 101 is 0, so the ring is full. Slot 0 is
    // dropped, the text goes into slot 100 and next wraps to 0.
    if ((st->next + 1) % kSlots == st->oldest) drop_oldest(st);
    Entry &e = st->ring[st->next];
    e.event = ++st->event;
    e.when = time(nullptr);
    e.text = copy;
    st->next = (st->next + 1) % kSlots;
    return 1;
}

int vrecord(State *st, const char *format, va_list ap)
{
    char text[kMaxText + 1];
    vsnprintf(text, sizeof(text), format, ap);
    // Four blanks for each level of indent.
    std::string line(static_cast<size_t>(st->indent) * 4, ' ');
    line += text;
    return add(st, line.c_str());
}

int record(State *st, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int ok = vrecord(st, format, ap);
    va_end(ap);
    return ok;
}

} // namespace

int trc__init(void)
{
    return TrcModule::init([](State &) {
        ti__init();
        mm__init();
        er__init();
        er__register("ZID.trc", "ZID trace manager", kErrorTable);
    });
}

void trc__term(void)
{
    TrcModule::term([](State &st) {
        st.ring.reset(); // while the memory module still runs
        er__term();
        mm__term();
        ti__term();
    });
}

int trc__set(int on)
{
    State *st = state();
    // Any other value is rejected before the level is touched.
    if (on != TRC_OFF && on != TRC_ON) return 0;
    if (!st) return 0;
    if (on == TRC_ON)
        ++st->level;
    else if (st->level > 0)
        --st->level;
    return 1;
}

int trc__record(const char *format, ...)
{
    State *st = state();
    // A message dropped because tracing is off counts as success; 0 is left for a failure to store
    // one.
    if (!st || st->level <= 0 || !format) return 1;
    va_list ap;
    va_start(ap, format);
    int ok = vrecord(st, format, ap);
    va_end(ap);
    return ok;
}

int trc__inc_level(const char *name)
{
    State *st = state();
    if (!st) return 0;
    int ok = 1;
    if (st->level > 0) ok = record(st, "  + %s:", name ? name : "");
    // Raised after the "+" line, which therefore stands at the outer indent, and raised even when
    // tracing is off, so that calls to trc__dec_level still pair up.
    ++st->indent;
    return ok;
}

int trc__dec_level(void)
{
    State *st = state();
    if (!st) return 0;
    if (st->indent <= 0) return 1;
    --st->indent;
    return st->level > 0 ? record(st, "  -") : 1;
}

int trc__reset_event_no(void)
{
    State *st = state();
    // Messages already in the ring keep their numbers.
    if (st) st->event = 0;
    return 1;
}

int trc__flush(void)
{
    State *st = state();
    if (!st || !st->ring) return 1;
    // Frees the texts but keeps the ring for later messages; the event number and the indent carry
    // on.
    while (st->oldest != st->next)
        drop_oldest(st);
    return 1;
}

int trc__dump(trc__output routine, void *arg)
{
    State *st = state();
    if (!routine) return 0;
    if (!st || !st->ring || st->oldest == st->next) {
        routine(arg, "trace log is empty\n");
        return 1;
    }
    routine(arg, "event#  day.time      description\n");
    while (st->oldest != st->next) {
        const Entry &e = st->ring[st->oldest];
        struct tm tm;
        localtime_r(&e.when, &tm);
        // The first call only measures, since the indent has no fixed limit and neither has the
        // line. The string gets one byte more for the terminator that the second call writes.
        int n = snprintf(nullptr, 0, "%6d  %3d.%02d:%02d:%02d  %s\n", e.event, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, e.text);
        std::string line(static_cast<size_t>(n) + 1, '\0');
        snprintf(line.data(), line.size(), "%6d  %3d.%02d:%02d:%02d  %s\n", e.event, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, e.text);
        // The entry is dropped only after the routine returns. The line is valid just during the
        // call, so a routine that wants to keep it must copy it.
        routine(arg, line.c_str());
        drop_oldest(st);
    }
    return 1;
}
