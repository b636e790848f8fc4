// The value of one hexadecimal digit, for the modules that read hex texts.
// C++ only, header-only, never exported.
#ifndef KD_PLATFORM_HEX_INTERNAL_H
#define KD_PLATFORM_HEX_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

namespace kd
{

// 0 to 15 for a digit of either case, -1 for any other character.
inline int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace kd

#endif
