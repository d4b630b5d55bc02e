#!/usr/bin/env bash
# A project cloned anew over the folder a variable was chosen for, as a person meets it on a
# virtual desktop: PROJ_KEY chosen for ~/proj and received by xterm's zsh there, then
# `mv ~/proj ~/proj.old; git clone ... ~/proj` while the window shows the variables, the clone's own
# .env.warden listing PROJ_KEY. The row's Status turns red on its own, and the details, reached by
# Tab and copied with Ctrl+C, say that the folder now at ~/proj is not the one chosen and how to
# put it right. In the shell, `cd ~/proj` gets nothing, no password is asked, and the helper
# says why in one line, once however often the shell comes back.
#
#   RemadeFolder.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

command -v git >/dev/null || skip "git is not installed"
python3 -c 'import tkinter' 2>/dev/null || skip "python3's tkinter, which reads the clipboard, is not installed"

# What the desktop's clipboard holds, as a program pasting it receives it.
clipboard() { python3 -c 'import tkinter; t = tkinter.Tk(); t.withdraw(); print(t.clipboard_get(), end="")' 2>/dev/null; }
# Everything the xterm showed, as the terminal itself logged it.
session_log="$work/xterm-session.log"
told() { grep -acF -- "$1" "$session_log" 2>/dev/null || true; }
line="hush-warden-shell-helper: Not given here: PROJ_KEY. This folder is not the one chosen at ~/proj (it was made again or replaced); choose it again in Hushwarden's editor."
sentence="The folder now at ~/proj is not the one PROJ_KEY was chosen for, so no shell there receives it. To use this folder, choose it again in the editor (Edit)."

# The project upstream, its .env.warden committed as a team keeps it.
git init -q "$HOME/upstream"
printf 'PROJ_KEY\n' >"$HOME/upstream/.env.warden"
git -C "$HOME/upstream" add .env.warden
git -C "$HOME/upstream" -c user.name=Team -c user.email=team@example.org commit -qm "List PROJ_KEY"

echo "1. The application starts; onboarding installs the zsh integration and approves XTerm"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
settle
shot started
onboarding_installs_zsh_integration
onboarding_approves_xterm

echo "2. PROJ_KEY is chosen for ~/proj in the editor"
mkdir -p "$HOME/proj"
editor_adds_folder_variable PROJ_KEY proj-secret-1 proj

echo "3. xterm's zsh receives it in ~/proj"
open_xterm -l -lf "$session_log"
in_xterm 'cd ~/proj'
enter_password prompt-release-folder
in_xterm 'env > ~/before.env; cd ~'
wait_for 30 test -s "$HOME/before.env" || fail "the shell wrote nothing"
has_line "$HOME/before.env" PROJ_KEY=proj-secret-1 || fail "no PROJ_KEY in ~/proj before the new clone"

echo "4. ~/proj cloned anew while the window shows it: Status turns red on its own"
activate "$window" || fail "the window did not take the keyboard"
settle
red_before=$(red_pixels "$window")
shot before-clone
in_xterm 'mv ~/proj ~/proj.old; git clone -q ~/upstream ~/proj'
wait_for 30 has_line "$HOME/proj/.env.warden" PROJ_KEY || fail "the clone has no .env.warden"
status_red() { [ "$(red_pixels "$window")" -gt $((red_before + 40)) ]; }
wait_for 30 status_red || fail "the row's Status did not change ($(red_pixels "$window") red pixels, $red_before before)"
shot status-folder-replaced

echo "5. The details, by keyboard, say that the folder at ~/proj is not the one chosen"
activate "$window" || fail "the window did not take the keyboard for the details"
press ctrl+f
settle
search_focused=$(accent_pixels)
tab_to_list || fail "Tab never reached the variable list"
red_list=$(red_pixels "$window")
panel_open() { [ "$(red_pixels "$window")" -gt $((red_list + 40)) ]; }   # its red Delete
press Return
wait_for 30 panel_open || fail "Return on PROJ_KEY's row opened no details"
settle
shot details-folder-replaced
# From the list, Tab goes to the activation beside the status, then to the sentence.
press Tab Tab ctrl+a ctrl+c
copied_sentence() { [ "$(clipboard)" = "$sentence" ]; }
wait_for 30 copied_sentence || fail "the details say: $(clipboard)"
settle
shot details-sentence-copied
press Escape

echo "6. In the shell, ~/proj gets nothing, no password is asked, and the helper says why once"
in_xterm 'cd ~/proj; env > ~/after.env; cd ~; cd ~/proj; cd ~; cd ~/proj; echo walked > ~/walked.txt'
wait_for 30 has_line "$HOME/walked.txt" walked || fail "the shell did not walk"
other_window >/dev/null && fail "a password was asked for a folder that gets nothing"
lacks "$HOME/after.env" PROJ_KEY || fail "the new clone received PROJ_KEY"
wait_for 30 eval '[ "$(told "$line")" -ge 1 ]' || fail "the shell was not told: $(tail -c 600 "$session_log")"
[ "$(told "Not given here")" = 1 ] || fail "the shell was told $(told "Not given here") times"
[ "$(told "PROJ_KEY=")" = 0 ] || fail "a value reached the terminal"
activate "$xterm_window" || fail "the xterm did not take the keyboard"
sleep 0.5
shot shell-told

quit_application
echo PASSED
