#!/usr/bin/env bash
# The launcher: the per-user working folder, a start through a symbolic link, the
# sandbox check's message, an unusable folder. A stand-in client reports what it got.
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
STUB
chmod 755 "$tmp/app/karvesta" "$tmp/app/karvesta-launch"
ln -s "$tmp/app/karvesta-launch" "$tmp/links/karvesta"

# Runs the launcher with a clean environment plus the given variables.
launch() { env -i PATH="$PATH" "$@"; }

out=$(launch XDG_DATA_HOME="$tmp/xdg" HOME="$tmp/h1" "$tmp/app/karvesta-launch" --a "b c")
[[ $out == *"cwd=$tmp/xdg/karvesta"* ]] || fail "XDG_DATA_HOME not used: $out"
[[ $out == *"args=--a b c"* ]] || fail "arguments not passed on: $out"

out=$(launch HOME="$tmp/h2" "$tmp/links/karvesta")
[[ $out == *"cwd=$tmp/h2/.local/share/karvesta"* ]] || fail "HOME fallback or symbolic link start: $out"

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
printf '#!/bin/sh\nexit 1\n' >"$tmp/fakebin/unshare" && chmod 755 "$tmp/fakebin/unshare"
out=$("${as_user[@]}" env -i PATH="$tmp/fakebin:$PATH" HOME="$tmp/h4" "$tmp/app/karvesta-launch" 2>"$tmp/err")
[[ $out == *"sandbox_off=1"* ]] || fail "sandbox kept on where namespaces are forbidden: $out"
grep -q "does not let users create user namespaces" "$tmp/err" || fail "no message about the sandbox: $(cat "$tmp/err")"

printf '#!/bin/sh\nexit 0\n' >"$tmp/fakebin/unshare"
out=$("${as_user[@]}" env -i PATH="$tmp/fakebin:$PATH" HOME="$tmp/h5" "$tmp/app/karvesta-launch" 2>"$tmp/err")
[[ $out == *"sandbox_off="$'\n'* ]] || fail "sandbox turned off where namespaces work: $out"
[[ ! -s $tmp/err ]] || fail "message although namespaces work: $(cat "$tmp/err")"

((failures == 0)) || exit 1
echo "launcher: all checks passed"
