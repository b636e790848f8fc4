// Internal helpers for the `int *err` convention of the operations. C++ only,
// header-only, never exported.
//
// Two forms, because the modules differ in what a caller may pass:
//   return kd::fail(err, CODE);     // err must be valid; always the failure result 0
//   return kd::set_err(err, code);  // err may be null; 1 when code is 0, else 0
#ifndef KD_PLATFORM_ERROR_RETURN_H
#define KD_PLATFORM_ERROR_RETURN_H

// Shared by the libraries of Keldrin (each defines KD_LIBRARY_BUILDING).
#ifndef KD_LIBRARY_BUILDING
#error "private header of Keldrin's libraries: include the module's public header instead"
#endif

namespace kd
{

inline int fail(int *err, int code)
{
    *err = code;
    return 0;
}

inline int set_err(int *err, int code)
{
    if (err != nullptr) *err = code;
    return code == 0 ? 1 : 0;
}

} // namespace kd

#endif
