# Run by cmake --install after the settings of the build (TALV_UDEV_RULES_DIR, TALV_POLKIT_ACTIONS_DIR,
# TALV_SOURCE_DIR, TALV_BINARY_DIR): installs the files that udev and polkit read from their system folders,
# for the prefix of this install (CMAKE_INSTALL_PREFIX here is the one cmake --install --prefix gives).
# DESTDIR, when set, stages them like every other file.
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")

# udev reads the rules of the system's packages in /usr/lib/udev/rules.d and the administrator's in
# /etc/udev/rules.d; it never reads a folder below /usr/local or another prefix.
set(udev_dir "${TALV_UDEV_RULES_DIR}")
if(udev_dir STREQUAL "")
  if(prefix STREQUAL "/usr")
    set(udev_dir /usr/lib/udev/rules.d)
  else()
    set(udev_dir /etc/udev/rules.d)
  endif()
endif()
file(INSTALL DESTINATION "${udev_dir}" TYPE FILE FILES "${TALV_SOURCE_DIR}/packaging/70-talv-tokens.rules")

# The polkit action names the installer command where this install puts it (empty folder: no Orvessa built).
if(NOT TALV_POLKIT_ACTIONS_DIR STREQUAL "")
  set(ORVESSA_INSTALLER_PATH "${prefix}/libexec/orvessa/orvessa-installer")
  set(made "${TALV_BINARY_DIR}/install-time/cn.talv.orvessa.installer.policy")
  configure_file("${TALV_SOURCE_DIR}/packaging/cn.talv.orvessa.installer.policy.in" "${made}" @ONLY)
  file(INSTALL DESTINATION "${TALV_POLKIT_ACTIONS_DIR}" TYPE FILE FILES "${made}")
  file(REMOVE_RECURSE "${TALV_BINARY_DIR}/install-time")
endif()
