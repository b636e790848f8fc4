// Every ixd__ operation is exported from the kdixd program by its plain C
// name, so that command sets and tools built later can find it. The
// program is an executable, which the dynamic loader will not open, so its
// dynamic symbol table (what a look-up by name searches) is read directly.
#include <elf.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{

// The defined function names of the file's dynamic symbol table.
std::set<std::string> exported_functions(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    auto fits = [&](uint64_t off, uint64_t len) {
        return off <= f.size() && len <= f.size() - off;
    };
    if (!fits(0, sizeof(Elf64_Ehdr))) return names;
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(f.data());
    if (eh->e_ident[EI_CLASS] != ELFCLASS64 ||
        !fits(eh->e_shoff, uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)))
        return names;
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(f.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr &strs = sh[sh[i].sh_link];
        if (!fits(sh[i].sh_offset, sh[i].sh_size) || !fits(strs.sh_offset, strs.sh_size)) continue;
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(f.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
            const Elf64_Sym &s = syms[k];
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF ||
                ELF64_ST_BIND(s.st_info) != STB_GLOBAL || s.st_name >= strs.sh_size)
                continue;
            const char *text = f.data() + strs.sh_offset + s.st_name;
            names.emplace(text, strnlen(text, strs.sh_size - s.st_name));
        }
    }
    return names;
}

TEST(KdixdExports, EveryOperationIsExportedByName)
{
    const char *const operations[] = {
        // requests, bulk replies and browse paths
        "ixd__send_bulk", "ixd__drop_dir", "ixd__walk_path", "ixd__cd_path_text",
        "ixd__entry_info_bulk",
        // the file table and its control files
        "ixd__startup_file_table", "ixd__scan_index_dir", "ixd__find_file_entry",
        "ixd__file_usable", "ixd__promote_update", "ixd__delete_file_entry",
        "ixd__updates_disabled", "ixd__make_noupdate", "ixd__show_file_table",
        // the update queue, the updater and disposal
        "ixd__add_update_request", "ixd__scan_raw_files", "ixd__scan_ascii_files",
        "ixd__queue_cleanup_events", "ixd__print_update_list", "ixd__launch_updater",
        "ixd__check_out_updater", "ixd__dispose_index_file", "ixd__set_aside_raw_file",
        // deleted backup image marks
        "ixd__load_deleted_images", "ixd__mark_deleted", "ixd__apply_deletions",
        "ixd__read_amx_deletions", "ixd__write_amx_deletions"};
    const std::set<std::string> exported = exported_functions(KDIXD_PROGRAM);
    ASSERT_FALSE(exported.empty()) << KDIXD_PROGRAM;
    for (const char *name : operations)
        EXPECT_EQ(exported.count(name), 1u) << name << " is not exported by name";
}

} // namespace
