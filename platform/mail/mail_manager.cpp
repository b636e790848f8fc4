// Mail manager: module state, queuing a mail and reaping its worker.
#include "platform/mail/mail_manager.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/internal/module_init.h"
#include "platform/logs/terminal_output.h"
#include "platform/mail/internal/mail_manager_internal.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

const er_table_row kErrors[] = {MA_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Sender domain when this host's name cannot be had at all.
constexpr const char *kDefaultMailDomain = "localdomain";
// HELO name when the host name cannot be had.
constexpr const char *kDefaultHeloName = "tervane";
// User part of the sender when the logged-on user cannot be had.
constexpr const char *kDefaultUser = "SYSTEM";
constexpr auto kReapWait = std::chrono::seconds(10);

struct State {
    std::string server = "localhost";
    int port = 25;
    std::string helo;                               // set by the thread's first mail
    std::vector<std::shared_ptr<kd::ma::Job>> jobs; // newest first
};

using MaModule = kd::Module<State, TLS_CONSUMER_MA, MA_VERSION>;

// Every job whose worker has not been joined, whichever thread queued it:
// the process's exit waits for these, so that a program which ends without
// the last term of every thread that mailed still delivers its mails and
// does not end under a worker that is still sending. Never destroyed: the
// exit handler runs among the static destructors.
struct Pending {
    std::mutex lock;
    std::vector<std::shared_ptr<kd::ma::Job>> jobs; // oldest first
};

Pending &pending()
{
    static Pending *p = new Pending;
    return *p;
}

void forget(const std::shared_ptr<kd::ma::Job> &job)
{
    Pending &p = pending();
    std::lock_guard<std::mutex> hold(p.lock);
    std::erase(p.jobs, job);
}

// Waits at most kReapWait for the worker of job; one still running then is
// told to give up at its next wait and left to end on its own (it is never
// killed, so it cannot leave a lock held). Only the first reaper of a job
// joins or detaches its worker; another (the process's exit while a thread
// reaps) only waits.
void reap(const std::shared_ptr<kd::ma::Job> &job)
{
    std::unique_lock<std::mutex> hold(job->lock);
    const bool first = !job->taken;
    job->taken = true;
    if (!job->finished.wait_for(hold, kReapWait, [&] { return job->done; })) {
        uint64_t one = 1;
        if (write(job->stop_fd, &one, sizeof one) < 0) {
        }
        if (!first) return;
        job->detached = true;
        hold.unlock();
        job->worker.detach();
        return;
    }
    hold.unlock();
    if (!first) return;
    job->worker.join();
    forget(job);
}

// At the process's exit: the jobs this process queued, newest first.
void reap_at_exit()
{
    std::vector<std::shared_ptr<kd::ma::Job>> mine;
    {
        Pending &p = pending();
        std::lock_guard<std::mutex> hold(p.lock);
        for (auto it = p.jobs.rbegin(); it != p.jobs.rend(); ++it)
            if ((*it)->owner == getpid()) mine.push_back(*it);
    }
    for (const auto &job : mine)
        reap(job);
}

// Registered at the first mail, so that the handler runs before the
// destructors of what was set up until then. The lock is held across a
// fork: a child that exits must find it free.
void watch_exit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(reap_at_exit);
        pthread_atfork([] { pending().lock.lock(); }, [] { pending().lock.unlock(); },
                       [] { pending().lock.unlock(); });
    });
}

bool has_control_char(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Splits at blanks, commas and line ends, skipping empty pieces.
std::vector<std::string> split_addresses(const char *text)
{
    std::vector<std::string> out;
    if (text == nullptr) return out;
    std::string piece;
    for (const char *p = text;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\r' || *p == '\n') {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
            if (*p == '\0') break;
        } else {
            piece += *p;
        }
    }
    return out;
}

std::string temp_dir()
{
    const char *t = getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

// Writes text to a new private temporary file; its path goes to *path.
int write_body_file(const char *text, std::string *path)
{
    std::string name = temp_dir() + "/maXXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return ER_SYSTEM_BASE + errno;
    size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done < len) {
        unlink(buf.data());
        return MA_ERR_OPEN_BODY;
    }
    *path = buf.data();
    return 0;
}

std::string default_sender()
{
    char user[257];
    int err = 0;
    if (ug__real_user(user, sizeof user, &err) == 0 || user[0] == '\0')
        snprintf(user, sizeof user, "%s", kDefaultUser);
    const char *host = nullptr;
    std::string domain = kDefaultMailDomain;
    if (nd__my_host_name(&host, &err) != 0 && host != nullptr) {
        const char *canonical = nullptr;
        if (nd__preferred_name(ND_NAME_CANONICAL, host, &canonical, &err) != 0 &&
            canonical != nullptr)
            domain = canonical;
        else
            domain = host;
    }
    return std::string(user) + "@" + domain;
}

std::string from_header(const std::string &display, const std::string &sender)
{
    if (display.find(' ') != std::string::npos) return "\"" + display + "\" <" + sender + ">";
    return display + " <" + sender + ">";
}

void worker_main(std::shared_ptr<kd::ma::Job> job)
{
    int result = kd::ma::deliver(*job);
    std::unique_lock<std::mutex> hold(job->lock);
    job->result = result;
    job->done = true;
    job->finished.notify_all();
    const bool detached = job->detached;
    hold.unlock();
    // Nobody joins a detached worker: it takes its job off the list itself.
    if (detached) forget(job);
}

} // namespace

int ma__init(void)
{
    return MaModule::init([](State &) {
        mm__init();
        nd__init();
        er__init();
        ti__init();
        tx__init();
        tio__init();
        ug__init();
        er__register("map.ma", "ZID mail mgr", kErrors);
    });
}

void ma__term(void)
{
    ma__check_mailer();
    MaModule::term([](State &) {
        ug__term();
        tio__term();
        tx__term();
        ti__term();
        er__term();
        nd__term();
        mm__term();
    });
}

int ma__set_server(const char *server, int port, int *err)
{
    if (err != nullptr) *err = 0;
    State *s = MaModule::state();
    if (s == nullptr) return 1;
    s->server = std::string(server != nullptr ? server : "").substr(0, MA_SERVER_NAME_MAX);
    s->port = port;
    return 1;
}

int ma__unix_mailer(const char *display_name, const char *sender, const char *subject,
                    const char *to, const char *cc, int body_kind, const char *body, int *err)
{
    int dummy = 0;
    int &e = err != nullptr ? *err : dummy;
    e = 0;
    State *s = MaModule::state();
    if (s == nullptr) {
        e = MA_ERR_NO_MEMORY;
        return 0;
    }
    auto job = std::make_shared<kd::ma::Job>();

    // Every text that reaches a header or an SMTP command is checked first.
    std::string display = display_name != nullptr ? display_name : "";
    std::string from = sender != nullptr ? sender : "";
    job->subject = subject != nullptr ? subject : "";
    job->to = split_addresses(to);
    job->cc = split_addresses(cc);
    bool bad =
        has_control_char(display) || has_control_char(from) || has_control_char(job->subject);
    for (const auto &list : {&job->to, &job->cc})
        for (const auto &a : *list)
            bad = bad || has_control_char(a);
    if (bad) {
        e = MA_ERR_BAD_HEADER_TEXT;
        return 0;
    }
    if (body_kind != MA_BODY_TEXT && body_kind != MA_BODY_FILE && body_kind != MA_BODY_TEMP_FILE) {
        e = MA_ERR_BAD_BODY_TYPE;
        return 0;
    }
    if (body == nullptr) {
        e = MA_ERR_NO_BODY;
        return 0;
    }

    if (s->helo.empty()) {
        const char *host = nullptr;
        int herr = 0;
        s->helo = nd__my_host_name(&host, &herr) != 0 && host != nullptr ? host : kDefaultHeloName;
    }
    job->sender = from.empty() ? default_sender() : from;
    job->from_header = from_header(display, job->sender);
    job->server = s->server;
    job->port = s->port;
    job->helo = s->helo;
    job->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->stop_fd < 0) {
        e = ER_SYSTEM_BASE + errno;
        return 0;
    }

    if (body_kind == MA_BODY_TEXT) {
        int code = write_body_file(body, &job->body_path);
        if (code != 0) {
            e = code;
            return 0;
        }
        job->delete_body = true;
    } else {
        job->body_path = body;
        job->delete_body = body_kind == MA_BODY_TEMP_FILE;
    }

    job->owner = getpid();
    watch_exit();
    {
        Pending &p = pending();
        std::lock_guard<std::mutex> hold(p.lock);
        try {
            p.jobs.push_back(job);
            job->worker = std::thread(worker_main, job);
        } catch (const std::exception &x) {
            if (!p.jobs.empty() && p.jobs.back() == job) p.jobs.pop_back();
            if (body_kind == MA_BODY_TEXT) unlink(job->body_path.c_str());
            const auto *sys = dynamic_cast<const std::system_error *>(&x);
            e = sys != nullptr ? ER_SYSTEM_BASE + sys->code().value() : MA_ERR_NO_MEMORY;
            return 0;
        }
    }
    s->jobs.insert(s->jobs.begin(), std::move(job));
    return 1;
}

void ma__check_mailer(void)
{
    State *s = MaModule::peek();
    if (s == nullptr) return;
    std::vector<std::shared_ptr<kd::ma::Job>> jobs;
    jobs.swap(s->jobs);
    for (const auto &job : jobs)
        reap(job);
}
