# Writes the zsh export-stream reader: apply-export-stream.zsh.in with the entries of the
# name rule's table put in. The exact names without a lower-case letter go at
# @HUSHWARDEN_RESERVED_NAMES@ as the keys and values of an associative array (NAME 1 NAME 1
# ..., plain words on one line), the prefixes ("x*") and suffixes ("*x") at @HUSHWARDEN_RESERVED_PATTERN@
# as one quoted zsh pattern. The exact names with a lower-case letter replace the
# @HUSHWARDEN_RESERVED_LOWER_CASE_NAMES@ line, which ends the template: a top-level
# `return 0`, the line "hush-warden refused names" with the lines' stamp (at
# @HUSHWARDEN_RESERVED_LOWER_CASE_STAMP@ as well), then a line for each first two letters
# ("co: compstate compprefuncs ..."), lines zsh never reads when it sources the file and the
# reader reads when it needs them. A template without that line
# (an earlier reader, for comparison) gets every exact name at @HUSHWARDEN_RESERVED_NAMES@.
# An entry is HUSHWARDEN_RESERVED(kind, "name"), or HUSHWARDEN_RESERVED_BECAUSE(kind, "name",
# "why") where the reason is not one a real zsh shows; HUSHWARDEN_ACCEPTED("NAME", "why"),
# a name the rule accepts, is left out. The table is C++ as well; an entry this cannot read
# stops the build rather than leaving the shell with a shorter list than the application.
function(hushwarden_write_export_stream_reader template table output)
  file(STRINGS "${table}" lines)
  set(exact "")
  set(lower "")
  set(patterns "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^//")
      continue()
    endif()
    if(line MATCHES "^HUSHWARDEN_ACCEPTED\\(\"[A-Za-z_][A-Za-z0-9_]*\", \"[^\"]+\"\\)$")
      continue()
    endif()
    if(NOT line MATCHES "^HUSHWARDEN_RESERVED(_BECAUSE)?\\((ours|special|setting|code), \"([^\"]+)\"(, \"[^\"]+\")?\\)$")
      message(FATAL_ERROR "${table}: cannot read \"${line}\"")
    endif()
    set(name "${CMAKE_MATCH_3}")
    set(macro "${CMAKE_MATCH_1}")
    set(because "${CMAKE_MATCH_4}")
    if((macro STREQUAL "" AND NOT because STREQUAL "") OR (NOT macro STREQUAL "" AND because STREQUAL ""))
      message(FATAL_ERROR "${table}: \"${line}\": a reason goes with HUSHWARDEN_RESERVED_BECAUSE, and only there")
    endif()
    if(NOT name MATCHES "^(\\*?[A-Za-z_][A-Za-z0-9_]*|[A-Za-z_][A-Za-z0-9_]*\\*)$")
      message(FATAL_ERROR "${table}: \"${name}\" is not a name, a prefix or a suffix")
    endif()
    if(name MATCHES "\\*")
      list(APPEND patterns "${name}")
    elseif(name MATCHES "[a-z]")
      list(APPEND lower "${name}")
    else()
      list(APPEND exact "${name} 1")
    endif()
  endforeach()
  if((exact STREQUAL "" AND lower STREQUAL "") OR patterns STREQUAL "")
    message(FATAL_ERROR "${table} holds no names or no prefixes")
  endif()
  list(JOIN patterns "|" pattern)

  file(READ "${template}" reader)
  set(marker "\n@HUSHWARDEN_RESERVED_LOWER_CASE_NAMES@\n")
  string(FIND "${reader}" "${marker}" at)
  if(at EQUAL -1)
    foreach(name IN LISTS lower)
      list(APPEND exact "${name} 1")
    endforeach()
  else()
    string(LENGTH "${reader}" length)
    string(LENGTH "${marker}" marker_length)
    math(EXPR at "${at} + ${marker_length}")
    if(NOT at EQUAL length)
      message(FATAL_ERROR "${template}: @HUSHWARDEN_RESERVED_LOWER_CASE_NAMES@ must be its last line")
    endif()
    # A line for each first two letters (a one-letter name alone), so that a name is looked
    # for among the few that share them.
    set(firsts "")
    foreach(name IN LISTS lower)
      string(SUBSTRING "${name}" 0 2 first)
      list(APPEND firsts "${first}")
      list(APPEND "starting_with_${first}" "${name}")
    endforeach()
    list(REMOVE_DUPLICATES firsts)
    list(SORT firsts)
    set(lines "")
    foreach(first IN LISTS firsts)
      list(JOIN "starting_with_${first}" " " names)
      string(APPEND lines "${first}: ${names}\n")
    endforeach()
    # The stamp the line before them and the reader's start both carry: how many names,
    # how many characters the lines hold (without the last line's end) and the start of
    # their digest, so that the reader takes only the lines it was built with, whole.
    list(LENGTH lower count)
    string(LENGTH "${lines}" length)
    math(EXPR length "${length} - 1")
    string(SHA256 digest "${lines}")
    string(SUBSTRING "${digest}" 0 16 digest)
    set(stamp "${count} ${length} ${digest}")
    string(REPLACE "${marker}" "\nreturn 0\nhush-warden refused names ${stamp}\n${lines}" reader "${reader}")
    string(REPLACE "@HUSHWARDEN_RESERVED_LOWER_CASE_STAMP@" "${stamp}" reader "${reader}")
  endif()
  list(JOIN exact " " exact)
  string(FIND "${reader}" "@HUSHWARDEN_RESERVED_NAMES@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${template} has no @HUSHWARDEN_RESERVED_NAMES@")
  endif()
  string(FIND "${reader}" "@HUSHWARDEN_RESERVED_PATTERN@" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${template} has no @HUSHWARDEN_RESERVED_PATTERN@")
  endif()
  string(REPLACE "@HUSHWARDEN_RESERVED_NAMES@" "${exact}" reader "${reader}")
  string(REPLACE "@HUSHWARDEN_RESERVED_PATTERN@" "'(${pattern})'" reader "${reader}")
  # Written only when it changes, so a new configure does not rebuild the plugin.
  set(previous "")
  if(EXISTS "${output}")
    file(READ "${output}" previous)
  endif()
  if(NOT previous STREQUAL reader)
    file(WRITE "${output}" "${reader}")
  endif()
endfunction()
