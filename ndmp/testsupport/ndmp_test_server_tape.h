// The NDMP test server's tape service on a tape drive (beside
// ndmp_test_server.h). The test server has no drive of its own: a server
// that has one behind it (the NDMP device server,
// core/testsupport/ndmp_device_server.h, on the device layer) installs it
// with ndmp_test_server_set_tape_drive before ndmp_test_server_run, and the
// TAPE requests are then served on it, one tape open at a time:
//   TAPE_OPEN       opens the device named, or with the option
//                   "tape-drive=PATH" always PATH; mode READ for reading,
//                   RDWR and RAW for both (a write-protected tape refuses
//                   RDWR); file and block number 0 when the drive stands
//                   at the beginning of the tape, else unknown until a
//                   rewind
//   TAPE_CLOSE      writes a filemark when data was written since the
//                   last one, then closes; DEVICE_BUSY while the mover
//                   listens or moves data
//   TAPE_WRITE      one record; a write that meets early warning is done,
//                   and later writes fail with EOM until a motion toward
//                   the beginning; PERMISSION on a tape opened READ
//   TAPE_READ       one record (up to 16 MiB - 1 asked); a filemark gives
//                   EOF and leaves the tape before it; the end of the data
//                   gives EOM
//   TAPE_MTIO       FSF, BSF, FSR, BSR, REW, EOF, OFF, TUR (a NOP too);
//                   the residual count is what the drive did not do;
//                   motions after writing first write a filemark; prints
//                   "mtio NAME COUNT"
//   TAPE_GET_STATE  file number, block number within the file, block size
//                   (0: variable) and write protection from the drive; no
//                   rewind at close; what is unknown in the unsupported
//                   mask (soft errors and space never known)
//   TAPE_EXECUTE_CDB the command block (12 bytes at most) as it stands;
//                   prints "cdb 0xOP"
// With "tape-drive=PATH" the mover works in TAPE mode on the open tape
// (ndmp_test_server_mover.h).
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_TAPE_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_TAPE_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Directions of a drive command.
enum : int { kDriveNoData = 0, kDriveDataIn = 1, kDriveDataOut = 2 };

// One command block for the drive, and what came back.
struct NdmpDriveCommand {
    const unsigned char *cdb = nullptr;
    uint32_t cdb_len = 0;
    int direction = kDriveNoData;
    void *data = nullptr;
    uint32_t count = 0;
    // The answer: the SCSI status (0 good, 2 check condition with its
    // sense, 8 busy), the data-in bytes that came; failed when the command
    // never got an answer from the device.
    uint32_t status = 0;
    uint32_t moved = 0;
    unsigned char sense[64] = {};
    uint32_t sense_len = 0;
    bool failed = false;
};

// The drive behind the service: open gives a handle (or -1 with an NDMP
// error in *error) for an NDMP open mode (0 reading, else reading and
// writing).
struct NdmpTapeDrive {
    int (*open)(const char *name, uint32_t mode, uint32_t *error);
    void (*close)(int handle);
    void (*command)(int handle, NdmpDriveCommand *command);
};

// Installs the drive (kept by pointer; null: none, the stubs answer).
void ndmp_test_server_set_tape_drive(const NdmpTapeDrive *drive);
// Serves a TAPE request when a drive is installed; false leaves it.
bool ndmp_test_server_tape_request(ndmp_connection *c, uint32_t code, void *body);
// Answers an EXECUTE_CDB request with the command run on the installed
// drive's handle (the SCSI service of a server shares it).
void ndmp_test_server_execute_cdb(ndmp_connection *c, int handle,
                                  const ndmp_execute_cdb_request *q);
// Closes the tape (writing its filemark as TAPE_CLOSE does): the end of a
// session.
void ndmp_test_server_tape_end();

// The mover's side. Whether the mover works in TAPE mode: on a file
// ("tape-mover=PATH") or on the drive ("tape-drive=PATH" with a drive).
bool ndmp_test_server_tape_mover();
bool ndmp_test_server_tape_on_drive();
// NDMP_DEV_NOT_OPEN_ERR without an open tape, NDMP_PERMISSION_ERR for
// writing to a tape opened READ, else 0.
uint32_t ndmp_test_server_tape_usable(bool write);
// One record written (*warned: at early warning, written all the same) or
// read (*got its bytes); each returns the NDMP error: EOF at a filemark
// (the tape left before it), EOM at the end of the data.
uint32_t ndmp_test_server_tape_put(const void *data, uint32_t length, bool *warned);
uint32_t ndmp_test_server_tape_get(void *data, uint32_t length, uint32_t *got);

} // namespace kd_test

#endif
