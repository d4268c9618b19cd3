# Installs the build into a staging folder (DESTDIR) with the prefixes /usr and /usr/local and checks the layout
# of each: every file lands where the README says, below the prefix of the install (not the configured one),
# the udev rule in the folder udev reads for that prefix, and the polkit action names the installer command of
# that prefix and keeps an active session's authorisation.
# A simulator build is staged with the opt-in that its install asks for; a build for real keys must install no
# file that carries the simulator (the virtual USB bus's switch, the emulated tokens' test vendor key).
file(STRINGS ${BUILD}/CMakeCache.txt simulator_setting REGEX "^ORVESSA_SIMULATOR:BOOL=")
set(opt_in "")
if(simulator_setting MATCHES "=(ON|1|TRUE)$")
  set(opt_in TALV_INSTALL_SIMULATOR_BUILD=1)
  # Without the opt-in, the install stops before its first file and says how to make a build for real keys.
  string(RANDOM LENGTH 8 tag)
  set(stage ${BUILD}/install-check-${tag})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TALV_INSTALL_SIMULATOR_BUILD DESTDIR=${stage}
                          ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false ${stage}/*)
  file(REMOVE_RECURSE ${stage})
  if(status EQUAL 0 OR installed)
    message(FATAL_ERROR "a simulator build was installed without the opt-in: ${installed}")
  endif()
  if(NOT errors MATCHES "-DORVESSA_SIMULATOR=OFF")
    message(FATAL_ERROR "installing a simulator build stopped without saying how to make one for real keys: ${errors}")
  endif()
endif()
# What only a simulator build carries: the environment variable that sends the key libraries to the virtual USB
# bus, and the start of the test vendor key that libVEMOUkeyAPI trusts there.
function(check_no_simulator stage files)
  set(carriers "")
  foreach(file ${files})
    file(STRINGS ${stage}/${file} marks REGEX "ORVESSA_USB_BACKEND|e700c3b0cd0bc8f3cd6c")
    if(marks)
      list(APPEND carriers ${file})
    endif()
  endforeach()
  if(carriers)
    file(REMOVE_RECURSE ${stage})
    message(FATAL_ERROR "a build without the simulator installed files that carry it: ${carriers}")
  endif()
endfunction()

function(check_prefix prefix udev_dir)
  string(RANDOM LENGTH 8 tag)
  set(stage ${BUILD}/install-check-${tag})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${opt_in} ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    file(REMOVE_RECURSE ${stage})
    message(FATAL_ERROR "cmake --install --prefix ${prefix} failed: ${errors}")
  endif()
  set(p ${prefix})
  set(expected
    ${p}/lib/libtalvHelper.so ${p}/lib/KRN_TALV_Dll.so ${p}/lib/libVEMOUkeyAPI.so
    ${p}/share/VEMOUkeyAPI/zh-Hans.lproj/Localizable.strings
    ${p}/bin/orvessa ${p}/libexec/orvessa/orvessa-installer
    ${p}/share/orvessa/Palindor.html ${p}/share/orvessa/Zozuv.db ${p}/share/orvessa/tuopan.svg
    ${p}/share/orvessa/libtalvHelper.so ${p}/share/orvessa/KRN_TALV_Dll.so ${p}/share/orvessa/libVEMOUkeyAPI.so
    ${p}/share/applications/orvessa.desktop ${p}/share/icons/hicolor/scalable/apps/orvessa.svg
    ${udev_dir}/70-talv-tokens.rules /usr/share/polkit-1/actions/cn.talv.orvessa.installer.policy)
  file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
  if(NOT opt_in)
    check_no_simulator(${stage} "${installed}")
  endif()
  set(missing "")
  foreach(file ${expected})
    string(REGEX REPLACE "^/" "" file ${file})
    list(FIND installed ${file} found)
    if(found EQUAL -1)
      list(APPEND missing ${file})
    else()
      list(REMOVE_ITEM installed ${file})
    endif()
  endforeach()
  file(READ ${stage}/usr/share/polkit-1/actions/cn.talv.orvessa.installer.policy policy)
  file(REMOVE_RECURSE ${stage})
  if(missing)
    message(FATAL_ERROR "--prefix ${prefix}: not installed where expected: ${missing}")
  endif()
  # Nothing else, apart from more resources in share/orvessa: no fake, no test program, no file outside the layout.
  string(REGEX REPLACE "^/" "" resources ${p}/share/orvessa/)
  set(stray "")
  foreach(file ${installed})
    string(FIND ${file} ${resources} at)
    if(NOT at EQUAL 0 OR file MATCHES "fake")
      list(APPEND stray ${file})
    endif()
  endforeach()
  if(stray)
    message(FATAL_ERROR "--prefix ${prefix}: installed besides the layout: ${stray}")
  endif()
  if(NOT policy MATCHES "exec.path\">${prefix}/libexec/orvessa/orvessa-installer<")
    message(FATAL_ERROR "--prefix ${prefix}: the polkit action does not name the installed installer command")
  endif()
  # The action Orvessa asks for at start; an active session keeps the administrator's authorisation for the
  # installer runs that follow, other sessions ask each time.
  if(NOT policy MATCHES "<action id=\"cn.talv.orvessa.installer\">")
    message(FATAL_ERROR "--prefix ${prefix}: the polkit action is not cn.talv.orvessa.installer")
  endif()
  if(NOT policy MATCHES "<allow_active>auth_admin_keep</allow_active>"
     OR NOT policy MATCHES "<allow_inactive>auth_admin</allow_inactive>"
     OR NOT policy MATCHES "<allow_any>auth_admin</allow_any>")
    message(FATAL_ERROR "--prefix ${prefix}: the polkit action does not keep the authorisation of an active "
                        "session alone (auth_admin_keep)")
  endif()
endfunction()

check_prefix(/usr /usr/lib/udev/rules.d)
check_prefix(/usr/local /etc/udev/rules.d)
message(STATUS "the install layouts are complete")
