#!/usr/bin/env bash
# Page tests: the front end in headless Chromium (Debian's build) with a fake native bridge.
# Installs the test packages once (nothing is fetched again while node_modules matches the lock).
set -euo pipefail
cd "$(dirname "$0")/../../tools/quistral-gui/tests-page"

if [ ! -x /usr/bin/chromium ]; then
  echo "page tests need Debian's chromium at /usr/bin/chromium" >&2
  exit 1
fi

# A copy of the lock file taken after the last install tells that node_modules still matches it.
stamp=node_modules/.installed-from-lock
if ! cmp -s package-lock.json "$stamp" 2>/dev/null; then
  npm ci --no-audit --no-fund --prefer-offline
  cp package-lock.json "$stamp"
fi

node --test --test-concurrency=1 tests/
