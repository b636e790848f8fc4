// The per-location reports of catrpt, built from the volumes database:
// what is at a location and where and when it moves next (location and
// schedule reports), what is not where it is expected (exception report)
// and what is missing.
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "core/tools/tools_reports.h"
#include "core/tools/tools_vaulting.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_reports_internal.h"

namespace
{

namespace volrec = kd::qdb::volume_record;

// Builds the location, schedule, exception and missing reports for one location from the catalog's
// volume records. Each report opens its own connection, resolves the location's name, and passes a
// callback to walk, which reads the volumes currently at that location one by one into a Volume.
// The callback filters the record, prints the heading before the first row, and prints the row as
// text or, in a GUI session, as tag lines. A callback that returns false ends the walk and makes
// the report return 0, which stops the command's loop over locations.
struct Volume {
    unsigned char rec[QDB_VOLUME_LEN];
    int32_t oid() const { return word(QDB_VOL_OID); }
    int32_t word(int at) const { return volrec::word(rec, at); }
    uint32_t flags() const { return volrec::flags(rec); }
    std::string text(int at) const { return volrec::text_at(rec, at); }
    uu_uuid uuid(int at) const { return volrec::uuid_at(rec, at); }
};

bool nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

bool same(const uu_uuid &a, const uu_uuid &b)
{
    return uu__compare(&a, &b) == 0;
}

// Gives the name to print for a location. When the object cannot be fetched the text form of its
// uuid lookup is used and no message appears, so a report goes on past a location that is gone.
std::string location_name(const uu_uuid &u)
{
    qob_object *o = nullptr;
    int err = 0;
    if (qob__fetch_by_uuid(QOB_TYPE_LOCATION, &u, &o, &err)) {
        // The name is copied before the object that owns it is released.
        std::string n = o->name != nullptr ? o->name : "";
        qob__free(o);
        return n;
    }
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(QOB_TYPE_LOCATION, &u, buf);
}

std::string when(int32_t t)
{
    char buf[48];
    // The text is copied into the returned string before buf goes out of scope.
    return cvt__time_text(t, buf, nullptr);
}

// One tag line of the GUI form; false after the message.
bool tag(int t, const char *text, const char *message)
{
    char line[QTL_RXML_LINE_SIZE];
    int err = 0;
    // The line is built completely before anything is printed, so a tag that cannot be made leaves
    // no partial line in the output.
    if (!qtl__rxml_createtag(t, text, line, sizeof line, &err)) {
        cvt__error(err, "%s", message);
        return false;
    }
    cvt__print("%s\n", line);
    return true;
}

// The local calendar date of a time.
void local_date(int32_t t, int16_t out[3])
{
    ti_ymdhms d{};
    // The time is shifted to local time before it is split, so the schedule report compares days
    // as the local calendar has them. Near midnight the UTC date could be a day off.
    ti__sec_to_ymdhms(ti__utc_to_local(t), &d);
    out[0] = d.year;
    out[1] = d.month;
    out[2] = d.day;
}

// Closes the connection on every way out of a report. h is null when connecting failed, and the
// error of the disconnect is dropped.
struct Db {
    qdb_rhandle *h = nullptr;
    ~Db()
    {
        int err = 0;
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
    }
};

// Visits the volumes whose current location is loc; visit returns false to
// end the walk. False when the walk could not go on.
template <typename F> bool walk(qdb_rhandle *db, const uu_uuid &loc, F visit)
{
    qdb_item_value value{};
    uu_uuid net{};
    // The search value is compared with the record's field, and records keep uuids in network
    // form, so the location is converted first.
    uu__to_network(&loc, &net);
    std::memcpy(value.bytes, &net, sizeof net);
    int32_t oid = 0;
    int created = 0, err = 0, flags = QDB_FIND_SKIP_DELETED;
    // One record buffer serves the whole walk, so a visitor must copy what it wants to keep beyond
    // its own call.
    Volume v;
    while (
        qdb__find_object(db, QDB_VOLUME, QDB_ITEM_CURR_LOC, &value, flags, &oid, &created, &err)) {
        // The first search starts from the value and the later ones continue after the last match.
        // This is set before the read, so that the continue below also moves on instead of finding
        // the same volume again.
        flags = QDB_FIND_SKIP_DELETED | QDB_FIND_NEXT;
        int len = 0, rerr = 0;
        // Cleared for each volume, so a record shorter than the buffer shows zeros in its tail and
        // not bytes of the previous volume.
        std::memset(v.rec, 0, sizeof v.rec);
        if (!qdb__read_object(db, QDB_VOLUME, oid, v.rec, sizeof v.rec, &len, &rerr)) {
            cvt__error(rerr, "Error: cannot read oid %d volume record\n", oid);
            // An unreadable record is reported and passed over; its error is kept in rerr, so it
            // does not disturb the test of err after the loop.
            continue;
        }
        if (!visit(v)) return false;
        // An interruption ends the walk as a success, so the rows already printed still get their
        // closing tag.
        if (kd::cvt::interrupted) return true;
    }
    // Running out of matches is reported as QDB_ERR_NOT_FOUND, which is the normal end, also for a
    // location without volumes.
    if (err != QDB_ERR_NOT_FOUND) {
        cvt__error(err, "Error: cannot locate first/next volume record\n");
        return false;
    }
    return true;
}

// Kept across the rows of one location: started makes the heading come out once, and rows tells
// whether a closing tag is due.
struct LocationState {
    bool started = false;
    int rows = 0;
};

// The next-location and move-date columns of one volume; false after an
// error message.
bool move_columns(const Volume &v, const std::string &loc_name, std::string *next,
                  std::string *date)
{
    // The flags are tested in order of precedence and the first match gives the date text. A
    // volume both recalled and in transit shows "Operator determined" if it is away from its
    // expected location, and the in-transit text if it is already there.
    const uint32_t f = v.flags();
    const uu_uuid cur = v.uuid(volrec::kCurrLocAt), exp = v.uuid(volrec::kExpdLocAt);
    bool vault_done = false;
    int err = 0;
    if ((f & QDB__RECALL_VF) && !same(cur, exp))
        *date = "Operator determined";
    else if (f & QDB__INTRANSIT_VF)
        *date = "In-transit from " + loc_name + " since " + when(v.word(volrec::kIntransitSinceAt));
    else if ((f & QDB__RELEASE_VF) && !same(cur, exp))
        *date = "Pending completion of release";
    else if ((f & QDB__SYSRECALL_VF) && !same(cur, exp))
        *date = "Auto release after restore completion";
    else if (f & QDB__SYSRELEASE_VF)
        *date = "Pending completion of release";
    else if (f & QDB__STRANDED_VF)
        *date = "Stranded";
    else if ((f & QDB__VAULTDONE_VF) && same(cur, v.uuid(volrec::kOrigLocAt))) {
        *date = "Volume finished its lifecycle, not eligible to be moved";
        // A volume back at its original location with its cycle done has no next move, so the
        // function returns below with the next location left empty.
        vault_done = true;
    } else {
        int32_t due = 0;
        // A false return with err still 0 means only that there is no time to show; just a nonzero
        // err is a failure.
        if (!qtl__vol_time_to_move(v.rec, &due, nullptr, &err) && err != 0) {
            cvt__error(err, "Error: cannot get volume move time\n");
            return false;
        }
        // A due time of 0 stands for no move time. The column then stays empty unless the record's
        // content-managed byte is set, which gives the "not eligible" text.
        if (due != 0)
            *date = when(due);
        else if (v.rec[volrec::kContentManagedAt])
            *date = "  Volume not eligible to be moved yet";
    }
    if (vault_done) return true;
    // A volume in transit already carries its destination in the record, so the rotation policy is
    // not consulted.
    if (f & QDB__INTRANSIT_VF) {
        const uu_uuid n = v.uuid(volrec::kNextLocAt);
        if (!nil(n)) *next = location_name(n);
        return true;
    }
    const uu_uuid pid = v.uuid(volrec::kRotPolicyAt);
    // Without a rotation policy there is no planned move, and both columns are blanked, including
    // any date text set by the flags above.
    if (nil(pid)) {
        next->clear();
        date->clear();
        return true;
    }
    qob_object *policy = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &pid, &policy, &err)) {
        char text[40];
        uu__to_string(&pid, text);
        cvt__error(err, "Error: can't fetch rotation policy %s)\n", text);
        return false;
    }
    uu_uuid n{};
    // The next location is worked out from the record and its policy. A nil result is no error and
    // leaves the column empty.
    if (qtl__vol_next_location(v.rec, reinterpret_cast<qrp_policy *>(policy), &n, &err)) {
        // For a stranded volume a failure here is expected, so the column names the policy and the
        // report goes on. For any other volume the same failure ends the report.
        if (!nil(n)) *next = location_name(n);
    } else if (f & QDB__STRANDED_VF) {
        *next = std::string("invalid per rotation policy ") + (policy->name ? policy->name : "");
    } else {
        cvt__error(err, "Error: can't determine next location for volume oid %d (vid %s)\n",
                   v.oid(), v.text(QDB_VOL_VOLUME_ID).c_str());
        // The policy is released on this path too, after the message has been printed.
        qob__free(policy);
        return false;
    }
    qob__free(policy);
    return true;
}

// Prints one row of the location and schedule reports, with the heading before the first. Since
// the heading waits for a row, a location where no volume passes the filter prints nothing.
bool cvt__print_volume_move_row(const Volume &v, LocationState &st, const std::string &loc_name)
{
    const bool gui = kd::cvt::session().gui;
    if (!st.started) {
        st.started = true;
        if (gui) {
            if (!tag(QTL_RXML_REPORT, nullptr, "Error: unable to create xml report start tag\n") ||
                !tag(QTL_RXML_PRODUCT, "Keldrin", "Error: unable to create xml product tag\n") ||
                !tag(QTL_RXML_TYPE, "location", "Error: unable to create xml rpttype tag\n") ||
                !tag(QTL_RXML_LOCATION, loc_name.c_str(),
                     "Error: unable to create xml location tag\n"))
                return false;
        } else {
            cvt__print("                    Location: %s\n%s\n", loc_name.c_str(),
                       std::string(78, '-').c_str());
            cvt__print(
                "    Volume ID             Barcode           Next Location            Move Date\n");
        }
    }
    std::string next, date;
    // The columns are worked out before any part of the row is printed, so a failure leaves no
    // half-open row in the GUI form.
    if (!move_columns(v, loc_name, &next, &date)) return false;
    const std::string vid = v.text(QDB_VOL_VOLUME_ID), bar = v.text(QDB_VOL_VOLUME_TAG);
    // Counted only once the columns are known; the caller writes the closing report tag when this
    // is above zero.
    ++st.rows;
    if (!gui) {
        cvt__print("    %-18s    %-18s     %-18s    %18s\n", vid.c_str(), bar.c_str(), next.c_str(),
                   date.c_str());
        return true;
    }
    // The tags are joined by &&, so they come out in this order and the first that fails
    // suppresses the rest and ends the walk.
    return tag(QTL_RXML_ROW, nullptr, "Error: unable to create xml row start tag\n") &&
           tag(QTL_RXML_VOLUME, vid.c_str(), "Error: unable to create xml volume tag\n") &&
           tag(QTL_RXML_BAR, bar.c_str(), "Error: unable to create xml barcode tag\n") &&
           tag(QTL_RXML_NEXTLOC, next.c_str(), "Error: unable to create xml next loc tag\n") &&
           tag(QTL_RXML_MOVEDATE, date.c_str(), "Error: unable to create xml move date tag\n") &&
           tag(QTL_RXML_END_ROW, nullptr, "Error: unable to create xml row end tag\n");
}

// The connection and the location's name; false (and 1 to the caller)
// when the volumes database cannot be reached.
bool open_db(Db &db, const uu_uuid &loc, std::string *name)
{
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db.h, &err)) {
        // Set back to null so that the destructor of Db does not disconnect a handle that was
        // never opened.
        db.h = nullptr;
        cvt__error(err, "Error: cannot connect to volume database\n");
        return false;
    }
    *name = location_name(loc);
    return true;
}

} // namespace

extern "C" {

// Serves both the location and the schedule report. They share the walk and the row printer and
// differ only in which volumes the callback lets through; returning true without printing skips a
// volume.
int cvt__location_report(const cvt_report_options *o, const uu_uuid *location)
{
    Db db;
    std::string name;
    if (!open_db(db, *location, &name)) return 1;
    LocationState st;
    int16_t today[3];
    // Taken once before the walk, so all volumes are measured against the same day even if
    // midnight passes meanwhile.
    local_date(static_cast<int32_t>(time(nullptr)), today);
    const bool ok = walk(db.h, *location, [&](const Volume &v) {
        // The schedule bit picks the filter: with location and schedule both given, 0x0C, only
        // volumes with a fitting move date are printed, and the in-transit test is not reached.
        if (o->types & CVT_RPT_SCHEDULE) {
            int32_t due = 0;
            int err = 0;
            if (!qtl__vol_time_to_move(v.rec, &due, nullptr, &err) && err != 0) {
                cvt__error(err, "Error: cannot get volume move time\n");
                return false;
            }
            // A volume without a move time cannot be placed on a schedule and is left out.
            if (due == 0) return true;
            int16_t d[3];
            local_date(due, d);
            // Both bounds are inclusive and either may stand alone. With --to 2025-03-31 a volume
            // due that day compares as 0 and is printed, while one due on 2025-04-01 compares as 1
            // and is skipped.
            if (o->from_given || o->to_given) {
                if (o->from_given && cvt__compare_dates(d, o->from) < 0) return true;
                if (o->to_given && cvt__compare_dates(d, o->to) > 0) return true;
            } else if (cvt__compare_dates(d, today) != 0) {
                // Without bounds the schedule covers today only, so a volume due yesterday or
                // tomorrow is not listed.
                return true;
            }
        } else if (o->intransit && !(v.flags() & QDB__INTRANSIT_VF)) {
            return true;
        }
        return cvt__print_volume_move_row(v, st, name);
    });
    if (!ok) return 0;
    // The closing tag pairs with the opening one written before the first row; a location without
    // rows gets neither.
    if (kd::cvt::session().gui && st.rows > 0 &&
        !tag(QTL_RXML_END_REPORT, nullptr, "Error: cannot create the xml report end tag\n"))
        return 0;
    return 1;
}

int cvt__exception_report(const cvt_report_options *, const uu_uuid *location)
{
    Db db;
    std::string name;
    if (!open_db(db, *location, &name)) return 1;
    const bool gui = kd::cvt::session().gui;
    int rows = 0;
    const bool ok = walk(db.h, *location, [&](const Volume &v) {
        const uint32_t f = v.flags();
        const uu_uuid cur = v.uuid(volrec::kCurrLocAt), exp = v.uuid(volrec::kExpdLocAt);
        // A stranded volume is always listed. Any other is listed only when it has an expected
        // location that differs from the current one; a nil expected location means nothing to
        // compare with.
        if (!(f & QDB__STRANDED_VF) && (nil(exp) || same(exp, cur))) return true;
        // The count goes up before the heading is printed, so the heading appears for the first
        // listed volume only.
        if (rows++ == 0) {
            if (gui) {
                if (!tag(QTL_RXML_REPORT, nullptr,
                         "Error: unable to create xml report start tag\n") ||
                    !tag(QTL_RXML_PRODUCT, "Keldrin",
                         "Error: unable to create xml product tag\n") ||
                    !tag(QTL_RXML_TYPE, "exception", "Error: unable to create xml rpttype tag\n") ||
                    !tag(QTL_RXML_LOCATION, name.c_str(),
                         "Error: unable to create xml location tag\n"))
                    return false;
            } else {
                cvt__print("                    Location: %s\n%s\n", name.c_str(),
                           std::string(72, '-').c_str());
                cvt__print("    Volume ID             Barcode           Expected Location        "
                           "Status\n");
            }
        }
        std::string expected = nil(exp) ? std::string() : location_name(exp), status;
        // Puts each new text in front of the earlier ones and keeps 60 characters, so the flag
        // tested last is the one sure to be seen. The released text has 47 characters and "
        // Manually recalled" 18; of the 65 together the last five are cut.
        auto front = [&status](const char *t) { status = (t + status).substr(0, 60); };
        if (f & QDB__RECALL_VF) front(" Manually recalled");
        if (f & QDB__SYSRECALL_VF) front(" System recalled");
        if (f & (QDB__RELEASE_VF | QDB__SYSRELEASE_VF))
            front(" Volume released, being moved to right location");
        // Tested last so that it leads the status: a volume recalled and stranded reads " Stranded
        // Manually recalled". The expected location is blanked, as it has no meaning for a
        // stranded volume.
        if (f & QDB__STRANDED_VF) {
            front(" Stranded");
            expected.clear();
        }
        const std::string vid = v.text(QDB_VOL_VOLUME_ID), bar = v.text(QDB_VOL_VOLUME_TAG);
        if (!gui) {
            cvt__print("    %-18s    %-18s    %-18s    %12s\n", vid.c_str(), bar.c_str(),
                       expected.c_str(), status.c_str());
            return true;
        }
        // The expected location tag is written even when its text is empty, so each row has the
        // same set of tags.
        return tag(QTL_RXML_ROW, nullptr, "Error: cannot create the xml row start tag\n") &&
               tag(QTL_RXML_VOLUME, vid.c_str(), "Error: cannot create the xml volume tag\n") &&
               tag(QTL_RXML_BAR, bar.c_str(), "Error: cannot create the xml barcode tag\n") &&
               tag(QTL_RXML_EXPCTLOC, expected.c_str(),
                   "Error: cannot create the xml expd loc tag\n") &&
               tag(QTL_RXML_STATUS, status.c_str(), "Error: cannot create the xml status tag\n") &&
               tag(QTL_RXML_END_ROW, nullptr, "Error: cannot create the xml row end tag\n");
    });
    if (!ok) return 0;
    if (gui && rows > 0 &&
        !tag(QTL_RXML_END_REPORT, nullptr, "Error: cannot create the xml report end tag\n"))
        return 0;
    return 1;
}

// Lists the volumes flagged missing whose record still names this location as the current one,
// which is why the location's own name fills the last location column.
int cvt__missing_report(const cvt_report_options *, const uu_uuid *location)
{
    Db db;
    std::string name;
    if (!open_db(db, *location, &name)) return 1;
    const bool gui = kd::cvt::session().gui;
    int rows = 0;
    const bool ok = walk(db.h, *location, [&](const Volume &v) {
        // The flag alone decides; where the volume was expected plays no part in whether it is
        // listed.
        if (!(v.flags() & QDB__MISSING_VF)) return true;
        if (rows++ == 0) {
            if (gui) {
                if (!tag(QTL_RXML_REPORT, nullptr, "Error: cannot create the xml report tag\n") ||
                    !tag(QTL_RXML_PRODUCT, "Keldrin",
                         "Error: cannot create the xml product tag\n") ||
                    !tag(QTL_RXML_TYPE, "missing", "Error: cannot create the xml type tag\n"))
                    return false;
            } else {
                // The heading names no location, unlike the other reports, because each row
                // carries it in a column.
                cvt__print("    Volume ID    Last location       Expected Location     Missing "
                           "since\n%s\n",
                           std::string(72, '-').c_str());
            }
        }
        std::string expected;
        // Without a rotation policy the volume is not due to go anywhere, so it is expected where
        // it was last. With one, a volume lost in transit is expected at its next location, and
        // any other at the expected location of its record.
        if (nil(v.uuid(volrec::kRotPolicyAt)))
            expected = name;
        else
            expected = location_name((v.flags() & QDB__INTRANSIT_VF) ? v.uuid(volrec::kNextLocAt)
                                                                     : v.uuid(volrec::kExpdLocAt));
        const std::string vid = v.text(QDB_VOL_VOLUME_ID),
                          since = when(v.word(volrec::kMissingSinceAt));
        if (!gui) {
            cvt__print("    %-14s    %-14s    %12s    %12s\n", vid.c_str(), name.c_str(),
                       expected.c_str(), since.c_str());
            return true;
        }
        return tag(QTL_RXML_ROW, nullptr, "Error: cannot create the xml row start tag\n") &&
               tag(QTL_RXML_VOLUME, vid.c_str(), "Error: cannot create the xml volume tag\n") &&
               tag(QTL_RXML_LASTLOCATION, name.c_str(),
                   "Error: cannot create the last location tag\n") &&
               tag(QTL_RXML_EXPCTLOC, expected.c_str(),
                   "Error: cannot create the expd location tag\n") &&
               tag(QTL_RXML_MISSINGDATE, since.c_str(),
                   "Error: cannot create the missing date tag\n") &&
               tag(QTL_RXML_END_ROW, nullptr, "Error: cannot create the row end tag\n");
    });
    // The closing tag depends on the rows alone and comes before ok is looked at, so a walk that
    // failed after the first row is also followed by it.
    if (gui && rows > 0 &&
        !tag(QTL_RXML_END_REPORT, nullptr, "Error: cannot create the report end tag\n"))
        return 0;
    return ok ? 1 : 0;
}

} // extern "C"
