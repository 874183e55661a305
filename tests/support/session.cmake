# The private PipeWire session (session.hpp) without GoogleTest, and tolvane-session, the
# program that runs a command in one: for the tests, the demo and the benchmarks. Nothing
# of it is installed.
add_library(tolvane_session_core STATIC ${CMAKE_CURRENT_LIST_DIR}/session.cpp)
target_include_directories(tolvane_session_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tolvane_session_core PUBLIC tolvane::tolvane tolvane_warnings)
target_compile_definitions(tolvane_session_core PRIVATE TOLVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

add_executable(tolvane_session ${CMAKE_CURRENT_LIST_DIR}/session_program.cpp)
target_link_libraries(tolvane_session PRIVATE tolvane_session_core tolvane_warnings)
set_target_properties(tolvane_session PROPERTIES
  OUTPUT_NAME tolvane-session
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
