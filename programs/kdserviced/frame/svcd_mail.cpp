// The mail queue: operator mail is sent from the main loop, so that no
// request waits for the mail server. Requests are sent newest first and
// never retried.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/messaging/background_io.h"
#include "core/objects/object_store.h"
#include "core/util/remote_mail.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

constexpr char kProduct[] = "Keldrin";
constexpr int kKindJob = 16;

// "Keldrin (<administrative server>)", or "Keldrin" alone when the
// administrative server's host object has no name to give. Only the
// daemon's own object store is asked: a lookup over the network would hold
// the main loop.
std::string subject_start()
{
    if (!qob__is_local()) return kProduct;
    char name[QOB_TEXT_NAME_SIZE];
    qob__text_name(QOB_TYPE_HOST, &daemon().admin_uuid, name);
    if (name[0] == '\0' || std::strncmp(name, "UUID=", 5) == 0) return kProduct;
    return std::string(kProduct) + " (" + name + ")";
}

} // namespace

bool queue_mail(const char *from, const char *subject, const char *to, const char *cc,
                const char *body, int flags, int *err)
{
    *err = 0;
    Daemon &d = daemon();
    MailRequest m;
    try {
        m.from = from != nullptr ? from : kProduct;
        m.subject = subject != nullptr ? subject : subject_start() + " assistance needed";
        m.has_to = to != nullptr;
        m.has_cc = cc != nullptr;
        if (m.has_to) m.to = to;
        if (m.has_cc) m.cc = cc;
        // Nobody named: the holders of the input-request right are.
        m.flags = flags | (to == nullptr ? RMA_TO_INPUT_REQUEST : 0);
        m.body = body != nullptr ? body : "";
        d.mail_queue.push_front(std::move(m));
    } catch (const std::bad_alloc &) {
        size_t size = 24 + (body != nullptr ? std::strlen(body) + 1 : 1);
        log_msg(0, DMN_SVC_ERROR, 0, "(queue_mail) can't allocate %d bytes for mail",
                static_cast<int>(size));
        *err = ER_SYSTEM_BASE + ENOMEM;
        return false;
    }
    d.may_wait = false;
    return true;
}

void send_queued_mail()
{
    Daemon &d = daemon();
    if (d.mail_queue.empty()) return;
    rma__init();
    while (!d.mail_queue.empty()) {
        MailRequest m = std::move(d.mail_queue.front());
        d.mail_queue.pop_front();
        int err = 0;
        if (!rma__mail(m.from.c_str(), m.subject.c_str(), m.has_to ? m.to.c_str() : nullptr,
                       m.has_cc ? m.cc.c_str() : nullptr, m.body.c_str(), m.flags, &err))
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't send RPC-requested email");
    }
    rma__term();
}

std::string assistance_mail_body(const char *job, long long deadline)
{
    std::string b = "Dear reader:\n\n";
    b += std::string(kProduct) + " job " + job + " is requesting assistance.\n";
    if (deadline != 0) {
        time_t t = static_cast<time_t>(deadline);
        struct tm lt {
        };
        localtime_r(&t, &lt);
        char line[160];
        std::snprintf(line, sizeof line,
                      "The job will resume at %04d/%02d/%02d.%02d:%02d, or sooner if an operator "
                      "responds.\n",
                      lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min);
        b += line;
    } else {
        b += "The job will resume when an operator responds.\n";
    }
    b += "\nIf you'd like to view and optionally respond to this request, use --\n";
    b += "  . the Web tool's Manage/Jobs interface and its Show Transcript function, or\n";
    b += std::string("  . kdtool's transcript display command:  kdtool catxcr --tail 25 ") + job +
         "\n";
    b += std::string("\nThank you,\n") + kProduct + "\n";
    return b;
}

void mail_input_requests()
{
    Daemon &d = daemon();
    d.assistance_mail_due = false;
    qbio_overdue o{};
    // Every prompt is marked as told; only a job's prompt names a job to mail about.
    while (qbio__local_take_overdue(&o)) {
        if (o.kind != kKindJob) continue;
        std::string subject = subject_start() + " assistance needed for job " + o.job_id;
        std::string body = assistance_mail_body(o.job_id, o.deadline);
        int err = 0;
        queue_mail(nullptr, subject.c_str(), nullptr, nullptr, body.c_str(), 0, &err);
    }
}

} // namespace kd::svc
