# The JavaScriptCore library that the WebAssembly runtime layer runs modules on: its compile flags
# (JAVASCRIPTCORE_*), its file (TOLVA_ENGINE_LIBRARY_FILE) and the name the loader opens
# (TOLVA_ENGINE_SONAME): the library's SONAME, which the runtime package provides (the
# unversioned name belongs to the -dev package).
find_package(PkgConfig REQUIRED)
pkg_check_modules(JAVASCRIPTCORE REQUIRED javascriptcoregtk-4.1)
find_library(TOLVA_ENGINE_LIBRARY_FILE NAMES javascriptcoregtk-4.1
  HINTS ${JAVASCRIPTCORE_LIBRARY_DIRS} REQUIRED)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${TOLVA_ENGINE_LIBRARY_FILE}
  OUTPUT_VARIABLE engine_headers ERROR_QUIET)
if(engine_headers MATCHES "SONAME +([^\n ]+)")
  set(TOLVA_ENGINE_SONAME ${CMAKE_MATCH_1})
else()
  get_filename_component(TOLVA_ENGINE_SONAME ${TOLVA_ENGINE_LIBRARY_FILE} NAME)
endif()
