// vfylibs: the drive identity each library reports per data transfer
// element, compared with the drive object configured there and with what
// that drive reports itself.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// No row count goes to cvt__parse_device_options along with this table, so the all-zero row has to
// stay last and new options go above it.
constexpr go__option kVfylibsOptions[] = {
    {'a', "all", 0, CVT_DEVOPT_ALL},
    {'v', "verbose", 0, CVT_DEVOPT_VERBOSE},
    {0, nullptr, 0, 0},
};

// The cast holds only for objects of type QOB_TYPE_DEVICE. A host object needs qho_host instead,
// as in verify.
const qde_device *dev(const qob_object *o) { return reinterpret_cast<const qde_device *>(o); }
// Turns a null name into an empty string, so callers can print the result, compare it or build a
// std::string from it without a check.
const char *name_of(const qob_object *o) { return o->name != nullptr ? o->name : ""; }

// One tally is shared by both passes and printed class by class at the end of cvt__vfylibs. Only
// command affects the return value; the other four appear in the summary alone.
struct Counts {
    int command = 0, resolution = 0, reservation = 0, open = 0, dte = 0;
};

// The entry for data transfer element i sits at index i - 1 of Library::dtes. An entry stays in
// place even when its id could not be read, so that the positions keep matching the element
// numbers.
struct Dte {
    bool have_id = false;
    cvcf_device_info id{}; // the library's report (vendor, product, serial)
    std::string drive;     // the drive object there, empty when none
};

// The object pointer is borrowed from the device list in cvt__vfylibs and is valid only until that
// list is freed. The selected flag comes from the command line, while collect sets opened once the
// element counts are known; verify runs only where both are true.
struct Library {
    const qob_object *object;
    bool selected, opened = false;
    std::vector<Dte> dtes;
};

// Prints a heading once, before the first line under it.
struct Heading {
    // Headings are built up front and shown on demand, which keeps a quiet run free of headings
    // that have nothing under them.
    std::string text;
    bool printed = false;
    void show()
    {
        // The text goes through "%s" because it contains device and host names, where a percent
        // sign would otherwise be taken as a format.
        if (!printed) cvt__print("%s", text.c_str());
        printed = true;
    }
};

// First pass: the identities library reports; false when it could not be
// opened.
bool collect(Library &lib, bool verbose, Counts &n)
{
    const qob_object *l = lib.object;
    const char *name = name_of(l);
    Heading heading{std::string("   library ") + name + " ...\n"};
    if (verbose) heading.show();
    // A nonzero already after the reserve call keeps the end of this function from releasing the
    // reservation, so one that was held before survives the command.
    int err = 0, already = 0;
    // Nothing has been acquired at this point, so a plain return is enough. Every later failure
    // must run on to the cleanup at the bottom.
    if (!cvt__reserve_device(CVT_RES_REPORT, nullptr, l, &already, nullptr, &err)) {
        ++n.reservation;
        return false;
    }
    bool ok = false;
    qnp_device_ref ref{};
    char resolved[QDE_RESOLVED_NAME_SIZE + 128];
    // The attachment is tested as well as the result, because its raw_name is read next to open
    // the library.
    if (!qnp__resolve_device(QNP_RESOLVE_PREFER_THIS_HOST, name, &ref, resolved, &err) ||
        ref.attachment == nullptr) {
        cvt__error(err, "Error: can't resolve library %s\n", name);
        ++n.resolution;
    } else {
        th_open_request req{};
        req.name = ref.attachment->raw_name;
        req.dev_handle = -1;
        req.uuid = l->uuid;
        // The flag on the library object itself turns on tracing and error reports for this open;
        // other libraries are opened without them.
        if (dev(l)->flags & CVT_DEVF_DEBUG) req.flags |= TH_OPEN_TRACE | TH_OPEN_REPORT_ERRORS;
        int o1 = 0, o2 = 0, o3 = 0;
        const int h = th__open(&req, &o1, &o2, &o3, 0, &err);
        if (h < 0) {
            // Without verbose the heading has not been printed yet, so each error path shows it
            // first to tell which library the message belongs to.
            heading.show();
            if (err == TH_ERR_NO_GEOMETRY || err == WST_ERR_TABLE_VERSION)
                cvt__check_table_version(28);
            else
                cvt__print_changer_error(-1, "   opening library", err);
            ++n.open;
        } else {
            // Four counts come back, but only dtes is used: it sets the length of the vector and
            // the range of the loop.
            int transport = 0, storage = 0, iee = 0, dtes = 0;
            if (!th__element_counts(h, &transport, &storage, &iee, &dtes, &err)) {
                heading.show();
                cvt__print_changer_error(h, "   getting geometry", err);
                ++n.dte;
            } else {
                // Success is settled here, before the loop. A single element that fails is counted
                // but does not make the library count as unopened, so verify still visits it.
                ok = true;
                lib.opened = true;
                // Elements are numbered from 1 and the vector from 0: with dtes at 4, the loop
                // runs i from 1 to 4 and fills indexes 0 to 3. A count of 0 leaves the vector
                // empty, which verify warns about.
                lib.dtes.resize(static_cast<size_t>(dtes));
                for (int i = 1; i <= dtes; ++i) {
                    Dte &d = lib.dtes[static_cast<size_t>(i - 1)];
                    qob_object *chain = nullptr;
                    int count = 0, e = 0;
                    // Only the first object of the chain gives its name to the element; count and
                    // any further objects are not looked at.
                    if (qde__find_drive_by_dte(&l->uuid, i, &chain, &count, &e) && chain != nullptr)
                        d.drive = name_of(chain);
                    // The list can go at once because d.drive holds its own copy of the name. The
                    // call is made on every round, also when nothing was found.
                    qob__free_list(&chain);
                    th_drive_id id{};
                    if (th__read_id(h, i, &id, &e)) {
                        // A serial or a vendor alone is enough to count as an id, so have_id can
                        // be true while the serial is empty.
                        d.have_id = id.serial[0] != '\0' || id.vendor[0] != '\0';
                        // These are fixed-width copies of 8, 16 and 31 bytes that do not depend on
                        // a terminator. Readers of the serial have to bound their own scan, as
                        // serial_of does.
                        std::memcpy(d.id.vendor, id.vendor, 8);
                        std::memcpy(d.id.product, id.product, 16);
                        std::memcpy(d.id.serial, id.serial, 31);
                    } else if (e == TH_ERR_NO_DTE_ID) {
                        // This error is the library's answer that it has no id for the element,
                        // not a failed command, so control goes on to the checks below and ends up
                        // in the dte count.
                        d.have_id = false;
                    } else {
                        heading.show();
                        cvt__print("      dte %d:  [not determined]\n", i);
                        if (e == TH_ERR_DVCID_CODE_SET || e == TH_ERR_DVCID_ID_TYPE)
                            cvt__print("      Error: this library does not report dte device "
                                       "type info\n");
                        else
                            cvt__print_changer_error(h, "      getting DVCID", e);
                        ++n.command;
                        // The checks below would draw conclusions from an id that was never read,
                        // so they are skipped. The element has already been counted under command
                        // and keeps have_id false.
                        continue;
                    }
                    // The tests exclude each other, so an element adds at most one to n.dte here.
                    // One with neither a drive object nor an id is reported only for the missing
                    // object.
                    if (d.drive.empty()) {
                        heading.show();
                        cvt__print("         [no drive object defined]\n");
                        ++n.dte;
                    } else if (!d.have_id) {
                        heading.show();
                        cvt__print("         [drive didn't report device ID to library]\n");
                        ++n.dte;
                    } else if (verbose) {
                        char text[70];
                        cvt__print("      dte %d:  %s  (%s)\n", i, d.drive.c_str(),
                                   cvt__device_id_text(&d.id, "library", text));
                    }
                }
                if (dtes == 0 && verbose) cvt__print("      (no DTEs defined for this library)\n");
            }
            // The close stays inside the branch where h is a valid handle, and covers both the
            // failed and the successful element count.
            th__close(h, &err);
        }
    }
    // Comes after the last use of the handle, since req.name points at the raw_name inside
    // ref.attachment. The zeroed ref lets this line serve the failed resolve too.
    qnp__free_device_ref(&ref);
    // Reached on every path after a successful reserve. A failed release is counted but leaves ok
    // alone, so the identities already read are still used.
    if (!already && !cvt__unreserve_device(0, nullptr, l, &err)) {
        cvt__print("      Error: problem unreserving %s\n", name);
        ++n.command;
    }
    return ok;
}

// The stored serial may fill all 31 bytes with no terminator, so the length is bounded by strnlen:
// "ABC" followed by a zero gives 3 characters, a full field gives 31.
std::string serial_of(const cvcf_device_info &id)
{
    return std::string(id.serial, strnlen(id.serial, 31));
}

// Second pass over one opened library: each dte's drive checked where it
// is attached.
void verify(const Library &lib, const std::vector<Library> &all, bool verbose, Counts &n)
{
    // Three levels of heading nest here: library, dte and attach point. Each is shown at most
    // once, and a deeper line always has to show the levels above it first.
    Heading library{std::string("   library ") + name_of(lib.object) + " ...\n"};
    if (verbose) library.show();
    if (lib.dtes.empty() && !verbose)
        cvt__print("   (Warning: library %s has no DTEs defined.\n", name_of(lib.object));
    for (size_t i = 0; i < lib.dtes.size(); ++i) {
        const Dte &d = lib.dtes[i];
        char lib_text[70];
        // Built before any check because it serves twice: in the dte heading and in the mismatch
        // message further down.
        cvt__device_id_text(&d.id, "library", lib_text);
        char line[256];
        std::snprintf(line, sizeof line, "      dte %d  %s  (%s) ...\n", static_cast<int>(i + 1),
                      d.drive.empty() ? "[no obj]" : d.drive.c_str(), lib_text);
        Heading dte{line};
        if (verbose) {
            library.show();
            dte.show();
        }
        // Prints a line at dte level. The library heading has to come first, or the dte line would
        // appear under the previous library.
        auto say = [&](const std::string &text) {
            library.show();
            dte.show();
            cvt__print("%s", text.c_str());
        };
        if (d.drive.empty()) {
            // Nothing is added to the counts, because collect already counted this element, under
            // dte or, when its id could not be read, under command.
            say("         There is no drive object defined for this library and dte number.\n");
            continue;
        }
        qob_object *drive = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, d.drive.c_str(), &drive, &err)) continue;
        // A drive out of service is reported once and its attach points are left alone; the loop
        // below gets a null start and does not run.
        if (!dev(drive)->in_service) {
            say("         " + d.drive + " is not in service.\n");
            ++n.dte;
        } else if (dev(drive)->attachments == nullptr) {
            say("         Error: Drive object " + d.drive + " has no attach points defined.\n");
            ++n.dte;
        }
        // Each attach point is checked separately, since the same drive object may be reachable
        // through several hosts and only one path may lead to the wrong device.
        for (qde_attachment *a = dev(drive)->in_service ? dev(drive)->attachments : nullptr;
             a != nullptr; a = a->next) {
            char host_name[256] = "";
            int e = 0;
            // When the host's name can't be looked up, its uuid in text form takes the place of
            // the name in the heading.
            if (!qob__host_u2n(&a->host, host_name, &e)) uu__to_string(&a->host, host_name);
            Heading point{std::string("         attach point ") + host_name + ":" + a->raw_name +
                          " ...\n"};
            // The same as say, one level deeper: it prints whichever of the three headings are
            // still due, then the text.
            auto say_point = [&](const std::string &text) {
                library.show();
                dte.show();
                point.show();
                cvt__print("%s", text.c_str());
            };
            // An empty text prints nothing of its own; the call is there to bring out the headings
            // in a verbose run.
            if (verbose) say_point("");
            qob_object *host = nullptr;
            if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &a->host, &host, &e)) {
                // The host's uuid names it: its name is what could not be read.
                char uuid[UU_STRING_SIZE];
                uu__to_string(&a->host, uuid);
                say_point(std::string("            Error: Couldn't resolve attach host ") + uuid +
                          "\n");
                ++n.dte;
                continue;
            }
            if (!reinterpret_cast<qho_host *>(host)->in_service) {
                say_point("            Error: Attach host is not in service\n");
                ++n.dte;
                // The host is released by hand on this early exit; the normal path releases it
                // right after the probe.
                qob__free(host);
                continue;
            }
            cvcf_device_info own{};
            int cached = 0;
            cvt_hw_state hw{};
            // An answer flagged as cached is treated like a failed probe. The comparison is meant
            // to use what the drive reports now, and a remembered id could hide a changed device.
            const bool probed = cvt__probe_device(CVT_PROBE_OPEN | CVT_PROBE_STATE, drive, &own,
                                                  &cached, &hw, host, a, &e) &&
                                !cached;
            // The probe is the last use of the host object, so one release here covers both the
            // failed and the successful outcome below.
            qob__free(host);
            if (!probed) {
                say_point("            Error: Unable to access attach point\n");
                ++n.dte;
                continue;
            }
            // Only the serials decide the match. Vendor and product appear in the printed texts
            // but are not compared.
            const std::string lib_serial = serial_of(d.id), own_serial = serial_of(own);
            // Two empty serials would compare equal, so this case is taken out first. It is
            // printed even without verbose, yet not counted as an error.
            if (lib_serial.empty() && own_serial.empty()) {
                say_point("               (library and drive IDs both 0)\n");
            } else if (lib_serial == own_serial) {
                if (verbose) say_point("            " + d.drive + "  id matches\n");
            } else {
                char own_text[70];
                cvt__device_id_text(&own, "drive", own_text);
                std::string text = "            Wrong id reported by drive:\n            " +
                                   std::string(lib_text) + "\n            " + own_text + "\n";
                std::string where;
                // The search covers all collected libraries, including those not selected, which
                // helps to spot swapped drives. The where.empty() test makes the first match win:
                // if the drive's serial was reported for dte 2 of another library, that element is
                // named.
                for (const Library &other : all)
                    for (size_t j = 0; where.empty() && j < other.dtes.size(); ++j)
                        if (other.dtes[j].have_id && serial_of(other.dtes[j].id) == own_serial) {
                            char buf[200];
                            std::snprintf(buf, sizeof buf,
                                          "            (It does match the id of dte %d in library "
                                          "%s.)\n",
                                          static_cast<int>(j + 1), name_of(other.object));
                            where = buf;
                        }
                text += where.empty()
                            ? "            (No other dte found with an id that matches this id.)\n"
                            : where;
                say_point(text);
                // Counted per attach point, so a drive reached wrongly through two hosts adds 2.
                ++n.dte;
            }
        }
        // The attachments walked above belong to this object, so it can be released only after the
        // loop.
        qob__free(drive);
    }
}

} // namespace

extern "C" {

// Returns 1 only when the table's version line holds exactly the expected number; on any failure
// it prints a message and returns 0.
int cvt__check_table_version(int component)
{
    const bool robots = component == 28;
    const char *word = robots ? "robots" : "drives";
    const int expected = robots ? 10 : 8;
    char path[1024] = "";
    int err = 0, version = -1;
    // An empty path is treated like a failed lookup. It may come without an error code, so one is
    // filled in for the message below.
    if (!cvcf__local_component_name(component, path, sizeof path, &err) || path[0] == '\0') {
        if (err == 0) err = WST_ERR_UNKNOWN_TABLE_KIND;
    } else if (FILE *f = std::fopen(path, "r"); f == nullptr) {
        err = WST_ERR_NO_TABLE;
    } else {
        char line[512];
        // Reads until the first usable version line. A negative version means that none has been
        // found, and that is also what every failure path leaves behind.
        while (version < 0 && std::fgets(line, sizeof line, f) != nullptr) {
            char first[64] = "", second[64] = "";
            const int got = std::sscanf(line, "%63s %63s", first, second);
            // A blank line makes sscanf return EOF, which is below 1, so it is skipped just like a
            // line with another first word.
            if (got < 1 || std::strcmp(first, "version") != 0) continue;
            // A version line without a number ends the search instead of letting a later line
            // count; version stays -1 and the bad-line error is set after the close.
            if (got < 2 || std::sscanf(second, "%d", &version) != 1) break;
        }
        std::fclose(f);
        if (version < 0) err = WST_ERR_BAD_TABLE_VERSION_LINE;
    }
    if (version < 0) {
        char text[256];
        cvt__error(0, "Error: problem determining dv_%s version - %s\n", word,
                   er__text(err, text, sizeof text));
        return 0;
    }
    // The test is for equality, so a newer table is refused as well: version 11 of the robots
    // table fails just as version 9 does.
    if (version != expected) {
        cvt__print("\n   Error: The dv_%s table (%s)\n   is version %d; it should be version "
                   "%d.\n",
                   word, path, version, expected);
        return 0;
    }
    return 1;
}

// Runs in two passes: ids are first collected from every eligible library, then the selected ones
// are verified against them. The first pass can't be limited to the selected libraries, because a
// mismatch is looked up among all of them.
int cvt__vfylibs(int argc, char **argv)
{
    cvt_device_options o{};
    if (!cvt__parse_device_options(argc, argv, kVfylibsOptions, &o)) return 1;
    // The requested names, each once.
    std::vector<std::string> wanted;
    std::vector<bool> met;
    // The names list may be null when no names were given. Repeated names are dropped so that one
    // missing library is not reported and counted twice.
    for (int i = 0; o.names != nullptr && i < o.names->count; ++i) {
        bool seen = false;
        for (const std::string &w : wanted)
            seen = seen || w == o.names->entries[i];
        if (!seen) wanted.emplace_back(o.names->entries[i]);
    }
    met.assign(wanted.size(), false);
    // With no names at all the command behaves as with the all option.
    const bool every = o.all || wanted.empty();
    const bool verbose = o.verbose != 0;
    Counts n;
    qob_object *list = nullptr;
    int err = 0;
    cvt__resolve_devices(CVT_RESOLVE_REPORT | CVT_RESOLVE_NO_HIERARCHY, nullptr, &list, nullptr,
                         &err);
    if (verbose) cvt__print("\ncollecting dte info...\n");
    std::vector<Library> libraries;
    // Library entries keep pointers into this list, so it has to outlive both passes and is freed
    // only at the end.
    for (const qob_object *d = list; d != nullptr; d = d->next) {
        bool named = false;
        for (size_t i = 0; i < wanted.size(); ++i)
            if (wanted[i] == name_of(d)) {
                named = true;
                met[i] = true;
            }
        // The kind is a field inside flags, so it is masked out before the comparison. Other
        // devices are skipped silently unless the user named them.
        const bool is_library = (dev(d)->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
        if (!is_library) {
            if (named) {
                cvt__print("   Error: \"%s\" is not a library; skipped.\n", name_of(d));
                ++n.command;
            }
            continue;
        }
        // The same condition is an error for a library asked for by name but only a warning
        // otherwise, and the warning adds nothing to the counts.
        if (dev(d)->flags & QDE_FLAG_ZAN) {
            if (named) {
                cvt__print("   Error: \"%s\" is an ZANTU library; drive ID info not available.\n",
                           name_of(d));
                ++n.command;
            } else {
                cvt__print("   Warning: \"%s\" is an ZANTU library; drive ID info not "
                           "available.\n",
                           name_of(d));
            }
            continue;
        }
        // Unselected libraries are stored too, as a source of ids for the mismatch search.
        Library lib{d, every || named, false, {}};
        libraries.push_back(lib);
    }
    for (Library &lib : libraries)
        collect(lib, verbose, n);
    if (verbose) cvt__print("\nverifying dte definitions against drive objects...\n");
    int verified = 0;
    for (const Library &lib : libraries)
        if (lib.selected && lib.opened) {
            verify(lib, libraries, verbose, n);
            ++verified;
        }
    if (libraries.empty())
        cvt__print("No eligible libraries were found; nothing to do.\n");
    else if (verified == 0)
        cvt__print("No libraries were processed.\n");
    bool heading = false;
    // A name is marked as met when a device of that name exists, even one that is not a library,
    // so such a name gets its own message above and is not listed here.
    for (size_t i = 0; i < wanted.size(); ++i)
        if (!met[i]) {
            if (!heading) cvt__print("\nThe following requested library name(s) were not found:\n");
            heading = true;
            cvt__print("   %s\n", wanted[i].c_str());
            ++n.resolution;
        }
    if (n.command + n.resolution + n.reservation + n.open + n.dte == 0) {
        cvt__print("\nNo errors encountered verifying configuration.\n");
    } else {
        cvt__print("\nSummary of verify errors:\n");
        if (n.command) cvt__print("   vfylibs command errors:     %d\n", n.command);
        if (n.resolution) cvt__print("   library resolution errors:  %d\n", n.resolution);
        if (n.reservation) cvt__print("   library reservation errors: %d\n", n.reservation);
        if (n.open) cvt__print("   library open errors:        %d\n", n.open);
        if (n.dte) cvt__print("   dte configuration errors:   %d\n", n.dte);
    }
    qob__free_list(&list);
    cvt__free_device_options(&o);
    // Configuration, open, reservation and resolution errors leave the result at 0; only command
    // errors turn it into 1.
    return n.command > 0 ? 1 : 0;
}

} // extern "C"
