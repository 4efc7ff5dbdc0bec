# cmake -DPROBE=exe -DCASE=name -DWANT=pass|failure|crash [-DEMULATOR=a;b] -P framework_check.cmake
# Runs one case of the probe as CTest would and fails unless it ended as it should: a passing
# case exits 0, a failed assertion 1, a crash never 0 (under Wine exactly the low byte of the
# access violation's code, 0xC0000005); none hangs.
execute_process(COMMAND ${EMULATOR} ${PROBE} --gtest_filter=FrameworkProbe.${CASE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 30)
message("${CASE}: exit ${rc}")
if(WANT STREQUAL "pass")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "PASSED")
    message(FATAL_ERROR "a passing case should exit 0, got: ${rc}\n${out}")
  endif()
elseif(WANT STREQUAL "failure")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "a failing case should exit 1, got: ${rc}\n${out}")
  endif()
elseif(WANT STREQUAL "crash")
  # On Linux a signal, or exit 1 where UndefinedBehaviorSanitizer reports the store first.
  if(rc EQUAL 0 OR rc MATCHES "timeout")
    message(FATAL_ERROR "a crashing case should end with a crash, got: ${rc}\n${out}")
  endif()
  if(EMULATOR AND NOT rc EQUAL 5)
    message(FATAL_ERROR "under Wine a crash should exit with 0xC0000005's low byte, got: ${rc}")
  endif()
else()
  message(FATAL_ERROR "WANT must be pass, failure or crash")
endif()
