# Turns templates/*.html into a C++ source holding EMBEDDED_TEMPLATES, sorted by
# name byte for byte, so the executable carries its pages and needs no files at run time.
function(dorvane_embed_templates dir out)
  file(GLOB templates CONFIGURE_DEPENDS ${dir}/*.html)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DTEMPLATE_DIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_templates_gen.cmake
    DEPENDS ${templates} ${CMAKE_SOURCE_DIR}/cmake/embed_templates_gen.cmake
    COMMENT "Embedding page templates")
endfunction()
