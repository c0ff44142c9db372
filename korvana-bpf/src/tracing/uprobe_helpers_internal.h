/* Internal to the uprobe helpers and their tests. */
#ifndef KORVANA_UPROBE_HELPERS_INTERNAL_H
#define KORVANA_UPROBE_HELPERS_INTERNAL_H

#include "tracing/uprobe_helpers.h"

#include <stdbool.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first path in a maps-format stream whose file name is "lib" + lib + '-' or '.'; 0 when
 * found (the path in the buffer), -1 otherwise. Prints nothing. */
int find_lib_path_in_maps(FILE *maps, const char *lib, char *path, size_t path_sz);
/* The program search of resolve_binary_path over the given search path text. */
bool find_program_in_path(const char *name, const char *search_path, char *path, size_t path_sz);
/* The next section after scn (the first when scn is NULL) that holds a symbol table (SHT_SYMTAB
 * or SHT_DYNSYM), its header in *shdr; sections whose header cannot be read are passed over. */
Elf_Scn *next_symbol_table(Elf *e, Elf_Scn *scn, GElf_Shdr *shdr);

#ifdef __cplusplus
}
#endif

#endif
