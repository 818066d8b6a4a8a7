# Manual pages of webconfigd, webcfg (webcfg-publish links to it), mgrapi-sim
# and webcfg-relay (when it is built), made by help2man from each program's
# --help (so that they list the options the program has) plus the sections in
# man/<program>.h2m. Built with the programs, installed to share/man/man1
# (compressed). Without help2man, or when the programs cannot run here
# (cross-build), they are skipped with one line.

set(CP_MANPAGES FALSE)
find_program(CP_HELP2MAN help2man)
if(NOT CP_HELP2MAN)
  message(STATUS "help2man not found: manual pages are not built (apt-get install help2man)")
  return()
endif()
if(CMAKE_CROSSCOMPILING)
  message(STATUS "cross-build: manual pages are not built (help2man must run the programs)")
  return()
endif()
find_program(CP_GZIP gzip REQUIRED)
set(CP_MANPAGES TRUE)

set(_cp_man_pages
  "webconfigd|host daemon that loads the configuration plug-in and serves its clients"
  "webcfg|command-line client of webconfigd and the plug-in's event sockets"
  "mgrapi-sim|simulator of the device's management service"
  "webcfg-relay|relay of one device's events from webconfigd to an MQTT broker")
# The pages' date is the source's: $SOURCE_DATE_EPOCH when set (package
# builds), else the time of the checked-out commit, else the time of this
# configure run. help2man reads SOURCE_DATE_EPOCH.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(CP_MAN_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(CP_MAN_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE CP_MAN_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _cp_git_rc ERROR_QUIET)
    if(NOT _cp_git_rc EQUAL 0 OR NOT CP_MAN_DATE_EPOCH MATCHES "^[0-9]+$")
      set(CP_MAN_DATE_EPOCH "")
    endif()
  endif()
  if(CP_MAN_DATE_EPOCH STREQUAL "")
    string(TIMESTAMP CP_MAN_DATE_EPOCH "%s" UTC)
  endif()
endif()
set(_cp_man_dir ${PROJECT_BINARY_DIR}/man)
# For the install test: the date the pages carry.
file(WRITE ${_cp_man_dir}/source-date-epoch "${CP_MAN_DATE_EPOCH}\n")
set(_cp_man_outputs "")
foreach(entry IN LISTS _cp_man_pages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 prog)
  list(GET entry 1 summary)
  if(NOT TARGET ${prog})
    continue()
  endif()
  # help2man names the page after the program it runs, so it runs a wrapper
  # of the same name; the wrapper spells "usage:" as help2man expects.
  file(GENERATE OUTPUT ${_cp_man_dir}/run/${prog}
    CONTENT "#!/bin/sh\nexec ${PROJECT_SOURCE_DIR}/man/help-for-man.sh \"$<TARGET_FILE:${prog}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  set(page ${_cp_man_dir}/${prog}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CP_MAN_DATE_EPOCH} LC_ALL=C.UTF-8
            ${CP_HELP2MAN} --no-info --no-discard-stderr --section=1
            --version-string=${PROJECT_VERSION} --name=${summary}
            --include=${PROJECT_SOURCE_DIR}/man/${prog}.h2m
            --output=${page} ${_cp_man_dir}/run/${prog}
    COMMAND ${CP_GZIP} -9 -n -f ${page}
    DEPENDS ${prog} ${PROJECT_SOURCE_DIR}/man/${prog}.h2m ${PROJECT_SOURCE_DIR}/man/help-for-man.sh
    COMMENT "Manual page ${prog}(1)"
    VERBATIM)
  list(APPEND _cp_man_outputs ${page}.gz)
endforeach()
# webcfg-publish is webcfg under another name: its page is a link to webcfg's.
set(_cp_man_links "")
if(TARGET webcfg-publish AND TARGET webcfg)
  file(MAKE_DIRECTORY ${_cp_man_dir})
  file(CREATE_LINK webcfg.1.gz ${_cp_man_dir}/webcfg-publish.1.gz SYMBOLIC)
  list(APPEND _cp_man_links ${_cp_man_dir}/webcfg-publish.1.gz)
endif()
add_custom_target(manpages ALL DEPENDS ${_cp_man_outputs})
install(FILES ${_cp_man_outputs} ${_cp_man_links} DESTINATION share/man/man1 COMPONENT runtime)
