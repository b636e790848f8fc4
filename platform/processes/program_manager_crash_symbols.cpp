// Modules, sections and symbols for the crash state dump. The dynamic
// loader's own look-ups (dladdr) take its lock, which a thread faulting inside
// dlopen holds; the mappings in /proc/self/maps and the modules' files give
// the same answers without it, and the file's full symbol table also names
// the functions the loader does not export.
#include "platform/processes/internal/program_manager_crash_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd::pr
{
namespace
{

// One line of /proc/self/maps.
struct Region {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool writable = false;
    uintptr_t offset = 0;
    const char *path = ""; // empty for anonymous and [pseudo] mappings
};

const char *parse_hex(const char *p, uintptr_t *value)
{
    uintptr_t v = 0;
    for (;; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else
            break;
        v = v * 16 + static_cast<uintptr_t>(d);
    }
    *value = v;
    return p;
}

const char *skip_field(const char *p)
{
    while (*p && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
    return p;
}

// "start-end perms offset dev inode   path"
bool parse_region(const char *line, Region *r)
{
    const char *p = parse_hex(line, &r->start);
    if (*p != '-') return false;
    p = parse_hex(p + 1, &r->end);
    if (*p != ' ') return false;
    ++p;
    r->writable = p[0] != '\0' && p[1] == 'w';
    p = skip_field(p);
    p = parse_hex(p, &r->offset);
    p = skip_field(p); // offset's blank
    p = skip_field(p); // device
    p = skip_field(p); // inode
    r->path = *p == '/' ? p : "";
    return true;
}

// Calls visit(region) for each mapping in address order until it returns
// true. False when the list cannot be read or the visit never stopped it.
template <typename Visit> bool for_each_region(Visit &&visit)
{
    int fd;
    do {
        fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char buf[4096];
    char line[PATH_MAX + 128];
    size_t used = 0;
    bool stopped = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !stopped; ++i) {
            if (buf[i] != '\n') {
                if (used < sizeof(line) - 1) line[used++] = buf[i];
                continue;
            }
            line[used] = '\0';
            used = 0;
            Region r;
            if (parse_region(line, &r) && visit(r)) stopped = true;
        }
        if (stopped) break;
    }
    close(fd);
    return stopped;
}

// The module file that holds addr and the address its first mapping starts
// at (the mapping of file offset 0 holds the file's header).
struct Module {
    char path[PATH_MAX];
    uintptr_t base;
};

bool module_of(uintptr_t addr, Module *m)
{
    char first_path[PATH_MAX] = "";
    uintptr_t first_start = 0;
    return for_each_region([&](const Region &r) {
               if (r.offset == 0 && r.path[0] != '\0') {
                   snprintf(first_path, sizeof(first_path), "%s", r.path);
                   first_start = r.start;
               }
               if (addr < r.start || addr >= r.end) return false;
               if (r.path[0] == '\0' || strcmp(r.path, first_path) != 0) {
                   m->path[0] = '\0';
                   return true;
               }
               snprintf(m->path, sizeof(m->path), "%s", r.path);
               m->base = first_start;
               return true;
           }) &&
           m->path[0] != '\0';
}

struct Mapping {
    const unsigned char *data = nullptr;
    size_t size = 0;
    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping()
    {
        if (data) munmap(const_cast<unsigned char *>(data), size);
    }
    bool has(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
    // Maps an ELF64 file whose section and program header tables lie inside
    // it.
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
        const Elf64_Ehdr *eh = header();
        return memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
               has(eh->e_shoff, static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf64_Shdr)) &&
               has(eh->e_phoff, static_cast<uint64_t>(eh->e_phnum) * sizeof(Elf64_Phdr));
    }
    const Elf64_Ehdr *header() const { return reinterpret_cast<const Elf64_Ehdr *>(data); }
    const Elf64_Shdr *sections() const
    {
        return reinterpret_cast<const Elf64_Shdr *>(data + header()->e_shoff);
    }
    // Load bias: the module's base less the address its first segment asks
    // for, so that an address less the bias is in the file's own numbering.
    uintptr_t bias(uintptr_t base) const
    {
        const Elf64_Ehdr *eh = header();
        auto *ph = reinterpret_cast<const Elf64_Phdr *>(data + eh->e_phoff);
        for (int i = 0; i < eh->e_phnum; ++i) {
            if (ph[i].p_type != PT_LOAD) continue;
            uint64_t align = ph[i].p_align ? ph[i].p_align : 1;
            return base - (ph[i].p_vaddr & ~(align - 1));
        }
        return base;
    }
};

// Opens the module that holds addr; *rel is addr in the file's numbering.
bool open_module(uintptr_t addr, Mapping *m, uint64_t *rel, char *path, size_t path_size)
{
    Module mod;
    if (!module_of(addr, &mod) || !m->open_file(mod.path)) return false;
    *rel = addr - m->bias(mod.base);
    if (path) snprintf(path, path_size, "%s", mod.path);
    return true;
}

// Looks rel up in the file's symbol tables of one type.
bool lookup_symbols(const Mapping &m, uint32_t type, uint64_t rel, const char **name,
                    uint64_t *value)
{
    const Elf64_Ehdr *eh = m.header();
    const Elf64_Shdr *sh = m.sections();
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != type || sh[i].sh_link >= eh->e_shnum) continue;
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
            return true;
        }
    }
    return false;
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

bool logical_address(uintptr_t addr, LogicalAddress *out)
{
    Mapping m;
    uint64_t rel = 0;
    if (!open_module(addr, &m, &rel, out->path, sizeof(out->path))) return false;
    const Elf64_Ehdr *eh = m.header();
    const Elf64_Shdr *sh = m.sections();
    // Section 0 is the null section; the others count from 1. Both ends of a
    // section's range hold, so an address just past one section belongs to it.
    for (int i = 1; i < eh->e_shnum; ++i) {
        if (!(sh[i].sh_flags & SHF_ALLOC)) continue;
        if (rel < sh[i].sh_addr || rel > sh[i].sh_addr + sh[i].sh_size) continue;
        out->section = static_cast<unsigned>(i);
        out->offset = static_cast<uintptr_t>(rel - sh[i].sh_addr);
        return true;
    }
    return false;
}

bool symbol_for(uintptr_t addr, char *name, size_t size, uintptr_t *start, bool demangle)
{
    Mapping m;
    uint64_t rel = 0;
    if (!open_module(addr, &m, &rel, nullptr, 0)) return false;
    const char *raw = nullptr;
    uint64_t value = 0;
    // The full table when the file still has it, else the exported one.
    if (!lookup_symbols(m, SHT_SYMTAB, rel, &raw, &value) &&
        !lookup_symbols(m, SHT_DYNSYM, rel, &raw, &value))
        return false;
    put_name(raw, name, size, demangle);
    *start = static_cast<uintptr_t>(value + (addr - rel));
    return true;
}

bool writable(uintptr_t addr, size_t n)
{
    bool ok = false;
    for_each_region([&](const Region &r) {
        if (addr < r.start || addr >= r.end) return false;
        ok = r.writable && n <= r.end - addr;
        return true;
    });
    return ok;
}

bool modules_known()
{
    return for_each_region([](const Region &) { return true; });
}

} // namespace kd::pr
