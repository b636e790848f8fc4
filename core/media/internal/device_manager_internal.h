/* Private parts of the device manager: the module state, the label field
 * offsets it reads, the trace writer and the label helpers its files share. */
#ifndef KD_CORE_MEDIA_DEVICE_MANAGER_INTERNAL_H
#define KD_CORE_MEDIA_DEVICE_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/media/device_manager.h instead"
#endif

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/media/device_manager.h"

namespace kd::qdv
{

/* Per-thread state of the module (context 72). */
struct State {
    int io_users = 0;
    /* The element whose reservation an automount holds: type 4 is none. */
    int reserved_element_type = 4;
    int reserved_element_number = 0;
    /* Milliseconds slept for each second of an automount's waits; tests
     * shorten it. */
    int wait_ms = 1000;
    /* The job this thread's automount searches run for; empty: none. */
    std::string automount_job;
};

State *state();

/* Makes state, as read, this thread's automount job's own: a state that
 * another named job left is emptied (its cached file kept), and the state
 * takes this job's name (QDV_TRACE in flags traces the emptying). */
void own_automount_state(int flags, qdv_amh_state *state);

/* Fields of the label body (offset, width). */
inline constexpr int kLabelVolumeId = 0;
inline constexpr int kLabelVolsetId = 96;
inline constexpr int kLabelPrevVolume = 128;
inline constexpr int kLabelFileNumber = 160;
inline constexpr int kLabelSequence = 172;
inline constexpr int kLabelSection = 184;
inline constexpr int kLabelArchCreate = 196;
inline constexpr int kLabelArchExpire = 208;
inline constexpr int kLabelMarker = 226;
inline constexpr int kLabelVersion = 228;
inline constexpr int kLabelVsCreate = 268;
inline constexpr int kLabelVolumeTag = 376;
inline constexpr int kLabelVsExpire = 408;
inline constexpr int kLabelFamily = 420;
inline constexpr int kLabelVsClose = 452;
inline constexpr int kLabelIntroTime = 464;
inline constexpr int kLabelSticky = 476;
inline constexpr int kLabelVolumeUuid = 608;
inline constexpr int kLabelArchUuid = 645;
inline constexpr int kLabelSectionUuid = 682;
inline constexpr int kLabelClientUuid = 719;
inline constexpr int kLabelContentMgd = 756;
inline constexpr int kLabelOwnerUuid = 758;
inline constexpr int kLabelOwnerClassUuid = 795;

/* The number of an octal field, 0 when it holds none. */
int32_t label_octal(const unsigned char *label, int at, int width);
/* The label's version (-1 when the field is not octal). */
int label_version(const unsigned char *label);
/* Copies a text field of width bytes into out (width bytes), always
 * terminated within it. */
void label_text(const unsigned char *label, int at, int width, char *out);

/* Writes a trace line when flags carry QDV_TRACE. */
void trace(int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Where this thread's trace lines go in place of the terminal (null: the
 * terminal); the library manager hands the candidate test's lines to its
 * client this way. Returns the sink it replaces. */
using TraceSink = void (*)(const char *line);
TraceSink set_trace_sink(TraceSink sink);
/* The text of an error code for a trace line. */
const char *etext(int code);
/* The local time now as a trace line shows it, in a buffer of the
 * calling thread's. */
const char *now_text();

/* Stored times: none, never, expired (Overview). */
bool time_is_none(int32_t t);
bool time_is_never(int32_t t);
bool time_expired(int32_t t, int32_t now);

/* Whether the media family name expires nothing (content-managed
 * volumes); false with *err when it cannot be fetched. */
bool family_content_managed(const char *name, bool *managed, int *err);

/* The retry bound of the tape primitives' immediate and one-second retries. */
inline constexpr int kMaxAttempts = 300;

/* Opens the drive of ref (mode 2); closes it again and releases the host
 * object and attachment the reference did not have before, returning the
 * close's error. */
int mount_open(qnp_device_ref *ref, int *handle, int *err);
int mount_close(qnp_device_ref *ref, int handle, bool had_host, bool had_attachment);

/* This thread's library session of drive when it has one (existed set:
 * the caller leaves it open), else a new one opened with cookie as
 * qlm__open_int does; a session of another drive of the library is never
 * taken. Returns the index, or -1 with the errors of qlm__open_int. */
int drive_session(const qde_device *drive, const void *cookie, bool *existed, int *err);

/* The positioning for writing on a drive that is already open (handle may
 * change when a remount reopens it); qdv__pos_vol_for_write opens and
 * closes around it. */
int position_on_handle(int flags, qnp_device_ref *ref, int *handle, qdv_mount_info *info,
                       int requested_mode, qdv_pos_state *state, int *err);

} // namespace kd::qdv

#endif
