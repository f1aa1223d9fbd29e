# Installs the build in BUILD_DIR into a scratch prefix, then configures, builds and runs a
# small consumer through find_package(KestoIo) and through pkg-config.
file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(header io_transport.h io_enums.h io_config.h crc32.h file_transport.h staged_transport.h mmap_transport.h
               bulk_reader.h cufile_decls.h cufile_api.h cufile_loader.h gds_parallel_read.h
               keystore/data_file.h keystore/galois_key_index.h keystore/key_file.h)
  if(NOT EXISTS "${prefix}/include/common/io/${header}")
    message(FATAL_ERROR "missing installed header common/io/${header}")
  endif()
endforeach()
file(GLOB_RECURSE private_headers "${prefix}/include/common/io/detail/*")
if(private_headers)
  message(FATAL_ERROR "private headers installed: ${private_headers}")
endif()

run("${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE}" -B "${SCRATCH}/build" -G "${GENERATOR}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
run("${CMAKE_COMMAND}" --build "${SCRATCH}/build")
run("${SCRATCH}/build/consumer" "${SCRATCH}/consumer.bin")

file(GLOB_RECURSE pc_file "${prefix}/*/kesto_io.pc")
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(pkg-config --exists --print-errors kesto_io)
execute_process(COMMAND pkg-config --cflags --libs kesto_io spdlog
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(GLOB_RECURSE library "${prefix}/*/libKesto_io.so")
get_filename_component(libdir "${library}" DIRECTORY)
run("${CXX}" -std=c++17 "${CONSUMER_SOURCE}/main.cpp" ${flags} "-Wl,-rpath,${libdir}"
    -o "${SCRATCH}/consumer_pkg_config")
run("${SCRATCH}/consumer_pkg_config" "${SCRATCH}/consumer_pkg_config.bin")
# The installed program finds the library beside it in the prefix, wherever the prefix is.
if(WITH_TOOL)
  set(tool "${prefix}/bin/kesto-io")
  run("${tool}" generate "${SCRATCH}/keys" --disks 2 --keys 3 --key-size 5000)
  run("${tool}" verify "${SCRATCH}/keys/index.json")
  run("${tool}" load "${SCRATCH}/keys/index.json" --policy mmap)
endif()

message(STATUS "consumer built and ran against ${prefix}, through CMake and through pkg-config")

# --- The build says what it is: version header, package variables, pkg-config --------------
# An emulated build names its device runtime everywhere it could be taken for a GPU build, and
# `pkg-config --cflags --libs kesto_io kesto_cuda_emu` alone builds a program that uses it.
if(NOT EXISTS "${prefix}/include/common/io/version.h")
  message(FATAL_ERROR "missing installed header common/io/version.h")
endif()
file(READ "${prefix}/include/common/io/version.h" version_header)
if(NOT version_header MATCHES "#define KESTO_IO_DEVICE_RUNTIME \"emulated\"")
  message(FATAL_ERROR "the installed version.h does not name the emulated runtime")
endif()
execute_process(COMMAND pkg-config --variable=device_runtime kesto_io
  OUTPUT_VARIABLE pc_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT pc_runtime STREQUAL "emulated")
  message(FATAL_ERROR "kesto_io.pc says device_runtime=${pc_runtime}")
endif()
run(pkg-config --exists --print-errors kesto_cuda_emu)
execute_process(COMMAND pkg-config --cflags --libs kesto_io kesto_cuda_emu
  OUTPUT_VARIABLE emu_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(emu_flags UNIX_COMMAND "${emu_flags}")
set(runtime_source "${CONSUMER_SOURCE}/../runtime_consumer")
run("${CXX}" -std=c++17 "${runtime_source}/main.cpp" ${emu_flags} "-Wl,-rpath,${libdir}"
    -o "${SCRATCH}/runtime_consumer_pkg_config")
run("${SCRATCH}/runtime_consumer_pkg_config" "${SCRATCH}/runtime_consumer_pkg_config.bin")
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
message(STATUS "the emulated build names its runtime; pkg-config kesto_io kesto_cuda_emu builds a consumer")
