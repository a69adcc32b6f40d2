# tavio_embed_files(<output.cpp> <function> <root> <files...>)
# Writes a C++ file defining
#   std::span<const tavio::shell::EmbeddedFile> <function>();
# with each file's bytes, named by its path relative to <root> ("/" + path).
function(tavio_embed_files out func root)
  set(files ${ARGN})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNC=${func} -DROOT=${root} "-DFILES=${files}"
            -P ${CMAKE_SOURCE_DIR}/src/shell/embed_run.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/src/shell/embed_run.cmake
    COMMENT "Embedding ${func}"
    VERBATIM)
endfunction()
