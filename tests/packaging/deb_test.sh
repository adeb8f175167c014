#!/usr/bin/env bash
# Builds the Debian package from a configured and built folder and checks what an
# installation gets: the file layout and modes, the control fields, the copyright and the
# changelog, the systemd unit, lintian's verdict, and that the packaged executable serves the
# installer from its own directory to the holder of its token.
#
#   deb_test.sh BUILD_DIR [CPACK]
#
# Changes nothing on the machine: no dpkg -i, everything happens in a temporary folder.
set -euo pipefail

build_dir=${1:?usage: deb_test.sh BUILD_DIR [CPACK]}
cpack=${2:-cpack}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() {
  echo "deb_test: FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-deb.XXXXXX")
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The version comes from project() and nowhere else; the package has to agree with it.
version=$(sed -n 's/^project(halvane VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[[ -n $version ]] || fail "no version in project() of $source_dir/CMakeLists.txt"
# The package's version adds the packaging's revision, from the newest changelog entry.
deb_version=$(sed -n '1s/^halvane (\([^)]*\)).*/\1/p' "$source_dir/packaging/changelog")
[[ $deb_version == "$version"-* ]] ||
  fail "packaging/changelog's newest entry is '$deb_version', the project is $version"
arch=$(dpkg --print-architecture)

# --- the package --------------------------------------------------------------------
# Into a folder of its own, so that nothing else ever sees a half-written package.
if ! "$cpack" -G DEB -B "$work/out" --config "$build_dir/CPackConfig.cmake" \
  >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi
deb=$work/out/halvane_${deb_version}_${arch}.deb
if [[ ! -f $deb ]]; then
  ls -l "$work/out" >&2
  fail "no $(basename "$deb") (the name dpkg-name gives) from cpack"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == halvane ]] || fail "Package is '$(field Package)', want halvane"
[[ $(field Version) == "$deb_version" ]] ||
  fail "Version is '$(field Version)', want $deb_version"
[[ $(field Architecture) == "$arch" ]] ||
  fail "Architecture is '$(field Architecture)', want $arch"
depends=$(field Depends)
# The shared libraries, as dpkg-shlibdeps found them; passwd brings useradd; ca-certificates
# the trust store.
for want in libmariadb3 libssl3 passwd ca-certificates; do
  [[ ,$depends, =~ [,\ ]${want}[\ ,\(] ]] || fail "Depends does not name $want: $depends"
done

# Exactly the executable, the unit, the log rotation, the nginx snippet, the copyright and the
# changelog: another install() rule would ship its files too.
dpkg-deb -c "$deb" >"$work/contents"
files=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' "$work/contents" | LC_ALL=C sort)
want_files="-rw-r--r-- root/root ./etc/logrotate.d/halvane
-rw-r--r-- root/root ./lib/systemd/system/halvane.service
-rw-r--r-- root/root ./usr/share/doc/halvane/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/halvane/copyright
-rw-r--r-- root/root ./usr/share/doc/halvane/examples/nginx.conf
-rwxr-xr-x root/root ./opt/halvane/halvane"
if [[ $files != "$want_files" ]]; then
  cat "$work/contents" >&2
  fail "the package holds
$files
want (mode, owner, path)
$want_files"
fi

# The maintainer scripts create the user, own the directory and drive systemctl.
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - >"$work/control"
for script in postinst prerm postrm; do
  grep -Eq "^-rwxr-xr-x root/root .* \./$script\$" "$work/control" ||
    { cat "$work/control" >&2; fail "no executable $script in the control archive"; }
done
dpkg-deb -e "$deb" "$work/DEBIAN"
for script in postinst prerm postrm; do
  sh -n "$work/DEBIAN/$script" || fail "$script is not valid sh"
done

# Without a running systemd (a container, a chroot) postinst says how to start the service by
# hand. It runs here with stand-ins for the commands that would change this machine.
if [[ ! -d /run/systemd/system ]]; then
  mkdir -p "$work/stubs"
  for cmd in getent groupadd useradd chown chmod systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$work/stub-calls" >"$work/stubs/$cmd"
    chmod +x "$work/stubs/$cmd"
  done
  PATH="$work/stubs:$PATH" sh "$work/DEBIAN/postinst" configure >"$work/postinst.out" 2>&1 ||
    { cat "$work/postinst.out" >&2; fail "postinst configure failed"; }
  grep -qF "systemd is not running here" "$work/postinst.out" &&
    grep -qF "runuser -u halvane -- sh -c 'umask 0027; exec ./halvane server'" "$work/postinst.out" ||
    { cat "$work/postinst.out" >&2; fail "postinst does not say how to start the service by hand"; }
  if grep -qE "^(systemctl|deb-systemd-invoke) (start|restart)" "$work/stub-calls" 2>/dev/null; then
    fail "postinst starts the service where systemd is not running"
  fi
  # Enabled through the helper, which keeps an administrator's "disable" across upgrades.
  grep -qxF "deb-systemd-helper enable halvane.service" "$work/stub-calls" ||
    { cat "$work/stub-calls" >&2; fail "postinst does not enable the unit"; }
  # Not installed yet: where the installer's address with its token is printed.
  grep -qF "journalctl -u halvane" "$work/postinst.out" &&
    grep -qF "token" "$work/postinst.out" ||
    { cat "$work/postinst.out" >&2; fail "postinst does not say where the installer's address is"; }
fi

# --- the copyright and the changelog ------------------------------------------------
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/halvane
cmp -s "$doc/copyright" "$source_dir/packaging/copyright" ||
  fail "the package's copyright is not packaging/copyright"
gzip -t "$doc/changelog.Debian.gz" || fail "changelog.Debian.gz is not gzip"
zcat "$doc/changelog.Debian.gz" | cmp -s - "$source_dir/packaging/changelog" ||
  fail "changelog.Debian.gz does not hold packaging/changelog"

# --- lintian ------------------------------------------------------------------------
# No error but the one the /opt layout brings; what else it says is printed for the record.
command -v lintian >/dev/null || fail "no lintian here (scripts/install-deps test installs it)"
lintian --suppress-tags dir-or-file-in-opt "$deb" >"$work/lintian.log" 2>&1 || true
if grep -E '^E: ' "$work/lintian.log" >&2; then
  fail "lintian reports errors on the package"
fi
grep -E '^[WIP]: ' "$work/lintian.log" | sed 's/^/deb_test: lintian: /' || true

# --- the log rotation ---------------------------------------------------------------
# An administrator's edits survive an upgrade; what logrotate runs it is tried on by the
# logrotate test (tests/packaging/logrotate_test.cpp) against a running service.
rotation=$work/root/etc/logrotate.d/halvane
grep -qxF /etc/logrotate.d/halvane "$work/DEBIAN/conffiles" ||
  fail "conffiles does not name /etc/logrotate.d/halvane"
cmp -s "$rotation" "$source_dir/packaging/logrotate" ||
  fail "the package's /etc/logrotate.d/halvane is not packaging/logrotate"
if command -v logrotate >/dev/null; then
  # logrotate reads it as it will on the machine, but for the user, which exists there only.
  sed 's/^\([[:space:]]*su\) halvane halvane$/\1 root root/' "$rotation" >"$work/rotation"
  logrotate -d -s "$work/rotation.state" "$work/rotation" >"$work/rotation.log" 2>&1 ||
    { cat "$work/rotation.log" >&2; fail "logrotate rejects /etc/logrotate.d/halvane"; }
  grep -qiE "^error" "$work/rotation.log" &&
    { cat "$work/rotation.log" >&2; fail "logrotate finds errors in /etc/logrotate.d/halvane"; }
else
  echo "deb_test: no logrotate here, the rotation is not read"
fi

# --- the unit -----------------------------------------------------------------------
unit=$work/root/lib/systemd/system/halvane.service
for line in User=halvane Group=halvane WorkingDirectory=/opt/halvane \
  "ExecStart=/opt/halvane/halvane server" Restart=on-failure LimitNOFILE=65536 \
  ProtectSystem=strict ReadWritePaths=/opt/halvane NoNewPrivileges=yes UMask=0027 \
  CapabilityBoundingSet= TimeoutStopSec=40 WantedBy=multi-user.target; do
  grep -qxF "$line" "$unit" || fail "the unit has no line '$line'"
done

if command -v systemd-analyze >/dev/null; then
  # Without a booted systemd, or with no user halvane here, verify may complain about the
  # machine; only what it says about the file itself counts.
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || true
  if grep -Ei "unknown key|unknown section|unknown lvalue|failed to parse|invalid|bad " \
    "$work/verify.log" | grep -F halvane.service >&2; then
    fail "systemd-analyze verify rejects the unit"
  fi
else
  echo "deb_test: no systemd-analyze here, the unit is not verified"
fi

# --- the packaged executable --------------------------------------------------------
# It runs from its own folder as under systemd: a configuration with no database keeps it
# in installer mode; the host keeps it on loopback.
dir=$work/root/opt/halvane
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
printf '[server]\nhost = "127.0.0.1"\n' >"$dir/halvane.toml"
# The unit's mask, so that the log is created as under systemd.
(umask 0027 && cd "$dir" && exec ./halvane server --port "$port") >"$work/service.out" 2>&1 &
pid=$!

up=
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$work/service.out" >&2
    fail "the packaged executable ended before it listened"
  fi
  if (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
if [[ -z $up ]]; then
  cat "$work/service.out" >&2
  fail "nothing listens on 127.0.0.1:$port after 30 s"
fi

# The installer answers only the address it printed, with its token.
token=$(grep -o "installer at http://127.0.0.1:$port/?token=[0-9a-f]\{32\}" "$work/service.out" |
  sed 's/.*token=//') || true
[[ -n $token ]] || { cat "$work/service.out" >&2; fail "the service printed no installer address"; }
code=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/") ||
  fail "GET / failed"
[[ $code == 403 ]] || fail "GET / without the token answered $code"
code=$(curl -sS --max-time 20 -o "$work/page.html" -w '%{http_code}' \
  "http://127.0.0.1:$port/?token=$token") || fail "GET / failed"
[[ $code == 200 ]] || fail "GET / answered $code"
grep -qF '<title>初始化Halvane智能助手服务' "$work/page.html" ||
  { head -c 2000 "$work/page.html" >&2; fail "GET / is not the installer page"; }
grep -qF 'action="/install"' "$work/page.html" ||
  fail "the installer page has no form to /install"
# The unit's WorkingDirectory is where the log is looked for.
[[ -s $dir/halvane.log ]] || fail "no halvane.log in the executable's own folder"
[[ $(stat -c %a "$dir/halvane.log") == 640 ]] ||
  fail "halvane.log is $(stat -c %a "$dir/halvane.log") under the unit's mask, want 640"

# The unit gives SIGTERM 40 s; an idle service must end well within that, and cleanly,
# or every stop and upgrade ends in SIGKILL and a failed unit.
kill -TERM "$pid"
status=
for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    break
  fi
  sleep 0.1
done
if [[ -z $status ]]; then
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  fail "the service was still running 10 s after SIGTERM"
fi
pid=
if [[ $status != 0 ]]; then
  cat "$work/service.out" >&2
  fail "the service ended with status $status after SIGTERM"
fi

echo "deb_test: ok ($(basename "$deb"), Depends: $depends)"
