# Compiling BPF C sources and turning the objects into packages, in this tree and in projects
# outside it (list(APPEND CMAKE_MODULE_PATH <tolva>/cmake) and include(BpfPackage)).
#
#   tolva_bpf_object(<target> SOURCE <file.bpf.c>)
#       builds ${CMAKE_CURRENT_BINARY_DIR}/<target>.bpf.o against a vmlinux.h of the running
#       kernel; the target's BPF_OBJECT property holds the path.
#   tolva_bpf_package(<target> OBJECT <bpf target> [ARGS <make_package flags>...])
#       builds ${CMAKE_CURRENT_BINARY_DIR}/<target>.json with make_package (make_package --help
#       lists the flags), as part of the default build; the target's PACKAGE_FILE property holds
#       the path. Outside this tree make_package is the one that tolva's build made: found in
#       <tolva>/build/tools, or named by TOLVA_MAKE_PACKAGE.

find_program(TOLVA_CLANG NAMES clang clang-14 REQUIRED)
find_program(TOLVA_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(TOLVA_VMLINUX_DIR ${CMAKE_BINARY_DIR}/vmlinux)
# Where korvana-bpf/tests builds the fixture packages that the tests and benchmarks read.
set(KORVANA_FIXTURE_DIR ${CMAKE_BINARY_DIR}/korvana-bpf/tests)
set(TOLVA_VMLINUX_H ${TOLVA_VMLINUX_DIR}/vmlinux.h)
set(TOLVA_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that vmlinux.h is generated from")

set(TOLVA_KERNEL_BTF_STAMP ${TOLVA_VMLINUX_DIR}/kernel-btf.sha256)

# The kernel's BTF file keeps no useful time stamp, so its digest stands for it: checked on
# every build, rewritten only when the BTF changed (a new kernel), which makes vmlinux.h again.
add_custom_target(tolva_kernel_btf_stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVA_VMLINUX_DIR}
  COMMAND ${CMAKE_COMMAND} -DBTF=${TOLVA_KERNEL_BTF} -DSTAMP=${TOLVA_KERNEL_BTF_STAMP}
          -P ${CMAKE_CURRENT_LIST_DIR}/KernelBtfStamp.cmake
  BYPRODUCTS ${TOLVA_KERNEL_BTF_STAMP}
  VERBATIM)
add_custom_command(
  OUTPUT ${TOLVA_VMLINUX_H}
  COMMAND ${TOLVA_BPFTOOL} btf dump file ${TOLVA_KERNEL_BTF} format c > ${TOLVA_VMLINUX_H}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${TOLVA_VMLINUX_H}.tmp ${TOLVA_VMLINUX_H}
  DEPENDS ${TOLVA_KERNEL_BTF_STAMP}
  COMMENT "Generating vmlinux.h from the kernel's BTF"
  VERBATIM)
add_custom_target(tolva_vmlinux_h DEPENDS ${TOLVA_VMLINUX_H})
add_dependencies(tolva_vmlinux_h tolva_kernel_btf_stamp)

function(tolva_bpf_object target)
  cmake_parse_arguments(ARG "" "SOURCE" "" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.bpf.o)
  # Newer kernels embed tagged structs as anonymous members (the kernel itself builds with
  # -fms-extensions), and vmlinux.h dumped from their BTF keeps them that way.
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${TOLVA_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_x86 -Wall -Werror
            -fms-extensions -Wno-microsoft-anon-tag
            -I${TOLVA_VMLINUX_DIR} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source} ${TOLVA_VMLINUX_H}
    # The compiler's own list of the headers it read, which every generator follows.
    DEPFILE ${object}.d
    COMMENT "Compiling BPF object ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${object})
  add_dependencies(${target} tolva_vmlinux_h)
  set_target_properties(${target} PROPERTIES BPF_OBJECT ${object})
endfunction()

set(TOLVA_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

function(tolva_bpf_package target)
  cmake_parse_arguments(ARG "" "OBJECT" "ARGS" ${ARGN})
  get_target_property(object ${ARG_OBJECT} BPF_OBJECT)
  set(package ${CMAKE_CURRENT_BINARY_DIR}/${target}.json)
  if(TARGET make_package)
    set(generator make_package)
  else()
    find_program(TOLVA_MAKE_PACKAGE make_package HINTS ${TOLVA_SOURCE_DIR}/build/tools
                 DOC "make_package of a tolva build")
    if(NOT TOLVA_MAKE_PACKAGE)
      message(FATAL_ERROR "tolva_bpf_package(${target}): make_package not found; build tolva "
                          "first, or give its path with -DTOLVA_MAKE_PACKAGE=<path>")
    endif()
    set(generator ${TOLVA_MAKE_PACKAGE})
  endif()
  add_custom_command(
    OUTPUT ${package}
    COMMAND ${generator} --object ${object} --output ${package} --obj-name ${target} ${ARG_ARGS}
    DEPENDS ${generator} ${object} ${ARG_OBJECT}
    COMMENT "Generating package ${target}.json"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${package})
  set_target_properties(${target} PROPERTIES PACKAGE_FILE ${package})
endfunction()
