# Adds every direct sub-folder of DIR that has a CMakeLists.txt, in name order,
# so that areas can grow their own tests, benchmarks and fuzzers independently.
function(orrin_add_children dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# orrin_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS l ...])
# A GoogleTest executable whose cases are registered with CTest one by one.
function(orrin_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# orrin_add_fuzzer(NAME SOURCES a.cpp ... LIBS lib ...)
function(orrin_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ORRIN_FUZZERS ${name})
endfunction()

# orrin_add_benchmark(NAME SOURCES a.cpp ... LIBS lib ...)
function(orrin_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# orrin_isa_sources(TARGET ISA FLAGS... SOURCES ...)
# Compiles the given files of a target for one instruction set; the rest of the
# target stays at the x86-64 baseline and picks these paths at run time.
function(orrin_isa_sources target)
  cmake_parse_arguments(I "" "" "FLAGS;SOURCES" ${ARGN})
  target_sources(${target} PRIVATE ${I_SOURCES})
  set_source_files_properties(${I_SOURCES} TARGET_DIRECTORY ${target}
                              PROPERTIES COMPILE_OPTIONS "${I_FLAGS}")
endfunction()
