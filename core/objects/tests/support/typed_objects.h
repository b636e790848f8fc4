// What the tests of the location, media family, duplication policy and
// storage selector types share: their type modules started and set up
// locally for the test, an object file of a type read into the cache, an
// object's body lines as written, the packed type fields of an object and
// their unpacking, the names an enumeration selects, and the tables of
// cases over those.
#ifndef KD_CORE_OBJECTS_TESTS_SUPPORT_TYPED_OBJECTS_H
#define KD_CORE_OBJECTS_TESTS_SUPPORT_TYPED_OBJECTS_H

#include "core/objects/tests/objects_fixture.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kd_test
{

// A type module a test starts: its init and the version that answers it,
// its local set-up and tear-down, and its term.
struct TypeModule {
    int (*init)(void);
    int version;
    int (*local_setup)(int *err);
    int (*local_teardown)(int *err);
    void (*term)(void);
};

// An object file's body and what reading it gives: the error, and, when it
// was read, what check finds in the record.
template <typename Record> struct ReadCase {
    std::string lines;
    int err;
    std::function<void(const Record *)> check;
};

// A change to an object's packed type fields and the error unpacking them
// then gives.
struct UnpackCase {
    const char *what;
    std::function<void(std::vector<unsigned char> &)> change;
    int err;
};

// A selection, the names it selects (sorted) and the enumeration's error.
struct SelectionCase {
    std::string selection;
    std::vector<std::string> names;
    int err;
};

class TypedObjects : public Objects
{
  protected:
    // Ends what start_types began, whatever of it was reached: every
    // module's local set-up torn down and then its init undone, latest
    // first.
    void TearDown() override
    {
        int err = 0;
        for (auto m = modules_.rbegin(); m != modules_.rend(); ++m)
            m->local_teardown(&err);
        for (auto m = modules_.rbegin(); m != modules_.rend(); ++m)
            m->term();
        modules_.clear();
        Objects::TearDown();
    }

    // Starts each of modules and then sets each up locally, in order.
    void start_types(std::initializer_list<TypeModule> modules)
    {
        modules_.assign(modules.begin(), modules.end());
        for (const TypeModule &m : modules_)
            ASSERT_EQ(m.init(), m.version);
        int err = 0;
        for (const TypeModule &m : modules_)
            ASSERT_TRUE(m.local_setup(&err)) << err;
    }

    static uu_uuid uuid(const char *text) { return kd_test::uuid_of(text); }

    // The type's directory below the administrative directory, set by the
    // test's fixture.
    std::string type_dir;
    int type = QOB_TYPE_NONE;

    std::string object_path(const std::string &name) const
    {
        return admin + "/config/" + type_dir + "/" + name;
    }

    // Writes the file of object name with the name and a uuid made from
    // number, then body, and reads it into the cache; the read's error.
    int load(const std::string &name, const std::string &body, int number = 0)
    {
        char uuid[UU_STRING_SIZE];
        std::snprintf(uuid, sizeof uuid, "0a0b0c0d-1111-2222-3333-4444%08x", number);
        write_admin(object_path(name),
                    "name:           " + name + "\nuuid:           " + uuid + "\n" + body);
        int err = 0;
        qob__local_read(type, nullptr, name.c_str(), &err);
        return err;
    }

    qob_object *cached(const std::string &name) const
    {
        return qob__local_find_name(type, name.c_str());
    }

    // The lines of the cached object's file after name and uuid, as the
    // store writes them now.
    std::vector<std::string> body_lines(const std::string &name)
    {
        int err = 0;
        qob_object *o = cached(name);
        EXPECT_NE(o, nullptr) << name;
        if (o == nullptr) return {};
        EXPECT_TRUE(qob__local_update(type, o, nullptr, &err)) << std::hex << err;
        std::vector<std::string> lines = lines_of(read_admin(object_path(name)));
        if (lines.size() < 2) return {};
        return std::vector<std::string>(lines.begin() + 2, lines.end());
    }

    // The packed type fields of o (after the common header and name).
    static std::vector<unsigned char> fields_of(const qob_object *o, int *err_out = nullptr)
    {
        std::vector<unsigned char> buf(1 << 16);
        int used = 0, err = 0;
        bool ok = qob__pack(o, buf.data(), static_cast<int>(buf.size()), &used, 1, QOB_VERSION_ANY,
                            &err) != 0;
        if (err_out != nullptr)
            *err_out = err;
        else
            EXPECT_TRUE(ok) << std::hex << err;
        if (!ok) return {};
        int at = (buf[22] << 8) | buf[23];
        return std::vector<unsigned char>(buf.begin() + at, buf.begin() + used);
    }

    // Unpacks type fields behind an unnamed header of the type; *back gets
    // the object (free it) when given. Returns the error.
    int unpack_fields(const std::vector<unsigned char> &fields, qob_object **back = nullptr) const
    {
        std::vector<unsigned char> packed(QOB_PACKED_HEADER, 0);
        packed[0] = QOB_PACKING_VERSION;
        packed[1] = static_cast<unsigned char>(type);
        packed[23] = QOB_PACKED_HEADER;
        packed.insert(packed.end(), fields.begin(), fields.end());
        qob_object *o = nullptr;
        int pv = 0, fv = 0, err = 0;
        qob__unpack(&o, packed.data(), static_cast<int>(packed.size()), &pv, &fv, &err);
        if (back != nullptr)
            *back = o;
        else
            qob__free(o);
        return err;
    }

    // The names of the cached objects selection selects, sorted; *err_out
    // gets the enumeration's error.
    std::vector<std::string> selected(const std::string &selection, int *err_out = nullptr) const
    {
        qob_object_list *list = nullptr;
        int err = 0;
        qob__enum(type, selection.c_str(), QOB_ENUM_SORT, &list, &err);
        if (err_out != nullptr)
            *err_out = err;
        else
            EXPECT_EQ(err, 0) << selection;
        std::vector<std::string> names;
        for (int i = 0; list != nullptr && i < list->count; i++)
            names.push_back(list->entries[i].name);
        qob__free_object_list(list);
        return names;
    }

    // Reads each case as object <prefix><n>, n counting from first, with
    // its lines (their first trace_length characters) as the trace.
    template <typename Record>
    void expect_reads(const std::vector<ReadCase<Record>> &cases, const std::string &prefix,
                      int first, size_t trace_length = std::string::npos)
    {
        int n = first;
        for (const ReadCase<Record> &c : cases) {
            std::string name = prefix + std::to_string(n);
            SCOPED_TRACE(c.lines.substr(0, trace_length));
            EXPECT_EQ(load(name, c.lines, n++), c.err);
            qob_object *o = cached(name);
            EXPECT_EQ(o != nullptr, c.err == 0);
            if (o != nullptr && c.check) c.check(reinterpret_cast<const Record *>(o));
        }
    }

    // Unpacks fields as each case changes them.
    void expect_unpacks(const std::vector<unsigned char> &fields,
                        const std::vector<UnpackCase> &cases) const
    {
        for (const UnpackCase &c : cases) {
            std::vector<unsigned char> v = fields;
            c.change(v);
            EXPECT_EQ(unpack_fields(v), c.err) << c.what;
        }
    }

    void expect_selections(const std::vector<SelectionCase> &cases) const
    {
        for (const SelectionCase &c : cases) {
            int err = 0;
            EXPECT_EQ(selected(c.selection, &err), c.names) << c.selection;
            EXPECT_EQ(err, c.err) << c.selection;
        }
    }

  private:
    std::vector<TypeModule> modules_;
};

} // namespace kd_test

#endif
