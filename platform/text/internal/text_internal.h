/* Private to the text module's source files. */
#ifndef KD_PLATFORM_TEXT_INTERNAL_H
#define KD_PLATFORM_TEXT_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

/* Per-thread state of the text module (consumer 24). */
struct tx_context {
    char *temp_token = nullptr; /* buffer behind tx__tokenize's quoted results */
    int temp_size = 0;
};

#define TX_TAG_LIST "FSPtx/text list"
#define TX_TAG_ENTRY "FSPtx/text list entry"
#define TX_TAG_TEMP_TOKEN "FSPtx/temp token"
#define TX_TAG_FLAT "FSPtx/flattened text list"

namespace tx_internal
{

/* The calling thread's module state, or null when tx__init was not called. */
tx_context *context();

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

} // namespace tx_internal

#endif
