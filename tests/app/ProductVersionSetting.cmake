# cmake -DMODULE=tools/cmake/VarkeloVersion.cmake -P ProductVersionSetting.cmake
# Configures each value of VARKELO_PRODUCT_VERSION's check in a cmake of its own, as a configure
# would meet it: accepted, or stopped with its message.
cmake_minimum_required(VERSION 3.25)
if(DEFINED VALUE)
  include(${MODULE})
  varkelo_check_version("${VALUE}" VARKELO_PRODUCT_VERSION)
  return()
endif()
set(accepted "" "0" "2" "2.1" "1.2.3.4" "65535.65535.65535.65535" "10.0.19041.1")
set(refused "1.2.3.4.5" "65536" "99999" "1.02" "00" "1..2" ".1" "1." "-1" "+1" " 1" "1.2a" "0x10" "1,2"
    "123456")
set(failures 0)
foreach(kind accepted refused)
  foreach(value IN LISTS ${kind})
    execute_process(COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(kind STREQUAL "accepted" AND NOT result EQUAL 0)
      message("\"${value}\" was refused: ${err}")
      math(EXPR failures "${failures} + 1")
    elseif(kind STREQUAL "refused" AND (result EQUAL 0 OR NOT err MATCHES "VARKELO_PRODUCT_VERSION must be one to four dotted numbers"))
      message("\"${value}\" was not refused as it should be")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} values judged wrongly")
endif()
