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
execute_process(COMMAND pkg-config --cflags --libs kesto_io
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
