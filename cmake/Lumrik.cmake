# Shared helpers: every package is one library target with its tests beside it.

# -Wrestrict: g++ 12 reports false positives inside std::string at -O2.
set(LUMRIK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-restrict)

function(lumrik_apply_options target)
  target_compile_options(${target} PRIVATE ${LUMRIK_WARNINGS})
  # Boost.Asio 1.74 misses <utility> under C++23; base/asio.hpp includes it first.
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED BOOST_ALLOW_DEPRECATED_HEADERS)
  if(WIN32)
    # Wide-character Win32 calls, Windows 10 interfaces, and windows.h without winsock.h
    # (Boost.Asio brings winsock2.h, which must not meet its predecessor).
    target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
      _WIN32_WINNT=0x0A00)
  endif()
  if(LUMRIK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# lumrik_library(NAME name SOURCES ... DEPS ... [INCLUDE dir])
# The target is lumrik_<name>; headers are included as "<dir relative to the root>/<file>".
function(lumrik_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(target lumrik_${ARG_NAME})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(WIN32)
    target_link_libraries(${target} PUBLIC ${LUMRIK_WIN32_LIBS})
  endif()
  lumrik_apply_options(${target})
endfunction()

# lumrik_test(NAME name SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK ...])
# RESOURCE_LOCK names what the tests hold that other test binaries may want at the same
# time (fixed ports); CTest never runs two holders of one name together.
function(lumrik_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT LUMRIK_BUILD_TESTS)
    return()
  endif()
  set(bin_dir ${CMAKE_BINARY_DIR}/bin)
  set(source_dir ${PROJECT_SOURCE_DIR})
  if(WIN32)
    # Test files whose helpers have no Windows form stay POSIX-only (cmake/Windows.cmake).
    set(kept)
    set(tests)
    foreach(src IN LISTS ARG_SOURCES)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
      if(NOT rel IN_LIST LUMRIK_WINDOWS_TEST_SKIP_FILES)
        list(APPEND kept ${src})
        if(src MATCHES "_test\\.cpp$")
          list(APPEND tests ${src})
        endif()
      endif()
    endforeach()
    if(NOT tests)
      return()
    endif()
    set(ARG_SOURCES ${kept})
    # Wine shows this machine's root as drive Z:.
    set(bin_dir Z:${bin_dir})
    set(source_dir Z:${source_dir})
  endif()
  set(target ${ARG_NAME}_test)
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE LUMRIK_BIN_DIR="${bin_dir}"
                                               LUMRIK_SOURCE_DIR="${source_dir}")
  lumrik_apply_options(${target})
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Adds every direct subdirectory of dir that has a CMakeLists.txt, in name order,
# so a new package registers itself without touching the files of its neighbours.
function(lumrik_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# lumrik_python_program(TARGET target SCRIPT file.py OUTPUT name [MODULE] [DEPENDS targets...])
# Copies a Python stand-in into bin/ as `name` (executable unless MODULE), built with ALL.
function(lumrik_python_program)
  cmake_parse_arguments(ARG "MODULE" "TARGET;SCRIPT;OUTPUT" "DEPENDS" ${ARGN})
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SCRIPT})
  set(out ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${ARG_OUTPUT})
  set(mode_command)
  if(NOT ARG_MODULE)
    set(mode_command COMMAND chmod 0755 ${out})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out}
    ${mode_command}
    DEPENDS ${src}
    COMMENT "stand-in ${ARG_OUTPUT}")
  add_custom_target(${ARG_TARGET} ALL DEPENDS ${out})
  if(ARG_DEPENDS)
    add_dependencies(${ARG_TARGET} ${ARG_DEPENDS})
  endif()
endfunction()
