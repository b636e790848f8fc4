// The NDMP test server's answers to the client's further requests (beside
// ndmp_test_server_client.h). With the option "mutate-replies",
// MOVER_GET_STATE, TAPE_READ, SNAP_DIR_LIST, KDN_GET_IFACE_LIST and
// BRE_GET_CONTEXT_LIST get replies cut short or claiming more than they
// carry. Otherwise:
//   WS_DIAG_GET_ID  units 1 "cpu", 65535 "<long>" (a 300-character name of
//                   'n') and 7 "disk"
//   WS_DIAG_EXEC    prints "diag exec TEXT"; the text "fail" gets error 9
//   DATA_GET_STATE  with the option "data-state": version 2 idle (0),
//                   listen (3), halt reason 9, mover local; version 3
//                   backup, connected (4), halt 1, mask 0x15, an fc address;
//                   version 4 recover, halted, halt 2, mask 0x2A, tcp
//                   127.0.0.1:4002; all with processed 10, remaining 2^32,
//                   time 77, read 5 + 6
//   DATA_START_BACKUP, _RECOVER, _RECOVER_FILEHIST print "data backup ..."
//                   or "data recover ..." with type, counts and first name
//   DATA_GET_ENV    B=2, A=1, with the option "base-date" also
//                   DUMP_DATE=0x5f3e7a10 (none with the option "empty-env")
//   DATA_LISTEN     prints "data listen type T", answers tcp 127.0.0.1:4003
//   DATA_CONNECT    prints "data connect type T"; ABORT and STOP succeed
//   TAPE_OPEN       prints "tape open DEV mode 0xM"
//   TAPE_GET_STATE  flags 1, file 2, soft errors 3, block size 65536, block
//                   4, total 2^32, remaining 9; from version 3 on mask 3,
//                   at version 3 partition 5
//   TAPE_MTIO       prints "tape mtio op O count N", residual N / 2
//   TAPE_WRITE      drops the record, counts it written
//   TAPE_READ       up to 8 MiB from memory, byte i being i & 0xFF
//   TAPE_EXECUTE_CDB, SCSI_EXECUTE_CDB print "cdb 0xCODE len L first 0xB";
//                   a first byte 0xFF gets I/O error 7, status 2, sense
//                   70 00 05; others the expected data in 0xAB bytes
//   SCSI_OPEN       prints "scsi open DEV"
//   SCSI_GET_STATE  controller -1, id 3, lun 4
//   SCSI_SET_TARGET prints "scsi target DEV C I L"; the other TAPE and SCSI
//                   requests succeed
//   SEC_SSL_LISTEN  replies, then runs the server side of the handshake with
//                   the identity wallet in $KD_NDMP_TEST_WALLET, printing
//                   "ssl listen R 0xERR"; SEC_SSL_NOENCRYPT replies, then
//                   bypasses encryption ("ssl bypass R")
//   KDN_SET_CREDENTIALS, KDN_ARGS, KDN_MOVER_ARGS print "credentials",
//                   "args" or "mover args" and " NAME=VALUE" per pair;
//                   KDN_ARGS answers the value 0x12345
//   KDN_SET_ENCRYPTKEY prints "encryptkey" and the six values and texts
//   KDN_SET_SECTIONOID prints "sectionoid N"; KDN_MOVER_SETCONN "setconn
//                   type T"; KDN_DEVICE_XFER_LIMIT answers 1 MiB
//   KDN_GET_IFACE_LIST eth0 tcp 127.0.0.1, v6 tcp6 bytes F0..FF, a
//                   50-character name of 'x' local, lo rds 127.0.0.1; with
//                   "ifaces=KIND[:ADDRESS],..." those entries instead (KIND
//                   tcp, tcp6, rds, rdma or local; named if0, if1, ...)
//   Restartable backup, after the test client selected 0x2050 at version 2
//   (the server replies follow the filer's layouts; no filer is needed):
//   BRE_CREATE_CONTEXT context "ctx-1" the first time, then empty ones;
//   BRE_DELETE_CONTEXT prints "bre delete BYTES"; BRE_PRESET_MOVER "bre
//   preset MOVED RECORD" (an idle mover counts on from there);
//   BRE_RESTART_BACKUP "bre restart BYTES OFFSET type T node N fh F";
//   BRE_GET_SERVER_INFO 1, 2, 3, 4; BRE_GET_CONTEXT_LIST
//   "abc" (time 100, flags 3, dump, A=1, halt 2) and an empty one (tar,
//   halt 9); BRE_GET_PATH_INFO flags 0x80000001
//   Snapshots, in the filer's layouts: SNAP_CREATE prints "snap create V N"
//   (volume "fail" gets error 9); DELETE, RECOVER, RENAME, SET_RESERVE
//   print "snap ..."; SERVER_INFO 1 to 5; SNAPSHOT_NAMES hourly.0,
//   nightly.0; SNAPSHOT_STATE of /vol/vol0; CDR_OP_STATE prints "cdr op
//   0xCODE"; SNAPSHOT_PATH type 7; RESERVE_INFO 2^32 + 1 KiB, 20 %;
//   SET_SCHEDULE prints "schedule ..."; SCHEDULE_INFO 30 hours, day kind 9,
//   text "sched"; DIR_LIST prints "dir list PATH first F" and answers
//   three replies (2, 2, 1 entries; more, more, last), a first value 1
//   ends it; NETAPP_UTIL_GET_SESSION 77
//   SnapVault, in the filer's layouts: requests that only answer print "sv
//   0xCODE" and give rseq = code & 0xFFF (relationship create and modify
//   print their texts, values and address count; text "fail" gets error
//   9); GET_SNAP_SCHED one item (a, "", 3, c, d, 4; none for "empty"),
//   rseq 11; GET_STATUS one item with an empty third text, rseq 12;
//   GET_SNAP_STATUS two items, rseq 13; client status rseq 16; access
//   "host=a" rseq 14; GET_INFO values 1-4, lists {1, 3, 33}, {}, {31}, one
//   address 127.0.0.1:10566 "filer", rseq 15
//   MOVER_GET_STATE mode 2 (version 3 on), paused (3) for end of window (5),
//                   halt reason 5, record size 65536, number 7, moved
//                   2^32 + 2, seek 3, left 4, window 100 + 200, data
//                   connection tcp 127.0.0.1:4000 (version 3 on)
//   MOVER_LISTEN    prints "mover listen mode M type T", answers tcp
//                   127.0.0.1:4001
//   MOVER_CONNECT   prints "mover connect mode M type T"
//   MOVER_SET_WINDOW of length 0 gets error 9; the other MOVER requests
//                   succeed
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_REQUESTS_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_REQUESTS_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when it is one of the above; false leaves it.
bool ndmp_test_server_more_requests(ndmp_connection *c, uint32_t code, void *body);

} // namespace kd_test

#endif
