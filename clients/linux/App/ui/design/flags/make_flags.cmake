# Makes the shipped flag images "neravel-flag-<code>.png" from Debian's famfamfam flags: the
# two-letter countries as they are, England, Scotland and Wales under their subdivision codes.
# Arguments: SRC (the 16x11 folder), DST (the output folder), CODES (the two-letter codes).
file(MAKE_DIRECTORY ${DST})
foreach(code ${CODES})
  file(COPY_FILE ${SRC}/${code}.png ${DST}/neravel-flag-${code}.png ONLY_IF_DIFFERENT)
endforeach()
foreach(pair "england;gb-eng" "scotland;gb-sct" "wales;gb-wls")
  list(GET pair 0 from)
  list(GET pair 1 to)
  file(COPY_FILE ${SRC}/${from}.png ${DST}/neravel-flag-${to}.png ONLY_IF_DIFFERENT)
endforeach()
