// The index filter of incremental backups: a directory entered ('+') and
// left ('-', '^') with nothing written below it is taken out of the index
// again. Records are held while such a level is open and go to the sink
// as soon as none is.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdndmpd/engine/internal/qtar_index_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"

namespace
{

struct Level {
    size_t cut;        // where the level's '+' (or the 's' before it) starts in the text
    size_t after_plus; // where the records below it start
    bool keep = false; // the directory itself changed: never taken out
};

struct Filter {
    bool on = false;
    bool flat = false;
    int name_type = QTAR_NAMETYPE_DOMAIN;
    int base = 0;  // components of the last 'i' path: its levels are never taken out
    int depth = 0; // levels open
    std::string text;
    std::vector<Level> open;               // the levels at or below the base still open
    size_t last_start = std::string::npos; // start of the last record in the text
    char last_type = 0;
};

Filter &filter()
{
    static Filter f;
    return f;
}

// Records that keep their place even when their directory drops out.
bool survives(char type)
{
    return std::strchr("@XYgpu", type) != nullptr && type != 0;
}

int components(const std::string &path, int name_type)
{
    int n = 0;
    bool in = false;
    for (char c : path) {
        bool sep = c == '/' || (name_type == QTAR_NAMETYPE_NT && c == '\\');
        if (sep)
            in = false;
        else if (!in) {
            in = true;
            n++;
        }
    }
    return n;
}

// Everything before the first open level is complete.
void flush_complete()
{
    Filter &f = filter();
    size_t upto = f.open.empty() ? f.text.size() : f.open.front().cut;
    // A held 's' or 'E' at the end stays with what follows it.
    if (f.open.empty() && f.last_start != std::string::npos && f.depth >= f.base &&
        (f.last_type == 's' || f.last_type == 'E'))
        upto = f.last_start;
    if (upto == 0) return;
    if (f.text[upto - 1] != '\n') {
        cverror("(fud/fpl) consistency check error -- no nl, rather, '%c'\n", f.text[upto - 1]);
        return;
    }
    kd::qtar::index_to_sink(f.text.substr(0, upto));
    f.text.erase(0, upto);
    for (Level &l : f.open) {
        l.cut -= upto;
        l.after_plus -= upto;
    }
    f.last_start = f.last_start != std::string::npos && f.last_start >= upto ? f.last_start - upto
                                                                             : std::string::npos;
}

// Whether nothing but surviving records follows from.
bool only_survivors(const std::string &text, size_t from)
{
    bool at_start = true;
    for (size_t i = from; i < text.size(); i++) {
        if (at_start && !survives(text[i])) return false;
        at_start = text[i] == '\n';
    }
    return true;
}

std::string survivors(const std::string &text, size_t from)
{
    std::string out;
    size_t i = from;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos) {
            cverror("(fud) internal error - unterminated cached index data \"%s\"\n",
                    text.substr(i).c_str());
            break;
        }
        if (survives(text[i])) out += text.substr(i, nl + 1 - i);
        i = nl + 1;
    }
    return out;
}

void append(const std::string &record)
{
    Filter &f = filter();
    f.last_start = f.text.size();
    f.last_type = record[0];
    f.text += record;
}

} // namespace

namespace kd::qtar
{

void filter_reset()
{
    filter() = Filter{};
}

bool filter_on()
{
    return filter().on;
}

void filter_enable()
{
    filter().on = true;
}

void filter_disable()
{
    Filter &f = filter();
    if (!f.on) return;
    flush_complete();
    const std::string keep = survivors(f.text, 0);
    const int name_type = f.name_type;
    f = Filter{};
    f.name_type = name_type;
    if (!keep.empty()) index_to_sink(keep);
}

void filter_keep_level()
{
    Filter &f = filter();
    // Only the levels at or below the base are open; the last of them is
    // the one just entered when it is one of them.
    if (f.on && !f.flat && !f.open.empty() && f.depth - 1 >= f.base) f.open.back().keep = true;
}

void filter_record(const std::string &record)
{
    Filter &f = filter();
    if (record.empty() || record.back() != '\n') {
        cverror("(fud) internal error - unterminated index data \"%s\"\n", record.c_str());
        return;
    }
    const char type = record[0];
    if (type == 'N') f.name_type = std::atoi(record.c_str() + 1);
    if (type == 'F' && record.size() > 1 && record[1] == '0') f.flat = true;
    if (f.flat) {
        index_to_sink(record);
        return;
    }
    if (type == 'i') {
        f.base = components(record.substr(1, record.size() - 2), f.name_type);
        f.depth = 0;
    }
    if (type == '+' || type == '=') {
        size_t cut = f.text.size();
        // The directory's 's' record belongs to the level it opens.
        if (f.last_type == 's' && f.last_start != std::string::npos) cut = f.last_start;
        append(record);
        if (f.depth >= f.base) f.open.push_back(Level{cut, f.text.size()});
        f.depth++;
        f.last_type = type;
        if (f.open.empty()) flush_complete();
        return;
    }
    if (type == '-' || type == '^') {
        if (f.depth > 0) f.depth--;
        if (!f.open.empty() && f.depth >= f.base) {
            const Level l = f.open.back();
            f.open.pop_back();
            if (!l.keep && only_survivors(f.text, l.after_plus)) {
                // Nothing new below the directory: it drops out, and what
                // must survive stays where the directory was.
                const std::string keep = survivors(f.text, l.after_plus);
                f.text.erase(l.cut);
                f.text += keep;
                f.last_start = std::string::npos;
                f.last_type = 0;
                if (f.open.empty()) flush_complete();
                return;
            }
        }
        append(record);
        if (f.open.empty()) flush_complete();
        return;
    }
    append(record);
    // A directory's 's' (or 'E') counts one level deeper: it waits for the
    // record after it, which may open that directory.
    if ((type == 's' || type == 'E') && f.depth >= f.base) return;
    if (f.open.empty()) flush_complete();
}

} // namespace kd::qtar

extern "C" void qtar__set_index_filter(int level)
{
    const qtar_engine_settings *s = qtar__engine_settings();
    if (level >= 1) {
        if (s->no_index_filter) return;
        if (s->debug) cvdebugnt("    SIFI: enable index filtering (alevel %d)\n", level);
        kd::qtar::filter_enable();
    } else if (level == 0) {
        if (s->debug) cvdebugnt("    SIFI: disable index filtering\n");
        kd::qtar::filter_disable();
    } else if (s->debug) {
        cvdebugnt("    SIFI: don't change index filtering state (it's %s)\n",
                  kd::qtar::filter_on() ? "on" : "off");
    }
}
