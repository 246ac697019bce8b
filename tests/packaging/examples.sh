# Every example settings file is one the program reads as meant: only the section [General],
# only the known keys, each once, with a value of the key's kind in a range that works, comments
# on ";" lines, a size, somewhere to deliver to, and patterns that use known specifiers only.
# The units carry comments, and every crontab line of the documentation runs the program by its
# full path.
source "$(dirname "$0")/lib.sh"

declare -A kinds
while read -r key kind _; do kinds[$key]=$kind; done < <(settings_table)
specifiers=" $(pattern_specifiers | tr '\n' ' ') "

# in_range LOW HIGH, for the value that check_value looks at.
in_range() { [ "$value" -ge "$1" ] && [ "$value" -le "$2" ] || fail "$file: $key=$value is outside $1..$2"; }

# check_value FILE KEY VALUE: the value is of the key's kind and in a range that works.
check_value() {
  local file=$1 key=$2 value=$3
  case ${kinds[$key]} in
    integer) [[ $value =~ ^-?[0-9]+$ ]] || { fail "$file: $key=$value is not an integer"; return; } ;;
    flag) [[ $value =~ ^[01]$ ]] || { fail "$file: $key=$value is not 0 or 1"; return; } ;;
  esac
  case $key in
    DeviceIndex) in_range 0 9 ;;
    Width | Height) in_range 1 16384 ;;
    Port) in_range 1 65535 ;;
    JpegQuality) in_range 0 100 ;;
    TimerInterval) in_range 0 86400000 ;;
    PeriodicInterval) [ "$value" = -1 ] || in_range 1 86400000 ;;
    MaxCaptures) [ "$value" = -1 ] || in_range 0 1000000 ;;
    File | RemoteFile) check_pattern "$file" "$key" "$value" ;;
  esac
}

# Each "%" starts a known specifier: an unknown letter would silently stand for itself.
check_pattern() {
  local rest=$3 specifier
  while [[ $rest == *%* ]]; do
    rest=${rest#*%}
    if [[ $rest == \#* ]]; then specifier="%${rest:0:2}"; rest=${rest:2}; else specifier="%${rest:0:1}"; rest=${rest:1}; fi
    [[ $specifiers == *" $specifier "* ]] || fail "$1: $2 uses the unknown specifier '$specifier'"
  done
}

shopt -s nullglob
inis=("$CORVISK_SOURCE_DIR"/examples/*.ini)
[ ${#inis[@]} -gt 0 ] || fail "no example settings files in examples/"
for path in "${inis[@]}"; do
  file=$(basename "$path")
  declare -A seen=()
  sections=0 comments=0 number=0
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    line=${line%$'\r'}
    trimmed=${line#"${line%%[![:space:]]*}"}
    case $trimmed in
      '') ;;
      ';'*) comments=$((comments + 1)) ;;
      '[General]')
        sections=$((sections + 1))
        [ ${#seen[@]} -eq 0 ] || fail "$file:$number: [General] after keys"
        ;;
      '['*) fail "$file:$number: section $trimmed is not read by the program" ;;
      *=*)
        key=${trimmed%%=*}
        value=${trimmed#*=}
        [ $sections -eq 1 ] || fail "$file:$number: $key outside [General]"
        if [ -z "${kinds[$key]+x}" ]; then
          fail "$file:$number: unknown key '$key'"
          continue
        fi
        [ -z "${seen[$key]+x}" ] || fail "$file:$number: $key set twice (the first one wins)"
        [ "$value" = "${value%%;*}" ] || fail "$file:$number: ';' in a value is not a comment but part of it"
        seen[$key]=$value
        check_value "$file:$number" "$key" "$value"
        ;;
      *) fail "$file:$number: neither comment, section nor key: $line" ;;
    esac
  done <"$path"
  [ $sections -eq 1 ] || fail "$file: expected one [General] section, found $sections"
  [ $comments -gt 0 ] || fail "$file: no comments"
  # Without a size the program ends at once; without a destination every capture fails.
  [ -n "${seen[Width]:-}" ] && [ -n "${seen[Height]:-}" ] || fail "$file: Width and Height must be set"
  [ -n "${seen[File]:-}" ] || { [ -n "${seen[Server]:-}" ] && [ -n "${seen[RemoteFile]:-}" ]; } ||
    fail "$file: neither File nor Server and RemoteFile are set"
  # A file with a password says how to keep it private.
  if [ -n "${seen[Password]:-}" ]; then
    grep -q '^;.*\(0600\|600\)' "$path" || fail "$file: holds a Password but no comment on mode 0600"
  fi
  unset seen
done

# The units and the timer carry comments, and the timer's service exists among the examples.
for unit in "$CORVISK_SOURCE_DIR"/examples/*.service "$CORVISK_SOURCE_DIR"/examples/*.timer; do
  grep -q '^#' "$unit" || fail "$(basename "$unit"): no comments"
done
for timer in "$CORVISK_SOURCE_DIR"/examples/*.timer; do
  service=$(sed -n 's/^Unit=//p' "$timer")
  service=${service:-$(basename "$timer" .timer).service}
  [ -f "$CORVISK_SOURCE_DIR/examples/$service" ] || fail "$(basename "$timer") starts $service, which is not an example"
done

# cron runs a command with the PATH /usr/bin:/bin only: each crontab line of the README, the
# examples and the manual page names the program by its full path.
cron_lines=$(grep -ohE '([0-9*/,-]+[[:space:]]+){5}[^[:space:]]*corvisk[^[:space:]]*' \
  "$CORVISK_SOURCE_DIR/README.md" "$CORVISK_SOURCE_DIR"/examples/* "$CORVISK_SOURCE_DIR/packaging/corvisk.1")
[ -n "$cron_lines" ] || fail "no crontab line in the README, the examples or the manual page"
while read -r -a fields; do
  [[ ${fields[5]} == /* ]] || fail "crontab line runs '${fields[5]}' by name, which cron's PATH may not hold: ${fields[*]}"
done <<<"$cron_lines"

finish
