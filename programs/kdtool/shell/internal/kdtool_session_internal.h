// The session of one kdtool process: invocation flags, the logged-in user,
// the input stream, output settings and the collector and escape buffers.
#ifndef KD_PROGRAMS_KDTOOL_SHELL_INTERNAL_KDTOOL_SESSION_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_SHELL_INTERNAL_KDTOOL_SESSION_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/shell/kdtool_shell.h"
#endif

#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/logs/message_files.h"
#include "programs/kdtool/shell/kdtool_common.h"

namespace kd::cvt
{

// The service manager's program: KDSYSTEMCTL, else systemctl.
const char *service_manager();
// Runs args[0] with its arguments (standard error to /dev/null), appending
// its standard output to *out when given; its exit status (128 when it did
// not exit), -1 with *err when it could not be run.
int run_for_output(const std::vector<std::string> &args, std::string *out, int *err);

// Invocation flags: a counter per occurrence of the option.
struct Flags {
    int background = 0, connect = 0, terminate = 0, key = 0, dryrun = 0, local = 0, gui = 0,
        verbose = 0, longerrors = 0, test = 0, dunvale = 0, debug = 0, norc = 0, conndebug = 0,
        nullpassword = 0, queryadminpassword = 0, createtervaneuser = 0, initnewdomain = 0,
        upgradedomain = 0, force = 0, dumpmm = 0, help = 0, version = 0, progname = 0,
        noserviced = 0, user_given = 0, password_given = 0, adminpassword_given = 0,
        keypassword_given = 0, adminemail_given = 0;
};

struct Session {
    Flags flags;
    std::string user, password, adminpassword, keypassword, adminemail, key;
    int timeout = 600;
    bool gui = false;
    bool verbose = false, invocation_verbose = false;
    struct qob_object *logged_in = nullptr;
    bool is_admin_server = false;
    int state = CVT_STATE_RUNNING;
    int exit_status = 0;
    int pending_notify = 0;
    bool chain_header = false; // "Output of command: " printed for this chain
    // Input: standard input, or one redirected file.
    FILE *redirected = nullptr;
    // Output settings.
    int output_width = 80;
    int name_width = 18;
    int number_format = CVT_NUMBERS_UNSET;
    char escape = '&';
    // Column collector: NUL-terminated items in one buffer.
    std::string columns;
    int column_items = 0;
    size_t column_longest = 0;
    size_t column_cursor = 0;
    bool column_iterating = false;
    // The escape buffer (grows in steps of 256).
    char *escaped = nullptr;
    size_t escaped_size = 0;
    // Session variables by stored (primary) name, in byte order.
    std::map<std::string, std::string> variables;
    // The host the browser looks at ("host" variable), and whether this
    // session registered its host data.
    struct qob_object *browse_host = nullptr;
    bool host_data_done = false;
    // The last password line read.
    char password_line[128] = {};
    bool modules_up = false;
};

Session &session();
// The user a job is sent under: the logged-in user (saved login, -u or the
// background session's), else the --user text.
const char *job_user();
// How long a request waits for its reply, in milliseconds: the
// environment setting (whole seconds, 1 to 86400), else default_seconds.
// An NDMP server's replies have CVT_NDMP_TIMEOUT_SETTING, an index
// daemon's CVT_INDEX_TIMEOUT_SETTING.
int reply_deadline_ms(const char *setting, int default_seconds);
// The open help message file (null until cvt__open_help_file).
msg__handle *help_handle();
// Set by the SIGINT handler, cleared by the loop.
extern volatile std::sig_atomic_t interrupted;
// The same as a byte for the platform's long operations, which poll it.
extern volatile char interrupt_byte;
// Installs the SIGINT handler (once) and registers interrupt_byte.
void watch_interrupts();

// Reads one line of the current input into buf (size bytes, the line end
// kept); false at the end of the input.
bool read_input_line(char *buf, int size);
// Reads one answer line from the terminal module: at most keep characters
// kept, the rest of a longer line read and dropped, the line end removed;
// false at the end of the input.
bool read_answer(std::string *answer, size_t keep);

// Platform and core modules, in start-up order and back.
void init_modules();
void term_modules();

} // namespace kd::cvt

#endif
