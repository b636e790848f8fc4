/* Private parts of the library commands: the parsed command, element
 * specifications and what the module's files share. */
#ifndef KD_CORE_MEDIA_LIBRARY_COMMANDS_INTERNAL_H
#define KD_CORE_MEDIA_LIBRARY_COMMANDS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/tools/library_commands.h instead"
#endif

#include "core/tools/library_commands.h"
#include "core/media/library_client.h"

#include <cstdint>
#include <string>
#include <vector>

struct qlm_handle;

namespace kd::rlm
{

/* What the options and names of one command line said. */
struct Parsed {
    int n_long = 0, n_force = 0, n_req = 0, n_mount = 0, n_volume = 0, n_barcode = 0;
    int n_uses = 0, n_maxuses = 0, n_use = 0;
    bool capacity = false, import = false, identify = false, unlabeled = false, retain = false;
    bool writeprotect = false, wp_value = false, sink = false, encryption = false;
    bool enc_value = false, stealth = false;
    int mount_mode = 0;
    uint32_t uses = 0, maxuses = 0, capacity_value = 0;
    std::string use_element;
    std::vector<std::string> volumes, barcodes, kdtaropts, names;
    // How far element specifications have been taken.
    size_t next_name = 0;
    bool volume_taken = false, barcode_taken = false;
};

/* One element specification: a reference kind (QLM_REF_*, or
 * kRefScratch) and its text. */
struct Spec {
    int kind = QLM_REF_CURRENT;
    std::string text;
};

inline constexpr int kRefScratch = 11;

/* The session a command runs on. */
struct Session {
    int index = -1;
    qlm_handle *h = nullptr;
};

int fail(int *err, int code);
/* The next specification of p (lists first, then the names); with no name
 * left kind QLM_REF_CURRENT when allow_none, else LM_ERR_SE_REQUIRED. */
int resolve_spec(Parsed &p, bool allow_none, Spec &out, int *err);
/* Uses and max uses checked (messages printed) and packed: uses low 16
 * bits, max uses high 16. */
int pack_cleaning_uses(const Parsed &p, uint32_t *packed, int *err);

/* The commands (library_commands_words.cpp). */
int run_command(const Session &s, int number, Parsed &p, const char *options, int *err);

/* The inventory listing and the catalog locations after an inventory
 * (library_commands_listing.cpp). */
int list_inventory(const Session &s, bool long_form, int *err);
void update_catalog_locations(const Session &s);

/* Elements of a state array: the first index of type (LM_MTE .. LM_DTE)
 * from the counts. */
int first_of_type(const uint32_t counts[4], int type);
/* The volume record of oid in the catalog connection held by db; 1 when
 * read (QDB_VOLUME_LEN bytes into record). */
int read_volume(void *db, int32_t oid, unsigned char *record, int *err);

} // namespace kd::rlm

#endif
