# CP_SANITIZE instruments the whole tree (our code, gtest and the tests),
# so a dlopen'ed plug-in runs inside an instrumented process.
if(CP_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${CP_SANITIZE}")
  foreach(s IN LISTS _sanitizers)
    if(NOT s MATCHES "^(address|undefined|thread|leak)$")
      message(FATAL_ERROR "CP_SANITIZE: unknown sanitizer '${s}' (use address,undefined or thread)")
    endif()
  endforeach()
  add_compile_options(-fsanitize=${CP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CP_SANITIZE})
  add_compile_definitions(CP_SANITIZED=1)
endif()
