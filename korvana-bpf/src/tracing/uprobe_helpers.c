/*
 * Finds the file a uprobe should attach to and the file offset of a function inside it.
 * resolve_binary_path chooses between a process's own executable, a library in that process's maps
 * and a program on the PATH, and fills the caller's buffer with the path. get_elf_func_offset
 * opens such a path through libelf, looks the function up in the symbol tables and uses the
 * executable segment around its value to get the offset. Nothing is kept between calls, and
 * failure is told by -1, false or NULL.
 */
#define _GNU_SOURCE
#include "tracing/uprobe_helpers.h"
#include "uprobe_helpers_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* readlink adds no terminator and cuts a long target silently, so a result that fills the buffer
   counts as truncated. With path_sz 16, a 15-byte target passes and leaves the last byte for the
   terminator, while a 16-byte one is refused. */
int get_pid_binary_path(int pid, char *path, size_t path_sz) {
    char proc_pid_exe[32];
    snprintf(proc_pid_exe, sizeof(proc_pid_exe), "/proc/%d/exe", pid);
    ssize_t ret = readlink(proc_pid_exe, path, path_sz);
    if (ret < 0) {
        fprintf(stderr, "No such pid %d\n", pid);
        return -1;
    }
    if ((size_t)ret >= path_sz) {
        fprintf(stderr, "readlink truncation");
        return -1;
    }
    path[ret] = '\0';
    return 0;
}

/* lib comes without its "lib" prefix and its suffix. For "c", "/usr/lib/libc.so.6" matches, but
   "/usr/lib/libcrypto.so" does not: the character after the name is 'r', which is neither '-' nor
   '.'. */
static bool lib_name_matches(const char *mapped_path, const char *lib) {
    const char *file = strrchr(mapped_path, '/');
    if (!file || strncmp(file, "/lib", 4) != 0)
        return false;
    size_t lib_len = strlen(lib);
    if (strncmp(file + 4, lib, lib_len) != 0)
        return false;
    char next = file[4 + lib_len];
    return next == '-' || next == '.';
}

int find_lib_path_in_maps(FILE *maps, const char *lib, char *path, size_t path_sz) {
    char line[1024];
    char mapped_path[1024];
    bool line_start = true;

    while (fgets(line, sizeof(line), maps)) {
        size_t len = strlen(line);
        /* A piece without a newline is part of an overlong line or the unterminated end of the
           stream. The feof test below tells them apart, so a last line without a newline still
           counts. */
        bool whole = len > 0 && line[len - 1] == '\n';
        bool starts_line = line_start;
        line_start = whole;
        /* A line longer than the buffer is passed over whole: its pieces would give a cut
         * path, or a path made up from the middle of another. */
        if (!starts_line || (!whole && !feof(maps)))
            continue;
        /* Only the path is stored, so a result of 1 means the line had one; anonymous mappings end
           before it. The width 1023 leaves room for the terminator in mapped_path. */
        if (sscanf(line, "%*x-%*x %*s %*x %*s %*u %1023s", mapped_path) != 1)
            continue;
        if (!lib_name_matches(mapped_path, lib))
            continue;
        size_t path_len = strlen(mapped_path);
        if (path_len >= path_sz)
            continue;
        memcpy(path, mapped_path, path_len + 1);
        return 0;
    }
    return -1;
}

int get_pid_lib_path(int pid, const char *lib, char *path, size_t path_sz) {
    char proc_pid_maps[32];
    snprintf(proc_pid_maps, sizeof(proc_pid_maps), "/proc/%d/maps", pid);
    /* The "e" opens the stream close-on-exec, so a child program does not inherit it. */
    FILE *maps = fopen(proc_pid_maps, "re");
    if (!maps) {
        fprintf(stderr, "No such pid %d\n", pid);
        return -1;
    }
    int ret = find_lib_path_in_maps(maps, lib, path, path_sz);
    fclose(maps);
    if (ret < 0)
        fprintf(stderr, "Cannot find library %s\n", lib);
    return ret;
}

/* The regular-file test is needed because a searchable directory passes access with X_OK too. */
static bool is_executable_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

static bool copy_result(const char *found, char *path, size_t path_sz) {
    size_t len = strlen(found);
    if (len >= path_sz)
        return false;
    memcpy(path, found, len + 1);
    return true;
}

bool find_program_in_path(const char *name, const char *search_path, char *path, size_t path_sz) {
    /* A name with a slash is a path already, as in a shell, and is not looked up in the
       directories. */
    if (strchr(name, '/'))
        return is_executable_file(name) && copy_result(name, path, path_sz);
    /* An unset PATH searches nothing, and empty entries are skipped rather than read as the
     * current directory. */
    if (!search_path)
        return false;
    const char *dir = search_path;
    while (*dir) {
        /* The length runs to the next colon or the end of the text: "/usr/bin::/bin" gives 9, 0
           and 4. A candidate that is too long for either buffer is passed over and the next
           directory is tried. */
        size_t dir_len = strcspn(dir, ":");
        if (dir_len > 0) {
            char candidate[PATH_MAX];
            int len = snprintf(candidate, sizeof(candidate), "%.*s/%s", (int)dir_len, dir, name);
            if (len > 0 && (size_t)len < sizeof(candidate) && is_executable_file(candidate) &&
                copy_result(candidate, path, path_sz))
                return true;
        }
        dir += dir_len;
        if (*dir == ':')
            dir++;
    }
    return false;
}

/* A pid of 0 stands for no pid. With a pid, binary names a library mapped by that process; without
   one, it names a program. */
int resolve_binary_path(const char *binary, int pid, char *path, size_t path_sz) {
    if (!binary || !*binary) {
        if (!pid) {
            fprintf(stderr, "Uprobes need a pid or a binary\n");
            return -1;
        }
        return get_pid_binary_path(pid, path, path_sz);
    }
    if (pid)
        return get_pid_lib_path(pid, binary, path, path_sz);
    if (find_program_in_path(binary, getenv("PATH"), path, path_sz))
        return 0;
    fprintf(stderr, "Can't find %s (Need a PID if this is a library)\n", binary);
    return -1;
}

/* Takes charge of fd on failure: both error paths close it, so callers must not close it again. On
   success it stays open and the caller closes it after use. */
static Elf *begin_elf(int fd) {
    Elf *e = elf_begin(fd, ELF_C_READ, NULL);
    if (!e) {
        fprintf(stderr, "elf_begin failed: %s\n", elf_errmsg(-1));
        close(fd);
        return NULL;
    }
    if (elf_kind(e) != ELF_K_ELF) {
        fprintf(stderr, "elf kind %d is not ELF_K_ELF\n", (int)elf_kind(e));
        elf_end(e);
        close(fd);
        return NULL;
    }
    return e;
}

Elf *open_elf(const char *path, int *fd_close) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        fprintf(stderr, "elf init failed\n");
        return NULL;
    }
    /* Paths may come from another process's maps: only regular files are opened, and without
     * waiting on a FIFO or a device. */
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Could not open %s\n", path);
        return NULL;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Could not open %s\n", path);
        return NULL;
    }
    /* The path may name another file by now than it did at stat, so the descriptor actually opened
       is checked as well. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Could not open %s\n", path);
        close(fd);
        return NULL;
    }
    Elf *e = begin_elf(fd);
    if (!e)
        return NULL;
    *fd_close = fd;
    return e;
}

Elf *open_elf_by_fd(int fd) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        fprintf(stderr, "elf init failed\n");
        return NULL;
    }
    return begin_elf(fd);
}

/* The handle goes first, since libelf may still use the descriptor until elf_end. A negative
   fd_close means there is no descriptor to close. */
void close_elf(Elf *e, int fd_close) {
    elf_end(e);
    if (fd_close >= 0)
        close(fd_close);
}

Elf_Scn *next_symbol_table(Elf *e, Elf_Scn *scn, GElf_Shdr *shdr) {
    while ((scn = elf_nextscn(e, scn))) {
        if (gelf_getshdr(scn, shdr) && (shdr->sh_type == SHT_SYMTAB || shdr->sh_type == SHT_DYNSYM))
            return scn;
    }
    return NULL;
}

static bool find_func_value(Elf *e, const char *func, uint64_t *value) {
    Elf_Scn *scn = NULL;
    GElf_Shdr shdr;
    while ((scn = next_symbol_table(e, scn, &shdr))) {
        Elf_Data *data = NULL;
        while ((data = elf_getdata(scn, data))) {
            GElf_Sym sym;
            /* gelf_getsym returns NULL past the last symbol, which ends the loop. Names are looked
               up in the string table that the section's sh_link points at. */
            for (int i = 0; gelf_getsym(data, i, &sym); i++) {
                const char *name = elf_strptr(e, shdr.sh_link, sym.st_name);
                if (!name)
                    continue;
                if (GELF_ST_TYPE(sym.st_info) == STT_FUNC && strcmp(name, func) == 0) {
                    *value = sym.st_value;
                    return true;
                }
            }
        }
    }
    return false;
}

/* Only loadable executable segments are considered. For p_vaddr 0x1000, p_offset 0x400 and value
   0x1234, the offset is 0x234 + 0x400 = 0x634. */
static bool value_to_file_offset(Elf *e, uint64_t value, uint64_t *offset) {
    size_t phnum;
    if (elf_getphdrnum(e, &phnum) != 0 || phnum == 0)
        return false;
    for (size_t i = 0; i < phnum; i++) {
        GElf_Phdr phdr;
        if (!gelf_getphdr(e, (int)i, &phdr))
            continue;
        if (phdr.p_type != PT_LOAD || !(phdr.p_flags & PF_X))
            continue;
        /* Written as a difference so that a corrupt p_memsz cannot wrap the bound. */
        if (phdr.p_vaddr <= value && value - phdr.p_vaddr < phdr.p_memsz) {
            *offset = value - phdr.p_vaddr + phdr.p_offset;
            return true;
        }
    }
    return false;
}

int64_t get_elf_func_offset(const char *path, const char *func) {
    int fd = -1;
    Elf *e = open_elf(path, &fd);
    if (!e)
        return -1;

    /* Set before the first jump to out, so each failure after the open returns -1 and still
       releases the handle and descriptor. */
    int64_t ret = -1;
    GElf_Ehdr ehdr;
    size_t shstrndx;
    uint64_t value;
    uint64_t offset;
    if (!gelf_getehdr(e, &ehdr) || elf_getshdrstrndx(e, &shstrndx) != 0 ||
        !find_func_value(e, func, &value))
        goto out;

    /* Only executables and shared objects have their value mapped through segments; for other ELF
       types the symbol's value is returned as it is. */
    offset = value;
    if ((ehdr.e_type == ET_EXEC || ehdr.e_type == ET_DYN) &&
        !value_to_file_offset(e, value, &offset))
        goto out;
    /* A corrupt file must not yield a negative offset that reads as something else. */
    if (offset <= (uint64_t)INT64_MAX)
        ret = (int64_t)offset;
out:
    close_elf(e, fd);
    return ret;
}
