# The filter module: libxpsfilter.so for the pipeline, and the same objects as a static
# library for the unit tests.
file(GLOB_RECURSE filter_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/common/*.cpp
  ${CMAKE_SOURCE_DIR}/processing/*.cpp
  ${CMAKE_SOURCE_DIR}/tickets/*.cpp
  ${CMAKE_SOURCE_DIR}/images/*.cpp
  ${CMAKE_SOURCE_DIR}/filter/*.cpp
  ${CMAKE_SOURCE_DIR}/server/*.cpp)

if(filter_sources)
  add_library(xpsfilter_objects OBJECT ${filter_sources})
  target_include_directories(xpsfilter_objects PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(xpsfilter_objects PUBLIC xpsplatform)
  set_target_properties(xpsfilter_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(xpsfilter SHARED $<TARGET_OBJECTS:xpsfilter_objects>)
  target_link_libraries(xpsfilter PRIVATE xpsplatform)
  # clang links the sanitizer runtimes into programs only, which export them to the modules
  # they load; a sanitized module of clang's is therefore left with those symbols undefined.
  if(NOT XPS_FUZZ)
    target_link_options(xpsfilter PRIVATE -Wl,--no-undefined)
  endif()

  add_library(xpsfilter_static STATIC $<TARGET_OBJECTS:xpsfilter_objects>)
  target_include_directories(xpsfilter_static PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(xpsfilter_static PUBLIC xpsplatform)
endif()

file(GLOB filter_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
if(filter_sources AND filter_test_sources)
  add_executable(filter_tests ${filter_test_sources})
  target_link_libraries(filter_tests PRIVATE xpsfilter_static xpshost_memory xpsplatform xps_imaging_test_support
    ${CMAKE_DL_LIBS})
  target_compile_definitions(filter_tests PRIVATE
    XPS_FILTER_MODULE_PATH="$<TARGET_FILE:xpsfilter>"
    XPS_PLATFORM_TEST_DATA="${CMAKE_SOURCE_DIR}/platform/tests/data")
  add_dependencies(filter_tests xpsfilter)
  xps_add_test_program(filter_tests 40)
endif()
