# Code that nothing uses stays out of the simulator: every source of the
# library, the command and the tools is read by clang with its unused-code
# warnings as errors (a private field never read, a function, constant or
# variable of one file that nothing uses, an unused lambda capture), which
# GCC, the compiler that builds them, does not all have. Part of the host
# build, so `make test` (and CI) fails on such code; a source is read again
# only when it or a header it includes changes.
#
#   sonvel_check_unused_code(<name> INCLUDES <dirs or $<...> lists> SOURCES <files>)
find_program(SONVEL_CLANGXX NAMES clang++ clang++-14 REQUIRED)

function(sonvel_check_unused_code name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INCLUDES;SOURCES")
  set(flags -std=c++20 -fsyntax-only -Werror -Wall -Wextra
            -Wunused-private-field -Wunused-member-function -Wunused-const-variable
            -Wunused-template -Wunneeded-internal-declaration -Wunused-lambda-capture
            -Wunused-exception-parameter)
  set(stamps "")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/unused-code)
  foreach(source IN LISTS arg_SOURCES)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(MAKE_C_IDENTIFIER ${relative} id)
    set(stamp ${CMAKE_BINARY_DIR}/unused-code/${id}.stamp)
    set(include_flags "")
    foreach(dirs IN LISTS arg_INCLUDES)
      list(APPEND include_flags "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},$<SEMICOLON>-I>>")
    endforeach()
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${SONVEL_CLANGXX} ${flags} ${include_flags} -MD -MF ${stamp}.d -MT ${stamp} ${source}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source}
      DEPFILE ${stamp}.d
      COMMENT "Unused code: ${relative}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${name}-unused-code ALL DEPENDS ${stamps})
endfunction()
