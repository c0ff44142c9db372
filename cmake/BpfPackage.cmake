# Compiling BPF C sources and turning the objects into packages, for tests and examples.
#
#   tolva_bpf_object(<target> SOURCE <file.bpf.c>)
#       builds ${CMAKE_CURRENT_BINARY_DIR}/<target>.bpf.o; the target's BPF_OBJECT property
#       holds the path.
#   tolva_bpf_package(<target> OBJECT <bpf target> [ARGS <generator flags>...])
#       builds ${CMAKE_CURRENT_BINARY_DIR}/<target>.json with tools/make_package; the target's
#       PACKAGE_FILE property holds the path.

find_program(TOLVA_CLANG NAMES clang clang-14 REQUIRED)
find_program(TOLVA_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(TOLVA_VMLINUX_DIR ${CMAKE_BINARY_DIR}/vmlinux)
set(TOLVA_VMLINUX_H ${TOLVA_VMLINUX_DIR}/vmlinux.h)
set(TOLVA_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that vmlinux.h is generated from")

add_custom_command(
  OUTPUT ${TOLVA_VMLINUX_H}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVA_VMLINUX_DIR}
  COMMAND ${TOLVA_BPFTOOL} btf dump file ${TOLVA_KERNEL_BTF} format c > ${TOLVA_VMLINUX_H}.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${TOLVA_VMLINUX_H}.tmp ${TOLVA_VMLINUX_H}
  COMMENT "Generating vmlinux.h from the kernel's BTF"
  VERBATIM)
add_custom_target(tolva_vmlinux_h DEPENDS ${TOLVA_VMLINUX_H})

function(tolva_bpf_object target)
  cmake_parse_arguments(ARG "" "SOURCE" "" ${ARGN})
  get_filename_component(source ${ARG_SOURCE} ABSOLUTE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.bpf.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${TOLVA_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_x86 -Wall -Werror
            -I${TOLVA_VMLINUX_DIR} -c ${source} -o ${object}
    DEPENDS ${source} ${TOLVA_VMLINUX_H}
    IMPLICIT_DEPENDS C ${source}
    COMMENT "Compiling BPF object ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${object})
  add_dependencies(${target} tolva_vmlinux_h)
  set_target_properties(${target} PROPERTIES BPF_OBJECT ${object})
endfunction()

function(tolva_bpf_package target)
  cmake_parse_arguments(ARG "" "OBJECT" "ARGS" ${ARGN})
  get_target_property(object ${ARG_OBJECT} BPF_OBJECT)
  set(package ${CMAKE_CURRENT_BINARY_DIR}/${target}.json)
  add_custom_command(
    OUTPUT ${package}
    COMMAND make_package --object ${object} --output ${package} --obj-name ${target} ${ARG_ARGS}
    DEPENDS make_package ${object} ${ARG_OBJECT}
    COMMENT "Generating package ${target}.json"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${package})
  set_target_properties(${target} PROPERTIES PACKAGE_FILE ${package})
endfunction()
