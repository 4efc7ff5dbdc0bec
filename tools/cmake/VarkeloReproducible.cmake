# One time for every stamp the build and its packages carry, so that two builds of one commit
# give the same bytes: the environment's SOURCE_DATE_EPOCH at configure time when set, else the
# time of the commit the tree is at, else a fixed time (a tree without git, such as an unpacked
# source archive). VARKELO_SOURCE_DATE_EPOCH holds it; the linker and strip (the Windows file's
# header), the install and cpack (the archives' times) are all handed it.
set(_varkelo_epoch_fallback 1799020800)  # 2027-01-04 00:00:00 UTC, the first release
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(VARKELO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(_varkelo_epoch_from "SOURCE_DATE_EPOCH from the environment")
else()
  find_package(Git QUIET)
  set(_rc 1)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  endif()
  if(_rc EQUAL 0 AND _epoch MATCHES "^[0-9]+$")
    set(VARKELO_SOURCE_DATE_EPOCH ${_epoch})
    set(_varkelo_epoch_from "the last commit")
    # A new commit or checkout configures again, so the stamps follow the tree.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --path-format=absolute
                            --git-path logs/HEAD
                    OUTPUT_VARIABLE _log OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND EXISTS "${_log}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_log}")
    endif()
  else()
    set(VARKELO_SOURCE_DATE_EPOCH ${_varkelo_epoch_fallback})
    set(_varkelo_epoch_from "no git history: the fixed fallback")
  endif()
endif()
if(NOT VARKELO_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be whole seconds since 1970, not '${VARKELO_SOURCE_DATE_EPOCH}'")
endif()
message(STATUS "Time stamps: ${VARKELO_SOURCE_DATE_EPOCH} (${_varkelo_epoch_from})")

# Tools started by the build with the time in their environment.
set(VARKELO_WITH_EPOCH ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${VARKELO_SOURCE_DATE_EPOCH})
if(WIN32)
  # The PE header's time stamp is the link's time otherwise; ld takes it from the environment.
  foreach(lang C CXX)
    if(NOT CMAKE_${lang}_LINKER_LAUNCHER)
      set(CMAKE_${lang}_LINKER_LAUNCHER ${VARKELO_WITH_EPOCH})
    endif()
  endforeach()
endif()
# `cmake --install --strip` and cpack's own install: strip stamps a PE file again.
install(CODE "
  if(\"\$ENV{SOURCE_DATE_EPOCH}\" STREQUAL \"\")
    set(ENV{SOURCE_DATE_EPOCH} ${VARKELO_SOURCE_DATE_EPOCH})
  endif()")
