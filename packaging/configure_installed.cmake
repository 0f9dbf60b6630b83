# Writes a file whose text names installed paths, at install time, so that it follows the prefix
# actually installed into (`cmake --install build --prefix DIR`, or /usr in the Debian package)
# rather than the one the build was configured with. Included by install(CODE) rules that set IN
# (the template), OUT (the destination below the prefix) and the variables the template names;
# CORVEL_PROGRAM is set here: the installed program's path as one word of a desktop entry's Exec
# line or a unit's ExecStart line (double-quoted when it holds anything but plain characters).
set(program "${CMAKE_INSTALL_PREFIX}/${BINDIR}/corvel")
if(program MATCHES "[\"`$\\%\n]")
  message(FATAL_ERROR "can't install under ${CMAKE_INSTALL_PREFIX}: desktop entries and systemd units "
                      "can't name a path with \", `, $, \\, % or a line break in it; choose another prefix")
endif()
if(program MATCHES "^[A-Za-z0-9/._+-]+$")
  set(CORVEL_PROGRAM "${program}")
else()
  set(CORVEL_PROGRAM "\"${program}\"")
endif()
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${OUT}")
message(STATUS "Installing: ${dest}")
configure_file("${IN}" "${dest}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${OUT}")
