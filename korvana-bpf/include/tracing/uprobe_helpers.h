/* Helpers that find a uprobe's target: the executable or library file of a process, a program
 * on PATH, and a function's offset inside an ELF file. */
#ifndef KORVANA_UPROBE_HELPERS_H
#define KORVANA_UPROBE_HELPERS_H

#include <gelf.h>
#include <libelf.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Paths go into the caller's buffer, always NUL-terminated; 0 on success, -1 on failure. */
int get_pid_binary_path(int pid, char *path, size_t path_sz);
/* lib is the part of the file name after "lib": "c" finds libc.so.6 and libc-2.31.so. */
int get_pid_lib_path(int pid, const char *lib, char *path, size_t path_sz);
/* A library mapped by pid when pid is given, else a program found by name (or path) on PATH;
 * an empty name with a pid gives the process's executable. */
int resolve_binary_path(const char *binary, int pid, char *path, size_t path_sz);

/* Regular files only; the descriptor is stored in *fd_close on success. */
Elf *open_elf(const char *path, int *fd_close);
Elf *open_elf_by_fd(int fd);
void close_elf(Elf *e, int fd_close);

/* The file offset of the function symbol, or -1. */
int64_t get_elf_func_offset(const char *path, const char *func);

#ifdef __cplusplus
}
#endif

#endif
