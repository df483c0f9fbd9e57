# tav_layer_headers(<target> <folder> [HEADERS <name>...])
#
# Makes the headers of <folder> (relative to the repository root, e.g. "opc/dbus") reachable as
# "<folder>/Name.h" for the target and for whatever links it, and for nothing else. Each
# library gets an include root of its own in the build folder holding links to its folder's
# headers only (not those of subfolders, which are libraries of their own), so a file can
# include exactly the layers its library links: a lower layer that names a higher one's header
# does not build. HEADERS publishes only the headers named (a header-only part of a layer).
function(tav_layer_headers target folder)
    cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "HEADERS")
    set(root "${PROJECT_BINARY_DIR}/layers/${target}")
    if(ARG_HEADERS)
        list(TRANSFORM ARG_HEADERS PREPEND "${PROJECT_SOURCE_DIR}/${folder}/" OUTPUT_VARIABLE headers)
    else()
        file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.h")
    endif()
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}/${folder}")
    foreach(header ${headers})
        get_filename_component(name "${header}" NAME)
        file(CREATE_LINK "${header}" "${root}/${folder}/${name}" SYMBOLIC)
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE "${root}")
    else()
        target_include_directories(${target} PUBLIC "${root}")
    endif()
endfunction()
