# Warnings every target of ours builds with.
function(mirelo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  # Optimised builds read the third-party headers that GCC reports false positives in first,
  # with those warnings off there only (see the header). GCC 12 also takes the frame of every
  # Asio coroutine for a mismatched new and delete at -O2 (a false positive of its coroutine
  # frames with a class's own allocation, reported at the coroutine's closing brace, so no
  # header can scope it): that check is left to the Debug build, which makes it as well, and to
  # AddressSanitizer in the tests.
  target_compile_options(${target} PRIVATE
    "$<$<NOT:$<CONFIG:Debug>>:SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/third_party_headers.hpp>"
    "$<$<NOT:$<CONFIG:Debug>>:-Wno-mismatched-new-delete>")
endfunction()

# The library of one folder under src/: every source file in it, new files joining when CMake
# next runs (the build triggers that by itself). A folder that holds only headers so far
# becomes an interface target.
#   mirelo_folder_library(NAME [EXCLUDE file...] LINKS dep...)
# EXCLUDE: files of the folder that go into a target of their own instead.
function(mirelo_folder_library target)
  cmake_parse_arguments(arg "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${arg_LINKS})
    mirelo_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${arg_LINKS})
  endif()
endfunction()
