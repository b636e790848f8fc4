// The objects the option parsers look up, kept in this process as the
// administrative server of a scratch installation keeps them (no daemon):
// the classes and users of the objects fixture, host h1, tape drive0,
// library lib with cap1, a CAP cap2 of no library, location inlib tied to
// lib, location vault, media family fam. Error lines of the tool are
// collected in errors.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_PARSE_FIXTURE_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_PARSE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"
#include "programs/kdtool/shell/kdtool_common.h"

namespace kd_test
{

class KdtoolParse : public ServicedObjects
{
  protected:
    void SetUp() override
    {
        ServicedObjects::SetUp();
        if (HasFatalFailure()) return;
        tio__init();
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_EQ(qmf__init(), QMF_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err) && qlo__local_setup(&err) && qmf__local_setup(&err))
            << std::hex << err;
        local = true;
        current() = this;
        tio__set_callback(&kKeep);
        h1 = make(QOB_TYPE_HOST, "h1",
                  [](qob_object *o) { reinterpret_cast<qho_host *>(o)->access_mode = 1; });
        lib = make(QOB_TYPE_DEVICE, "lib", [](qob_object *o) {
            reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_LIBRARY;
        });
        cap1 = make(QOB_TYPE_DEVICE, "cap1", [&](qob_object *o) {
            auto *d = reinterpret_cast<qde_device *>(o);
            d->flags = QDE_KIND_CAP;
            d->library = lib->uuid;
        });
        cap2 = make(QOB_TYPE_DEVICE, "cap2",
                    [](qob_object *o) { reinterpret_cast<qde_device *>(o)->flags = QDE_KIND_CAP; });
        inlib = make(QOB_TYPE_LOCATION, "inlib", [&](qob_object *o) {
            reinterpret_cast<qlo_location *>(o)->device = lib->uuid;
        });
        vault = make(QOB_TYPE_LOCATION, "vault", [](qob_object *) {});
        family = make(QOB_TYPE_FAMILY, "fam", [](qob_object *) {});
    }
    void TearDown() override
    {
        int err = 0;
        tio__set_callback(nullptr);
        current() = nullptr;
        if (local) {
            qmf__local_teardown(&err);
            qlo__local_teardown(&err);
            qho__local_teardown(&err);
        }
        qmf__term();
        qlo__term();
        qho__term();
        tio__term();
        ServicedObjects::TearDown();
    }

    static KdtoolParse *&current()
    {
        static KdtoolParse *fixture = nullptr;
        return fixture;
    }
    static int keep_write(int level, const char *, const char *text)
    {
        if (level == CVT_LEVEL_ERROR && current()) current()->errors += text;
        return static_cast<int>(std::strlen(text));
    }
    static int no_read(int, char *buf, int)
    {
        buf[0] = '\0';
        return 0;
    }
    static constexpr tio__callbacks kKeep = {keep_write, no_read};

    bool local = false;
    std::string errors;
    qob_object *h1 = nullptr, *lib = nullptr, *cap1 = nullptr, *cap2 = nullptr, *inlib = nullptr,
               *vault = nullptr, *family = nullptr;
};

} // namespace kd_test

#endif
