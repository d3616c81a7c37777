# Prints the image's flash and RAM use: the size tool's table, then one line.
# flash = code and constants (text) + the load image of initialised data;
# RAM = initialised data + zeroed regions (.vtable, .stack, .bss).
execute_process(COMMAND ${SIZE} ${ELF} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "memory use: '${SIZE} ${ELF}' failed")
endif()
string(REGEX MATCH "\n[ \t]*([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)" row "${table}")
if(NOT row)
  message(FATAL_ERROR "memory use: cannot read the size table:\n${table}")
endif()
math(EXPR flash "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
math(EXPR ram "${CMAKE_MATCH_2} + ${CMAKE_MATCH_3}")
string(STRIP "${table}" table)
message("${table}")
message("flash: ${flash} of 262144 bytes, RAM: ${ram} of 32768 bytes")
