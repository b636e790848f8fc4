// Event reporting: the rule tables, parsing rules and rule files, and
// carrying out the rules of an event.
#include "core/util/event_reporting.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/util/internal/event_reporting_internal.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

namespace
{

// Turns report rules into a linked list of items and, when an event occurs, writes the expanded
// messages of its items to files. qer__parse checks one rule and adds its items to the caller's
// list. qer__cache_report_rules uses the same parser to pick the rule lines out of a cached file,
// and qer__parse_list turns such lines into items. qer__act walks the list and expands each
// message through lookup, whose results live in the per-thread state, so qer__init has to come
// first. The holder of a list releases it with qer__free_list.
const er_table_row kErrors[] = {QER_ERRORS(ER_TABLE_ROW){0, nullptr}};

constexpr int kLevelEventName = 99;
// Variables are not expanded while parsing: a reference such as $oid stays in the stored message
// and gets its value when qer__act tokenizes that message with kExpandFlags.
constexpr unsigned short kParseFlags = TX_TOK_LINE_START | TX_TOK_QUOTES;
constexpr unsigned short kExpandFlags =
    TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_VARIABLES | TX_TOK_LOOKUP | TX_TOK_MODIFIERS;
// Holds one rule with all its joined continuation lines and the final null.
constexpr int kRuleLineMax = 1024;
// Takes effect only when the open creates the file, and the umask still narrows it; an existing
// file keeps its mode.
constexpr mode_t kReportFileMode = 0640;

// With prefix set, the argument may follow the token directly, as in ">log"; otherwise the whole
// word must equal token and the argument is the next word. The table order matters: ">" also
// begins ">>log", so if it were tried first that rule would become QER_MECH_WRITE with the
// argument ">log".
struct Mechanism {
    const char *token;
    bool prefix;
    int code;
};

// Matched exactly, in this order.
constexpr Mechanism kMechanisms[] = {
    {">>", true, QER_MECH_APPEND},    {">", true, QER_MECH_WRITE},
    {"mailto:", true, QER_MECH_MAIL}, {"mailto", false, QER_MECH_MAIL},
    {"mail", false, QER_MECH_MAIL},   {"syslog", false, QER_MECH_SYSLOG},
};

// Searched both ways: by name while parsing, by code when an event is carried out.
struct EventName {
    int code;
    const char *name;
};

constexpr EventName kEvents[] = {
    {QER_EV_BU_BECAME_READY, "scheduler.bu-became-ready"},
    {QER_EV_BU_DISPATCHED, "scheduler.bu-dispatched"},
    {QER_EV_BU_CANCELLED, "scheduler.bu-cancelled"},
    {QER_EV_BU_SUCCEEDED, "scheduler.bu-succeeded"},
    {QER_EV_BU_FAILED_RETRY, "scheduler.bu-failed-retry"},
    {QER_EV_BU_FAILED, "scheduler.bu-failed"},
    {QER_EV_BU_ABORTED, "scheduler.bu-aborted"},
    {QER_EV_BU_FINISHED, "scheduler.bu-finished"},
    {QER_EV_BU_BECAME_RETRYABLE, "scheduler.bu-became-retryable"},
    {QER_EV_BU_EXPIRED, "scheduler.bu-expired"},
    {QER_EV_DS_READ_FAILED, "scheduler.ds-read-failed"},
    {QER_EV_DS_PARSE_FAILED, "scheduler.ds-parse-failed"},
    {QER_EV_DS_WRITE_FAILED, "scheduler.ds-write-failed"},
    {QER_EV_DS_EXPANDED, "scheduler.ds-expanded"},
};

// An event may stand under several groups, so a wide word yields repeats: "*" gives 21 codes for
// 13 different events, and qer__parse drops the repeats. A group with no event name below it, such
// as "scheduler.input-request", is still a valid word; a rule naming only that word parses and
// adds no item.
struct EventWord {
    int level;
    const char *word;
};

// A row of level kLevelEventName is an event name; any other row is a group
// covering the rows after it up to the next row of a level not above its own.
constexpr EventWord kEventWords[] = {
    {0, "*"},
    {1, "*.*"},
    {20, "scheduler.*"},
    {30, "scheduler.bu-*"},
    {40, "scheduler.bu-prestart"},
    {99, "scheduler.bu-became-ready"},
    {99, "scheduler.ds-expanded"},
    {99, "scheduler.bu-became-retryable"},
    {99, "scheduler.ds-read-failed"},
    {99, "scheduler.ds-write-failed"},
    {99, "scheduler.ds-parse-failed"},
    {40, "scheduler.bu-start"},
    {99, "scheduler.bu-dispatched"},
    {40, "scheduler.bu-end"},
    {99, "scheduler.bu-succeeded"},
    {99, "scheduler.bu-failed-retry"},
    {99, "scheduler.bu-failed"},
    {99, "scheduler.bu-aborted"},
    {99, "scheduler.bu-cancelled"},
    {99, "scheduler.bu-finished"},
    {30, "scheduler.failure"},
    {40, "scheduler.hard-failure"},
    {99, "scheduler.ds-read-failed"},
    {99, "scheduler.ds-write-failed"},
    {99, "scheduler.ds-parse-failed"},
    {99, "scheduler.bu-aborted"},
    {99, "scheduler.bu-failed"},
    {99, "scheduler.bu-finished"},
    {40, "scheduler.soft-failure"},
    {99, "scheduler.bu-failed-retry"},
    {99, "scheduler.bu-cancelled"},
    {30, "scheduler.input-request"},
    {20, "merovel.*"},
    {30, "merovel.input-request"},
};

// A name missing from an event's row is undefined in its messages: $retrytime in a rule for
// scheduler.bu-succeeded comes out as "$retrytime-NOTDEFINED". In a default message, "${:50}" has
// no name and so gives 50 blanks, which indent the second line.
struct EventVariables {
    int event;
    const char *names;   // blank-separated
    const char *message; // the default message, quoted
};

constexpr EventVariables kVariables[] = {
    {QER_EV_BU_BECAME_READY, "oid level scheddate schedtime dsname family",
     "\"$time $oid:8 $dsname:-20 backup became ready\""},
    {QER_EV_BU_DISPATCHED, "oid level scheddate schedtime dsname devhost devpath",
     "\"$time $oid:8 $dsname:-20 backup dispatched to ${devhost}:$devpath\""},
    {QER_EV_BU_CANCELLED, "oid level scheddate schedtime starttime dsname",
     "\"$time $oid:8 $dsname:-20 backup cancelled\""},
    {QER_EV_BU_SUCCEEDED, "oid level scheddate schedtime starttime endtime dsname devhost devpath",
     "\"$time $oid:8 $dsname:-20 backup succeeded on ${devhost}:$devpath\""},
    {QER_EV_BU_FAILED_RETRY,
     "oid level scheddate schedtime dsname devhost devpath starttime endtime retrytime failcode "
     "failexitcode",
     "\"$time $oid:8 $dsname:-20 backup failed on ${devhost}:$devpath;\n"
     "${:50}next retry no earlier than $retrytime\""},
    {QER_EV_BU_FAILED,
     "oid level scheddate schedtime dsname devhost devpath starttime endtime failcode "
     "failexitcode",
     "\"$time $oid:8 $dsname:-20 backup failed on ${devhost}:$devpath; not retryable\""},
    {QER_EV_BU_ABORTED, "oid level scheddate schedtime starttime dsname devhost devpath endtime",
     "\"$time $oid:8 $dsname:-20 backup aborted\""},
    {QER_EV_BU_FINISHED, "oid level scheddate schedtime starttime endtime dsname devhost devpath",
     "\"$time $oid:8 $dsname:-20 backup finished with unknown state\""},
    {QER_EV_BU_BECAME_RETRYABLE, "oid level scheddate schedtime dsname",
     "\"$time $oid:8 $dsname:-20 backup became retryable\""},
    {QER_EV_DS_READ_FAILED, "oid dsname failcode",
     "\"$time $oid:8 $dsname:-20 failure reading dataset - $failcode:e\""},
    {QER_EV_DS_PARSE_FAILED, "oid dsname failcode",
     "\"$time $oid:8 $dsname:-20 failure parsing dataset - $failcode:e\""},
    {QER_EV_DS_WRITE_FAILED, "oid dsname failcode",
     "\"$time $oid:8 $dsname:-20 failure writing dataset - $failcode:e\""},
    {QER_EV_DS_EXPANDED, "oid dsname", "\"$time $oid:8 $dsname:-20 expanded dataset\""},
};

// Returns 0 so that a caller can report and leave in one statement. bad_token needs room for the
// token and its null; a null token is stored as an empty string.
int fail(int *err, int code, char *bad_token, const char *token)
{
    if (err != nullptr) *err = code;
    if (bad_token != nullptr) strcpy(bad_token, token != nullptr ? token : "");
    return 0;
}

int event_code(const char *name)
{
    for (const EventName &e : kEvents)
        if (strcmp(e.name, name) == 0) return e.code;
    // No event has code 0, so it can stand for an unknown name.
    return 0;
}

const char *event_name(int code)
{
    for (const EventName &e : kEvents)
        if (e.code == code) return e.name;
    return nullptr;
}

// The event codes a word names; false when the word is not in the table.
bool events_of_word(const std::string &word, std::vector<int> *codes)
{
    constexpr int rows = static_cast<int>(sizeof kEventWords / sizeof kEventWords[0]);
    for (int i = 0; i < rows; ++i) {
        if (word != kEventWords[i].word) continue;
        int level = kEventWords[i].level;
        // The name may occur again further down, but each of its rows gives the same code, so the
        // first one settles it.
        if (level == kLevelEventName) {
            codes->push_back(event_code(kEventWords[i].word));
            return true;
        }
        // "scheduler.bu-start" (level 40) takes scheduler.bu-dispatched and stops at the next row,
        // again level 40. "scheduler.failure" (level 30) passes over the two level 40 groups below
        // it and collects their eight event names.
        for (int j = i + 1; j < rows && kEventWords[j].level > level; ++j)
            if (kEventWords[j].level == kLevelEventName)
                codes->push_back(event_code(kEventWords[j].word));
        return true;
    }
    return false;
}

// Puts the item and both strings in one block, so a single mm__free releases everything. After the
// struct come the argument with its null, then the message with its null: the argument "log" and a
// message of four characters take 4 + 5 bytes there. A null message is kept as null, which later
// selects the default message of the event. Returns null when memory runs out; the caller links
// the item.
qer_item *make_item(int scope, int event, int mechanism, const std::string &argument,
                    const std::string *message)
{
    size_t size =
        sizeof(qer_item) + argument.size() + 1 + (message != nullptr ? message->size() + 1 : 0);
    auto *item = static_cast<qer_item *>(mm__malloc(kd::qer::kTagItem, static_cast<int>(size)));
    if (item == nullptr) return nullptr;
    item->next = nullptr;
    item->scope = scope;
    item->event = event;
    item->mechanism = mechanism;
    item->argument = item->text;
    memcpy(item->argument, argument.c_str(), argument.size() + 1);
    item->message = nullptr;
    if (message != nullptr) {
        item->message = item->argument + argument.size() + 1;
        memcpy(item->message, message->c_str(), message->size() + 1);
    }
    return item;
}

// Callback through which the tokenizer gets the text of a variable; arg is the variable list that
// qer__act sets as lookup_arg. Each call overwrites the buffer that the previous result pointed
// to.
const char *lookup(void *arg, const char *name, int *extra_flags)
{
    *extra_flags = 0;
    int err = 0;
    return qer__expand_var(static_cast<const tx_text_list *>(arg), name, &err);
}

// Opens the report file of path below the reports area: each directory is
// entered without following a link, ".." is refused, and an absolute path
// must lie inside the area. -1 when it may not or cannot be opened.
int open_report_file(const char *path, int open_flags)
{
    char area[CVCF_PATH_MAX];
    int err = 0;
    if (cvcf__build_name(CVCF_NK_REPORT_DIR, "", area, sizeof area, CVCF_CREATE, &err) == 0)
        return -1;
    std::string rel = path;
    if (!rel.empty() && rel[0] == '/') {
        // The slash belongs to the comparison: with an area "/srv/rep", the path "/srv/rep2/log"
        // would otherwise pass as lying inside it.
        std::string prefix = std::string(area) + "/";
        if (rel.compare(0, prefix.size(), prefix) != 0) return -1;
        rel.erase(0, prefix.size());
    }
    std::vector<std::string> parts;
    // Empty and "." components are dropped, so "a//./b" becomes "a", "b". at ends at rel.size() +
    // 1, which stops the loop even when the path is empty or ends in a slash.
    for (size_t at = 0; at <= rel.size();) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(at, slash - at);
        if (part == "..") return -1;
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    // Nothing is left of "", "." or the bare area path, so there is no file to open.
    if (parts.empty()) return -1;
    int dir = open(area, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Each directory is opened relative to the one already held, and O_NOFOLLOW applies to every
    // component because each gets its own openat. A failed step leaves dir at -1 and ends the loop
    // with no descriptor left open. Directories are not created on the way: a missing one means no
    // report.
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0) return -1;
    int fd =
        openat(dir, parts.back().c_str(), open_flags | O_NOFOLLOW | O_CLOEXEC, kReportFileMode);
    // The file descriptor does not depend on the directory any more, so dir is closed whether or
    // not the open succeeded.
    close(dir);
    return fd;
}

} // namespace

int qer__init(void)
{
    // The error module has to be up before the table of this one is registered with it, so
    // er__register comes last.
    return kd::qer::Module::init([](kd::qer::State &) {
        cvcf__init();
        cvu__init();
        uu__init();
        ti__init();
        tx__init();
        mm__init();
        er__init();
        er__register("DV.qer", "KD event reporting mgr", kErrors);
    });
}

void qer__term(void)
{
    kd::qer::Module::term([](kd::qer::State &s) {
        // The value buffer comes from the memory module and has to go back before mm__term.
        if (s.value != nullptr) mm__free(kd::qer::kTagVariableData, s.value);
        s.value = nullptr;
        er__term();
        mm__term();
        ti__term();
        tx__term();
        uu__term();
        cvu__term();
        cvcf__term();
    });
}

// Works in two stages: the whole rule is read and checked first, and only then is the list
// touched. A rule with a syntax error or an unknown event therefore leaves the list as it was.
int qer__parse(int scope, const char *rule, qer_item **list, char *bad_token, int *err)
{
    if (err != nullptr) *err = 0;
    std::string text = rule != nullptr ? rule : "";
    // A token is copied out of the rule text, so the length of the text bounds it; the rest is
    // spare room for the terminator.
    std::vector<char> token(text.size() + 2);
    tx_token_state ts{};
    ts.cursor = text.c_str();
    ts.flags = kParseFlags;
    int terr = 0;
    // Every call overwrites token, so a word needed later has to be copied out first. A tokenizer
    // failure counts as the end of the rule, since terr is not looked at.
    auto next = [&]() { return tx__next_token_int(&ts, token.data(), &terr) != 0; };

    if (!next()) return fail(err, QER_ERR_NO_RULE, bad_token, "");
    bool domain = strcmp(token.data(), "domain") == 0;
    if (domain) {
        if (scope != QER_SCOPE_DOMAIN)
            return fail(err, QER_ERR_SCOPE_NOT_PERMITTED, bad_token, token.data());
        if (!next()) return fail(err, QER_ERR_NO_RULE, bad_token, "");
    }
    if (strcmp(token.data(), "report") != 0 && strcmp(token.data(), "report:") != 0)
        return fail(err, QER_ERR_NO_RULE, bad_token, token.data());
    // Tested after the keyword, so a line that is no report rule at all gives QER_ERR_NO_RULE in
    // the domain scope as well, not a scope error.
    if (!domain && scope == QER_SCOPE_DOMAIN)
        return fail(err, QER_ERR_SCOPE_NOT_PERMITTED, bad_token, token.data());

    if (!next()) return fail(err, QER_ERR_INCOMPLETE, bad_token, "");
    // The events are only stored here and looked up after the rest of the rule, so a rule with
    // both a bad mechanism and a bad event reports the mechanism.
    std::string events = token.data();
    if (!next()) return fail(err, QER_ERR_INCOMPLETE, bad_token, "");
    std::string mech = token.data();

    const Mechanism *m = nullptr;
    for (const Mechanism &cand : kMechanisms) {
        if (cand.prefix ? mech.compare(0, strlen(cand.token), cand.token) == 0
                        : mech == cand.token) {
            m = &cand;
            break;
        }
    }
    if (m == nullptr) return fail(err, QER_ERR_BAD_MECHANISM, bad_token, mech.c_str());
    std::string argument;
    // Accepts both ">log" and "> log": what follows the token is the argument, and if nothing
    // follows, the next word is.
    if (m->prefix && mech.size() > strlen(m->token)) {
        argument = mech.substr(strlen(m->token));
    } else {
        if (!next()) return fail(err, QER_ERR_INCOMPLETE, bad_token, "");
        argument = token.data();
    }

    bool has_message = next();
    // Put back into quoted form because qer__act tokenizes the stored message a second time;
    // without the quotes it would end at the first blank.
    std::string message = has_message ? tx__tokenize(token.data()) : "";
    if (has_message && next()) return fail(err, QER_ERR_TOO_MANY_ARGS, bad_token, token.data());

    std::vector<int> codes;
    // The <= lets a trailing comma produce an empty last word. Empty words are in no table row, so
    // "scheduler.bu-end," and "a,,b" fail with QER_ERR_BAD_EVENT.
    for (size_t at = 0; at <= events.size();) {
        size_t comma = events.find(',', at);
        if (comma == std::string::npos) comma = events.size();
        std::string word = events.substr(at, comma - at);
        if (!events_of_word(word, &codes))
            return fail(err, QER_ERR_BAD_EVENT, bad_token, word.c_str());
        at = comma + 1;
    }
    // Without a list the call is a pure check, which is how qer__cache_report_rules uses it.
    if (list == nullptr) return 1;

    for (int code : codes) {
        // link points at the pointer that leads to the current item, so an item can be unlinked
        // without keeping track of its predecessor. The scope is not compared: an equal item from
        // another scope counts as the same.
        qer_item **link = list;
        for (; *link != nullptr; link = &(*link)->next) {
            const qer_item *it = *link;
            if (it->event == code && it->mechanism == m->code && argument == it->argument) break;
        }
        if (*link != nullptr) {
            // The first message given for an event, mechanism and argument stays. This also skips
            // the repeats from a wide word such as "*", whose second scheduler.ds-read-failed
            // finds the item just added by the first.
            if (!has_message || (*link)->message != nullptr) continue;
            qer_item *old = *link;
            *link = old->next;
            mm__free(kd::qer::kTagItem, old);
        }
        qer_item *item =
            make_item(scope, code, m->code, argument, has_message ? &message : nullptr);
        // Items added before memory ran out stay in the list and remain the caller's to free.
        if (item == nullptr) return fail(err, QER_ERR_NO_MEMORY, bad_token, "");
        // New items go to the front, so qer__act meets later rules before earlier ones.
        item->next = *list;
        *list = item;
    }
    return 1;
}

// Items from the lines before an invalid one stay in the list, so the caller frees it after a
// failure too.
int qer__parse_list(int scope, const tx_text_list *rules, qer_item **list, int *err)
{
    if (err != nullptr) *err = 0;
    if (rules == nullptr) return 1;
    for (int i = 0; i < rules->count; ++i)
        if (qer__parse(scope, rules->entries[i], list, nullptr, err) == 0) return 0;
    return 1;
}

void qer__free_list(qer_item **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        // Read before the free, since the link is inside the block being released.
        qer_item *next = (*list)->next;
        mm__free(kd::qer::kTagItem, *list);
        *list = next;
    }
}

int qer__cache_report_rules(int scope, cvcf_cached_file *file, tx_text_list **valid, int *err)
{
    if (err != nullptr) *err = 0;
    tx__free_text_list(valid);
    cvcf__rewind(file);
    char line[kRuleLineMax];
    int rerr = 0;
    while (cvcf__next_line(file, line, sizeof line, &rerr) != 0) {
        size_t len = strlen(line);
        // Needs room for at least one more character and the null; at 1023 characters joining
        // stops and the backslash stays in the line. The next line is read over the old null, and
        // the loop repeats while the joined text still ends in a backslash.
        while (len > 0 && line[len - 1] == '\\' && kRuleLineMax - static_cast<int>(len) >= 2) {
            line[len - 1] = ' ';
            if (cvcf__next_line(file, line + len, kRuleLineMax - static_cast<int>(len), &rerr) == 0)
                break;
            len = strlen(line);
        }
        // A real read error stops here, before the possibly partial line is parsed. End of file
        // does not: a last line ending in a backslash has hit it while looking for more, and is
        // still checked and kept below.
        if (rerr != 0 && rerr != CVCF_ERR_EOF) break;
        // The text is stored, not the items, so the caller can pass *valid to qer__parse_list
        // later. When adding fails, the lines gathered so far remain in *valid.
        if (qer__parse(scope, line, nullptr, nullptr, nullptr) != 0 &&
            tx__add_to_text_list(valid, line, 0, err) == 0)
            return 0;
        if (rerr == CVCF_ERR_EOF) break;
    }
    if (rerr != 0 && rerr != CVCF_ERR_EOF) {
        if (err != nullptr) *err = rerr;
        return 0;
    }
    return 1;
}

// Finds the items of the event and expands and writes each in turn; a failure in one item moves on
// to the next.
void qer__act(int event, const qer_event_record *record, const qer_item *list)
{
    const char *name = event_name(event);
    if (name == nullptr || record == nullptr) return;
    const EventVariables *row = nullptr;
    for (const EventVariables &v : kVariables)
        if (v.event == event) row = &v;
    tx_text_list *vars = nullptr;
    bool built = false;
    for (const qer_item *it = list; it != nullptr; it = it->next) {
        if (it->event != event) continue;
        // The variables are built at the first matching item, so an event without rules costs no
        // more than the walk. All items of one call share them and show the same $time.
        if (!built) {
            built = true;
            // QER_EV_BU_EXPIRED has a name but no row. Leaving here also guarantees a row where
            // the default message is taken below.
            if (row == nullptr) break;
            int err = 0;
            auto add = [&](const std::string &n, const std::string &v) {
                tx__add_to_text_list(&vars, (n + "=" + v).c_str(), 0, &err);
            };
            auto uuid_text = [](const uu_uuid &u) {
                if (uu__compare(&u, &uu__nil) == 0) return std::string();
                char buf[64];
                uu__to_string(&u, buf);
                return std::string(buf);
            };
            add("event", name);
            // Times are passed as decimal seconds; qer__expand_var turns them into dates, since
            // only there is the format known.
            add("time", std::to_string(static_cast<long>(time(nullptr))));
            std::string names = row->names;
            for (size_t at = 0; at < names.size();) {
                size_t blank = names.find(' ', at);
                if (blank == std::string::npos) blank = names.size();
                std::string v = names.substr(at, blank - at);
                at = blank + 1;
                char hex[16];
                if (v == "oid")
                    add(v, std::to_string(record->oid));
                else if (v == "level")
                    add(v, std::to_string(record->level));
                else if (v == "dsname")
                    add(v, record->dsname != nullptr ? record->dsname : "");
                else if (v == "family")
                    add(v, record->family != nullptr ? record->family : "");
                else if (v == "devhost")
                    add(v, uuid_text(record->devhost));
                else if (v == "device")
                    add(v, uuid_text(record->device));
                else if (v == "scheddate")
                    add(v, std::to_string(record->scheddate));
                else if (v == "schedtime")
                    add(v, std::to_string(record->schedtime));
                else if (v == "starttime")
                    add(v, std::to_string(record->starttime));
                else if (v == "endtime")
                    add(v, std::to_string(record->endtime));
                else if (v == "retrytime")
                    add(v, std::to_string(record->retrytime));
                else if (v == "failcode") {
                    // Written as bare hex digits because qer__expand_var reads the value back in
                    // base 16: 0x2000ac04 becomes "2000AC04". Eight digits and the null fit well
                    // within the buffer.
                    snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(record->failcode));
                    add(v, hex);
                } else if (v == "failexitcode")
                    add(v, std::to_string(record->failexitcode));
            }
        }
        std::string message =
            std::string(it->message != nullptr ? it->message : row->message) + "\n";
        // Leaves 16 KB for variable values on top of the length of the message itself.
        std::vector<char> token(message.size() + 16 * 1024);
        tx_token_state ts{};
        ts.cursor = message.c_str();
        // The bound keeps an expansion longer than the buffer from running
        // past it.
        ts.flags = kExpandFlags | TX_TOK_MAX_LENGTH;
        ts.max_length = static_cast<int>(token.size());
        ts.lookup = lookup;
        ts.lookup_arg = vars;
        int terr = 0;
        if (tx__next_token_int(&ts, token.data(), &terr) == 0) continue;
        // The newline is part of the same buffer so that one write puts out the complete line.
        std::string line = std::string(token.data()) + "\n";
        // Mail and syslog items go no further than the choice of flags. O_TRUNC makes each
        // QER_MECH_WRITE report replace the last one; O_APPEND places the line at the current end
        // of the file even when other processes write to it.
        int flags = O_WRONLY | O_CREAT;
        if (it->mechanism == QER_MECH_WRITE)
            flags |= O_TRUNC;
        else if (it->mechanism == QER_MECH_APPEND)
            flags |= O_APPEND;
        else
            continue;
        int fd = open_report_file(it->argument, flags);
        if (fd < 0) continue;
        if (write(fd, line.data(), line.size()) < 0) {
        }
        close(fd);
    }
    // Reached from the early break as well, where vars is still null.
    tx__free_text_list(&vars);
}
