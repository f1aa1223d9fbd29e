# kesto_exact_runpath(TARGET DESTINATION dir BUILD folder...)
#
# Left to itself, CMake links a target that is installed with another run path than its
# build-tree one with a spare, empty entry at the end of its RUNPATH ("/b/common/io:"), room for
# the install step to edit the path in place. The dynamic loader reads an empty entry as the
# current directory, so a build-tree kesto-io would load whatever libKesto_io.so lies where it is
# started. Instead TARGET is linked with exactly the BUILD folders (the build-tree homes of the
# shared libraries it needs; generator expressions allowed), and the install step writes the
# target's INSTALL_RPATH into the copy it installed in DESTINATION (relative to the prefix).
# The installed run path must not be longer than the build-tree one, which it replaces in place;
# an absolute build folder always is longer than "$ORIGIN/..".
function(kesto_exact_runpath target)
  cmake_parse_arguments(PARSE_ARGV 1 R "" "DESTINATION" "BUILD")
  if(NOT R_DESTINATION OR NOT R_BUILD)
    message(FATAL_ERROR "kesto_exact_runpath(${target}): DESTINATION and BUILD are required")
  endif()
  get_target_property(installed_runpath ${target} INSTALL_RPATH)
  if(NOT installed_runpath)
    set(installed_runpath "")
  endif()
  string(REPLACE ";" ":" installed_runpath "${installed_runpath}")
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${R_BUILD}")
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${R_DESTINATION}/$<TARGET_FILE_NAME:${target}>\")
    if(NOT EXISTS \"\${installed}\")
      message(FATAL_ERROR \"\${installed} was not installed: is ${target} installed elsewhere than ${R_DESTINATION}?\")
    endif()
    file(RPATH_SET FILE \"\${installed}\" NEW_RPATH \"${installed_runpath}\")")
endfunction()
