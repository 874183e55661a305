# The API reference, from the public headers with Doxygen (docs/Doxyfile.in):
#   cmake --build build --target docs      writes build/docs/html/index.html
# An undocumented public name or a broken reference fails the target. Outside the default
# build; TOLVANE_DOCS turns it off, and is off where doxygen is missing.
find_package(Doxygen QUIET)
# A project that embeds this tree gets no target of ours by that name unless it asks.
set(tolvane_docs_default OFF)
if(DOXYGEN_FOUND AND PROJECT_IS_TOP_LEVEL)
  set(tolvane_docs_default ON)
endif()
option(TOLVANE_DOCS "Add the docs target: the API reference, with Doxygen" ${tolvane_docs_default})
if(NOT TOLVANE_DOCS)
  return()
endif()
if(NOT DOXYGEN_FOUND)
  message(FATAL_ERROR "TOLVANE_DOCS is on but doxygen is missing (Debian: apt-get install doxygen)")
endif()

set(TOLVANE_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
set(TOLVANE_DOXYFILE ${TOLVANE_DOCS_OUTPUT}/Doxyfile)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${TOLVANE_DOXYFILE} @ONLY)
file(GLOB_RECURSE tolvane_doc_inputs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tolvane/*.hpp
  ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.dox)
# The pages are written afresh each time, so that none of an older run's stays behind.
add_custom_command(OUTPUT ${TOLVANE_DOCS_OUTPUT}/html/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOLVANE_DOCS_OUTPUT}/html
  COMMAND Doxygen::doxygen ${TOLVANE_DOXYFILE}
  DEPENDS ${tolvane_doc_inputs} ${TOLVANE_DOXYFILE}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Doxygen: the API reference in ${TOLVANE_DOCS_OUTPUT}/html"
  VERBATIM)
add_custom_target(docs DEPENDS ${TOLVANE_DOCS_OUTPUT}/html/index.html)
