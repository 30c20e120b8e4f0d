# Installs the built tree into a scratch prefix and builds a small host
# program against it twice: through pkg-config and through find_package.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

# The installed programs run from the prefix as they are, without help to
# find the library.
unset(ENV{LD_LIBRARY_PATH})
foreach(program velk velk-server)
  execute_process(COMMAND ${prefix}/bin/${program} --version
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "installed ${program} --version failed (${rc}): ${out}")
  endif()
endforeach()
# The unit and the example configuration come with the server, the unit
# naming this prefix.
set(unit ${prefix}/lib/systemd/system/velk-server.service)
foreach(file ${unit} ${prefix}/etc/velk-server/velk-server.conf ${prefix}/share/doc/velk-server/server.md)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
file(READ ${unit} unitText)
if(NOT unitText MATCHES "ExecStart=${prefix}/bin/velk-server --config ${prefix}/etc/velk-server/velk-server.conf")
  message(FATAL_ERROR "the unit does not name the installed program and configuration:\n${unitText}")
endif()
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  execute_process(COMMAND ${SYSTEMD_ANALYZE} verify ${unit}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify: ${out}")
  endif()
endif()

# The programs' manual pages and velk's shell completion.
foreach(installed share/man/man1/velk.1.gz share/man/man1/velk-server.1.gz
        share/bash-completion/completions/velk share/zsh/vendor-completions/_velk)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(EXISTS /usr/bin/man)
  execute_process(COMMAND man -l --warnings=w ${prefix}/share/man/man1/velk.1.gz
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE warnings)
  if(rc OR warnings)
    message(FATAL_ERROR "velk.1 does not format cleanly: ${warnings}")
  endif()
endif()
execute_process(COMMAND bash -c "source ${prefix}/share/bash-completion/completions/velk; COMP_WORDS=(velk sy); COMP_CWORD=1; _velk && echo \"\${COMPREPLY[*]}\""
                OUTPUT_VARIABLE reply RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc OR NOT reply STREQUAL "sync")
  message(FATAL_ERROR "bash completion of 'velk sy': '${reply}' (${rc})")
endif()

# pkg-config
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
file(GLOB_RECURSE pcfile ${prefix}/*/VELK_Client.pc)
get_filename_component(pcdir ${pcfile} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
execute_process(COMMAND pkg-config --cflags --libs VELK_Client
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config does not find VELK_Client")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND c++ -std=c++17 ${SOURCE_DIR}/tests/install/host.cpp ${flags}
                        -o ${WORK_DIR}/pc/host RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "host program does not build with pkg-config flags")
endif()
get_filename_component(libdir ${pcdir} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
execute_process(COMMAND ${WORK_DIR}/pc/host RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "host program (pkg-config) failed: ${rc}")
endif()

# find_package
file(WRITE ${WORK_DIR}/cm/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(host CXX)
find_package(VELK_Client REQUIRED)
add_executable(host ${HOST_SOURCE})
target_link_libraries(host PRIVATE VELK::VELK_Client)
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/cm -B ${WORK_DIR}/cm/build
                        -DCMAKE_PREFIX_PATH=${prefix} -DHOST_SOURCE=${SOURCE_DIR}/tests/install/host.cpp
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "find_package(VELK_Client) failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cm/build RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "host program does not build with find_package")
endif()
execute_process(COMMAND ${WORK_DIR}/cm/build/host RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "host program (find_package) failed: ${rc}")
endif()
