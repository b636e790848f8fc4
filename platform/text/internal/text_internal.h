/* Private to the text module's source files. */
#ifndef KD_PLATFORM_TEXT_INTERNAL_H
#define KD_PLATFORM_TEXT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include "platform/internal/module_init.h"
#include "platform/text/text.h"

#define TX_TAG_LIST "FSPtx/text list"
#define TX_TAG_ENTRY "FSPtx/text list entry"
#define TX_TAG_TEMP_TOKEN "FSPtx/temp token"
#define TX_TAG_FLAT "FSPtx/flattened text list"

namespace kd::tx
{

/* The quoting part's buffer behind tx__tokenize's quoted results; released
 * by release() at the module's last term. */
struct QuotedToken {
    char *text = nullptr;
    int size = 0;
    void release();
    ~QuotedToken() { release(); }
};

/* Per-thread state of the text module (consumer 24). */
struct State {
    QuotedToken quoted;
};
using Module = kd::Module<State, TLS_CONSUMER_TX, TX_VERSION>;

inline bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}
inline bool is_lower(int c)
{
    return c >= 'a' && c <= 'z';
}
inline bool is_upper(int c)
{
    return c >= 'A' && c <= 'Z';
}
inline bool is_alpha(int c)
{
    return is_lower(c) || is_upper(c);
}
inline bool is_octal(int c)
{
    return c >= '0' && c <= '7';
}
inline int to_lower(int c)
{
    return is_upper(c) ? c - 'A' + 'a' : c;
}
inline int to_upper(int c)
{
    return is_lower(c) ? c - 'a' + 'A' : c;
}

} // namespace kd::tx

#endif
