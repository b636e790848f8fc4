// An administrative server in a scratch directory with the class type set
// up locally, for the object store's tests. Files of the administrative
// directory are read and written through the checked calls, as the store
// keeps them (names keep their case).
#ifndef KD_CORE_OBJECTS_TESTS_OBJECTS_FIXTURE_H
#define KD_CORE_OBJECTS_TESTS_OBJECTS_FIXTURE_H

#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kd_test
{

struct OutputLine {
    int level;
    std::string text;
};

inline std::vector<OutputLine> &output()
{
    static std::vector<OutputLine> lines;
    return lines;
}

inline void capture_output(int level, const char *format, va_list args)
{
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
    output().push_back({level, text});
}

class Objects : public Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        output().clear();
        cvtermio_set_vprintf_func(capture_output);
        // The administrative directory is registered for the checked calls
        // when the configuration manager first hands it out.
        int err = 0;
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << err;
        ASSERT_EQ(qcl__init(), QCL_VERSION);
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qcl__local_setup(&err)) << err;
    }
    void TearDown() override
    {
        int err = 0;
        qcl__local_teardown(&err);
        qcl__term();
        cvtermio_set_vprintf_func(nullptr);
        Installation::TearDown();
    }

    std::string class_path(const std::string &name) const { return admin + "/config/class/" + name; }

  public:

    // The contents of a file of the administrative directory ("<missing>"
    // when it cannot be opened).
    static std::string read_admin(const std::string &path)
    {
        FILE *f = cs__fopen(path.c_str(), "r");
        if (f == nullptr) return "<missing>";
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        return text;
    }

    static void write_admin(const std::string &path, const std::string &text)
    {
        char dir[CS_PATH_MAX];
        std::string d = path.substr(0, path.rfind('/'));
        ASSERT_EQ(cs__map(dir, d.c_str()), 0);
        ASSERT_EQ(std::system(("mkdir -p '" + std::string(dir) + "'").c_str()), 0);
        FILE *f = cs__fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    static bool admin_exists(const std::string &path)
    {
        struct stat st;
        return cs__lstat(path.c_str(), &st) == 0;
    }

    // Creates an object of type through the local store from a shell named
    // name (may be empty) that fill prepares; returns the cached object. The
    // store's error goes to *err_out when given, else it must be 0.
    template <typename Record>
    static Record *create_object(int type, const std::string &name,
                                 const std::function<void(Record *)> &fill, int *err_out)
    {
        qob_object *request = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name.c_str(), &request, &err));
        if (fill) fill(reinterpret_cast<Record *>(request));
        qob_object *made = nullptr;
        qob__local_create(request, &made, &err);
        qob__free(request);
        if (err_out != nullptr)
            *err_out = err;
        else
            EXPECT_EQ(err, 0) << name;
        return reinterpret_cast<Record *>(made);
    }

    // Creates a class (name may be empty) with a rights mask; returns the
    // cached object.
    static qob_object *create_class(const std::string &name, uint32_t rights = 0,
                                    const uu_uuid *uuid = nullptr, int *err_out = nullptr)
    {
        return create_object<qob_object>(
            QOB_TYPE_CLASS, name,
            [&](qob_object *request) {
                reinterpret_cast<qcl_class *>(request)->rights = rights;
                if (uuid != nullptr) request->uuid = *uuid;
            },
            err_out);
    }

    // The lines of a text, without their line ends (a last line without
    // one is left out, as files always end theirs).
    static std::vector<std::string> lines_of(const std::string &text)
    {
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }
    // The lines of a file that begin with prefix (an SMTP sink's record).
    static std::vector<std::string> lines_starting(const std::string &path, const std::string &prefix)
    {
        std::vector<std::string> v;
        for (const std::string &line : lines_of(kd_test::read_file(path)))
            if (line.rfind(prefix, 0) == 0) v.push_back(line);
        return v;
    }

  protected:
    // Starts sink as helper, an SMTP sink that records in dir, and points
    // the operations class's mail settings at it, the lines of more after
    // the server and port (check HasFatalFailure).
    void mail_to_sink(HelperProcess &sink, const std::string &helper, const ScratchDir &dir,
                      const std::string &more = "")
    {
        ASSERT_TRUE(sink.start(helper, {dir.path()}));
        ASSERT_TRUE(sink.wait_ready());
        write_file(class_file("operations"), "mail server:                127.0.0.1\n"
                                             "mail port:                  " +
                                                 read_file(dir / "port") + "\n" + more);
    }

    static std::string uuid_text(const uu_uuid &u)
    {
        char buf[UU_STRING_SIZE];
        uu__to_string(&u, buf);
        return buf;
    }

    static std::vector<std::string> cached_names(int type)
    {
        std::vector<std::string> names;
        for (qob_object *o = qob__local_find_first(type); o != nullptr; o = o->next)
            names.push_back(o->name != nullptr ? o->name : "");
        return names;
    }
};

} // namespace kd_test

#endif
