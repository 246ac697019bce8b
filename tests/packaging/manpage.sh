# The installed manual page renders without warnings within 80 columns and documents every
# setting with its kind and default, every pattern specifier, the search order of the settings
# file, the exit statuses and the environment.
source "$(dirname "$0")/lib.sh"

command -v groff >/dev/null || skip "groff is not installed"

# Installed as the Debian package installs it, under /usr: the page that readers see.
stage="$scratch/stage"
install_build /usr "$stage"
page="$stage/usr/share/man/man1/corvisk.1.gz"
[ -f "$page" ] || { fail "$page not installed"; finish; }
gzip -dc "$page" >"$scratch/corvisk.1" || fail "$page is not a gzip file"

# groff with every warning on; tbl first, as the page's first line asks man to.
head -n 1 "$scratch/corvisk.1" | grep -q "^'\\\\\" t" || fail "first line does not ask for tbl"
warnings=$(groff -t -man -Tutf8 -ww "$scratch/corvisk.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "groff warns: $warnings"
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 MANPAGER=cat PAGER=cat man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l warns: $warnings"
fi
# On an 80-column terminal no line runs over, examples included.
groff -t -man -Tascii -P-cbou -rLL=80n "$scratch/corvisk.1" 2>/dev/null >"$scratch/page80.txt"
long=$(awk 'length > 80' "$scratch/page80.txt")
[ -z "$long" ] || fail "lines wider than 80 columns: $long"

# Plain ASCII text for the searches below: no bold, no Unicode hyphens, no hyphenation.
groff -t -man -Tascii -P-cbou -rLL=200n -rHY=0 "$scratch/corvisk.1" 2>/dev/null >"$scratch/page.txt"
section() {  # the text of one section, from its heading to the next
  awk -v name="$1" '/^[A-Z]/ { on = ($0 == name) } on' "$scratch/page.txt"
}

while read -r key kind default; do
  grep -q "^ *$key ($kind, default $default)\$" "$scratch/page.txt" ||
    fail "setting $key: no entry '$key ($kind, default $default)'"
done < <(settings_table)

# Every entry of FILE NAMES is a tag of one or more specifiers ("%#d, %#j, ...") at the left
# margin, followed by two blanks or the end of the line; together the tags must name exactly the
# specifiers the pattern language knows.
documented=$(section "FILE NAMES" | grep -oE '^       %[^ ,]+(, %[^ ,]+)*(  |$)' | tr ',' ' ' | tr -s ' ' '\n' | grep . |
  LC_ALL=C sort -u)
known=$(pattern_specifiers | tr ' ' '\n' | LC_ALL=C sort -u)
if [ "$documented" != "$known" ]; then
  fail "specifiers documented in FILE NAMES differ from the known set:"
  diff <(echo "$known") <(echo "$documented") >&2
fi

# The search order, in this order, in SETTINGS FILE.
order=$(section "SETTINGS FILE" | grep -o -e '/usr/bin/corvisk\.ini' -e '\$XDG_CONFIG_HOME/corvisk/corvisk\.ini' \
  -e '~/\.config/corvisk/corvisk\.ini' -e '/etc/corvisk/corvisk\.ini' | uniq | tr '\n' ' ')
[ "$order" = '/usr/bin/corvisk.ini $XDG_CONFIG_HOME/corvisk/corvisk.ini ~/.config/corvisk/corvisk.ini /etc/corvisk/corvisk.ini ' ] ||
  fail "search order in SETTINGS FILE reads: $order"

for status in 0 1 2; do
  section "EXIT STATUS" | grep -q "^       $status " || fail "EXIT STATUS has no entry for $status"
done
for variable in CORVISK_TEST_PATTERN DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME TMPDIR TZ; do
  section "ENVIRONMENT" | grep -q "\\b$variable\\b" || fail "ENVIRONMENT does not name $variable"
done
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "SETTINGS FILE" SETTINGS SCHEDULING "FILE NAMES" \
  "NUMBERED FILE NAMES" "HEADLESS USE" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$heading" "$scratch/page.txt" || fail "no section $heading"
done

finish
