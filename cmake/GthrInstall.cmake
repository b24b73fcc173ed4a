# The layer and the host platform as shared libraries for other programs,
# with the public header, the platform's headers, a pkg-config file and a
# CMake package.
#
# Shared, so that a process has one layer (one set of once records, one
# thread registry, one key store) however many of its shared objects use
# it, as the program has by exporting its functions to the objects it
# loads. They are made from the same objects as the static libraries that
# the program links.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
find_package(Threads REQUIRED)

set(GTHR_PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/threads/gthr-amigaos.h)
set(GTHR_PLATFORM_INCLUDE ${PROJECT_SOURCE_DIR}/platform/include)

# The layer library exports the functions its header declares and nothing
# else: the initialisers and the registry and key-store internals stay
# private, as they do in the program.
file(STRINGS ${GTHR_PUBLIC_HEADER} gthr_decls REGEX "^[A-Za-z_][A-Za-z0-9_ *]* \\**__gthread_[a-z0-9_]+\\(")
set(gthr_public_functions "")
foreach(decl IN LISTS gthr_decls)
    string(REGEX MATCH "__gthread_[a-z0-9_]+\\(" name "${decl}")
    string(REPLACE "(" "" name "${name}")
    list(APPEND gthr_public_functions ${name})
endforeach()
list(REMOVE_DUPLICATES gthr_public_functions)
list(JOIN gthr_public_functions ";\n        " gthr_version_globals)
set(GTHR_LAYER_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/gthr-amigaos.map)
file(CONFIGURE OUTPUT ${GTHR_LAYER_VERSION_SCRIPT} CONTENT
"{
    global:
        ${gthr_version_globals};
    local:
        *;
};
")

# The host platform's library exports what its installed headers declare:
# the exec base's location (host_abs_exec_base, through which every
# service is reached) and the test-only API (platform_*). Its own C++
# machinery stays inside.
set(GTHR_HOST_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/gthr-amigaos-host.map)
file(CONFIGURE OUTPUT ${GTHR_HOST_VERSION_SCRIPT} CONTENT
"{
    global:
        host_*;
        platform_*;
    local:
        *;
};
")

add_library(gthr_amigaos_host SHARED $<TARGET_OBJECTS:gthr_platform>)
target_link_libraries(gthr_amigaos_host PRIVATE Threads::Threads)
target_link_options(gthr_amigaos_host PRIVATE
    "LINKER:--as-needed"
    "LINKER:--version-script=${GTHR_HOST_VERSION_SCRIPT}")
set_property(TARGET gthr_amigaos_host APPEND PROPERTY LINK_DEPENDS ${GTHR_HOST_VERSION_SCRIPT})
target_include_directories(gthr_amigaos_host INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(gthr_amigaos_host PROPERTIES
    OUTPUT_NAME gthr-amigaos-host
    EXPORT_NAME gthr-amigaos-host
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})

add_library(gthr_amigaos SHARED $<TARGET_OBJECTS:gthr_layer>)
target_link_libraries(gthr_amigaos PUBLIC gthr_amigaos_host)
target_link_options(gthr_amigaos PRIVATE
    "LINKER:--as-needed"
    "LINKER:--version-script=${GTHR_LAYER_VERSION_SCRIPT}")
set_property(TARGET gthr_amigaos APPEND PROPERTY LINK_DEPENDS ${GTHR_LAYER_VERSION_SCRIPT})
target_include_directories(gthr_amigaos INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(gthr_amigaos PROPERTIES
    OUTPUT_NAME gthr-amigaos
    EXPORT_NAME gthr-amigaos
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")

install(TARGETS gthr_amigaos gthr_amigaos_host EXPORT gthr-amigaos-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${GTHR_PUBLIC_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${GTHR_PLATFORM_INCLUDE}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")

# pkg-config: the prefix is found from the file's own place, so the tree
# works wherever it is installed (cmake --install --prefix DIR).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(GTHR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH gthr_pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" gthr_pc_up "${gthr_pc_up}")
    set(GTHR_PC_PREFIX "\${pcfiledir}/${gthr_pc_up}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/gthr-amigaos.pc.in
    ${PROJECT_BINARY_DIR}/gthr-amigaos.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/gthr-amigaos.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package gthr-amigaos: imported targets gthr-amigaos::gthr-amigaos
# (the layer; links the host platform) and gthr-amigaos::gthr-amigaos-host.
set(GTHR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/gthr-amigaos)
install(EXPORT gthr-amigaos-targets
    NAMESPACE gthr-amigaos::
    DESTINATION ${GTHR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/gthr-amigaosConfig.cmake.in
    ${PROJECT_BINARY_DIR}/gthr-amigaosConfig.cmake
    INSTALL_DESTINATION ${GTHR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gthr-amigaosConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/gthr-amigaosConfig.cmake
    ${PROJECT_BINARY_DIR}/gthr-amigaosConfigVersion.cmake
    DESTINATION ${GTHR_CMAKE_DIR})
