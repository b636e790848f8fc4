/*
 * Runs the local object store on class objects and checks that its two halves agree: the cache in
 * memory and the text file kept for each object. Creating, updating, renaming and deleting change
 * both, and a load builds the cache anew from the files. A deleted object leaves a record file
 * with its uuid, which a later object of the same name can take over. Pointers from the
 * qob__local_find calls point into the cache and are not freed, while fetched objects, shells and
 * results of qob__exec belong to the test, which frees them.
 */
#include "core/objects/internal/object_store_internal.h"
#include "core/objects/tests/objects_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kd_test::Objects;

// Builds the exact text the store writes for a class without browse, tervane or file system
// rights. Files are compared whole, so spacing and line order count; extra holds the lines that
// come after the known ones.
std::string class_text(const std::string &name, const std::string &uuid, const char *rights = "0x0",
                       const std::string &extra = "")
{
    return "name:           " + name + "\nuuid:           " + uuid +
           "\nrights:         " + rights +
           "\nbrowse rights:  none\ntervane rights:  none\nfile system rights:  none\n" + extra;
}

TEST_F(Objects, DefaultNamesAndTheObjectFile)
{
    // An empty name asks for the default one, and the second object gets a numbered form because
    // the first already holds the plain name.
    qob_object *first = create_class("");
    qob_object *second = create_class("");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(first->name, "New-Class");
    EXPECT_STREQ(second->name, "New-Class-1");
    EXPECT_EQ(read_admin(class_path("New-Class")), class_text("New-Class", uuid_text(first->uuid)));
    // Class files may sit beside user files that hold password forms.
    struct stat st;
    ASSERT_EQ(cs__stat(class_path("New-Class").c_str(), &st), 0);
    // The mask drops the file type but keeps the special bits along with the permissions, so the
    // mode must be 0600 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A trailing # stands for a number one above the highest in use after the same stem. With Tape7
// and Tape12 cached the result is Tape13, so gaps are not filled. Tape alone counts as zero and
// gives Tape1, and Tapes is ignored because its tail is no number.
TEST_F(Objects, NumberedNames)
{
    struct Case {
        std::vector<std::string> cached;
        std::string made;
    } cases[] = {
        {{"Tape", "Tape7", "Tape12"}, "Tape13"},
        {{"Tape"}, "Tape1"},
        {{"Tape9", "Tapes"}, "Tape10"},
    };
    for (const Case &c : cases) {
        int err = 0;
        // The classes of the previous case would change the numbering, so the cache is emptied
        // first. Each delete removes the object found, which lets the loop end.
        while (qob_object *o = qob__local_find_first(QOB_TYPE_CLASS))
            ASSERT_TRUE(qob__local_delete(QOB_TYPE_CLASS, o, &err)) << err;
        for (const std::string &name : c.cached)
            create_class(name);
        qob_object *made = create_class("Tape#");
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(std::string(made->name), c.made);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: the file must carry the final name, not the one with the #.
        EXPECT_EQ(read_admin(class_path(c.made)).rfind("name:           " + c.made + "\n", 0), 0u);
    }
}

TEST_F(Objects, StoreRules)
{
    qob_object *a = create_class("Tape");
    create_class("tape"); // names compare byte by byte: another object
    uu_uuid a_uuid = a->uuid;
    int err = 0;

    char at[QOR_PATH_MAX];
    // The name belongs to the second object, so the rename is refused. Renaming an object to the
    // name it already has is no clash with itself and succeeds below.
    EXPECT_FALSE(qob__local_rename(QOB_TYPE_CLASS, a, "tape", at, &err));
    EXPECT_EQ(err, QOB_ERR_NAME_IN_USE);
    EXPECT_TRUE(qob__local_rename(QOB_TYPE_CLASS, a, "Tape", at, &err)) << err;

    qob_object *copy = nullptr;
    uu_uuid unknown;
    ASSERT_TRUE(uu__create(&unknown, &err));
    EXPECT_FALSE(qob__fetch_by_uuid(QOB_TYPE_CLASS, &unknown, &copy, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    EXPECT_FALSE(qob__fetch_by_name(QOB_TYPE_CLASS, "TAPE", &copy, &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);
    ASSERT_TRUE(qob__fetch_by_uuid(QOB_TYPE_CLASS, &a_uuid, &copy, &err));
    EXPECT_STREQ(copy->name, "Tape");
    EXPECT_NE(copy, qob__local_find_uuid(QOB_TYPE_CLASS, &a_uuid)); // the caller's own copy
    EXPECT_EQ(copy->kept, nullptr);

    // Operation code 5 is not one that qob__exec accepts, and it is refused even though the object
    // itself is valid.
    EXPECT_FALSE(qob__exec(copy, nullptr, 5, nullptr, &err));
    EXPECT_EQ(err, QOB_ERR_BAD_OP);
    qob__free(copy);

    // A second registration is refused and the first stays in force.
    qob_callbacks none{};
    EXPECT_FALSE(qob__register(QOB_TYPE_CLASS, 4096, 9, nullptr, &none, &err));
    EXPECT_EQ(err, QOB_ERR_ALREADY_REGISTERED);
    qob_object *shell = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "", &shell, &err));
    // The refused registration asked for 4096 bytes. A shell that still has the size of qcl_class
    // shows that the first registration governs new objects.
    EXPECT_EQ(shell->size, static_cast<int>(sizeof(qcl_class)));
    EXPECT_EQ(shell->name, nullptr);
    qob__free(shell);
    // The objects cached before the refused registration are still there too.
    EXPECT_NE(qob__local_find_first(QOB_TYPE_CLASS), nullptr);
}

TEST_F(Objects, EnumOfAnEmptyTypeGivesNoList)
{
    // Neither start value could pass for a result, so the checks below prove that the call itself
    // sets both the list and the error. An empty type is a success with a null list.
    qob_object_list *list = reinterpret_cast<qob_object_list *>(1);
    int err = -1;
    EXPECT_TRUE(qob__enum(QOB_TYPE_CLASS, nullptr, QOB_ENUM_SORT, &list, &err));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(list, nullptr);
}

TEST_F(Objects, ATypeThatDidNotLoadIsNotListedUntilALoadSucceeds)
{
    ASSERT_NE(create_class("Ops"), nullptr);
    const std::string dir = admin + "/config/class";
    // A plain file takes the place of the class directory, so the load finds nothing it can read
    // as a directory.
    ASSERT_EQ(rename(dir.c_str(), (dir + ".aside").c_str()), 0);
    write_admin(dir, "not a directory\n");
    int err = 0;
    EXPECT_FALSE(qob__local_load_cache(QOB_TYPE_CLASS, &err));
    EXPECT_FALSE(qob__local_loaded(QOB_TYPE_CLASS, &err));
    EXPECT_EQ(err, QOB_ERR_NOT_LOADED);
    qob_object_list *list = nullptr;
    // The listing must fail here rather than succeed with a null list, or a caller would take a
    // failed load for a type without objects.
    EXPECT_FALSE(qob__enum(QOB_TYPE_CLASS, nullptr, QOB_ENUM_SORT, &list, &err));
    EXPECT_EQ(err, QOB_ERR_NOT_LOADED);
    EXPECT_EQ(list, nullptr);

    // The plain file has to go first, since a directory cannot be renamed onto a file.
    ASSERT_EQ(unlink(dir.c_str()), 0);
    ASSERT_EQ(rename((dir + ".aside").c_str(), dir.c_str()), 0);
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err)) << err;
    EXPECT_TRUE(qob__local_loaded(QOB_TYPE_CLASS, &err));
    ASSERT_TRUE(qob__enum(QOB_TYPE_CLASS, nullptr, QOB_ENUM_SORT, &list, &err)) << err;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 1);
    qob__free_object_list(list);
}

TEST_F(Objects, UnknownLinesSurviveReloadAndUpdate)
{
    const std::string uuid = "0a0b0c0d-1111-2222-3333-444455556666";
    // The unknown line stands before the rights here. The store writes its own lines first and
    // puts unknown ones at the end, which is the order that expected has.
    write_admin(class_path("Ops"), "name:           Ops\nuuid:           " + uuid +
                                       "\nfuture tag:     x\nrights:         0x4\n");
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err)) << err;
    qob_object *ops = qob__local_find_name(QOB_TYPE_CLASS, "Ops");
    ASSERT_NE(ops, nullptr);
    const std::string expected = class_text("Ops", uuid, "0x4", "future tag:     x\n");

    qob_object *request = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "Ops", &request, &err));
    // The shell knows nothing of the future tag, so its survival shows that an update keeps the
    // unknown lines of the stored object. The rights are the 0x4 already in the file.
    reinterpret_cast<qcl_class *>(request)->rights = QCL_RIGHT_MODCONFIG;
    ASSERT_TRUE(qob__exec(request, nullptr, QOB_OP_UPDATE, nullptr, &err)) << err;
    qob__free(request);
    EXPECT_EQ(read_admin(class_path("Ops")), expected);

    // A second round through file and cache must give the same text, with the unknown line neither
    // lost nor doubled.
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err)) << err;
    ASSERT_NE(qob__local_find_name(QOB_TYPE_CLASS, "Ops"), nullptr);
    ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, qob__local_find_name(QOB_TYPE_CLASS, "Ops"),
                                  nullptr, &err));
    EXPECT_EQ(read_admin(class_path("Ops")), expected);
}

TEST_F(Objects, SupplementaryLines)
{
    const std::string uuid = "0a0b0c0d-1111-2222-3333-444455556666";
    write_admin(class_path("Ops"), "name:           Ops\nuuid:           " + uuid +
                                       "\noos reason:     first\nother:          kept\n"
                                       "oos reason:     \"second one\"\n");
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err)) << err;
    uu_uuid u;
    ASSERT_TRUE(uu__from_string(&u, uuid.c_str(), &err));
    const int kOosReason = CVCF_P_OOS_REASON;

    tx_text_list *values = nullptr;
    // Lines with the same tag come back as one list in file order, although another line stands
    // between them, and quotation marks stay part of the value.
    ASSERT_TRUE(qob__fetch_supp(QOB_TYPE_CLASS, &u, kOosReason, &values, &err)) << err;
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->count, 2);
    EXPECT_STREQ(values->entries[0], "first");
    EXPECT_STREQ(values->entries[1], "\"second one\"");
    tx__free_text_list(&values);

    tx_text_list *one = nullptr;
    ASSERT_TRUE(tx__add_to_text_list(&one, "worn", 0, &err));
    // Setting replaces all lines of the tag: the two old reasons give way to "worn", which is
    // written after the unrelated line that is kept.
    ASSERT_TRUE(qob__set_supp(QOB_TYPE_CLASS, &u, kOosReason, one, &err)) << err;
    tx__free_text_list(&one);
    EXPECT_EQ(read_admin(class_path("Ops")),
              class_text("Ops", uuid, "0x0", "other:          kept\noos reason:     worn\n"));

    // A null list removes the tag's lines. Fetching them afterwards is still a success, with a
    // null list, unlike the unknown uuid below, which is an error.
    ASSERT_TRUE(qob__set_supp(QOB_TYPE_CLASS, &u, kOosReason, nullptr, &err)) << err;
    EXPECT_EQ(read_admin(class_path("Ops")), class_text("Ops", uuid, "0x0", "other:          kept\n"));
    ASSERT_TRUE(qob__fetch_supp(QOB_TYPE_CLASS, &u, kOosReason, &values, &err));
    EXPECT_EQ(values, nullptr);

    uu_uuid unknown = u;
    // Raising the first group by one, from 0a0b0c0d to 0a0b0c0e, gives a well-formed uuid that no
    // object has.
    unknown.time_low++;
    EXPECT_FALSE(qob__fetch_supp(QOB_TYPE_CLASS, &unknown, kOosReason, &values, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
}

// Each text breaks one rule: the name line must equal the file name, and both a uuid line and a
// name line must be present.
TEST_F(Objects, FilesThatAreRefused)
{
    const std::string uuid = "uuid:           0a0b0c0d-1111-2222-3333-444455556666\n";
    struct Case {
        std::string file, text;
        int err;
    } cases[] = {
        {"Skewed", "name:           Other\n" + uuid, QOB_ERR_NAME_SKEWED},
        {"NoUuid", "name:           NoUuid\nrights:         0x1\n", QOB_ERR_UUID_MISSING},
        {"NoName", uuid, QOB_ERR_NAME_MISSING},
    };
    for (const Case &c : cases) {
        write_admin(class_path(c.file), c.text);
        int err = 0;
        EXPECT_FALSE(qob__local_read(QOB_TYPE_CLASS, nullptr, c.file.c_str(), &err)) << c.file;
        EXPECT_EQ(err, c.err) << c.file;
    }
    // A refused file must leave nothing half read in the cache.
    EXPECT_EQ(qob__local_find_first(QOB_TYPE_CLASS), nullptr);
}

TEST_F(Objects, LoadPassesOverBadAndBackupFiles)
{
    // The last group is one digit short. Each use adds the final digit, so Good ends in 6, the
    // skipped files in 7 and Old in 8.
    const std::string uuid = "uuid:           0a0b0c0d-1111-2222-3333-44445555666";
    write_admin(class_path("Good"), "name:           Good\n" + uuid + "6\n");
    write_admin(class_path("Bad"), "name:           Bad\n");
    // These three have a matching name line and a full uuid, so only their file names can be the
    // reason they are passed over, and they cause no message.
    for (const char *skipped : {".x", "x~", "x.bak"})
        write_admin(class_path(skipped), std::string("name:           ") + skipped + "\n" + uuid +
                                             "7\n");
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err)) << err;
    EXPECT_EQ(cached_names(QOB_TYPE_CLASS), std::vector<std::string>{"Good"});
    // One unreadable file does not fail the load. It costs one message, and Good is cached all the
    // same.
    ASSERT_EQ(kd_test::output().size(), 1u);
    EXPECT_EQ(kd_test::output()[0].level, CV_LEVEL_ERROR);
    EXPECT_EQ(kd_test::output()[0].text, std::string("warning: couldn't read class object Bad - ") +
                                             er__get_error(QOB_ERR_UUID_MISSING) + "\n");

    // In upgrade mode a file without a name line is passed over quietly.
    write_admin(class_path("Old"), uuid + "8\n");
    kd_test::output().clear();
    qob__local_set_upgrade_mode(1);
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err));
    // Old adds no message, but Bad is reported again: upgrade mode excuses a missing name line,
    // not a missing uuid.
    ASSERT_EQ(kd_test::output().size(), 1u);
    EXPECT_NE(kd_test::output()[0].text.find(" Bad - "), std::string::npos);
}

TEST_F(Objects, DeletedObjectsGiveBackTheirUuids)
{
    int err = 0;
    qob_object *x = create_class("X");
    uu_uuid u = x->uuid;
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_CLASS, x, &err)) << err;
    EXPECT_EQ(read_admin(class_path("X")), "<missing>");
    EXPECT_EQ(read_admin(class_path("X(DELETED)")), uuid_text(u) + "\n");
    char name[QOB_TEXT_NAME_SIZE];
    // The name for a uuid is that of the live object if there is one, else that of its deletion
    // record, else the uuid itself after "UUID=".
    EXPECT_STREQ(qob__text_name(QOB_TYPE_CLASS, &u, name), "X(DELETED)");
    uu_uuid unknown = u;
    unknown.time_mid++;
    EXPECT_EQ(std::string(qob__text_name(QOB_TYPE_CLASS, &unknown, name)), "UUID=" + uuid_text(unknown));

    x = create_class("X");
    // The new X takes the uuid from the record and uses the record up, so its file disappears.
    EXPECT_EQ(uu__compare(&x->uuid, &u), 0);
    EXPECT_FALSE(admin_exists(class_path("X(DELETED)")));
    EXPECT_STREQ(qob__text_name(QOB_TYPE_CLASS, &u, name), "X");

    // Delete X (U), create it with V, delete again: two records; the next
    // create takes the newest (V) and leaves X(DELETED) with U.
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_CLASS, x, &err));
    uu_uuid v;
    ASSERT_TRUE(uu__create(&v, &err));
    // A uuid given by the caller goes before the recorded one, so the record with u stays, and the
    // next deletion has to take a numbered name.
    x = create_class("X", 0, &v);
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_CLASS, x, &err));
    EXPECT_EQ(read_admin(class_path("X(DELETED)")), uuid_text(u) + "\n");
    EXPECT_EQ(read_admin(class_path("X(DELETED)1")), uuid_text(v) + "\n");
    // The plain name and number 1 are taken, so the next free record name has number 2.
    ASSERT_TRUE(qob__assign_do_name(QOB_TYPE_CLASS, "X", name, &err));
    EXPECT_STREQ(name, "X(DELETED)2");

    // The records come back with a reload.
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_CLASS, &err));
    x = create_class("X");
    EXPECT_EQ(uu__compare(&x->uuid, &v), 0);
    EXPECT_EQ(read_admin(class_path("X(DELETED)")), uuid_text(u) + "\n");
    EXPECT_FALSE(admin_exists(class_path("X(DELETED)1")));

    const std::string long_name(120, 'n');
    qob_object *l = create_class(long_name);
    ASSERT_TRUE(qob__local_delete(QOB_TYPE_CLASS, l, &err));
    // The stem is cut so that the suffix fits: 107 characters plus the 9 of "(DELETED)" make 116,
    // where the full name would have given 129.
    EXPECT_TRUE(admin_exists(class_path(std::string(107, 'n') + "(DELETED)")));
}

TEST_F(Objects, DeletedObjectRecordsThroughTheirOperations)
{
    int err = 0;
    uu_uuid u, v, w;
    for (uu_uuid *id : {&u, &v, &w})
        ASSERT_TRUE(uu__create(id, &err));
    qob_do_record rec{};
    EXPECT_FALSE(qob__find_last_do_name(QOB_TYPE_CLASS, "T", &rec, &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);

    // Two deletions of T: numbered records, each with its file.
    ASSERT_TRUE(qob__create_do(QOB_TYPE_CLASS, "T", &u, &err)) << err;
    ASSERT_TRUE(qob__create_do(QOB_TYPE_CLASS, "T", &v, &err)) << err;
    EXPECT_EQ(read_admin(class_path("T(DELETED)1")), uuid_text(v) + "\n");
    ASSERT_TRUE(qob__find_last_do_name(QOB_TYPE_CLASS, "T", &rec, &err));
    EXPECT_STREQ(rec.name, "T(DELETED)1");
    EXPECT_EQ(uu__compare(&rec.uuid, &v), 0);

    // Adding under an existing record name replaces its uuid; a higher
    // number wins over the newest.
    ASSERT_TRUE(qob__add_do(QOB_TYPE_CLASS, "T(DELETED)1", &w, &err));
    ASSERT_TRUE(qob__add_do(QOB_TYPE_CLASS, "T(DELETED)7", &u, &err));
    ASSERT_TRUE(qob__add_do(QOB_TYPE_CLASS, "T(DELETED)3", &v, &err));
    ASSERT_TRUE(qob__find_last_do_name(QOB_TYPE_CLASS, "T", &rec, &err));
    EXPECT_STREQ(rec.name, "T(DELETED)7");
    ASSERT_TRUE(qob__free_do(QOB_TYPE_CLASS, "T(DELETED)7", &err));
    ASSERT_TRUE(qob__free_do(QOB_TYPE_CLASS, "T(DELETED)3", &err));
    ASSERT_TRUE(qob__find_last_do_name(QOB_TYPE_CLASS, "T", &rec, &err));
    EXPECT_EQ(uu__compare(&rec.uuid, &w), 0);
    EXPECT_FALSE(qob__free_do(QOB_TYPE_CLASS, "T(DELETED)7", &err));
    EXPECT_EQ(err, QOB_ERR_NAME_NOT_FOUND);

    // Files read back: the first word of the first line that has one.
    qob__free_do_list(QOB_TYPE_CLASS);
    EXPECT_FALSE(qob__find_last_do_name(QOB_TYPE_CLASS, "T", &rec, &err));
    // Two blank lines, the indent and the trailing word must all be skipped to reach the uuid.
    write_admin(class_path("R(DELETED)"), "\n   \n  " + uuid_text(w) + " trailing\n");
    write_admin(class_path("E(DELETED)"), "\n \n");
    write_admin(class_path("B(DELETED)"), "not-a-uuid\n");
    ASSERT_TRUE(qob__local_read_do(QOB_TYPE_CLASS, "R(DELETED)", &err)) << err;
    ASSERT_TRUE(qob__find_last_do_name(QOB_TYPE_CLASS, "R", &rec, &err));
    EXPECT_EQ(uu__compare(&rec.uuid, &w), 0);
    EXPECT_FALSE(qob__local_read_do(QOB_TYPE_CLASS, "E(DELETED)", &err));
    EXPECT_EQ(err, QOB_ERR_BAD_DO_FILE);
    EXPECT_FALSE(qob__local_read_do(QOB_TYPE_CLASS, "B(DELETED)", &err));
    EXPECT_NE(err, 0);
    // A file whose text is no uuid must not leave a record behind.
    EXPECT_FALSE(qob__find_last_do_name(QOB_TYPE_CLASS, "B", &rec, &err));

    for (int ok : {qob__add_do(QOB_TYPE_DEVICE, "D(DELETED)", &u, &err),
                   qob__find_last_do_name(QOB_TYPE_DEVICE, "D", &rec, &err)}) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, QOB_ERR_NOT_REGISTERED);
    }
}

TEST_F(Objects, DeleteRemovesTheFileBeforeTheObject)
{
    int err = 0;
    qob_object *x = create_class("X");
    // A directory where the file was: the removal fails.
    char mapped[CS_PATH_MAX];
    // A directory now stands under the object's file name, and unlinking a directory fails.
    ASSERT_TRUE(cs__unlink(class_path("X").c_str()) == 0);
    ASSERT_EQ(cs__mkdir(class_path("X").c_str(), 0700), 0);
    ASSERT_EQ(cs__map(mapped, class_path("X").c_str()), 0);
    EXPECT_FALSE(qob__local_delete(QOB_TYPE_CLASS, x, &err));
    EXPECT_NE(err, 0);
    // The very same object is still cached and no record was made, so after a failed delete the
    // store is as it was before.
    EXPECT_EQ(qob__local_find_name(QOB_TYPE_CLASS, "X"), x);
    EXPECT_FALSE(admin_exists(class_path("X(DELETED)")));

    // A record file that cannot be written is a warning; the delete stands.
    ASSERT_EQ(cs__rmdir(class_path("X").c_str()), 0);
    // The directory is gone, and the update writes the object's file again so that the next delete
    // has one to remove.
    ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, x, nullptr, &err));
    // This time the directory blocks the record's name, so the object's own file can be removed
    // but the record cannot be written.
    ASSERT_EQ(cs__mkdir(class_path("X(DELETED)").c_str(), 0700), 0);
    EXPECT_TRUE(qob__local_delete(QOB_TYPE_CLASS, x, &err)) << err;
    EXPECT_EQ(qob__local_find_name(QOB_TYPE_CLASS, "X"), nullptr);
    ASSERT_EQ(kd_test::output().size(), 1u);
    EXPECT_EQ(kd_test::output()[0].level, CV_LEVEL_WARNING);
}

TEST_F(Objects, FilesAreReplacedNotWrittenThrough)
{
    int err = 0;
    qob_object *x = create_class("X");
    const std::string outside = dir / "outside";
    kd_test::write_file(outside, "untouched\n");
    char mapped[CS_PATH_MAX];
    // unlink, symlink and lstat work on real paths, so the store's path has to be mapped first.
    ASSERT_EQ(cs__map(mapped, class_path("X").c_str()), 0);
    ASSERT_EQ(unlink(mapped), 0);
    // Opening X for writing would now follow the link and overwrite the file outside. The update
    // has to put a new file in the link's place.
    ASSERT_EQ(symlink(outside.c_str(), mapped), 0);
    ASSERT_TRUE(qob__local_update(QOB_TYPE_CLASS, x, nullptr, &err)) << err;
    EXPECT_EQ(kd_test::read_file(outside), "untouched\n");
    struct stat st;
    // lstat looks at the entry itself. With stat, a link left in place would pass for the regular
    // file it points to.
    ASSERT_EQ(lstat(mapped, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Objects, RenameMovesTheFile)
{
    int err = 0;
    qob_object *x = create_class("X", QCL_RIGHT_LISTCONFIG);
    uu_uuid u = x->uuid;
    qob_object *request = nullptr;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "Y", &request, &err));
    request->uuid = u;
    qob_object *result = nullptr;
    ASSERT_TRUE(qob__exec(request, &result, QOB_OP_RENAME, nullptr, &err)) << err;
    qob__free(request);
    EXPECT_STREQ(result->name, "Y");
    // The request set no rights, so the value in the result comes from the stored object: a rename
    // changes only the name.
    EXPECT_EQ(reinterpret_cast<qcl_class *>(result)->rights, QCL_RIGHT_LISTCONFIG);
    qob__free(result);
    EXPECT_FALSE(admin_exists(class_path("X")));
    EXPECT_EQ(read_admin(class_path("Y")), class_text("Y", uuid_text(u), "0x1"));
    // A single entry shows that the object was renamed in the cache and not added a second time.
    EXPECT_EQ(cached_names(QOB_TYPE_CLASS), std::vector<std::string>{"Y"});
}

TEST_F(Objects, TeardownFlushesTheCache)
{
    int err = 0;
    create_class("X");
    ASSERT_TRUE(qcl__local_teardown(&err));
    EXPECT_TRUE(qcl__local_teardown(&err)); // more teardowns than setups
    // Setting up again does not read the files. The cache stays empty until a load, although
    // creating X wrote one.
    ASSERT_TRUE(qcl__local_setup(&err));
    EXPECT_EQ(qob__local_find_first(QOB_TYPE_CLASS), nullptr);
}

} // namespace
