// Symbols for the crash state dump: the dynamic linker knows only exported
// names, so the module's own symbol table is read from its file as well.
#include "platform/processes/internal/program_manager_crash_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd::pr
{
namespace
{

struct Mapping {
    const unsigned char *data = nullptr;
    size_t size = 0;
    ~Mapping()
    {
        if (data) munmap(const_cast<unsigned char *>(data), size);
    }
    bool open_file(const char *path)
    {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
            close(fd);
            return false;
        }
        void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (p == MAP_FAILED) return false;
        data = static_cast<const unsigned char *>(p);
        size = static_cast<size_t>(st.st_size);
        return true;
    }
    bool has(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
};

// Looks `rel` (an address in the file's own numbering) up in the file's
// full symbol table.
bool lookup_symtab(const Mapping &m, uint64_t rel, const char **name, uint64_t *value)
{
    auto *eh = reinterpret_cast<const Elf64_Ehdr *>(m.data);
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    if (!m.has(eh->e_shoff, static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf64_Shdr))) return false;
    auto *sh = reinterpret_cast<const Elf64_Shdr *>(m.data + eh->e_shoff);
    bool found = false;
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
        const Elf64_Shdr &strs = sh[sh[i].sh_link];
        if (!m.has(sh[i].sh_offset, sh[i].sh_size) || !m.has(strs.sh_offset, strs.sh_size))
            continue;
        auto *syms = reinterpret_cast<const Elf64_Sym *>(m.data + sh[i].sh_offset);
        size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < count; ++k) {
            const Elf64_Sym &s = syms[k];
            if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
            if (rel < s.st_value || rel >= s.st_value + (s.st_size ? s.st_size : 1)) continue;
            if (s.st_name >= strs.sh_size) continue;
            const auto *text = reinterpret_cast<const char *>(m.data + strs.sh_offset + s.st_name);
            /* a name must end inside its string table, not past the mapping */
            if (memchr(text, '\0', strs.sh_size - s.st_name) == nullptr) continue;
            *name = text;
            *value = s.st_value;
            found = true;
            break;
        }
    }
    return found;
}

// Load bias: the module's base less the address its first segment asks for.
uint64_t load_bias(const Mapping &m, uintptr_t base)
{
    auto *eh = reinterpret_cast<const Elf64_Ehdr *>(m.data);
    if (!m.has(eh->e_phoff, static_cast<uint64_t>(eh->e_phnum) * sizeof(Elf64_Phdr))) return base;
    auto *ph = reinterpret_cast<const Elf64_Phdr *>(m.data + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; ++i) {
        if (ph[i].p_type != PT_LOAD) continue;
        uint64_t align = ph[i].p_align ? ph[i].p_align : 1;
        return base - (ph[i].p_vaddr & ~(align - 1));
    }
    return base;
}

void put_name(const char *raw, char *name, size_t size, bool demangle)
{
    if (!demangle) {
        snprintf(name, size, "%s", raw);
        return;
    }
    int status = 0;
    char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    snprintf(name, size, "%s", status == 0 && demangled ? demangled : raw);
    free(demangled);
}

} // namespace

bool symbol_for(uintptr_t addr, char *name, size_t size, uintptr_t *start, bool demangle)
{
    Dl_info info;
    memset(&info, 0, sizeof(info));
    if (!dladdr(reinterpret_cast<void *>(addr), &info) || !info.dli_fbase) return false;
    Mapping m;
    const char *path =
        info.dli_fname && info.dli_fname[0] == '/' ? info.dli_fname : "/proc/self/exe";
    if (m.open_file(path)) {
        uint64_t bias = load_bias(m, reinterpret_cast<uintptr_t>(info.dli_fbase));
        const char *raw = nullptr;
        uint64_t value = 0;
        if (lookup_symtab(m, addr - bias, &raw, &value)) {
            put_name(raw, name, size, demangle);
            *start = static_cast<uintptr_t>(value + bias);
            return true;
        }
    }
    if (info.dli_sname && info.dli_saddr) {
        put_name(info.dli_sname, name, size, demangle);
        *start = reinterpret_cast<uintptr_t>(info.dli_saddr);
        return true;
    }
    return false;
}

} // namespace kd::pr
