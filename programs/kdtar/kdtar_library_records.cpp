// The library's volume records of the session's drive, through the
// library client; without a library session these calls fail.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "core/media/library_client.h"
#include "core/messaging/message_output.h"
#include "ndmp/client/np.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"

namespace kd::qtar
{
int buffer_handle();
void set_buffer_handle(int handle);

// The library moves the tape out of the drive; it closes the device
// first and opens it again on the same path, so the buffer and the archive
// take the handle it hands back (the old one is gone either way). A drive
// behind an NDMP server cannot be opened without a tape: after the move
// that is what an unloaded drive is, and the next volume's open reopens it.
int library_unload(int *err)
{
    *err = 0;
    const Session &s = session();
    int handle = buffer_handle();
    int unload_any = !s.create || s.job_system;
    int ok = qlm__unload(nullptr, s.library_index, &handle, O_RDWR, unload_any, err);
    if (!ok && handle < 0 && *err == NP_ERR_NO_TAPE_LOADED) {
        ok = 1;
        *err = 0;
    }
    set_buffer_handle(handle);
    archive_state().handle = handle;
    return ok;
}

} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

constexpr int kSetVid = 1, kGetTag = 3, kSetTag = 5;
constexpr int kKindVid = 6, kKindTag = 7;
constexpr int kAttrBarcodesRequired = 9;
// The element name of the session's own drive.
constexpr const char *kDrive = "0";
constexpr int kRefNormal = 2;

// Without a library session the calls fail like any other failure of
// theirs.
bool client_ready(int *err)
{
    if (session().library_index >= 0) return true;
    *err = ER_SYSTEM_BASE + ENOSYS;
    return false;
}

} // namespace

extern "C" int qtar__library_set_vid(const char *volume_id, int32_t volume_oid, int *err)
{
    *err = 0;
    if (!client_ready(err)) return 0;
    char vid[32];
    std::snprintf(vid, sizeof vid, "%s", volume_id);
    char returned[32];
    std::memcpy(returned, vid, sizeof vid);
    int ok = qlm__manip_vid(session().library_index, kSetVid, kKindVid, returned, kRefNormal,
                            kDrive, volume_oid, 0, err);
    cvdebugnt("    ULVI: set mh db volume id \"%s\" (retid \"%s\"), volume oid %d, code %x\n", vid,
              returned, volume_oid, *err);
    return ok;
}

extern "C" int qtar__library_set_tag(const char *tag, int32_t volume_oid, int *err)
{
    *err = 0;
    if (!client_ready(err)) return 0;
    char text[32];
    std::snprintf(text, sizeof text, "%s", tag);
    int ok = qlm__manip_vid(session().library_index, kSetTag, kKindTag, text, kRefNormal, kDrive,
                            volume_oid, 0, err);
    cvdebugnt("    ULTG: set mh db volume tag \"%s\", volume oid %d, code %x\n", text, volume_oid,
              *err);
    return ok;
}

extern "C" int qtar__library_get_tag(char *tag, int size, int *err)
{
    *err = 0;
    if (size > 0) tag[0] = 0;
    if (!client_ready(err)) return 0;
    char text[32] = "";
    int ok = qlm__manip_vid(session().library_index, kGetTag, kKindTag, text, kRefNormal, kDrive, 0,
                            0, err);
    if (ok && size > 0) std::snprintf(tag, static_cast<size_t>(size), "%s", text);
    cvdebugnt("    GLMT: returning \"%s\", code = 0x%x\n", ok ? text : "", *err);
    return ok;
}

extern "C" int qtar__check_library_tag(char *tag, int size)
{
    // Asked once per session: the library's answer does not change.
    static int required = -1;
    if (required < 0) {
        int value = 0, err = 0;
        if (session().library_index < 0 ||
            !qlm__inq_attr(session().library_index, kAttrBarcodesRequired, 0, nullptr, &value,
                           sizeof value, nullptr, &err)) {
            if (!err) err = ER_SYSTEM_BASE + ENOSYS;
            cvwarn("couldn't determine if barcodes are required for each volume; assuming not.\n");
            cvwarnnt("parameter lookup failed - %s\n", er__get_error(err));
            value = 0;
        }
        required = value ? 1 : 0;
    }
    int err = 0;
    if (!qtar__library_get_tag(tag, size, &err)) {
        if (required) {
            cverror("problem reading volume tag - %s\n", er__get_error(err));
            return 0;
        }
        cvwarn("problem reading volume tag - %s\n", er__get_error(err));
        return 1;
    }
    return required ? tag[0] != 0 : 1;
}
