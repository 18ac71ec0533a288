#!/bin/sh
# Stands in for the user's browser in the demo test: opens the consent page it is given, presses one of
# its buttons ($KELO_TEST_CONSENT_BUTTON: allow unless set) and follows the redirect back to the program.
# The page the program answers with is appended to $KELO_TEST_BROWSER_LOG.
set -eu
url=$1
button=${KELO_TEST_CONSENT_BUTTON:-allow}
log=${KELO_TEST_BROWSER_LOG:-/dev/null}
page=$(curl -sS --max-time 10 "$url")
href=$(printf '%s\n' "$page" | sed -n "s/.*id=\"$button\" href=\"\([^\"]*\)\".*/\1/p" | sed 's/&amp;/\&/g')
if [ -z "$href" ]; then
  echo "no $button button on the consent page: $page" >>"$log"
  exit 1
fi
origin=$(printf '%s\n' "$url" | sed -n 's#^\(https\{0,1\}://[^/]*\).*#\1#p')
curl -sS -L --max-time 10 "$origin$href" >>"$log"
