# Installs the build with the prefix /usr/local into a staging folder (DESTDIR) and checks the layout.
string(RANDOM LENGTH 8 tag)
set(stage ${BUILD}/install-check-${tag})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr/local
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE ${stage})
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()
set(expected
  usr/local/lib/libtalvHelper.so usr/local/lib/KRN_TALV_Dll.so usr/local/lib/libVEMOUkeyAPI.so
  usr/local/share/orvessa/libtalvHelper.so usr/local/bin/orvessa usr/local/libexec/orvessa/orvessa-installer
  usr/local/share/applications/orvessa.desktop usr/local/share/icons/hicolor/scalable/apps/orvessa.svg
  etc/udev/rules.d/70-talv-tokens.rules usr/share/polkit-1/actions/cn.talv.orvessa.installer.policy)
set(missing "")
foreach(file ${expected})
  if(NOT EXISTS ${stage}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
file(READ ${stage}/usr/share/polkit-1/actions/cn.talv.orvessa.installer.policy policy)
file(GLOB_RECURSE fakes ${stage}/*fake*)
file(REMOVE_RECURSE ${stage})
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
if(NOT policy MATCHES "exec.path\">/usr/local/libexec/orvessa/orvessa-installer<")
  message(FATAL_ERROR "the polkit action does not name the installed installer command")
endif()
if(fakes)
  message(FATAL_ERROR "fakes were installed: ${fakes}")
endif()
message(STATUS "the install layout is complete")
