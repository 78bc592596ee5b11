#!/usr/bin/env bash
# The key commands against a real Secret Service (gnome-keyring), checked from
# outside with secret-tool. Runs in a private D-Bus session with its own
# throw-away keyring, so a developer's own keys are never read or changed.
#
# usage: keychain_secret_service_test.sh REELBINDER_INVOKE WITH_KEYRING
set -euo pipefail
invoke="$1"
with_keyring="$2"

if [ "${RB_KEYCHAIN_TEST_SESSION:-}" != 1 ]; then
  export RB_KEYCHAIN_TEST_SESSION=1
  unset XDG_DATA_HOME
  exec dbus-run-session -- bash "$with_keyring" bash "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect NAME EXIT ANSWER [--keys FILE] COMMAND ARGS: one command's exit status and printed answer.
expect() {
  local name="$1" want_status="$2" want_answer="$3"
  shift 3
  local answer status=0
  answer="$("$invoke" "$@" 2>/dev/null)" || status=$?
  if [ "$status" != "$want_status" ] || [ "$answer" != "$want_answer" ]; then
    fail "$name: got exit $status, answer [$answer]; want exit $want_status, answer [$want_answer]"
  fi
}

service=app.reelbinder.desktop

# The store must really be there: without it every check below would be
# about a missing daemon, not about the key store.
if ! dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null; then
  echo "FAIL: no Secret Service answers on the session bus" >&2
  exit 1
fi

# Stored untrimmed, found by another Secret Service tool under service and username.
expect "set with blanks" 0 null keychain_set '{"key":"OPENAI_API_KEY","value":" sk-x "}'
if ! got="$(secret-tool lookup service "$service" username OPENAI_API_KEY)"; then
  fail "secret-tool finds no OPENAI_API_KEY"
elif [ "$got" != " sk-x " ]; then
  fail "secret-tool lookup: got [$got], want [ sk-x ]"
fi
expect "get untrimmed" 0 '" sk-x "' keychain_get '{"key":"OPENAI_API_KEY"}'
expect "has" 0 true keychain_has '{"key":"OPENAI_API_KEY"}'
expect "status" 0 '[{"key":"OPENAI_API_KEY","isSet":true},{"key":"GROQ_API_KEY","isSet":false}]' \
  keychain_status '{"keys":["OPENAI_API_KEY","GROQ_API_KEY"]}'

# A second store replaces the value rather than adding an item.
expect "set again" 0 null keychain_set '{"key":"OPENAI_API_KEY","value":"sk-y"}'
got="$(secret-tool lookup service "$service" username OPENAI_API_KEY || true)"
[ "$got" = "sk-y" ] || fail "after a second set: got [$got], want [sk-y]"
items="$(secret-tool search --all service "$service" username OPENAI_API_KEY 2>&1 | grep -c '^\[' || true)"
[ "$items" = 1 ] || fail "after a second set: $items items, want 1"

# Refusals.
expect "set blanks" 1 '"value is empty"' keychain_set '{"key":"OPENAI_API_KEY","value":"   "}'
got="$(secret-tool lookup service "$service" username OPENAI_API_KEY || true)"
[ "$got" = "sk-y" ] || fail "a refused value changed the stored one: [$got]"
expect "unknown name" 1 '"unknown key: openai_api_key"' keychain_get '{"key":"openai_api_key"}'
expect "unknown name in status" 1 '"unknown key: nope"' keychain_status '{"keys":["GROQ_API_KEY","nope"]}'

# An item written by another tool is the same key.
printf 'gq-1' | secret-tool store --label=other service "$service" username GROQ_API_KEY
expect "get of another tool's item" 0 '"gq-1"' keychain_get '{"key":"GROQ_API_KEY"}'
# ... so storing the key replaces that item's value instead of leaving it to shadow ours.
expect "set over another tool's item" 0 null keychain_set '{"key":"GROQ_API_KEY","value":"gq-2"}'
expect "get after setting over another tool's item" 0 '"gq-2"' keychain_get '{"key":"GROQ_API_KEY"}'
got="$(secret-tool lookup service "$service" username GROQ_API_KEY || true)"
[ "$got" = "gq-2" ] || fail "after setting over another tool's item: got [$got], want [gq-2]"
items="$(secret-tool search --all service "$service" username GROQ_API_KEY 2>&1 | grep -c '^\[' || true)"
[ "$items" = 1 ] || fail "after setting over another tool's item: $items items, want 1"

# Deleting.
expect "delete" 0 null keychain_delete '{"key":"OPENAI_API_KEY"}'
if secret-tool lookup service "$service" username OPENAI_API_KEY >/dev/null 2>&1; then
  fail "OPENAI_API_KEY is still stored after delete"
fi
expect "get after delete" 0 null keychain_get '{"key":"OPENAI_API_KEY"}'
expect "has after delete" 0 false keychain_has '{"key":"OPENAI_API_KEY"}'
expect "delete never stored" 0 null keychain_delete '{"key":"TOGETHER_API_KEY"}'

# The tool's key file stands in for the store and leaves it alone.
keys="$(mktemp)"
trap 'rm -f "$keys"' EXIT
printf '{"PEXELS_API_KEY":" px-1 "}' >"$keys"
expect "key file get" 0 '" px-1 "' --keys "$keys" keychain_get '{"key":"PEXELS_API_KEY"}'
expect "key file set" 0 null --keys "$keys" keychain_set '{"key":"PIXABAY_API_KEY","value":"pb"}'
if secret-tool lookup service "$service" username PIXABAY_API_KEY >/dev/null 2>&1; then
  fail "a set with a key file reached the Secret Service"
fi
expect "key file hides the store" 0 null --keys "$keys" keychain_get '{"key":"GROQ_API_KEY"}'

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all key store checks passed"
