#!/usr/bin/env bash
# Checks the x86 Tolvane.dll, which cannot run here, by its tables:
# a 32-bit image; module Tolvane; the four functions by the names the x86 compiler gives
# their signatures (a caller linked through Tolvane.h binds exactly these), ordinals 1 to 4;
# and no import that the 64-bit Tolvane.dll does not have too.
# Usage: x86_exports.sh <i686 objdump, empty when no x86 DLL was built> <x86_64 objdump> <64-bit Tolvane.dll>
#        <folder of the x86 build>
set -u
objdump32=$1 objdump64=$2 dll64=$3 dir32=$4
dll32=$dir32/Tolvane.dll caller=$dir32/tolvane_x86_caller.exe

if [ -z "$objdump32" ] || [ ! -x "$objdump32" ]; then
  echo "skipped: the x86 Tolvane.dll was not built (it needs i686-w64-mingw32-g++-posix and i686-w64-mingw32-objdump)"
  exit 77
fi
fail=0
bad() { echo "FAIL: $*"; fail=1; }
for f in "$dll32" "$caller" "$dll64"; do
  [ -f "$f" ] || { echo "FAIL: $f was not built"; exit 1; }
done

"$objdump32" -f "$dll32" | grep -q 'file format pei-i386' || bad "not a 32-bit image: $("$objdump32" -f "$dll32" | grep format)"

# Export directory: module name, ordinal base, and the name of each ordinal.
exports=$("$objdump32" -p "$dll32" | awk '
  /^Name[ \t]/ { print "module " $NF }
  /^Ordinal Base/ { base = $NF; print "base " base }
  /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
  names && /^[ \t]*\[/ { gsub(/[\[\]]/, " "); print "ordinal " ($1 + base) " " $2; next }
  names { names = 0 }
  /Export Address Table[ \t]+[0-9a-f]+$/ && !count { count = 1; print "count " $NF }
' | sort)
want=$(printf '%s\n' "base 1" "count 00000004" "module Tolvane.dll" \
  "ordinal 1 _Z9fnTolvanev" "ordinal 2 _Z12open_decoderRt" \
  "ordinal 3 _Z12read_decoderPvS_t" "ordinal 4 _Z13write_decoderPvS_t" | sort)
if [ "$exports" != "$want" ]; then
  bad "export table differs"
  diff <(echo "$want") <(echo "$exports") | sed 's/^/  /'
fi

# What the x86 compiler makes of the declarations: the caller's imports from Tolvane.dll.
imports() {  # objdump, image -> "dll!function" lines, DLL names in lower case
  "$1" -p "$2" | awk '
    /DLL Name:/ { dll = tolower($NF); next }
    dll && /^[ \t]+[0-9a-f]+[ \t]+[0-9]+[ \t]+[^ \t]+$/ { print dll "!" $NF; next }
    /^[ \t]*$/ { }' | sort -u
}
bound=$(imports "$objdump32" "$caller" | grep '^tolvane\.dll!' | sed 's/^tolvane\.dll!//' | sort)
want=$(printf '%s\n' _Z9fnTolvanev _Z12open_decoderRt _Z12read_decoderPvS_t _Z13write_decoderPvS_t | sort)
if [ "$bound" != "$want" ]; then
  bad "an x86 caller of Tolvane.h binds other names"
  diff <(echo "$want") <(echo "$bound") | sed 's/^/  /'
fi

# Imports: no DLL and no function beyond the 64-bit build's, except what the 32-bit runtime's
# own start code differs in: it looks for a shared libgcc to register its unwind tables
# (GetModuleHandleA, LoadLibraryA, GetProcAddress, FreeLibrary), and 32-bit msvcrt exports
# the stdio table as the data _iob where the 64-bit one has the function __iob_func.
i32=$(imports "$objdump32" "$dll32" | sed 's/^msvcrt\.dll!_iob$/msvcrt.dll!__iob_func/' | sort -u)
i64=$(imports "$objdump64" "$dll64")
[ -n "$i32" ] && [ -n "$i64" ] || bad "no import table read"
dlls32=$(echo "$i32" | cut -d'!' -f1 | sort -u)
dlls64=$(echo "$i64" | cut -d'!' -f1 | sort -u)
[ "$dlls32" = "$dlls64" ] || bad "the DLLs imported differ: x86 $(echo $dlls32), x64 $(echo $dlls64)"
runtime=$(printf 'kernel32.dll!%s\n' FreeLibrary GetModuleHandleA GetProcAddress LoadLibraryA)
extra=$(comm -23 <(echo "$i32") <(echo "$i64") | grep -vxF "$runtime")
[ -z "$extra" ] || bad "the x86 DLL imports what the 64-bit one does not: $(echo $extra)"

[ "$fail" = 0 ] && echo "x86 Tolvane.dll: module Tolvane, 4 exports at ordinals 1-4, $(echo "$i32" | wc -l) imports, the same DLLs as the 64-bit build"
exit "$fail"
