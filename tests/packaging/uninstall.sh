# make uninstall with the PREFIX and DESTDIR of a make install removes exactly what that install
# put there: every file it wrote and Corvisk's own folders, but no file of anyone else, and
# nothing of an install under another prefix.
source "$(dirname "$0")/lib.sh"

command -v make >/dev/null || skip "make is not installed"

# run_make TARGET VARIABLE=VALUE...: the project's Makefile on this build folder.
run_make() {
  local log="$scratch/make.log"
  if ! make -C "$CORVISK_SOURCE_DIR" --no-print-directory BUILD="$CORVISK_BINARY_DIR" JOBS=2 "$@" >"$log" 2>&1; then
    cat "$log" >&2
    fail "make $* failed"
  fi
}

# expect_files ROOT EXPECTED...: the files below ROOT are exactly these.
expect_files() {
  local root=$1
  shift
  local got expected
  got=$(list_files "$root")
  expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
  [ "$got" = "$expected" ] || fail "files below $root (- expected, + found):
$(diff <(echo "$expected") <(echo "$got"))"
}

stage="$scratch/stage"
others=(usr/local/bin/other usr/local/share/applications/other.desktop usr/local/share/doc/other/README)
for file in "${others[@]}"; do
  mkdir -p "$(dirname "$stage/$file")" && echo "not Corvisk's" >"$stage/$file"
done

run_make install PREFIX=/usr/local DESTDIR="$stage"
installed=$(list_files "$stage" | wc -l)
[ "$installed" -gt ${#others[@]} ] || fail "make install put nothing below $stage"
list_files "$stage" | grep -qx usr/local/bin/corvisk || fail "make install did not install usr/local/bin/corvisk"

# Another prefix is another install: nothing of this one goes.
run_make uninstall PREFIX=/opt/corvisk DESTDIR="$stage"
[ "$(list_files "$stage" | wc -l)" -eq "$installed" ] || fail "uninstall of /opt/corvisk removed files of /usr/local"

# A file of the user's in Corvisk's examples folder stays, and so does the folder.
echo "[General]" >"$stage/usr/local/share/doc/corvisk/examples/mine.ini"
run_make uninstall PREFIX=/usr/local DESTDIR="$stage"
expect_files "$stage" "${others[@]}" usr/local/share/doc/corvisk/examples/mine.ini

# Without it, Corvisk's folders go too; a second uninstall finds nothing and succeeds.
rm "$stage/usr/local/share/doc/corvisk/examples/mine.ini"
run_make install PREFIX=/usr/local DESTDIR="$stage"
run_make uninstall PREFIX=/usr/local DESTDIR="$stage"
expect_files "$stage" "${others[@]}"
[ ! -e "$stage/usr/local/share/doc/corvisk" ] || fail "share/doc/corvisk is left after uninstall"
[ -d "$stage/usr/local/share/doc/other" ] || fail "uninstall removed share/doc/other"
run_make uninstall PREFIX=/usr/local DESTDIR="$stage"

# Without DESTDIR the prefix itself is the target.
direct="$scratch/direct"
run_make install PREFIX="$direct" DESTDIR=
[ -x "$direct/bin/corvisk" ] || fail "make install PREFIX=$direct installed no program"
run_make uninstall PREFIX="$direct" DESTDIR=
expect_files "$direct"

finish
