#!/usr/bin/env bash
# Builds the Debian package with scripts/package and inspects it: the files and their modes and
# owners, the control data (version, architecture, dependencies, conffiles), the maintainer
# scripts, the packaged configuration against deploy/, lintian (no errors), and systemd's own
# check of both units where systemd-analyze exists. Usage: package_test.sh <source dir>
set -uo pipefail
src="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() {  # check <description> <command...>
  local what="$1"; shift
  if "$@" >"$work/out" 2>&1; then ok; else fail "$what"; sed 's/^/  /' "$work/out"; fi
}

if ! deb="$("$src/scripts/package" 2>"$work/package.log" | tail -n 1)" || [ ! -f "$deb" ]; then
  tail -n 40 "$work/package.log"
  echo "FAIL: scripts/package did not build the package"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "package: $deb"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
version="$(sed -n 's/^project(vpndeck .*VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
check "Package is vpndeck" test "$(field Package)" = vpndeck
check "Version $(field Version) is the project's $version" test "$(field Version)" = "$version"
check "Architecture is the build machine's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
depends="$(field Depends)"
for dep in iptables iproute2 adduser 'libssl[0-9.]*' libc6 'libstdc\+\+6'; do
  check "Depends names $dep (got: $depends)" grep -Eq "(^|, )$dep( |,|$)" <<<"$depends"
done
check "Recommends sstp-client, which the node units run (got: $(field Recommends))" \
  grep -Eq '(^|, )sstp-client( |,|$)' <<<"$(field Recommends)"
check "Maintainer has an address" grep -q '^ Maintainer: .*<.*@.*>' <<<"$(dpkg-deb -I "$deb")"
description="$(field Description)"
check "the long description has lines" test "$(grep -c '^ ' <<<"$description")" -ge 3
check "the summary is not repeated" test "$(grep -c 'SSTP VPN tunnels$' <<<"$description")" -eq 1

mkdir "$work/control" "$work/root"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -x "$deb" "$work/root"
check "conffiles are exactly the two environment files" \
  diff <(sort "$work/control/conffiles") <(printf '/etc/default/hostkeep\n/etc/default/vpndeck\n')
for script in postinst prerm postrm; do
  check "$script is packaged with mode 0755" test "$(stat -c %a "$work/control/$script")" = 755
  check "$script is the one in deploy/debian" cmp "$work/control/$script" "$src/deploy/debian/$script"
  check "$script parses as sh" sh -n "$work/control/$script"
done
check "postinst makes the system user and group vpndeck" \
  grep -q 'adduser --quiet --system --ingroup vpndeck' "$work/control/postinst"
check "postinst enables and starts both services only when systemd runs" \
  grep -q 'if \[ -d /run/systemd/system \]' "$work/control/postinst"
check "postrm deletes the data on purge only" \
  bash -c "sed -n '/\"\$1\" = \"purge\"/,/^fi/p' '$work/control/postrm' | grep -q 'rm -rf /var/lib/vpndeck'"

# Files, modes and owners as dpkg-deb -c lists them: "<mode> <owner> ... ./<path>".
listing="$(dpkg-deb -c "$deb")"
expect_file() {  # expect_file <mode> <path>
  check "$2 with mode $1, owned by root" \
    grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./${2#/}\$" <<<"$listing"
}
expect_file -rwxr-xr-x /usr/sbin/vpndeck
expect_file -rwxr-xr-x /usr/sbin/hostkeep
expect_file -rw-r--r-- /lib/systemd/system/vpndeck.service
expect_file -rw-r--r-- /lib/systemd/system/hostkeep.service
expect_file -rw-r--r-- /usr/lib/tmpfiles.d/hostkeep.conf
expect_file -rw------- /etc/default/vpndeck
expect_file -rw-r--r-- /etc/default/hostkeep
expect_file -rw-r--r-- /usr/share/doc/vpndeck/copyright
expect_file -rw-r--r-- /usr/share/doc/vpndeck/changelog.gz
check "nothing but root owns a file" bash -c "! grep -v ' root/root ' <<<'$listing'"
for f in vpndeck.service:lib/systemd/system/vpndeck.service \
         hostkeep.service:lib/systemd/system/hostkeep.service \
         hostkeep.tmpfiles:usr/lib/tmpfiles.d/hostkeep.conf \
         vpndeck.default:etc/default/vpndeck hostkeep.default:etc/default/hostkeep; do
  check "${f#*:} is deploy/${f%%:*}" cmp "$src/deploy/${f%%:*}" "$work/root/${f#*:}"
done
for prog in vpndeck hostkeep; do
  check "$prog is stripped" bash -c "! readelf -S '$work/root/usr/sbin/$prog' | grep -q '\.symtab'"
  exec_path="$(sed -n 's/^ExecStart=//p' "$work/root/lib/systemd/system/$prog.service")"
  check "$prog.service starts a packaged program ($exec_path)" test -x "$work/root$exec_path"
  env_path="$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$work/root/lib/systemd/system/$prog.service")"
  check "$prog.service reads a packaged environment file ($env_path)" test -f "$work/root$env_path"
done

# Every variable each program reads is listed in its environment file with its default.
config="$src/src/config/config.cpp"
default_socket="$(sed -n 's/.*kDefaultAgentSocket\[*\]* *= *"\([^"]*\)".*/\1/p' "$src"/src/config/config.{h,cpp} | head -n 1)"
env_vars() {  # env_vars <LoadPanel|LoadAgent>: "VARIABLE default" lines
  sed -n "/^[A-Za-z]* $1()/,/^}/p" "$config" | tr -d '\n' | grep -o 'get[A-Za-z]*("[A-Z_]*", *[^)]*' |
    sed -E 's/get[A-Za-z]*\("([A-Z_]*)", *"?([^")]*)"?/\1 \2/' |
    sed -E "s#kDefaultAgentSocket#$default_socket#; s#std::chrono::seconds\(([0-9]+)#\1#"
}
for pair in LoadPanel:vpndeck.default LoadAgent:hostkeep.default; do
  file="$work/root/etc/default/$(basename "${pair#*:}" .default)"
  n=0
  while read -r var def; do
    [ -n "$var" ] || continue
    n=$((n + 1))
    check "${pair#*:} lists $var" grep -Eq "^#?$var=" "$file"
    if [ -n "$def" ]; then
      check "${pair#*:} names $var's default \"$def\"" grep -Fq -- "$def" "$file"
    fi
  done < <(env_vars "${pair%%:*}")
  check "found the variables of ${pair%%:*} in $config" test "$n" -ge 5
done
check "the packaged controller listens on loopback only" \
  grep -qx 'VPNDECK_HTTP_ADDR=127.0.0.1:8080' "$work/root/etc/default/vpndeck"

# Units: the directives the deployment promises.
for want in 'User=vpndeck' 'StateDirectory=vpndeck' 'ProtectSystem=strict' 'ProtectHome=yes' \
            'PrivateTmp=yes' 'NoNewPrivileges=yes' 'MemoryDenyWriteExecute=yes' \
            'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'SystemCallFilter=@system-service' \
            'Restart=on-failure' 'After=network.target hostkeep.service' 'Wants=hostkeep.service'; do
  check "vpndeck.service has $want" grep -qx "$want" "$work/root/lib/systemd/system/vpndeck.service"
done
for want in 'Restart=on-failure' 'UMask=0007' 'ProtectSystem=strict' 'NoNewPrivileges=yes' \
            'ProtectHome=yes' 'PrivateTmp=yes'; do
  check "hostkeep.service has $want" grep -qx "$want" "$work/root/lib/systemd/system/hostkeep.service"
done

# lintian: warnings are shown, errors fail.
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
  sed 's/^/  lintian: /' "$work/lintian"
  check "lintian reports no error" bash -c "! grep -q '^E: ' '$work/lintian'"
else
  fail "lintian is not installed (scripts/setup installs it)"
fi

# systemd's own check of the units, against the unpacked package with this machine's units
# (the targets they order against) beside them. Any complaint, even one systemd only warns
# about (an unknown key, say), fails.
if command -v systemd-analyze >/dev/null; then
  cp -an /lib/systemd/system/. "$work/root/lib/systemd/system/"
  if systemd-analyze verify --root="$work/root" /lib/systemd/system/hostkeep.service \
       /lib/systemd/system/vpndeck.service >"$work/verify" 2>&1 && [ ! -s "$work/verify" ]; then
    ok
  else
    fail "systemd-analyze verify"
    sed 's/^/  /' "$work/verify"
  fi
else
  echo "skip: systemd-analyze is not installed here, so the units are not verified by systemd"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
