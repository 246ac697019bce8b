# Run by cmake --install (and CPack): installs the manual page and the examples with the paths this
# install really has. Their sources name the Debian package's layout; each such path is replaced by
# the one under CMAKE_INSTALL_PREFIX. DESTDIR is a staging area and never part of a named path.
# Set by packaging/CMakeLists.txt: CORVISK_MANPAGE_SOURCE, CORVISK_CHANGELOG_SOURCE, CORVISK_EXAMPLE_FILES, CORVISK_GZIP,
# CORVISK_STAGING_DIR and the install folders CORVISK_BINDIR, CORVISK_DOCDIR, CORVISK_MANDIR.

# The absolute form of an install folder, as GNUInstallDirs gives it relative to the prefix.
function(corvisk_full_path dir out)
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(SET dir NORMALIZE "${dir}")
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

corvisk_full_path("${CORVISK_BINDIR}" bin_dir)
corvisk_full_path("${CORVISK_DOCDIR}" doc_dir)
corvisk_full_path("${CORVISK_MANDIR}" man_dir)

# corvisk_relocate(TEXT_VAR ESCAPE): the Debian package's paths in the text replaced by this
# install's; with ESCAPE, the new paths are written for troff, where "-" must be "\-".
function(corvisk_relocate text_var escape)
  set(program "${bin_dir}/corvisk")
  set(docs "${doc_dir}")
  if(escape)
    string(REPLACE "-" "\\-" program "${program}")
    string(REPLACE "-" "\\-" docs "${docs}")
  endif()
  set(text "${${text_var}}")
  string(REPLACE "/usr/bin/corvisk" "${program}" text "${text}")
  string(REPLACE "/usr/share/doc/corvisk" "${docs}" text "${text}")
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# Installs run side by side (the packaging tests do), so each stages its files in a folder of its own.
string(MD5 staging_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
string(RANDOM LENGTH 8 staging_tag)
set(staging "${CORVISK_STAGING_DIR}/${staging_key}-${staging_tag}")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}/examples")

file(READ "${CORVISK_MANPAGE_SOURCE}" page)
corvisk_relocate(page YES)
file(WRITE "${staging}/corvisk.1" "${page}")
# corvisk_gzip(SOURCE OUTPUT): compressed as Debian ships documentation; -n: no name or time stamp
# in the file, so that the same text gives the same bytes.
function(corvisk_gzip source output)
  execute_process(COMMAND "${CORVISK_GZIP}" -9 -n -c "${source}" OUTPUT_FILE "${output}" RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${gzip_status}")
  endif()
endfunction()
corvisk_gzip("${staging}/corvisk.1" "${staging}/corvisk.1.gz")
file(INSTALL DESTINATION "${man_dir}/man1" TYPE FILE FILES "${staging}/corvisk.1.gz")

set(examples)
foreach(source IN LISTS CORVISK_EXAMPLE_FILES)
  get_filename_component(name "${source}" NAME)
  file(READ "${source}" text)
  corvisk_relocate(text NO)
  file(WRITE "${staging}/examples/${name}" "${text}")
  list(APPEND examples "${staging}/examples/${name}")
endforeach()
file(INSTALL DESTINATION "${doc_dir}/examples" TYPE FILE FILES ${examples})

# The systemd units also where systemd finds them, disabled: enabling one is the user's step.
set(units)
foreach(example IN LISTS examples)
  if(example MATCHES "\\.(service|timer)$")
    list(APPEND units "${example}")
  endif()
endforeach()
corvisk_full_path("lib/systemd/system" unit_dir)
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES ${units})

corvisk_gzip("${CORVISK_CHANGELOG_SOURCE}" "${staging}/changelog.gz")
file(INSTALL DESTINATION "${doc_dir}" TYPE FILE FILES "${staging}/changelog.gz")

file(REMOVE_RECURSE "${staging}")
