# Windows specifics of the Morvalen module target (included from src/ for WIN32):
# the PiPL resource, the module definition that names the one export, and a
# runtime linked in statically, so the module needs only DLLs every Windows has.
enable_language(RC)

target_sources(Morvalen PRIVATE
  ${PROJECT_SOURCE_DIR}/resources/Morvalen.rc
  ${PROJECT_SOURCE_DIR}/resources/Morvalen.def)
# windres runs the C preprocessor; the resource reads version and flags from here.
set_source_files_properties(${PROJECT_SOURCE_DIR}/resources/Morvalen.rc PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/plugin
  OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/src/plugin/version.h)

target_link_options(Morvalen PRIVATE
  -static -static-libgcc -static-libstdc++
  # Only the module definition decides what is exported.
  -Wl,--exclude-all-symbols
  -Wl,--no-undefined
  # A shipped module needs no symbol table.
  $<$<CONFIG:Release,MinSizeRel>:-s>)
