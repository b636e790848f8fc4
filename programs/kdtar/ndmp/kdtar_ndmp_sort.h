// External sorts of the fixed-size records of the file history's temporary
// files: runs sorted in memory, merged from run files at most 20 at a time.
#ifndef KD_PROGRAMS_KDTAR_NDMP_SORT_H
#define KD_PROGRAMS_KDTAR_NDMP_SORT_H

#include <cstdio>
#include <string>
#include <vector>

namespace kd::qtarndmp
{

using RecordLess = bool (*)(const unsigned char *a, const unsigned char *b);

struct SortSpec {
    size_t record;          // bytes per record
    size_t run_bytes;       // memory for one run
    RecordLess less;
    const char *what;       // "NODE" or "bulkt", for messages
    size_t fatal_records;   // an allocation failure is fatal with more records than this
    size_t fatal_run;       // and runs shorter than this
};

// Sorts the records of in, read from its start. When they fit one run they
// come back in *sorted and in is untouched; otherwise in is emptied and
// *final_run names the file holding them all, sorted. Run files are named
// "<name>.<n>". Returns 0, or the exit status after its message.
int sort_records(FILE *in, const std::string &name, const SortSpec &spec, std::vector<unsigned char> *sorted,
                 std::string *final_run);

// fwrite that ends in the session's message and status 9 when short.
int write_checked(FILE *f, const void *data, size_t size, size_t count, const std::string &name);

} // namespace kd::qtarndmp

#endif
