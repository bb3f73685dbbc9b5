# What the Windows build needs beyond the shared package setup: the static libraries'
# macros and system libraries, and the header-only libraries from this machine.

# ICU, libpsl and curl are static: their headers must not ask for DLL imports.
foreach(t ICU::uc ICU::i18n ICU::data)
  set_property(TARGET ${t} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
endforeach()
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data advapi32)
set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
set_property(TARGET PkgConfig::LIBPSL APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS PSL_STATIC)
set_property(TARGET PkgConfig::LIBPSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${LUMRIK_WINDEPS}/lib/libz.a bcrypt advapi32)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 secur32 bcrypt advapi32 normaliz)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)

# The system libraries of the launcher's Windows layers and of Boost.Asio. kernel32,
# advapi32 and user32 are known DLLs, always taken from the system directory; others that
# the launcher names (winhttp, version) are loaded at run time from there only.
set(LUMRIK_WIN32_LIBS ws2_32 mswsock crypt32 bcrypt advapi32 user32 shell32 ole32 uuid)

# Test files not built for Windows: they drive POSIX facilities (signals, FIFOs, fork,
# process groups) or Python stand-ins that cannot start under Wine. A file leaves this
# list once its helpers have a Windows form.
set(LUMRIK_WINDOWS_TEST_SKIP_FILES
  base/http_client_test base/log_test base/file_tree_test
  launcher/process_test
  launcher/internal/app/app_test launcher/internal/app/mainwait_test
  launcher/internal/app/run_test launcher/internal/app/probe_test
  launcher/internal/appconfig/appconfig_test
  launcher/internal/browser/browser_test
  launcher/internal/plugins/manager_test launcher/internal/profile/cachesync_test
  launcher/internal/profile/calls_test launcher/internal/profile/client_test
  launcher/internal/profilesync/cookieexport_test launcher/internal/profilesync/finalize_test
  launcher/internal/profilesync/manager_test launcher/internal/profilesync/prepare_test
  launcher/internal/profilesync/transfer_test
  launcher/internal/profilesync/archive_test launcher/internal/profilesync/cookieimport_test
  launcher/internal/profilesync/syncstate_test launcher/internal/profilesync/leftovers_test
  launcher/internal/profilesync/zipreader_test launcher/internal/profilesync/zipwriter_test
  launcher/internal/runtimepaths/runtimepaths_test internal/updatebootstrap/updatebootstrap_test
  internal/installstate/installstate_test launcher/internal/app/installchecks_test
  updater/bootstrap_test updater/updater_test
  launcher/internal/browser/configipc/configipc_test launcher/internal/browser/environment_test
  launcher/internal/browser/focus_test launcher/internal/environment/open_test
  launcher/internal/environment/shutdown_test launcher/internal/environment/store_test
  launcher/internal/monitorlayout/monitorlayout_test
  launcher/internal/frontendbridge/http_test launcher/internal/frontendbridge/websocket_test
  launcher/internal/frontendbridge/browser_test launcher/internal/frontendbridge/iplookup_test
  launcher/internal/frontendbridge/fingerprintprep_test launcher/internal/frontendbridge/wiring_test
  launcher/internal/localapi/client_test launcher/internal/localapi/server_test
  launcher/internal/localapi/runtime_test
  launcher/internal/frontendbridge/signin_test launcher/internal/frontendbridge/envroutes_test
  launcher/internal/frontendbridge/cookies_test launcher/internal/frontendbridge/proxycheck_test)
list(TRANSFORM LUMRIK_WINDOWS_TEST_SKIP_FILES APPEND .cpp)

# Only the known DLLs (kernel32, user32, advapi32, ws2_32, ole32, shell32, ...) are always
# taken from the system directory; the loader looks for any other DLL of the import table
# in the program's folder first. The other system DLLs that the static libraries import
# are therefore delay-loaded, through import libraries made here that shadow the
# toolchain's, and the programs limit the DLL search to the system directory before their
# first call (SetDefaultDllDirectories).
set(LUMRIK_DELAYLOAD_DLLS bcrypt crypt32 mswsock secur32)
set(lumrik_delay_dir ${CMAKE_BINARY_DIR}/delayimp)
file(MAKE_DIRECTORY ${lumrik_delay_dir})
string(REGEX REPLACE "-g\\+\\+(-posix)?$" "" lumrik_tool_prefix "${CMAKE_CXX_COMPILER}")
find_program(LUMRIK_DLLTOOL ${lumrik_tool_prefix}-dlltool REQUIRED)
find_program(LUMRIK_NM ${lumrik_tool_prefix}-nm REQUIRED)
foreach(dll IN LISTS LUMRIK_DELAYLOAD_DLLS)
  find_library(lumrik_implib_${dll} NAMES lib${dll}.a REQUIRED)
  execute_process(COMMAND ${LUMRIK_NM} --defined-only ${lumrik_implib_${dll}}
    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  # The functions: each has a code thunk (T) beside its __imp_ pointer.
  string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z][A-Za-z0-9_@?]*" thunks "${symbols}")
  list(TRANSFORM thunks REPLACE "^[0-9a-f]+ T " "")
  list(REMOVE_DUPLICATES thunks)
  list(JOIN thunks "\n" exports)
  file(WRITE ${lumrik_delay_dir}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
  execute_process(COMMAND ${LUMRIK_DLLTOOL} --input-def ${lumrik_delay_dir}/${dll}.def
    --dllname ${dll}.dll --output-delaylib ${lumrik_delay_dir}/lib${dll}.a
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# Searched before the toolchain's own directory for every -l option.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -L${lumrik_delay_dir}")
