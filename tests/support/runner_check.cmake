# cmake -DEMULATOR=run.sh;--test-program;prefix -P runner_check.cmake
# The Wine runner (tools/wine/run.sh) passes a program's output and exit code on as they are, and
# fails a test program that wrote nothing with a line that says so, whatever its exit code.
function(check name want_rc want_out want_err)
  execute_process(COMMAND ${EMULATOR} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                  TIMEOUT 60)
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\r" "" err "${err}")
  if(NOT rc STREQUAL want_rc OR NOT out MATCHES "${want_out}" OR NOT err MATCHES "${want_err}")
    message(FATAL_ERROR "${name}: got exit ${rc}, output [${out}], errors [${err}]")
  endif()
  message("${name}: exit ${rc}")
endfunction()

set(silent "before the program wrote anything")
check("silent, status 3" 3 "^$" "^wine64 ended with status 3 after [0-9]+ ms ${silent}\n$" cmd /c exit 3)
check("silent, status 0" 1 "^$" "^wine64 ended with status 0 after [0-9]+ ms ${silent}\n$" cmd /c exit 0)
# A last line without its newline gets one; nothing else changes, blank lines included.
check("output without a last newline" 0 "^abc\n$" "^$" cmd /c "echo|set /p=abc")
check("blank lines" 0 "^a\n\nb\n$" "^$" cmd /c "echo a& echo.& echo b")
check("standard error only, and a status" 4 "^$" "^x \n$" cmd /c "echo x 1>&2& exit 4")

# Without --test-program (the end-to-end tests start the updater, which writes nothing, so) a
# program that wrote nothing passes on its status as it is.
set(plain ${EMULATOR})
list(REMOVE_ITEM plain --test-program)
set(EMULATOR ${plain})
check("not a test program, silent" 0 "^$" "^$" cmd /c exit 0)
# A program of the build machine runs as itself.
check("a program of the build machine" 0 "^a b\n$" "^$" /bin/echo a b)
