// The frame test daemon: the domain daemons' frame and connection layer
// with their defaults (modules 22, 23 and CTL_DBMODE), for the tests and
// the benchmark. Started like any domain daemon: standard output a pipe
// (it prints its interfaces and leaves the pipe) or a terminal (console).
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/messaging/connection_manager.h"
#include "core/tools/tools.h"
#include "platform/logs/terminal_output.h"
#include "platform/mail/mail_manager.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/frame/daemon_frame.h"

namespace
{

const dmn_level_row kLevels[] = {
    {"debug2", 0}, {"debug1", 2}, {"note", 4},   {"info", 6},  {"xcr", 8},
    {"warn", 10},  {"error", 12}, {"fatal", 14}, {nullptr, 0},
};

// The daemon's own request, to try the dispatch of a daemon's modules: a
// status carrying the code in the body's first word.
constexpr int kStatusRequest = 14;

int dispatch(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    if (h->module != CVD_MODULE_CVD || h->message != kStatusRequest) return 0;
    if (h->length < NS_HEADER_SIZE + 4) {
        dmn__malformed_msg(conn);
        return 1;
    }
    uint32_t code = 0;
    std::memcpy(&code, dmn__conn_body(conn), sizeof code);
    dmn__send_status(conn, static_cast<int>(ntohl(code)), "as asked");
    return 1;
}

bool g_mailed = false;

// A mail to the SMTP server on port rest of this host, "mail queued" once
// handed over.
void mail(const char *rest)
{
    ma__init();
    int err = 0;
    if (ma__set_server("127.0.0.1", std::atoi(rest), &err) &&
        ma__unix_mailer("kdframetestd", "ops@example.org", "queued before the end", "a@example.org",
                        nullptr, MA_BODY_TEXT, "body\n", &err)) {
        g_mailed = true;
        tio__printf(4, "mail queued\n");
    }
}

// After a mail, the first step of the end shows on the console.
void leaving(int)
{
    if (g_mailed) tio__printf(4, "leaving\n");
}

// "tio <terminal level> <text>": library output at that level; "fault": a
// fault, for the crash dump; "mail <port>": a mail.
int console_word(const char *word, const char *rest)
{
    if (std::strcmp(word, "fault") == 0) {
        raise(SIGSEGV);
        return 1;
    }
    if (std::strcmp(word, "mail") == 0) {
        mail(rest);
        return 1;
    }
    if (std::strcmp(word, "tio") != 0) return 0;
    tio__printf(std::atoi(rest), "%s\n", std::strchr(rest, ' ') ? std::strchr(rest, ' ') + 1 : "");
    return 1;
}

// KDFRAMETEST_PRUNE=<s>: the first log prune that many seconds after the
// start (a daemon's own start sets its first prune).
int start(int *err)
{
    *err = 0;
    if (const char *s = std::getenv("KDFRAMETEST_PRUNE"))
        dmn__set_log_prune(time(nullptr) + std::atoi(s));
    return 1;
}

const char *const kHelp[] = {"tio n text    library output at terminal level n",
                             "fault         a fault", "mail port     a mail", nullptr};

} // namespace

int main(int argc, char **argv)
{
    dmn_daemon d{};
    d.program = "kdframetestd";
    d.title = "KD frame test daemon";
    d.version = "kdframetestd 10.04.00";
    d.component = 15;
    d.usage = "usage: kdframetestd [-V] [-d] [-M] [<port>]\n";
    d.rock_name = "kdframetestd.lck";
    d.log_name = "kdframetestd.log";
    d.level_table = kLevels;
    d.levels = dmn_levels{0, 2, 4, 6, 8, 10, 12, 14, 16};
    d.default_level = 4;
    d.serves_test = 1;
    d.serves_dbmode = 1;
    d.dispatch = dispatch;
    d.start = start;
    d.console_word = console_word;
    d.leaving = leaving;
    d.help = kHelp;
    // A test installation has no administrative server to set the objects
    // up from; a test that gives the identity a contact address has this
    // host's identity registered (KDFRAMETEST_IDENTITY set), one that runs
    // the administrative server's service daemon the objects set up
    // through it (KDFRAMETEST_OBJECTS set).
    d.object_flags = std::getenv("KDFRAMETEST_OBJECTS") != nullptr    ? QTL_INIT_NO_SERVICE_CHECK
                     : std::getenv("KDFRAMETEST_IDENTITY") != nullptr ? QTL_INIT_IDENTITY_ONLY
                                                                      : 0;
    return dmn__main(&d, argc, argv);
}
