#!/usr/bin/env bash
# The launcher: the per-user working folder and cache folder, X11, the engine's output in
# a log instead of the terminal, a start through a symbolic link, --help and --version
# passed straight on, the sandbox check and the cause it names, an unusable folder.
# A stand-in client reports what it got and writes to standard error as the engine does.
set -euo pipefail
source_dir=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$tmp/app" "$tmp/fakebin" "$tmp/links"
cp "$source_dir/packaging/karvesta-launch" "$tmp/app/"
cat >"$tmp/app/karvesta" <<'STUB'
#!/bin/sh
echo "cwd=$PWD"
echo "sandbox_off=${QTWEBENGINE_DISABLE_SANDBOX:-}"
echo "args=$*"
echo "qpa=${QT_QPA_PLATFORM:-}"
echo "DevTools listening on ws://127.0.0.1:9000/devtools/browser/x" >&2
STUB
chmod 755 "$tmp/app/karvesta" "$tmp/app/karvesta-launch"
ln -s "$tmp/app/karvesta-launch" "$tmp/links/karvesta"

# Runs the launcher with a clean environment plus the given variables.
launch() { env -i PATH="$PATH" "$@"; }

out=$(launch XDG_DATA_HOME="$tmp/xdg" XDG_CACHE_HOME="$tmp/xdgc" HOME="$tmp/h1" WAYLAND_DISPLAY=wayland-0 \
  QT_QPA_PLATFORM=wayland "$tmp/app/karvesta-launch" --a "b c" 2>"$tmp/err")
[[ $out == *"cwd=$tmp/xdg/karvesta"* ]] || fail "XDG_DATA_HOME not used: $out"
[[ $out == *"args=--disk-cache-dir=$tmp/xdgc/karvesta --a b c"* ]] || fail "cache folder or arguments not passed on: $out"
[[ -d $tmp/xdgc/karvesta ]] || fail "no cache folder made"
[[ $out == *"qpa=xcb"* ]] || fail "X11 not pinned: $out"
[[ ! -s $tmp/err ]] || fail "the engine's output reached the terminal: $(cat "$tmp/err")"
grep -q "DevTools listening" "$tmp/xdg/karvesta/karvesta.log" || fail "the engine's output is not in the log"

out=$(launch HOME="$tmp/h2" "$tmp/links/karvesta")
[[ $out == *"cwd=$tmp/h2/.local/share/karvesta"* ]] || fail "HOME fallback or symbolic link start: $out"
[[ $out == *"args=--disk-cache-dir=$tmp/h2/.cache/karvesta"* ]] || fail "no cache folder under HOME: $out"

for option in --help --version; do
  out=$(launch HOME="$tmp/h6" "$tmp/app/karvesta-launch" "$option" 2>&1)
  [[ $out == *"args=$option"$'\n'* && $out == *"DevTools"* ]] || fail "$option not passed straight on: $out"
done
[[ ! -e $tmp/h6 ]] || fail "--help or --version made folders: $(find "$tmp/h6")"

touch "$tmp/plainfile"
if err=$(launch XDG_DATA_HOME="$tmp/plainfile" HOME="$tmp/h3" "$tmp/app/karvesta-launch" 2>&1); then
  fail "an unusable profile folder started the client: $err"
fi
[[ $err == *"cannot use the folder $tmp/plainfile/karvesta"* ]] || fail "no clear message for an unusable folder: $err"

# The sandbox check applies to users who are not root.
as_user=()
if ((EUID == 0)); then
  command -v setpriv >/dev/null || { echo "SKIP: setpriv missing"; exit 0; }
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
mkdir -p "$tmp/h4" "$tmp/h5" && chmod 777 "$tmp/h4" "$tmp/h5"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$tmp/fakebin/unshare"
chmod 755 "$tmp/fakebin/unshare"
out=$("${as_user[@]}" env -i PATH="$tmp/fakebin:$PATH" HOME="$tmp/h4" "$tmp/app/karvesta-launch" 2>"$tmp/err")
[[ $out == *"sandbox_off=1"* ]] || fail "sandbox kept on where namespaces are forbidden: $out"
grep -q "needs unprivileged user namespaces" "$tmp/err" || fail "no message about the sandbox: $(cat "$tmp/err")"

grep -q "forbids them: unshare: unshare failed: Operation not permitted" "$tmp/err" || fail "no cause named: $(cat "$tmp/err")"

# The cause, as the kernel's settings show it: in a mount namespace of its own, the test
# puts each setting in place over /proc/sys.
if ((EUID == 0)) && unshare -m true 2>/dev/null; then
  while IFS='|' read -r file value expect; do
    mkdir -p "$tmp/h7" && chmod 777 "$tmp/h7"
    out=$(unshare -m sh -c '
      if [ "${1#/proc/sys/kernel/}" != "$1" ]; then mount -t tmpfs tmpfs /proc/sys/kernel; echo "$2" >"$1"
      else echo "$2" >"$3/value" && mount --bind "$3/value" "$1"; fi
      shift 3; exec "$@"' sh "$file" "$value" "$tmp" \
      "${as_user[@]}" env -i PATH="$tmp/fakebin:$PATH" HOME="$tmp/h7" "$tmp/app/karvesta-launch" 2>&1 >/dev/null)
    [[ $out == *"$expect"* ]] || fail "$file=$value: cause not named: $out"
  done <<EOT
/proc/sys/kernel/unprivileged_userns_clone|0|sysctl kernel.unprivileged_userns_clone is 0
/proc/sys/kernel/apparmor_restrict_unprivileged_userns|1|AppArmor restricts unprivileged user namespaces
/proc/sys/user/max_user_namespaces|0|sysctl user.max_user_namespaces is 0
EOT
  # A chroot of the system's own /usr, with /proc mounted in it or not.
  while IFS='|' read -r proc expect; do
    mkdir -p "$tmp/h8" && chmod 777 "$tmp/h8"
    out=$(unshare -m sh -c '
      r=$1 tmp=$2 proc=$3; shift 3
      mkdir -p "$r/usr" "$r/etc" "$r/dev" "$r/proc" "$r$tmp"
      for d in usr etc dev; do mount --bind "/$d" "$r/$d" || exit 1; done
      mount --bind "$tmp" "$r$tmp" || exit 1
      for d in bin sbin lib lib64; do [ ! -e "/$d" ] || ln -s "usr/$d" "$r/$d"; done
      [ "$proc" = no ] || mount -t proc proc "$r/proc" || exit 1
      exec chroot "$r" "$@"' sh "$tmp/chroot" "$tmp" "$proc" \
      "${as_user[@]}" env -i PATH="$tmp/fakebin:$PATH" HOME="$tmp/h8" "$tmp/app/karvesta-launch" 2>&1 >/dev/null)
    [[ $out == *"$expect"* ]] || fail "a chroot, /proc mounted: $proc: cause not named: $out"
    rm -rf "$tmp/chroot"
  done <<EOT
yes|the client runs in a chroot
no|/proc is not mounted, as in a chroot
EOT
fi

printf '#!/bin/sh\nexit 0\n' >"$tmp/fakebin/unshare"
out=$("${as_user[@]}" env -i PATH="$tmp/fakebin:$PATH" HOME="$tmp/h5" "$tmp/app/karvesta-launch" 2>"$tmp/err")
[[ $out == *"sandbox_off="$'\n'* ]] || fail "sandbox turned off where namespaces work: $out"
[[ ! -s $tmp/err ]] || fail "message although namespaces work: $(cat "$tmp/err")"

((failures == 0)) || exit 1
echo "launcher: all checks passed"
