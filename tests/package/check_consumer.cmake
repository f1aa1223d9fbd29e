# Installs the build in BUILD_DIR into a scratch prefix, then configures, builds and runs a
# small consumer through find_package(KestoIo) and through pkg-config, the consumer snippets of
# README, and the example programs of EXAMPLES_SOURCE (warnings as errors), each without and with
# the installed emulated cuFile.
file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")

# Runs a command that must exit 0; its stdout is left in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# run(), and its stdout must contain `expected`.
function(run_expecting expected)
  run(${ARGN})
  string(FIND "${run_output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${ARGN}: \"${expected}\" is not in its output:\n${run_output}")
  endif()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/readme_consumers.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/check_runpaths.cmake")
find_program(READELF readelf REQUIRED)

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
# The headers lie below a folder of the package's own, as common/io/... beneath it.
set(include_root "${prefix}/include/kesto_io")
foreach(header io_transport.h io_enums.h io_config.h crc32.h file_transport.h staged_transport.h mmap_transport.h
               bulk_reader.h cufile_decls.h cufile_api.h cufile_loader.h gds_parallel_read.h
               keystore/data_file.h keystore/galois_key_index.h keystore/key_file.h)
  if(NOT EXISTS "${include_root}/common/io/${header}")
    message(FATAL_ERROR "missing installed header include/kesto_io/common/io/${header}")
  endif()
endforeach()
file(GLOB_RECURSE private_headers "${include_root}/common/io/detail/*")
if(private_headers)
  message(FATAL_ERROR "private headers installed: ${private_headers}")
endif()
if(EXISTS "${prefix}/include/common")
  message(FATAL_ERROR "headers installed into include/common, outside the package's folder")
endif()
# The installed programs and libraries find each other through $ORIGIN, never through the build
# tree (which a consumer's machine does not have) nor the current directory.
file(GLOB_RECURSE installed_elf_files "${prefix}/bin/*" "${prefix}/lib/*.so.*" "${prefix}/lib/*/*.so.*")
list(FILTER installed_elf_files EXCLUDE REGEX "\\.so\\.[0-9]+$")  # symbolic links to the versioned files
list(APPEND installed_elf_files "${prefix}/lib/kesto_cufile_emu/libcufile.so.1")
kesto_check_runpaths("${READELF}" "${BUILD_DIR}" ${installed_elf_files})

run("${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${SCRATCH}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run("${CMAKE_COMMAND}" --build "${SCRATCH}/build")
run("${SCRATCH}/build/consumer" "${SCRATCH}/consumer.bin")

file(GLOB_RECURSE pc_file "${prefix}/*/kesto_io.pc")
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(pkg-config --exists --print-errors kesto_io)
# spdlog is private: its definitions (SPDLOG_SHARED_LIB, SPDLOG_FMT_EXTERNAL) are no business of a
# consumer that does not log itself.
execute_process(COMMAND pkg-config --cflags kesto_io OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
if(cflags MATCHES "(^| )-D")
  message(FATAL_ERROR "pkg-config --cflags kesto_io hands on definitions: ${cflags}")
endif()
execute_process(COMMAND pkg-config --cflags --libs kesto_io spdlog
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags}")
# No run path of the test's own: the one in the .pc file's Libs must find the library.
run("${CXX}" -std=c++17 "${CONSUMER_SOURCE}/main.cpp" ${flags} -o "${SCRATCH}/consumer_pkg_config")
run("${SCRATCH}/consumer_pkg_config" "${SCRATCH}/consumer_pkg_config.bin")
# The installed program finds the library beside it in the prefix, wherever the prefix is.
if(WITH_TOOL)
  set(tool "${prefix}/bin/kesto-io")
  run("${tool}" generate "${SCRATCH}/keys" --disks 2 --keys 3 --key-size 5000)
  run("${tool}" verify "${SCRATCH}/keys/index.json")
  run("${tool}" load "${SCRATCH}/keys/index.json" --policy mmap)
endif()

# The examples, as a project of their own against the installed package. Each runs once with no
# cuFile to be found (the host-staged transport) and once with the package's emulated cuFile on
# the library path (GPUDirect Storage).
run("${CMAKE_COMMAND}" -S "${EXAMPLES_SOURCE}" -B "${SCRATCH}/examples" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
run("${CMAKE_COMMAND}" --build "${SCRATCH}/examples")
set(examples "${SCRATCH}/examples")
foreach(cufile IN ITEMS absent emulated)
  if(cufile STREQUAL "emulated")
    set(ENV{LD_LIBRARY_PATH} "${prefix}/lib/kesto_cufile_emu")
    set(transport "'gds")
  else()
    unset(ENV{LD_LIBRARY_PATH})
    set(transport "'staged'")
  endif()
  set(key "${SCRATCH}/example_${cufile}.key")
  run_expecting("read it back through ${transport}" "${examples}/example_key_file" "${key}")
  run_expecting(": intact" "${examples}/example_key_file" "${key}")
  run_expecting("in device memory through ${transport}" "${examples}/example_load_file" "${key}")
  if(WITH_TOOL)
    run_expecting("through ${transport}" "${examples}/example_bulk_load" "${SCRATCH}/keys/index.json")
    run_expecting("; 3 of 3 match the index" "${examples}/example_bulk_load" "${SCRATCH}/keys/index.json")
  endif()
  run_expecting("match" "${examples}/kesto_io_demo" "${SCRATCH}/example_demo.bin" 1000003)
endforeach()
unset(ENV{LD_LIBRARY_PATH})

message(STATUS "consumer built and ran against ${prefix}, through CMake and through pkg-config; examples built and ran")

# The README's consumer snippets, as printed: the CMake lines and the pkg-config command.
kesto_build_readme_consumers("${README}" "${prefix}" "${SCRATCH}/readme" "${GENERATOR}")
kesto_run_readme_consumers("${SCRATCH}/readme" 0 "intact through 'staged'")
message(STATUS "the README's CMake and pkg-config consumers built and ran")

# --- The build says what it is: version header, package variables, pkg-config --------------
# An emulated build names its device runtime everywhere it could be taken for a GPU build, and
# `pkg-config --cflags --libs kesto_io kesto_cuda_emu` alone builds a program that uses it.
if(NOT EXISTS "${include_root}/common/io/version.h")
  message(FATAL_ERROR "missing installed header include/kesto_io/common/io/version.h")
endif()
file(READ "${include_root}/common/io/version.h" version_header)
if(NOT version_header MATCHES "#define KESTO_IO_DEVICE_RUNTIME \"emulated\"")
  message(FATAL_ERROR "the installed version.h does not name the emulated runtime")
endif()
execute_process(COMMAND pkg-config --variable=device_runtime kesto_io
  OUTPUT_VARIABLE pc_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT pc_runtime STREQUAL "emulated")
  message(FATAL_ERROR "kesto_io.pc says device_runtime=${pc_runtime}")
endif()
run(pkg-config --exists --print-errors kesto_cuda_emu)
set(runtime_source "${CONSUMER_SOURCE}/../runtime_consumer")
# kesto_io alone brings the emulated runtime; naming kesto_cuda_emu beside it, as consumers of
# earlier versions do, builds the same.
foreach(modules IN ITEMS "kesto_io" "kesto_io kesto_cuda_emu")
  separate_arguments(module_list UNIX_COMMAND "${modules}")
  execute_process(COMMAND pkg-config --cflags --libs ${module_list}
    OUTPUT_VARIABLE emu_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(emu_flags UNIX_COMMAND "${emu_flags}")
  string(MAKE_C_IDENTIFIER "${modules}" name)
  run("${CXX}" -std=c++17 "${runtime_source}/main.cpp" ${emu_flags} -o "${SCRATCH}/runtime_consumer_${name}")
  run("${SCRATCH}/runtime_consumer_${name}" "${SCRATCH}/runtime_consumer_${name}.bin")
endforeach()
run("${CMAKE_COMMAND}" -S "${runtime_source}" -B "${SCRATCH}/runtime_build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run("${CMAKE_COMMAND}" --build "${SCRATCH}/runtime_build")
run("${SCRATCH}/runtime_build/runtime_consumer" "${SCRATCH}/runtime_consumer_cmake.bin")
if(WITH_TOOL)
  execute_process(COMMAND "${prefix}/bin/kesto-io" --version OUTPUT_VARIABLE tool_version RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT tool_version MATCHES "device runtime: emulated")
    message(FATAL_ERROR "kesto-io --version does not name the emulated runtime: ${tool_version}")
  endif()
endif()
foreach(doc LICENSE CHANGELOG.md)
  file(GLOB_RECURSE found "${prefix}/share/doc/*/${doc}")
  if(NOT found)
    message(FATAL_ERROR "${doc} is not installed")
  endif()
endforeach()
message(STATUS "the emulated build names its runtime; pkg-config kesto_io (and kesto_cuda_emu) builds a consumer")
