// The robot daemon's console words where they differ from the frame's: its
// own help text, a level that also becomes the default, a quit that waits
// only for clients, and no message trace words; and the device column of
// the connection listing.
#include <cstdio>
#include <cstring>

#include "programs/kdrobotd/internal/robot_daemon_internal.h"

namespace
{

const char *const kHelp[] = {
    "STATE DATA DISPLAY COMMANDS:",
    "    conn           .. display current connections",
    "    dump           .. dump general state data (ev, mm, conn, job)",
    "    ev             .. dump event table",
    "    fd             .. dump file descriptor table",
    "    mm             .. display memory allocations",
    "    st             .. display general state flags",
    "    time           .. display current UTC and local time",
    "",
    "ACTION COMMANDS:",
    "    level [<lev>]  .. set (show) log display level",
    "    nsconn         .. don't show connects/disconnects",
    "    q              .. quit (when quiescent)",
    "    q!             .. quit (immediately)",
    "    sconn          .. show connects/disconnects as they happen",
    "    wdog [<n>]     .. set or show watchdog timer",
    "",
    nullptr,
};

bool is(const char *word, const char *a, const char *b = nullptr)
{
    return std::strcmp(word, a) == 0 || (b != nullptr && std::strcmp(word, b) == 0);
}

} // namespace

namespace kd::lmd
{

int console_first(const char *word, const char *rest)
{
    if (is(word, "help", "h")) {
        for (const char *const *l = kHelp; *l != nullptr; ++l)
            dmn__log(0, kConsole, 0, "%s", **l != '\0' ? *l : " ");
        return 1;
    }
    if (is(word, "smsg", "nsmsg")) {
        std::fprintf(stderr, "invalid command \"%s\"\n", word);
        return 1;
    }
    if (is(word, "level")) {
        char name[64] = "";
        if (std::sscanf(rest, "%63s", name) != 1) return 0; // shown by the frame
        int level = 0;
        if (!dmn__table_level(name, &level)) {
            dmn__log(0, kConsole, 0, "bad log display level");
            return 1;
        }
        // The trace keeps its state until the next OPEN decides it.
        dmn__set_level(level);
        robot().default_level = level;
        return 1;
    }
    if (is(word, "q", "quit")) {
        dmn__request_quit(DMN_QUIT_QUIESCENT);
        if (!dmn__quiescent())
            dmn__log(0, kConsole, 0, "kdrobotd will quit when last client disconnects");
        return 2;
    }
    return 0;
}

const char *conn_device(dmn_conn *conn)
{
    const Conn *c = conn_of(conn);
    return c == nullptr || c->drive == "[no drive]" ? nullptr : c->drive.c_str();
}

} // namespace kd::lmd
