#!/usr/bin/env bash
# The shared library exports the VELK classes and nothing else but the
# toolchain's own entries.
set -euo pipefail
lib=$1
symbols=$(nm -DC --defined-only "$lib")
others=$(printf '%s\n' "$symbols" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }' |
         grep -v -E '^(VELK::|typeinfo (name )?for VELK::|vtable for VELK::|_init$|_fini$|__bss_start$|_edata$|_end$|VELK_Client)' || true)
if [ -n "$others" ]; then
  echo "symbols outside namespace VELK:"
  echo "$others"
  exit 1
fi
for wanted in 'VELK::CVELK_Cmd::Instance()' 'VELK::CVELK_Cmd::upLoadFolder(' \
              'VELK::CVELK_Cmd::fileHash(' \
              'VELK::CLSS::CLSS(VELK::CLSS&&)' 'VELK::CLSS::operator=(VELK::CLSS const&)' \
              'VELK::CVELK_Cmd::listTree(' \
              ; do
  grep -qF "$wanted" <<<"$symbols" || { echo "$wanted is not exported"; exit 1; }
done
echo "exports ok"
