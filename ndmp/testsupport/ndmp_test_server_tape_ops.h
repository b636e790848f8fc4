// The tape operations of the NDMP test server's tape service
// (ndmp_test_server_tape.h) on the installed drive: records, filemarks and
// motions sent as command blocks, the answers read from the drive's sense
// data, and the file and block number they leave. Each operation returns an
// NDMP error.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_TAPE_OPS_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_TAPE_OPS_H

#include "ndmp/testsupport/ndmp_test_server_tape.h"

namespace kd_test
{

// NDMP errors of the tape service beside those ndmp_xdr.h names.
enum : uint32_t {
    kNdmpNoTapeLoaded = 10,
    kNdmpWriteProtect = 11,
    kNdmpEof = 12,
    kNdmpEom = 13,
    kNdmpNoDevice = 16,
};

// TAPE_MTIO operations.
enum : uint32_t {
    kMtioFsf = 0,
    kMtioBsf = 1,
    kMtioFsr = 2,
    kMtioBsr = 3,
    kMtioRewind = 4,
    kMtioEof = 5,
    kMtioOff = 6,
    kMtioTur = 7,
    kMtioDebug = 128,
};

// A file or block number the service does not know.
inline constexpr uint32_t kTapeUnknown = 0xFFFFFFFFu;

// The server's one tape.
struct Tape {
    const NdmpTapeDrive *drive = nullptr;
    int handle = -1;
    uint32_t mode = 0; // the NDMP open mode
    // A write met early warning: TAPE_WRITE fails with EOM until a motion
    // toward the beginning.
    bool early_warning = false;
    bool written = false; // data since the last filemark
    uint32_t file = kTapeUnknown, block = kTapeUnknown;
};

Tape &tape_of_server();

uint32_t tape_open(const char *name, uint32_t mode);
// Writes the filemark data written since the last one needs, then closes.
uint32_t tape_close();
// One record of length bytes; *count what was written, *warned at early
// warning (the record written).
uint32_t tape_write(const void *data, uint32_t length, uint32_t *count, bool *warned);
// One record of at most length bytes; *count its bytes.
uint32_t tape_read(void *data, uint32_t length, uint32_t *count);
// A TAPE_MTIO operation; *resid the count not done.
uint32_t tape_mtio(uint32_t op, uint32_t count, uint32_t *resid);
// The drive's block size (0: variable) and write protection.
uint32_t tape_query(uint32_t *block_size, bool *write_protected);

} // namespace kd_test

#endif
