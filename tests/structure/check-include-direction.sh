#!/usr/bin/env sh
# Fails when an include points against the layers: platform/ includes nothing from core/,
# app/ or tools/; core/ nothing from app/ or tools/. Every file in those folders counts,
# tests and test helpers included. Argument: the source tree.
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
for rule in "platform:core|app|tools" "core:app|tools"; do
  folder="${rule%%:*}"
  forbidden="${rule#*:}"
  if lines="$(find_includes "$folder" "$forbidden")" && [ -n "$lines" ]; then
    echo "$folder/ must not include from $forbidden/:"
    echo "$lines"
    found=1
  fi
done
exit "$found"
