# Included by the package checks. Builds the consumer snippets of README.md exactly as printed
# against an installed package; each is the fenced block right after its marker:
#   <!-- consumer: cmake -->  ```cmake: what a consumer's CMakeLists.txt says for its target `app`
#   <!-- consumer: cpp -->    ```cpp: the #include lines of app.cpp
#   <!-- consumer: sh -->     ```sh: the command that builds app.cpp into `app` through pkg-config
# app.cpp is the cpp block followed by readme_consumer/main.cpp.
set(KESTO_README_CONSUMER_BODY "${CMAKE_CURRENT_LIST_DIR}/readme_consumer/main.cpp")

# Runs a command that must exit 0.
function(kesto_readme_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

# The text of the block after "<!-- consumer: NAME -->", which must be a ```LANG block.
function(kesto_readme_block readme name lang out)
  set(opening "<!-- consumer: ${name} -->\n```${lang}\n")
  string(FIND "${readme}" "${opening}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md has no ```${lang} block after \"<!-- consumer: ${name} -->\"")
  endif()
  string(LENGTH "${opening}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${readme}" ${at} -1 rest)
  string(FIND "${rest}" "\n```\n" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "README.md: the block after \"<!-- consumer: ${name} -->\" is not closed")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${rest}" 0 ${end} block)
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

# Builds SCRATCH/cmake/app (configured with -DCMAKE_PREFIX_PATH=PREFIX) and SCRATCH/pkg-config/app
# (PKG_CONFIG_PATH pointing into PREFIX) from README.
function(kesto_build_readme_consumers readme_path prefix scratch generator)
  file(READ "${readme_path}" readme)
  kesto_readme_block("${readme}" cmake cmake cmake_lines)
  kesto_readme_block("${readme}" cpp cpp includes)
  kesto_readme_block("${readme}" sh sh command)
  file(READ "${KESTO_README_CONSUMER_BODY}" body)

  file(REMOVE_RECURSE "${scratch}")
  file(WRITE "${scratch}/cmake/app.cpp" "${includes}${body}")
  file(WRITE "${scratch}/cmake/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(ReadmeConsumer LANGUAGES CXX)\n"
       "add_executable(app app.cpp)\n${cmake_lines}")
  kesto_readme_run("${CMAKE_COMMAND}" -S "${scratch}/cmake" -B "${scratch}/cmake/build" -G "${generator}"
                   "-DCMAKE_PREFIX_PATH=${prefix}")
  kesto_readme_run("${CMAKE_COMMAND}" --build "${scratch}/cmake/build")
  file(COPY_FILE "${scratch}/cmake/build/app" "${scratch}/cmake/app")

  file(GLOB_RECURSE pc_file "${prefix}/*/pkgconfig/kesto_io.pc")
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  file(WRITE "${scratch}/pkg-config/app.cpp" "${includes}${body}")
  set(saved "$ENV{PKG_CONFIG_PATH}")
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  execute_process(COMMAND sh -e -c "${command}" WORKING_DIRECTORY "${scratch}/pkg-config"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(ENV{PKG_CONFIG_PATH} "${saved}")
  if(NOT status EQUAL 0 OR NOT EXISTS "${scratch}/pkg-config/app")
    message(FATAL_ERROR "README.md's pkg-config command failed (PKG_CONFIG_PATH=${pc_dir}):\n${command}\n${out}\n${err}")
  endif()
endfunction()

# Runs each README consumer on a scratch file; its exit status must be STATUS and its stdout must
# end with a line matching LINE_REGEX (the library may log lines of its own before).
function(kesto_run_readme_consumers scratch status line_regex)
  foreach(kind cmake pkg-config)
    execute_process(COMMAND "${scratch}/${kind}/app" "${scratch}/${kind}/file.bin"
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result STREQUAL "${status}" OR NOT out MATCHES "(^|\n)${line_regex}\n$")
      message(FATAL_ERROR "the README's ${kind} consumer: expected exit status ${status} and a last line "
                          "matching '${line_regex}', got ${result}\nstdout: ${out}\nstderr: ${err}")
    endif()
  endforeach()
endfunction()
