# Warnings and sanitizers for the project's own code. Everything compiled in
# this tree is our own (strongSwan, Qt and GoogleTest come prebuilt), so the
# flags apply tree-wide; third-party headers are included as SYSTEM.
set(KVR_WARNINGS -Wall -Wextra)
if(KVR_WERROR)
  list(APPEND KVR_WARNINGS -Werror)
endif()
add_compile_options(${KVR_WARNINGS})

if(KVR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(GTest REQUIRED)

# kvr_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [PROPERTIES ...])
# One GoogleTest executable registered with CTest as a whole.
function(kvr_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# kvr_add_subdirectories(): adds every direct sub-folder holding a CMakeLists.txt.
macro(kvr_add_subdirectories)
  file(GLOB _kvr_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _kvr_children)
  foreach(_kvr_child IN LISTS _kvr_children)
    get_filename_component(_kvr_dir ${_kvr_child} DIRECTORY)
    add_subdirectory(${_kvr_dir})
  endforeach()
endmacro()

# kvr_install_configured(TEMPLATE DESTINATION NAME VARIABLE RELATIVE_PATH)
# installs TEMPLATE as DESTINATION/NAME (relative to the prefix) with
# @VARIABLE@ replaced by the prefix joined with RELATIVE_PATH. The prefix is
# the one of the install itself (`cmake --install --prefix`, a package's
# /usr), not the configured one: files that name installed programs must
# follow the tree wherever it is installed.
function(kvr_install_configured template destination name variable relative)
  get_filename_component(template "${template}" ABSOLUTE)
  set(target "${destination}/${name}")
  install(CODE "set(${variable} \"\${CMAKE_INSTALL_PREFIX}/${relative}\")
configure_file(\"${template}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${target}\" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${target}\")")
endfunction()

# Fuzz targets: kvr_add_fuzzer(name SOURCES ... LIBS ... [RUNS n] [ARGS ...])
# builds a libFuzzer program when KVR_FUZZ is on and registers a bounded run
# of it with the extra libFuzzer flags ARGS (label "fuzz"). Every fuzzer joins the kvr_fuzzers target.
if(KVR_FUZZ)
  # Everything in this configuration carries the coverage the fuzzers steer by.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(kvr_fuzzers)
endif()
function(kvr_add_fuzzer name)
  if(NOT KVR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(kvr_fuzzers ${name})
  add_test(NAME ${name} COMMAND ${name} -runs=${ARG_RUNS} -max_total_time=120 ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
