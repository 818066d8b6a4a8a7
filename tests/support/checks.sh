# Checks for the test scripts (sourced): `fail MESSAGE` records a failure
# and goes on; `finish [WHERE]` ends the script, 1 after any failure (WHERE
# names the logs), else 0. The caller sets check_name first.
failures=0
fail() {
    echo "$check_name: FAILED: $*" >&2
    failures=$((failures + 1))
}
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$check_name: $failures failure(s)${1:+; logs in $1}" >&2
        exit 1
    fi
    echo "$check_name: ok"
    exit 0
}
