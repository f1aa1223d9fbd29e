# Installs a toolkit build (BUILD_DIR) into a scratch prefix and builds the README's consumer
# snippets against it as printed, through CMake and through pkg-config: both must link the real
# libcudart of the toolkit, and on a machine without a GPU driver run into the runtime's own
# error for the first device allocation, never into a loader or link failure.
include("${CMAKE_CURRENT_LIST_DIR}/readme_consumers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/check_runpaths.cmake")
find_program(READELF readelf REQUIRED)
file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
kesto_readme_run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
file(READ "${prefix}/include/kesto_io/common/io/version.h" version_header)
if(NOT version_header MATCHES "#define KESTO_IO_DEVICE_RUNTIME_EMULATED 0")
  message(FATAL_ERROR "${BUILD_DIR} is not a toolkit build")
endif()
kesto_check_runpaths("${READELF}" "${BUILD_DIR}" "${prefix}/bin/kesto-io"
                     "${prefix}/lib/libKesto_io.so.${VERSION}")

set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
execute_process(COMMAND pkg-config --cflags kesto_io OUTPUT_VARIABLE cflags RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR cflags MATCHES "(^| )-D")
  message(FATAL_ERROR "pkg-config --cflags kesto_io: status ${status}, hands on definitions: ${cflags}")
endif()
unset(ENV{PKG_CONFIG_PATH})

kesto_build_readme_consumers("${README}" "${prefix}" "${SCRATCH}/readme" "${GENERATOR}")
foreach(kind cmake pkg-config)
  execute_process(COMMAND "${READELF}" -d "${SCRATCH}/readme/${kind}/app" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "Shared library: \\[libcudart\\.so\\.[0-9]+\\]")
    message(FATAL_ERROR "the README's ${kind} consumer does not link the toolkit's libcudart:\n${dynamic}")
  endif()
endforeach()
# What the runtime says when asked for device memory here; a machine with a working driver runs
# the consumers to the end instead.
execute_process(COMMAND nvidia-smi RESULT_VARIABLE has_driver OUTPUT_QUIET ERROR_QUIET)
if(has_driver EQUAL 0)
  kesto_run_readme_consumers("${SCRATCH}/readme" 0 "intact through '[a-z+()]+'")
else()
  kesto_run_readme_consumers("${SCRATCH}/readme" 3 "device runtime: [^\n]*driver[^\n]*")
endif()
message(STATUS "the README's CMake and pkg-config consumers link the toolkit's libcudart and run")
