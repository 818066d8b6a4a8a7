// Fuzz target: the mgr-api socket's message splitter (splitting_checks.h), and
// each whole message starts with '{' or '[' and ends where its outermost
// bracket closes: outside strings, the brackets in it come back to depth 0
// at its last byte and not before.
#include "splitting_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsplitting::check_splitter<publisher_splitting::mgr_api_splitter>(
        data, size, /*terminated=*/true, [](const std::string& m) {
            FUZZ_CHECK(!m.empty() && (m[0] == '{' || m[0] == '['), "a message that starts %s",
                       m.empty() ? "empty" : "otherwise");
            size_t depth = 0;
            bool in_string = false, escaped = false;
            for (size_t i = 0; i < m.size(); ++i) {
                const char c = m[i];
                if (in_string) {
                    if (escaped)
                        escaped = false;
                    else if (c == '\\')
                        escaped = true;
                    else if (c == '"')
                        in_string = false;
                    continue;
                }
                if (c == '"') in_string = true;
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') {
                    FUZZ_CHECK(depth > 0, "a close bracket past the message's end");
                    --depth;
                    FUZZ_CHECK((depth == 0) == (i + 1 == m.size()), "depth %zu at byte %zu of %zu",
                               depth, i, m.size());
                }
            }
        });
    return 0;
}
