# Checks that the native module exports exactly one defined dynamic symbol,
# EntryPointFunc, as the Windows module does through its module definition.
#   cmake -DNM=<nm> -DMODULE=<Morvalen.so> -P so_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(symbols)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND symbols "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT symbols STREQUAL "EntryPointFunc")
  message(FATAL_ERROR "${MODULE} should export EntryPointFunc alone; it exports:\n${listing}")
endif()
message(STATUS "${MODULE} exports EntryPointFunc alone")
