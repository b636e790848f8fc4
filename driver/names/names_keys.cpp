/* Device keys: <state dir>/devices/<key>, one name=value file each. */
#include "driver/names/names.h"
#include "driver/names/internal/names_internal.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace
{

using kd::kdn::kSystemBase;

// Keeps small settings per device, one file for each key. Reading and changing both check the key
// and the value's name before a folder is opened, so a key such as ../x never becomes part of a
// path. kdn__key_set() and kdn__key_delete() share change(), which reads the whole file, edits the
// map and writes it back. A failure returns 0 and leaves a status, or kSystemBase plus an errno,
// in *err.
bool key_ok(const char *key)
{
    if (key == nullptr) return false;
    kd::drv::Address a;
    if (kd::drv::parse_address(key, &a)) return true;
    size_t n = std::strlen(key);
    if (n == 0 || n > KDN_KEY_MAX) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(key[i])) || std::isupper(static_cast<unsigned char>(key[i])))
            return false;
    return true;
}

bool value_name_ok(const char *name)
{
    if (name == nullptr || *name == '\0' || std::strlen(name) > 32) return false;
    for (const char *p = name; *p != '\0'; ++p)
        if (!std::isalpha(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool value_ok(const char *value)
{
    // A newline would end the value's line, and the rest would be stored as a line of its own.
    return value != nullptr && std::strlen(value) < KDN_VALUE_MAX && std::strchr(value, '\n') == nullptr;
}

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// The devices folder, or -1 with errno.
int devices_dir()
{
    std::string state = kd::drv::state_dir();
    if (state.empty()) {
        errno = ENOENT;
        return -1;
    }
    return kd::drv::open_dir(state + "/devices");
}

} // namespace

int kdn__key_get(const char *key, const char *value_name, char value[KDN_VALUE_MAX], int *err)
{
    *err = 0;
    value[0] = '\0';
    if (!key_ok(key) || !value_name_ok(value_name)) return fail(err, KD_STATUS_INVALID_PARAMETER);
    int dir = devices_dir();
    if (dir < 0) return fail(err, kSystemBase + errno);
    kd::drv::Values values;
    int e = 0;
    bool ok = kd::drv::read_values(dir, key, &values, &e);
    ::close(dir);
    if (!ok) return fail(err, kSystemBase + e);
    auto it = values.find(value_name);
    // The buffer must also hold the closing NUL, so a stored value of KDN_VALUE_MAX bytes or more
    // is answered like a missing one.
    if (it == values.end() || it->second.size() >= KDN_VALUE_MAX) return fail(err, kSystemBase + ENOENT);
    std::memcpy(value, it->second.c_str(), it->second.size() + 1);
    return 1;
}

namespace
{

int change(const char *key, const char *value_name, const char *value, int *err)
{
    *err = 0;
    if (!key_ok(key) || !value_name_ok(value_name) || (value != nullptr && !value_ok(value)))
        return fail(err, KD_STATUS_INVALID_PARAMETER);
    int dir = devices_dir();
    if (dir < 0) return fail(err, kSystemBase + errno);
    kd::drv::Values values;
    int e = 0;
    // A key without a file counts as an empty one: setting a value starts the file, and deleting
    // one succeeds.
    bool ok = kd::drv::read_values(dir, key, &values, &e) || e == ENOENT;
    if (ok) {
        if (value != nullptr) values[value_name] = value;
        // erase() returns 0 when the name was not there; the delete is then done and the file
        // stays unwritten.
        ok = value != nullptr || values.erase(value_name) == 0 ||
             kd::drv::write_values(dir, key, values, &e);
        if (ok && value != nullptr) ok = kd::drv::write_values(dir, key, values, &e);
    }
    ::close(dir);
    return ok ? 1 : fail(err, kSystemBase + e);
}

} // namespace

int kdn__key_set(const char *key, const char *value_name, const char *value, int *err)
{
    // Null is how change() is told to delete, so it has to be stopped here.
    if (value == nullptr) return fail(err, KD_STATUS_INVALID_PARAMETER);
    return change(key, value_name, value, err);
}

int kdn__key_delete(const char *key, const char *value_name, int *err)
{
    return change(key, value_name, nullptr, err);
}
