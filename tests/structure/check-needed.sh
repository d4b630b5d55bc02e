#!/usr/bin/env sh
# Fails when the program $1 needs a shared library other than libc and the dynamic loader,
# and in a sanitized build ($2 = 1) the sanitizer runtimes libasan and libubsan. Not libm:
# loading it was about a tenth of every start of the helper.
# What those runtimes need themselves (libstdc++, libgcc_s) is theirs, not the program's:
# -static-libstdc++ -static-libgcc keep both out of its own list even under sanitizers.
# Prints what readelf found either way.
set -u
program="${1:?program}"
sanitized="${2:-0}"
allowed='^(libc[.]so|ld-linux)'
if [ "$sanitized" = 1 ]; then
  allowed='^(libc[.]so|ld-linux|libasan[.]so|libubsan[.]so)'
fi
needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')" || exit 2
[ -n "$needed" ] || { echo "readelf found no NEEDED entry in $program"; exit 2; }
echo "$program needs:"
echo "$needed"
extra="$(echo "$needed" | grep -vE "$allowed")"
if [ -n "$extra" ]; then
  echo "not allowed for the shell helper:"
  echo "$extra"
  exit 1
fi
