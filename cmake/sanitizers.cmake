# CP_SANITIZE instruments the whole tree (our code, gtest and the tests),
# so a dlopen'ed plug-in runs inside an instrumented process.
#
# CP_NO_UNDEFINED_LINK_FLAG holds the linker flag that refuses undefined
# symbols in a shared library. clang links its sanitizer runtimes into
# executables only, so under a clang sanitizer build a shared library's
# references to the runtime (__tsan_*, __asan_*) are resolved by the
# executable at load time; the flag is empty there. gcc links the runtime
# into shared libraries as well and keeps the check.
set(CP_NO_UNDEFINED_LINK_FLAG "-Wl,--no-undefined")
if(CP_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${CP_SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    if(NOT s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "CP_SANITIZE: unknown sanitizer '${s}' (use address,undefined or thread)")
    endif()
  endforeach()
  if("thread" IN_LIST _sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # gcc 12's TSan refuses atomic_thread_fence, which Boost.Asio uses.
    message(FATAL_ERROR "CP_SANITIZE=thread needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=${CP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CP_SANITIZE})
  if("undefined" IN_LIST _sanitizers)
    # The dynamic-type check probes an object's memory through a pipe: with
    # every descriptor in use (which the pressure tests bring about on
    # purpose) the probe fails and the check reports a valid object, here
    # Boost's error categories, as one with an invalid vptr.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
  add_compile_definitions(CP_SANITIZED=1)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(CP_NO_UNDEFINED_LINK_FLAG "")
  endif()
endif()
