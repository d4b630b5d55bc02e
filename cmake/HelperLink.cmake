# How the zsh helper, and the probe that stands for its libraries, are linked: libstdc++
# and libgcc linked in, and of libm only the rounding-mode pair that the standard
# library's number conversions call, taken from the static libm (both only touch the
# processor's control registers). --as-needed then leaves libm.so out of the program's
# list, so no start of the helper (one at every shell start and change of folder) maps it.
find_file(HUSHWARDEN_STATIC_LIBM libm.a PATHS /usr/lib/x86_64-linux-gnu /usr/lib64 /usr/lib
  NO_DEFAULT_PATH REQUIRED)

function(hushwarden_link_like_helper target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed
    -Wl,--undefined=fegetround -Wl,--undefined=fesetround)
  target_link_libraries(${target} PRIVATE ${HUSHWARDEN_STATIC_LIBM})
endfunction()
