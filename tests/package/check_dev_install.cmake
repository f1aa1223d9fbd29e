# Runs a copy of ./dev (DEV) in SCRATCH as on a machine where every Debian package is missing:
# dpkg-query, apt-get and sudo are stand-ins on PATH, apt-get printing progress as the real one
# does. `./dev deps` must say what it installs in one line, keep apt's output in
# build/dev-apt.log, and pass DEBIAN_FRONTEND=noninteractive to apt-get; when apt-get fails it
# must fail too and show apt's output.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/clone" "${SCRATCH}/bin")
file(COPY "${DEV}" DESTINATION "${SCRATCH}/clone")

function(stand_in name text)
  file(WRITE "${SCRATCH}/bin/${name}" "#!/bin/sh\n${text}")
  file(CHMOD "${SCRATCH}/bin/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
stand_in(dpkg-query "exit 1\n")  # nothing is installed
stand_in(sudo "exec \"$@\"\n")
# Every Python package is there: this run is about apt.
stand_in(python "exit 0\n")
stand_in(apt-get [[
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-unset}" >> "$APT_CALLS"
echo "Reading package lists..."
echo "Selecting previously unselected package cmake." >&2
echo "Setting up cmake (3.25.1-1) ..."
exit ${APT_STATUS:-0}
]])

function(run_dev status_var out_var)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PATH=${SCRATCH}/bin:$ENV{PATH}"
                          "KESTO_IO_PYTHON=${SCRATCH}/bin/python" "APT_CALLS=${SCRATCH}/apt_calls" ${ARGN}
                          bash "${SCRATCH}/clone/dev" deps
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${status_var} "${status}" PARENT_SCOPE)
  set(${out_var} "${out}${err}" PARENT_SCOPE)
endfunction()

run_dev(status shown)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "./dev deps failed (${status}):\n${shown}")
endif()
if(NOT shown MATCHES "^dev: installing cmake ninja-build [^\n]* \\(apt's output in build/dev-apt\\.log\\)\n$")
  message(FATAL_ERROR "./dev deps printed more or other than one line:\n${shown}")
endif()
file(READ "${SCRATCH}/clone/build/dev-apt.log" log)
if(NOT log MATCHES "Selecting previously unselected package cmake" OR NOT log MATCHES "Setting up cmake")
  message(FATAL_ERROR "build/dev-apt.log does not hold apt's output:\n${log}")
endif()
file(READ "${SCRATCH}/apt_calls" calls)
if(NOT calls MATCHES "apt-get update [^\n]*\napt-get install -y [^\n]*cmake [^\n]*DEBIAN_FRONTEND=noninteractive\n")
  message(FATAL_ERROR "apt-get was not called as expected:\n${calls}")
endif()

run_dev(status shown APT_STATUS=100)
if(status EQUAL 0 OR NOT shown MATCHES "Setting up cmake" OR NOT shown MATCHES "build/dev-apt\\.log")
  message(FATAL_ERROR "a failing apt-get must fail ./dev deps and show apt's output (${status}):\n${shown}")
endif()
message(STATUS "./dev installs in one line, apt's output in build/dev-apt.log")
