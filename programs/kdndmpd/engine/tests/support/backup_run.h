// A backup by the engine in a data service process: the test plays the
// session over a real service area, a helper process runs the engine's
// create_archive on a tree with its blocks going to a file and its index
// records to another. Items given to backup() shape the request:
//   env:NAME=VALUE   an option of the request
//   exc:P excany:P excdb:P   an exclusion (any component, database files)
//   att:LINE         an attached line (before/after programs)
//   app:FLAG         the tree's application flag (IS_MSEX, IS_EX2K, IS_ACTDIR,
//                    IS_CERTSRV, IS_CLUSCFG, IS_RSM, IS_SQL)
//   cross:N          the tree's cross flags
//   key:HEX          backup encryption under that key record
//   fault:KIND:PATH  PATH read through a faulty vector: shrink (100 bytes
//                    short), readerr (fails at byte 0), touch (the file's
//                    modification time moves while it is read), vanish
//                    (PATH + "2", met after PATH, is removed as PATH is read),
//                    tofifo, tolink, todir (PATH + "2" is replaced by a FIFO,
//                    a link or a directory as PATH is read)
//   nodac            the helper reads and searches by the files' modes, even as root
//   mount:PATH       a tmpfs mounted at PATH in the helper's own mount
//                    namespace, holding the file "inside"
//   blocks:N         the exchange passes N blocks on, then fails
//   bindat:PATH      the tree bound at PATH (an existing directory) in the
//                    helper's own mount namespace and backed up there
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_TESTS_SUPPORT_BACKUP_RUN_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_TESTS_SUPPORT_BACKUP_RUN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/security/encryption_manager.h"

#include "programs/kdndmpd/services/tests/support/ndmpd_service_area.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

// The "key:" item of a backup or restore run: the key as SET_ENCRYPTKEY
// leaves it in the settings, the encryption state's word first.
inline std::string engine_key_item(const qse_key &key)
{
    const uint32_t state = QSE_STATE_ON;
    std::string bytes(reinterpret_cast<const char *>(&state), sizeof state);
    bytes.append(reinterpret_cast<const char *>(&key), sizeof key);
    std::string out = "key:";
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Records per block of the backups run here.
constexpr int kBackupRecordsPerBlock = 20;

// One entry of an image as an outside reader sees it.
struct ImageEntry {
    std::string name;
    char type = 0;
    int64_t size = 0;
    std::string link;
    size_t data_offset = 0; // of its first data record in the image
};

// The entries of a tar image (NAMEREC paths taken as the next entry's).
std::vector<ImageEntry> parse_image(const std::string &image);

class BackupRun : public ServiceArea
{
  protected:
    // Backs up tree; the helper's exit code (the engine's exit status when
    // it left through cvexit, else 0). Sets status (create_archive's
    // result), counters, statistics, image, index and output.
    int backup(const std::string &tree, const std::vector<std::string> &items = {});

    bool said(const std::string &text) const { return output.find(text) != std::string::npos; }
    // The names of the image's entries, in order.
    std::vector<std::string> names() const;
    const ImageEntry *entry(const std::string &name) const;
    // The index records of one type character, in order.
    std::vector<std::string> index_of(char type) const;

    ScratchDir dir;
    const std::string image_path = dir / "image";
    const std::string index_path = dir / "index";
    int status = -2;
    double seconds = 0;             // create_archive's time, the blocks written included
    bool keep_image_unread = false; // large images stay in their file
    std::vector<unsigned long long> counters;
    std::vector<unsigned long long> statistics; // at their NDMPD_STAT_* places
    std::string image, output;
    std::vector<std::string> index; // one record a line, type character first
    std::vector<ImageEntry> entries;
};

} // namespace kd_test

#endif
