# Writes the zsh plugin: its template with the export-stream reader put in at the
# @HUSHWARDEN_EXPORT_STREAM_READER@ line, so the reader has one source that its own
# tests and the shipped plugin share.
#   cmake -DTEMPLATE=... -DREADER=... -DOUTPUT=... -P GeneratePlugin.cmake
file(READ "${TEMPLATE}" template)
file(READ "${READER}" reader)
string(FIND "${template}" "@HUSHWARDEN_EXPORT_STREAM_READER@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE} has no @HUSHWARDEN_EXPORT_STREAM_READER@ line")
endif()
string(REPLACE "@HUSHWARDEN_EXPORT_STREAM_READER@\n" "${reader}" plugin "${template}")
file(WRITE "${OUTPUT}.new" "${plugin}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
