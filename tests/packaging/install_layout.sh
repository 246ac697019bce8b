# cmake --install puts every file where it belongs, with and without DESTDIR, and nothing else.
source "$(dirname "$0")/lib.sh"

prefix="$scratch/prefix"
install_build "$prefix"

# The exact set of installed files: every example of the source tree, nothing left out or extra.
expected="$scratch/expected"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$CORVISK_BINARY_DIR/CMakeCache.txt")
{
  echo bin/corvisk
  # The modules that runs load when they need FTPS, SFTP or serve the picture, where the program
  # looks for them.
  echo "${libdir:-lib}/corvisk/corvisk-http.so"
  echo "${libdir:-lib}/corvisk/corvisk-sftp.so"
  echo "${libdir:-lib}/corvisk/corvisk-tls.so"
  echo share/applications/corvisk.desktop
  for size in 16 32 48 256; do echo "share/icons/hicolor/${size}x${size}/apps/corvisk.png"; done
  echo share/icons/hicolor/scalable/apps/corvisk.svg
  echo share/man/man1/corvisk.1.gz
  (cd "$CORVISK_SOURCE_DIR/examples" && find . -type f -printf 'share/doc/corvisk/examples/%P\n')
  echo share/doc/corvisk/copyright
  echo share/doc/corvisk/changelog.gz
  # The units where systemd finds them, and their user.
  (cd "$CORVISK_SOURCE_DIR/examples" && find . -type f \( -name '*.service' -o -name '*.timer' \) -printf 'lib/systemd/system/%P\n')
  echo lib/sysusers.d/corvisk.conf
} | LC_ALL=C sort >"$expected"
if ! diff -u "$expected" <(list_files "$prefix") >"$scratch/layout.diff"; then
  fail "installed files differ from the expected layout (- expected, + installed):"
  cat "$scratch/layout.diff" >&2
fi

# The installed program runs from its new place.
if [ ! -x "$prefix/bin/corvisk" ]; then
  fail "bin/corvisk is not executable"
else
  version=$("$prefix/bin/corvisk" --version 2>&1)
  [ "$version" = "corvisk 1.0.7.0" ] || fail "installed corvisk --version printed '$version'"
fi

# The desktop entry starts the installed program by name and names an icon that is installed.
desktop="$prefix/share/applications/corvisk.desktop"
entry() { sed -n "s/^$1=//p" "$desktop" | head -n 1; }
[ "$(entry Type)" = Application ] || fail "desktop entry: Type is '$(entry Type)'"
[ "$(entry Name)" = Corvisk ] || fail "desktop entry: Name is '$(entry Name)'"
[ "$(entry Terminal)" = false ] || fail "desktop entry: Terminal is '$(entry Terminal)'"
[ -n "$(entry Categories)" ] || fail "desktop entry: no Categories"
exec_program=$(entry Exec | cut -d' ' -f1)
[ -x "$prefix/bin/$exec_program" ] || fail "desktop entry: Exec program '$exec_program' is not in bin/"
icon=$(entry Icon)
for size in 16x16 32x32 48x48 scalable; do
  ls "$prefix/share/icons/hicolor/$size/apps/$icon".* >/dev/null 2>&1 ||
    fail "desktop entry: icon '$icon' missing at $size"
done
if command -v desktop-file-validate >/dev/null; then
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate reports: $out"
else
  echo "note: desktop-file-validate not installed, entry not validated"
fi

# Each PNG has the pixel size of its folder and an alpha channel; the SVG parses as an image.
if command -v identify >/dev/null; then
  for size in 16 32 48 256; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/corvisk.png"
    got=$(identify -format '%m %wx%h %A' "$png" 2>&1)
    case "$got" in
      "PNG ${size}x${size} "[Bb]lend|"PNG ${size}x${size} True") ;;
      *) fail "$png: expected a ${size}x${size} PNG with alpha, identify says '$got'" ;;
    esac
  done
  svg="$prefix/share/icons/hicolor/scalable/apps/corvisk.svg"
  identify "$svg" >/dev/null 2>&1 || fail "$svg does not parse as an image"
else
  echo "note: ImageMagick's identify not installed, icon sizes not checked"
fi
if command -v xmllint >/dev/null; then
  xmllint --noout "$prefix/share/icons/hicolor/scalable/apps/corvisk.svg" || fail "corvisk.svg is not well-formed XML"
fi

# The units name the program of the prefix they were installed to.
for unit in "$prefix"/share/doc/corvisk/examples/*.service; do
  while read -r line; do
    program=${line#ExecStart=}
    program=${program%% *}
    [ "$program" = "$prefix/bin/corvisk" ] || fail "$(basename "$unit"): $line does not name $prefix/bin/corvisk"
  done < <(grep '^ExecStart=' "$unit")
  grep -q '^ExecStart=' "$unit" || fail "$(basename "$unit") has no ExecStart"
done

# With DESTDIR the same tree lands under it, and the units name the final path, not the staging one.
stage="$scratch/stage"
install_build /usr "$stage"
if ! diff -u "$expected" <(list_files "$stage/usr") >"$scratch/destdir.diff"; then
  fail "DESTDIR install differs from the expected layout:"
  cat "$scratch/destdir.diff" >&2
fi
outside=$(cd "$stage" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$outside" ] || fail "DESTDIR install wrote outside DESTDIR/usr: $outside"
grep -h '^ExecStart=' "$stage"/usr/share/doc/corvisk/examples/*.service | grep -v '^ExecStart=/usr/bin/corvisk ' &&
  fail "DESTDIR install: a unit's ExecStart does not name /usr/bin/corvisk"

finish
