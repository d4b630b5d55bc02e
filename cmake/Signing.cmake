# Code signing of the build's own programs (the "hwsig" signature block).
#
#   HUSHWARDEN_SIGN=ON (default): programs are signed as the last build step with the team
#     key; its public half is compiled into every program as the only trust anchor.
#   HUSHWARDEN_SIGNING_KEY=/path/key.pem: sign with this team key. Without it, a key is
#     generated once under the build folder (signing/team-key.pem, mode 0600) and kept
#     across rebuilds and "ninja clean"; delete the build folder to change team.
#   HUSHWARDEN_SIGN=OFF: unsigned programs, no trust anchor: the application runs as the
#     development preview.
#
# No private key is ever committed or compiled in.
option(HUSHWARDEN_SIGN "Sign the programs and the bundle as the last build step" ON)
set(HUSHWARDEN_SIGNING_KEY "" CACHE FILEPATH "PEM file of the team's P-256 key (empty: generate one in the build folder)")

set(HUSHWARDEN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
if(HUSHWARDEN_SIGN)
  if(HUSHWARDEN_SIGNING_KEY)
    get_filename_component(HUSHWARDEN_TEAM_KEY "${HUSHWARDEN_SIGNING_KEY}" ABSOLUTE)
    if(NOT EXISTS "${HUSHWARDEN_TEAM_KEY}")
      message(FATAL_ERROR "HUSHWARDEN_SIGNING_KEY names no file: ${HUSHWARDEN_TEAM_KEY}")
    endif()
    set(HUSHWARDEN_GENERATE_TEAM_KEY OFF)
  else()
    set(HUSHWARDEN_TEAM_KEY ${CMAKE_BINARY_DIR}/signing/team-key.pem)
    set(HUSHWARDEN_GENERATE_TEAM_KEY ON)
  endif()
endif()

# The library that compiles in the trust anchor. Called once, by platform/codesign.
function(hushwarden_add_trust_anchor_library name)
  set(source ${HUSHWARDEN_GENERATED_DIR}/CompiledTeamKey.cpp)
  if(HUSHWARDEN_SIGN)
    set(steps COMMAND ${CMAKE_COMMAND} -E make_directory ${HUSHWARDEN_GENERATED_DIR})
    set(inputs "")
    if(HUSHWARDEN_GENERATE_TEAM_KEY)
      # The key is a by-product, never an OUTPUT, so "ninja clean" cannot delete the team.
      list(APPEND steps COMMAND hushwarden-sign generate-key ${HUSHWARDEN_TEAM_KEY})
    else()
      list(APPEND inputs ${HUSHWARDEN_TEAM_KEY})
    endif()
    list(APPEND steps COMMAND hushwarden-sign anchor ${HUSHWARDEN_TEAM_KEY} ${source})
    add_custom_command(OUTPUT ${source} ${steps} DEPENDS ${inputs}
      COMMENT "Compiling in the team's trust anchor" VERBATIM)
  else()
    file(MAKE_DIRECTORY ${HUSHWARDEN_GENERATED_DIR})
    file(CONFIGURE OUTPUT ${source} CONTENT [[
// Written by the build for an unsigned build: no trust anchor.
#include "platform/codesign/CompiledTrustAnchor.h"

namespace hushwarden::generated {

std::span<const unsigned char> compiledTeamPublicKey() noexcept { return {}; }

}  // namespace hushwarden::generated
]])
  endif()
  # The key's bytes alone, for a program that links no crypto library (the shell helper).
  add_library(${name}_key STATIC ${source})
  hushwarden_include_root(${name}_key FOLDERS platform/codesign)
  target_link_libraries(${name}_key PUBLIC hw_crypto_types)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC ${name}_key)
endfunction()

# Signs a program as the last step of its build:
#   hushwarden_sign_target(hush-warden IDENTIFIER com.hushwarden.Hushwarden.cli)
# Nothing may rewrite the file afterwards (strip removes the block).
#
# First the program's debug information moves into a file of its own beside it,
# PROGRAM.debug, which the program names in its debug link: gdb and the sanitizers'
# symbolizers find it there (or in a .debug folder beside the program), and what is
# signed, sealed into a bundle and hashed at every start is the code alone. A bundle
# copies the .debug file beside its copy of the program (hushwarden_bundle_program).
function(hushwarden_sign_target target)
  cmake_parse_arguments(ARG "" "IDENTIFIER" "" ${ARGN})
  if(NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "hushwarden_sign_target(${target}) needs an IDENTIFIER")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy (binutils) is needed to keep the programs' debug information apart")
  endif()
  set(program $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${program} ${program}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${program}.debug ${program}
    COMMENT "Keeping the debug information of ${target} apart" VERBATIM)
  if(NOT HUSHWARDEN_SIGN)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND hushwarden-sign sign ${HUSHWARDEN_TEAM_KEY} ${ARG_IDENTIFIER} ${program}
    COMMENT "Signing ${target} as ${ARG_IDENTIFIER}" VERBATIM)
  # The anchor step makes the generated key before anything is signed with it.
  add_dependencies(${target} hushwarden-sign hw_codesign_anchor)
endfunction()

# The commands that copy a program signed by hushwarden_sign_target into a bundle folder,
# with its debug file beside it under the name its debug link gives:
#   hushwarden_bundle_program(steps hush-warden ${bundle}/Contents/Helpers/hush-warden)
# appends them to the list variable `steps`.
function(hushwarden_bundle_program steps target destination)
  get_filename_component(folder ${destination} DIRECTORY)
  set(${steps} ${${steps}}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${destination}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}>.debug ${folder}/$<TARGET_FILE_NAME:${target}>.debug
    PARENT_SCOPE)
endfunction()

# Seals an assembled bundle folder (its programs already signed) with its manifest:
#   hushwarden_seal_bundle(hushwarden-bundle BUNDLE ${dir}/Hushwarden.app IDENTIFIER com.hushwarden.app
#                          DEPENDS <the files or targets that assemble the bundle>)
# adds the target hushwarden-bundle, built by default, which seals again whenever one of
# DEPENDS changes. The manifest must be the last thing written into the bundle.
function(hushwarden_seal_bundle name)
  cmake_parse_arguments(ARG "" "BUNDLE;IDENTIFIER" "DEPENDS" ${ARGN})
  if(NOT ARG_BUNDLE OR NOT ARG_IDENTIFIER)
    message(FATAL_ERROR "hushwarden_seal_bundle(${name}) needs BUNDLE and IDENTIFIER")
  endif()
  if(NOT HUSHWARDEN_SIGN)
    add_custom_target(${name} ALL DEPENDS ${ARG_DEPENDS})
    return()
  endif()
  set(manifest ${ARG_BUNDLE}/Contents/CodeSignature/manifest)
  add_custom_command(OUTPUT ${manifest}
    COMMAND hushwarden-sign seal ${HUSHWARDEN_TEAM_KEY} ${ARG_IDENTIFIER} ${ARG_BUNDLE}
    DEPENDS ${ARG_DEPENDS} hw_codesign_anchor
    COMMENT "Sealing ${ARG_BUNDLE}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${manifest})
endfunction()
