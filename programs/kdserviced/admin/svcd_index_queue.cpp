// The index-update queue: one list of imports and cleanups in the order
// kdixd is to run them, with duplicates dropped and failed requests held
// back for 15 minutes.
#include <cstdio>
#include <ctime>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Gives the uuid in text form. The returned std::string is a copy, so nothing points into the
// local buffer afterwards.
std::string uuid_text(const uu_uuid *host)
{
    char text[UU_STRING_SIZE] = "";
    uu__to_string(host, text);
    return text;
}

// The host object's name; the uuid when there is none.
std::string object_host_name(const uu_uuid *host)
{
    qob_object *object = nullptr;
    int err = 0;
    // A fetch that succeeds without yielding an object is treated like a failed one, so a caller
    // gets a printable text in both cases.
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host, &object, &err) || object == nullptr)
        return uuid_text(host);
    // The name has to be copied into the string before qob__free releases the object it points
    // into.
    std::string name = object->name != nullptr ? object->name : uuid_text(host);
    qob__free(object);
    return name;
}

time_t wall_clock()
{
    return time(nullptr);
}

bool same_host(const IndexRequest &r, const uu_uuid *host)
{
    return uu__compare(&r.host, host) == 0;
}

} // namespace

// The queue is built on the first call and shared by everything that asks for it. Callers hold a
// reference, so a change made through one is seen by the others.
IndexQueue &index_queue()
{
    static IndexQueue queue;
    return queue;
}

// Host names and the time are reached through this table. Because it is handed out by reference, a
// caller can put other functions in their place, and the queue code then uses those.
IndexSeams &index_seams()
{
    static IndexSeams seams{object_host_name, wall_clock};
    return seams;
}

const char *index_request_type_name(int type)
{
    switch (type) {
    case kQixImport: return "import";
    case kQixCleanup: return "cleanup";
    default: return "UNKNOWN";
    }
}

const char *index_state_name(int state)
{
    switch (state) {
    case kQixIdle: return "idle";
    case kQixUpdating: return "updating";
    case kQixDiskFull: return "disk_full";
    case kQixFatal: return "fatal_error";
    case kQixSuccess: return "success";
    default: return "unknown";
    }
}

// The wording for the request listing, which differs from index_state_name: kQixUpdating is
// "update" here and "updating" there. A state without a case, kQixSuccess among them, comes out as
// its number.
std::string index_state_text(int state)
{
    switch (state) {
    case kQixIdle: return "idle";
    case kQixUpdating: return "update";
    case kQixDiskFull: return "disk full";
    case kQixFatal: return "fatal";
    default: return std::to_string(state);
    }
}

// Returns the request that stands for the work: the new one, or for an import the one already in
// the list. A cleanup that duplicates another returns null, so callers must allow for that.
IndexRequest *queue_index_update(int type, const uu_uuid *host)
{
    IndexQueue &q = index_queue();
    auto &list = q.requests;
    log_msg(0, DMN_SVC_DEBUG2, 0, "(rqu)  considering qix %s request for host %s",
            index_request_type_name(type), index_seams().host_name(host).c_str());
    // Set before the duplicates are sorted out, so even a request that is dropped leaves the flag
    // raised.
    q.launch_due = true;
    IndexRequest request;
    request.type = type;
    request.host = *host;
    // The end of the list is the default place, and a cleanup keeps it. An import always moves it
    // below.
    auto at = list.end();
    if (type == kQixImport) {
        auto first = list.begin();
        while (first != list.end() && !same_host(*first, host))
            ++first;
        if (first != list.end() && !first->in_progress) {
            log_msg(0, DMN_SVC_DEBUG2, 0, "(rqu)  request already pending (now idle; it's ignored)");
            // A new backup's index is new work, and the failure that held
            // the host back may have been repaired since (NOUPDATE
            // removed): waiting out the retry time would keep the backup
            // out of the catalog for no reason. A full disk stays held.
            if (first->type == kQixImport && first->do_after != 0 &&
                first->reported_state == kQixFatal) {
                log_msg(0, DMN_SVC_DEBUG2, 0, "(rqu)  held-back import is due again");
                // Zero means not held back. The old failure fields stay as they are and still show
                // in the listing.
                first->do_after = 0;
            }
            return &*first;
        }
        if (first != list.end()) {
            // The host's first request is already running and may have missed the new work, so one
            // more may wait directly behind it, but no third. With A running and then B, an import
            // for A gives A running, A, B; another import for A changes nothing.
            auto behind = std::next(first);
            if (behind != list.end() && same_host(*behind, host)) {
                log_msg(0, DMN_SVC_DEBUG2, 0, "(rqu)  2 requests already pending (it's ignored)");
                return &*first;
            }
            // Taking over the priority keeps the requests of priority 1 together at the front,
            // which the scan for a host's first import relies on.
            request.priority = first->priority;
            at = behind;
        } else {
            // A host's first import goes ahead of everything of priority 0.
            request.priority = 1;
            at = list.begin();
            // The scan stops at the first request that is not of priority 1. With priorities 1, 1,
            // 0, 0 the new import becomes the third entry, behind earlier first imports and ahead
            // of the rest.
            while (at != list.end() && at->priority == 1)
                ++at;
        }
    } else if (type == kQixCleanup) {
        // A cleanup that is already running counts as a duplicate too, unlike a running import,
        // which lets a second one queue up behind it.
        for (const IndexRequest &r : list)
            if (same_host(r, host) && r.type == kQixCleanup) {
                log_msg(0, DMN_SVC_DEBUG2, 0, "(rqu)  superfluous cleanup request (it's ignored)");
                return nullptr;
            }
    }
    auto added = list.insert(at, request);
    log_msg(0, DMN_SVC_DEBUG2, 0, "(rqu)  added this request");
    return &*added;
}

// Takes an updater's report on a host. Success removes the request; any other state keeps it in
// the list, held back until its retry time. False with QSD_ERR_NO_UPDATE means that no request
// matched and nothing was changed.
bool set_index_update_state(const uu_uuid *host, int state, int code, int value, int *err)
{
    *err = 0;
    IndexQueue &q = index_queue();
    auto &list = q.requests;
    const std::string name = index_seams().host_name(host);
    if (state == kQixSuccess && code == 0 && value == 0)
        log_msg(0, DMN_SVC_DEBUG2, 0, "(squs) index updater for %s reported success", name.c_str());
    else
        log_msg(0, DMN_SVC_DEBUG2, 0,
                "(squs) index updater for %s reported %s, fail_code 0x%X, fail_value %d",
                name.c_str(), index_state_name(state), static_cast<unsigned>(code), value);
    auto found = list.end();
    for (auto it = list.begin(); it != list.end() && found == list.end(); ++it)
        if (same_host(*it, host) && it->in_progress) found = it;
    // A full disk may be reported while nothing is running for the host. The host's first waiting
    // request then takes the report and is held back.
    if (found == list.end() && state == kQixDiskFull)
        for (auto it = list.begin(); it != list.end() && found == list.end(); ++it)
            if (same_host(*it, host)) found = it;
    if (found == list.end()) {
        *err = QSD_ERR_NO_UPDATE;
        log_msg(0, DMN_SVC_DEBUG2, *err, "(squs) early departure");
        return false;
    }
    q.launch_due = true;
    if (state == kQixSuccess) {
        // The type must be read before the erase, which makes found invalid.
        if (found->type == kQixCleanup) record_last_cleanup(host, index_seams().now());
        list.erase(found);
        index_report_arrived(host, state, code);
        return true;
    }
    // The failed request stands for every other one of its host and kind.
    for (auto it = list.begin(); it != list.end();) {
        // This relies on erase leaving iterators to other elements valid, as a std::list does,
        // because found is used after the loop. Requests of the other kind for the same host stay.
        if (it != found && same_host(*it, host) && it->type == found->type)
            it = list.erase(it);
        else
            ++it;
    }
    found->fail_code = code;
    found->fail_value = value;
    // queue_index_update reads this state later: a new import releases a request held for
    // kQixFatal, but not one held for kQixDiskFull.
    found->reported_state = state;
    found->in_progress = false;
    found->do_after = index_seams().now() + kQixRetrySeconds;
    // The next launch only moves earlier here, and 0 means none is set. With 5000 set, a do_after
    // of 4800 replaces it and one of 5200 does not.
    if (q.next_launch == 0 || found->do_after < q.next_launch) q.next_launch = found->do_after;
    index_report_arrived(host, state, code);
    return true;
}

void list_index_requests()
{
    const auto &list = index_queue().requests;
    if (list.empty()) {
        log_msg(0, DMN_SVC_CONSOLE, 0, "No QIX requests.");
        return;
    }
    log_msg(0, DMN_SVC_CONSOLE, 0,
            "request        pri  state      host          do after        last failure info");
    for (const IndexRequest &r : list) {
        const char *type = r.type == kQixImport    ? "import         "
                           : r.type == kQixCleanup ? "cleanup        "
                                                   : "unknown!       ";
        char when[32] = "            ";
        if (r.do_after != 0) {
            tm t{};
            localtime_r(&r.do_after, &t);
            // tm_mon counts from 0, hence the added 1: 5 March, 14:07:09 prints as 03/05.14:07:09.
            std::snprintf(when, sizeof when, " %02d/%02d.%02d:%02d:%02d", t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec);
        }
        std::string failure;
        // Parts that are zero are left out. Code 0x1F with value 0 and state kQixFatal reads "code
        // 1F state fatal_error".
        if (r.fail_code != 0 || r.fail_value != 0 || r.reported_state != 0) {
            failure = " ";
            char part[64];
            if (r.fail_code != 0) {
                std::snprintf(part, sizeof part, " code %X", static_cast<unsigned>(r.fail_code));
                failure += part;
            }
            if (r.fail_value != 0) failure += " value " + std::to_string(r.fail_value);
            if (r.reported_state != 0)
                failure += std::string(" state ") + index_state_name(r.reported_state);
        }
        // The state column tells only running from not running. A held-back request shows as idle,
        // and its retry time and last failure explain why.
        log_msg(0, DMN_SVC_CONSOLE, 0, "%s %-1s   %-9s  %-13s%s%s", type,
                r.priority == 1 ? "Y" : "",
                index_state_text(r.in_progress ? kQixUpdating : kQixIdle).c_str(),
                index_seams().host_name(&r.host).c_str(), when, failure.c_str());
    }
    log_msg(0, DMN_SVC_CONSOLE, 0, "%s", "");
    log_msg(0, DMN_SVC_CONSOLE, 0, "%d QIX request%s.", static_cast<int>(list.size()),
            list.size() == 1 ? "" : "s");
}

} // namespace kd::svc
