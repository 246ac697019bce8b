# The systemd units among the examples pass systemd-analyze verify as installed (their ExecStart
# names the installed program, their Documentation the installed manual page), and their
# hardening keeps the exposure score that systemd-analyze security gives low.
source "$(dirname "$0")/lib.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"

prefix="$scratch/prefix"
install_build "$prefix"
examples="$prefix/share/doc/corvisk/examples"
units=("$examples"/*.service "$examples"/*.timer)

# Documentation=man:corvisk(1) is looked up with man, which finds the installed page here.
if command -v man >/dev/null; then
  man_check=yes
else
  man_check=no
fi
if ! out=$(MANPATH="$prefix/share/man" systemd-analyze verify --man=$man_check "${units[@]}" 2>&1); then
  fail "systemd-analyze verify: $out"
elif [ -n "$out" ]; then
  fail "systemd-analyze verify reports: $out"
fi

# The score runs from 0 (locked down) to 10 (no hardening); systemd calls up to 3.9 "OK".
# The units allow the camera, the network and a folder to write to, and stay below 2.5.
for service in "$examples"/*.service; do
  if ! out=$(systemd-analyze security --offline=true --threshold=25 "$service" 2>&1); then
    fail "$(basename "$service"): exposure above 2.5: $(echo "$out" | tail -n 1)"
  else
    echo "$(basename "$service"): $(echo "$out" | tail -n 1)"
  fi
done

finish
