# The event library the plug-in, its host and the tests are built on.
#
#   -DCP_EVENT_LIBRARY=asio   (default) the project's layer in hv/, on
#                             Boost.Asio, as the shared library libhv-asio.so
#   -DCP_EVENT_LIBRARY=libhv  an installed libhv (its C++ API and UNIX-domain
#                             sockets): -DCP_LIBHV_ROOT=<its install prefix>,
#                             or anywhere find_package(libhv) looks
#
# Either way the target `hv` is the event library that everything links, and
# CP_EVENT_LIBHV is TRUE for the second. The two never meet in one build, so
# no process loads both. What differs between them for the plug-in lives in
# one header, event-library.h beside the plug-in's sources.

set(CP_EVENT_LIBRARY asio CACHE STRING "Event library: asio (the project's layer) or libhv")
set_property(CACHE CP_EVENT_LIBRARY PROPERTY STRINGS asio libhv)
set(CP_LIBHV_ROOT "" CACHE PATH "Install prefix of libhv (with -DCP_EVENT_LIBRARY=libhv)")

if(CP_EVENT_LIBRARY STREQUAL "asio")
  set(CP_EVENT_LIBHV FALSE)
elseif(CP_EVENT_LIBRARY STREQUAL "libhv")
  set(CP_EVENT_LIBHV TRUE)
  if(CP_LIBHV_ROOT)
    # Also when cross-building: the prefix holds the target's build.
    find_package(libhv CONFIG PATHS ${CP_LIBHV_ROOT} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  else()
    find_package(libhv CONFIG)
  endif()
  if(NOT TARGET hv)
    message(FATAL_ERROR
      "CP_EVENT_LIBRARY=libhv: no installed libhv found (looked for lib/cmake/libhv/ "
      "under CP_LIBHV_ROOT='${CP_LIBHV_ROOT}'). Build and install libhv with -DWITH_EVPP=ON "
      "-DENABLE_UDS=ON and pass its prefix, e.g. -DCP_LIBHV_ROOT=$HOME/libhv-prefix; "
      "scripts/test.sh does this from the release archive.")
  endif()
  get_target_property(_hv_includes hv INTERFACE_INCLUDE_DIRECTORIES)
  find_file(_hv_config_h hv/hconfig.h PATHS ${_hv_includes} NO_DEFAULT_PATH NO_CACHE
            NO_CMAKE_FIND_ROOT_PATH)
  if(_hv_config_h)
    file(STRINGS ${_hv_config_h} _hv_uds REGEX "^#define ENABLE_UDS")
  endif()
  if(NOT _hv_uds)
    message(FATAL_ERROR
      "CP_EVENT_LIBRARY=libhv: the libhv in '${_hv_includes}' was built without UNIX-domain "
      "sockets (hv/hconfig.h lacks ENABLE_UDS); rebuild it with -DENABLE_UDS=ON")
  endif()
  file(STRINGS ${_hv_includes}/hv/hversion.h _hv_version REGEX "^#define HV_VERSION_(MAJOR|MINOR|PATCH)")
  string(REGEX REPLACE "[^0-9]+" "." _hv_version "${_hv_version}")
  string(REGEX REPLACE "^\\.|\\.$" "" _hv_version "${_hv_version}")
  message(STATUS "Event library: libhv ${_hv_version} from ${_hv_includes}")
else()
  message(FATAL_ERROR "CP_EVENT_LIBRARY: unknown value '${CP_EVENT_LIBRARY}' (use asio or libhv)")
endif()
