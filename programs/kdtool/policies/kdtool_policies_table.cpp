// The policy table: the classes kdtool shows, their policies under kdtool's
// own short names, how each value is shown and checked, and which daemons
// reread the configuration after a change; and path resolution in the tree.
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Constant arrays describe a two-level tree of classes and policies, and the functions below
// search them by straight scans. Class ids and parameter numbers find rows directly, while
// cvt__find_policy turns typed text into a class id and parameter, splitting it at slashes, asking
// the configuration layer for the class and matching the policy against that class's rows. Nothing
// here is allocated for the table or changed at run time, so the lookups share no mutable state
// and need no order of calls. Callers get pointers into the arrays themselves.
constexpr uint32_t S = CVT_NOTIFY_SERVICED_CONFIG;
// Only four rows carry this bit: applybackupsfrequency, pollfrequency, jobretaintime and
// autorunmmjobs.
constexpr uint32_t K = CVT_NOTIFY_SCHED_CONFIG;
// Packs the word that CVT_DP_VARIANT and CVT_DP_KIND take apart. Nothing is masked here, so a
// variant must stay below 256 and a kind below 16, or it spills into the neighbouring field. For
// example style(8, 11, S) is 0xb08 with S added: the low byte gives back variant 8 and the next
// four bits kind 11.
constexpr uint32_t style(uint32_t variant, uint32_t kind, uint32_t notify = 0)
{
    return variant | (kind << 8) | notify;
}

// A row written with a bare 0 or S instead of style() has variant 0 and kind 0. The zero row must
// stay last, since the scans have no count and stop on parameter 0. Row order does not change what
// a lookup finds, and the parameter numbers need not rise.
const cvt_dp_row kScheduler[] = {{101, style(0, 2, K), "applybackupsfrequency"},
                                 {105, 0, "defaultstarttime"},
                                 {102, S, "maxdataretries"},
                                 {100, style(0, 1, K), "pollfrequency"},
                                 {103, S, "retainbackupmetrics"},
                                 {0, 0, nullptr}};
const cvt_dp_row kDevices[] = {{204, style(1, 0, S), "checkserialnumbers"},
                               {200, style(4, 0), "discovereddevicestate"},
                               {201, style(2, 1), "errorrate"},
                               {203, style(0, 10, S), "maxzanejectwaittime"},
                               {202, style(0, 9, S), "maxdriveidletime"},
                               {0, 0, nullptr}};
// Several names share a first letter, so short abbreviations fail here: "p" fits password, port
// and protocolversion, while "po" fits port alone.
const cvt_dp_row kNdmp[] = {{304, style(0, 1, S), "authenticationtype"},
                            {305, 0, "backupev"},
                            {307, style(7, 0), "backuptype"},
                            {308, style(8, 11, S), "dmahosts"},
                            {303, style(4, 4, S), "password"},
                            {300, style(0, 3, S), "port"},
                            {301, style(1, 2, S), "protocolversion"},
                            {306, 0, "restoreev"},
                            {302, S, "username"},
                            {0, 0, nullptr}};
const cvt_dp_row kMedia[] = {{400, 0, "barcodesrequired"},
                             {401, style(0, 4, S), "blockingfactor"},
                             {402, style(0, 4, S), "maxblockingfactor"},
                             {404, S, "overwriteblanktape"},
                             {403, S, "overwriteforeigntape"},
                             {405, S, "overwriteunreadabletape"},
                             {406, 0, "volumeretaintime"},
                             {407, 0, "writewindowtime"},
                             {0, 0, nullptr}};
const cvt_dp_row kIndex[] = {{502, style(6, 0), "asciiindexrepository"},
                             {500, 0, "autoindex"},
                             {504, S, "earliestindexcleanuptime"},
                             {506, 0, "generatendmpindexdata"},
                             {503, S, "indexcleanupfrequency"},
                             {505, S, "latestindexcleanuptime"},
                             {507, 0, "maxindexbuffer"},
                             {501, 0, "saveasciiindexfiles"},
                             {0, 0, nullptr}};
// webpass has the same style word as the ndmp password row, variant 4 and kind 4, so a change to
// how either number is handled reaches both.
const cvt_dp_row kDaemons[] = {{606, 0, "auditlogins"},
                               {600, style(0, 5), "kdixdmaxupdaters"},
                               {602, style(0, 2), "kdixdrechecklevel"},
                               {601, 0, "kdixdupdaternicevalue"},
                               {604, S, "webautostart"},
                               {605, style(4, 4, S), "webpass"},
                               {603, 0, "windowscontrolcertificateservice"},
                               {0, 0, nullptr}};
// A new name can break an abbreviation that worked before, because cvt__find_policy accepts a
// prefix only if one row of the class has it. Here "backup" already fits two rows and "mail"
// three, but "backupo" still selects backupoptions.
const cvt_dp_row kOperations[] = {{706, 0, "autohistory"},
                                  {705, 0, "autolabel"},
                                  {703, style(5, 3), "backupimagerechecklevel"},
                                  {700, style(1, 0, S), "backupoptions"},
                                  {716, style(0, 8, S), "databuffersize"},
                                  {720, 0, "disablerds"},
                                  {711, style(0, 5), "fullbackupcheckpointfrequency"},
                                  {712, style(0, 5), "incrbackupcheckpointfrequency"},
                                  {719, style(1, 0, S), "mailfrom"},
                                  {710, S, "mailport"},
                                  {709, S, "mailserver"},
                                  {713, 0, "maxcheckpointrestarts"},
                                  {704, 0, "positionqueryfrequency"},
                                  {718, style(0, 3), "progressupdatefrequency"},
                                  {708, S, "restartablebackups"},
                                  {707, style(1, 0, S), "restoreoptions"},
                                  {715, style(0, 8, S), "quilresourcewaittime"},
                                  {714, style(0, 4, S), "quilrestorestartdelay"},
                                  {717, style(3, 0, S), "tcpipbufsize"},
                                  {701, 0, "windowsskipcdfs"},
                                  {702, 0, "windowsskiplockedfiles"},
                                  {0, 0, nullptr}};
const cvt_dp_row kLogs[] = {{807, style(1, 0), "adminlogevents"},
                            {805, style(1, 0), "adminlogfile"},
                            {806, style(1, 0), "clientlogevents"},
                            {801, K, "jobretaintime"},
                            {800, S, "logretaintime"},
                            {802, S, "transcriptretaintime"},
                            {803, style(1, 0), "unixclientlogfile"},
                            {804, style(1, 0), "windowsclientlogfile"},
                            {0, 0, nullptr}};
const cvt_dp_row kNaming[] = {{1000, style(1, 0, S), "winsserver"}, {0, 0, nullptr}};
// The dots are ordinary characters of the name, as paths are split at slashes only. "cei."
// therefore fits four rows, and "cei.s" just cei.section.
const cvt_dp_row kTesting[] = {{1103, 0, "cei.checkpoint"},
                               {1104, 0, "cei.eeotfrequency"},
                               {1101, 0, "cei.section"},
                               {1102, 0, "cei.tree"},
                               {1117, style(1, 0), "disableasyncio"},
                               {1118, style(3, 7), "freedstucktapethreshold"},
                               {1100, S, "keepstatandbdffiles"},
                               {1114, 0, "mountflags"},
                               {1115, 0, "mountreservationtimeout"},
                               {1105, style(0, 10), "kdndmpddebuglevel"},
                               {1106, style(0, 10), "kdproxyddebuglevel"},
                               {1119, style(1, 0, S), "returntoservicecheck"},
                               {1116, style(1, 0), "skipdupcapacitycheck"},
                               {1108, 0, "supressrdma"},
                               {1109, 0, "treatvdevasrdev"},
                               {1110, S, "usedmahosts"},
                               {1113, style(1, 0, S), "useloadbalance"},
                               {1107, 0, "usestaticpositionfile"},
                               {0, 0, nullptr}};
// No row here has a notification bit, so the style word of a changed encryption policy names no
// daemon.
const cvt_dp_row kEncryption[] = {{1300, style(0, 7), "algorithm"},
                                  {1301, style(0, 8), "encryption"},
                                  {1303, style(0, 6), "keytype"},
                                  {1302, style(0, 9), "rekeyfrequency"},
                                  {1304, 0, "enablehardwareencryption"},
                                  {1305, 0, "requireencryptablemedia"},
                                  {0, 0, nullptr}};
const cvt_dp_row kSecurity[] = {{1202, S, "autocertissue"},
                                {1204, style(0, 6, S), "certkeysize"},
                                {1203, S, "encryptdataintransit"},
                                {1200, 0, "loginduration"},
                                {1207, style(0, 10), "minuserpasswordlen"},
                                {1201, S, "securecomms"},
                                {1205, S, "trustedhosts"},
                                {1206, 0, "webinactivitytimeout"},
                                {0, 0, nullptr}};
const cvt_dp_row kVaulting[] = {{1404, K, "autorunmmjobs"},
                                {1402, style(1, 0, S), "autovolumerelease"},
                                {1405, style(0, 11, S), "invretrydelay"},
                                {1406, style(0, 12, S), "maxinvretrytime"},
                                {1403, style(0, 7), "minwritablevolumes"},
                                {1400, style(1, 0, S), "offsitecustomerid"},
                                {1401, S, "reportretaintime"},
                                {0, 0, nullptr}};
const cvt_dp_row kDuplication[] = {{1500, style(1, 0, S), "duplicateovernetwork"},
                                   {1501, style(0, 9, S), "duplicationjobpriority"},
                                   {1502, style(1, 0, S), "duplicationoptions"},
                                   {0, 0, nullptr}};
// These rows carry no notification bits either. winsserver also exists in kNaming under parameter
// 1000, so the name is unique only within its class; the parameter number is what tells the two
// apart.
const cvt_dp_row kLocal[] = {{3000, 0, "admindir"},
                             {3002, 0, "dbdir"},
                             {3006, style(2, 0), "indexbufferdir"},
                             {3004, style(2, 0), "ndmptempdir"},
                             {3001, 0, "kddir"},
                             {3003, 0, "tempdir"},
                             {3005, style(1, 0), "winsserver"},
                             {3103, style(1, 0), "operatorgroup"},
                             {0, 0, nullptr}};

// Each entry with a nonzero id needs a non-null row list, because cvt__dp_find_row follows the
// pointer unchecked. A parameter number must also appear only once in the whole table, since that
// search returns the first hit without knowing the class.
const cvt_dp_class kTable[] = {{CVCF_CLASS_SCHEDULER, kScheduler},
                               {CVCF_CLASS_DEVICES, kDevices},
                               {CVCF_CLASS_NDMP, kNdmp},
                               {CVCF_CLASS_MEDIA, kMedia},
                               {CVCF_CLASS_INDEX, kIndex},
                               {CVCF_CLASS_DAEMONS, kDaemons},
                               {CVCF_CLASS_OPERATIONS, kOperations},
                               {CVCF_CLASS_LOGS, kLogs},
                               {CVCF_CLASS_NAMING, kNaming},
                               {CVCF_CLASS_TESTING, kTesting},
                               {CVCF_CLASS_BACKUPENCRYPTION, kEncryption},
                               {CVCF_CLASS_SECURITY, kSecurity},
                               {CVCF_CLASS_VAULTING, kVaulting},
                               {CVCF_CLASS_DUPLICATION, kDuplication},
                               {CVCF_CLASS_LOCAL, kLocal},
                               {0, nullptr}};

} // namespace

extern "C" {

// The result is static storage: it stays valid for the life of the program and must not be freed.
const cvt_dp_class *cvt__load_dp_table(void)
{
    return kTable;
}

// Id 0 gives null like an unknown id, because the loop ends at the closing entry before comparing
// it.
const cvt_dp_row *cvt__dp_class_rows(int class_id)
{
    for (const cvt_dp_class *c = kTable; c->class_id != 0; ++c)
        if (c->class_id == class_id) return c->rows;
    return nullptr;
}

// Walks the classes in table order and the rows within each. Parameter 0 is never found, as it is
// the end mark of every row list. For 1402 the scan passes twelve classes and stops at the second
// row of kVaulting.
const cvt_dp_row *cvt__dp_find_row(uint32_t param, int *class_id)
{
    for (const cvt_dp_class *c = kTable; c->class_id != 0; ++c)
        for (const cvt_dp_row *r = c->rows; r->param != 0; ++r)
            if (r->param == param) {
                // Written only on a hit, so after a null result the caller's variable keeps its
                // old value. Callers that don't need the class may pass null.
                if (class_id != nullptr) *class_id = c->class_id;
                return r;
            }
    return nullptr;
}

// Works on a copy and writes path only on success, so messages can still quote the text as given.
// On failure both outputs are 0, the same as for the root, so callers must test the return value.
// path must hold at least one byte even for the root.
int cvt__find_policy(char *path, int size, int *class_id, uint32_t *param)
{
    *class_id = 0;
    *param = 0;
    std::vector<std::string> leaves;
    const std::string whole(path);
    // The bound includes size() so that an empty path or one ending in a slash still ends cleanly.
    // Empty pieces are dropped: "/ndmp//po/" yields "ndmp" and "po", and a path of slashes alone
    // yields nothing, which means the root.
    for (size_t at = 0; at <= whole.size();) {
        const size_t slash = whole.find('/', at);
        const size_t end = slash == std::string::npos ? whole.size() : slash;
        if (end > at) leaves.push_back(whole.substr(at, end - at));
        at = end + 1;
    }
    if (leaves.empty()) {
        path[0] = '\0';
        return 1;
    }
    int id = 0;
    const char *class_name = nullptr;
    // The id is tested only after the lookup has filled it. In a gui session the local class gets
    // the same message as an unknown name.
    if (!cvcf__find_class_by_name(leaves[0].c_str(), &id, &class_name) ||
        (id == CVCF_CLASS_LOCAL && kd::cvt::session().gui)) {
        cvt__error(0, "Error: \"%s\" is an invalid or ambiguous policy name.\n", leaves[0].c_str());
        return 0;
    }
    const cvt_dp_row *rows = cvt__dp_class_rows(id);
    // Reached when the configuration layer knows a class that kTable does not list.
    if (rows == nullptr) {
        cvt__error(0, "Internal error: missing dp class data for %d.\n", id);
        return 0;
    }
    // The result is built from the stored names, so abbreviations and letter case in the input do
    // not survive into path.
    std::string out = class_name;
    uint32_t found = 0;
    if (leaves.size() > 1) {
        // Checked after the class, so a path with a bad class and too many parts is reported for
        // its class.
        if (leaves.size() > 2) {
            cvt__error(0, "Error: malformed policy name, %s.\n", path);
            return 0;
        }
        const std::string &leaf = leaves[1];
        const cvt_dp_row *match = nullptr;
        int matches = 0;
        for (const cvt_dp_row *r = rows; r->param != 0; ++r) {
            // A whole name wins over longer names it begins.
            if (strcasecmp(r->name, leaf.c_str()) == 0) {
                // Setting the count to 1 discards prefix hits counted on earlier rows, and leaving
                // the loop keeps later ones from being added.
                match = r;
                matches = 1;
                break;
            }
            // The leaf is never empty here, because the split dropped empty pieces; an empty one
            // would match every row.
            if (strncasecmp(r->name, leaf.c_str(), leaf.size()) == 0) {
                match = r;
                ++matches;
            }
        }
        // Covers both no match and several. Past this point match is not null.
        if (matches != 1) {
            cvt__error(0, "Error: \"%s\" is an invalid or ambiguous policy name.\n", leaf.c_str());
            return 0;
        }
        found = match->param;
        out += "/";
        out += match->name;
    }
    // Equality is refused too, because the terminating null needs a byte: a result of nine
    // characters needs a size of at least 10.
    if (static_cast<int>(out.size()) >= size) {
        cvt__error(CVT_ERR_PATH_TOO_LONG, "Error: malformed policy name, %s.\n", path);
        return 0;
    }
    // The copy and both outputs come after the last check that can fail, so a caller never sees a
    // half-resolved path.
    std::memcpy(path, out.c_str(), out.size() + 1);
    *class_id = id;
    *param = found;
    return 1;
}

} // extern "C"
