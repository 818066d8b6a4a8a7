# One place for the warning set of our own code. Targets link
# project_warnings PRIVATE; third-party headers come in as SYSTEM includes.
# No -Wpedantic: the logging macros rely on the GNU form ", ##__VA_ARGS__"
# so that a log text without arguments needs no dummy argument.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Lock annotations (GUARDED_BY and friends) are checked by clang only.
  target_compile_options(project_warnings INTERFACE -Wthread-safety)
endif()
