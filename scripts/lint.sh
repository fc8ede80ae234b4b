#!/usr/bin/env bash
# House rules: no raw allocation outside the allocation wrapper, no library
# free functions outside the owner headers and the transaction reaper, no
# guessable random numbers (the C library's or the SIP stack's generator),
# no unlinking inside klist_do callbacks.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
alloc=$(grep -rnE '(^|[^_[:alnum:]])(new |delete |malloc\(|calloc\(|realloc\()' src tools \
          --include='*.cpp' --include='*.h' | grep -vE 'src/runtime/obj\.h|src/runtime/pool\.cpp|//.*(new|delete)|"[^"]*(new|delete)[^"]*"' || true)
if [ -n "$alloc" ]; then
  echo "lint: raw allocation outside src/runtime/obj.h and src/runtime/pool.cpp:"; echo "$alloc"; fail=1
fi
frees=$(grep -rnE '\b[a-z0-9_]*_free2?\(' src tools --include='*.cpp' --include='*.h' \
          | grep -vE 'src/sipstack/osip_owned\.h|src/runtime/pool\.(h|cpp)|src/net/ares_owned\.h|src/model/phone\.cpp|src/sipstack/rfc3264\.(h|cpp)|//' || true)
if [ -n "$frees" ]; then
  echo "lint: library free call outside the owner header and the reaper:"; echo "$frees"; fail=1
fi
weak=$(grep -rnE '(^|[^_[:alnum:]])(s?rand|s?random|[dlmsej]rand48|osip_build_random_number)\(' src tools \
          --include='*.cpp' --include='*.h' | grep -vE '//' || true)
if [ -n "$weak" ]; then
  echo "lint: the C library's generator where runtime/random.h is meant:"; echo "$weak"; fail=1
fi
if ! walks=$(perl scripts/lint_klist_do.pl src tools); then
  echo "lint: a klist_do callback unlinks (collect the items, remove them after the walk):"
  echo "$walks"; fail=1
fi
exit $fail
