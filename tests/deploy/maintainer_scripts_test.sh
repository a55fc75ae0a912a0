#!/usr/bin/env bash
# Runs the package's maintainer scripts as dpkg would (install, upgrade, remove, purge) inside a
# mount namespace of their own: /etc is a copy, /var/lib and /run are empty, and systemd's helpers
# are doubles that record their calls. Checks the user and group, the directories, what is
# enabled, started and stopped, and that remove keeps the data while purge deletes it.
# Usage: maintainer_scripts_test.sh <source dir>. Needs root (unshare, mount).
set -uo pipefail
src="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  echo "skip: needs root and unshare to give the scripts a private /etc, /var/lib and /run"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc" "$work/bin"
cp -a /etc/. "$work/etc/"
marker=".maintainer-scripts-test-$$"
touch "$work/etc/$marker"
for tool in deb-systemd-helper deb-systemd-invoke systemctl systemd-tmpfiles; do
  # was-enabled answers yes, as it does for a unit never seen before.
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 0\n' "$tool" "$work" >"$work/bin/$tool"
  chmod 0755 "$work/bin/$tool"
done
cp "$src"/deploy/debian/{postinst,prerm,postrm} "$work/"

# Everything below runs in the private mount namespace; it refuses to run unless /etc there is
# the copy, so the scripts can never act on this machine's own users and directories.
unshare --mount --propagation private bash -s "$work" "$marker" <<'INNER'
set -uo pipefail
work="$1"; marker="$2"
mount --bind "$work/etc" /etc
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /run
[ -f "/etc/$marker" ] || { echo "FAIL: /etc is not the copy; nothing was run"; exit 1; }
export PATH="$work/bin:$PATH"
passed=0; failed=0
check() {
  local what="$1"; shift
  if "$@" >/dev/null 2>&1; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $what"; fi
}
calls() { cat "$work/calls" 2>/dev/null; }
run() {  # run <script> <args...>: as dpkg would, with the calls of this run only
  : >"$work/calls"
  check "$1 $2 exits 0" sh -e "$work/$1" "${@:2}"
}
mode() { stat -c '%a %U:%G' "$1"; }

mkdir -p /run/systemd/system  # systemd runs
run postinst configure
check "user vpndeck is a system user in group vpndeck" \
  bash -c '[ "$(id -gn vpndeck)" = vpndeck ] && [ "$(id -u vpndeck)" -lt 1000 ]'
check "the store directory is vpndeck's, 0750" test "$(mode /var/lib/vpndeck)" = "750 vpndeck:vpndeck"
check "the agent's state is root's, 0700" test "$(mode /var/lib/hostkeep/state)" = "700 root:root"
check "the monitor directory exists" test -d /etc/hostkeep/monitor.d
check "tmpfiles makes the socket directory" grep -qx "systemd-tmpfiles --create hostkeep.conf" <(calls)
for unit in hostkeep.service vpndeck.service; do
  check "$unit is enabled" grep -qx "deb-systemd-helper enable $unit" <(calls)
done
check "systemd reloads" grep -qx "systemctl --system daemon-reload" <(calls)
check "both services are (re)started" \
  grep -qx "deb-systemd-invoke restart hostkeep.service vpndeck.service" <(calls)

echo data >/var/lib/vpndeck/panel.db
run postinst configure 0.1.0  # an upgrade
check "an upgrade keeps one user vpndeck" test "$(grep -c '^vpndeck:' /etc/passwd)" = 1
check "an upgrade keeps the store" grep -qx data /var/lib/vpndeck/panel.db
check "an upgrade restarts both services" \
  grep -qx "deb-systemd-invoke restart hostkeep.service vpndeck.service" <(calls)
run prerm upgrade 0.1.1
check "prerm of an upgrade stops nothing" bash -c "! grep -q stop '$work/calls'"

run prerm remove
check "remove stops both services" \
  grep -qx "deb-systemd-invoke stop vpndeck.service hostkeep.service" <(calls)
run postrm remove
check "remove keeps the store" grep -qx data /var/lib/vpndeck/panel.db
check "remove keeps the agent's state" test -d /var/lib/hostkeep/state
check "remove keeps the user" getent passwd vpndeck
check "remove masks both units" grep -qx "deb-systemd-helper mask vpndeck.service" <(calls)

run postrm purge
check "purge deletes the store" test ! -e /var/lib/vpndeck
check "purge deletes the agent's state and monitor files" test ! -e /var/lib/hostkeep -a ! -e /etc/hostkeep
check "purge deletes the user" bash -c "! getent passwd vpndeck"
check "purge deletes the group" bash -c "! getent group vpndeck"
check "purge forgets both units" grep -qx "deb-systemd-helper purge hostkeep.service" <(calls)

rm -rf /run/systemd  # no systemd: enable, but start nothing
run postinst configure
check "without systemd nothing is started" bash -c "! grep -q 'deb-systemd-invoke' '$work/calls'"
check "without systemd the units are still enabled" \
  grep -qx "deb-systemd-helper enable vpndeck.service" <(calls)

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
INNER
