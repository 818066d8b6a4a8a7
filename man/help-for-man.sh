#!/bin/sh
# Runs PROGRAM with the arguments help2man gives it, and passes its --help
# text on in the forms help2man reads:
#   - "usage:" spelt "Usage:", the usage's further forms as "or:" lines
#     (a form's wrapped line joined to it);
#   - each entry (a line indented by at most 8 spaces: a command or an
#     option, perhaps with its description after two spaces) on one line:
#     a wrapped entry line (indented deeper than the entry, at most 8) is
#     joined to the entry, description lines (indented by more than 8) to
#     its description; a blank line after every entry, so that help2man
#     never joins two of them.
prog=$1
shift
if [ "${1:-}" != "--help" ]; then
    exec "$prog" "$@"
fi
name=$(basename "$prog")
"$prog" --help | awk -v name="$name" '
    function indent(s) { match(s, /^ */); return RLENGTH }
    function strip(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return s }
    function flush() {
        if (usage != "") print usage
        usage = ""
        if (tag != "") {
            print "  " tag (desc != "" ? "  " desc : "")
            print ""
        }
        tag = ""; desc = ""
    }
    # Splits an entry line at its first gap of two or more spaces.
    function add_entry(s,   gap) {
        s = strip(s)
        if (match(s, /  +/)) {
            tag = tag (tag != "" ? " " : "") substr(s, 1, RSTART - 1)
            desc = desc (desc != "" ? " " : "") strip(substr(s, RSTART))
        } else {
            tag = tag (tag != "" ? " " : "") s
        }
    }
    /^usage: / { flush(); sub(/^usage: /, "Usage: "); usage = $0; in_usage = 1; next }
    in_usage && /^ +[^ ]/ {
        if ($1 == name) { print usage; usage = "   or: " strip($0) }
        else usage = usage " " strip($0)
        next
    }
    { in_usage = 0 }
    /^ *$/ || indent($0) == 0 { flush(); print; next }
    indent($0) > 8 {
        if (tag == "") { print; next }
        desc = desc (desc != "" ? " " : "") strip($0)
        next
    }
    tag != "" && desc == "" && indent($0) > tag_indent { add_entry($0); next }
    { flush(); tag_indent = indent($0); add_entry($0) }
    END { flush() }'
