#!/usr/bin/env sh
# Fails when the program $1 needs a shared library whose name matches the extended regular
# expression $2. Prints what readelf found either way.
set -u
program="${1:?program}"
refused="${2:?pattern}"
needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')" || exit 2
[ -n "$needed" ] || { echo "readelf found no NEEDED entry in $program"; exit 2; }
echo "$program needs:"
echo "$needed"
found="$(echo "$needed" | grep -E "$refused")"
if [ -n "$found" ]; then
  echo "not allowed for this program:"
  echo "$found"
  exit 1
fi
