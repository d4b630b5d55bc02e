# Warnings and hardening for every target of the project, set once here.
add_compile_options(
  -Wall -Wextra -Wshadow -Werror
  -Werror=switch -Werror=return-type
  -D_GLIBCXX_ASSERTIONS
  -fstack-protector-strong
)
add_link_options(-Wl,-z,relro,-z,now)

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT HUSHWARDEN_SANITIZE)
  add_compile_definitions(_FORTIFY_SOURCE=2)
  # GCC 12's flow-based bounds warnings misfire on std::vector and std::string copies once
  # inlined at -O2/-O3 (GCC bugs 105651, 107852), and so does its maybe-uninitialized on
  # std::optional members of inlined temporaries. They stay warnings here; the test build,
  # unoptimized and sanitized, keeps every warning an error and checks bounds at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
                        -Wno-error=restrict -Wno-error=maybe-uninitialized)
  endif()
endif()

if(HUSHWARDEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The test areas: every test carries one label from here, so ctest -L <area> runs one area.
set(HUSHWARDEN_TEST_AREAS model platform store authorization ipc activity installer folders services appmodel cli kit ui
    e2e)

option(HUSHWARDEN_TEST_PER_CASE "Register every GoogleTest case as its own CTest test" OFF)

# Registers a GoogleTest program with CTest under one area label, so one area runs alone:
#   hushwarden_add_test(hw_model_tests LABEL model SOURCES a.cpp b.cpp LIBS hw_model)
# By default each program is one CTest test: a sanitizer build pays its start-up once per
# program instead of once per case, which keeps the suite inside CI's time on two cores.
# HUSHWARDEN_TEST_PER_CASE=ON lists every case separately for finer reports.
function(hushwarden_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "hushwarden_add_test(${name}) needs a LABEL")
  elseif(NOT ARG_LABEL IN_LIST HUSHWARDEN_TEST_AREAS)
    message(FATAL_ERROR "hushwarden_add_test(${name}): LABEL ${ARG_LABEL} is none of: ${HUSHWARDEN_TEST_AREAS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} hw_testkit GTest::gmock_main)
  if(HUSHWARDEN_TEST_PER_CASE)
    gtest_discover_tests(${name}
      NO_PRETTY_VALUES
      PROPERTIES LABELS ${ARG_LABEL}
      DISCOVERY_TIMEOUT 60)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 900)
  endif()
endfunction()

# Registers a check that is a command rather than a GoogleTest program, under one area
# label as above:
#   hushwarden_add_script_test(include_direction LABEL platform COMMAND sh check.sh ...)
function(hushwarden_add_script_test name)
  cmake_parse_arguments(ARG "" "LABEL" "COMMAND" ${ARGN})
  if(NOT ARG_LABEL IN_LIST HUSHWARDEN_TEST_AREAS)
    message(FATAL_ERROR "hushwarden_add_script_test(${name}) needs a LABEL from: ${HUSHWARDEN_TEST_AREAS}")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 120)
endfunction()

# Registers a second run of a test program with every device key sealed by a software TPM
# that the program starts itself (HUSHWARDEN_TEST_DEVICE_KEYS=tpm), under the program's
# area label and "tpm":
#   hushwarden_add_tpm_run(hw_store_tests LABEL store)
# Where swtpm is not installed the run is left out, and said so.
function(hushwarden_add_tpm_run name)
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  if(NOT ARG_LABEL IN_LIST HUSHWARDEN_TEST_AREAS)
    message(FATAL_ERROR "hushwarden_add_tpm_run(${name}) needs a LABEL from: ${HUSHWARDEN_TEST_AREAS}")
  endif()
  find_program(HUSHWARDEN_SWTPM swtpm)
  if(NOT HUSHWARDEN_SWTPM)
    message(STATUS "swtpm not found: ${name} runs without a TPM only")
    return()
  endif()
  if(HUSHWARDEN_TEST_PER_CASE)
    gtest_discover_tests(${name}
      TEST_SUFFIX ".tpm"
      NO_PRETTY_VALUES
      PROPERTIES LABELS "${ARG_LABEL};tpm" ENVIRONMENT HUSHWARDEN_TEST_DEVICE_KEYS=tpm
      DISCOVERY_TIMEOUT 60)
  else()
    add_test(NAME ${name}_tpm COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}_tpm PROPERTIES LABELS "${ARG_LABEL};tpm" TIMEOUT 900
                         ENVIRONMENT HUSHWARDEN_TEST_DEVICE_KEYS=tpm)
  endif()
endfunction()
