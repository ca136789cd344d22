# Windows specifics of the MorvalenPlate module target (included from
# src/plate_effect for WIN32), as windows_module.cmake does for Morvalen.
enable_language(RC)

target_sources(MorvalenPlate PRIVATE
  ${PROJECT_SOURCE_DIR}/resources/MorvalenPlate.rc
  ${PROJECT_SOURCE_DIR}/resources/MorvalenPlate.def)
set_source_files_properties(${PROJECT_SOURCE_DIR}/resources/MorvalenPlate.rc PROPERTIES
  INCLUDE_DIRECTORIES ${PROJECT_SOURCE_DIR}/src/plate_effect
  OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/src/plate_effect/plate_version.h)

target_link_options(MorvalenPlate PRIVATE
  -static -static-libgcc -static-libstdc++
  -Wl,--exclude-all-symbols
  -Wl,--no-undefined
  $<$<CONFIG:Release,MinSizeRel>:-s>)
