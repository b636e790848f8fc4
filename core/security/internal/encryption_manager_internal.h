// What the files of the encryption key manager share: the per-thread state
// with the keystore open in the thread, and the keystore file operations the
// local operations are built of.
#ifndef KD_CORE_SECURITY_ENCRYPTION_MANAGER_INTERNAL_H
#define KD_CORE_SECURITY_ENCRYPTION_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/security/encryption_manager.h instead"
#endif

#include "core/security/encryption_manager.h"
#include "platform/internal/error_return.h"

#include <string>
#include <vector>

namespace kd::qse
{

using kd::fail;

// A key read from a slot, and where the slot is.
struct Entry {
    qse_key key;
    long offset;
};

// The header of the open keystore (times local).
struct Header {
    int32_t created = 0;
    int32_t changed = 0;
    uu_uuid host{};
    uint32_t slots = 0;
    uint32_t flags = 0;
    uint32_t has_current = 0;
    qse_key current{};
};

// The keystore open in a thread.
struct Keystore {
    int fd = -1;
    bool open = false;
    bool all_read = false;
    // The version word could not be read or is not ours, or the file
    // declares other sizes than ours: nothing is written to it.
    bool version_mismatch = false;
    std::string path;
    // Version, record length, slot size, checked length, first slot offset.
    uint32_t sizes[5] = {};
    Header header;
    std::vector<Entry> entries; // newest slot first
    unsigned char master[QSE_MATERIAL_SIZE] = {};
};

struct State {
    State() = default;
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    ~State();
    int debug = 1;
    Keystore ks;
};

// The calling thread's state (qse__init has run), or null.
State *state();

// Prints a debug line at level 0 while debug logging is on.
void debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The uuid's text.
std::string uuid_text(const uu_uuid *u);

// Whether all of length bytes are zero.
bool all_zero(const void *p, size_t length);

// ---- Keystore files (encryption_manager_keystore.cpp) ----

// Opens host's keystore into the thread's state (writable for writing) with
// the open flags QSE_OPEN_*.
bool open_keystore(const uu_uuid *host, bool writing, int open_flags, int *err);
// Closes the open keystore (nothing open: nothing done).
bool close_keystore(int *err);
// Reads every key slot of the open keystore into its entries.
bool read_all_keys(int *err);
// Writes the open keystore's header.
bool write_header(int *err);
// Writes key into the slot at offset, or appends a slot when offset is 0.
bool write_key(const qse_key *key, long offset, long *written_at, int *err);
// Adds a key to the open keystore (current with QSE_CREATE_CURRENT).
bool add_key(const qse_key *key, int create_flags, int *err);
// Rewrites the key of the slot at offset (current with QSE_UPDATE_CURRENT).
bool rewrite_key(const qse_key *key, long offset, int update_flags, int *err);
// The keystore's path (directories made with create).
bool keystore_path(const uu_uuid *host, bool create, std::string &path, int *err);
// The master key of the keystore files into out.
bool master_key(unsigned char out[QSE_MATERIAL_SIZE], int *err);
// The header of host's keystore (opened read-only and closed again).
bool read_header(const uu_uuid *host, Header &out, int *err);

// The checksum of length bytes: their sum as signed bytes.
uint32_t checksum(const unsigned char *p, size_t length);

// Closes the thread's keystore when the scope opened it.
class OpenScope
{
  public:
    OpenScope() = default;
    OpenScope(const OpenScope &) = delete;
    OpenScope &operator=(const OpenScope &) = delete;
    ~OpenScope() { close(); }
    // Opens host's keystore unless one is open in the thread.
    bool open(const uu_uuid *host, bool writing, int open_flags, int *err);
    void close();

  private:
    bool mine_ = false;
};

} // namespace kd::qse

#endif
