# varkelo_test(NAME SOURCES src... LIBS lib... [LABELS l...] [RESOURCE_LOCK r] [TIMEOUT s]
#              [FIXTURES f...] [ENVIRONMENT VAR=value...]
#              [ONLY_ON Linux|Windows BECAUSE "one-line reason"]
#              [CASES_ONLY_ON Linux|Windows Suite.Case...])
# One GoogleTest executable; each test case runs as its own CTest test. In the Windows build the
# cases run under Wine (the emulator of tools/cmake/mingw-w64.cmake), discovery included, and each
# needs the wine fixture. A program that cannot run on this platform becomes one skipped test that
# prints its reason and carries the label linux-only or windows-only. Cases named by CASES_ONLY_ON
# carry that label on both platforms; on the other one they skip themselves with GTEST_SKIP() and
# their reason.
include(GoogleTest)
if(WIN32)
  # GoogleTest for mingw from Debian's source, built without our warning flags.
  get_directory_property(_varkelo_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_varkelo_options}")
  set(VARKELO_TEST_MAIN varkelo_testmain)
else()
  find_package(GTest REQUIRED)
  set(VARKELO_TEST_MAIN GTest::gtest_main)
endif()

set(VARKELO_PLATFORM Linux)
if(WIN32)
  set(VARKELO_PLATFORM Windows)
endif()

function(varkelo_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;TIMEOUT;ONLY_ON;BECAUSE"
                        "SOURCES;LIBS;LABELS;FIXTURES;ENVIRONMENT;CASES_ONLY_ON" ${ARGN})
  if(T_ONLY_ON)
    if(NOT T_BECAUSE)
      message(FATAL_ERROR "varkelo_test(${name}): ONLY_ON needs BECAUSE with the reason")
    endif()
    string(TOLOWER "${T_ONLY_ON}-only" only_label)
    list(APPEND T_LABELS ${only_label})
    if(NOT T_ONLY_ON STREQUAL VARKELO_PLATFORM)
      varkelo_skipped_test(${name} "${only_label}" "${T_BECAUSE}")
      return()
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest ${VARKELO_TEST_MAIN} GTest::gmock)
  set(props)
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  else()
    list(APPEND props TIMEOUT 300)
  endif()
  set(fixtures ${T_FIXTURES})
  if(WIN32)
    list(APPEND fixtures wine)
  endif()
  # Under Wine the first start may still be making the prefix.
  set(discover ${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  set(lists ${name}_TESTS)
  if(T_CASES_ONLY_ON)
    list(POP_FRONT T_CASES_ONLY_ON platform)
    string(TOLOWER "${platform}-only" only_label)
    string(JOIN ":" cases ${T_CASES_ONLY_ON})
    set(labels ${T_LABELS})
    if(labels)
      set(labels LABELS "${labels}")
    endif()
    gtest_discover_tests(${discover} TEST_FILTER "-${cases}" TEST_LIST ${name}_TESTS PROPERTIES ${props} ${labels})
    gtest_discover_tests(${discover} TEST_FILTER "${cases}" TEST_LIST ${name}_ONLY_TESTS PROPERTIES ${props}
                         LABELS "${T_LABELS};${only_label}")
    list(APPEND lists ${name}_ONLY_TESTS)
  else()
    if(T_LABELS)
      list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${discover} PROPERTIES ${props})
  endif()
  # Properties whose values are lists do not survive discovery's PROPERTIES: a script that CTest
  # runs after the discovered tests are known sets them.
  if(fixtures OR T_ENVIRONMENT)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    set(text "")
    foreach(list IN LISTS lists)
      string(APPEND text "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES")
      if(fixtures)
        string(APPEND text " FIXTURES_REQUIRED [==[${fixtures}]==]")
      endif()
      if(T_ENVIRONMENT)
        string(APPEND text " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
      endif()
      string(APPEND text ")\nendif()\n")
    endforeach()
    file(WRITE ${script} "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# A test that only says why it does not run here; CTest reports it as skipped.
function(varkelo_skipped_test name label reason)
  add_test(NAME ${name} COMMAND sh -c "echo \"$1\"; exit 77" sh "${name}: ${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${label}")
endfunction()

# The Windows tests' fixture: the build's Wine prefix and one server for all of them, started with
# no pipe of CTest's, stopped at the end. The prefix itself is made at build time.
function(varkelo_wine_fixture)
  if(NOT WIN32)
    return()
  endif()
  set(server ${CMAKE_SOURCE_DIR}/tools/wine/server.sh)
  add_custom_command(OUTPUT ${VARKELO_WINE_PREFIX}/.varkelo-ready
    COMMAND ${server} prefix ${VARKELO_WINE_PREFIX}
    COMMENT "Making the Wine prefix for the tests")
  add_custom_target(varkelo-wine-prefix ALL DEPENDS ${VARKELO_WINE_PREFIX}/.varkelo-ready)
  add_test(NAME wine.server.start COMMAND ${server} start ${VARKELO_WINE_PREFIX})
  add_test(NAME wine.server.stop COMMAND ${server} stop ${VARKELO_WINE_PREFIX})
  set_tests_properties(wine.server.start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
  set_tests_properties(wine.server.stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)
endfunction()
