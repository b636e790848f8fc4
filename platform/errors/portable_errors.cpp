// Host-independent error numbers.
#include "platform/errors/portable_errors.h"

namespace
{

// Translates error numbers between this host and the portable codes by searching one table in
// either direction, passing unmatched values through unchanged.
struct Pair {
    int code;
    int value;
};

#define SY_PAIR(name, code, value) {code, value},
// Built from SY_ERRORS, so a pair added there reaches both functions and the constants together.
constexpr Pair kTable[] = {SY_ERRORS(SY_PAIR)};
#undef SY_PAIR

} // namespace

extern "C" {

int sy__sys_to_zid(int value, int *code)
{
    for (const Pair &p : kTable) {
        if (p.value == value) {
            if (code != nullptr) *code = p.code;
            return 1;
        }
    }
    if (code != nullptr) *code = value;
    return 0;
}

int sy__zid_to_sys(int code, int *value)
{
    for (const Pair &p : kTable) {
        if (p.code == code) {
            if (value != nullptr) *value = p.value;
            return 1;
        }
    }
    if (value != nullptr) *value = code;
    return 1;
}

} // extern "C"
