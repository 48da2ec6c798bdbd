#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what an operator would get:
# the files and where they land, a man page groff does not warn about, the control
# fields (shared-library dependencies found by dpkg-shlibdeps), the conffiles and
# maintainer scripts, that systemd accepts the unit, and that its sandbox scores 3.0 or
# better.
#
#   package_test.sh BUILD_DIR VERSION
#
# Exit 77 (skipped) when a tool it needs is missing, naming the Debian package.
set -euo pipefail

build=$1
version=$2

for need in cpack=cmake dpkg-deb=dpkg dpkg-shlibdeps=dpkg-dev systemd-analyze=systemd groff=groff-base; do
  if ! command -v "${need%%=*}" >/dev/null; then
    echo "SKIPPED: ${need%%=*} is missing (Debian package ${need#*=})"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
}
deb=$work/out/rookwatchd_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "FAIL: no $deb; cpack made: $(ls "$work/out")"; exit 1; }

# Files, with their modes: /etc/default may carry passwords.
dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's|^\(.\{10\}\) \./|\1 /|' >"$work/files"
while read -r mode path; do
  grep -qxF -- "$mode $path" "$work/files" || fail "package lacks $mode $path"
done <<'LIST'
-rwxr-xr-x /usr/bin/rookwatchd
-rw-r--r-- /usr/lib/systemd/system/rookwatchd.service
-rw-r--r-- /usr/share/man/man8/rookwatchd.8.gz
-rw-r--r-- /etc/rookwatchd/rookwatchd.conf
-rw------- /etc/default/rookwatchd
-rw-r--r-- /usr/share/rookwatchd/sample-rules/disk-full.json
-rw-r--r-- /usr/share/rookwatchd/sample-rules/web-errors.json
-rw-r--r-- /usr/share/rookwatchd/sample-rules/retired-check.json
-rw-r--r-- /usr/share/doc/rookwatchd/examples/rookwatchd.conf.example
-rw-r--r-- /usr/share/doc/rookwatchd/examples/prometheus.yml
-rw-r--r-- /usr/share/doc/rookwatchd/examples/prometheus-rules.yml
-rw-r--r-- /usr/share/doc/rookwatchd/examples/alertmanager-route.yml
-rw-r--r-- /usr/share/doc/rookwatchd/examples/rookwatchd-credentials.conf
LIST
# Nothing of the build or test tree may leak in (a staged path, a test binary).
if grep -v '^d' "$work/files" |
  grep -Ev ' /(etc|usr/bin|usr/lib/systemd|usr/share/(man|doc|rookwatchd))/'; then
  fail "package holds files outside the expected places (above)"
fi

dpkg-deb -x "$deb" "$work/root"
man_warnings=$(zcat "$work/root/usr/share/man/man8/rookwatchd.8.gz" | groff -man -Tutf8 -ww -z 2>&1)
[ -z "$man_warnings" ] || fail "groff warns about rookwatchd(8): $man_warnings"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = rookwatchd ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
depends=$(field Depends)
for lib in libc6 libstdc++6 libssl3 libcurl4 libhiredis libpcre2-8-0 libpython3 init-system-helpers; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -e "$deb" "$work/control"
printf '/etc/default/rookwatchd\n/etc/rookwatchd/rookwatchd.conf\n' | cmp -s - "$work/control/conffiles" ||
  fail "conffiles are: $(tr '\n' ' ' <"$work/control/conffiles" 2>/dev/null)"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || { fail "$script missing or not executable"; continue; }
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
# What each script must do for the unit, as a table of script and fixed text.
while IFS='|' read -r script text; do
  grep -qF -- "$text" "$work/control/$script" || fail "$script does not run: $text"
done <<'CALLS'
postinst|deb-systemd-helper enable 'rookwatchd.service'
postinst|systemctl --system daemon-reload
postinst|deb-systemd-invoke "$action" 'rookwatchd.service'
prerm|deb-systemd-invoke stop 'rookwatchd.service'
postrm|deb-systemd-helper purge 'rookwatchd.service'
postrm|deb-systemd-helper mask 'rookwatchd.service'
CALLS

unit=$work/root/usr/lib/systemd/system/rookwatchd.service
for line in 'ExecStart=/usr/bin/rookwatchd --config /etc/rookwatchd/rookwatchd.conf' \
  KillSignal=SIGINT DynamicUser=yes; do
  grep -qx -- "$line" "$unit" || fail "unit lacks $line"
done

# verify needs the binary at ExecStart's path and the man page Documentation= names: the
# copy points at the packaged binary, and man looks in the package's tree.
sed "s|^ExecStart=/usr/bin/rookwatchd|ExecStart=$work/root/usr/bin/rookwatchd|" "$unit" \
  >"$work/rookwatchd.service"
MANPATH=$work/root/usr/share/man systemd-analyze verify "$work/rookwatchd.service" ||
  fail "systemd-analyze verify rejects the unit"
# The passwords' drop-in, as the operator installs it, beside the unit.
mkdir "$work/rookwatchd.service.d"
cp "$work/root/usr/share/doc/rookwatchd/examples/rookwatchd-credentials.conf" \
  "$work/rookwatchd.service.d/credentials.conf"
if ! dropin=$(MANPATH=$work/root/usr/share/man systemd-analyze verify "$work/rookwatchd.service" 2>&1); then
  fail "systemd-analyze verify rejects the unit with the credentials drop-in: $dropin"
elif printf '%s\n' "$dropin" | grep credentials.conf; then
  fail "systemd-analyze verify warns about the credentials drop-in (above)"
fi
"$work/root/usr/bin/rookwatchd" --version | grep -qx "rookwatchd $version" ||
  fail "the packaged binary does not report version $version"

score=$(systemd-analyze security --offline=true "$unit" 2>&1 |
  sed -n 's/.*Overall exposure level for rookwatchd.service: \([0-9.]*\).*/\1/p')
if [ -z "$score" ]; then
  fail "no exposure level in systemd-analyze security's output"
elif ! awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }'; then
  fail "exposure level $score is above 3.0"
else
  echo "exposure level $score"
fi

[ "$failures" -eq 0 ] || exit 1
echo "package $(basename "$deb") OK"
