// The library steps of an automount search: library calls that wait out a
// busy library, the automount reservation, element access with or without
// element reservations, unloading the drive anywhere and the operator mail
// about a cartridge dropped from the use list.
#include "core/media/internal/device_manager_automount.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/devices/changer_handler.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{

using namespace kd::qdv;
using clock_type = std::chrono::steady_clock;

// Together these bound every wait made through patiently: 300 calls with 299 pauses of 3 between
// them, so about 897 of the automount's seconds before the last error is handed back.
constexpr int kTries = 300;
constexpr int kPause = 3;
// Stands in for a destination in unload_anywhere, meaning the storage element named by the drive's
// current_se.
constexpr int kFromWhereItCame = 0x7fffffff;
constexpr int kMoveUnloadAny = 8;

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Whole seconds since start, counted in the automount's own seconds.
int seconds_since(clock_type::time_point start)
{
    State *s = state();
    int unit = s != nullptr && s->wait_ms > 0 ? s->wait_ms : 1000;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
    return int(ms.count() / unit);
}

const char *plural(int n, const char *suffix)
{
    return n == 1 ? "" : suffix;
}

bool timing(const Amh &a)
{
    return (a.flags & QDV_AMH_TIMING) && (a.flags & QDV_TRACE);
}

// Runs call until it succeeds or again(code, tries) says to stop.
template <typename Call, typename Again> int patiently(Call call, Again again, int *tries, int *err)
{
    for (*tries = 1;; ++*tries) {
        if (call(err)) return 1;
        if (*tries >= kTries || !again(*err, *tries)) return 0;
        amh_sleep(kPause);
    }
}

} // namespace

namespace kd::qdv
{

const char *amh_text(int code)
{
    return etext(code);
}

void amh_sleep(int seconds)
{
    State *s = state();
    int unit = s != nullptr ? s->wait_ms : 1000;
    // Widened to 64 bits before multiplying, so a long pause does not overflow an int.
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds) * unit));
}

// The index is a separate argument, so a caller can ask about a drive other than a.index and keep
// the answer out of a.info.
int patient_info_of(Amh &a, int index, lm_info_block *info, int *err)
{
    auto start = clock_type::now();
    int tries = 0;
    int ok = patiently([&](int *e) { return qlm__info(index, info, e); },
                       [](int code, int) { return code == LM_ERR_HANDLER_IN_USE; }, &tries, err);
    if (!ok) {
        trace(a.flags, "(pqi)  error from qlm__info - %s\n", amh_text(*err));
    } else if (timing(a)) {
        int secs = seconds_since(start);
        trace(a.flags, "(pqi)  patient_qlm_info took %d second%s\n", secs, plural(secs, "s"));
    }
    return ok;
}

int patient_info(Amh &a, int *err)
{
    return patient_info_of(a, a.index, &a.info, err);
}

int patient_inventory(Amh &a, int *err)
{
    auto start = clock_type::now();
    // The old inventory goes first, and pointer and count are cleared with it. If the new read
    // then fails, get_element finds a count of zero and reports an error instead of reading
    // released memory.
    mm__free("CVqdv/handler inventory1", a.inventory);
    a.inventory = nullptr;
    a.inventory_count = 0;
    int tries = 0;
    int ok = patiently(
        [&](int *e) {
            return qlm__inq_inventory(a.index, &a.inventory, &a.inventory_count, a.counts, e);
        },
        [](int code, int) { return code == LM_ERR_HANDLER_IN_USE; }, &tries, err);
    if (!ok) {
        trace(a.flags, "(pqii) error from qlm__inq_inventory - %s\n", amh_text(*err));
    } else if (timing(a)) {
        int secs = seconds_since(start);
        trace(a.flags, "(pqii) patient_qlm_inq_inventory took %d second%s\n", secs,
              plural(secs, "s"));
    }
    return ok;
}

// Reads an element into a.element and, in the same library call, can give up the reservation named
// by reltype and relnum. A busy library is waited out up to the general limit, while an element
// reserved by someone else has the shorter limit of a.patience.
int patient_read_and_rsv(Amh &a, int rtype, uint32_t rnum, int reltype, uint32_t relnum, int *err)
{
    auto start = clock_type::now();
    int reserved_tries = 0;
    int tries = 0;
    auto again = [&](int code, int) {
        if (code == LM_ERR_HANDLER_IN_USE) return true;
        if (code != LM_ERR_ELEMENT_RESERVED) return false;
        ++reserved_tries;
        // With a patience of 5, the sixth "reserved" answer ends the wait. Busy answers do not add
        // to this count.
        if (reserved_tries > a.patience) {
            trace(a.flags, "(pqrs) element 0x%x still reserved after %d attempts, skipping\n",
                  unsigned(rnum), reserved_tries);
            return false;
        }
        int secs = seconds_since(start);
        // The optional time limit covers everything since the start, including pauses for a busy
        // library. A patience of 5 gives 5 * 3 = 15 seconds, which can therefore run out before
        // the count does.
        if ((a.mount_flags & QDV_MNT_RSV_TIMEOUT) && secs >= a.patience * kPause) {
            trace(a.flags, "(pqrs) element 0x%x still reserved after %d seconds, skipping\n",
                  unsigned(rnum), secs);
            return false;
        }
        return true;
    };
    int ok = patiently(
        [&](int *e) {
            return qlm__read_and_rsv(a.index, rtype, rnum, &a.element, reltype, relnum, e);
        },
        again, &tries, err);
    if (timing(a)) {
        int secs = seconds_since(start);
        trace(a.flags, "(pqrs) patient_qlm_read_state took %d pass%s, %d second%s, result %s\n",
              tries, plural(tries, "es"), secs, plural(secs, "s"), ok ? "success" : amh_text(*err));
    }
    return ok;
}

int patient_move(Amh &a, int index, int op, int source_kind, const char *source, int dest_kind,
                 const char *dest, int *err)
{
    auto start = clock_type::now();
    int tries = 0;
    int ok = patiently(
        [&](int *e) {
            if (qlm__move(index, op, source_kind, source, dest_kind, dest, e)) return 1;
            // A cartridge that landed in another element still left its source, so this counts as
            // success. *err keeps the code even though the result is 1, so callers must go by the
            // return value or clear it.
            return *e == LM_ERR_UNLOADED_ELSEWHERE ? 1 : 0;
        },
        [](int code, int) {
            return code == LM_ERR_HANDLER_IN_USE || code == LM_ERR_ELEMENT_RESERVED;
        },
        &tries, err);
    if (timing(a)) {
        int secs = seconds_since(start);
        trace(a.flags, "(pqm)  patient_qlm_move took %d second%s\n", secs, plural(secs, "s"));
    }
    return ok;
}

// Takes the automount reservation on a.library at most once, with amres_held remembering it for
// release_reservation. Only "in use" is retried; another error returns at once.
int patient_reserve(Amh &a, int *err)
{
    *err = 0;
    if (a.amres_held) return 1;
    // The timeout is in minutes and becomes a number of tries: 2 minutes give 2 * 60 / 3 = 40. A
    // timeout of zero or less goes on without reserving and leaves amres_held false, so nothing is
    // released later.
    int limit = a.reservation_timeout * 60 / kPause;
    if (limit <= 0) return 1;
    auto start = clock_type::now();
    for (int tries = 1;; ++tries) {
        uint32_t cookie = 0;
        qsd_res *holders = nullptr;
        int ok = qsd__reserve(QSD_RES_AUTOMOUNT, &a.library, &cookie, &holders, err);
        if (ok || *err != QSD_ERR_IN_USE || tries >= limit) {
            // The holder list is given back on this path and again before each pause, because the
            // next round starts with a fresh pointer.
            qsd__free_res(&holders);
            if (ok) {
                a.amres_held = true;
                if (timing(a)) {
                    int secs = seconds_since(start);
                    trace(a.flags, "(par)  qsd__reserve took %d second%s, result %s\n", secs,
                          plural(secs, "s"), "success");
                }
            } else {
                trace(a.flags, "(par)  error from qsd__reserve - %s\n", amh_text(*err));
            }
            return ok;
        }
        if (holders != nullptr) {
            std::string host = "??";
            qob_object *o = nullptr;
            int e = 0;
            if (qob__fetch_by_uuid(QOB_TYPE_HOST, &holders->host, &o, &e) && o->name != nullptr)
                host = o->name;
            qob__free(o);
            const char *component = cvu__component_name(holders->component);
            trace(a.flags, "(par)  reservation held by host %s, process %d (%s)\n", host.c_str(),
                  holders->pid, component != nullptr ? component : "??");
        }
        qsd__free_res(&holders);
        amh_sleep(kPause);
    }
}

void release_reservation(Amh &a, const char *line)
{
    // Makes the call harmless when nothing was reserved, including when patient_reserve went on
    // without a reservation.
    if (!a.amres_held) return;
    trace(a.flags, "%s", line);
    int e = 0;
    qsd__release(QSD_RES_AUTOMOUNT, &a.library, &e);
    a.amres_held = false;
}

void release_element(Amh &a)
{
    State *s = state();
    if (s == nullptr || s->reserved_element_type == LM_NO_TYPE) return;
    int e = 0;
    // Uses the combined call with no element to read, so only its release half has work to do.
    qlm__read_and_rsv(a.index, LM_NO_TYPE, 0, nullptr, s->reserved_element_type,
                      uint32_t(s->reserved_element_number), &e);
    s->reserved_element_type = LM_NO_TYPE;
    s->reserved_element_number = 0;
}

// Leaves the wanted element in a.element, overwriting the one before. With reservations it is read
// from the library and the previous reservation is handed over; without them it is looked up in
// the inventory from the last patient_inventory.
int get_element(Amh &a, int type, uint32_t number, int *err)
{
    *err = 0;
    if (a.reservations) {
        State *s = state();
        bool held = s->reserved_element_type != LM_NO_TYPE;
        bool same = held && s->reserved_element_type == type &&
                    uint32_t(s->reserved_element_number) == number;
        // At most one element reservation is on record. Holding element 5 and asking for element 7
        // of the same type releases 5 in the call that reads 7. Asking for the held element again,
        // or for a drive, releases nothing.
        bool release = held && !same && type != LM_DTE;
        if (!patient_read_and_rsv(a, type, number, release ? s->reserved_element_type : LM_NO_TYPE,
                                  release ? uint32_t(s->reserved_element_number) : 0, err))
            return 0;
        // Drives are not recorded, so the held element stays on record while a drive is looked at.
        // A failed read has already returned, leaving the record as it was.
        if (type != LM_DTE) {
            s->reserved_element_type = type;
            s->reserved_element_number = int(number);
        }
        return 1;
    }
    // Numbers start at 1. Zero must be refused here, since number - 1 below would wrap around.
    if (type < LM_MTE || type > LM_DTE || number == 0 || number > a.counts[type])
        return fail(err, LM_ERR_BAD_ELEMENT);
    // The inventory lists elements type by type from LM_MTE. If the earlier types have 1 and 20
    // elements, number 3 of this type is at 2 + 1 + 20 = 23.
    size_t at = number - 1;
    for (int t = LM_MTE; t < type; ++t)
        at += a.counts[t];
    if (at >= size_t(a.inventory_count))
        return fail(err,
                    type == LM_DTE ? int(QDV_ERR_DRIVE_NOT_IN_LIBRARY) : int(LM_ERR_BAD_ELEMENT));
    a.element = a.inventory[at];
    return 1;
}

int refresh(Amh &a, int *err)
{
    // With reservations, elements are read one at a time when needed, so there is no inventory to
    // renew.
    if (!a.reservations && !patient_inventory(a, err)) return 0;
    return patient_info(a, err);
}

namespace
{

// Expects a.drop_error to be set, and for a.zantu also a.element to hold the dropped cartridge's
// element. A mail that cannot be sent is only printed and does not change the unload's result.
void mail_operator(Amh &a, uint32_t se)
{
    const char *admin = nullptr;
    int e = 0;
    std::string subject = "Keldrin";
    if (cvu__get_admin_name(&admin, &e) && admin != nullptr && *admin != '\0')
        subject += std::string(" (") + admin + ")";
    subject += " automount warning";
    std::string body = "\nWarning: during an automount request for drive " + a.drive_name + ",\n";
    char line[200];
    if (a.zantu) {
        std::snprintf(line, sizeof line,
                      "the volume with barcode \"%s\" encountered the following error:\n",
                      a.element.barcode[0] != '\0' ? a.element.barcode : "[unknown]");
    } else {
        char name[64];
        qlm_handle *h = qlm__get_handle(a.index, &e);
        if (h != nullptr)
            qlm__encode_se_ref(h, se, name);
        else
            std::snprintf(name, sizeof name, "%u", se);
        std::snprintf(line, sizeof line,
                      "element %s was dropped from the uselist for the following reason:\n", name);
    }
    body += line;
    body += std::string(amh_text(a.drop_error)) + "\n";
    if (!rma__mail("Keldrin", subject.c_str(), nullptr, nullptr, body.c_str(), RMA_TO_INPUT_REQUEST,
                   &e))
        tio__printf(7, "Error: can't send email '%s' - %s\n", subject.c_str(), amh_text(e));
}

} // namespace

// Empties the drive, then brings the inventory and drive information up to date whether or not the
// move worked. It also succeeds when the move fails but the drive proves to be empty.
int unload_anywhere(Amh &a, int index, const lm_info_block &info, qdv_amh_state *st, uint32_t dest,
                    bool drop, bool no_count, int *err)
{
    trace(a.flags, "(una)  unload_anywhere entered\n");
    // Copied before refresh runs, because refresh refills a.info and info may refer to that same
    // block.
    uint32_t from = info.current_se;
    bool known = from != 0 && from != LM_SE_UNKNOWN;
    // If current_se is 12, the sentinel becomes destination "12". If the origin is unknown it
    // becomes 0, which is sent as a vacant reference and leaves the choice of slot open.
    if (dest == uint32_t(kFromWhereItCame)) dest = known ? from : 0;
    char text[16];
    std::snprintf(text, sizeof text, "%u", dest);
    int dest_kind = dest != 0 ? QLM_REF_NORMAL : QLM_REF_VACANT;
    if (dest == 0) std::snprintf(text, sizeof text, "0");
    int ok = patient_move(a, index, kMoveUnloadAny, QLM_REF_NORMAL, "0", dest_kind, text, err);
    if (ok) {
        *err = 0;
        // Adds one to the source element's count in the search state, or enters it with a count of
        // 1.
        if (!no_count && known) {
            int e = 0;
            qdv__add_item_to_state(st, QDV_AMH_ITEM_SE, int32_t(from), 1, &e);
        }
        if (drop && known) {
            int e = 0;
            bool dropped;
            if (a.zantu) {
                // No use list is changed here: the element is read so that mail_operator has its
                // barcode. If it cannot be read, no mail goes out.
                dropped = get_element(a, LM_SE, from, &e) != 0;
            } else {
                char se[16];
                std::snprintf(se, sizeof se, "%u", from);
                dropped = qlm__set_uselist(index, LM_UL_REMOVE, se, &e) != 0;
            }
            if (dropped) mail_operator(a, from);
        }
    }
    int e = 0;
    // After a successful move, a failed refresh turns the result into a failure. After a failed
    // move its error is dropped, so *err still tells why the move failed.
    if (!refresh(a, &e) && ok) {
        *err = e;
        ok = 0;
    }
    // These errors can mean that there was nothing to unload. A full or bad destination is
    // forgiven only if the drive's element is valid and vacant, which needs the refreshed
    // inventory. This replaces a.element with the drive's element.
    if (!ok) {
        bool vacant_drive = false;
        int e2 = 0;
        if ((*err == TH_ERR_DESTINATION_IS_FULL || *err == TH_ERR_BAD_ELEMENT) &&
            get_element(a, LM_DTE, info.dte, &e2))
            vacant_drive = (a.element.flags & LM_ES_VALID) && (a.element.flags & LM_ES_VACANT);
        if (*err == TH_ERR_SOURCE_IS_EMPTY || vacant_drive) {
            *err = 0;
            ok = 1;
        }
    }
    return ok;
}

} // namespace kd::qdv
