// The background server's clients: --background starts a server under a
// new key, --terminate ends one, --connect sends it one command line and
// prints the output as it comes, answering its questions from this
// terminal.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_background_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

using kd::cvt::put32;
using kd::cvt::session;

// Launches, ends or uses a background server by exchanging messages of the tool's own module with
// it. Launch and terminate send one request and take a status back. Connect holds a longer talk:
// an exec message hands the server its turn and an output message hands it back, until an output
// says that nothing follows. The session's key selects the server, so it must be set before the
// connection is opened; launch makes a new one itself. Message lengths count the 16-byte header,
// while the bodies built here leave it out.
constexpr int kHeader = 16;
constexpr int kPassphraseMax = 128;

// The connection to the key's server; the service daemon starts one when
// none runs.
cvd_bhandle *connect_server(int *err)
{
    const std::string qualifier = "--key " + session().key;
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(&cvd__local_cdesc, CVT_COMPONENT, qualifier.c_str(), 0, &h, err))
        return nullptr;
    return h;
}

// Uses an error variable of its own, so the caller's err from the exchange survives to be printed
// afterwards.
void disconnect(cvd_bhandle *h)
{
    int err = 0;
    cvd__disconnect_buffered(h, &err);
}

uu_uuid my_user()
{
    const qob_object *u = session().logged_in;
    return u != nullptr ? u->uuid : uu_uuid{};
}

// One request answered by a status without error.
bool status_exchange(cvd_bhandle *h, int message, int length, const unsigned char *body, int *err)
{
    ns_header hdr{CVD_MODULE_CVT, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length),
                  0, {}};
    if (!cvd__sar(h->conn, &hdr, body, err)) return false;
    int code = 0;
    // A refusal is a reply that did arrive, so it is looked for apart from a failed exchange; its
    // code becomes *err and the caller prints the server's reason.
    if (cvd__error_response(h->conn, &code)) {
        *err = code;
        return false;
    }
    return cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, err) != 0;
}

// The pass phrase that replaces --querypassphrase, asked before anything
// is sent.
bool ask_passphrase(std::string *phrase)
{
    // With the gui setting the phrase is read as a plain answer line; the end of the input leaves
    // it empty, which is refused below.
    if (session().gui) {
        if (!kd::cvt::read_answer(phrase, kPassphraseMax - 1)) phrase->clear();
    } else {
        char buf[kPassphraseMax + 1] = "";
        if (!cvt__query_password(buf, kPassphraseMax, "Enter encryption passphrase")) return false;
        *phrase = buf;
        std::memset(buf, 0, sizeof buf);
    }
    if (phrase->empty()) {
        cvt__error(0, "Error: empty encryption passphrase.\n");
        return false;
    }
    return true;
}

// The words as one line the server's tokenizer reads back word for word.
bool command_text(int argc, char **argv, std::string *text)
{
    std::string phrase;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) *text += ' ';
        // The bare option becomes one with a value: "x --querypassphrase" goes out as "x
        // --passphrase P". The phrase is asked for once, and a second occurrence reuses it.
        if (std::strcmp(argv[i], "--querypassphrase") == 0) {
            if (phrase.empty() && !ask_passphrase(&phrase)) return false;
            *text += "--passphrase ";
            *text += tx__tokenize(phrase.c_str());
        } else {
            *text += tx__tokenize(argv[i]);
        }
    }
    std::fill(phrase.begin(), phrase.end(), '\0');
    // The message body of a command has room for CVT_BKGD_LINE_MAX characters and a NUL, so a
    // longer text must stop here.
    if (text->size() > CVT_BKGD_LINE_MAX) {
        cvt__error(0, "Error: command line too long; %d max.\n", CVT_BKGD_LINE_MAX + 1);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Connects under a newly created UUID, which makes the service daemon start a server for it, then
// sends the user and the idle limit. The key is printed after the server has accepted both, bare
// for gui callers and in a sentence otherwise.
KDTOOL_API int cvt__bkgd_launch(void)
{
    auto &s = session();
    uu_uuid key{};
    int err = 0;
    if (!uu__create(&key, &err)) {
        cvt__error(err, "Error: can't create UUID\n");
        return 1;
    }
    char text[UU_STRING_SIZE] = "";
    uu__to_string(&key, text);
    s.key = text;
    cvd_bhandle *h = connect_server(&err);
    if (h == nullptr) {
        cvt__error(err, "Error: can't launch local kdtool\n");
        return 1;
    }
    unsigned char body[CVT_BKGD_INIT_LEN - kHeader] = {};
    const uu_uuid user = my_user();
    kd::cvt::put_uuid(body, user);
    put32(body + 16, static_cast<uint32_t>(s.timeout));
    const bool ok = status_exchange(h, CVT_BKGD_INIT, CVT_BKGD_INIT_LEN, body, &err);
    disconnect(h);
    if (!ok) {
        cvt__error(err, "Error: can't send init message to background process\n");
        return 1;
    }
    if (s.gui)
        cvt__print("%s\n", text);
    else
        cvt__print("Background kdtool key is \"%s\".\n", text);
    return 0;
}

// Returns once the server has acknowledged the request. The server leaves its loop after this
// connection is gone, so its teardown may still be running when this returns 0.
KDTOOL_API int cvt__bkgd_terminate(void)
{
    int err = 0;
    cvd_bhandle *h = connect_server(&err);
    if (h == nullptr) {
        cvt__error(err, "Error: can't connect to kdtool\n");
        return 1;
    }
    unsigned char body[CVT_BKGD_SHUTDOWN_LEN - kHeader] = {};
    const uu_uuid user = my_user();
    kd::cvt::put_uuid(body, user);
    const bool ok = status_exchange(h, CVT_BKGD_SHUTDOWN, CVT_BKGD_SHUTDOWN_LEN, body, &err);
    disconnect(h);
    if (!ok) {
        cvt__error(err, "Error: can't send shutdown message to background process\n");
        return 1;
    }
    return 0;
}

// Returns 0 when the conversation ended in order. The command's own exit status is not part of an
// output message, so 0 does not mean that the command succeeded.
KDTOOL_API int cvt__bkgd_connect(int argc, char **argv)
{
    auto &s = session();
    std::string text;
    if (!command_text(argc, argv, &text)) return 1;
    int err = 0;
    cvd_bhandle *h = connect_server(&err);
    if (h == nullptr) {
        cvt__error(err, "Error: can't connect to kdtool\n");
        return 1;
    }
    // The first message carries the command; each later one gives the
    // server its turn, with a terminal line when the output asked for one.
    std::vector<unsigned char> body(CVT_BKGD_EXEC_LEN - kHeader + CVT_BKGD_LINE_MAX + 1, 0);
    const uu_uuid user = my_user();
    put32(body.data() + CVT_BKGD_EXEC_WORD_AT, static_cast<uint32_t>(s.timeout));
    kd::cvt::put_uuid(body.data() + CVT_BKGD_EXEC_USER_AT, user);
    std::memcpy(body.data() + CVT_BKGD_EXEC_TEXT_AT, text.c_str(), text.size() + 1);
    // The NUL is sent and counted, because the server refuses a new command without one: a text of
    // 5 characters adds 6 to the fixed length.
    int length = CVT_BKGD_EXEC_LEN + static_cast<int>(text.size()) + 1;
    // The server's turn goes back before the output is printed, so that it
    // gathers the next message meanwhile.
    const std::vector<unsigned char> turn(CVT_BKGD_EXEC_LEN - kHeader, 0);
    ns_header turn_header{CVD_MODULE_CVT, CVT_BKGD_EXEC, 0, CVT_BKGD_EXEC_LEN, 0, {}};
    std::vector<unsigned char> next = turn;
    next[CVT_BKGD_EXEC_CONT_AT] = 1;
    // True when the server's next turn has already been written, so the loop has a reply to read
    // and must not send again.
    bool sent = false;
    for (;;) {
        ns_header hdr{CVD_MODULE_CVT, CVT_BKGD_EXEC, 0, static_cast<uint32_t>(length), 0, {}};
        int code = 0;
        bool ok = (sent ? cvd__read(h->conn, &err) : cvd__sar(h->conn, &hdr, body.data(), &err)) != 0;
        if (ok && cvd__error_response(h->conn, &code)) {
            err = code;
            ok = false;
        }
        if (ok) ok = cvd__right_type(h->conn, CVD_MODULE_CVT, CVT_BKGD_OUTPUT, &err) != 0;
        const ns_header *rh = ok ? cvd__reply_header(h->conn) : nullptr;
        const unsigned char *rb = ok ? cvd__reply_body(h->conn) : nullptr;
        // The server builds a body from 4 fixed bytes, the text and a NUL: "abc" makes 8 bytes,
        // and 5 is the least it sends.
        const int rlen = rh != nullptr ? static_cast<int>(rh->length) - kHeader : 0;
        // An output text comes with its NUL.
        if (ok && (rlen < CVT_BKGD_OUTPUT_LEN - kHeader + 1 || rb[rlen - 1] != '\0')) {
            err = CVD_ERR_MALFORMED;
            ok = false;
        }
        const bool more = ok && rb[0] != 0, wanted = ok && rb[1] != 0;
        std::string out;
        if (ok && rlen > CVT_BKGD_OUTPUT_LEN - kHeader + 1)
            out.assign(reinterpret_cast<const char *>(rb + 4));
        sent = false;
        if (more && !wanted) {
            ok = cvd__write(h->conn, &turn_header, next.data(), &err) != 0;
            sent = ok;
        }
        if (!out.empty()) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fflush(stdout);
        }
        if (!ok) {
            cvt__error(err, "Error: can't send exec message to background process\n");
            disconnect(h);
            return 1;
        }
        if (!more) break;
        if (sent) continue;
        // The server waits for input: the first message's buffer is reused, so the command's text
        // and user are cleared out of it first.
        std::fill(body.begin(), body.end(), 0);
        body[CVT_BKGD_EXEC_CONT_AT] = 1;
        length = CVT_BKGD_EXEC_LEN;
        char line[CVT_BKGD_LINE_MAX + 1] = "";
        // A failed read is sent as an empty line; the server still gets its turn and the command
        // goes on with no input.
        if (tio__read(line, sizeof line) < 0) line[0] = '\0';
        const int n = static_cast<int>(std::strlen(line));
        body[CVT_BKGD_EXEC_INPUT_AT] = 1;
        // This word held the idle limit in the first message; with input it is the byte count,
        // which must match the bytes sent exactly. No NUL is added.
        put32(body.data() + CVT_BKGD_EXEC_WORD_AT, static_cast<uint32_t>(n));
        std::memcpy(body.data() + CVT_BKGD_EXEC_TEXT_AT, line, static_cast<size_t>(n));
        length += n;
    }
    disconnect(h);
    return 0;
}

} // extern "C"
