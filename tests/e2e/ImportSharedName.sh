#!/usr/bin/env bash
# Two projects in one home that both keep DEBUG, imported as a person imports them on a virtual
# desktop: a Django project's .env in ~/shop, then a Node project's in ~/nodeapp. The first
# imports. The second's review marks DEBUG as already active for ~/shop before anything is
# asked, and Return there starts nothing: no question, no password, its .env untouched and
# nothing recorded in Activity. The person follows the review's advice: finds DEBUG by the
# search field, deactivates it from its details by keyboard, and imports the Node project
# again, which goes through. (The window test with the real model reads the review's words.)
#
#   ImportSharedName.sh BUNDLE FAKE_LOGIND SHOTS
#
# Its setup, in namespaces of its own, and its helpers are FirstHourSession.sh's.
set -euo pipefail

# shellcheck source=FirstHourSession.sh
. "$(dirname "$0")/FirstHourSession.sh" "$@"

# A person who set up earlier: no onboarding in the way.
mkdir -p "$HOME/.config/Hushwarden" "$HOME/shop" "$HOME/nodeapp"
printf '[General]\nfirstLaunchOnboarding.completedVersion=1\n' >"$HOME/.config/Hushwarden/Hushwarden.conf"
printf 'DEBUG=True\nSECRET_KEY=django-insecure-7h$k(x)@q\nDATABASE_URL=postgres://app:pw@db:5432/app\nALLOWED_HOSTS=localhost,127.0.0.1\n' \
  >"$HOME/shop/.env"
printf 'DEBUG=app:*\nNODE_ENV=development\nPORT=3000\n' >"$HOME/nodeapp/.env"
chmod 0600 "$HOME/shop/.env" "$HOME/nodeapp/.env"
node_env_before=$(sha256sum <"$HOME/nodeapp/.env")

# The application's alerts and its password prompt carry its name; the prompt shows its
# password field in the accent ring, an alert does not.
picker_open() { has_window '^Choose an environment folder$'; }
confirmation() { has_window '^Confirm Import$'; }
# Import .env, the folder typed into the picker, up to the review on screen.
open_review() {  # folder screenshot
  activate "$window" || fail "the window did not take the keyboard for the import"
  press_until 695 95 picker_open || fail "no folder picker"   # Import .env
  activate "$(window_named '^Choose an environment folder$')" || fail "the folder picker did not take the keyboard"
  xdotool type --delay 10 "$1"
  xdotool key Return
  wait_for 30 sheet_open || fail "no import review for $1"
  sleep 0.5
  look_when_idle "$window" || fail "the review could not be looked at"
  shot "$2"
}
# Return on the review asks once more; the person moves to "Import and Delete Files" and presses it.
confirm_import() {
  key_until Return confirmation || fail "no confirmation"   # Import and Delete Files…
  activate "$(window_named '^Confirm Import$')" || fail "the import's confirmation did not take the keyboard"
  xdotool key Tab space
}
# After the confirmation: the password, the plaintext file gone, DEBUG listed, and the result
# read and closed.
import_completes() {  # folder what screenshot
  enter_password "prompt-import-$1"
  wait_for 30 test ! -e "$HOME/$1/.env" || fail "the $2 .env is still there"
  has_line "$HOME/$1/.env.warden" DEBUG || fail "no .env.warden listing DEBUG in ~/$1"
  wait_for 30 other_window >/dev/null || fail "no result of the $2 import"
  sleep 0.5
  shot "import-$1-complete"
  activate "$(other_window)" || fail "the $2 import's result did not take the keyboard"
  xdotool key Return
  wait_for 30 prompt_gone || fail "the $2 import's result stayed"
}
# What a window shows in red: the review's marks and warning, an alert's icon.
red_now() { need "${1:-}" "a window"; red_pixels "$1"; }
audit_state() { find "$support" -path '*Audit*' -type f -exec sha256sum {} + 2>/dev/null | sort; }

echo "1. The application starts on the Variables page"
start_application
wait_for 30 window_drawn || fail "the window drew nothing"
wait_for 30 light_at_corner >/dev/null || fail "the window cannot be read"
settle
page_light=$(light_at_corner)
shot started

echo "2. The Django project's .env imports"
open_review "$HOME/shop" review-shop
first_review_red=$(red_now "$window")
confirm_import
import_completes shop Django

echo "3. The Node project's review names DEBUG as active for ~/shop, before anything is asked"
audit_before=$(audit_state)
[ -n "$audit_before" ] || fail "no Activity files after the first import"
open_review "$HOME/nodeapp" review-nodeapp
other_window >/dev/null && fail "something was asked before the review was answered"
second_review_red=$(red_now "$window")
echo "   red in the review: $first_review_red without a name active elsewhere, $second_review_red with DEBUG"
# A review that cannot import leaves out the warning that the files go, the first review's red:
# what shows red now is the mark beside DEBUG and the sentence under the list, which alone are
# well over a thousand pixels at this size.
[ "$second_review_red" -gt 1000 ] ||
  fail "the review does not mark DEBUG ($second_review_red red pixels, $first_review_red without)"

echo "4. Return on that review starts nothing: Escape after it closes the review, with nothing asked"
# Keys are taken in order: had Return opened the import's question, Escape would answer that
# question instead (or be refused under it), and the review would stay.
activate "$window" || fail "the window did not take the keyboard on the review"
xdotool key Return Escape
wait_for 30 sheet_closed || { shot return-on-marked-review; fail "Return on a review that cannot import led into its question"; }
other_window >/dev/null && { shot return-on-marked-review; fail "Return on a review that cannot import asked something"; }
shot after-return-on-marked-review

echo "5. The Node .env is untouched, no .env.warden was written and Activity recorded nothing"
[ "$(sha256sum <"$HOME/nodeapp/.env")" = "$node_env_before" ] || fail "the Node .env changed"
[ ! -e "$HOME/nodeapp/.env.warden" ] || fail "a .env.warden was written in ~/nodeapp"
[ "$(audit_state)" = "$audit_before" ] || fail "Activity recorded the review"

echo "6. The advice followed: ~/shop's DEBUG found by the search field and deactivated from its details"
activate "$window" || fail "the window did not take the keyboard for the search"
press ctrl+f
settle
typed DEBUG
settle
search_focused=$(accent_pixels)
tab_to_list || fail "Tab never reached the variable list"
red_before=$(red_pixels "$window")
panel_open() { [ "$(red_pixels "$window")" -gt $((red_before + 40)) ]; }   # its red Delete
press Return
wait_for 30 panel_open || fail "Return on DEBUG's row opened no details"
settle
shot shop-debug-details
# From the list, Tab goes first to the activation button beside the status: Deactivate.
press Tab Return
answer_prompt prompt-deactivate-shop-debug
settle
shot shop-debug-deactivated
# The details closed, so that their red Delete is not counted in the next review. (The row's
# Inactive capsule, orange, counts as red too: the Delete button's red is what goes.)
red_with_panel=$(red_pixels "$window")
panel_closed() { [ "$(red_pixels "$window")" -lt $((red_with_panel - 40)) ]; }
press Escape
wait_for 30 panel_closed || fail "Escape did not close DEBUG's details"

echo "7. The Node project imports now: its review marks nothing"
open_review "$HOME/nodeapp" review-nodeapp-again
third_review_red=$(red_now "$window")
echo "   red in the review once DEBUG is inactive: $third_review_red"
[ "$third_review_red" -lt $((first_review_red + 300)) ] ||
  fail "the review still marks a name ($third_review_red red pixels, $first_review_red without)"
confirm_import
import_completes nodeapp Node
has_line "$HOME/shop/.env.warden" DEBUG || fail "~/shop's .env.warden lost DEBUG"
shot after-second-import

quit_application
echo PASSED
