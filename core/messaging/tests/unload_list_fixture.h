// The service daemon's drive unload list for its tests: the list's file
// (its directory made) and the devices policy's maximum drive idle time,
// 30 minutes unless a test sets another. Base is the fixture of the
// installation the list lives in.
#ifndef KD_CORE_MESSAGING_TESTS_UNLOAD_LIST_FIXTURE_H
#define KD_CORE_MESSAGING_TESTS_UNLOAD_LIST_FIXTURE_H

#include "core/config/configuration.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace kd_test
{

template <typename Base> class WithUnloadList : public Base
{
  protected:
    std::string list_file;

    void SetUp() override
    {
        Base::SetUp();
        char path[1024];
        int err = 0;
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_DRIVES_TO_UNLOAD, nullptr, path, sizeof path,
                                     CVCF_CREATE, &err));
        list_file = path;
        idle("30 minutes");
    }

    // Sets the devices policy's maximum drive idle time.
    void idle(const std::string &value)
    {
        write_file(this->class_file("devices"), "maximum drive idle time: " + value + "\n");
        cvcf__free_some_class_data(CVCF_CLASS_DEVICES);
    }
};

} // namespace kd_test

#endif
