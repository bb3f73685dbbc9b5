# Build values fixed when the program is built, exposed through a generated header.

find_package(Git QUIET)

set(_default_commit "0000000000000000000000000000000000000000")
set(_default_dirty "true")
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE _git_commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _git_rc ERROR_QUIET)
  if(_git_rc EQUAL 0 AND _git_commit MATCHES "^[0-9a-f]+$")
    set(_default_commit ${_git_commit})
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE _git_status RESULT_VARIABLE _git_rc ERROR_QUIET)
    if(_git_rc EQUAL 0 AND _git_status STREQUAL "")
      set(_default_dirty "false")
    endif()
  endif()
endif()
string(TIMESTAMP _default_build_time "%Y-%m-%dT%H:%M:%S.%fZ" UTC)

set(LUMRIK_CHANNEL "stable" CACHE STRING "Release channel: stable or test")
set_property(CACHE LUMRIK_CHANNEL PROPERTY STRINGS stable test)
set(LUMRIK_VERSION "0.1.0" CACHE STRING "Launcher version, dot-separated numbers")
set(LUMRIK_COMMIT "${_default_commit}" CACHE STRING "Source revision, 40 hexadecimal digits")
set(LUMRIK_DIRTY "${_default_dirty}" CACHE STRING "\"false\" when the source tree had no local changes")
set(LUMRIK_BUILD_TIME "${_default_build_time}" CACHE STRING "RFC 3339 build time in UTC")
set(LUMRIK_PRODUCTION_HOST "app.lumrik.example" CACHE STRING "Host of the stable channel's web application")

set(LUMRIK_COOKIE_VALUE_KEY "" CACHE STRING
    "Cookie value key of the product's Chromium build, 32 hexadecimal digits; empty builds a launcher without cookie synchronisation")

if(NOT LUMRIK_CHANNEL MATCHES "^(stable|test)$")
  message(FATAL_ERROR "LUMRIK_CHANNEL must be stable or test, not '${LUMRIK_CHANNEL}'")
endif()

# The key reaches the program masked, so it never stands whole in the program's data; the
# value itself is never printed.
string(LENGTH "${LUMRIK_COOKIE_VALUE_KEY}" _key_length)
if(NOT _key_length EQUAL 0 AND (NOT _key_length EQUAL 32 OR NOT LUMRIK_COOKIE_VALUE_KEY MATCHES "^[0-9A-Fa-f]+$"))
  message(FATAL_ERROR "LUMRIK_COOKIE_VALUE_KEY must be 32 hexadecimal digits (the cookie value key "
                      "of the product's Chromium build), or empty for a build without cookie synchronisation")
endif()
string(SHA256 _key_mask "lumrik cookie value key mask")
set(LUMRIK_COOKIE_VALUE_KEY_SET "false")
set(LUMRIK_COOKIE_VALUE_KEY_MASK "")
set(LUMRIK_COOKIE_VALUE_KEY_MASKED "")
foreach(_i RANGE 0 30 2)
  string(SUBSTRING "${_key_mask}" ${_i} 2 _mask_byte)
  set(_key_byte "00")
  if(_key_length EQUAL 32)
    string(SUBSTRING "${LUMRIK_COOKIE_VALUE_KEY}" ${_i} 2 _key_byte)
  endif()
  math(EXPR _masked "0x${_key_byte} ^ 0x${_mask_byte}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND LUMRIK_COOKIE_VALUE_KEY_MASK "0x${_mask_byte}, ")
  string(APPEND LUMRIK_COOKIE_VALUE_KEY_MASKED "${_masked}, ")
endforeach()
if(_key_length EQUAL 32)
  set(LUMRIK_COOKIE_VALUE_KEY_SET "true")
endif()
unset(_key_byte)
unset(_masked)

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.hpp.in
               ${PROJECT_BINARY_DIR}/generated/lumrik/build_values.hpp @ONLY)
