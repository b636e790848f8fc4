/* Private parts of the device manager's automount search: what one call of
 * qdv__automount_in_mh works with, and the library steps it is made of
 * (patient calls, element access, unloading, the operator mail). */
#ifndef KD_CORE_MEDIA_DEVICE_MANAGER_AUTOMOUNT_H
#define KD_CORE_MEDIA_DEVICE_MANAGER_AUTOMOUNT_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/media/device_manager.h instead"
#endif

#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"

#include <cstdint>
#include <string>

namespace kd::qdv
{

/* One automount call. */
struct Amh {
    int flags = 0;
    qde_device *device = nullptr;
    const void *lm_arg = nullptr;
    const qdv_mount_req *req = nullptr;
    const tx_text_list *protected_ids = nullptr;
    std::string drive_name;
    std::string library_name;
    uu_uuid library{};
    bool zantu = false;
    int passes = 3;
    /* The testing policy. */
    int mount_flags = 0;
    int reservation_timeout = 60;
    int max_stuck = 2;
    /* The library session. */
    int index = -1;
    bool session_existed = false;
    bool barcodes_required = false;
    bool reservations = false;
    int patience = 5;
    /* Inventory (without reservations), library information, counts. */
    lm_element_state *inventory = nullptr;
    int inventory_count = 0;
    uint32_t counts[5] = {};
    lm_info_block info{};
    lm_element_state element{}; /* the state got last */
    lm_element_state drive_state{};
    uint32_t *uselist = nullptr;
    /* The automount reservation of the library. */
    bool amres_held = false;
    /* Why the cartridge to be dropped is unusable (for the mail). */
    int drop_error = 0;
    /* Counts of the whole call. */
    int hardware_errors = 0;
    int unstuck = 0;
    bool zantu_refreshed = false;

    uint32_t dte() const { return info.dte; }
};

/* The text of an error for the traces. */
const char *amh_text(int code);
/* Sleeps seconds of the automount's waits. */
void amh_sleep(int seconds);

/* Patient library calls: each retries while the library is busy (and for
 * some while the element is reserved), at most 300 tries 3 seconds apart. */
int patient_info(Amh &a, int *err);
/* The same for the information of another session's drive. */
int patient_info_of(Amh &a, int index, lm_info_block *info, int *err);
int patient_inventory(Amh &a, int *err);
int patient_read_and_rsv(Amh &a, int rtype, uint32_t rnum, int reltype, uint32_t relnum, int *err);
int patient_move(Amh &a, int index, int op, int source_kind, const char *source, int dest_kind,
                 const char *dest, int *err);
/* The library's automount reservation; a timeout of 0 makes no try. */
int patient_reserve(Amh &a, int *err);
void release_reservation(Amh &a, const char *line);

/* Element (type, number) into a.element: read under reservation, or from
 * the inventory. Errors: LM_ERR_BAD_ELEMENT, QDV_ERR_DRIVE_NOT_IN_LIBRARY,
 * those of the library. */
int get_element(Amh &a, int type, uint32_t number, int *err);
/* Reads the inventory again (without reservations) and the information. */
int refresh(Amh &a, int *err);
/* Releases the element a reservation holds, if any. */
void release_element(Amh &a);

/* Unloads the drive of session index (whose information is info) to
 * element dest (0x7fffffff: where the tape came from, else any vacant
 * one), dropping that element from the use list when drop is set and
 * counting it in state unless no_count. */
int unload_anywhere(Amh &a, int index, const lm_info_block &info, qdv_amh_state *state,
                    uint32_t dest, bool drop, bool no_count, int *err);

} // namespace kd::qdv

#endif
