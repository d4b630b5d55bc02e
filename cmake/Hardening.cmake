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
endif()

if(HUSHWARDEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Registers a GoogleTest program with CTest under one area label, so one area runs alone:
#   hushwarden_add_test(hw_model_tests LABEL model SOURCES a.cpp b.cpp LIBS hw_model)
function(hushwarden_add_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "hushwarden_add_test(${name}) needs a LABEL")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} hw_testkit GTest::gmock_main)
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
