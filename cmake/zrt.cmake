# zrt_library(NAME DIR DEPS...): one static library per package, sources globbed
# so that adding a file needs no edit here.
function(zrt_library name)
  cmake_parse_arguments(Z "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${Z_DEPS})
endfunction()

# zrt_tests(DEPS... [LINUX_ONLY NAME...]): every *_test.cpp in the folder becomes a test
# binary. Those named in LINUX_ONLY (network namespaces, /proc, Linux-only calls) are built
# only on Linux; elsewhere each shows in ctest as one skipped test that says why.
function(zrt_tests)
  cmake_parse_arguments(Z "" "LABELS" "DEPS;LINUX_ONLY" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    get_filename_component(d ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${d}_${n})
    if(n IN_LIST Z_LINUX_ONLY AND NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
      add_test(NAME ${target}
               COMMAND sh -c "echo '${target}: needs Linux network namespaces'; exit 77")
      set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${d}")
      continue()
    endif()
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${Z_DEPS} GTest::gtest GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE
      ZRT_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
      ZRT_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ZRT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS "${d}")
  endforeach()
endfunction()
