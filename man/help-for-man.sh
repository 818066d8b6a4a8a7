#!/bin/sh
# Runs PROGRAM with the arguments help2man gives it, and passes its --help
# text on in the forms help2man reads: "usage:" spelt "Usage:", the usage's
# further forms as "or:" lines (a form's wrapped line joined to it), and a
# blank line after an indented line that has no description of its own, so
# that help2man does not join it to the next one.
prog=$1
shift
if [ "${1:-}" != "--help" ]; then
    exec "$prog" "$@"
fi
name=$(basename "$prog")
"$prog" --help | awk -v name="$name" '
    function flush() { if (held != "") print held; held = "" }
    /^usage: / { sub(/^usage: /, "Usage: "); held = $0; in_usage = 1; next }
    in_usage && /^ +/ && $1 == name { flush(); sub(/^ +/, "   or: "); held = $0; next }
    in_usage && /^ +[^ ]/ { sub(/^ +/, " "); held = held $0; next }
    in_usage { flush(); in_usage = 0 }
    /^ +[^ -]/ && !/[^ ]  +[^ ]/ { flush(); print; print ""; next }
    { flush(); print }
    END { flush() }'
