# The installed manual page, units and settings examples name the program and the examples where
# the install really put them, for any prefix and with DESTDIR: each path of the program or of
# the documentation that they name lies under the install's prefix and is there (a settings file
# corvisk.ini is the user's to make: its folder is there), and no staging folder shows.
source "$(dirname "$0")/lib.sh"

# Paths of the program or of the documentation: bin/corvisk..., doc/corvisk...
is_install_path() { [[ $1 =~ (^|/)(bin|doc)/corvisk ]]; }

# The absolute paths in a document, one a line; troff's "\-" and font changes undone, closing
# punctuation dropped.
paths_in() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$1" | grep -oE '/[^[:space:]"]+' | sed -E 's/[),;:.]+$//'
}

# check_install PREFIX [DESTDIR]: installs there and checks every document.
check_install() {
  local prefix=$1 destdir=${2:-} root
  root="$destdir$prefix"
  install_build "$prefix" "$destdir"
  local docs="$scratch/docs"
  rm -rf "$docs" && mkdir -p "$docs"
  gzip -dc "$root/share/man/man1/corvisk.1.gz" >"$docs/corvisk.1" || fail "$prefix: no manual page"
  cp "$root"/share/doc/corvisk/examples/*.{ini,service,timer} "$docs/" || fail "$prefix: examples missing"

  local doc name path named_program named_examples
  for doc in "$docs"/*; do
    name=$(basename "$doc")
    named_program=no
    while read -r path; do
      [[ $path == "$scratch"* && -n $destdir ]] && fail "$prefix: $name names the staging folder: $path"
      is_install_path "$path" || continue
      if [[ $path != "$prefix/"* ]]; then
        fail "$prefix: $name names $path, outside the prefix"
      elif [[ $(basename "$path") == corvisk.ini ]]; then
        [ -d "$destdir$(dirname "$path")" ] || fail "$prefix: $name names $path, whose folder is not installed"
      elif [ ! -e "$destdir$path" ]; then
        fail "$prefix: $name names $path, which the install did not make"
      fi
      [ "$path" = "$prefix/bin/corvisk" ] && named_program=yes
    done < <(paths_in "$doc")
    case $name in
      corvisk.1 | *.service)
        [ $named_program = yes ] || fail "$prefix: $name does not name the program $prefix/bin/corvisk" ;;
    esac
  done
  named_examples=$(paths_in "$docs/corvisk.1" | grep -cxF -e "$prefix/share/doc/corvisk/examples" -e "$prefix/share/doc/corvisk/examples/")
  [ "$named_examples" -gt 0 ] || fail "$prefix: the manual page does not name the examples at $prefix/share/doc/corvisk/examples"
}

# A prefix of its own, one staged with DESTDIR, and the Debian package's (the sources' own paths).
check_install "$scratch/local"
check_install /opt/corvisk "$scratch/stage-opt"
check_install /usr "$scratch/stage-usr"

finish
