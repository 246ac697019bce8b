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

# The settings of the section [General]: name, kind, default.
settings_table() {
  cat <<'TABLE'
DeviceIndex integer 0
DeviceName text empty
Width integer 0
Height integer 0
File text empty
Server text empty
RemoteFile text empty
Port integer 21
User text empty
Password text empty
TimerInterval integer 1000
JpegQuality integer 70
PeriodicInterval integer -1
MaxCaptures integer -1
IncrementFilename flag 0
FTPUI flag 0
LocalTime flag 1
Passive flag 0
AtomicUpload flag 0
FTPS integer 0
FTPSInsecure flag 0
Caption text empty
CaptionPosition text bottom-left
CaptionSize integer 0
CaptionColor text #FFFFFF
CaptionBackground text #80000000
CaptionFont text empty
Logo text empty
LogoPosition text top-right
TABLE
}

# Every specifier of the file-name patterns.
pattern_specifiers() {
  echo '%a %A %b %B %d %j %m %U %w %y %Y %x %H %M %S %h %P'
  echo '%#d %#j %#m %#U %#y %#x %#H %#M %#S %#h %%'
}
