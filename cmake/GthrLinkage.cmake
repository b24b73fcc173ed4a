# How the program is linked, shared by gthr_main and by the test programs
# that must be linked the same way.
#
# - Its dynamic symbol table holds the functions of exports.list and nothing
#   else: no -rdynamic (ENABLE_EXPORTS off, policy CMP0065), and the dynamic
#   list names exactly which of the layer's functions shared objects may
#   reach. Each listed function is also marked undefined on the link line,
#   so the archive member that defines it is linked in whatever the
#   program's own code happens to call.
# - Its NEEDED entries are the libraries it really uses, in link order:
#   --as-needed comes before everything, so libstdc++ and libm, which the
#   C++ driver always names, drop out. libgcc_s is named on purpose, right
#   after the program's own libraries, the way the platform's toolchain
#   links libgcc.so, and kept with --no-as-needed; libc comes last from the
#   driver.

set(GTHR_EXPORTS_LIST ${CMAKE_CURRENT_LIST_DIR}/../exports.list)
cmake_path(NORMAL_PATH GTHR_EXPORTS_LIST)

file(STRINGS ${GTHR_EXPORTS_LIST} gthr_export_lines REGEX "^[ \t]*[A-Za-z_][A-Za-z0-9_]*[ \t]*;")
set(GTHR_EXPORTED_FUNCTIONS "")
foreach(line IN LISTS gthr_export_lines)
    string(REGEX REPLACE "[ \t;]" "" name "${line}")
    list(APPEND GTHR_EXPORTED_FUNCTIONS ${name})
endforeach()

function(gthr_link_like_main target)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS OFF)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${GTHR_EXPORTS_LIST})
    set(undefined "")
    foreach(name IN LISTS GTHR_EXPORTED_FUNCTIONS)
        list(APPEND undefined "LINKER:--undefined=${name}")
    endforeach()
    target_link_options(${target} PRIVATE
        "LINKER:--as-needed"
        "LINKER:--dynamic-list=${GTHR_EXPORTS_LIST}"
        ${undefined})
    # Appended last, so that it follows the target's own libraries.
    target_link_libraries(${target} PRIVATE
        "-Wl,--no-as-needed" "-lgcc_s" "-Wl,--as-needed")
endfunction()
