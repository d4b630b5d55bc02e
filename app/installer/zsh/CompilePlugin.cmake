# Compiles the zsh plugin with zsh's own zcompile into PLUGIN.zwc beside it. A shell that
# sources the plugin reads the compiled copy in its place while the copy is at least as
# new as the plugin and was made by the same zsh version; otherwise zsh reads the plugin
# itself, so a copy that is stale or from another zsh costs time, never the plugin's work.
# -U: the user's aliases, which zsh would expand while reading the source, are not
# compiled in either way. -R: the copy is read into the shell's memory, not mapped, so a
# later update of the file changes nothing in a running shell.
#   cmake -DZSH=... -DPLUGIN=... -P CompilePlugin.cmake
file(REMOVE "${PLUGIN}.zwc")
execute_process(COMMAND "${ZSH}" -f -c "zcompile -U -R -- \"\$1\"" zsh "${PLUGIN}"
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT EXISTS "${PLUGIN}.zwc")
  message(FATAL_ERROR "zcompile of ${PLUGIN} failed: ${errors}")
endif()
# zcompile writes its file read-only; every other file of the bundle is writable by its
# owner, and a copy of the bundle (the move to ~/Applications) makes each file so, which
# would no longer match the mode the seal records.
file(CHMOD "${PLUGIN}.zwc" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
