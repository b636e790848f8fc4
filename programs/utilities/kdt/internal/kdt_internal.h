// What the files of kdt share: the program state of the one thread, the
// word table of the current line and the command handlers.
#ifndef KD_PROGRAMS_UTILITIES_KDT_INTERNAL_H
#define KD_PROGRAMS_UTILITIES_KDT_INTERNAL_H

#ifndef KDT_BUILDING
#error "private header of kdt: include programs/utilities/kdt/kdt.h"
#endif

#include <cstdint>
#include <string>

#include "core/devices/ndmp_interface_manager.h"
#include "programs/utilities/kdt/kdt.h"

namespace kd::kdt
{

inline constexpr int WORD_PRESENT = 0x01, WORD_NUMERIC = 0x02;

struct Word {
    uint8_t flags = 0;
    int32_t value = 0;
    int64_t lvalue = 0;
    char text[KDT_WORD_MAX] = {};
};

// A drive or a handler as opened.
struct Device {
    int handle = -1;
    int mode = 0;
    std::string reference, path, display;
    qnp_device_ref ref{};
    bool reserved = false;
    bool geometry = false; // the handler's geometry has been read
    // What the geometry display learned: the element counts by type (mte,
    // se, iee, dte) and the operation switches (move, reserve, sense_dev,
    // sense_ele, unload_any, sense_dev_range).
    int counts[4] = {};
    unsigned char ok[6] = {};
    uu_uuid uuid{};
};

// A command file being read (standard input at the bottom).
struct CommandFile {
    CommandFile *next = nullptr;
    int fd = 0;
    char buf[KDT_LINE_MAX] = {};
    int at = 0, have = 0;
    long total = 0, lines = 0;
};

struct State {
    int error = 0; // becomes the exit status
    std::string name, prompt, prefix;
    Device drive, handler;
    int current = -1;                 // device handle of the running command
    const wst_entry *entry = nullptr; // the drive's description entry
    // Switches.
    bool object_io = true, reservations = true, auto_retry = false, no_retry = false;
    uint32_t dbmodes = 0;
    int dbfd = -1;
    bool logging = true, validate = true, timing = false, suite_quiet = false, display = false;
    int pattern = 2;
    bool swap = false;
    int dump_base = 0, dump_offset = 0;
    bool mm_dump = false;
    bool logged_in = false;
    bool one_command = false;
    bool quit = false;
    unsigned char info[WST_INFO_SIZE] = {};
    bool info_ok = false;
    unsigned char hwlog[WST_LOG_ENTRY_MAX] = {};
    int hwlog_len = 0;
    int actual = 0;
    kdt_buffer bufs[KDT_BUFFERS] = {};
    int current_buf = -1;
    // The line being run.
    char line[KDT_LINE_MAX] = {};
    int rest = 0; // read position after the first word
    Word words[KDT_WORDS];
    int nwords = 0;
    CommandFile *files = nullptr;
    const kdt_command *row = nullptr;
};

State &state();

// Word i of the current line (an absent one has no flags).
inline const Word &word(int i)
{
    return state().words[i];
}
inline bool present(int i)
{
    return (state().words[i].flags & WORD_PRESENT) != 0;
}
inline bool numeric(int i)
{
    return (state().words[i].flags & WORD_NUMERIC) != 0;
}

// Takes the command line: the drive named (-t, -f) and the command words
// joined; sets the switches. The exit status when the program ends here
// (usage, version, a bad option), else -1.
int parse_arguments(int argc, char **argv, std::string *device, std::string *command);

// Output of the program (standard output).
void out(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *etext(int code);

// Reads the next line of the top command file into state().line; 0 at the
// end of every file.
int read_command_line();
// Splits state().line into the word table; false (after saying why) when a
// word is too long.
bool split_line();
// Reads the next line of the top command file as data (no prompt, no echo)
// and splits it; false at its end or for a line that does not split.
bool read_data_line();
// Runs op on the current device; sets the error word to 2 or 0 and says
// whether it succeeded.
bool run_op(int op, void *buf, int length, intptr_t parm, wst_status *st = nullptr);

// The command loop (command: the line of one-command mode), the command
// files' records (standard input at the bottom).
void command_loop(const std::string &command);
bool push_stdin();
void free_command_files();

// Frees every buffer (c and exit).
void free_all_buffers();
// The current buffer, or null after "no current buffer".
kdt_buffer *current_buffer();

// The valid count of a buffer after a transfer of actual bytes: a device
// that reports more than was asked never makes bytes past the buffer valid.
inline int32_t valid_count(const kdt_buffer &b, int actual)
{
    return actual < 0 ? 0 : actual > b.length ? b.length : actual;
}

// Numbers of the drive's information record (little-endian).
inline int32_t info_le32(const unsigned char *p)
{
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                uint32_t(p[3]) << 24);
}
inline uint64_t info_le64(const unsigned char *p)
{
    return uint64_t(uint32_t(info_le32(p))) | uint64_t(uint32_t(info_le32(p + 4))) << 32;
}
// The remaining capacity of a tape that does not report it.
inline constexpr uint64_t kRemainingUnknown = uint64_t(1) << 63;

// Handlers, by family.
void cmd_frame(const kdt_command &row);
void cmd_debug(const kdt_command &row);
void cmd_help(const kdt_command &row);
void cmd_tape(const kdt_command &row);
void cmd_raw(const kdt_command &row);
void cmd_modes(const kdt_command &row);
void cmd_info(const kdt_command &row);
void cmd_pi(const kdt_command &row);
void cmd_dl(const kdt_command &row);
void cmd_buffers(const kdt_command &row);
void cmd_tar(const kdt_command &row);
void cmd_changer(const kdt_command &row);
void cmd_measure(const kdt_command &row);
void cmd_suite(const kdt_command &row);
void cmd_pages(const kdt_command &row);
void cmd_vendor(const kdt_command &row);

} // namespace kd::kdt

#endif
