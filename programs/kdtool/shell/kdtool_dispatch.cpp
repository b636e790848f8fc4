// The dispatcher: splits a chain at ";" words, finds each command, checks
// its argument rule and the user's right, and runs its handler.
#include <cstring>

#include "core/tools/tools.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

void print_words(int argc, char **argv)
{
    for (int i = 0; i < argc && std::strcmp(argv[i], ";") != 0; ++i)
        cvt__print("%s ", argv[i]);
}

// Only the web tool's two settings may be read without the right: the
// web tool runs under the service's account, not as a logged-in user.
bool web_tool_read(const cvt_command *c, int argc, char **argv)
{
    return !(c->args & CVT_ARGS_NONE) && argc == 3 && std::strcmp(argv[0], "lsp") == 0 &&
           std::strcmp(argv[1], "--webpass") == 0 &&
           (std::strcmp(argv[2], "daemons/webpass") == 0 ||
            std::strcmp(argv[2], "security/webinactivitytimeout") == 0);
}

} // namespace

extern "C" {

KDTOOL_API int cvt__dispatch(int argc, char **argv)
{
    if (argc <= 0) return 0;
    auto &s = kd::cvt::session();
    int semi = -1;
    for (int i = 0; i < argc; ++i)
        if (std::strcmp(argv[i], ";") == 0) {
            semi = i;
            break;
        }
    if (semi >= 0) {
        if (!s.chain_header) {
            cvt__print("Output of command: ");
            print_words(semi, argv);
            cvt__print("\n\n");
            s.chain_header = true;
        }
        cvt__dispatch(semi, argv);
        int rest = argc - semi - 1;
        if (rest <= 0) {
            s.chain_header = false;
            return 0;
        }
        cvt__print("\nOutput of command: ");
        print_words(rest, argv + semi + 1);
        cvt__print("\n\n");
        int status = cvt__dispatch(rest, argv + semi + 1);
        s.chain_header = false;
        return status;
    }
    const cvt_command *c = cvt__lookup_command(argv[0]);
    if (c == nullptr) {
        cvt__error(0, "Error: unknown command, %s\n", argv[0]);
        return 1;
    }
    if ((c->args & CVT_ARGS_REQUIRED) && argc == 1) {
        cvt__error(0, "Error: %s requires one or more arguments.\n", c->name);
        return 1;
    }
    if ((c->args & CVT_ARGS_NONE) && argc > 1) {
        cvt__error(0, "Error: %s requires no arguments.\n", c->name);
        return 1;
    }
    if (web_tool_read(c, argc, argv)) return c->handler(argc, argv);
    if (c->right < CVT_RIGHT_NONE && !qtl__user_has(c->right)) {
        cvt__error(0, "Error: insufficient rights to perform operation.\n");
        return 1;
    }
    return c->handler(argc, argv);
}

} // extern "C"
