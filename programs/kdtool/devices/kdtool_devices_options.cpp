// The one parser of the device commands: every option a device command
// takes, read into one record, and the checks that span several options.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Marks a table row whose option takes a value. It is ORed into the option's code, so parse_one
// masks with GO_CODE_MASK before it looks the code up.
constexpr unsigned kValue = GO_TAKES_VALUE;
// The allocation tag for the record's text fields. set_text allocates with it and
// cvt__free_device_options releases with it, so a text field filled some other way would be
// released under the wrong tag.
constexpr const char *kTextTag = "CVcvtool/device option text";

// Replaces a text field with its own heap copy of value. The record owns the copy until the next
// set_text on that field or cvt__free_device_options.
bool set_text(char **field, const char *value)
{
    // The copy is made before the old text is released, so running out of memory leaves the field
    // as it was, and value may even point into the old text. The extra byte holds the terminator.
    char *copy = static_cast<char *>(mm__malloc(kTextTag, std::strlen(value) + 1));
    if (copy == nullptr) {
        cvt__error(0, "Error: out of memory\n");
        return false;
    }
    std::strcpy(copy, value);
    mm__free(kTextTag, *field);
    *field = copy;
    return true;
}

// A bounded text option given once.
bool text_once(char **field, const char *value, size_t max, const char *too_long, const char *twice)
{
    // A non-null pointer is what marks the option as given, so an empty value counts too: set_text
    // stores a one-byte string for it and a second use is refused.
    if (*field != nullptr) {
        cvt__error(0, "%s", twice);
        return false;
    }
    // max counts characters without the terminator, so a text of exactly max characters passes.
    // The limit is handed to the too_long format as an int; a message without %d leaves it
    // unprinted.
    if (std::strlen(value) > max) {
        cvt__error(0, too_long, static_cast<int>(max));
        return false;
    }
    return set_text(field, value);
}

// Reads a count with its time unit and demands that nothing follows. The outputs are written only
// on success, so a bad argument leaves the caller's fields untouched; the message is left to the
// caller, which knows the option's name.
bool parse_duration(const char *value, int32_t *count, uint32_t *unit)
{
    tx_token_state st{};
    st.cursor = value;
    st.flags = TX_TOK_QUOTES;
    int c = 0, u = 0, err = 0;
    if (!cvu__parse_timeunits(&st, &c, &u, &err)) return false;
    char rest[256];
    // The same token state carries on after the duration, so one more token here means trailing
    // text, and the whole value is refused rather than cut short.
    if (tx__next_token(&st, rest)) return false;
    *count = c;
    *unit = static_cast<uint32_t>(u);
    return true;
}

// Resolves a library name to its uuid and notes the two properties that cross_checks needs later.
// Fetching here means the checks across options work from the record alone, with no second lookup.
bool parse_library(cvt_device_options *o, const char *v)
{
    // --library may be repeated and the last one wins, so the properties of an earlier library are
    // cleared first. Otherwise an empty name after a virtual library would still count as virtual.
    o->library_is_virtual = o->library_is_zantu = 0;
    if (!set_text(&o->library_name, v)) return false;
    // An empty name is a valid choice: the name is stored as "" and the uuid as nil, which differs
    // from a null library_name, where the option was not given at all.
    if (*v == '\0') {
        o->library_uuid = uu__nil;
        return true;
    }
    qob_object *d = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, v, &d, &err)) {
        cvt__error(err, "Error can't resolve library %s\n", v);
        return false;
    }
    const auto *dev = reinterpret_cast<const qde_device *>(d);
    // The name lookup accepts a device of whatever kind, so the kind bits are compared here to
    // turn away a drive or a cap. The fetched object must be released on this path as well.
    if ((dev->flags & QDE_KIND_MASK) != QDE_KIND_LIBRARY) {
        cvt__error(0, "Error: %s is not a library.\n", v);
        qob__free(d);
        return false;
    }
    // What is needed is copied out before the object is released; the record keeps no pointer into
    // it.
    o->library_uuid = d->uuid;
    o->library_is_virtual = (dev->flags & CVT_DEVF_VIRTUAL) != 0;
    o->library_is_zantu = (dev->flags & QDE_FLAG_ZAN) != 0;
    qob__free(d);
    return true;
}

// Folds the parser's int result to a bool: zero fails, and each nonzero result passes.
// on_encryption calls the parser directly because it is stricter.
bool parse_yes_no(const char *name, uint8_t *state, const char *v)
{
    return cvt__parse_yes_no_option(name, state, v) != 0;
}

// A ZANTU position number given once (its bit of zantu_position).
bool parse_position(cvt_device_options *o, const char *name, uint8_t bit, int32_t *value, int max,
                    const char *v)
{
    // The three positions share one bit mask instead of having a seen byte each. The bit is
    // unpacked into a local for the repeat check, and set in the mask only once the value has been
    // accepted. An empty value also sets it, with position 0.
    uint8_t seen = (o->zantu_position & bit) != 0;
    if (!cvt__parse_int_option(name, &seen, value, 0, max, v)) return false;
    o->zantu_position |= bit;
    return true;
}

// One option's handler: code is the option (for handlers of several), v
// its value ("" for none); false after the message.
using OptionHandler = bool (*)(cvt_device_options *o, unsigned code, const char *v);

// Repeating the option is harmless, as the field is simply set to 1 again.
bool on_nq(cvt_device_options *o, unsigned, const char *)
{
    o->noquery = 1;
    return true;
}

// Counted rather than flagged, so repeats are accepted and the number of uses is kept.
// cross_checks looks just at whether the count is zero.
bool on_long(cvt_device_options *o, unsigned, const char *)
{
    ++o->long_count;
    return true;
}

// Counted in the same way as --long; a nonzero count in both fields is refused by cross_checks,
// whichever came first.
bool on_short(cvt_device_options *o, unsigned, const char *)
{
    ++o->short_count;
    return true;
}

// Serves the attach, addattach and rmattach codes. They share one text field, so at most one of
// them may appear; attach_option keeps the code to tell which it was, with 0 for none.
bool on_attach(cvt_device_options *o, unsigned code, const char *v)
{
    if (o->attach_option != 0) {
        cvt__error(0, "Error: only 1 attachment specification is permitted.\n");
        return false;
    }
    o->attach_option = static_cast<int32_t>(code);
    return set_text(&o->aspec, v);
}

// A given number must lie in 1 to 32000, but an empty value is accepted as 0 with dte_seen set,
// because cvt__parse_int_option applies the range to non-empty text alone.
bool on_dte(cvt_device_options *o, unsigned, const char *v)
{
    return cvt__parse_int_option("dte", &o->dte_seen, &o->dte, 1, 32000, v) != 0;
}

// Three outcomes share error_rate: "none" stores -1, which no number in 0 to 100 can collide with;
// a number is stored as it is; an empty value takes the configured default.
bool on_erate(cvt_device_options *o, unsigned, const char *v)
{
    // This word never reaches cvt__parse_int_option, so the repeat check and the seen flag have to
    // be handled here too.
    if (std::strcmp(v, "none") == 0) {
        if (o->erate_seen) {
            cvt__error(0, "Error: multiple --erate specifications are not permitted.\n");
            return false;
        }
        o->erate_seen = 1;
        o->error_rate = -1;
        return true;
    }
    const int r = cvt__parse_int_option("erate", &o->erate_seen, &o->error_rate, 0, 100, v);
    // Result 2 means the value was empty and error_rate now holds 0. It is overwritten here, since
    // 0 would otherwise read as an explicit --erate of zero.
    if (r == 2) o->error_rate = cvt__default_error_rate();
    return r != 0;
}

// There is no repeat check, unlike most text options here: parse_library replaces the earlier
// name, uuid and properties together.
bool on_library(cvt_device_options *o, unsigned, const char *v)
{
    return parse_library(o, v);
}

// An empty value means tape. device_type 0 stands for "not given", so the repeat check depends on
// the three CVT_DEV_ values being nonzero.
bool on_type(cvt_device_options *o, unsigned, const char *v)
{
    if (o->device_type != 0) {
        cvt__error(0, "Error: multiple specifications of device type not permitted.\n");
        return false;
    }
    const std::string t = v;
    if (t.empty() || t == "tape" || t == "t")
        o->device_type = CVT_DEV_TAPE;
    else if (t == "library" || t == "lib" || t == "l")
        o->device_type = CVT_DEV_LIBRARY;
    else if (t == "cap" || t == "c")
        o->device_type = CVT_DEV_CAP;
    else {
        cvt__error(0, "Error: unknown device type %s\n", v);
        return false;
    }
    return true;
}

// The yes/no options: their names and fields.
struct YesNoOption {
    // The code that on_yes_no searches for; it has to match the code routed to that handler in
    // kHandledOptions.
    unsigned code;
    // The long option name without dashes, handed to the yes/no parser along with the field.
    const char *name;
    // A pointer to member, so one constant table can serve whichever record is being filled.
    uint8_t cvt_device_options::*field;
};

const YesNoOption kYesNoOptions[] = {
    {CVT_DEVOPT_BARCODESREQUIRED, "barcodesrequired", &cvt_device_options::barcodesrequired},
    {CVT_DEVOPT_AUTOCLEAN, "autoclean", &cvt_device_options::autoclean},
    {CVT_DEVOPT_CLEANEMPTIEST, "cleanemptiest", &cvt_device_options::cleanemptiest},
    {CVT_DEVOPT_AUTOMOUNT, "automount", &cvt_device_options::automount},
    {CVT_DEVOPT_UNLOADREQUIRED, "unloadrequired", &cvt_device_options::unloadrequired},
    {CVT_DEVOPT_DEBUG, "debug", &cvt_device_options::debug},
};

// Finds the row for the code and parses into that row's field. A code routed here without a row in
// kYesNoOptions fails with no message, so a new yes/no option needs a row in both tables.
bool on_yes_no(cvt_device_options *o, unsigned code, const char *v)
{
    for (const YesNoOption &y : kYesNoOptions)
        if (y.code == code) return parse_yes_no(y.name, &(o->*y.field), v);
    return false;
}

// The session flag is tested before the value is looked at, so without --dunvale even a malformed
// value yields the message about the missing invocation option.
bool on_auditmoves(cvt_device_options *o, unsigned, const char *v)
{
    if (!kd::cvt::session().flags.dunvale) {
        cvt__error(0, "Error: --auditmoves/-M is not permitted without --dunvale/-r "
                      "invocation option.\n");
        return false;
    }
    return parse_yes_no("auditmoves", &o->auditmoves, v);
}

bool on_encryption(cvt_device_options *o, unsigned, const char *v)
{
    if (o->encryption_seen) {
        cvt__error(0, "Error: multiple --encryption specifications are not permitted.\n");
        return false;
    }
    o->encryption_seen = 1;
    // Exactly 1 passes here, whereas parse_yes_no lets each nonzero result through, so this option
    // is stricter about what the parser returns.
    return cvt__parse_yes_no_option("encryption", &o->encryption, v) == 1;
}

// Stores 2 for on, 1 for off and 0 for the default. Since 0 is a choice that can be asked for
// explicitly, barcodereader_seen is needed to tell "default" from an option not given.
bool on_barcodereader(cvt_device_options *o, unsigned, const char *v)
{
    if (o->barcodereader_seen) {
        cvt__error(0, "Error: multiple --barcodereader specifications are not permitted.\n");
        return false;
    }
    const std::string t = v;
    if (t == "yes" || t == "y" || t == "on" || t == "enable")
        o->barcode_reader = 2;
    else if (t == "no" || t == "n" || t == "off" || t == "disable")
        o->barcode_reader = 1;
    else if (t.empty() || t == "default" || t == "dft")
        o->barcode_reader = 0;
    else {
        cvt__error(0, "Error: invalid argument (\"%s\") to --barcodereader.\n", v);
        return false;
    }
    o->barcodereader_seen = 1;
    return true;
}

// Accepts a duration or a word that turns the interval off. An empty value, "off" and "disable"
// all store count 0 with CVU_UNIT_DISABLED, so the unit is what marks a disabled interval.
bool on_cleaninterval(cvt_device_options *o, unsigned, const char *v)
{
    if (o->cleaninterval_seen) {
        cvt__error(0, "Error: multiple --cleaninterval specifications are not permitted.\n");
        return false;
    }
    if (*v == '\0' || std::strcmp(v, "off") == 0 || std::strcmp(v, "disable") == 0) {
        o->clean_count = 0;
        o->clean_unit = CVU_UNIT_DISABLED;
    } else if (!parse_duration(v, &o->clean_count, &o->clean_unit)) {
        cvt__error(0, "Error: bad argument (\"%s\") to --cleaninterval.\n", v);
        return false;
    }
    o->cleaninterval_seen = 1;
    return true;
}

// Has no word for "off" and no shortcut for an empty value, unlike --cleaninterval: whatever is
// given goes to parse_duration and must pass there.
bool on_usage(cvt_device_options *o, unsigned, const char *v)
{
    if (o->usage_seen) {
        cvt__error(0, "Error: multiple --usage specifications are not permitted.\n");
        return false;
    }
    if (!parse_duration(v, &o->usage_count, &o->usage_unit)) {
        cvt__error(0, "Error: bad argument (\"%s\") to --usage.\n", v);
        return false;
    }
    o->usage_seen = 1;
    return true;
}

// Handles both blocking factors, choosing name, seen flag and field by the code, so each may be
// given once and they do not exclude one another.
bool on_blocking(cvt_device_options *o, unsigned code, const char *v)
{
    const bool max = code == CVT_DEVOPT_MAXBLOCKINGFACTOR;
    const char *name = max ? "maxblockingfactor" : "blockingfactor";
    int32_t value = 0;
    uint8_t *seen = max ? &o->max_blocking_seen : &o->blocking_seen;
    // The number parser sets the flag it is given as soon as the range is right. A copy is passed
    // so that the record's own flag changes only after the evenness test below.
    uint8_t probe = *seen;
    const int r = cvt__parse_int_option(name, &probe, &value, 4, 32000, v);
    if (r == 0) return false;
    // With result 1 the value is between 4 and 32000 and must be even: 64 passes, 65 is refused.
    // With result 2 the text was empty and 0 is stored, below the usual minimum.
    if (r == 1 && value % 2 != 0) {
        cvt__error(0, "Error: --%s value must be an even number.\n", name);
        return false;
    }
    *seen = 1;
    (max ? o->max_blocking_factor : o->blocking_factor) = value;
    return true;
}

// The pointer doubles as the seen flag. No length limit is applied here.
bool on_current(cvt_device_options *o, unsigned, const char *v)
{
    if (o->current != nullptr) {
        cvt__error(0, "Error: multiple current specifications.\n");
        return false;
    }
    return set_text(&o->current, v);
}

// Same scheme as on_current: a non-null pointer refuses a second use, and the text is stored whole
// without being split or checked.
bool on_uselist(cvt_device_options *o, unsigned, const char *v)
{
    if (o->uselist != nullptr) {
        cvt__error(0, "Error: multiple uselist specifications.\n");
        return false;
    }
    return set_text(&o->uselist, v);
}

bool on_wwn(cvt_device_options *o, unsigned, const char *v)
{
    if (o->wwn != nullptr) {
        cvt__error(0, "Error: multiple worldwide name specifications.\n");
        return false;
    }
    // Up to and including QDE_WWN_MAX characters are accepted; the form of the name is not
    // examined here.
    if (std::strlen(v) > QDE_WWN_MAX) {
        cvt__error(0, "Error: worldwide name too long.\n");
        return false;
    }
    return set_text(&o->wwn, v);
}

// Resolves the name at once, so an unknown host stops the parse, and gathers repeated --host
// options into one list. The fetched objects belong to the record and are released by
// cvt__free_device_options.
bool on_host(cvt_device_options *o, unsigned, const char *v)
{
    qob_object *h = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, v, &h, &err)) {
        cvt__error(err, "Error can't resolve host %s\n", v);
        return false;
    }
    // Walks to the last link so the new host is appended and the list keeps the order of the
    // command line. Using the address of the link makes the empty list no special case.
    qob_object **tail = &o->hosts;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    // The new node becomes the end of the list, so its link must be null or later walks would run
    // on.
    h->next = nullptr;
    *tail = h;
    return true;
}

bool on_since(cvt_device_options *o, unsigned, const char *v)
{
    if (o->since_seen) {
        cvt__error(0, "Error: only one --since specification is permitted.\n");
        return false;
    }
    // The parser reports failure as -1, so that value can never be stored as a time.
    const int t = ti__str_to_utc(v, TI_PARSE_YMD);
    if (t == -1) {
        cvt__error(0, "Error: bad date/time specification follows --since.\n");
        return false;
    }
    o->since = t;
    o->since_seen = 1;
    return true;
}

// An empty value is stored as 0, below the minimum of 1 that applies to a number.
bool on_secount(cvt_device_options *o, unsigned, const char *v)
{
    return cvt__parse_int_option("secount", &o->secount_seen, &o->se_count, 1, 32768, v) != 0;
}

bool on_ieecount(cvt_device_options *o, unsigned, const char *v)
{
    return cvt__parse_int_option("ieecount", &o->ieecount_seen, &o->iee_count, 1, 256, v) != 0;
}

bool on_queryfreq(cvt_device_options *o, unsigned, const char *v)
{
    // Tested here for the sake of the wording; a repeat never gets as far as the general message
    // in cvt__parse_int_option.
    if (o->queryfreq_seen) {
        cvt__error(0, "Error: only one --queryfreq specification is permitted.\n");
        return false;
    }
    return cvt__parse_int_option("queryfreq", &o->queryfreq_seen, &o->query_frequency, 0, 1048576,
                                 v) != 0;
}

// --serial and --vsn share limit and messages but fill separate fields. Each may be given once,
// and giving one does not block the other.
bool on_serial(cvt_device_options *o, unsigned code, const char *v)
{
    return text_once(code == CVT_DEVOPT_SERIAL ? &o->serial : &o->vsn, v, QDE_SERIAL_MAX,
                     "Error: serial number too long (limit is %d).\n",
                     "Error: multiple specifications for serial number not permitted.\n");
}

bool on_model(cvt_device_options *o, unsigned, const char *v)
{
    return text_once(&o->model, v, QDE_MODEL_MAX, "Error: model name too long.\n",
                     "Error: multiple specifications for model name not permitted.\n");
}

bool on_userid(cvt_device_options *o, unsigned, const char *v)
{
    return text_once(&o->zantu_userid, v, QDE_ZANTU_USERID_MAX, "Error: user id too long.\n",
                     "Error: multiple --userid specifications are not permitted.\n");
}

// Decodes the number without cvt__parse_int_option, so no range applies and an empty value gets no
// special meaning: it goes to the decoder like other text. The field and its flag change only
// after a successful decode.
bool on_minwritable(cvt_device_options *o, unsigned, const char *v)
{
    if (o->minwritable_seen) {
        cvt__error(0, "Error: multiple --minwritablevolumes specifications are not permitted.  \n");
        return false;
    }
    int n = 0;
    if (!cvu__decode_dec(v, &n)) {
        cvt__error(0, "Error: unable to decode the value specified for --minwriteable (\"%s\").\n",
                   v);
        return false;
    }
    o->min_writable_volumes = n;
    o->minwritable_seen = 1;
    return true;
}

bool on_ejection(cvt_device_options *o, unsigned, const char *v)
{
    if (o->ejection_seen) {
        cvt__error(0, "Error: multiple --ejection specifications are not permitted.\n");
        return false;
    }
    const std::string t = v;
    // An empty value leaves both ejection and ejection_seen alone, so it counts as not given, and
    // a later --ejection=manual is still accepted.
    if (t.empty()) return true;
    if (t == "automatic" || t == "auto")
        o->ejection = QDE_EJECT_AUTO;
    else if (t == "ondemand" || t == "on")
        o->ejection = QDE_EJECT_ONDEMAND;
    else if (t == "manual")
        o->ejection = QDE_EJECT_MANUAL;
    else {
        cvt__error(0, "Error: invalid ejection type (\"%s\") specified.\n", v);
        return false;
    }
    o->ejection_seen = 1;
    return true;
}

// The class is held as two flags instead of one number, so a repeat is detected by either being
// set. An empty value selects zantu.
bool on_class(cvt_device_options *o, unsigned, const char *v)
{
    if (o->zantu_class || o->vtl_class) {
        cvt__error(0, "Error: multiple specifications of device class not permitted.\n");
        return false;
    }
    const std::string t = v;
    if (t.empty() || t == "zantu" || t == "z")
        o->zantu_class = 1;
    else if (t == "vtl" || t == "v")
        o->vtl_class = 1;
    else {
        cvt__error(0, "Error: unknown device class %s\n", v);
        return false;
    }
    return true;
}

// Sets the same flag as --class zantu, and may be repeated. A --class that comes after it is
// refused, as on_class finds the flag already set.
bool on_zantu(cvt_device_options *o, unsigned, const char *)
{
    o->zantu_class = 1;
    return true;
}

// Position 0 is a valid number, so whether an lsm was given has to be read from its bit in
// zantu_position and not from the value. The same holds for panel and drive.
bool on_lsm(cvt_device_options *o, unsigned, const char *v)
{
    return parse_position(o, "lsm", CVT_ZPOS_LSM, &o->lsm, 126, v);
}

bool on_panel(cvt_device_options *o, unsigned, const char *v)
{
    return parse_position(o, "panel", CVT_ZPOS_PANEL, &o->panel, 31, v);
}

bool on_drive(cvt_device_options *o, unsigned, const char *v)
{
    return parse_position(o, "drive", CVT_ZPOS_DRIVE, &o->drive, 31, v);
}

// Zero is a valid id in the range 0 to 11, and also what an empty value stores; capid_seen tells
// both from an option not given.
bool on_capid(cvt_device_options *o, unsigned, const char *v)
{
    return cvt__parse_int_option("capid", &o->capid_seen, &o->capid, 0, 11, v) != 0;
}

bool on_port(cvt_device_options *o, unsigned, const char *v)
{
    return cvt__parse_int_option("port", &o->port_seen, &o->zantu_port, 0, 65535, v) != 0;
}

bool on_zanid(cvt_device_options *o, unsigned, const char *v)
{
    return cvt__parse_int_option("zanid", &o->zanid_seen, &o->zanid, 0, 31, v) != 0;
}

// The field is its own seen flag: it can only go from 0 to 1, so a nonzero value means a repeat.
bool on_updateserial(cvt_device_options *o, unsigned, const char *)
{
    if (o->updateserial) {
        cvt__error(0, "Error: multiple --updateserialnumber specifications are not permitted.\n");
        return false;
    }
    o->updateserial = 1;
    return true;
}

// The name may have up to 127 characters. migrate_seen is kept apart from the text because
// cross_checks uses it to limit the command to one device.
bool on_migrate(cvt_device_options *o, unsigned, const char *v)
{
    if (o->migrate_seen) {
        cvt__error(0, "Error: multiple --migrate specifications are not permitted.\n");
        return false;
    }
    if (std::strlen(v) > 127) {
        cvt__error(0, "Error: devname string \"%s\" exceeds maximum limit of %d characters.\n", v,
                   127);
        return false;
    }
    o->migrate_seen = 1;
    return set_text(&o->migrate_name, v);
}

// Two opposite options share one field: 1 for in service, 2 for not in service, 0 when neither was
// given. The nonzero test therefore refuses both a repeat and a contradiction.
bool on_service(cvt_device_options *o, unsigned code, const char *)
{
    if (o->service_state != 0) {
        cvt__error(0, "Error: multiple --inservice/--notinservice specifications are not "
                      "permitted.\n");
        return false;
    }
    o->service_state = code == CVT_DEVOPT_INSERVICE ? 1 : 2;
    return true;
}

// Stores 1 for read, 2 for write and 3 for overwrite. The final 3 is the fallback for a remaining
// code, so another code routed here would be taken as overwrite.
bool on_mount_mode(cvt_device_options *o, unsigned code, const char *)
{
    if (o->mount_mode != 0) {
        cvt__error(0, "Error: only one mount mode is permitted.\n");
        return false;
    }
    o->mount_mode = code == CVT_DEVOPT_READ ? 1 : code == CVT_DEVOPT_WRITE ? 2 : 3;
    return true;
}

// Ties an option code to its handler. The code is passed on to the handler, which is how several
// rows can share one function.
struct HandledOption {
    unsigned code;
    OptionHandler handler;
};

// parse_one takes the first row that matches and looks here before kFlagOptions, so a code listed
// in both tables would never reach its flag row.
const HandledOption kHandledOptions[] = {
    {CVT_DEVOPT_NQ, on_nq},
    {CVT_DEVOPT_LONG, on_long},
    {CVT_DEVOPT_SHORT, on_short},
    {CVT_DEVOPT_ATTACH, on_attach},
    {CVT_DEVOPT_ADDATTACH, on_attach},
    {CVT_DEVOPT_RMATTACH, on_attach},
    {CVT_DEVOPT_DTE, on_dte},
    {CVT_DEVOPT_ERATE, on_erate},
    {CVT_DEVOPT_LIBRARY, on_library},
    {CVT_DEVOPT_TYPE, on_type},
    {CVT_DEVOPT_BARCODESREQUIRED, on_yes_no},
    {CVT_DEVOPT_AUTOCLEAN, on_yes_no},
    {CVT_DEVOPT_CLEANEMPTIEST, on_yes_no},
    {CVT_DEVOPT_AUTOMOUNT, on_yes_no},
    {CVT_DEVOPT_UNLOADREQUIRED, on_yes_no},
    {CVT_DEVOPT_DEBUG, on_yes_no},
    {CVT_DEVOPT_AUDITMOVES, on_auditmoves},
    {CVT_DEVOPT_ENCRYPTION, on_encryption},
    {CVT_DEVOPT_BARCODEREADER, on_barcodereader},
    {CVT_DEVOPT_CLEANINTERVAL, on_cleaninterval},
    {CVT_DEVOPT_USAGE, on_usage},
    {CVT_DEVOPT_BLOCKINGFACTOR, on_blocking},
    {CVT_DEVOPT_MAXBLOCKINGFACTOR, on_blocking},
    {CVT_DEVOPT_CURRENT, on_current},
    {CVT_DEVOPT_USELIST, on_uselist},
    {CVT_DEVOPT_WWN, on_wwn},
    {CVT_DEVOPT_HOST, on_host},
    {CVT_DEVOPT_SINCE, on_since},
    {CVT_DEVOPT_SECOUNT, on_secount},
    {CVT_DEVOPT_IEECOUNT, on_ieecount},
    {CVT_DEVOPT_QUERYFREQ, on_queryfreq},
    {CVT_DEVOPT_SERIAL, on_serial},
    {CVT_DEVOPT_VSN, on_serial},
    {CVT_DEVOPT_MODEL, on_model},
    {CVT_DEVOPT_USERID, on_userid},
    {CVT_DEVOPT_MINWRITABLE, on_minwritable},
    {CVT_DEVOPT_EJECTION, on_ejection},
    {CVT_DEVOPT_CLASS, on_class},
    {CVT_DEVOPT_ZANTU, on_zantu},
    {CVT_DEVOPT_LSM, on_lsm},
    {CVT_DEVOPT_PANEL, on_panel},
    {CVT_DEVOPT_DRIVE, on_drive},
    {CVT_DEVOPT_CAPID, on_capid},
    {CVT_DEVOPT_PORT, on_port},
    {CVT_DEVOPT_ZANID, on_zanid},
    {CVT_DEVOPT_UPDATESERIAL, on_updateserial},
    {CVT_DEVOPT_MIGRATE, on_migrate},
    {CVT_DEVOPT_INSERVICE, on_service},
    {CVT_DEVOPT_NOTINSERVICE, on_service},
    {CVT_DEVOPT_READ, on_mount_mode},
    {CVT_DEVOPT_WRITE, on_mount_mode},
    {CVT_DEVOPT_OVERWRITE, on_mount_mode},
};

// The valueless flags: each only sets its field.
struct FlagOption {
    // The code without the value marker, as parse_one compares it after masking.
    unsigned code;
    // The byte to set to 1. cross_checks adds some of these fields together, which works because
    // no other value is written to them here.
    uint8_t cvt_device_options::*field;
};

// Repeating one of these options is accepted without a message. An option that needs a repeat
// check or a value belongs in kHandledOptions.
const FlagOption kFlagOptions[] = {
    {CVT_DEVOPT_IN, &cvt_device_options::in},
    {CVT_DEVOPT_ME, &cvt_device_options::me},
    {CVT_DEVOPT_MOUNTED, &cvt_device_options::mounted},
    {CVT_DEVOPT_ALL, &cvt_device_options::all},
    {CVT_DEVOPT_RESERVED, &cvt_device_options::reserved},
    {CVT_DEVOPT_NOHIERARCHY, &cvt_device_options::nohierarchy},
    {CVT_DEVOPT_NOTYPE, &cvt_device_options::notype},
    {CVT_DEVOPT_RESERVATIONS, &cvt_device_options::reservations},
    {CVT_DEVOPT_NOWARN, &cvt_device_options::nowarn},
    {CVT_DEVOPT_UNLOAD, &cvt_device_options::unload},
    {CVT_DEVOPT_NOREWIND, &cvt_device_options::norewind},
    {CVT_DEVOPT_UNMOUNT, &cvt_device_options::unmount},
    {CVT_DEVOPT_NOUPDATE, &cvt_device_options::noupdate},
    {CVT_DEVOPT_QUIET, &cvt_device_options::quiet},
    {CVT_DEVOPT_VERBOSE, &cvt_device_options::verbose},
    {CVT_DEVOPT_MISSING, &cvt_device_options::missing},
    {CVT_DEVOPT_DESCRIPTION, &cvt_device_options::description},
    {CVT_DEVOPT_NOCOMM, &cvt_device_options::nocomm},
    {CVT_DEVOPT_NODISPLAY, &cvt_device_options::nodisplay},
    {CVT_DEVOPT_DUMPFILE, &cvt_device_options::dumpfile},
    {CVT_DEVOPT_CLEAR, &cvt_device_options::clear},
    {CVT_DEVOPT_GEOMETRY, &cvt_device_options::geometry},
    {CVT_DEVOPT_BORROWED, &cvt_device_options::borrowed},
    {CVT_DEVOPT_VIRTUAL, &cvt_device_options::virtual_dev},
};

// Routes one parsed item: a plain name goes to the names list, an option to its handler or its
// flag. It returns false after a message, except as noted at on_yes_no, and that ends the parse.
bool parse_one(cvt_device_options *o, const go__item &it)
{
    // Handlers dereference v at once, so a null text is turned into an empty string for all of
    // them.
    const char *v = it.text != nullptr ? it.text : "";
    // The whole code is compared here, before masking, because GO_NAME marks an item that is not
    // an option.
    if (it.code == GO_NAME) {
        int err = 0;
        if (!tx__add_to_text_list(&o->names, v, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    const unsigned code = it.code & GO_CODE_MASK;
    for (const HandledOption &h : kHandledOptions)
        if (h.code == code) return h.handler(o, code, v);
    for (const FlagOption &f : kFlagOptions)
        if (f.code == code) {
            o->*f.field = 1;
            return true;
        }
    // Reached when a command's option table has a code with no row in either table above. A new
    // option must be added in both places.
    cvt__error(0, "Internal error: missing device case 0x%X\n", it.code);
    return false;
}

// The checks across options: the first four as one chain, the rest each.
bool cross_checks(const cvt_device_options *o)
{
    // Failures are gathered instead of returned at once, so one run can report several conflicts.
    // Running after the last item makes the order of the options irrelevant.
    bool ok = true;
    const int names = o->names != nullptr ? o->names->count : 0;
    // Being one chain, these four tests yield at most one message. The second adds flags that are
    // 0 or 1: --mounted with --borrowed gives 2 and is refused, while a single one gives 1. With
    // --long that sum is not tested.
    if (o->long_count && o->short_count) {
        cvt__error(0, "Error: specify only one of --long, --short\n");
        ok = false;
    } else if (!o->long_count &&
               (o->reservations + o->mounted + o->description + o->borrowed) >= 2) {
        cvt__error(0, "Error: mutually exclusive options specified; choose only one of\n"
                      "       --reservations, --mounted, --description, --borrowed\n");
        ok = false;
    } else if (o->quiet && o->verbose) {
        cvt__error(0, "Error: --quiet and --verbose are mutually exclusive; choose only one.\n");
        ok = false;
    } else if (o->migrate_seen && names > 1) {
        cvt__error(0, "Error: only one device may be specified for deletion when the\n"
                      "       --migrate option is also used.\n");
        ok = false;
    }
    // library_is_zantu is set by --library, so this compares two options of the same command line
    // and does not look up where an existing drive lives.
    if (o->dte_seen && o->library_is_zantu) {
        cvt__error(0, "Error: --dte not valid for drives in ZANTU libraries.\n");
        ok = false;
    }
    // aspec is non-null after each of the three attach options, even with an empty value, so the
    // limit of one name covers them all.
    if (o->aspec != nullptr && names > 1) {
        cvt__error(0, "Error: only one device name may be specified with an attach point.\n");
        ok = false;
    }
    // Applies when tape was selected through --type; without that option device_type is 0 and the
    // test is skipped. No library, an empty library name and a library that is not virtual are all
    // refused.
    if (o->device_type == CVT_DEV_TAPE && o->virtual_dev &&
        (o->library_name == nullptr || o->library_name[0] == '\0' || !o->library_is_virtual)) {
        cvt__error(0, "Error: virtual tape must be contained in a virtual library\n");
        ok = false;
    }
    if (o->serial != nullptr && o->updateserial) {
        cvt__error(0, "Error: \"--serial\" and \"--updateserialnumber\" are mutually "
                      "exclusive.\n");
        ok = false;
    }
    return ok;
}

} // namespace

extern "C" {

// One row per option: short letter, long name, a number for the option parser, and the code with
// kValue where a value follows. Letters differ by case, as in d for dte and D for debug. The row
// of zeros ends the table and must stay last.
const go__option cvt__mkdev_options[] = {
    {'o', "inservice", 3, CVT_DEVOPT_INSERVICE},
    {'O', "notinservice", 6, CVT_DEVOPT_NOTINSERVICE},
    {'a', "attach", 0, kValue | CVT_DEVOPT_ATTACH},
    {'d', "dte", 0, kValue | CVT_DEVOPT_DTE},
    {'D', "debug", 3, kValue | CVT_DEVOPT_DEBUG},
    {'e', "erate", 0, kValue | CVT_DEVOPT_ERATE},
    {'S', "secount", 2, kValue | CVT_DEVOPT_SECOUNT},
    {'R', "encryption", 3, kValue | CVT_DEVOPT_ENCRYPTION},
    {'I', "ieecount", 2, kValue | CVT_DEVOPT_IEECOUNT},
    {'l', "library", 3, kValue | CVT_DEVOPT_LIBRARY},
    {'t', "type", 0, kValue | CVT_DEVOPT_TYPE},
    {'m', "automount", 0, kValue | CVT_DEVOPT_AUTOMOUNT},
    {'b', "barcodesrequired", 0, kValue | CVT_DEVOPT_BARCODESREQUIRED},
    {'C', "autoclean", 0, kValue | CVT_DEVOPT_AUTOCLEAN},
    {'E', "cleanemptiest", 0, kValue | CVT_DEVOPT_CLEANEMPTIEST},
    {'W', "wwn", 0, kValue | CVT_DEVOPT_WWN},
    {'M', "auditmoves", 0, kValue | CVT_DEVOPT_AUDITMOVES},
    {'B', "barcodereader", 0, kValue | CVT_DEVOPT_BARCODEREADER},
    {'i', "cleaninterval", 0, kValue | CVT_DEVOPT_CLEANINTERVAL},
    {'f', "blockingfactor", 0, kValue | CVT_DEVOPT_BLOCKINGFACTOR},
    {'F', "maxblockingfactor", 0, kValue | CVT_DEVOPT_MAXBLOCKINGFACTOR},
    {'T', "current", 0, kValue | CVT_DEVOPT_CURRENT},
    {'u', "uselist", 0, kValue | CVT_DEVOPT_USELIST},
    {'U', "usage", 0, kValue | CVT_DEVOPT_USAGE},
    {'v', "virtual", 3, CVT_DEVOPT_VIRTUAL},
    {'q', "queryfreq", 3, kValue | CVT_DEVOPT_QUERYFREQ},
    {'Q', "unloadrequired", 0, kValue | CVT_DEVOPT_UNLOADREQUIRED},
    {'L', "model", 3, kValue | CVT_DEVOPT_MODEL},
    {'N', "serial", 3, kValue | CVT_DEVOPT_SERIAL},
    {'w', "vsn", 3, kValue | CVT_DEVOPT_VSN},
    {'j', "ejection", 3, kValue | CVT_DEVOPT_EJECTION},
    {'V', "minwritablevolumes", 4, kValue | CVT_DEVOPT_MINWRITABLE},
    {'x', "class", 3, kValue | CVT_DEVOPT_CLASS},
    {'A', "zantu", 3, CVT_DEVOPT_ZANTU},
    {'s', "lsm", 2, kValue | CVT_DEVOPT_LSM},
    {'p', "panel", 2, kValue | CVT_DEVOPT_PANEL},
    {'r', "drive", 2, kValue | CVT_DEVOPT_DRIVE},
    {'c', "capid", 4, kValue | CVT_DEVOPT_CAPID},
    {'P', "port", 0, kValue | CVT_DEVOPT_PORT},
    {'n', "userid", 0, kValue | CVT_DEVOPT_USERID},
    {'g', "zanid", 0, kValue | CVT_DEVOPT_ZANID},
    {0, nullptr, 0, 0},
};

// Reads a bounded decimal option that may be given once. It returns 0 after a message, 1 for a
// number within min and max, and 2 for an empty value. On 0 neither value nor seen has changed, so
// callers can test the result alone.
int cvt__parse_int_option(const char *name, uint8_t *seen, int32_t *value, int min, int max,
                          const char *text)
{
    if (*seen) {
        cvt__error(0, "Error: multiple --%s specifications are not permitted.\n", name);
        return 0;
    }
    const char *t = text != nullptr ? text : "";
    // Empty text counts as given and stores 0 without regard to min, so --dte with an empty value
    // yields 0 although its minimum is 1. Callers wanting another default look for result 2, as
    // on_erate does.
    if (*t == '\0') {
        *seen = 1;
        *value = 0;
        return 2;
    }
    int n = 0;
    if (!cvu__decode_dec(t, &n)) {
        cvt__error(0, "Error: --%s value must be a decimal integer.\n", name);
        return 0;
    }
    if (n < min) {
        cvt__error(0, "Error: --%s value too small; minimum is %d.\n", name, min);
        return 0;
    }
    if (n > max) {
        cvt__error(0, "Error: --%s value too large; maximum is %d.\n", name, max);
        return 0;
    }
    *value = n;
    *seen = 1;
    return 1;
}

// Takes the error rate from the devices configuration record, and falls back to 8 when that record
// can't be had. The reason for the failure is dropped, so the caller sees no error.
int cvt__default_error_rate(void)
{
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_DEVICES, 0, &record, &err) || record == nullptr) return 8;
    return static_cast<const cvcf_devices_record *>(record)->error_rate;
}

// Releases what the record owns: its texts, the fetched hosts and the names. A null record is
// accepted. Scalar fields and seen flags keep their values, so the record is not ready for reuse
// without being zeroed.
void cvt__free_device_options(cvt_device_options *o)
{
    if (o == nullptr) return;
    // Each char pointer that set_text fills has to be listed here; a new text option left out
    // would leak. The pointers are nulled so that a later call does not release the same text
    // twice.
    for (char **t : {&o->library_name, &o->wwn, &o->uselist, &o->current, &o->aspec,
                     &o->migrate_name, &o->model, &o->serial, &o->vsn, &o->zantu_userid}) {
        mm__free(kTextTag, *t);
        *t = nullptr;
    }
    qob__free_list(&o->hosts);
    tx__free_text_list(&o->names);
}

// Zeroes the record, splits the arguments by the command's table, feeds each item to parse_one in
// order and finishes with cross_checks. On 1 the caller owns the contents and must call
// cvt__free_device_options; on 0 they have been released already.
int cvt__parse_device_options(int argc, char **argv, const go__option *table,
                              cvt_device_options *out)
{
    // Zero is the "not given" state that the handlers test for, so this must come first. Earlier
    // contents are overwritten and not released, so a record still holding a previous parse would
    // leak.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // The first argument is the command word and is skipped. With argc 0 the count stays 0 instead
    // of becoming -1.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   table, &r, nullptr))
        return 0;
    bool ok = true;
    go__item it{};
    // Testing ok first stops at the first bad item, so one bad option gives one message and the
    // rest are not read.
    while (ok && go__next(r, &it))
        ok = parse_one(out, it);
    // Done before the outcome is looked at, so the parse result is released on success and failure
    // alike.
    go__free(&r);
    if (ok) ok = cross_checks(out);
    if (!ok) {
        cvt__free_device_options(out);
        return 0;
    }
    return 1;
}

} // extern "C"
