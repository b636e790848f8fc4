// EDCF trees for restore tests, made by the real reader from the
// container's text.
#ifndef KD_PROGRAMS_KDTAR_NDMP_TESTS_EDCF_TREE_FIXTURE_H
#define KD_PROGRAMS_KDTAR_NDMP_TESTS_EDCF_TREE_FIXTURE_H

#include <cstdio>
#include <string>

#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"

namespace kd_test
{

// One tree's text: its path, sections 1 to sections on volumes VOLn (each
// 0x1000 bytes), data from tape block 5, then extra "vNAME=value" lines.
inline std::string edcf_tree_text(const std::string &path, int sections,
                                  const std::string &variables = "")
{
    std::string text = "i" + path + "\nvQTAR_FIRST_BLOCK=0x5\n";
    if (sections > 0)
        text += "vQTAR_FIRST_SECTION=1\nvQTAR_LAST_SECTION=" + std::to_string(sections) + "\n";
    for (int i = 0; i < sections; i++) {
        const std::string n = std::to_string(i);
        char bytes[32];
        std::snprintf(bytes, sizeof bytes, "0x%X", 0x1000 * (i + 1));
        text += "vQTAR_EOV_BYTES" + n + "=" + bytes + "\nvQTAR_VOLUME_ID" + n + "=VOL" +
                std::to_string(i + 1) + "\n";
    }
    return text + variables;
}

// The trees the reader makes of text; freed with the object.
struct EdcfTrees {
    qtarndmp_edcf_tree *trees = nullptr;
    explicit EdcfTrees(const std::string &text)
    {
        if (FILE *f = std::tmpfile()) {
            std::fputs(text.c_str(), f);
            qtarndmp__read_edcf(f, &trees);
            std::fclose(f);
        }
    }
    ~EdcfTrees() { qtarndmp__free_edcf(&trees); }
    EdcfTrees(const EdcfTrees &) = delete;
    EdcfTrees &operator=(const EdcfTrees &) = delete;
    const qtarndmp_edcf_tree &operator*() const { return *trees; }
};

} // namespace kd_test

#endif
