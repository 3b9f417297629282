# Helpers that keep the build layout in one place.
#
# kelvora_library(NAME DIRS dir... [EXCLUDE_DIRS dir...] DEPS lib...)
#   A static library from every .cpp below the given folders (globbed, so a new
#   file needs no CMake edit). Folders are relative to the calling CMakeLists.txt;
#   those listed in EXCLUDE_DIRS belong to other targets.
#
# kelvora_tool_module([EXCLUDE_DIRS dir...] DEPS lib...)
#   Called from a tool's own folder: adds every .cpp below it, less the folders
#   that are libraries of their own (its core, an engine), to the tools library
#   that the main window links, and links the tool's libraries into it.
#
# kelvora_test_area(NAME DIR dir... [EXCLUDE_DIRS dir...] DEPS lib... [GUI] [TSAN]
#                   [TSAN_PROCESSORS n])
#   One GoogleTest executable per area from every .cpp below tests/<dir>, less the
#   folders below it that other areas own (EXCLUDE_DIRS, relative to tests/).
#   GUI areas are labelled "gui"; TSAN areas are also built by the ThreadSanitizer
#   configuration, where each of their tests counts as TSAN_PROCESSORS CPUs
#   (default 1) when ctest -j fills the machine.

set(KELVORA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Test code is compiled for debugging speed (-Og) in the optimised trees: it
# calls the product rather than doing work of its own, and its long test
# bodies cost the optimiser far more than they gain from it. The
# ThreadSanitizer tree keeps its -O1 for every file.
set(KELVORA_TEST_OPTIMISATION $<$<AND:$<NOT:$<BOOL:${KELVORA_TSAN}>>,$<NOT:$<CONFIG:Debug>>>:-Og>)

# The checkout's own path reaches only the few files that need it
# (program_root_dir(), the silent-failure context, the tests' source_dir()):
# a define on every target would make each checkout's objects differ and
# defeat the compiler cache between checkouts.
function(kelvora_source_dir_define)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS KELVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# The .cpp files below DIRS less those below EXCLUDE_DIRS (both relative to the
# calling folder), into the variable named by out.
function(kelvora_glob_sources out dirs exclude_dirs)
  set(sources)
  foreach(d IN LISTS dirs)
    cmake_path(ABSOLUTE_PATH d BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE base)
    string(REGEX REPLACE "/$" "" base "${base}")
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${base}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(d IN LISTS exclude_dirs)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${d}/")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(kelvora_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE_DIRS;DEPS" ${ARGN})
  set(sources)
  kelvora_glob_sources(sources "${ARG_DIRS}" "${ARG_EXCLUDE_DIRS}")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${KELVORA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_definitions(${name} PUBLIC
      $<$<BOOL:${KELVORA_PACKAGED}>:KELVORA_PACKAGED=1>)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_compile_definitions(${name} INTERFACE
      $<$<BOOL:${KELVORA_PACKAGED}>:KELVORA_PACKAGED=1>)
  endif()
endfunction()

function(kelvora_tool_module)
  cmake_parse_arguments(ARG "" "" "EXCLUDE_DIRS;DEPS" ${ARGN})
  kelvora_glob_sources(sources "." "${ARG_EXCLUDE_DIRS}")
  if(sources)
    target_sources(kelvora_tools PRIVATE ${sources})
  endif()
  if(ARG_DEPS)
    target_link_libraries(kelvora_tools PUBLIC ${ARG_DEPS})
  endif()
endfunction()

if(NOT TARGET kelvora_tsan_tests)
  add_custom_target(kelvora_tsan_tests)
endif()

include(GoogleTest)

function(kelvora_test_area name)
  cmake_parse_arguments(ARG "GUI;TSAN" "TSAN_PROCESSORS" "DIR;DEPS;EXCLUDE_DIRS" ${ARGN})
  if(KELVORA_TSAN AND NOT ARG_TSAN)
    return()
  endif()
  set(sources)
  foreach(d IN LISTS ARG_DIR)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${d}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(d IN LISTS ARG_EXCLUDE_DIRS)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/tests/${d}/")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${KELVORA_WARNINGS} ${KELVORA_TEST_OPTIMISATION})
  if(KELVORA_PRECOMPILED_HEADERS)
    # The test support library's precompiled header: the same flags as here.
    target_precompile_headers(${name} REUSE_FROM kelvora_testsupport)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvora_testsupport GTest::gtest GTest::gmock)
  # One label per test (a list would not survive test discovery): "gui" for
  # display tests, else the area. The ThreadSanitizer build holds only TSAN areas.
  list(GET ARG_DIR 0 labels)
  # Tests find the source and artifacts folders through the source folder
  # compiled into their support library. One variable at most: the discovered
  # tests' properties do not keep a list.
  set(environment "KELVORA_OWN_DISPLAY=0")
  if(ARG_GUI)
    set(labels gui)
    # Each display test gets an X server of its own: tests running side by side
    # on one display share its clipboard, stacking order and focus.
    set(environment "KELVORA_OWN_DISPLAY=1")
  endif()
  set(processors 1)
  if(KELVORA_TSAN)
    add_dependencies(kelvora_tsan_tests ${name})
    if(ARG_TSAN_PROCESSORS)
      set(processors ${ARG_TSAN_PROCESSORS})
    endif()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" ENVIRONMENT "${environment}" PROCESSORS ${processors}
    DISCOVERY_TIMEOUT 60)
endfunction()
