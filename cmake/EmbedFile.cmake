# embed_file(<target> <input file> <C++ symbol>)
# Generates a source file holding the bytes of <input file> as
#   extern const unsigned char <symbol>[]; extern const std::size_t <symbol>_size;
# and adds it to <target>. The build re-runs when the input changes.
function(embed_file target input symbol)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
    add_custom_command(
        OUTPUT "${out}"
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
                -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFileRun.cmake"
        DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/EmbedFileRun.cmake"
        VERBATIM)
    target_sources(${target} PRIVATE "${out}")
endfunction()
