/* The pick and distribution reports of a media movement job: the report
 * file and the customer file written on the administrative server, and the
 * mailed text table. */
#include "core/tools/tools_reports.h"
#include "core/media/internal/tools_volume_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/util/remote_mail.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using kd::fail;

// The level at which this file prints its errors. A printed error does not always fail the call:
// an unreadable volume and a failed mail are printed and passed over.
constexpr int kLevel = 7;
const char kProduct[] = "Keldrin";
constexpr size_t kRecipientsMax = 1023;
constexpr size_t kSubjectMax = 386;
constexpr int kBarcodeWidth = 31;

using ObjectPtr = std::unique_ptr<qob_object, void (*)(qob_object *)>;

// The cast holds only for an object fetched with QOB_TYPE_LOCATION, as fetch_location does. The
// result is borrowed and goes away with the ObjectPtr.
const qlo_location *loc(const ObjectPtr &o)
{
    return reinterpret_cast<const qlo_location *>(o.get());
}

// A nil device uuid marks the location as a vault, the test that decides below whose customer id a
// report carries.
bool no_device(const qlo_location *l)
{
    return uu__compare(&l->device, &uu__nil) == 0;
}

// A cached file of the administrative server, released on every path.
struct Cached {
    cvcf_cached_file *file = nullptr;
    Cached() = default;
    Cached(const Cached &) = delete;
    Cached &operator=(const Cached &) = delete;
    ~Cached()
    {
        int ignored = 0;
        // A null file means that nothing was cached, as for a customer file that was not asked
        // for. The error of the release goes to a local, so a failure already on its way to the
        // caller keeps its own code.
        if (file != nullptr) cvcf__free_cached_file(file, 0, &ignored);
    }
    // Creates (kind, name) exclusively and holds it, empty.
    int create(int kind, const std::string &name, int *err)
    {
        // The exclusive create comes first, so a second run for the same job and kind fails here
        // while the earlier file exists, instead of overwriting it.
        if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, kind, name.c_str(), 0, err) ||
            !cvcf__cache_file(&cvd__admin_cdesc, kind, name.c_str(), &file, err))
            return 0;
        cvcf__inv_file_data(file);
        return 1;
    }
    int line(const std::string &text, int *err)
    {
        // Without a file the line is dropped and counts as written, which lets write_volume and
        // the footer send customer lines without asking whether there is a customer file.
        return file == nullptr || cvcf__insert_line(file, text.c_str(), err);
    }
    int tag(int tag, const char *text, int *err)
    {
        // The buffer holds the longest line of the mark-up. A longer element makes
        // qtl__rxml_createtag fail, which ends the report rather than cutting the text.
        char l[QTL_RXML_LINE_SIZE];
        return qtl__rxml_createtag(tag, text, l, sizeof l, err) && line(l, err);
    }
};

// What a report is made of besides its volumes.
struct Report {
    // Borrowed from the job, as recipients is from the source location; both must outlive the
    // Report.
    const char *jobid;
    bool pick;
    std::string source, destination;
    std::string customer; // for the custid element and the customer file
    bool customer_file = false;
    std::string move_date;
    const tx_text_list *recipients;
};

// Local time without zero padding: 5 March 2024 gives "2024/3/5". The longest form with a
// four-digit year, such as "2024/12/31", has 10 characters and fits the 11 that the text table
// keeps of a move date.
std::string today()
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%d/%d/%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

// A text field of a record: its bytes up to the NUL, never past the field.
std::string field(const unsigned char *record, int at, int width)
{
    const char *s = reinterpret_cast<const char *>(record + at);
    return std::string(s, strnlen(s, static_cast<size_t>(width)));
}

// On success out takes ownership of the object; on failure it is left as it was.
int fetch_location(const uu_uuid &uuid, ObjectPtr *out, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &uuid, &o, err)) return 0;
    out->reset(o);
    return 1;
}

// The e-mail addresses of the recipients (user uuids in text form), blank
// separated, within kRecipientsMax characters; users that cannot be
// fetched or have no address are passed over.
std::string recipient_addresses(const tx_text_list *recipients)
{
    std::string to;
    for (int i = 0; recipients != nullptr && i < recipients->count; i++) {
        uu_uuid user;
        qob_object *o = nullptr;
        // Errors stay in this local, since a recipient that cannot be resolved must not fail the
        // others.
        int err = 0;
        if (!uu__from_string(&user, recipients->entries[i], &err) ||
            !qob__fetch_by_uuid(QOB_TYPE_USER, &user, &o, &err))
            continue;
        const char *email = reinterpret_cast<const qus_user *>(o)->email;
        // The address is copied before the user object is freed, because email belongs to that
        // object.
        std::string address = email != nullptr ? email : "";
        qob__free(o);
        // The separating blank counts too. With 1000 characters collected, a 30-character address
        // needs 31 and would make 1031, so it is skipped; a later one of 20 characters needs 21
        // and still fits at 1021.
        size_t need = address.size() + (to.empty() ? 0 : 1);
        if (address.empty() || to.size() + need > kRecipientsMax) continue;
        to += (to.empty() ? "" : " ") + address;
    }
    return to;
}

// Gives, for example, Keldrin (adm1) pick report "J7". The part in parentheses is left out when
// the name cannot be had or is empty, and an overlong subject is cut at its end.
std::string subject_of(const Report &r)
{
    const char *admin = nullptr;
    int err = 0;
    std::string s = kProduct;
    if (cvu__get_admin_name(&admin, &err) && admin != nullptr && admin[0] != '\0')
        s += std::string(" (") + admin + ")";
    s += r.pick ? " pick report" : " dist report";
    s += std::string(" \"") + r.jobid + "\"";
    if (s.size() > kSubjectMax) s.resize(kSubjectMax);
    return s;
}

// The text file of the mail: a fresh name in the temporary directory,
// created here alone (exclusively, 0600, never through a link).
int make_text_file(const Report &r, char **path, int *err)
{
    std::string job = r.jobid;
    // A slash in the file name would turn it into a path through directories that need not exist,
    // so a/12 becomes a@12.
    std::replace(job.begin(), job.end(), '/', '@');
    std::string prefix = std::string("kdnrpt_") + (r.pick ? "pick" : "dist") + "_" + job + "_" +
                         std::to_string(static_cast<long long>(std::time(nullptr)));
    // The name in *path belongs to the caller, also when the open below fails; mail_report frees
    // it either way.
    if (!cvu__temp_name(nullptr, prefix.c_str(), path, err)) {
        tio__printf(kLevel, "Error: can't construct temp report pathname for job %s - %s\n",
                    r.jobid, er__get_error(*err));
        return 0;
    }
    int fd = open(*path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno goes into *err before the print calls get a chance to change it.
    if (fd < 0) {
        *err = ER_SYSTEM_BASE + errno;
        tio__printf(kLevel, "Error: temporary file creation failed - %s\n", er__get_error(*err));
        return 0;
    }
    // The descriptor is not needed further: the file now holds the name, and qtl__rxml_to_txt
    // writes to it by path.
    close(fd);
    return 1;
}

// Mails the rendered report to the source location's recipients; failures
// are printed and leave the report made.
void mail_report(const Report &r)
{
    std::string to = recipient_addresses(r.recipients);
    std::string subject = subject_of(r);
    char *path = nullptr;
    int err = 0;
    if (!make_text_file(r, &path, &err)) {
        mm__free("CVcvu/temp name", path);
        return;
    }
    // Decides who removes the file, so it stays false when rendering fails, when there is no
    // address and when the mail is refused.
    bool sent = false;
    // Fetches the report back from the administrative server by kind and job id, so write_report
    // must have stored it first.
    if (!qtl__rxml_to_txt(path, r.pick ? QTL_REPORT_PICK : QTL_REPORT_DIST, r.jobid, &err)) {
        tio__printf(kLevel, "Error: temporary file creation failed - %s\n", er__get_error(err));
    } else if (!to.empty()) {
        rma__init();
        sent = rma__mail(kProduct, subject.c_str(), to.c_str(), nullptr, path, RMA_BODY_TEMP_FILE,
                         &err) != 0;
        if (!sent) tio__printf(kLevel, "Error: can't send email - %s\n", er__get_error(err));
        rma__term();
    }
    // A mail that went takes its file with it; otherwise it goes here.
    if (!sent) unlink(path);
    mm__free("CVcvu/temp name", path);
}

// Adds one volume to both files. A record that cannot be read returns 1 with its error kept in e,
// so the loop in write_report goes on and *err is untouched; a 0 means that a line or tag failed,
// and ends the report.
int write_volume(const Report &r, qdb_rhandle *h, int32_t oid, Cached &report, Cached &customer,
                 int *err)
{
    unsigned char record[QDB_VOLUME_LEN] = {};
    int len = 0, e = 0;
    if (!qdb__read_object(h, QDB_VOLUME, oid, record, sizeof record, &len, &e)) {
        tio__printf(kLevel, "Can't read volume oid %d record - %s\n", static_cast<int>(oid),
                    er__get_error(e));
        return 1;
    }
    std::string id = field(record, QDB_VOL_VOLUME_ID, 32),
                bar = field(record, QDB_VOL_VOLUME_TAG, 32);
    char line[64];
    // The width is a minimum: a 6-character barcode gets 25 trailing blanks, while one of 32
    // characters goes out whole. Both fit the 64 bytes.
    std::snprintf(line, sizeof line, "%-*s", kBarcodeWidth, bar.c_str());
    return customer.line(line, err) && report.tag(QTL_RXML_ROW, nullptr, err) &&
           report.tag(QTL_RXML_VOLUME, id.c_str(), err) &&
           report.tag(QTL_RXML_BAR, bar.c_str(), err) &&
           report.tag(QTL_RXML_MOVEDATE, r.move_date.c_str(), err) &&
           report.tag(QTL_RXML_NEXTLOC, r.destination.c_str(), err) &&
           report.tag(QTL_RXML_END_ROW, nullptr, err);
}

// For a pick with customer C42 at location Vault the header reads
// StartHeaderText~P~C42~Vault~EndHeaderText.
std::string customer_frame(const Report &r, const char *start, const char *end)
{
    return std::string(start) + (r.pick ? "~P~" : "~D~") + r.customer + "~" + r.source + "~" + end;
}

int write_report(const Report &r, qdb_rhandle *h, const qdb_oid_list *volumes, int *err)
{
    int kind = r.pick ? QTL_REPORT_PICK : QTL_REPORT_DIST;
    Cached report, customer;
    if (!report.create(kind, r.jobid, err)) return 0;
    // The custid element goes into distribution reports alone; a pick report shows its customer
    // only in the customer file.
    if (!report.tag(QTL_RXML_REPORT, nullptr, err) ||
        !report.tag(QTL_RXML_PRODUCT, kProduct, err) ||
        !report.tag(QTL_RXML_TYPE, r.pick ? "pick" : "dist", err) ||
        !report.tag(QTL_RXML_LOCATION, r.source.c_str(), err) ||
        (!r.pick && !r.customer.empty() && !report.tag(QTL_RXML_CUSTID, r.customer.c_str(), err)))
        return 0;
    if (r.customer_file) {
        std::string name = std::string(r.jobid) + "-" + r.customer;
        if (!customer.create(r.pick ? CVCF_NK_PICK_IMAGE : CVCF_NK_DIST_IMAGE, name, err) ||
            !customer.line(customer_frame(r, "StartHeaderText", "EndHeaderText"), err))
            return 0;
    }
    for (int i = 0; volumes != nullptr && i < volumes->count; i++)
        if (!write_volume(r, h, volumes->entries[i].oid, report, customer, err)) return 0;
    // The lines so far are in the cached files, and cvcf__update writes them back. The report goes
    // first, so a failure with the customer file returns 0 with the report already stored.
    if (!customer.line(customer_frame(r, "StartFooterText", "EndFooterText"), err) ||
        !report.tag(QTL_RXML_END_REPORT, nullptr, err) || !cvcf__update(report.file, err))
        return 0;
    return customer.file == nullptr || cvcf__update(customer.file, err);
}

} // namespace

int qtl__vol_create_report(const rj_job *job, const qdb_oid_list *volumes, int kind, int *err)
{
    *err = 0;
    if (kind != QTL_REPORT_PICK && kind != QTL_REPORT_DIST)
        return fail(err, CVCF_ERR_UNSUPPORTED_KIND);
    // The decoded parts are not used; the decoding serves as the check of the id.
    int user_length = 0, seq[3];
    // The id names the report's directory and files: one that does not
    // decode could carry a separator or "..".
    if (!rj__decode_jobid(job->id, &user_length, seq, err)) return 0;
    // The job's type is not checked here, so the caller must pass a media movement job for this
    // cast to hold.
    const auto *mm = static_cast<const rj_mm_data *>(job->type_data);
    if (mm == nullptr) return fail(err, RJ_ERR_NO_JOB_DATA);
    if (volumes == nullptr) volumes = mm->volumes;

    ObjectPtr source(nullptr, qob__free), destination(nullptr, qob__free);
    if (!fetch_location(mm->location, &source, err) ||
        !fetch_location(mm->dest_location, &destination, err))
        return 0;
    Report r{job->id,
             kind == QTL_REPORT_PICK,
             source->name != nullptr ? source->name : "",
             destination->name != nullptr ? destination->name : "",
             "",
             false,
             today(),
             loc(source)->recipients};
    const qlo_location *from = loc(source), *to = loc(destination);
    // A vault source with notification 1 and a customer id gets a customer file, for both kinds.
    // Otherwise a distribution into a vault takes the destination's id for the custid element,
    // without a file, and any other report has no customer.
    if (no_device(from) && from->notification == 1 && from->customer_id[0] != '\0') {
        r.customer = from->customer_id;
        r.customer_file = true;
    } else if (!r.pick && no_device(to)) {
        r.customer = to->customer_id;
    }

    kd::qtl::Catalog catalog;
    if (!catalog.open(err)) {
        tio__printf(kLevel, "Can't connect to database host - %s\n", er__get_error(*err));
        return 0;
    }
    if (!write_report(r, catalog.h, volumes, err)) return 0;
    // The report is stored by now, so nothing that happens to the mail changes the result.
    if (from->recipients != nullptr && from->recipients->count > 0) mail_report(r);
    return 1;
}
