/*
 * Tests how policy classes are loaded, written, announced and reloaded, using real files and,
 * where a connection matters, a real service daemon. The usual path is to write a class file as
 * text, free or reload the class, and compare the record's fields and explicit bits with what the
 * text should give. A loaded record is kept between calls, so a changed file shows only after such
 * a free or reload. The writing tests go the other way: they fill a record, update the class, and
 * check the file's text, its mode and the notices in the daemon's log. The last fixture gives the
 * process another host's identity, so that classes must come over the connection.
 */
#include "core/config/configuration.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/testsupport/proven_serviced.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using PolicyClasses = kd_test::Installation;

// Classes written by the administration tool on the administrative server,
// whose service daemon (the real one, over this installation) is told of
// each class written, on connections proven by the host's certificate.
class ClassWrites : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so its failure has
        // to be asked for here before going on.
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
        start_daemon({"-M"});
        // The tool writes the files of its own host; only the notice goes
        // to the daemon.
        cvd__force_nonlocal_ref(0);
    }
    void TearDown() override
    {
        // Resets the identity flags even when a test that changed them stopped early at a failed
        // assertion.
        cvd__cache_ident_flags(0);
        ProvenServiced::TearDown();
    }
    std::string class_file(const std::string &name) const
    {
        return inst.admin + "/config/default/" + name;
    }
    // How many notices reached the daemon.
    int notices() const
    {
        const std::string log = kd_test::serviced_log(inst), what = "CVD__UPDATE_CHANGED_CLASS";
        int n = 0;
        // The count covers the whole log since the daemon started, so tests compare running
        // totals, not differences.
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }
    // The classes the daemon was told of since the last call.
    int changed()
    {
        // Bit n of the mask stands for the class with identifier n.
        int mask = 0, err = 0;
        EXPECT_TRUE(qsd__get_policy_change_mask(shared, &mask, &err)) << std::hex << err;
        return mask;
    }
};

// Only the permission bits are kept: a regular file of mode 0100600 gives 0600. A file that cannot
// be examined gives -1, which equals no mode.
int mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The record belongs to the class cache, so callers do not free it. A failed load is noted as a
// test failure, and the pointer may then be null.
cvcf_scheduler_record *scheduler(int flags = 0)
{
    void *record = nullptr;
    int err = 0;
    EXPECT_TRUE(cvcf__get_class(CVCF_CLASS_SCHEDULER, flags, &record, &err)) << std::hex << err;
    return static_cast<cvcf_scheduler_record *>(record);
}

// Rows count from the highest bit down: row 0 is 0x80000000 and row 2 is 0x20000000. The cast
// relies on every record starting with its header.
bool explicit_row(const void *record, int row)
{
    return (static_cast<const cvcf_record_header *>(record)->explicit_bits & (1u << (31 - row))) !=
           0;
}

// Copies the texts, so the result stays valid when the list is reloaded or freed; a null list
// gives an empty vector.
std::vector<std::string> entries(const tx_text_list *l)
{
    return l == nullptr ? std::vector<std::string>{}
                        : std::vector<std::string>(l->entries, l->entries + l->count);
}

constexpr int kMaxDataRetriesRow = 2;

TEST_F(PolicyClasses, ClassFileLinesSetValuesAndExplicitBits)
{
    // 6 is the default, so a case with 6 and no explicit bit is a line that had no effect and did
    // not fail the load either. Extra blanks in the tag or before the colon are harmless, while a
    // capital letter, a missing colon or a word for a number is not. Of two lines for one number
    // the later wins.
    struct Case {
        const char *line;
        int value;
        bool is_explicit;
    } cases[] = {
        {"max data retries:            9", 9, true},
        {"max data retries: nine", 6, false},
        {"max   data  retries :   9", 9, true},
        {"Max data retries: 9", 6, false},
        {"max data retries 9", 6, false},
        {"# max data retries: 9", 6, false},
        {"max data retries: 4\nmax data retries: 5", 5, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        kd_test::write_file(class_file("scheduler"), std::string(c.line) + "\n");
        // Without this the record of the previous case would be returned and the new file not
        // read.
        cvcf__free_some_class_data(CVCF_CLASS_SCHEDULER);
        cvcf_scheduler_record *r = scheduler();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->max_data_retries, c.value);
        EXPECT_EQ(explicit_row(r, kMaxDataRetriesRow), c.is_explicit);
        EXPECT_EQ(r->schedule_poll_frequency.count, 30); // defaults of the other rows
        EXPECT_EQ(r->schedule_poll_frequency.unit, CVU_UNIT_MINUTE);
    }
}

TEST_F(PolicyClasses, ListsAccumulateAndMissingFilesGiveDefaults)
{
    cvcf_scheduler_record *r = scheduler(); // no class file yet
    EXPECT_EQ(entries(r->backup_window), std::vector<std::string>{"00:00-24:00 daily"});
    EXPECT_EQ(r->header.explicit_bits, 0u);

    // Both lines with the tag add an entry, less their surrounding blanks and tab, and the unknown
    // tag between them is ignored. The default window seen above must vanish, not stay as a first
    // entry.
    kd_test::write_file(class_file("scheduler"), "backup window:  08:00-12:00 weekday  \n"
                                                 "unknown tag:    1\n"
                                                 "backup window:\t13:00-17:00 sat\n");
    cvcf_scheduler_record *again = scheduler(CVCF_GET_RELOAD_KEEP);
    EXPECT_EQ(again, r); // a reload keeps the record's address
    EXPECT_EQ(entries(r->backup_window),
              (std::vector<std::string>{"08:00-12:00 weekday", "13:00-17:00 sat"}));

    // The directory must come back with forward slashes and without the blanks and tab behind it.
    // The file sets no database directory, so that field shows its default.
    kd_test::write_file(db + "/kdconfig.txt",
                        "admin dir:  C:\\Keldrin\\admin \t \ntemp dir: " + temp + "\n");
    void *record = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_LOCAL, CVCF_GET_RELOAD_DROP, &record, &err));
    auto *local = static_cast<cvcf_local_record *>(record);
    EXPECT_STREQ(local->admin_dir, "C:/Keldrin/admin");
    EXPECT_STREQ(local->local_db_dir, "/opt/keldrin/db");
}

TEST_F(PolicyClasses, OverlongLineFailsTheLoad)
{
    std::string prefix = "max data retries: 9 #";
    // The prefix has 21 characters, so 2026 or 2027 fillers follow; the newline is not counted. A
    // line of 2047 characters loads, and one more fails the whole class and yields no record.
    for (int length : {2047, 2048}) {
        SCOPED_TRACE(length);
        kd_test::write_file(class_file("scheduler"),
                            prefix + std::string(length - prefix.size(), 'x') + "\n");
        cvcf__free_some_class_data(CVCF_CLASS_SCHEDULER);
        void *record = nullptr;
        int err = 0;
        int ok = cvcf__get_class(CVCF_CLASS_SCHEDULER, 0, &record, &err);
        EXPECT_EQ(ok, length == 2047 ? 1 : 0);
        EXPECT_EQ(err, length == 2047 ? 0 : CVCF_ERR_LINE_TOO_LONG);
        EXPECT_EQ(record == nullptr, length == 2048);
    }
}

TEST_F(ClassWrites, WritingKeepsOnlyExplicitRowsAndReadsBack)
{
    int err = 0;
    void *record = nullptr;
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err));
    auto *ndmp = static_cast<cvcf_ndmp_record *>(record);
    // Written after the record was loaded and not in tag form: the update replaces the whole file,
    // so this line must be gone afterwards.
    kd_test::write_file(class_file("ndmp"), "a comment line that goes\n");
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_NDMP_USER, 1, &err));
    // The text is allocated, not a literal, because the record holds it from here on and the test
    // does not free it.
    ndmp->ndmp_user = tx__malloc_and_copy("CVcvcf/parameter text", "two words");
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_NDMP_PORT, 1, &err));
    ndmp->ndmp_port = 10001;
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_NDMP_PASSWORD, 1, &err));
    ndmp->ndmp_password = tx__malloc_and_copy("CVcvcf/parameter text", "s3cret");
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_NDMP_BACKUP_ENV_VAR, 1, &err));
    // The list is read as pairs of name and value: HIST goes with "y n", and LONELY has no partner
    // and is not written. The recovery list below holds a single name, so it yields no line at
    // all.
    for (const char *t : {"HIST", "y n", "LONELY"})
        ASSERT_TRUE(tx__add_to_text_list(&ndmp->ndmp_backup_env_var, t, 0, &err));
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_NDMP_RECOVERY_ENV_VAR, 1, &err));
    ASSERT_TRUE(tx__add_to_text_list(&ndmp->ndmp_recovery_env_var, "ALONE", 0, &err));
    ASSERT_TRUE(cvcf__update_class(CVCF_CLASS_NDMP, &err)) << std::hex << err;

    // The lines follow the order of the class's rows, not the order of the calls above, where the
    // user came first. Values start at column 29, counted from 0, and those with a blank are
    // quoted.
    EXPECT_EQ(kd_test::read_file(class_file("ndmp")),
              "ndmp port:                   10001\n"
              "ndmp user:                   \"two words\"\n"
              "ndmp password:               s3cret\n"
              "ndmp backup env var:         HIST             \"y n\"\n");
    // This class can hold a password, so only the owner may read its file; the scheduler class
    // below gets 0644.
    EXPECT_EQ(mode_of(class_file("ndmp")), 0600);
    EXPECT_FALSE(kd_test::exists(class_file("ndmp") + ".upd"));

    // Drops the records so that the checks below see what the file gives back, not what is still
    // in memory; the old ndmp pointer must not be used after this.
    cvcf__free_all_class_data();
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err));
    ndmp = static_cast<cvcf_ndmp_record *>(record);
    EXPECT_STREQ(ndmp->ndmp_user, "two words");
    EXPECT_EQ(ndmp->ndmp_port, 10001);
    EXPECT_STREQ(ndmp->ndmp_password, "s3cret");
    EXPECT_EQ(entries(ndmp->ndmp_backup_env_var), (std::vector<std::string>{"HIST", "y n"}));
    // A row that was not explicit is missing from the file and comes back as its default.
    EXPECT_STREQ(ndmp->ndmp_authorization_type, "negotiated");

    // A class without secrets is an ordinary file; clearing a row removes its line.
    cvcf_scheduler_record *r = scheduler();
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_SCHEDULE_POLL_FREQUENCY, 1, &err));
    r->schedule_poll_frequency = cvu_duration{45, CVU_UNIT_MINUTE};
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_SCHEDULED_BACKUP_START_TIME, 1, &err));
    // Held in seconds: 90 is written as 00:01:30.
    r->scheduled_backup_start_time = 90;
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_RETAIN_BACKUP_METRICS, 1, &err));
    r->retain_backup_metrics = 1;
    ASSERT_TRUE(cvcf__update_class(CVCF_CLASS_SCHEDULER, &err));
    EXPECT_EQ(kd_test::read_file(class_file("scheduler")),
              "schedule poll frequency:     45 minutes\n"
              "retain backup metrics:       on\n"
              "scheduled backup start time: 00:01:30\n");
    EXPECT_EQ(mode_of(class_file("scheduler")), 0644);
    // Clearing the mark also puts the field itself back to its default, before anything is
    // written.
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_RETAIN_BACKUP_METRICS, 0, &err));
    EXPECT_EQ(r->retain_backup_metrics, 0);
    ASSERT_TRUE(cvcf__update_class(CVCF_CLASS_SCHEDULER, &err));
    cvcf__free_some_class_data(CVCF_CLASS_SCHEDULER);
    r = scheduler();
    EXPECT_EQ(r->schedule_poll_frequency.count, 45);
    EXPECT_EQ(r->scheduled_backup_start_time, 90);
    EXPECT_FALSE(explicit_row(r, 3));
    // One update of the NDMP class and two of the scheduler class make three notices, yet the mask
    // has just one bit for each class, however often it was written.
    EXPECT_EQ(notices(), 3) << kd_test::serviced_log(inst);
    EXPECT_EQ(changed(), (1 << CVCF_CLASS_NDMP) | (1 << CVCF_CLASS_SCHEDULER));
}

// A host without a certificate gets an anonymous, limited connection, on
// which the daemon takes no notice of changed classes.
TEST_F(ClassWrites, AFailedAnnouncementIsTheResult)
{
    cvd__cache_ident_flags(CVD_IDENT_SSL | CVD_IDENT_ANON_SSL);
    cvcf_scheduler_record *r = scheduler();
    int err = 0;
    ASSERT_TRUE(cvcf__set_explicit(CVCF_P_MAX_DATA_RETRIES, 1, &err));
    r->max_data_retries = 9;
    // The file is written before the daemon is told, so the call fails with the daemon's error
    // while the new text is already in place. A caller cannot take the failure to mean that
    // nothing changed.
    EXPECT_FALSE(cvcf__update_class(CVCF_CLASS_SCHEDULER, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(class_file("scheduler")), "max data retries:            9\n");
    EXPECT_EQ(notices(), 1);

    // Inside the administrative server's own service daemon nothing is sent.
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDSERVICED, &err));
    EXPECT_TRUE(cvcf__update_class(CVCF_CLASS_SCHEDULER, &err)) << std::hex << err;
    EXPECT_EQ(notices(), 1);
    cvd__cache_ident_flags(0);
    // The refused notice was logged, which is why the count is 1, but it marked no class as
    // changed.
    EXPECT_EQ(changed(), 0);
}

TEST_F(PolicyClasses, TheFirstLoadOfTheLocalClassRegistersTheTemporaryDirectory)
{
    char *name = nullptr;
    int err = 0;
    // No temporary name can be made until the local class has been loaded once.
    EXPECT_FALSE(cvu__temp_name(nullptr, "t", &name, &err));
    EXPECT_EQ(err, CVU_ERR_NO_TEMP_DIR);
    void *record = nullptr;
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_LOCAL, 0, &record, &err)) << std::hex << err;
    ASSERT_TRUE(cvu__temp_name(nullptr, "t", &name, &err)) << std::hex << err;
    // rfind with position 0 matches only at the start, so this asks whether the name begins with
    // the directory.
    EXPECT_EQ(std::string(name).rfind(temp + "/t", 0), 0u) << name;
    mm__free("CVcvu/temp name", name);

    // A reload with another directory leaves the registration as it was.
    kd_test::write_file(db + "/kdconfig.txt", "temp dir: " + root + "\n");
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_LOCAL, CVCF_GET_RELOAD_KEEP, &record, &err));
    // The record shows the new directory, while the names made below still lie in the first one.
    EXPECT_STREQ(static_cast<cvcf_local_record *>(record)->temp_dir, root.c_str());
    ASSERT_TRUE(cvu__temp_name(nullptr, "t", &name, &err));
    EXPECT_EQ(std::string(name).rfind(temp + "/t", 0), 0u) << name;
    mm__free("CVcvu/temp name", name);
}

TEST_F(PolicyClasses, ReloadFailureKeepsOrDropsTheOldValues)
{
    void *record = nullptr, *first = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_LOCAL, 0, &first, &err));
    // The configuration file becomes something that cannot be read as one.
    ASSERT_EQ(unlink((db + "/kdconfig.txt").c_str()), 0);
    // A directory takes the file's place, so the path exists but cannot be read as text, unlike a
    // missing file.
    ASSERT_EQ(mkdir((db + "/kdconfig.txt").c_str(), 0700), 0);
    // The call fails and still hands back the old record with its old values, so a caller has to
    // look at the result and not at the pointer alone.
    EXPECT_FALSE(cvcf__get_class(CVCF_CLASS_LOCAL, CVCF_GET_RELOAD_KEEP, &record, &err));
    EXPECT_EQ(err, CVCF_ERR_DIR_NOT_ALLOWED);
    EXPECT_EQ(record, first);
    EXPECT_STREQ(static_cast<cvcf_local_record *>(record)->temp_dir, temp.c_str());
    // With this flag the failure costs the old values too, and the record comes back null.
    EXPECT_FALSE(cvcf__get_class(CVCF_CLASS_LOCAL, CVCF_GET_RELOAD_DROP, &record, &err));
    EXPECT_EQ(record, nullptr);
    // The built-in defaults do not need the file, so this works while it is unreadable.
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_LOCAL, CVCF_GET_DEFAULTS, &record, &err));
    EXPECT_STREQ(static_cast<cvcf_local_record *>(record)->temp_dir, "/opt/keldrin/temp");
}

TEST_F(PolicyClasses, ClassesByNamePrefix)
{
    struct Case {
        const char *prefix;
        // A prefix must fit exactly one class: "d" fits both duplication and daemons, "" fits all
        // of them, and "x" fits none. Case does not matter, as "LOCAL" shows.
        int id; // 0: no single class
    } cases[] = {{"d", 0},
                 {"dup", CVCF_CLASS_DUPLICATION},
                 {"LOCAL", CVCF_CLASS_LOCAL},
                 {"dae", CVCF_CLASS_DAEMONS},
                 {"s", 0},
                 {"sch", CVCF_CLASS_SCHEDULER},
                 {"backupe", CVCF_CLASS_BACKUPENCRYPTION},
                 {"", 0},
                 {"x", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        int id = -1;
        const char *name = nullptr;
        EXPECT_EQ(cvcf__find_class_by_name(c.prefix, &id, &name), c.id != 0 ? 1 : 0);
        if (c.id != 0) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(strncasecmp(name, c.prefix, strlen(c.prefix)), 0);
        }
    }
    EXPECT_FALSE(cvcf__find_class_by_name(nullptr, nullptr, nullptr));
    char buf[CVCF_CLASS_NAME_MAX];
    // A class without a name gets a text made from its number, in the caller's buffer.
    EXPECT_STREQ(cvcf__class_name(CVCF_CLASS_HOST_TAGS, buf), "[unnamed class 12]");
    EXPECT_STREQ(cvcf__class_name(CVCF_CLASS_VAULTING, buf), "vaulting");
}

TEST_F(PolicyClasses, RecordLayoutMatchesTheRows)
{
    const cvcf_param_row rows[] = {{1, CVCF_PT_INT, nullptr, "a"},
                                   {2, CVCF_PT_TEXT, nullptr, "b"},
                                   {3, CVCF_PT_DURATION, nullptr, "c"},
                                   {0, 0, nullptr, nullptr}};
    // The header takes the first 8 bytes. The int at 8 ends at 12, the text pointer is aligned to
    // 16, and the duration lies at 24 and ends at 32. Asking for 0 reaches the closing row and so
    // gives the size of the record; an identifier in no row gives -1. Records are cast to structs,
    // so these offsets must agree with the compiler's layout.
    EXPECT_EQ(cvcf__param_offset(rows, 1), 8);
    EXPECT_EQ(cvcf__param_offset(rows, 2), 16);
    EXPECT_EQ(cvcf__param_offset(rows, 3), 24);
    EXPECT_EQ(cvcf__param_offset(rows, 0), 32);
    EXPECT_EQ(cvcf__param_offset(rows, 4), -1);

    int type = 0, err = 0;
    void *field = nullptr;
    // Set to 1 beforehand, so that the 0 expected below proves the call wrote it.
    unsigned char flag = 1;
    ASSERT_TRUE(
        cvcf__get_param_info(CVCF_P_MAIL_PORT, CVCF_GET_DEFAULTS, &type, &field, &flag, &err));
    EXPECT_EQ(type, CVCF_PT_INT);
    EXPECT_EQ(*static_cast<int32_t *>(field), 25);
    EXPECT_EQ(flag, 0);
    EXPECT_FALSE(cvcf__get_param_info(CVCF_FILLER_ID, 0, &type, &field, &flag, &err));
    EXPECT_EQ(err, CVCF_ERR_BAD_PARAM);
}

// Off the administrative server the policy classes come from its service
// daemon (the real one, over an installation of its own, whose plain
// connections prove nothing, so the NDMP password stays with it); "local"
// is this host's own.
class PolicyClassesOffAdmin : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        // Written before the daemon starts, so that it comes up with these settings.
        kd_test::write_file(inst.admin + "/config/default/security",
                            "securecomms:                 off\ntrusted hosts:               off\n");
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst)) << kd_test::serviced_log(inst);
        daemon.map_service_port();
        // This process: another host of the domain.
        const cvu_host_id *own = nullptr;
        int err = 0;
        ASSERT_TRUE(cvu__get_host_id(&own, &err)) << std::hex << err;
        cvu_host_id id{};
        // Copied out of the registered identity before that is withdrawn below. The new identity
        // names the old host as its administrative server and has a host identifier of its own.
        id.admin = own->host;
        ASSERT_TRUE(uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err));
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err));
        cvu__register_host_id(nullptr, &err);
        // The result is kept so that the address list is freed first; a failing assertion would
        // leave the function before that.
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(registered) << std::hex << err;
    }
};

TEST_F(PolicyClassesOffAdmin, ClassesAreReadFromTheAdministrativeServer)
{
    kd_test::write_file(inst.admin + "/config/default/ndmp",
                        "ndmp port:                   10001\n"
                        "ndmp password:               s3cret\n");
    void *record = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    const auto *ndmp = static_cast<const cvcf_ndmp_record *>(record);
    EXPECT_EQ(ndmp->ndmp_port, 10001);
    // The load succeeds without the password: the withheld line leaves the field at its default,
    // and the port from the same file arrives.
    EXPECT_EQ(ndmp->ndmp_password, nullptr);
    // No scheduler file was written here, and the class still loads.
    EXPECT_TRUE(cvcf__get_class(CVCF_CLASS_SCHEDULER, 0, &record, &err)) << std::hex << err;
    EXPECT_TRUE(cvcf__get_class(CVCF_CLASS_LOCAL, 0, &record, &err));

    // Without the server nothing is read.
    daemon.kill_hard();
    // Asks for a class not loaded before, since one already in memory could be returned without
    // the server.
    EXPECT_FALSE(cvcf__get_class(CVCF_CLASS_MEDIA, 0, &record, &err));
    EXPECT_NE(err, 0);
}

} // namespace
