# Run by the build, every time: writes the digest of the kernel's BTF into STAMP only when it
# differs from the one there, so that vmlinux.h (and every BPF object) is made again exactly
# when the running kernel's BTF has changed.
#   cmake -DBTF=<kernel BTF file> -DSTAMP=<digest file> -P KernelBtfStamp.cmake
file(SHA256 ${BTF} digest)
set(previous "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} previous)
endif()
if(NOT previous STREQUAL digest)
  file(WRITE ${STAMP} ${digest})
endif()
