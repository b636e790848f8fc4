// The NDMP test server's answers to the client's further requests (see
// ndmp_test_server_requests.h).
#include "ndmp/testsupport/ndmp_test_server_requests.h"
#include "ndmp/testsupport/ndmp_test_server_client.h"
#include "ndmp/testsupport/ndmp_test_server_filer.h"
#include "ndmp/testsupport/ndmp_test_server_mover.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/text_split.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace kd_test
{

namespace
{

// Sends a fixed list of three units. The values sit at the edges a client may get wrong: a name of
// 300 characters, and 65535, the largest number that fits in 16 bits. The reply holds pointers
// into locals, so these have to stay in scope until the send returns.
void diag_units(ndmp_connection *c)
{
    std::string long_name(300, 'n');
    char cpu[] = "cpu", disk[] = "disk";
    ndmp_ws_diag_proc_unit units[] = {{1, cpu}, {65535, long_name.data()}, {7, disk}};
    ndmp_ws_diag_get_id_reply r{0, 3, units};
    ndmpSendReply(c, 0, &r);
}

// Runs nothing: the command is only printed. The text "fail" is answered with an error, so a test
// can choose the outcome; other text, an empty command and a null one all succeed.
void diag_exec(ndmp_connection *c, void *body)
{
    const char *text = static_cast<ndmp_ws_diag_exec_request *>(body)->command;
    std::printf("diag exec %s\n", text != nullptr ? text : "");
    // Stdout is fully buffered when it is a pipe or a file. Flushing before the reply means the
    // line is already out when the client gets its answer.
    std::fflush(stdout);
    bool fail = text != nullptr && std::strcmp(text, "fail") == 0;
    ndmp_error_reply r{fail ? NDMP_ILLEGAL_ARGS_ERR : NDMP_NO_ERR};
    ndmpSendReply(c, 0, &r);
}

// A key field as the output shows it: its bytes up to the zeros that fill
// its end, a zero byte among them as "\0", other bytes outside printable
// ASCII as "\xHH".
std::string key_field(const char *bytes, uint32_t len)
{
    // Only zeros at the end are dropped. The five bytes 'a', 0, 'b', 0, 0 shrink to length 3 and
    // come out as a\0b; a field of nothing but zeros comes out empty.
    while (len > 0 && bytes[len - 1] == 0)
        --len;
    std::string out;
    for (uint32_t i = 0; i < len; ++i) {
        // Plain char may be signed. Without the cast a byte such as 0xE9 would be negative, pass
        // the "< 0x20" test for the wrong reason and print as more than two hex digits.
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The escape takes four characters and a terminator, so eight bytes are enough for any
        // byte value.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        // Zero is tested first because it is also below 0x20 and would otherwise come out as \x00.
        // A byte of 0x1F gives \x1F, and 'k' stays as it is.
        out += c == 0 ? std::string("\\0") : c < 0x20 || c > 0x7E ? std::string(hex) : std::string(1, static_cast<char>(c));
    }
    return out;
}

// Answers a request whose reply is nothing but the error word. NDMP_NO_ERR makes it the plain
// success answer used throughout the handlers below.
void reply_error(ndmp_connection *c, uint32_t error)
{
    ndmp_error_reply r{error};
    ndmpSendReply(c, 0, &r);
}

// A paused mover at end of window (wire 5) halted by a media error (wire
// 5), window 100 + 200, data connection 127.0.0.1:4000 from version 3 on.
void mover_state(ndmp_connection *c)
{
    constexpr uint32_t kPaused = 3, kEndOfWindow = 5, kMediaError = 5, kLoopback = 0x7F000001;
    // The quads are written high word first. The moved count is therefore 1 * 2^32 + 2 =
    // 4294967298, so a client that drops the high word shows a visibly wrong number.
    const ndmp_u_quad moved{1, 2}, seek{0, 3}, left{0, 4}, offset{0, 100}, length{0, 200};
    // The layout depends on the version agreed for the connection. Version 2 has no address,
    // version 3 holds one address inside the reply, and later ones hold a counted list of
    // addresses. Sending the wrong struct would shift the fields the client decodes.
    switch (ndmpGetVersion(c)) {
    case 2: {
        ndmp_mover_get_state_reply_v2 r{0,     kPaused, kEndOfWindow, kMediaError, 65536, 7,
                                        moved, seek,    left,         offset,      length};
        ndmpSendReply(c, 0, &r);
        return;
    }
    case 3: {
        ndmp_mover_get_state_reply_v3 r{0,    kPaused, kEndOfWindow, kMediaError, 65536, 7, moved,
                                        seek, left,    offset,       length,      {}};
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        r.data_connection_addr.u.tcp = {kLoopback, 4000};
        ndmpSendReply(c, 0, &r);
        return;
    }
    default: {
        // The reply only points to this address, so it is declared outside the reply and must live
        // as long as the reply is in use.
        ndmp_tcp_addr tcp{kLoopback, 4000, 0, nullptr};
        ndmp_mover_get_state_reply r{0,     2,    kPaused, kEndOfWindow, kMediaError, 65536, 7,
                                     moved, seek, left,    offset,       length,      {}};
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        // A list of one: the count, then the pointer to the first element. Version 3 assigns the
        // address and port directly instead.
        r.data_connection_addr.u.tcp = {1, &tcp};
        ndmpSendReply(c, 0, &r);
        return;
    }
    }
}

// No socket is opened here; the port in the answer is a constant. The request has one layout for
// all versions, and only the reply splits, with versions below 4 getting a single address and the
// rest a list.
void mover_listen(ndmp_connection *c, void *body)
{
    auto *q = static_cast<ndmp_mover_listen_request *>(body);
    std::printf("mover listen mode %u type %u\n", q->mode, q->addr_type);
    std::fflush(stdout);
    if (ndmpGetVersion(c) < 4) {
        ndmp_mover_listen_reply_v2_3 r{0, {}};
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        r.data_connection_addr.u.tcp = {0x7F000001, 4001};
        ndmpSendReply(c, 0, &r);
    } else {
        ndmp_tcp_addr tcp{0x7F000001, 4001, 0, nullptr};
        ndmp_mover_listen_reply r{0, {}};
        r.connect_addr.addr_type = NDMP_ADDR_TCP;
        r.connect_addr.u.tcp = {1, &tcp};
        ndmpSendReply(c, 0, &r);
    }
}

// Prints what the client asked for and accepts it without connecting anywhere.
void mover_connect(ndmp_connection *c, void *body)
{
    uint32_t mode = 0, type = 0;
    // The body has a different type in version 3, so the version decides the cast before a field
    // is read. Both branches reduce it to the same two numbers, which keeps the printed line
    // independent of the version.
    if (ndmpGetVersion(c) == 3) {
        auto *q = static_cast<ndmp_mover_connect_request_v3 *>(body);
        mode = q->mode;
        type = q->addr.addr_type;
    } else {
        auto *q = static_cast<ndmp_mover_connect_request *>(body);
        mode = q->mode;
        type = q->addr.addr_type;
    }
    std::printf("mover connect mode %u type %u\n", mode, type);
    std::fflush(stdout);
    reply_error(c, NDMP_NO_ERR);
}

// Declared separately because GCC does not accept an attribute in this place on a definition. It
// makes the compiler check the arguments from the second on against the format, as for printf.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vprintf(format, ap);
    va_end(ap);
    // Each line is pushed out at once, so output is complete up to the last request even if the
    // process is killed. Handlers that call this before replying also have their line out before
    // the client sees the answer.
    std::fflush(stdout);
}

// Version 2: idle operation listening, halt reason 9 (unknown), mover
// local; version 3: backup connected, halt 1, mask 0x15, an fc address
// (which has no client form); version 4: recover halted, halt 2, mask 0x2A,
// tcp 127.0.0.1:4002.
void data_state(ndmp_connection *c)
{
    // The remaining count has only its high word set, which makes it 4294967296. Read as 32 bits
    // it would look like zero, that is, like a finished operation.
    const ndmp_u_quad processed{0, 10}, remain{1, 0}, offset{0, 5}, length{0, 6};
    switch (ndmpGetVersion(c)) {
    case 2: {
        ndmp_data_get_state_reply_v2 r{0, 0, 3, 9, processed, remain, 77, {}, offset, length};
        r.mover.addr_type = NDMP_ADDR_LOCAL;
        ndmpSendReply(c, 0, &r);
        return;
    }
    case 3: {
        // From version 3 on the mask is the first word and the error follows it, while the version
        // 2 reply starts with the error. The zero after 0x15 is thus the success code.
        ndmp_data_get_state_reply_v3 r{0x15, 0, 1, 4, 1, processed, remain, 77, {}, offset, length};
        r.data_connection_addr.addr_type = NDMP_ADDR_FC;
        r.data_connection_addr.u.fc.loop_id = 3;
        ndmpSendReply(c, 0, &r);
        return;
    }
    default: {
        ndmp_tcp_addr tcp{0x7F000001, 4002, 0, nullptr};
        ndmp_data_get_state_reply r{0x2A, 0, 2, 2, 2, processed, remain, 77, {}, offset, length};
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        r.data_connection_addr.u.tcp = {1, &tcp};
        ndmpSendReply(c, 0, &r);
        return;
    }
    }
}

// Handles both directions: 0x401 is a backup, and the other codes sent here are recovers. No data
// moves; the handler prints the main fields and reports success.
void data_start(ndmp_connection *c, uint32_t code, void *body)
{
    // Version 2 requests name the mover's address in the body, later ones do not. The struct must
    // follow both the code and this flag, since the fields after the differing ones lie elsewhere.
    bool v2 = ndmpGetVersion(c) == 2;
    if (code == 0x401 && v2) {
        auto *q = static_cast<ndmp_data_start_backup_request_v2 *>(body);
        say("data backup %s env %u mover %u\n", q->bu_type, q->env_len, q->mover.addr_type);
    } else if (code == 0x401) {
        auto *q = static_cast<ndmp_data_start_backup_request *>(body);
        say("data backup %s env %u\n", q->bu_type, q->env_len);
    } else if (v2) {
        // The list may be empty, so its first name is read only when the length is above zero;
        // otherwise "-" is printed in its place.
        auto *q = static_cast<ndmp_data_start_recover_request_v2 *>(body);
        say("data recover %s env %u names %u first %s mover %u\n", q->bu_type, q->env_len,
            q->nlist_len, q->nlist_len > 0 ? q->nlist_val[0].name : "-", q->mover.addr_type);
    } else {
        auto *q = static_cast<ndmp_data_start_recover_request *>(body);
        // The code is printed as well, because 0x402 and 0x40B both end up here and the output
        // would not tell them apart.
        say("data recover 0x%X %s env %u names %u first %s\n", code, q->bu_type, q->env_len,
            q->nlist_len, q->nlist_len > 0 ? q->nlist_val[0].original_path : "-");
    }
    reply_error(c, NDMP_NO_ERR);
}

void data_env(ndmp_connection *c)
{
    char a[] = "A", b[] = "B", one[] = "1", two[] = "2";
    char dump_date[] = "DUMP_DATE", date[] = "0x5f3e7a10";
    // B stands before A, so the list is not in sorted order. DUMP_DATE is last on purpose of the
    // count below: a length of 2 leaves it out without building another array.
    ndmp_pval env[] = {{b, two}, {a, one}, {dump_date, date}};
    bool empty = ndmp_test_server_option("empty-env");
    const uint32_t n = ndmp_test_server_option("base-date") ? 3u : 2u;
    // The option "empty-env" wins over "base-date": with both set the reply has length 0 and a
    // null pointer. With neither it has two entries, with "base-date" alone three.
    ndmp_data_get_env_reply r{0, empty ? 0u : n, empty ? nullptr : env};
    ndmpSendReply(c, 0, &r);
}

// Like mover_listen, this answers with a constant port and opens nothing. The port differs from
// the mover's 4001, so a client that mixes up the two addresses can be noticed.
void data_listen(ndmp_connection *c, void *body)
{
    say("data listen type %u\n", static_cast<ndmp_data_listen_request *>(body)->addr_type);
    if (ndmpGetVersion(c) == 3) {
        ndmp_data_listen_reply_v3 r{0, {}};
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        r.data_connection_addr.u.tcp = {0x7F000001, 4003};
        ndmpSendReply(c, 0, &r);
    } else {
        ndmp_tcp_addr tcp{0x7F000001, 4003, 0, nullptr};
        ndmp_data_listen_reply r{0, {}};
        r.connect_addr.addr_type = NDMP_ADDR_TCP;
        r.connect_addr.u.tcp = {1, &tcp};
        ndmpSendReply(c, 0, &r);
    }
}

// The address type is all that is reported, but it lies in a struct that is different in version
// 3, so the version is looked up before the body is touched. The connection itself is never made.
void data_connect(ndmp_connection *c, void *body)
{
    uint32_t type = ndmpGetVersion(c) == 3
                        ? static_cast<ndmp_data_connect_request_v3 *>(body)->addr.addr_type
                        : static_cast<ndmp_data_connect_request *>(body)->addr.addr_type;
    say("data connect type %u\n", type);
    reply_error(c, NDMP_NO_ERR);
}

// Gives constant answers in three layouts. Version 3 and later have one more word in front of the
// error, and version 3 alone ends with an extra value, here 5. Neighbouring fields hold different
// numbers, so decoding with the wrong layout shows up in the values.
void tape_state(ndmp_connection *c)
{
    // The total is 4294967296 and the remainder 9, which makes a swap of the high and low words
    // visible in both.
    const ndmp_u_quad total{1, 0}, remain{0, 9};
    switch (ndmpGetVersion(c)) {
    case 2: {
        ndmp_tape_get_state_reply_v2 r{0, 1, 2, 3, 65536, 4, total, remain};
        ndmpSendReply(c, 0, &r);
        return;
    }
    case 3: {
        ndmp_tape_get_state_reply_v3 r{3, 0, 1, 2, 3, 65536, 4, total, remain, 5};
        ndmpSendReply(c, 0, &r);
        return;
    }
    default: {
        ndmp_tape_get_state_reply r{3, 0, 1, 2, 3, 65536, 4, total, remain};
        ndmpSendReply(c, 0, &r);
        return;
    }
    }
}

// Reads come from memory: byte i of a record is i & 0xFF.
void tape_read(ndmp_connection *c, void *body)
{
    // 8 MiB, or 8388608 bytes. A larger count is refused before any memory is taken, so a request
    // cannot make the server allocate whatever size it names.
    constexpr uint32_t kMost = 8u << 20;
    uint32_t count = static_cast<ndmp_tape_read_request *>(body)->count;
    if (count > kMost) {
        reply_error(c, NDMP_ILLEGAL_ARGS_ERR);
        return;
    }
    // Kept between requests so that the pattern is built once. There is no tape position: every
    // read starts again at byte 0 of the pattern.
    static std::string data;
    if (data.size() < count) {
        // Grows straight to the limit instead of to the count, so later reads need no second fill.
        // The pattern repeats every 256 bytes: byte 255 is 0xFF and byte 256 is 0 again. A first
        // read of length 0 skips this and sends an empty record.
        data.resize(kMost);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i & 0xFF);
    }
    ndmp_tape_read_reply r{0, count, data.data()};
    ndmpSendReply(c, 0, &r);
}

// A command whose first byte is 0xFF fails in the device: I/O error,
// check condition (2), sense 70 00 05; any other returns its expected data
// in bytes of 0xAB.
void execute_cdb(ndmp_connection *c, uint32_t code, void *body)
{
    auto *q = static_cast<ndmp_execute_cdb_request *>(body);
    // The first byte is read only if the command has one. The cast keeps a byte such as 0xFF from
    // being sign-extended when it is passed to the format.
    say("cdb 0x%X len %u first 0x%X\n", code, q->cdb_len,
        q->cdb_len > 0 ? static_cast<unsigned char>(q->cdb_val[0]) : 0u);
    if (q->cdb_len > 0 && static_cast<unsigned char>(q->cdb_val[0]) == 0xFF) {
        char sense[] = {0x70, 0x00, 0x05};
        // The failure carries the three sense bytes and no input data. The output length is still
        // reported as taken in full, as it is in the success reply.
        ndmp_execute_cdb_reply r{NDMP_IO_ERR, 2, q->dataout_len, 0, nullptr, 3, sense};
        ndmpSendReply(c, 0, &r);
        return;
    }
    // The answer is capped at 4096 bytes. A request expecting 100 bytes gets 100, one expecting
    // 65536 gets 4096 and so sees a short transfer.
    std::string in(q->datain_len < 4096 ? q->datain_len : 4096, static_cast<char>(0xAB));
    ndmp_execute_cdb_reply r{0,         0, q->dataout_len, static_cast<uint32_t>(in.size()),
                             in.data(), 0, nullptr};
    ndmpSendReply(c, 0, &r);
}

// Returns true once a reply has been sent and false for a code it does not know, having sent
// nothing. The caller relies on this to try the next group, so a case must not reply and then
// return false.
bool tape_scsi(ndmp_connection *c, uint32_t code, void *body)
{
    switch (code) {
    case 0x300: {
        auto *q = static_cast<ndmp_tape_open_request *>(body);
        say("tape open %s mode 0x%X\n", q->device, q->mode);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x302:
        tape_state(c);
        return true;
    case 0x303: {
        auto *q = static_cast<ndmp_tape_mtio_request *>(body);
        say("tape mtio op %u count %u\n", q->tape_op, q->count);
        // Reports half the count, rounded down: 5 gives 2, and 1 gives 0. The client thereby gets
        // a number that differs from the one it sent, unless that was zero.
        ndmp_tape_mtio_reply r{0, q->count / 2};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x304: {
        // Written records follow the mover's on its tape file, when there
        // is one; else they are dropped.
        auto *q = static_cast<ndmp_tape_write_request *>(body);
        // Success with the full length is the starting value. It stands when no tape file is set,
        // so dropped records look written to the client.
        ndmp_tape_write_reply r{0, q->data_out_len};
        if (const char *tape = ndmp_test_server_value("tape-mover", nullptr)) {
            // The file is opened for each record and written in append mode, so the record lands
            // behind whatever is there at that moment, and no descriptor has to be kept between
            // requests.
            const int fd = open(tape, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            // A short write counts as a failure, just like an error. The client is then told that
            // nothing was written.
            if (fd < 0 || write(fd, q->data_out_val, q->data_out_len) !=
                              static_cast<ssize_t>(q->data_out_len))
                r = {NDMP_IO_ERR, 0};
            // Closed before the reply goes out, and only if the open succeeded.
            if (fd >= 0) close(fd);
        }
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x305:
        tape_read(c, body);
        return true;
    case 0x307:
    case 0x206:
        execute_cdb(c, code, body);
        return true;
    case 0x202: {
        ndmp_scsi_get_state_reply r{0, -1, 3, 4};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x203: {
        auto *q = static_cast<ndmp_scsi_set_target_request *>(body);
        say("scsi target %s %u %u %u\n", q->device, q->target_controller, q->target_id,
            q->target_lun);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x200:
        say("scsi open %s\n", static_cast<ndmp_scsi_open_request *>(body)->device);
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x201:
    case 0x204:
    case 0x205:
    case 0x301:
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        return false;
    }
}

// Puts a space before each pair, so callers can append the result directly to a word: two pairs
// give "args a=1 b=2", and an empty list gives just "args".
std::string pvals(const ndmp_kdn_pval_list *q)
{
    std::string out;
    for (uint32_t i = 0; i < q->pvals_len; ++i)
        out += std::string(" ") + q->pvals_val[i].name + "=" + q->pvals_val[i].value;
    return out;
}

// The entries of "ifaces=KIND[:ADDRESS],...".
void listed_ifaces(ndmp_connection *c, const std::string &text)
{
    std::vector<std::string> items = split(text, ',');
    // All the vectors get their final size here. The interfaces hold pointers into the other
    // three, and growing one of those later would move its elements and leave the pointers
    // dangling.
    std::vector<ndmp_kdn_iface> ifaces(items.size());
    std::vector<ndmp_tcp_addr> tcp(items.size());
    std::vector<ndmp_tcp6_addr> tcp6(items.size());
    std::vector<std::string> names(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Only the first colon separates, since IPv6 addresses contain colons themselves:
        // "tcp6:::1" gives kind "tcp6" and address "::1". Without a colon the whole item is the
        // kind and the address is empty.
        const size_t colon = items[i].find(':');
        const std::string kind = items[i].substr(0, colon);
        const std::string address = colon == std::string::npos ? "" : items[i].substr(colon + 1);
        names[i] = "if" + std::to_string(i);
        ifaces[i].name = names[i].data();
        ndmp_addr &a = ifaces[i].address;
        if (kind == "tcp6") {
            // The 16 bytes are stored as inet_pton writes them, in network order. The IPv4 address
            // below is a number instead and has to be converted.
            inet_pton(AF_INET6, address.c_str(), tcp6[i].ip6_addr);
            a.addr_type = NDMP_ADDR_TCP6;
            a.u.tcp6 = {1, &tcp6[i]};
            continue;
        }
        in_addr v4{};
        inet_pton(AF_INET, address.c_str(), &v4);
        tcp[i].ip_addr = ntohl(v4.s_addr);
        // A kind that is not recognised becomes a local interface.
        a.addr_type = kind == "tcp"   ? NDMP_ADDR_TCP
                      : kind == "rds" ? NDMP_ADDR_RDS
                      : kind == "rdma" ? NDMP_ADDR_RDMA
                                       : NDMP_ADDR_LOCAL;
        // Three of the kinds share the tcp member of the union. A local address has no data, so
        // its union stays zeroed.
        if (a.addr_type != NDMP_ADDR_LOCAL) a.u.tcp = {1, &tcp[i]};
    }
    ndmp_kdn_get_iface_list_reply r{0, static_cast<uint32_t>(ifaces.size()), ifaces.data()};
    ndmpSendReply(c, 0, &r);
}

// The option "ifaces" replaces the built-in list. Without it the client gets four entries: tcp,
// tcp6, a local one with a name of 50 characters, and rds.
void iface_list(ndmp_connection *c)
{
    if (const char *text = ndmp_test_server_value("ifaces", nullptr)) {
        listed_ifaces(c, text);
        return;
    }
    char eth0[] = "eth0", v6[] = "v6", local[] = "lo";
    std::string long_name(50, 'x');
    ndmp_tcp_addr tcp{0x7F000001, 0, 0, nullptr};
    ndmp_tcp6_addr tcp6{};
    for (int i = 0; i < 16; ++i)
        tcp6.ip6_addr[i] = static_cast<char>(0xF0 + i);
    ndmp_kdn_iface ifaces[4] = {};
    ifaces[0].name = eth0;
    ifaces[0].address.addr_type = NDMP_ADDR_TCP;
    ifaces[0].address.u.tcp = {1, &tcp};
    ifaces[1].name = v6;
    ifaces[1].address.addr_type = NDMP_ADDR_TCP6;
    ifaces[1].address.u.tcp6 = {1, &tcp6};
    ifaces[2].name = long_name.data();
    ifaces[2].address.addr_type = NDMP_ADDR_LOCAL;
    ifaces[3].name = local;
    ifaces[3].address.addr_type = NDMP_ADDR_RDS;
    // The rds entry uses the tcp member and points to the same address as eth0, so nothing but the
    // type tells the two addresses apart.
    ifaces[3].address.u.tcp = {1, &tcp};
    ndmp_kdn_get_iface_list_reply r{0, 4, ifaces};
    ndmpSendReply(c, 0, &r);
}

// SSL on the control connection, with the identity wallet named by
// KD_NDMP_TEST_WALLET: the reply goes out before this side's handshake.
void ssl_listen(ndmp_connection *c)
{
    reply_error(c, NDMP_NO_ERR);
    // The answer has already left in the connection's present form; sent after the handshake it
    // would travel inside the SSL session. For the same reason a failure from here on cannot be
    // reported to the client and shows only in the printed line.
    int err = 0;
    const char *wallet = std::getenv("KD_NDMP_TEST_WALLET");
    zn__set_identity_wallet_loc(wallet, &err);
    int ok = zn__ssl_handshake(ndmpGetCxt(c), ZN_HS_SERVER | ZN_HS_WALLET, &err);
    say("ssl listen %d 0x%X\n", ok, static_cast<unsigned>(err));
}

// Follows the same contract as tape_scsi: true means answered, false means the code is unknown and
// nothing was sent.
bool product(ndmp_connection *c, uint32_t code, void *body)
{
    switch (code) {
    case 0x20C00200u:
        ssl_listen(c);
        return true;
    case 0x20C00205u: {
        // Replies before the mode changes, so the client reads the answer in the mode in which it
        // sent the request.
        reply_error(c, NDMP_NO_ERR);
        int err = 0;
        say("ssl bypass %d\n", zn__ssl_set_bypass_mode(ndmpGetCxt(c), 1, &err));
        return true;
    }
    case 0x20C00300u:
        // The string returned by pvals is a temporary that lives until the end of this statement,
        // so the pointer from c_str() is valid throughout the call. It must not be stored for
        // later use.
        say("credentials%s\n", pvals(static_cast<ndmp_kdn_pval_list *>(body)).c_str());
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x20C00301u: {
        auto *q = static_cast<ndmp_kdn_set_encryptkey_request *>(body);
        // The three byte fields go through key_field because they have a length, not a terminator,
        // and may contain zeros or unprintable bytes that "%s" could not show.
        say("encryptkey %u %u %u %u %u %u %s %s %s\n", q->value[0], q->value[1], q->value[2],
            q->value[3], q->value[4], q->value[5], key_field(q->hash, q->hash_len).c_str(),
            key_field(q->salt, q->salt_len).c_str(),
            key_field(q->material, q->material_len).c_str());
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x20C00302u: {
        say("args%s\n", pvals(static_cast<ndmp_kdn_pval_list *>(body)).c_str());
        // KD_NDMP_TEST_ARGS_VALUE: the reply's value (default: a database
        // job's, which takes no key).
        const char *value = std::getenv("KD_NDMP_TEST_ARGS_VALUE");
        // Base 0 lets the variable be decimal or, with a 0x prefix, hexadecimal: "16" and "0x10"
        // give the same value. Text that is no number gives 0, which is not the same as leaving
        // the variable unset.
        ndmp_kdn_args_reply r{0, value != nullptr
                                     ? static_cast<uint32_t>(std::strtoul(value, nullptr, 0))
                                     : 0x12345u};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20C00303u:
        say("mover args%s\n", pvals(static_cast<ndmp_kdn_pval_list *>(body)).c_str());
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x20C00304u:
        say("sectionoid %u\n", static_cast<ndmp_kdn_set_sectionoid_request *>(body)->section_oid);
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x20C00307u:
        say("setconn type %u\n", static_cast<ndmp_kdn_addr_body *>(body)->address.addr_type);
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x20C00380u: {
        // The limit is 1048576, that is 1 MiB.
        ndmp_kdn_device_xfer_limit_reply r{0, 1u << 20};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20C00381u:
        iface_list(c);
        return true;
    case 0x20C00306u:
    case 0x20C00201u:
    case 0x20C00202u:
    case 0x20C00203u:
    case 0x20C00204u:
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        return false;
    }
}

// Copies by length, not up to a terminator, because a context is a run of bytes. A null pointer
// goes with length 0 and gives an empty string.
std::string bytes(const ndmp_bre_context &c)
{
    return std::string(c.context_val != nullptr ? c.context_val : "", c.context_len);
}

uint64_t quad64(ndmp_u_quad q)
{
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    return uint64_t{q.high} << 32 | q.low;
}

// The contexts of "contexts=HANDLE:TIME:FLAGS,...".
void listed_contexts(ndmp_connection *c, const std::string &text)
{
    // "none" asks for a list without entries, which the split of a text could not express as
    // clearly.
    std::vector<std::string> items = text == "none" ? std::vector<std::string>{} : split(text, ',');
    // Owns the handle bytes. The states below point into these strings, so they have to outlive
    // the send.
    std::vector<std::vector<std::string>> fields;
    std::vector<ndmp_bre_context_state> states(items.size());
    char dump[] = "dump";
    for (const std::string &item : items)
        fields.push_back(split(item, ':'));
    for (size_t i = 0; i < items.size(); ++i) {
        std::vector<std::string> &f = fields[i];
        // Gives each item exactly three fields: missing ones become empty and read as 0, surplus
        // ones are dropped. This has to come before the handle's address is taken, since a resize
        // may move the strings. "abc:100:0x3" yields a handle of 3 bytes, time 100 and flags 3;
        // "abc" alone yields time 0 and flags 0.
        f.resize(3);
        states[i].context = {static_cast<uint32_t>(f[0].size()), f[0].data()};
        states[i].time_stamp = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0));
        states[i].flags = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 0));
        states[i].bu_type = dump;
    }
    ndmp_bre_get_context_list_reply r{0, static_cast<uint32_t>(states.size()), states.data()};
    ndmpSendReply(c, 0, &r);
}

// The option "contexts" replaces the built-in pair. That pair covers both extremes: one context
// with a handle and an environment entry, and one with neither.
void bre_contexts(ndmp_connection *c)
{
    if (const char *text = ndmp_test_server_value("contexts", nullptr)) {
        listed_contexts(c, text);
        return;
    }
    char abc[] = "abc", dump[] = "dump", tar[] = "tar", a[] = "A", one[] = "1";
    ndmp_pval env[] = {{a, one}};
    ndmp_bre_context_state states[2] = {};
    states[0] = {{3, abc}, 100, 3, dump, 1, env, 2};
    states[1] = {{0, nullptr}, 0, 0, tar, 0, nullptr, 9};
    ndmp_bre_get_context_list_reply r{0, 2, states};
    ndmpSendReply(c, 0, &r);
}

bool bre(ndmp_connection *c, uint32_t code, void *body)
{
    // Counts for the life of the process, not per connection, so a second client in the same run
    // no longer gets the context with bytes.
    static int created = 0;
    switch (code) {
    case 0x20500500u: {
        // The first context has bytes, the next ones none.
        char ctx[] = "ctx-1";
        // The length alone makes the later contexts empty; the pointer is set every time. The 5 is
        // the length of "ctx-1" without its terminator.
        ndmp_bre_create_context_reply r{0, {created++ == 0 ? 5u : 0u, ctx}};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500501u:
        say("bre delete %s\n",
            bytes(static_cast<ndmp_bre_delete_context_request *>(body)->context).c_str());
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0x20500503u: {
        auto *q = static_cast<ndmp_bre_preset_mover_request *>(body);
        say("bre preset %llu %u\n", static_cast<unsigned long long>(quad64(q->bytes_moved)),
            q->record_num);
        // Handed to the mover before the reply, so the preset is in place by the time the client
        // sees success and sends its next request.
        ndmp_test_server_mover_preset(quad64(q->bytes_moved), q->record_num);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x20500504u: {
        auto *q = static_cast<ndmp_bre_restart_backup_request *>(body);
        say("bre restart %s %llu type %u node %llu fh %llu\n", bytes(q->context).c_str(),
            static_cast<unsigned long long>(quad64(q->bytes_moved)), q->position.type,
            static_cast<unsigned long long>(quad64(q->position.u.node.node)),
            static_cast<unsigned long long>(quad64(q->position.u.node.fh_info)));
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x20500505u: {
        ndmp_bre_get_server_info_reply r{0, {1, 2, 3, 4}};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500506u:
        bre_contexts(c);
        return true;
    case 0x20500507u: {
        ndmp_bre_get_path_info_reply r{0, 0x80000001u};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500502u:
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        return false;
    }
}

// Turns a null or empty text into "-", so the printed line keeps its number of words.
const char *text_or_dash(const char *s)
{
    return s != nullptr && *s != '\0' ? s : "-";
}

// Three replies, the first two saying more follow: two entries, two, one.
// Even-numbered entries carry one stat. A request with its first value 1
// ends the listing.
void dir_list(ndmp_connection *c, void *body)
{
    // The position in the listing is kept here and not in the request. A full run gives f1 and f2,
    // then f3 and f4, then f5 with no more to follow, after which the next request starts over.
    static int reply_number = 0;
    // Never reset, not even when a listing is ended early. Names stay unique in the process: after
    // a full first listing the second begins with f6.
    static uint32_t entry_number = 0;
    auto *q = static_cast<ndmp_snap_dir_list_request *>(body);
    say("dir list %s first %u\n", text_or_dash(q->path), q->end_listing);
    if (q->end_listing == 1) {
        // Returns to the first reply, so a listing broken off after one reply does not leave the
        // next one starting in the middle.
        reply_number = 0;
        ndmp_snap_dir_list_reply r{0, 0, nullptr, 0};
        ndmpSendReply(c, 0, &r);
        return;
    }
    // The count and the flag are both taken from the old reply number, so they must be worked out
    // before it advances.
    uint32_t count = reply_number < 2 ? 2 : 1;
    bool more = reply_number < 2;
    reply_number = more ? reply_number + 1 : 0;
    // A fixed array, so the name pointers stored in the entries stay valid while later names are
    // filled in.
    std::string names[2];
    ndmp_file_name fn[2] = {};
    ndmp_file_stat st{};
    st.size = {0, 1234};
    ndmp_file files[2] = {};
    for (uint32_t i = 0; i < count; ++i) {
        ++entry_number;
        names[i] = "f" + std::to_string(entry_number);
        fn[i].fs_type = NDMP_FS_UNIX;
        fn[i].u.unix_name = names[i].data();
        files[i].names_len = 1;
        files[i].names_val = &fn[i];
        files[i].node = {0, entry_number};
        if (entry_number % 2 == 0) {
            files[i].stats_len = 1;
            // Entries with a stat share this one, so each reports the same size, 1234.
            files[i].stats_val = &st;
        }
    }
    ndmp_snap_dir_list_reply r{0, count, files, more ? 1u : 0u};
    ndmpSendReply(c, 0, &r);
}

void schedule_info(ndmp_connection *c)
{
    // Thirty values, 0 to 29, which is more than a day has hours. A client that assumes at most 24
    // is caught by this.
    uint16_t hours[30];
    for (int i = 0; i < 30; ++i)
        hours[i] = static_cast<uint16_t>(i);
    char text[] = "sched";
    ndmp_snap_get_schedule_info_reply r{0, {1, 2, 3, 30, hours, 9, 3, text}};
    ndmpSendReply(c, 0, &r);
}

bool snapshots(ndmp_connection *c, uint32_t code, void *body)
{
    switch (code) {
    case 0x20500100u: {
        auto *q = static_cast<ndmp_string_pair *>(body);
        say("snap create %s %s\n", q->first, q->second);
        const bool fail = std::strcmp(q->first, "fail") == 0;
        reply_error(c, fail ? NDMP_ILLEGAL_ARGS_ERR : NDMP_NO_ERR);
        // Called after the reply and only on success, so whatever it sets going comes after the
        // client's answer, and a refused request starts nothing.
        if (!fail) ndmp_test_server_snap_started(code);
        return true;
    }
    case 0x20500101u:
        say("snap delete %s\n", static_cast<ndmp_string_body *>(body)->text);
        reply_error(c, NDMP_NO_ERR);
        ndmp_test_server_snap_started(code);
        return true;
    case 0x20500102u: {
        auto *q = static_cast<ndmp_snap_recover_request *>(body);
        say("snap recover %s names %u flags %u\n", q->snapshot, q->names_len, q->flags);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x20500103u: {
        auto *q = static_cast<ndmp_string_pair *>(body);
        say("snap rename %s %s\n", q->first, q->second);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x20500104u: {
        ndmp_snap_get_server_info_reply r{0, {1, 2, 3, 4, 5}};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500105u: {
        char a[] = "hourly.0", b[] = "nightly.0";
        char *names[] = {a, b};
        ndmp_snap_get_snapshot_names_reply r{0, 2, names};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500106u: {
        char of[] = "/vol/vol0";
        // The braces zero the whole info field; the line below then sets its first byte alone.
        ndmp_snap_get_snapshot_state_reply r{0, 8, of, 10, 20, 1000, {}, 1, 0};
        r.info[0] = 'i';
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500107u: {
        auto *q = static_cast<ndmp_snap_get_cdr_op_state_request *>(body);
        say("cdr op 0x%X\n", q->operation);
        // The middle quad has only its high word set and so stands for 4294967296, between two
        // small values.
        ndmp_snap_get_cdr_op_state_reply r{0, 5, {0, 1}, {1, 0}, {0, 3}, 4};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500108u: {
        char path[] = "/vol/vol0/.snapshot";
        ndmp_snap_get_snapshot_path_reply r{0, 255, 7, path};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x20500109u: {
        auto *q = static_cast<ndmp_snap_set_reserve_request *>(body);
        say("snap reserve %s %u\n", q->file_system, q->reserve);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x2050010Au: {
        ndmp_snap_get_reserve_info_reply r{0, {1, 1}, 20};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x2050010Bu: {
        auto *q = static_cast<ndmp_snap_set_schedule_request *>(body);
        const ndmp_snap_schedule &s = q->schedule;
        // Only the last hour is printed, enough to show that the whole array arrived, and 0 if
        // there is none. The quotes make an empty text visible.
        say("schedule %s %u %u %u hours %u last %u days %u value %u text '%s'\n", q->file_system,
            s.count1, s.count2, s.count3, s.hours_len,
            s.hours_len > 0 ? s.hours_val[s.hours_len - 1] : 0u, s.days, s.value, s.text);
        reply_error(c, NDMP_NO_ERR);
        return true;
    }
    case 0x2050010Cu:
        schedule_info(c);
        return true;
    case 0x2050010Du:
        dir_list(c, body);
        return true;
    case 0x2050FD00u: {
        ndmp_netapp_util_get_session_reply_v1 r{0, 77};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    default:
        return false;
    }
}

void sv_reply(ndmp_connection *c, uint32_t error, uint32_t rseq)
{
    ndmp_sv_reply r{error, rseq};
    ndmpSendReply(c, 0, &r);
}

// The listing answers, mostly shared by a pair of codes from the 0x3xx and 0x4xx ranges. Each kind
// of reply has its own second number, from 11 to 16, so a test can tell which one it got. Some
// texts are empty, to check that the fields after them still decode correctly.
bool snapvault_lists(ndmp_connection *c, uint32_t code, void *body)
{
    char a[] = "a", cc[] = "c", d[] = "d", empty[] = "", s1[] = "s1", s2[] = "s2", s4[] = "s4";
    switch (code) {
    case 0x20500307u:
    case 0x20500401u: {
        // The first string doubles as a switch: "empty" asks for a list without items, which has
        // length 0 and a null pointer.
        bool none = std::strcmp(static_cast<ndmp_string_pair *>(body)->first, "empty") == 0;
        ndmp_sv_snap_sched_item item{a, empty, 3, cc, d, 4};
        ndmp_sv_get_snap_sched_reply r{0, 11, none ? 0u : 1u, none ? nullptr : &item};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x2050030Au:
    case 0x20500405u: {
        ndmp_sv_status item{s1, s2, empty, s4, 2, -1, 3, {1, 0}};
        ndmp_sv_get_status_reply r{0, 12, 1, &item};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x2050030Bu:
    case 0x20500402u: {
        ndmp_sv_snap_status_item items[] = {{s1, s2, 1}, {empty, s4, 2}};
        ndmp_sv_get_snap_status_reply r{0, 13, 2, items};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x2050030Cu: {
        ndmp_svs_client_status_item item{a, cc, d, 5, 6};
        ndmp_svs_get_client_status_reply r{0, 16, 1, &item};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x2050030Du:
    case 0x20500409u: {
        char access[] = "host=a";
        ndmp_sv_get_access_info_reply r{0, 14, access};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    case 0x2050030Fu:
    case 0x2050040Bu: {
        uint32_t list1[] = {1, 3, 33}, list3[] = {31};
        char filer[] = "filer";
        ndmp_sv_tcp_addr addr{0x7F000001, 10566, filer, 0, nullptr};
        // Of the three number lists the middle one is empty, between one of three values and one
        // of a single value. A decoder that mishandles a zero length would misread what follows.
        ndmp_sv_get_info_reply r{0, 15, {1, 2, 3, 4}, 3, list1, 0, nullptr, 1, list3, 1, &addr};
        ndmpSendReply(c, 0, &r);
        return true;
    }
    default:
        return false;
    }
}

// SnapVault requests that only answer: the rseq is the low bits of the code.
bool snapvault(ndmp_connection *c, uint32_t code, void *body)
{
    // The two functions handle different codes, so trying the lists first changes no answer; it
    // only keeps the long replies out of this switch.
    if (snapvault_lists(c, code, body)) return true;
    switch (code) {
    case 0x20500300u:
    case 0x20500301u: {
        auto *q = static_cast<ndmp_svs_create_relationship_request *>(body);
        say("sv 0x%X %s %s %s %u %u addrs %u\n", code, q->text1, q->text2, q->text3, q->value1,
            q->value2, q->addrs.addrs_len);
        bool fail = std::strcmp(q->text1, "fail") == 0;
        // The low 12 bits make the number predictable for a test: 0x20500301 answers 0x301, which
        // is 769.
        sv_reply(c, fail ? NDMP_ILLEGAL_ARGS_ERR : NDMP_NO_ERR, code & 0xFFF);
        return true;
    }
    case 0x20500302u:
    case 0x20500303u:
    case 0x20500304u:
    case 0x20500305u:
    case 0x20500306u:
    case 0x20500308u:
    case 0x20500309u:
    case 0x2050030Eu:
    case 0x20500310u:
    case 0x20500311u:
    case 0x20500400u:
    case 0x20500403u:
    case 0x20500404u:
    case 0x20500406u:
    case 0x20500407u:
    case 0x20500408u:
    case 0x2050040Au:
        say("sv 0x%X\n", code);
        sv_reply(c, NDMP_NO_ERR, code & 0xFFF);
        return true;
    default:
        return false;
    }
}

// One record written as it stands: header words, then body words.
void raw_reply(ndmp_connection *c, uint32_t code, std::vector<uint32_t> body)
{
    // The six header words. The sequence of the request being answered is copied in so that the
    // client matches the reply to it and goes on to decode the body.
    std::vector<uint32_t> words = {
        990, 0, NDMP_MESSAGE_REPLY, code, ndmpGetCurrentHeader(c)->sequence, 0};
    words.insert(words.end(), body.begin(), body.end());
    std::vector<uint32_t> out;
    // The record mark: the top bit says this is the last fragment, the rest is the length in bytes
    // without the mark itself. A body of one word makes 7 words, so 28 bytes and a mark of
    // 0x8000001C.
    out.push_back(htonl(0x80000000u | static_cast<uint32_t>(words.size() * 4)));
    for (uint32_t w : words)
        out.push_back(htonl(w));
    ssize_t n = write(ndmpGetFd(c), out.data(), out.size() * 4);
    (void)n;
}

// Replies cut short or claiming more than they carry.
bool mutated(ndmp_connection *c, uint32_t code)
{
    if (!ndmp_test_server_option("mutate-replies")) return false;
    switch (code) {
    case 0xA00: // mover state: the error word alone
        raw_reply(c, code, {0});
        return true;
    case 0x305: // tape read: almost 4 GiB announced, nothing behind
        // The error word says success and 0xFFFFFF00 is the length, 4294967040 bytes. A client has
        // to compare it with what the record holds before it allocates or copies.
        raw_reply(c, code, {0, 0xFFFFFF00u});
        return true;
    case 0x2050010Du: // directory list: 2^30 entries announced
        raw_reply(c, code, {0, 0x40000000u});
        return true;
    case 0x20C00381u: // interface list: an fc address, which has no such form
        // In order: success, one interface, a name of 4 bytes, the name, the address type, and one
        // more word. The lengths are consistent here; it is the type that cannot be accepted.
        raw_reply(c, code, {0, 1, 4, 0x65746830u, 2, 0});
        return true;
    case 0x20500506u: // context list: a context claiming 1 GiB of bytes
        // Only two words follow the claimed length, so the client must reject it against the
        // record's end.
        raw_reply(c, code, {0, 1, 0x40000000u, 1, 2});
        return true;
    default:
        return false;
    }
}

} // namespace

// Returns true when a reply has been sent, and false when the request is left to the caller. Each
// path has to send at most one reply, as the client matches replies to its requests.
bool ndmp_test_server_more_requests(ndmp_connection *c, uint32_t code, void *body)
{
    // Comes first, since a damaged reply must take the place of the regular one and not follow it.
    if (mutated(c, code)) return true;
    switch (code) {
    case 0x20C00101u:
        diag_units(c);
        return true;
    case 0x20C00103u:
        diag_exec(c, body);
        return true;
    case 0x400:
        // Without the option the request is passed back unanswered, and the groups at the end are
        // not tried either.
        if (!ndmp_test_server_option("data-state")) return false;
        data_state(c);
        return true;
    case 0x401:
    case 0x402:
    case 0x40B:
        data_start(c, code, body);
        return true;
    case 0x404:
        data_env(c);
        return true;
    case 0x409:
        data_listen(c, body);
        return true;
    case 0x40A:
        data_connect(c, body);
        return true;
    case 0x403:
    case 0x407:
        reply_error(c, NDMP_NO_ERR);
        return true;
    case 0xA00:
        mover_state(c);
        return true;
    case 0xA01:
        mover_listen(c, body);
        return true;
    case 0xA09:
        mover_connect(c, body);
        return true;
    case 0xA05: {
        // An empty window is refused, so that a failure can be seen.
        auto *q = static_cast<ndmp_mover_window_request *>(body);
        // Both words must be zero. A length of exactly 4 GiB has a low word of 0 but is not empty.
        bool empty = q->length.high == 0 && q->length.low == 0;
        reply_error(c, empty ? NDMP_ILLEGAL_ARGS_ERR : NDMP_NO_ERR);
        return true;
    }
    case 0xA02:
    case 0xA03:
    case 0xA04:
    case 0xA06:
    case 0xA07:
    case 0xA08:
        reply_error(c, NDMP_NO_ERR);
        return true;
    default:
        // The groups are tried in turn and the first that answers ends the search, so a code must
        // belong to one group only: in a later one it would never be reached.
        return tape_scsi(c, code, body) || product(c, code, body) || bre(c, code, body) ||
               snapshots(c, code, body) || snapvault(c, code, body);
    }
}

} // namespace kd_test
