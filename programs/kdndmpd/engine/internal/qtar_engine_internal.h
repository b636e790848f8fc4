// What the engine's tests reach beyond the public operations: a fresh set
// of settings (a data service process serves one request and never resets
// them); and the engine's host for the data sources, which the table's
// filling installs.
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_ENGINE_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_ENGINE_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/engine/qtar_engine.h"
#endif

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "programs/kdndmpd/engine/qtar_engine.h"

namespace kd::qtar
{

// The settings as before any option, the replacement list and texts freed.
void reset_settings();

// Gives the data sources the engine as their host (index output, options,
// the restore's section skips) and the entry codec's database names.
// Called, not left to a static initialiser: the programs link the engine
// from an archive, and the linker leaves out a member nothing refers to,
// initialiser and all.
void install_sources();

// The key record SET_ENCRYPTKEY left in the settings, after the encryption
// state's word it starts with; null when fewer than need bytes follow.
inline const unsigned char *settings_key(const qtar_engine_settings *st, size_t need)
{
    constexpr size_t kStateWord = 4;
    if (st == nullptr || st->key_length < 0 ||
        static_cast<size_t>(st->key_length) < kStateWord + need)
        return nullptr;
    return st->key + kStateWord;
}

// The names a directory held when an incremental read it: a PAD entry of
// this name right after the directory's header (readers that know nothing
// of it skip it as padding). Its data: the backup's basis in decimal, then
// each name, every field ended by a zero byte.
constexpr const char kNamesListingName[] = "###NAMES";
// Larger lists are neither written nor read.
constexpr size_t kNamesListingMax = size_t{64} << 20;

// The data of a listing of count names.
std::string names_listing(int64_t basis, const std::string *names, size_t count);
// Reads a listing's data; false when it is not one.
bool read_names_listing(const char *data, size_t size, int64_t *basis,
                        std::set<std::string> *names);

} // namespace kd::qtar

#endif
