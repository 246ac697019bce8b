# Shared by the packaging tests: a scratch folder, failure reporting, and installing this build.
set -uo pipefail

: "${CORVISK_SOURCE_DIR:?}" "${CORVISK_BINARY_DIR:?}"
CORVISK_CMAKE=${CORVISK_CMAKE:-cmake}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/corvisk-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the script: 1 when any check failed, 0 otherwise.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

skip() {
  echo "SKIP: $*"
  exit 77
}

# install_build PREFIX [DESTDIR]: cmake --install of this build folder.
install_build() {
  local log="$scratch/install.log"
  if ! DESTDIR="${2:-}" "$CORVISK_CMAKE" --install "$CORVISK_BINARY_DIR" --prefix "$1" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: cmake --install --prefix $1 failed" >&2
    exit 1
  fi
}

# The files (and links) below a folder, as paths relative to it, sorted.
list_files() {
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
}

# The settings of the section [General]: name, kind, default, as the program's --help lists them
# from its settings table.
settings_table() {
  "$CORVISK_BINARY_DIR/corvisk" --help | awk '/^  [A-Za-z]/ && $2 ~ /^(integer|flag|text|choice)$/ { print $1, $2, $3 }'
}

# Every specifier of the file-name patterns.
pattern_specifiers() {
  echo '%a %A %b %B %d %j %m %U %w %y %Y %x %H %M %S %h %P'
  echo '%#d %#j %#m %#U %#y %#x %#H %#M %#S %#h %%'
}
