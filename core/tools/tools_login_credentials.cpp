/* The terminal password prompt and a user's logon identity on this host. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_login_internal.h"

#include "core/messaging/message_output.h"
#include "core/objects/user_objects.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/system/users_groups.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

// Reads a password from the terminal without echo, and picks the logon identity that fits this
// host from a flat list of domain, account and password texts. The pick prefers an entry with the
// host's name, then one whose account exists here, then the "*" entry. The caller receives three
// tagged heap copies or none, and the working copies of the passwords are wiped on the way out.
const char kDomainTag[] = "KDqtl/domain";
const char kAccountTag[] = "KDqtl/username";
const char kPasswordTag[] = "KDqtl/password";

// Whether the account is in the user database; 0, or the errno of a failed
// lookup (ENOENT when the account is simply not there).
int lookup_account(const std::string &account)
{
    ug__id *id = nullptr;
    int err = 0;
    if (ug__get_id_from_name(UG_KIND_USER, account.c_str(), &id, &err)) {
        ug__free(id);
        return 0;
    }
    // A failed lookup carries its system code; anything else means the
    // account is not there.
    return err > ER_SYSTEM_BASE && err < 2 * ER_SYSTEM_BASE ? err - ER_SYSTEM_BASE : ENOENT;
}

char *heap_copy(const char *tag, const char *text)
{
    size_t n = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(mm__malloc(tag, static_cast<int>(n)));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

} // namespace

// Returns 1 even at the end of input or on a read error, with whatever was read until then, so
// callers have to judge the text itself.
int kd::qtl::read_password(int fd, const char *prompt, char *buf, int size)
{
    if (size > 0) std::memset(buf, 0, static_cast<size_t>(size));
    if (prompt != nullptr) tio__write(CV_LEVEL_OUTPUT, prompt);
    struct termios saved {
    };
    // When fd isn't a terminal there is no echo to switch off, and the line is read all the same,
    // for instance from a pipe.
    bool terminal = tcgetattr(fd, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    int kept = 0;
    for (;;) {
        char ch = 0;
        // One byte at a time, so nothing after the line end is taken from the descriptor.
        ssize_t n = read(fd, &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || ch == '\n' || ch == '\r') break;
        // Surplus characters are read but dropped, so they don't spill into the next read. With
        // size 4, "abcdef" leaves "abc" and the final zero from the memset.
        if (kept < size - 1) buf[kept++] = ch;
    }
    if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
    // The user's Enter wasn't echoed, so the cursor is moved to a new line here.
    tio__write(CV_LEVEL_OUTPUT, "\n");
    return 1;
}

int qtl__get_password(const char *prompt, char *buf, int size)
{
    return kd::qtl::read_password(STDIN_FILENO, prompt, buf, size);
}

int qtl__get_logon_credentials(const tx_text_list *domains, const char *, int clear, char **domain,
                               char **account, char **password, int *err)
{
    *err = 0;
    if (domains == nullptr) return kd::fail(err, QTL_ERR_NO_DOMAIN);
    std::vector<std::string> t;
    for (int i = 0; i < domains->count; ++i)
        t.emplace_back(domains->entries[i] != nullptr ? domains->entries[i] : "");
    // The copies hold passwords: wiped however the call ends.
    struct Wipe {
        // Refers to t, which is declared earlier and so destroyed later: the strings still exist
        // when the destructor wipes them.
        std::vector<std::string> &texts;
        ~Wipe()
        {
            for (std::string &text : texts)
                explicit_bzero(text.data(), text.size());
        }
    } wipe{t};
    char host[HOST_NAME_MAX + 1] = {};
    bool named = gethostname(host, sizeof host) == 0 && host[0] != '\0';
    size_t chosen = t.size();
    std::string chosen_domain;
    // An entry with the host's exact name wins wherever it stands, and its account isn't looked
    // up. An incomplete last group is skipped: of 7 texts, the groups at 0 and 3 count.
    if (named)
        for (size_t i = 0; i + 2 < t.size() && chosen == t.size(); i += 3)
            if (t[i] == host) chosen = i, chosen_domain = t[i];
    size_t any = t.size();
    for (size_t i = 0; i + 2 < t.size() && chosen == t.size(); i += 3) {
        if (t[i] == "*") {
            // Only remembered, so a local account further down still goes first; of several "*"
            // entries the last one is used.
            any = i;
            continue;
        }
        // An account "domain\account" is known here when the domain is this
        // host (by name, or ".") and the user database holds the account.
        if ((t[i] == "." || (named && t[i] == host)) && lookup_account(t[i + 1]) == 0)
            chosen = i, chosen_domain = t[i];
    }
    if (chosen == t.size() && any != t.size()) {
        int e = lookup_account(t[any + 1]);
        // This is the last candidate, so a failed lookup is reported instead of being passed over
        // as in the loop above.
        if (e != 0) return kd::fail(err, ER_SYSTEM_BASE + e);
        chosen = any;
        chosen_domain = named ? host : ".";
    }
    if (chosen == t.size()) return kd::fail(err, QTL_ERR_NOT_IN_DOMAIN);
    char clear_text[QUS_PASSWORD_SIZE] = {};
    if (clear) {
        std::strncpy(clear_text, t[chosen + 2].c_str(), sizeof clear_text - 1);
    } else if (!qus__decode_password(t[chosen + 2].c_str(), clear_text, err)) {
        explicit_bzero(clear_text, sizeof clear_text);
        return 0;
    }
    *domain = heap_copy(kDomainTag, chosen_domain.c_str());
    *account = heap_copy(kAccountTag, t[chosen + 1].c_str());
    *password = heap_copy(kPasswordTag, clear_text);
    explicit_bzero(clear_text, sizeof clear_text);
    // All three copies or none: if one allocation failed, the others are released, the password
    // being wiped first.
    if (*domain != nullptr && *account != nullptr && *password != nullptr) return 1;
    if (*password != nullptr) {
        explicit_bzero(*password, std::strlen(*password));
        mm__free(kPasswordTag, *password);
    }
    if (*domain != nullptr) mm__free(kDomainTag, *domain);
    if (*account != nullptr) mm__free(kAccountTag, *account);
    *domain = *account = *password = nullptr;
    return kd::fail(err, QTL_ERR_NO_DEVLIST_MEMORY);
}
