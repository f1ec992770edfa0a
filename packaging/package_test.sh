#!/usr/bin/env bash
# The Debian package, end to end without installing it: builds it with CPack into a
# temporary folder, checks its control data, contents and maintainer scripts (run
# against stand-in commands, so nothing on this machine changes), unpacks it and
# runs the server from the unpacked folder until SIGTERM ends it.
# Arguments: the build folder, the version. Exit 77 (skipped) without the tools.
set -euo pipefail
build=$1
version=$2
for tool in cpack dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_line() {  # expect_line TEXT FILE WHAT: FILE holds TEXT as a whole line
  grep -qxF -- "$1" "$2" || fail "$3: no line '$1' in:"$'\n'"$(cat "$2")"
}

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb="$work/out/fingerprint-server_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $deb"; exit 1; }

# Control data: name, version, and the libraries shlibdeps found.
[ "$(dpkg-deb -f "$deb" Package)" = fingerprint-server ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for library in adduser libc6 libqt6widgets6 libqt6gui6 libsqlite3-0 libsystemd0 libpng16-16 libabsl20220623; do
  [[ ", $depends," == *", $library"[\ ,]* ]] || fail "Depends lacks $library: $depends"
done

# Contents: owner, mode and path of what matters; no data file is in the package,
# so an upgrade never touches them.
dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6, $7, $8 }' >"$work/contents"
for line in \
  "-rwxr-xr-x root/root ./opt/fingerprint-server/fingerprint-server" \
  "-rwxr-xr-x root/root ./opt/fingerprint-server/fir-tool" \
  "lrwxrwxrwx root/root ./usr/bin/fir-tool -> /opt/fingerprint-server/fir-tool" \
  "-rw-r--r-- root/root ./lib/systemd/system/fingerprint-server.service" \
  "-rw-r--r-- root/root ./usr/share/doc/fingerprint-server/README.md" \
  "-rw-r--r-- root/root ./usr/share/fingerprint-server/config.ini.example" \
  "-rw-r--r-- root/root ./usr/share/doc/fingerprint-server/docs/operations.md"; do
  expect_line "$(echo "$line" | sed 's/ *$//')" <(sed 's/ *$//' "$work/contents") contents
done
if grep -Ei '(config\.ini|db\.ini|Digital\.F|\.log)$' "$work/contents"; then
  fail "data files in the package"
fi

# Maintainer scripts, run with stand-ins for every command that would change the
# system; each stand-in records its arguments.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script is not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
mkdir "$work/stubs"
for command in getent adduser dpkg-statoverride install deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$work/stubs/$command" <<'STUB'
#!/bin/sh
echo "$(basename "$0") $*" >>"$STUB_LOG"
case "$(basename "$0") $*" in
  "getent passwd fingerprint"|"dpkg-statoverride --list "*) [ -n "$STUB_INSTALLED" ] ;;
  *) exit 0 ;;
esac
STUB
  chmod +x "$work/stubs/$command"
done
run_script() {  # run_script NAME INSTALLED(yes|"") ARGUMENTS...: the recorded calls
  local name=$1 installed=$2
  shift 2
  : >"$work/calls"
  STUB_LOG="$work/calls" STUB_INSTALLED="$installed" PATH="$work/stubs:$PATH" \
    sh "$work/control/$name" "$@" || fail "$name $* failed"
}

run_script postinst "" configure
expect_line "adduser --system --group --quiet --home /opt/fingerprint-server --no-create-home --shell /usr/sbin/nologin --gecos Fingerprint server fingerprint" \
  "$work/calls" "first install"
expect_line "dpkg-statoverride --update --add fingerprint fingerprint 0700 /opt/fingerprint-server" \
  "$work/calls" "first install"
expect_line "deb-systemd-helper enable fingerprint-server.service" "$work/calls" "first install"
if [ ! -e /opt/fingerprint-server/config.ini ]; then
  expect_line "install -o fingerprint -g fingerprint -m 0600 /usr/share/fingerprint-server/config.ini.example /opt/fingerprint-server/config.ini" \
    "$work/calls" "first install"
fi

run_script postinst yes configure 0.9.0
if grep -E '^(adduser|dpkg-statoverride --update)' "$work/calls"; then fail "upgrade re-created the user"; fi
if grep -qE '^install ' "$work/calls" && [ -e /opt/fingerprint-server/config.ini ]; then
  fail "upgrade replaced config.ini"
fi
if [ -d /run/systemd/system ]; then
  expect_line "deb-systemd-invoke restart fingerprint-server.service" "$work/calls" "upgrade"
fi

run_script prerm yes upgrade 1.0.1
if grep -q 'stop' "$work/calls"; then fail "an upgrade stops the service in prerm"; fi
run_script postrm yes purge
expect_line "dpkg-statoverride --remove /opt/fingerprint-server" "$work/calls" "purge"
if grep -Ei '(^rm |deluser|userdel)' "$work/calls"; then fail "purge removed data or the user"; fi

# The unpacked package runs: the programs answer --version, and the server starts
# from its folder, keeps its files there and closes cleanly on SIGTERM.
dpkg-deb -x "$deb" "$work/root"
folder="$work/root/opt/fingerprint-server"
[ "$("$folder/fingerprint-server" --version)" = "fingerprint-server $version" ] || fail "server --version"
[ "$("$folder/fir-tool" --version)" = "fir-tool $version" ] || fail "fir-tool --version"
printf '[Servidor]\r\nPorta=0\r\nEnderecoEscuta=127.0.0.1\r\n' >"$folder/config.ini"
mkfifo "$work/server.out"
env -u DISPLAY -u WAYLAND_DISPLAY -u NOTIFY_SOCKET QT_QPA_PLATFORM=offscreen \
  "$folder/fingerprint-server" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3<"$work/server.out"
ready=
while IFS= read -r -t 30 line <&3; do
  echo "$line" >>"$work/server.log"
  if [[ "$line" == *"Pronto para receber requisi"* ]]; then ready=yes; break; fi
done
[ -n "$ready" ] || fail "the unpacked server did not become ready: $(cat "$work/server.log" "$work/server.err" 2>/dev/null)"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
cat <&3 >>"$work/server.log" || true
exec 3<&-
[ "$status" -eq 0 ] || fail "server exit status $status: $(cat "$work/server.log")"
[ -f "$folder/Digital.FDB" ] || fail "no Digital.FDB beside the unpacked server"

# The unit, where systemd's checker exists: pointed at the unpacked programs, it
# must pass without a word.
if command -v systemd-analyze >/dev/null; then
  sed "s#/opt/fingerprint-server#$folder#g" "$work/root/lib/systemd/system/fingerprint-server.service" \
    >"$work/fingerprint-server.service"
  verify=$(systemd-analyze verify --man=no "$work/fingerprint-server.service" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
  for setting in Type=notify User=fingerprint Restart=on-failure KillSignal=SIGTERM \
    Environment=QT_QPA_PLATFORM=offscreen NoNewPrivileges=yes ProtectSystem=strict \
    ReadWritePaths=/opt/fingerprint-server ProtectHome=yes PrivateTmp=yes \
    "ReadOnlyPaths=/opt/fingerprint-server/fingerprint-server /opt/fingerprint-server/fir-tool"; do
    expect_line "$setting" "$work/root/lib/systemd/system/fingerprint-server.service" unit
  done
else
  echo "no systemd-analyze: the unit was not verified"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "package $deb checked"
