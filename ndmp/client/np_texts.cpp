// Texts of the client's numbers, and the auth keywords.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "ndmp/client/internal/np_internal.h"

namespace
{

// Turns protocol numbers into words by table lookup, and an auth keyword into its flag bits. Most
// of the number calls share from_table, which learns the row count from the array's type and
// writes "unknown value N" for a number outside the table. A row's position is its number, so rows
// must not be reordered or removed. The text goes into the caller's buffer, which is also returned
// so a call can sit inside a print argument; the longest text here needs 27 bytes with its
// terminator.
template <size_t N> char *from_table(const char *const (&rows)[N], int n, char *buf)
{
    if (n >= 0 && static_cast<size_t>(n) < N && rows[n] != nullptr)
        std::strcpy(buf, rows[n]);
    else
        std::sprintf(buf, "unknown value %d", n);
    return buf;
}

// Rows 0 to 6 exist, so 0 gives "unknown" while 7 gives "unknown value 7".
const char *const kObjects[] = {"unknown",         "connection",      "mover",           "data",
                                "snapshot_create", "snapshot_delete", "snapshot_recover"};
const char *const kStates[] = {"unknown", "idle",   "halted",    "paused",
                               "listen",  "active", "data read", "connected"};
// The "reserved" row at 10 holds its place so that 11 is still "connection closed".
const char *const kReasons[] = {"unknown",
                                "op not in progress",
                                "connected",
                                "connection refused",
                                "connection shutdown",
                                "end of medium",
                                "end of window",
                                "end of file",
                                "seek request",
                                "media error",
                                "reserved",
                                "connection closed",
                                "abort request received",
                                "internal error",
                                "connection error",
                                "successful",
                                "split attempted",
                                "failed",
                                "successful with exceptions"};
const char *const kDataOps[] = {"unknown", "idle", "backup", "recover", "recover_fh"};
const char *const kMoverModes[] = {"unknown", "backup", "recover", "noaction"};
const char *const kAddrTypes[] = {"unknown", "local", "tcp", "fc", "ipc", "tcp6", "rds", "rdma"};
// Has no "unknown" row: 0 is already a real type, "dir".
const char *const kFtypes[] = {"dir",   "fifo", "cspec", "bspec", "file",
                               "slink", "sock", "regis", "other"};
// The svs names fill 1 to 8 and the svp names 9 to 12.
const char *const kSvKinds[] = {"unknown",
                                "svs_create_snap",
                                "svs_abort_snap",
                                "svs_create_relationship",
                                "svs_delete_relationship",
                                "svs_restart_relationship",
                                "svs_release_relationship",
                                "svs_transfer_backup",
                                "svs_abort_transfer",
                                "svp_create_snap",
                                "svp_recover_backup",
                                "svp_abort_transfer",
                                "svp_release_relationship"};
const char *const kSvStatus[] = {"idle",      "transferring", "pending",   "aborting",
                                 "migrating", "quiescing",    "resyncing", "waiting"};
// Here "unknown" is the last row, number 5, and 0 means "uninitialized".
const char *const kSvState[] = {"uninitialized", "snapmirrored", "brokenoff",
                                "quiesced",      "source",       "unknown"};

// Pairs a keyword with the flags it stands for; the ssl forms add NP_AUTH_SSL to the plain
// method's flag.
struct Keyword {
    const char *word;
    int bits;
};
// Two words may share the same bits, as "negotiated" and "mostsecure" do, so the bits cannot be
// mapped back to one word.
const Keyword kAuthWords[] = {
    {"none", NP_AUTH_NONE},
    {"sslnone", NP_AUTH_SSL | NP_AUTH_NONE},
    {"text", NP_AUTH_TEXT},
    {"ssltext", NP_AUTH_SSL | NP_AUTH_TEXT},
    {"md5", NP_AUTH_MD5},
    {"sslmd5", NP_AUTH_SSL | NP_AUTH_MD5},
    {"cv_a", NP_AUTH_TOKEN},
    {"negotiated", NP_AUTH_NEGOTIATED},
    {"mostsecure", NP_AUTH_NEGOTIATED},
};

} // namespace

extern "C" {

FSP_API char *np__object_to_text(int n, char *buf)
{
    return from_table(kObjects, n, buf);
}
FSP_API char *np__state_to_text(int n, char *buf)
{
    return from_table(kStates, n, buf);
}
FSP_API char *np__reason_to_text(int n, char *buf)
{
    // Product reasons are tested first because the flag bit is not part of the number. The flag
    // combined with 5 prints as "QEX reason 5" and never reaches the table.
    if ((n & NP_REASON_PRODUCT) != 0) {
        std::sprintf(buf, "QEX reason %d", n & ~NP_REASON_PRODUCT);
        return buf;
    }
    return from_table(kReasons, n, buf);
}
FSP_API char *np__data_op_to_text(int n, char *buf)
{
    return from_table(kDataOps, n, buf);
}
FSP_API char *np__mover_mode_to_text(int n, char *buf)
{
    return from_table(kMoverModes, n, buf);
}
FSP_API char *np__addr_type_to_text(int n, char *buf)
{
    return from_table(kAddrTypes, n, buf);
}
// Does its own lookup because an unknown type is shown in hex: 9 gives "unknown(0x9)" and -1 gives
// "unknown(0xFFFFFFFF)".
FSP_API char *np__ftype_to_text(int n, char *buf)
{
    if (n >= 0 && n < static_cast<int>(sizeof kFtypes / sizeof kFtypes[0]))
        std::strcpy(buf, kFtypes[n]);
    else
        std::sprintf(buf, "unknown(0x%X)", static_cast<unsigned>(n));
    return buf;
}
FSP_API char *np__svnp_to_text(int n, char *buf)
{
    return from_table(kSvKinds, n, buf);
}
FSP_API char *np__svrstatus_to_text(int n, char *buf)
{
    return from_table(kSvStatus, n, buf);
}
FSP_API char *np__svrstate_to_text(int n, char *buf)
{
    return from_table(kSvState, n, buf);
}

// Letter case is ignored, so "SSLMD5" yields the SSL and MD5 bits together. The whole word must
// match. An unknown word leaves *bits untouched, so check the result before using it. The keyword
// must not be null.
FSP_API int np__text_to_atype(const char *keyword, int *bits, int *err)
{
    *err = 0;
    for (const Keyword &k : kAuthWords)
        if (strcasecmp(keyword, k.word) == 0) {
            *bits = k.bits;
            return 1;
        }
    *err = NP_ERR_BAD_AUTH_TYPE;
    return 0;
}

} // extern "C"
