// Summary reports: a one-shot timer at the time of the summary due
// earliest today, and the generation and mailing of every summary whose
// time has come.
#include <cstring>
#include <string>

#include "core/jobs/summary_manager.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/files/checked_calls.h"
#include "platform/text/uuid.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

constexpr size_t kRecipientsMax = 1024;
constexpr const char *kProduct = "Keldrin";

// Only the address of this byte matters: it identifies the timer event, so ev__add and ev__delete
// must both be given this same object.
char summary_tag;
int summary_at = 0; // the armed timer's due time; 0 when none

// Deletes the event under the time it was armed with, so summary_at may be zeroed only after that
// call. A failed delete goes to the local e and is dropped. No report is made here; the flag
// leaves that work to the scheduler.
void summary_fired(int, int, void *, int *err)
{
    *err = 0;
    int e = 0;
    ev__delete(EV_ABS_TIME, summary_at, &summary_tag, &e);
    summary_at = 0;
    sch__flag(SCH_W_SUMMARIES);
}

// A recipient that is a user's uuid stands for the user's address; any
// other text is an address as it stands.
std::string address_of(const char *entry)
{
    uu_uuid id{};
    int err = 0;
    if (!uu__from_string(&id, entry, &err)) return entry;
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, &id, &o, &err) || o == nullptr) return "";
    auto *user = reinterpret_cast<qus_user *>(o);
    std::string out;
    // An address of 1024 characters or more is treated like a missing one: the result stays empty
    // and recipients_of skips it. The text is copied before the object is freed.
    if (user->email != nullptr && std::strlen(user->email) < kRecipientsMax) out = user->email;
    qob__free(o);
    return out;
}

std::string recipients_of(const qsm_summary *s)
{
    std::string to;
    for (int i = 0; s->recipients != nullptr && i < s->recipients->count; ++i) {
        std::string a = address_of(s->recipients->entries[i]);
        if (a.empty()) continue;
        size_t more = a.size() + (to.empty() ? 0 : 1);
        // The joined list stays at 1023 characters or less. With 1000 already there, a
        // 22-character address and its space make 1023 and fit; one of 23 makes 1024 and ends the
        // list, even if a later one is shorter.
        if (to.size() + more >= kRecipientsMax) break;
        if (!to.empty()) to += ' ';
        to += a;
    }
    return to;
}

void make_one(qsm_summary *s)
{
    const char *name = s->header.name != nullptr ? s->header.name : "";
    int err = 0;
    dmn__log(0, SCH_INFO, 0, "generating %s summary report", name);
    bool made = qtl__make_bs(s, &err) != 0;
    if (!made) dmn__log(0, SCH_ERROR, err, "can't generate %s summary report", name);
    // These fields are set and stored even when generation failed, so a failed report still gets a
    // new last_gen. It happens before mailing, so no mail outcome affects it.
    s->next_gen = 0;
    s->last_gen = static_cast<int32_t>(time(nullptr));
    if (!qsm__update_last_gen(s, &err))
        dmn__log(0, SCH_ERROR, err, "can't update last gen time for %s summary report", name);
    if (!made || s->recipients == nullptr || s->recipients->count == 0) return;
    std::string to = recipients_of(s);
    const char *admin = nullptr;
    std::string subject = kProduct;
    // The admin name is optional. With admin "ops" and name "daily" the subject is: Keldrin (ops)
    // summary report "daily"; without one the parentheses are left out.
    if (cvu__get_admin_name(&admin, &err) && admin != nullptr && *admin != '\0')
        subject += std::string(" (") + admin + ")";
    subject += std::string(" summary report \"") + name + "\"";
    char path[1100], mapped[1100];
    if (!qsm__bs_path(s, path, sizeof path, &err)) {
        dmn__log(0, SCH_ERROR, err, "can't construct %s build summary pathname", name);
        return;
    }
    cs__map(mapped, path);
    // A summary can have recipient entries and still yield no address, for example when its users
    // have no email.
    if (to.empty()) return;
    if (rma__mail(kProduct, subject.c_str(), to.c_str(), nullptr, mapped, RMA_BODY_FILE, &err))
        dmn__log(0, SCH_INFO, 0, "summary report \"%s\" mailed successfully", name);
    else
        dmn__log(0, SCH_ERROR, err, "Error: can't send email for summary report \"%s\"", name);
}

} // namespace

void sch__arm_summary_timer(void)
{
    qsm_summary *s = qsm__earliest_bs_today();
    int want = s != nullptr ? s->next_gen : 0;
    // A timer already set for the wanted time is kept. If 5000 is armed and 4000 is wanted, the
    // old one is deleted and a new one added; if nothing is due, it is only deleted.
    if (summary_at != 0 && summary_at != want) {
        int err = 0;
        if (!ev__delete(EV_ABS_TIME, summary_at, &summary_tag, &err))
            dmn__log(0, SCH_ERROR, err, "(kdt) can't delete old summary timer");
        // Cleared even when the delete failed, since otherwise the test below would keep the new
        // timer from being added.
        summary_at = 0;
    }
    if (want == 0 || summary_at != 0) return;
    int err = 0;
    if (!ev__add(EV_ABS_TIME, want, &summary_tag, summary_fired, "summary report timer", &err)) {
        dmn__log(0, SCH_ERROR, err, "(kdt) can't add summary timer event");
        return;
    }
    summary_at = want;
}

void sch__make_summaries(void)
{
    // The time is read once, so a summary falling due during the loop waits for a later call. The
    // earliest one is asked for again on each pass because make_one changes next_gen.
    int now = static_cast<int>(time(nullptr));
    for (qsm_summary *s = qsm__earliest_bs_today(); s != nullptr && s->next_gen <= now;
         s = qsm__earliest_bs_today())
        make_one(s);
}
