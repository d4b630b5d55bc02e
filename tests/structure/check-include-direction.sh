#!/usr/bin/env sh
# Fails when an include points against the layers: platform/ includes nothing from core/,
# app/ or tools/; core/ nothing from app/ or tools/. Inside app/, from the bottom up:
#   work                                    the way off the main thread, under everything
#   folders, installer, server, terminals   the work below the model, the model's rules
#   modelrules, components                  (state and rules that need no window) and the
#                                           visual kit, which include no other app/ folder
#   ports                                   what the model asks of the desktop and what the
#                                           pages hold (preferences): the model's rules only
#   model, services                         the model, and the services that carry out its
#                                           ports; the two meet only through the ports
#   pages, editor, variables                the pages (the variables section hosts the editor)
#   shell                                   the window and the application around them
# Every file in those folders counts, tests and test helpers included. Argument: the
# source tree.
set -u
root="${1:?source tree}"
cd "$root" || exit 2

# Lines "path:line:text" of the files under $1 that include a header under one of $2.
find_includes() {
  folder="$1"
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($2)/"
  if [ -e .git ] && git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git grep -n -E "$pattern" -- "$folder"
  else
    grep -rn -E "$pattern" "$folder"
  fi
}

found=0
ui="app/(components|pages|editor|variables|shell)"
above_ports="app/(model|services)|$ui"
above_work="app/ports|$above_ports"
rules="
platform:core|app|tools
core:app|tools
app/work:app/(folders|installer|server|terminals|modelrules|ports|model|services|components)|$ui
app/folders:$above_work
app/installer:$above_work
app/server:$above_work
app/terminals:$above_work
app/modelrules:$above_work
app/components:app/(folders|installer|server|terminals|modelrules|ports|model|services|pages|editor|variables|shell)
app/ports:app/(folders|installer|server|terminals|components)|$above_ports
app/model:app/services|$ui
app/services:app/model|$ui
app/pages:app/(editor|variables|shell)
app/editor:app/(pages|variables|shell)
app/variables:app/(pages|shell)
"
for rule in $rules; do
  folder="${rule%%:*}"
  forbidden="${rule#*:}"
  if lines="$(find_includes "$folder" "$forbidden")" && [ -n "$lines" ]; then
    echo "$folder/ must not include from $forbidden/:"
    echo "$lines"
    found=1
  fi
done
exit "$found"
