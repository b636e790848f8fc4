// The virtual library's state, shared by its commands and its state file.
#ifndef KD_CORE_DEVICES_INTERNAL_VIRTUAL_LIBRARY_INTERNAL_H
#define KD_CORE_DEVICES_INTERNAL_VIRTUAL_LIBRARY_INTERNAL_H

#include "core/config/configuration.h"
#include "core/devices/internal/virtual_devices_internal.h"

#include <string>
#include <vector>

namespace kd::rvl
{

// Element types, and the addressing of each.
constexpr int kTransport = 0;
constexpr int kStorage = 1;
constexpr int kImportExport = 2;
constexpr int kDrive = 3;
constexpr uint32_t kFirst[4] = {0, 0x1000, 0x400, 0x200};

struct Lib {
    rvd::Context *ctx = nullptr;
    char dir[260] = {};
    cvcf_cached_file *file = nullptr;
    bool open = false;
    bool changed = false;
    uint32_t count[4] = {};
    std::vector<lm_element_state> elems[4];
    std::vector<std::string> serials; // by drive element index
};

// The element record of (type, index), or null.
lm_element_state *element(Lib *l, int type, uint32_t index);
// (type, index) of an element address; false when none.
bool cdb_to_int(const Lib *l, uint32_t address, int *type, uint32_t *index);
// A vacant record.
void reset(lm_element_state *e);
// A new 31-character barcode into buf (32 bytes).
int gen_barcode(char *buf, int *err);
int read_library_db(Lib *l, int *err);
int write_library_db(Lib *l, int *err);

} // namespace kd::rvl

#endif
