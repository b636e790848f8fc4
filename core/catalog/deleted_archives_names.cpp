/* Names of the catalog's files below the administrative directory. */
#include "core/catalog/internal/deleted_archives_internal.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/files/file_io.h"

namespace
{

/* One administrative directory per process, as the configuration manager
 * keeps it. */
std::mutex admin_lock;
std::string admin_dir;

/* "<uuid text>" of an object-relative name (the part before the blank), or
 * empty for none or the nil uuid. */
std::string client_part(const char *relative)
{
    // Without a blank the whole text counts as the client part. Text that does not parse as a uuid
    // is kept as it stands; only text that parses and equals the nil uuid gives the empty result.
    if (relative == nullptr) return {};
    std::string client(relative);
    size_t blank = client.find(' ');
    if (blank != std::string::npos) client.resize(blank);
    uu_uuid u;
    int err;
    if (client.empty() || (uu__from_string(&u, client.c_str(), &err) && uu__compare(&u, &uu__nil) == 0))
        return {};
    return client;
}

} // namespace

void kd::qda::set_admin_dir(const char *directory)
{
    std::lock_guard<std::mutex> g(admin_lock);
    admin_dir = directory != nullptr ? directory : "";
}

// Writes the form that build_name takes apart again: uuid text, one blank, leaf. Without a leaf no
// blank is written. A null uuid becomes the nil uuid, which client_part later maps to no client
// directory. snprintf cuts a result that does not fit in size.
void kd::qda::make_obj_rel_path(const uu_uuid *uuid, const char *leaf, char *out, int size)
{
    char text[UU_STRING_SIZE];
    uu__to_string(uuid != nullptr ? uuid : &uu__nil, text);
    if (leaf != nullptr)
        std::snprintf(out, size_t(size), "%s %s", text, leaf);
    else
        std::snprintf(out, size_t(size), "%s", text);
}

// Returns 1 with the path in buffer, or 0 with *err set. With kDeletionFile, "U 17" gives
// <admin_dir>/history/host/U/.deletions.17; kClientHistoryDir stops at the U directory.
int kd::qda::build_name(int kind, const char *relative, char *buffer, int size, int create,
                        int *err)
{
    *err = 0;
    std::string path;
    {
        // The directory is copied under the lock, so the rest works on its own string while
        // set_admin_dir may change the shared one.
        std::lock_guard<std::mutex> g(admin_lock);
        path = admin_dir;
    }
    bool is_dir = false;
    switch (kind) {
    case kClientHistoryDir:
    case kDeletionFile: {
        path += "/history/host";
        std::string client = client_part(relative);
        if (!client.empty()) path += "/" + client;
        is_dir = kind == kClientHistoryDir;
        if (kind == kDeletionFile) {
            // The leaf begins after the first blank, so it may hold blanks itself. A name without
            // a blank gets the suffix "0".
            const char *blank = relative != nullptr ? std::strchr(relative, ' ') : nullptr;
            path += "/.deletions.";
            path += blank != nullptr ? blank + 1 : "0";
        }
        break;
    }
    case kArchivesTable:
        path += "/state/general/archives";
        break;
    case kVolumesTable:
        path += "/state/general/volumes";
        break;
    case kQmtpieceTable:
        path += "/state/general/qmtpiece";
        break;
    case kWorklistTable:
        path += "/state/scheduler/worklist";
        break;
    default:
        *err = FS_ERR_BAD_NAMETYPE;
        return 0;
    }
    // The + 1 is the terminator that memcpy copies too.
    if (path.size() + 1 > size_t(size) || path.size() > FS_PATH_MAX - 1) {
        *err = FS_ERR_PATH_TOO_LONG;
        return 0;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    int failed;
    // A file name needs only the directories above it, hence the flag. If this fails, buffer
    // already holds the path although 0 is returned.
    if (create && !fs__vfy_dirs(buffer, is_dir ? 1 : 0, 0700, &failed, err)) return 0;
    return 1;
}
