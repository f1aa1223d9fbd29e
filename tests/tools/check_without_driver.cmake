# Runs kesto-io against the real CUDA runtime on a machine without a GPU driver: every device
# allocation fails, and the program must report that in one line naming the directory and exit
# with status 1, neither crashing nor claiming success.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${TOOL}" generate "${SCRATCH}/keys" --disks 2 --keys 2 --key-size 4096
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL "1")
  message(FATAL_ERROR "expected exit status 1, got '${status}'\nstdout: ${out}\nstderr: ${err}")
endif()
if(NOT err MATCHES "^kesto-io: [^\n]*/keys: cannot allocate 4096 bytes of device memory: [^\n]+\n$")
  message(FATAL_ERROR "unexpected stderr: ${err}")
endif()
if(EXISTS "${SCRATCH}/keys/index.json")
  message(FATAL_ERROR "an index was written although no key could be")
endif()
