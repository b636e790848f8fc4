/* Host-independent error numbers: 0x20001A00 + n stands for a C library or
 * socket error number when it travels to another host. Module 26 registers
 * no text table. */
#ifndef KD_PLATFORM_PORTABLE_ERRORS_H
#define KD_PLATFORM_PORTABLE_ERRORS_H

#include <errno.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

#define SY_PORTABLE_BASE 0x20001A00

/* The portable codes, each with the system value it stands for on this host:
 * the C library's number of that name, or the Winsock number for socket
 * errors (which travel as Winsock numbers here too). The codes never change. */
#define SY_ERRORS(X)                                                                               \
    X(SY_ERR_PERM, 0x20001A01, EPERM)                                                              \
    X(SY_ERR_NOENT, 0x20001A02, ENOENT)                                                            \
    X(SY_ERR_SRCH, 0x20001A03, ESRCH)                                                              \
    X(SY_ERR_INTR, 0x20001A04, EINTR)                                                              \
    X(SY_ERR_IO, 0x20001A05, EIO)                                                                  \
    X(SY_ERR_NXIO, 0x20001A06, ENXIO)                                                              \
    X(SY_ERR_2BIG, 0x20001A07, E2BIG)                                                              \
    X(SY_ERR_BADF, 0x20001A08, EBADF)                                                              \
    X(SY_ERR_CHILD, 0x20001A09, ECHILD)                                                            \
    X(SY_ERR_AGAIN, 0x20001A0A, EAGAIN)                                                            \
    X(SY_ERR_NOMEM, 0x20001A0B, ENOMEM)                                                            \
    X(SY_ERR_ACCES, 0x20001A0C, EACCES)                                                            \
    X(SY_ERR_FAULT, 0x20001A0D, EFAULT)                                                            \
    X(SY_ERR_PFNOSUPPORT, 0x20001A0E, 10046)                                                       \
    X(SY_ERR_BUSY, 0x20001A0F, EBUSY)                                                              \
    X(SY_ERR_EXIST, 0x20001A10, EEXIST)                                                            \
    X(SY_ERR_XDEV, 0x20001A11, EXDEV)                                                              \
    X(SY_ERR_NODEV, 0x20001A12, ENODEV)                                                            \
    X(SY_ERR_NOTDIR, 0x20001A13, ENOTDIR)                                                          \
    X(SY_ERR_ISDIR, 0x20001A14, EISDIR)                                                            \
    X(SY_ERR_INVAL, 0x20001A15, EINVAL)                                                            \
    X(SY_ERR_NFILE, 0x20001A16, ENFILE)                                                            \
    X(SY_ERR_MFILE, 0x20001A17, EMFILE)                                                            \
    X(SY_ERR_NOTTY, 0x20001A18, ENOTTY)                                                            \
    X(SY_ERR_AFNOSUPPORT, 0x20001A19, 10047)                                                       \
    X(SY_ERR_FBIG, 0x20001A1A, EFBIG)                                                              \
    X(SY_ERR_NOSPC, 0x20001A1B, ENOSPC)                                                            \
    X(SY_ERR_SPIPE, 0x20001A1C, ESPIPE)                                                            \
    X(SY_ERR_ROFS, 0x20001A1D, EROFS)                                                              \
    X(SY_ERR_MLINK, 0x20001A1E, EMLINK)                                                            \
    X(SY_ERR_PIPE, 0x20001A1F, EPIPE)                                                              \
    X(SY_ERR_WOULDBLOCK, 0x20001A20, 10035)                                                        \
    X(SY_ERR_NETDOWN, 0x20001A21, 10050)                                                           \
    X(SY_ERR_NETUNREACH, 0x20001A22, 10051)                                                        \
    X(SY_ERR_NETRESET, 0x20001A23, 10052)                                                          \
    X(SY_ERR_CONNABORTED, 0x20001A24, 10053)                                                       \
    X(SY_ERR_CONNRESET, 0x20001A25, 10054)                                                         \
    X(SY_ERR_NOBUFS, 0x20001A26, 10055)                                                            \
    X(SY_ERR_ISCONN, 0x20001A27, 10056)                                                            \
    X(SY_ERR_NOTCONN, 0x20001A28, 10057)                                                           \
    X(SY_ERR_SHUTDOWN, 0x20001A29, 10058)                                                          \
    X(SY_ERR_TIMEDOUT, 0x20001A2A, 10060)                                                          \
    X(SY_ERR_CONNREFUSED, 0x20001A2B, 10061)                                                       \
    X(SY_ERR_LOOP, 0x20001A2C, 10062)                                                              \
    X(SY_ERR_NAMETOOLONG, 0x20001A2D, ENAMETOOLONG)                                                \
    X(SY_ERR_NOTEMPTY, 0x20001A2E, ENOTEMPTY)
enum { SY_ERRORS(ER_CODE_CONSTANT) };

FSP_BEGIN_DECLS

/* The portable code of a system value.
 *   value  a C library error number or a Winsock number
 *   code   receives the portable code (SY_ERR_*), or value itself when it has
 *          none; may be null
 * Returns 1 when value has a portable code, else 0. */
FSP_API int sy__sys_to_zid(int value, int *code);

/* The system value of a portable code.
 *   code   a portable code (SY_ERR_*) or any other code
 *   value  receives the system value, or code itself when code is not a
 *          portable code; may be null
 * Returns 1. */
FSP_API int sy__zid_to_sys(int code, int *value);

FSP_END_DECLS

#endif
