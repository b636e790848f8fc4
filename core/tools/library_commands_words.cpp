/* The library commands themselves: what each command does with its parsed
 * options and names, through the library client and the volume
 * operations. */
#include "core/media/internal/library_client_internal.h"
#include "core/tools/internal/library_commands_internal.h"

#include "core/media/library_manager.h"
#include "core/messaging/message_output_errors.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <cstdio>
#include <cstring>
#include <string>

using kd::rlm::fail;
using kd::rlm::Parsed;
using kd::rlm::resolve_spec;
using kd::rlm::Session;
using kd::rlm::Spec;

namespace
{

// insertvol passes this number where a capacity would go when p.sink is set, so a capacity typed
// with the same value has to be refused there.
constexpr uint32_t kSinkCapacity = 0xdeadbeefu;

int malformed(int *err)
{
    return fail(err, LM_ERR_MALFORMED_COMMAND);
}

// Prints the particular reason, then sets the general malformed-command error, so the terminal
// tells more than the code in *err does.
int complain(int *err, const char *text)
{
    tio__printf(7, "%s", text);
    return malformed(err);
}

// Counts the names not yet consumed. The subtraction is unsigned, so next_name must not pass
// names.size(), or the result wraps to a huge count.
size_t names_left(const Parsed &p)
{
    return p.names.size() - p.next_name;
}

bool lists_given(const Parsed &p)
{
    return !p.volumes.empty() || !p.barcodes.empty();
}

// The elements of a range, in address order, as the library client reads
// the range; each is handed to each() by its slot number's text.
template <typename Each> int for_each_slot(const Session &s, const char *range, Each each, int *err)
{
    uint32_t *bits = nullptr;
    // The slot count read below comes from the handle, so it has to be loaded before use if no
    // earlier call has done so.
    if (!s.h->counts_valid && !qlm__counts(s.index, nullptr, err)) return 0;
    if (!qlm__text_to_uselist(s.index, range, &bits, err)) return 0;
    uint32_t slots = s.h->counts[LM_SE];
    // Slots count from 1 but bits from 0: slot 1 is bit 0 of word 0, slot 32 is bit 31 of word 0,
    // and slot 33 is bit 0 of word 1.
    for (uint32_t n = 1; n <= slots; ++n)
        if (bits[(n - 1) / 32] & (1u << ((n - 1) % 32))) each(std::to_string(n));
    // The list belongs to this function once the client has filled it in. A callback must return
    // normally, since an exception would skip this release.
    mm__free("QLM/tt", bits);
    return 1;
}

// Runs op (an operation on the slot's name setting *e) on every slot of
// range; a slot that fails is reported and the walk goes on. 1 when every
// slot passed, else 0 with the last slot's error in *err.
template <typename Op>
int for_each_slot_reported(const Session &s, const char *range, Op op, int *err)
{
    int ok = 1, last = 0;
    if (!for_each_slot(
            s, range,
            [&](const std::string &slot) {
                // Each slot gets its own error variable, so a slot that passes does not wipe out
                // the error kept in last from an earlier one.
                int e = 0;
                if (!op(slot.c_str(), &e)) {
                    qtl__print_err(e, "problem with %s\n", slot.c_str());
                    ok = 0;
                    last = e;
                }
            },
            err))
        return 0;
    *err = last;
    // When no slot failed, *err has just been set to 0. A range that could not be read has already
    // returned 0 above with the client's own error.
    return ok;
}

int movevol(const Session &s, Parsed &p, int *err)
{
    // A volume or barcode list supplies one end of the move, leaving one name to give; without a
    // list both ends must be named, as in "movevol 3 5".
    if (names_left(p) != (lists_given(p) ? 1u : 2u)) return malformed(err);
    Spec from, to;
    // The source is resolved before the destination, and this order decides which spec is which. A
    // failure in the first leaves the second unresolved.
    if (!resolve_spec(p, false, from, err) || !resolve_spec(p, false, to, err)) return 0;
    return rlm__move(s.index, RLM_MOVE, from.kind, from.text.c_str(), to.kind, to.text.c_str(),
                     p.mount_mode, err);
}

int loadvol(const Session &s, Parsed &p, int *err)
{
    // Force is tested first, so it wins when both options are given.
    int type = p.n_force ? RLM_MOVE_FORCE_LOAD
               : p.n_req ? RLM_MOVE_LOAD_IF_REQUIRED
                         : RLM_MOVE_LOAD;
    if (names_left(p) != (lists_given(p) ? 0u : 1u)) return malformed(err);
    Spec from;
    if (!resolve_spec(p, false, from, err)) return 0;
    // The destination is fixed as element "0", the same reference unloadvol uses for its source,
    // so a load takes a single spec.
    return rlm__move(s.index, type, from.kind, from.text.c_str(), QLM_REF_NORMAL, "0", p.mount_mode,
                     err);
}

int unloadvol(const Session &s, Parsed &p, int *err)
{
    if (names_left(p) > 1 || lists_given(p)) return malformed(err);
    Spec to;
    if (!resolve_spec(p, true, to, err)) return 0;
    int type = RLM_MOVE_UNLOAD;
    // A vacant destination leaves the choice of slot open: the move type changes and the spec goes
    // back to its default, so no stale kind or text goes along with it.
    if (to.kind == QLM_REF_VACANT) {
        type = RLM_MOVE_UNLOAD_ANY;
        to = Spec{};
    } else if (s.h->zantu && to.kind != QLM_REF_CURRENT) {
        // On these libraries a named destination is dropped with a warning and the unload still
        // goes ahead, in the same way as for a vacant one.
        tio__printf(7, "Warning: ZANTU libraries do not allow an <element-spec>, option "
                       "ignored\n");
        type = RLM_MOVE_UNLOAD_ANY;
        to = Spec{};
    }
    return rlm__move(s.index, type, QLM_REF_NORMAL, "0", to.kind, to.text.c_str(), 0, err);
}

int inventory(const Session &s, Parsed &p, int *err)
{
    if (names_left(p) > 1) return malformed(err);
    std::string range;
    if (names_left(p) == 1) range = p.names[p.next_name++];
    if (range.size() > LM_USE_LIST_TEXT_MAX)
        return complain(err, "Error: se-range string is too long.\n");
    // The conditional binds more loosely than the or, so this reads as (force or zantu) ? 1 : 0. A
    // ZANTU library therefore gets a forced inventory even without the option.
    int force = p.n_force || s.h->zantu ? 1 : 0;
    // Without a range the client is given a null pointer, not an empty string.
    if (!qlm__take_inventory(s.index, force, range.empty() ? nullptr : range.c_str(), err))
        return 0;
    // This has to follow a successful inventory, so that the catalog is updated from slots that
    // were just read. Its outcome does not affect the command's result.
    kd::rlm::update_catalog_locations(s);
    return 1;
}

// identifyvol, labelvol, reusevol and unlabelvol: at most one name, a range.
int identify(const Session &s, Parsed &p, int op, const char *tag, const char *options, int *err)
{
    if (names_left(p) > 1) return complain(err, "Error: too many names\n");
    std::string range = names_left(p) == 1 ? p.names[p.next_name++] : std::string();
    if (range.size() > LM_USE_LIST_TEXT_MAX)
        return complain(err, "Error: se-range string is too long.\n");
    // The operation, tag and options are already chosen by run_command; what is settled here is
    // the range, with null standing for no name given.
    return rlm__identify(s.index, op, range.empty() ? nullptr : range.c_str(), nullptr, tag,
                         options, err);
}

// Works in two stages. The first spec says what is being inserted and selects the operation code;
// the second says which slot it goes in, unless the first is itself a slot address. Kinds that
// carry no individual label are then applied to each slot of a range, while a named volume or
// barcode goes to the library once.
int insertvol(const Session &s, Parsed &p, int *err)
{
    if (s.h->zantu) return fail(err, LM_ERR_NOT_ON_ZANTU);
    Spec first;
    if (!resolve_spec(p, false, first, err)) return 0;
    int code = 0;
    bool address = false;
    switch (first.kind) {
    case QLM_REF_BARCODE:
        // A virtual library makes a new tape for the barcode, while a real one has the barcode
        // recorded for a tape.
        code = s.h->virtual_library ? LM_VID_NEW_TAPE : LM_VID_SET_BARCODE;
        break;
    case QLM_REF_VOLUME:
        code = LM_VID_APPLY_LABEL;
        break;
    case QLM_REF_UNLABELED:
        code = s.h->virtual_library ? LM_VID_NEW_TAPE : LM_VID_APPLY_LABEL;
        break;
    case QLM_REF_UNKNOWN:
    case QLM_REF_CLEANING:
        code = LM_VID_APPLY_LABEL;
        break;
    case QLM_REF_NORMAL:
        code = LM_VID_INSERT;
        // The spec is already the slot or range itself, so no second spec is read for the
        // destination.
        address = true;
        break;
    default:
        return malformed(err);
    }
    // The barcode state below is read from this block. Failing to get it does not end the command:
    // the state is set to 2, which counts as having a reader.
    if (!s.h->info_valid) {
        int e = 0;
        if (!qlm__info(s.index, nullptr, &e)) {
            tio__printf(7, "Warning: unable to get lib info\n");
            tio__printf(7, "Assuming barcode reader is present.\n");
            reinterpret_cast<lm_info_block *>(s.h->info)->barcode_state = 2;
        }
    }
    int reader = reinterpret_cast<const lm_info_block *>(s.h->info)->barcode_state;
    bool has_reader = reader == 2 || reader == 4;
    // With a reader present, typed volume and barcode lists are refused, except on a virtual
    // library that is not being treated as a real one.
    if (has_reader && (!s.h->virtual_library || s.h->treat_virtual_as_real) && lists_given(p))
        return complain(err, "Error: this option is invalid when a barcode reader is present\n");
    Spec dest = first;
    if (!address) {
        if (!resolve_spec(p, false, dest, err)) return 0;
        if (dest.kind != QLM_REF_NORMAL) return malformed(err);
    }
    // Checked after both specs have been resolved, so what remains here is a surplus name.
    if (names_left(p) != 0) return malformed(err);
    uint32_t value = 0;
    if (code == LM_VID_NEW_TAPE) {
        if (p.sink) value = kSinkCapacity;
        // An explicit capacity is handled after the sink option and so replaces its value. The
        // reserved number is refused because it could not be told apart from a sink.
        if (p.capacity) {
            if (p.capacity_value == kSinkCapacity) {
                tio__printf(7, "Error: restricted capacity value 0x%x.\n", p.capacity_value);
                return malformed(err);
            }
            value = p.capacity_value;
        }
        if (p.stealth) code = LM_VID_STEALTH_NEW_TAPE;
    }
    // Three states: 0 when the option was not given, otherwise on or off. An absent option must
    // not turn into off.
    int32_t encryption = !p.encryption ? 0 : p.enc_value ? RLM_ENCRYPTION_ON : RLM_ENCRYPTION_OFF;
    // For a cleaning tape, value carries the packed uses instead of a capacity. The two cannot
    // collide, since a cleaning spec selects the label code and skips the capacity block above.
    if (first.kind == QLM_REF_CLEANING && !kd::rlm::pack_cleaning_uses(p, &value, err)) return 0;
    // None of these kinds names one particular tape, so the destination may be a range and each of
    // its slots gets the same request.
    if (first.kind == QLM_REF_UNLABELED || first.kind == QLM_REF_UNKNOWN ||
        first.kind == QLM_REF_CLEANING || address) {
        int kind = first.kind;
        return for_each_slot_reported(
            s, dest.text.c_str(),
            [&](const char *slot, int *e) {
                return qlm__manip_vid(s.index, code, kind, nullptr, QLM_REF_NORMAL, slot,
                                      int32_t(value), encryption, e);
            },
            err);
    }
    // The call takes this buffer with the typed name and may leave the library's counterpart in
    // it, which is why it is a writable copy and why the messages below print both text and
    // first.text. Names are cut to 63 characters.
    char text[64];
    std::snprintf(text, sizeof text, "%s", first.text.c_str());
    if (!qlm__manip_vid(s.index, code, first.kind, text, QLM_REF_NORMAL, dest.text.c_str(), 0,
                        encryption, err)) {
        if (*err == LM_ERR_BARCODE_DIFFERS)
            tio__printf(7, "barcode mismatch: you said \"%s\", barcode reader says \"%s\"\n",
                        first.text.c_str(), text);
        return 0;
    }
    // The meaning of text depends on what was typed: for a volume name it now holds the barcode,
    // and for a barcode it holds the volume id. The messages swap their arguments to match.
    if (first.kind == QLM_REF_VOLUME) {
        if (text[0] != '\0')
            tio__printf(3, "Volume id is %s, barcode is %s.\n", first.text.c_str(), text);
        else
            tio__printf(3, "Volume id is %s.\n", first.text.c_str());
    } else if (text[0] != '\0') {
        tio__printf(3, "Volume id is %s, barcode is %s.\n", text, first.text.c_str());
    } else {
        tio__printf(3, "Barcode is %s.\n", first.text.c_str());
    }
    return 1;
}

int extractvol(const Session &s, Parsed &p, int *err)
{
    if (!p.volumes.empty() && names_left(p) != 0) return malformed(err);
    if (s.h->zantu) return fail(err, LM_ERR_NOT_ON_ZANTU);
    // The two flags select one of four codes. The case with both set must come first, or stealth
    // alone would match and the retain flag would be lost.
    int code = p.stealth && p.retain ? LM_VID_STEALTH_REMKEEP
               : p.stealth           ? LM_VID_STEALTH_REMOVE
               : p.retain            ? LM_VID_REMKEEP
                                     : LM_VID_REMOVE;
    Spec first;
    if (!resolve_spec(p, false, first, err)) return 0;
    if (first.kind == QLM_REF_NORMAL) {
        if (names_left(p) != 0) return malformed(err);
        return for_each_slot_reported(
            s, first.text.c_str(),
            [&](const char *slot, int *e) {
                // The tape is identified by its slot here, so the volume side is passed as unknown
                // with no text.
                return qlm__manip_vid(s.index, code, QLM_REF_UNKNOWN, nullptr, QLM_REF_NORMAL, slot,
                                      0, 0, e);
            },
            err);
    }
    if (first.kind == QLM_REF_VOLUME || first.kind == QLM_REF_BARCODE) {
        const auto &list = first.kind == QLM_REF_VOLUME ? p.volumes : p.barcodes;
        // Walks the whole list, not just the entry the spec was resolved from, and stops at the
        // first failure. If the second of three volumes fails, the first is already extracted and
        // the third is not tried, unlike the slot walk above, which carries on.
        for (const std::string &entry : list) {
            char text[64];
            std::snprintf(text, sizeof text, "%s", entry.c_str());
            if (!qlm__manip_vid(s.index, code, first.kind, text, 0, "", 0, 0, err)) return 0;
        }
        return 1;
    }
    if (first.kind == QLM_REF_CLEANING) return 1;
    return malformed(err);
}

int setvol(const Session &s, Parsed &p, int *err)
{
    if (p.writeprotect && p.encryption)
        return complain(err, "Error: cannot set both attributes at once.\n");
    if (!p.writeprotect && !p.encryption) return malformed(err);
    // The operation number tells qlm__set_vol how to read value: 0 for write protection with 1 or
    // 0, 1 for encryption with the on or off constant.
    int op = p.writeprotect ? 0 : 1;
    uint32_t value = p.writeprotect
                         ? (p.wp_value ? 1 : 0)
                         : uint32_t(p.enc_value ? RLM_ENCRYPTION_ON : RLM_ENCRYPTION_OFF);
    if (names_left(p) > 1) return complain(err, "Error: too many names\n");
    if (names_left(p) == 0) {
        // Without a range the setting goes to element "0", which needs a drive, so a session whose
        // drive id is nil is refused first.
        if (uu__compare(&s.h->drive, &uu__nil) == 0) return fail(err, QLM_ERR_NEED_DRIVE);
        return qlm__set_vol(s.index, op, value, "0", err);
    }
    const std::string &range = p.names[p.next_name++];
    return for_each_slot_reported(
        s, range.c_str(),
        [&](const char *slot, int *e) { return qlm__set_vol(s.index, op, value, slot, e); }, err);
}

int clean(const Session &s, Parsed &p, int *err)
{
    if (!p.names.empty()) return complain(err, "Error: unexpected name(s) on command line.\n");
    uint32_t se = 0;
    if (p.n_use) {
        // The client reads the element's name as the library names its
        // slots; it must name exactly one slot.
        int count = 0, e = 0;
        // Errors from the count or the range go to the local e, because whichever step fails, the
        // user gets the one message below and LM_ERR_SE_REQUIRED.
        if (s.h->counts_valid || qlm__counts(s.index, nullptr, &e))
            for_each_slot(
                s, p.use_element.c_str(),
                [&](const std::string &slot) {
                    se = uint32_t(std::stoul(slot));
                    ++count;
                },
                &e);
        // A text that names slots 4 and 5 leaves se at 5 but count at 2, so it is refused instead
        // of cleaning with the last slot. A text that cannot be read leaves count at 0.
        if (count != 1) {
            tio__printf(7, "Error: unable to decode SE ref \"%s\".\n", p.use_element.c_str());
            return fail(err, LM_ERR_SE_REQUIRED);
        }
    }
    return qlm__clean(s.index, se, p.n_force ? 1 : 0, err);
}

int importvol(const Session &s, Parsed &p, const char *options, int *err)
{
    int kind = 0;
    if (p.names.size() == 2) {
        // The word "clean" may stand before or after the spec. The loop ends after the first
        // removal, so "clean clean" leaves one "clean" to serve as the spec.
        for (size_t i = 0; i < 2; ++i)
            if (p.names[i] == "clean") {
                p.names.erase(p.names.begin() + long(i));
                kind = QLM_REF_CLEANING;
                break;
            }
    }
    if (p.names.size() != 1) return complain(err, "Error: a single iee-spec is required\n");
    if (s.h->zantu) return fail(err, LM_ERR_NOT_ON_ZANTU);
    int mode = p.import      ? RLM_IMPORT_READ_LABELS
               : p.identify  ? RLM_IMPORT_IDENTIFY
               : p.unlabeled ? RLM_IMPORT_UNLABELED
                             : RLM_IMPORT_PLAIN;
    uint32_t uses = 0;
    // The cleaning keyword overrides the mode chosen from the options above.
    if (kind == QLM_REF_CLEANING) {
        mode = RLM_IMPORT_CLEANING;
        if (!kd::rlm::pack_cleaning_uses(p, &uses, err)) return 0;
    }
    int encryption = !p.encryption ? 0 : p.enc_value ? RLM_ENCRYPTION_ON : RLM_ENCRYPTION_OFF;
    return rlm__import(s.index, mode, p.names[0].c_str(), options, uses, encryption, err);
}

int exportvol(const Session &s, Parsed &p, int *err)
{
    tx_text_list *vids = nullptr, *barcodes = nullptr;
    auto to_list = [](const std::vector<std::string> &from, tx_text_list **to) {
        int e = 0;
        for (const std::string &v : from)
            if (!tx__add_to_text_list(to, v.c_str(), 0, &e)) return false;
        return true;
    };
    // These point into the strings of p.names, so the names must stay unchanged until the export
    // call returns.
    const char *range = nullptr, *cap = nullptr;
    bool lists = lists_given(p);
    // A ZANTU library also needs a cap-device: two names are a range and the device, while with a
    // list the single name is the device.
    if (s.h->zantu) {
        if (!lists && p.names.size() == 2) {
            range = p.names[0].c_str();
            cap = p.names[1].c_str();
        } else if (lists && p.names.size() == 1) {
            cap = p.names[0].c_str();
        } else {
            return complain(err, "Error: either an se-range or a vol-range and a cap-device is "
                                 "required \n");
        }
    } else if (lists && p.names.empty()) {
    } else if (!lists && p.names.size() == 1 && p.names[0].size() <= LM_USE_LIST_TEXT_MAX) {
        range = p.names[0].c_str();
    } else {
        return complain(err, "Error: either an se-range or a vol-range is required\n");
    }
    int ok = 0;
    // The lists are built after the argument checks, so the early returns above have nothing to
    // free. A list that fails halfway is still released below, and ok stays 0.
    if (!to_list(p.volumes, &vids) || !to_list(p.barcodes, &barcodes))
        *err = TX_ERR_NO_MEMORY;
    else
        ok = rlm__export(s.index, range, vids, barcodes, cap, p.n_force ? 1 : 0, err);
    tx__free_text_list(&vids);
    tx__free_text_list(&barcodes);
    return ok;
}

} // namespace

namespace kd::rlm
{

// Sends the command number to its handler and returns the handler's result. Handlers change p as
// they go, advancing next_name, erasing a name or marking a barcode as taken, so p serves one
// command and should not be reused for a second.
int run_command(const Session &s, int number, Parsed &p, const char *options, int *err)
{
    const char *tag = nullptr;
    switch (number) {
    case RLM_CMD_MOVEVOL:
        return movevol(s, p, err);
    case RLM_CMD_LOADVOL:
        return loadvol(s, p, err);
    case RLM_CMD_UNLOADVOL:
        return unloadvol(s, p, err);
    case RLM_CMD_INVENTORY:
        return inventory(s, p, err);
    case RLM_CMD_IDENTIFYVOL:
        return identify(s, p, p.import ? RLM_ID_IMPORT : RLM_ID_IDENTIFY, nullptr, options, err);
    case RLM_CMD_LABELVOL:
        // The first barcode becomes the label's tag. The pointer refers to the string inside
        // p.barcodes, which outlives the call, and the flag records that this barcode has been
        // used.
        if (!p.barcodes.empty()) {
            tag = p.barcodes.front().c_str();
            p.barcode_taken = true;
        }
        return identify(s, p, p.n_force ? RLM_ID_FORCE_LABEL : RLM_ID_LABEL, tag, options, err);
    case RLM_CMD_REUSEVOL:
        return identify(s, p, p.n_force ? RLM_ID_FORCE_REUSE : RLM_ID_REUSE, nullptr, options, err);
    case RLM_CMD_UNLABELVOL:
        return identify(s, p, p.n_force ? RLM_ID_FORCE_UNLABEL : RLM_ID_UNLABEL, nullptr, options,
                        err);
    case RLM_CMD_INSERTVOL:
        return insertvol(s, p, err);
    case RLM_CMD_EXTRACTVOL:
        return extractvol(s, p, err);
    case RLM_CMD_SETVOL:
        return setvol(s, p, err);
    case RLM_CMD_OPENDOOR:
        return qlm__ctl_door(s.index, 0, 1, err);
    case RLM_CMD_CLOSEDOOR:
        return qlm__ctl_door(s.index, 1, 1, err);
    case RLM_CMD_CLEAN:
        return clean(s, p, err);
    case RLM_CMD_LSVOL:
        return list_inventory(s, p.n_long != 0, err);
    // Does no work on volumes but still asks for the library's information, so its result is that
    // of the query.
    case RLM_CMD_NOP:
        return qlm__info(s.index, nullptr, err);
    case RLM_CMD_IMPORTVOL:
        return importvol(s, p, options, err);
    case RLM_CMD_EXPORTVOL:
        return exportvol(s, p, err);
    default:
        return fail(err, LM_ERR_MALFORMED_COMMAND);
    }
}

} // namespace kd::rlm
