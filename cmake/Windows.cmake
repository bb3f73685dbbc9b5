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
  base/http_client_test base/log_test base/remove_tree_test
  launcher/launcher_test launcher/process_test
  launcher/internal/app/app_test launcher/internal/app/mainwait_test
  launcher/internal/app/run_test launcher/internal/app/probe_test
  launcher/internal/appconfig/appconfig_test
  launcher/internal/atomicfile/atomicfile_test launcher/internal/browser/browser_test
  launcher/internal/plugins/manager_test launcher/internal/profile/cachesync_test
  launcher/internal/profile/calls_test launcher/internal/profile/client_test
  launcher/internal/profilesync/cookieexport_test launcher/internal/profilesync/finalize_test
  launcher/internal/profilesync/manager_test launcher/internal/profilesync/prepare_test
  launcher/internal/profilesync/transfer_test launcher/internal/profilesync/pathguard_test
  launcher/internal/profilesync/archive_test launcher/internal/profilesync/cookieimport_test
  launcher/internal/profilesync/syncstate_test launcher/internal/profilesync/leftovers_test
  launcher/internal/runtimepaths/runtimepaths_test internal/updatebootstrap/updatebootstrap_test
  internal/installstate/installstate_test launcher/internal/app/installchecks_test
  updater/bootstrap_test updater/updater_test
  launcher/internal/browser/configipc/configipc_test launcher/internal/browser/environment_test
  launcher/internal/browser/focus_test launcher/internal/environment/open_test
  launcher/internal/environment/shutdown_test launcher/internal/environment/store_test
  launcher/internal/monitorlayout/monitorlayout_test)
list(TRANSFORM LUMRIK_WINDOWS_TEST_SKIP_FILES APPEND .cpp)
