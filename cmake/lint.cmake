# The lint checks, as targets outside the default build:
#   format-check  the layout of every C and C++ file (.clang-format), with clang-format 14
#   tidy          clang-tidy (.clang-tidy) on the library and the tool, with this build's
#                 compile commands; a finding fails it (WarningsAsErrors)
#   lint          both
# Each source is a step of its own, so `cmake --build DIR --target lint -j N` checks N at once.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# An LLVM tool comes plain, with a version suffix, or only in an llvm-N folder: those folders
# are searched after PATH, the newest first.
file(GLOB tolvane_llvm_dirs LIST_DIRECTORIES true /usr/lib/llvm-*/bin)
list(SORT tolvane_llvm_dirs COMPARE NATURAL ORDER DESCENDING)

# The sources are laid out by clang-format 14 (Debian 12's); later majors break a few
# constructs differently (lambdas among arguments, short functions in local classes), so only
# that major judges them, and elsewhere the check says it was not made.
set(TOLVANE_FORMAT_MAJOR 14)
find_program(TOLVANE_CLANG_FORMAT NAMES clang-format-${TOLVANE_FORMAT_MAJOR} clang-format
  HINTS /usr/lib/llvm-${TOLVANE_FORMAT_MAJOR}/bin PATHS ${tolvane_llvm_dirs}
  DOC "clang-format for the format-check target")
find_program(TOLVANE_CLANG_TIDY NAMES clang-tidy PATHS ${tolvane_llvm_dirs}
  DOC "clang-tidy for the tidy target")
set(tolvane_llvm_missing "comes with the LLVM tools (Debian: apt-get install clang-format clang-tidy)")

set(tolvane_format_major "")
if(TOLVANE_CLANG_FORMAT)
  execute_process(COMMAND ${TOLVANE_CLANG_FORMAT} --version OUTPUT_VARIABLE tolvane_format_version ERROR_QUIET)
  if(tolvane_format_version MATCHES "version ([0-9]+)\\.")
    set(tolvane_format_major ${CMAKE_MATCH_1})
  endif()
endif()

set(tolvane_format_globs)
foreach(dir include src tool tests examples bench)
  foreach(extension hpp cpp h c)
    list(APPEND tolvane_format_globs ${dir}/*.${extension})
  endforeach()
endforeach()
file(GLOB_RECURSE tolvane_format_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${tolvane_format_globs})
list(SORT tolvane_format_sources)

if(tolvane_format_major STREQUAL TOLVANE_FORMAT_MAJOR)
  add_custom_target(format-check
    COMMAND ${TOLVANE_CLANG_FORMAT} --dry-run --Werror ${tolvane_format_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "clang-format ${tolvane_format_major} (${TOLVANE_CLANG_FORMAT}) on ${PROJECT_SOURCE_DIR}"
    VERBATIM)
elseif(TOLVANE_CLANG_FORMAT)
  add_custom_target(format-check
    COMMAND ${CMAKE_COMMAND} -E echo
      "clang-format NOT CHECKED here: this is clang-format ${tolvane_format_major} (${TOLVANE_CLANG_FORMAT}), the sources follow ${TOLVANE_FORMAT_MAJOR} (Debian 12's clang-format checks them)"
    VERBATIM)
else()
  add_custom_target(format-check
    COMMAND ${CMAKE_COMMAND} -E echo "format-check: clang-format is missing; it ${tolvane_llvm_missing}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

file(GLOB_RECURSE tolvane_tidy_sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} src/*.cpp tool/*.cpp)
list(SORT tolvane_tidy_sources)
if(TOLVANE_CLANG_TIDY)
  set(tolvane_tidy_steps)
  foreach(source ${tolvane_tidy_sources})
    # A name for the step, never a file: the check runs each time it is asked for.
    set(step ${PROJECT_BINARY_DIR}/tidy/${source})
    add_custom_command(OUTPUT ${step}
      COMMAND ${TOLVANE_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${source}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "clang-tidy ${source}"
      VERBATIM)
    set_source_files_properties(${step} PROPERTIES SYMBOLIC ON)
    list(APPEND tolvane_tidy_steps ${step})
  endforeach()
  add_custom_target(tidy DEPENDS ${tolvane_tidy_steps})
else()
  add_custom_target(tidy
    COMMAND ${CMAKE_COMMAND} -E echo "tidy: clang-tidy is missing; it ${tolvane_llvm_missing}"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

add_custom_target(lint)
add_dependencies(lint format-check tidy)
