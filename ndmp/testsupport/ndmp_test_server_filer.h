// The NDMP test server as a filer for the administration tool's file
// system and snapshot commands. Options:
//   "fs=L:P,..."        CONFIG_GET_FS_INFO lists these file systems in order,
//                       each with logical name L and physical name P (either
//                       may be empty: absent), type "WAFL", status "online",
//                       total 1 GiB, used 256 MiB, environment A=1, B=2;
//                       "fs=none" lists none (without the option: the one
//                       file system of ndmp_test_server_client.h)
//   "snaps=N,..."       SNAP_GET_SNAPSHOT_NAMES answers these names ("none":
//                       none) in place of hourly.0 and nightly.0
//   "snap-time=S"       SNAP_GET_SNAPSHOT_STATE answers every field valid,
//                       taken at S seconds
//   "filer-unsupported" every request of the filer's class (0x2050) is
//                       answered NDMP_NOT_SUPPORTED_ERR
//   "snap-end=MS"       an accepted SNAP_CREATE or SNAP_DELETE is followed,
//                       MS milliseconds after its reply, by its end post
//                       (status successful; printed "snap end 0xCODE");
//                       without the option, or with "never", none is sent
//   "snap-error=E"      the end post reports failure with NDMP error E
// With "mutate-replies", CONFIG_GET_FS_INFO, SNAP_GET_SNAPSHOT_NAMES,
// _STATE, _PATH and _RESERVE_INFO get replies cut short or claiming more
// than they carry; with "mutate-at=0xC" only the one of code C does.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_FILER_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_FILER_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when one of the options above decides its answer;
// false leaves it to the server's other answers.
bool ndmp_test_server_filer_request(ndmp_connection *c, uint32_t code, void *body);
// After the reply to an accepted SNAP_CREATE (0x20500100) or SNAP_DELETE:
// schedules its end post as "snap-end" says.
void ndmp_test_server_snap_started(uint32_t code);
// How long the server's loop may wait for input before a scheduled end
// post is due: milliseconds, or -1 when none is scheduled.
int ndmp_test_server_snap_wait_ms();
// Sends the end posts that are due.
void ndmp_test_server_snap_pump(ndmp_connection *c);

} // namespace kd_test

#endif
