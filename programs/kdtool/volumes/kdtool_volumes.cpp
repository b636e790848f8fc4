// What the volume, section and piece commands share: the catalog
// connection, object names, sizes and the attributes of a section.
#include <cstdio>
#include <climits>
#include <ctime>

#include "core/util/utilities.h"

#include "core/media/device_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace kd::cvt
{

// Provides the catalog access and text helpers that the volume commands build on. A command
// connects first, reads records into buffers of its own through the handle, and disconnects at the
// end. The remaining helpers turn record fields into names, sizes, expiry texts and times. Nothing
// is kept between calls.
qdb_rhandle *connect_catalog(int type, const char *message)
{
    qdb_rhandle *db = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, type, nullptr, &db, &err)) {
        cvt__error(err, "%s", message);
        return nullptr;
    }
    return db;
}

// A null handle counts as disconnected, and a null message suppresses the report but not the false
// result.
bool disconnect_catalog(qdb_rhandle *db, const char *message)
{
    int err = 0;
    if (db == nullptr || qdb__disconnect_db_host(db, &err)) return true;
    if (message != nullptr) cvt__error(err, "%s", message);
    return false;
}

bool read_record(qdb_rhandle *db, int type, int32_t oid, unsigned char *buf, int size, int *err)
{
    // Clears the buffer first, so bytes the read does not fill are zero rather than stale.
    std::memset(buf, 0, static_cast<size_t>(size));
    int len = 0;
    return qdb__read_object(db, type, oid, buf, size, &len, err) != 0;
}

std::string object_name(int type, const uu_uuid &u)
{
    if (uu__compare(&u, &uu__nil) == 0) return "";
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

std::string friendly_kb(int64_t kb)
{
    char buf[64];
    // Saturates instead of wrapping: the largest kb that can be multiplied by 1024 is
    // 18014398509481983.
    const uint64_t bytes =
        kb > static_cast<int64_t>(UINT64_MAX / 1024) ? UINT64_MAX : static_cast<uint64_t>(kb) * 1024;
    cvt__format_bytes(CVT_NUMBERS_FRIENDLY, bytes, buf);
    std::string s = buf;
    const size_t first = s.find_first_not_of(' ');
    s = first == std::string::npos ? std::string() : s.substr(first);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// A failed check counts as not recyclable.
bool recyclable(const unsigned char *volume)
{
    int r = 0, err = 0;
    return qdv__volume_recyclable_int(volume, &r, &err) && r != 0;
}

std::string section_attributes(const unsigned char *section, bool content_managed,
                               bool recyclable_volume, bool own_expire, bool short_times)
{
    // The order sets the precedence: a deleted section reports only that, and content management
    // hides any expiry time.
    if ((static_cast<uint32_t>(word(section, QDB_ARC_FLAGS)) & QDB__DELETED_AF) != 0)
        return "deleted";
    if (content_managed)
        return recyclable_volume ? "content manages reuse (content deleted)"
                                 : "content manages reuse";
    if (own_expire) return "";
    const int32_t expire = word(section, kArcExpireTime);
    if (expire == 0 || expire >= CVT_TIME_NEVER) return "never expires";
    if (expire > std::time(nullptr)) {
        char buf[32];
        return std::string("expires ") + cvt__time_text(expire, buf, short_times ? "" : nullptr);
    }
    return "expired";
}

int32_t add_duration(int32_t from, int count, int unit)
{
    // Forever and counts beyond 100000 either way give the never value, which also keeps the week
    // product 7 * count within int.
    if (unit == CVU_UNIT_FOREVER || count > 100000 || count < -100000) return CVT_TIME_NEVER_SET;
    time_t t = from;
    struct tm tm {
    };
    localtime_r(&t, &tm);
    switch (unit) {
    case CVU_UNIT_SECOND: tm.tm_sec += count; break;
    case CVU_UNIT_MINUTE: tm.tm_min += count; break;
    case CVU_UNIT_HOUR: tm.tm_hour += count; break;
    case CVU_UNIT_DAY: tm.tm_mday += count; break;
    case CVU_UNIT_WEEK: tm.tm_mday += 7 * count; break;
    case CVU_UNIT_MONTH: tm.tm_mon += count; break;
    case CVU_UNIT_YEAR: tm.tm_year += count; break;
    default: break;
    }
    // Lets mktime work out daylight saving for the new date, so adding a day keeps the local hour.
    // mktime also normalizes overflow: January 31 plus one month lands in early March.
    tm.tm_isdst = -1;
    const int64_t r = mktime(&tm);
    // Results from CVT_TIME_NEVER up become the single never value, and negative ones, including
    // mktime's -1 on failure, become 0.
    if (r >= CVT_TIME_NEVER || r > INT32_MAX) return CVT_TIME_NEVER_SET;
    return static_cast<int32_t>(r < 0 ? 0 : r);
}

} // namespace kd::cvt
