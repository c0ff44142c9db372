# Building WebAssembly modules at build time, in this tree and in projects outside it
# (list(APPEND CMAKE_MODULE_PATH <tolva>/cmake) and include(WasmModule)).
#
#   tolva_add_wasm_module(<target> SOURCES <file.c>... [REACTOR] [NO_LIBC] [PLAIN_LINK]
#                         [EMBED <file or target>...] [DEFINES <NAME[=VALUE]>...]
#                         [INCLUDES <dir>...] [DEPENDS <target>...])
#       Compiles C for wasm32-wasi against the Debian wasi-libc sysroot and links
#       ${CMAKE_CURRENT_BINARY_DIR}/<target>.wasm. tolva never calls `main` or `_start`: it
#       calls `_initialize` once, if the module exports it, then `bpf_main`. So build a tolva
#       module with REACTOR (-mexec-model=reactor: no `main` needed; `_initialize` runs the C
#       constructors). Without REACTOR the module is a command: it must define a `main`, which is
#       never called, its C constructors never run, and its C destructors run after every call
#       of an export.
#       The module exports wasi-libc's malloc and free (see below), unless PLAIN_LINK links it
#       as plain clang does (for tests of modules built elsewhere). The sources find tolva's
#       module header, which declares the host functions and the exports the host calls:
#           #include <tolva/module.h>
#           int bpf_main(char *arguments, int length) {...}
#       NO_LIBC links without wasi-libc (-nostdlib, for wasm32 without WASI): every function
#       the module calls but does not define becomes an import from "env", where the runtime
#       offers its built-in libc (printf, malloc, strlen, ...; declare them yourself, since no
#       libc headers are at hand). C constructors do not run in such a module.
#       EMBED: each file (or target whose PACKAGE_FILE property names one, as tolva_bpf_package
#       makes) becomes a header "<file name>.h" that the sources include, e.g. for
#       execsnoop.json:
#           #include "execsnoop.json.h"
#           // const unsigned char execsnoop_json[];  the bytes, then one zero byte
#           // const unsigned int execsnoop_json_len; the file's size, without that zero byte
#       so `(const char *)execsnoop_json` is the file's text. The identifier is the file name with
#       every character other than a letter or digit turned into '_'. The module is rebuilt when
#       a source, a header it includes or an embedded file changes.
#       The target's WASM_MODULE_FILE property holds the module's path:
#           $<TARGET_PROPERTY:<target>,WASM_MODULE_FILE>
#
#   tolva_add_wat_module(<target> <file.wat> [FLAGS <wat2wasm flags>...])
#       Assembles text format with wat2wasm into ${CMAKE_CURRENT_BINARY_DIR}/<target>.wasm; same
#       WASM_MODULE_FILE property.
#
# Either target is a custom target: add_dependencies(<test> <target>) builds it first.

find_program(TOLVA_WASM_CLANG NAMES clang clang-14 REQUIRED)
# clang's wasi driver links with wasm-ld (lld): looked for here so that a missing linker fails
# the configuration rather than the first module.
find_program(TOLVA_WASM_LD NAMES wasm-ld wasm-ld-14 REQUIRED)

# Debian's wasi-libc keeps its headers in /usr/include/wasm32-wasi and its libraries in
# /usr/lib/wasm32-wasi, where clang's wasi driver looks under a sysroot of /usr.
set(TOLVA_WASI_SYSROOT /usr CACHE PATH "Sysroot of wasi-libc (include/wasm32-wasi, lib/wasm32-wasi)")
if(NOT EXISTS ${TOLVA_WASI_SYSROOT}/lib/wasm32-wasi/libc.a)
  message(FATAL_ERROR "wasi-libc not found under ${TOLVA_WASI_SYSROOT} (Debian package wasi-libc)")
endif()

set(TOLVA_WASM_CFLAGS --target=wasm32-wasi --sysroot=${TOLVA_WASI_SYSROOT} -O2 -Wall -Wextra)
if(TOLVA_WERROR)
  list(APPEND TOLVA_WASM_CFLAGS -Werror)
endif()
set(TOLVA_NO_LIBC_CFLAGS --target=wasm32 -O2 -Wall -Wextra)
if(TOLVA_WERROR)
  list(APPEND TOLVA_NO_LIBC_CFLAGS -Werror)
endif()
set(TOLVA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake)
get_filename_component(TOLVA_MODULE_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/../plinth/include
  ABSOLUTE)

function(tolva_add_wasm_module target)
  cmake_parse_arguments(ARG "REACTOR;NO_LIBC;PLAIN_LINK" "" "SOURCES;EMBED;DEFINES;INCLUDES;DEPENDS"
    ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tolva_add_wasm_module(${target}): no SOURCES")
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.wasm.d)
  set(module ${CMAKE_CURRENT_BINARY_DIR}/${target}.wasm)
  set(target_flags ${TOLVA_WASM_CFLAGS})
  if(ARG_NO_LIBC)
    set(target_flags ${TOLVA_NO_LIBC_CFLAGS})
  endif()
  set(flags ${target_flags} -I${work} -I${TOLVA_MODULE_INCLUDE_DIR})
  foreach(define IN LISTS ARG_DEFINES)
    list(APPEND flags -D${define})
  endforeach()
  foreach(dir IN LISTS ARG_INCLUDES)
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND flags -I${dir})
  endforeach()
  # wasm_runtime_module_malloc takes the host's buffers from the module's own malloc when the
  # module exports it: this wasi-libc's malloc claims all memory present at its first call, so
  # pages that the runtime added to memory for a heap of its own would be handed out twice.
  set(link_flags -Wl,--export-if-defined=malloc -Wl,--export-if-defined=free)
  if(ARG_PLAIN_LINK)
    set(link_flags)
  endif()
  if(ARG_REACTOR)
    list(APPEND link_flags -mexec-model=reactor)
  endif()
  if(ARG_NO_LIBC)
    set(link_flags -nostdlib -Wl,--no-entry -Wl,--allow-undefined)
  endif()

  set(headers)
  set(target_dependencies ${ARG_DEPENDS})
  foreach(item IN LISTS ARG_EMBED)
    if(TARGET ${item})
      get_target_property(file ${item} PACKAGE_FILE)
      if(NOT file)
        message(FATAL_ERROR "tolva_add_wasm_module(${target}): target ${item} names no PACKAGE_FILE")
      endif()
      list(APPEND target_dependencies ${item})
    else()
      get_filename_component(file ${item} ABSOLUTE)
    endif()
    get_filename_component(name ${file} NAME)
    set(header ${work}/${name}.h)
    add_custom_command(
      OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${header} -P ${TOLVA_EMBED_SCRIPT}
      DEPENDS ${file} ${TOLVA_EMBED_SCRIPT}
      COMMENT "Embedding ${name} for ${target}"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()

  set(objects)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(stem ${source} NAME_WE)
    set(object ${work}/${stem}.o)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${TOLVA_WASM_CLANG} ${flags} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source} ${headers}
      DEPFILE ${object}.d
      COMMENT "Compiling ${stem}.c for WebAssembly module ${target}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  add_custom_command(
    OUTPUT ${module}
    COMMAND ${TOLVA_WASM_CLANG} ${target_flags} ${link_flags} ${objects} -o ${module}
    DEPENDS ${objects}
    COMMENT "Linking WebAssembly module ${target}.wasm"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${module})
  if(target_dependencies)
    add_dependencies(${target} ${target_dependencies})
  endif()
  set_target_properties(${target} PROPERTIES WASM_MODULE_FILE ${module})
endfunction()

function(tolva_add_wat_module target source)
  cmake_parse_arguments(ARG "" "" "FLAGS" ${ARGN})
  # Looked for here: a project that builds its modules from C needs no wabt.
  find_program(TOLVA_WAT2WASM NAMES wat2wasm REQUIRED)
  get_filename_component(source ${source} ABSOLUTE)
  set(module ${CMAKE_CURRENT_BINARY_DIR}/${target}.wasm)
  add_custom_command(
    OUTPUT ${module}
    COMMAND ${TOLVA_WAT2WASM} ${ARG_FLAGS} ${source} -o ${module}
    DEPENDS ${source}
    COMMENT "Assembling WebAssembly module ${target}.wasm"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${module})
  set_target_properties(${target} PROPERTIES WASM_MODULE_FILE ${module})
endfunction()
