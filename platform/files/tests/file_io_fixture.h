/* The fixture of the file module's tests: the module initialised on the test's
 * thread and a private scratch directory. */
#ifndef KD_PLATFORM_FILES_TESTS_FILE_IO_FIXTURE_H
#define KD_PLATFORM_FILES_TESTS_FILE_IO_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "platform/files/file_io.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class FileModuleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(fs__init(), FS_VERSION);
        ASSERT_FALSE(dir_.path().empty());
    }
    void TearDown() override { fs__term(); }
    /* Makes the directory rel of the scratch directory. */
    void mk(const std::string &rel) { ASSERT_EQ(mkdir((dir_ / rel).c_str(), 0700), 0) << rel; }
    ScratchDir dir_;
};

} // namespace kd_test

#endif
