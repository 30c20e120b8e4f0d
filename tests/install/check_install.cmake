# Installs the built tree into a scratch prefix and builds a small host
# program against it twice: through pkg-config and through find_package.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()

# The programs' manual pages and velk's shell completion.
foreach(installed share/man/man1/velk.1 share/man/man1/velk-server.1
        share/bash-completion/completions/velk share/zsh/vendor-completions/_velk)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
if(EXISTS /usr/bin/man)
  execute_process(COMMAND man -l --warnings=w ${prefix}/share/man/man1/velk.1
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
