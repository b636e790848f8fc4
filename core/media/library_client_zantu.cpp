/* The argument text of the daemon that serves ZANTU tape libraries, as the
 * service daemon's tokenizer reads it back. */
#include "core/media/library_client_zantu.h"

#include <cstdio>
#include <string>

namespace
{

// Characters the tokenizer splits at or reads as quoting, escapes or a
// comment; control characters are quoted too so that no shell-like reader
// along the way can take them for a line end.
bool needs_quotes(unsigned char c)
{
    return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#';
}

// The word as the tokenizer reads it back: itself, or double-quoted with
// backslashes before the backslashes and double quotes it holds.
std::string word(const char *text)
{
    if (text == nullptr) text = "";
    bool quote = *text == '\0';
    for (const char *p = text; *p != '\0'; ++p)
        quote = quote || needs_quotes(static_cast<unsigned char>(*p));
    if (!quote) return text;
    std::string q = "\"";
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') q += '\\';
        q += *p;
    }
    return q + '"';
}

} // namespace

void qtl__build_kdzanlibd_commandline(char *buf, int size, const char *server, int port, int id,
                                      const char *user, const char *library)
{
    if (buf == nullptr || size <= 0) return;
    try {
        std::string text =
            " -a " + word(server) + " -p " + std::to_string(port) + " -i " + std::to_string(id);
        if (user != nullptr && *user != '\0') text += " -u " + word(user);
        text += " -l " + word(library);
        std::snprintf(buf, static_cast<size_t>(size), "%s", text.c_str());
    } catch (...) {
        buf[0] = '\0';
    }
}
