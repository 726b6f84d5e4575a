#!/bin/sh
# The code that runs in a new process before its execve shares its
# creator's memory and makes its system calls directly: its object may
# leave undefined nothing but what this list allows, so that a C library
# call slipped into it fails here.
#   child_symbols.sh OBJECT...
allowed=""
status=0
[ "$#" -gt 0 ] || { echo "no object given"; exit 1; }
for object in "$@"; do
    symbols=$(nm -u "$object") || { echo "nm cannot read $object"; exit 1; }
    for symbol in $(printf '%s\n' "$symbols" | awk '{ print $NF }'); do
        case " $allowed " in
        *" $symbol "*) ;;
        *)
            echo "$object: the child may not call $symbol"
            status=1
            ;;
        esac
    done
done
exit $status
