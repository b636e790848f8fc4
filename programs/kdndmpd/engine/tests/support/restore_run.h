// A recover by the engine in a data service process: a helper process runs
// dsread_and over an image file (the blocks the exchange reads) with the
// items given shaping the request:
//   tree:NAME or tree:NAME=>ALIAS   a selection tree (with its AS)
//   env:NAME=VALUE                  an option of the request
//   key:HEX                         the backup's key record
//   mode:extract|list|index         the entry routine (KD_EXTR added for extract)
//   cwd:DIR                         the service's working directory
//   decline:NAME=SOURCE             after the entry NAME, the data source
//                                   SOURCE (QTAR_SKIP_*) declines its section
// The test backs up with BackupRun and reads back with restore().
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_TESTS_SUPPORT_RESTORE_RUN_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_TESTS_SUPPORT_RESTORE_RUN_H

#include <string>
#include <vector>

#include "programs/kdndmpd/engine/tests/support/backup_run.h"

namespace kd_test
{

// What one recover did.
struct RestoreResult {
    int exit_code = -1;      // the helper's: the engine's status when it left through cvexit
    int exit_value = -2;     // dsread_and's exit value
    int not_found = -1;      // its result
    int blocks_read = -1;    // blocks the exchange read
    std::string output;      // the engine's lines
    std::vector<std::string> index;
    bool said(const std::string &text) const { return output.find(text) != std::string::npos; }
    int count(const std::string &text) const;
};

class RestoreRun : public BackupRun
{
  protected:
    RestoreResult restore(const std::string &image_file, const std::vector<std::string> &items);

    HelperProcess reader;
    const std::string restore_index_path = dir / "restore-index";
};

// One header record of a ustar image (checksum set); the builder of the
// hostile and hand-made archives.
std::string ustar_header(const std::string &name, char type, int64_t size,
                         const std::string &link = "", int mode = 0644);
// Data padded to whole records.
std::string records(const std::string &data);
// The end of an image: two zero records, padded to whole blocks.
std::string finish_image(std::string image);

} // namespace kd_test

#endif
