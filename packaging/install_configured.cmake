# Runs at install time, so that the installed config, examples and unit name
# the paths of this install, whatever prefix it is made to (cmake --install
# --prefix, or CPack's /usr). Expects SMD_PACKAGING_DIR, SMD_SOURCE_DIR and
# SMD_STAGING_DIR to be set by the install code before it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(SMD_ETC_DIR "/etc")
else()
  set(SMD_ETC_DIR "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(SMD_CONFIG_DIR "${SMD_ETC_DIR}/smd-host")
set(SMD_DEFAULTS_FILE "${SMD_ETC_DIR}/default/smd-host")
set(SMD_LOGROTATE_FILE "${SMD_ETC_DIR}/logrotate.d/smd-host")
set(SMD_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
set(SMD_PLUGIN_DIR "${CMAKE_INSTALL_PREFIX}/lib/smd-host/plugins")
# Examples are documentation (Debian's place for them); the register file
# the installed config's simulator reads is data, since a system may leave
# /usr/share/doc out.
set(SMD_EXAMPLES_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/smd-host/examples")
set(SMD_DATA_DIR "${CMAKE_INSTALL_PREFIX}/share/smd-host")

configure_file(${SMD_PACKAGING_DIR}/smd-host.json.in ${SMD_STAGING_DIR}/smd-host.json @ONLY)
configure_file(${SMD_PACKAGING_DIR}/smd-host.service.in ${SMD_STAGING_DIR}/smd-host.service @ONLY)
configure_file(${SMD_PACKAGING_DIR}/smd-host.default.in ${SMD_STAGING_DIR}/default/smd-host @ONLY)
# The examples in the source tree name the plug-in in the build folder.
foreach(example simulator.json tcp.json rtu.json)
  file(READ ${SMD_SOURCE_DIR}/examples/${example} text)
  string(REPLACE "\"../build/qv520.so\"" "\"${SMD_PLUGIN_DIR}/qv520.so\"" text "${text}")
  file(WRITE ${SMD_STAGING_DIR}/examples/${example} "${text}")
endforeach()

file(INSTALL DESTINATION "${SMD_CONFIG_DIR}" TYPE FILE FILES ${SMD_STAGING_DIR}/smd-host.json)
file(INSTALL DESTINATION "${SMD_ETC_DIR}/default" TYPE FILE
  FILES ${SMD_STAGING_DIR}/default/smd-host)
file(INSTALL DESTINATION "${SMD_ETC_DIR}/logrotate.d" TYPE FILE
  FILES ${SMD_PACKAGING_DIR}/smd-host.logrotate RENAME smd-host)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
  FILES ${SMD_STAGING_DIR}/smd-host.service)
file(INSTALL DESTINATION "${SMD_EXAMPLES_DIR}" TYPE FILE
  FILES ${SMD_STAGING_DIR}/examples/simulator.json ${SMD_STAGING_DIR}/examples/tcp.json
    ${SMD_STAGING_DIR}/examples/rtu.json ${SMD_SOURCE_DIR}/examples/qv520-registers.json)
file(INSTALL DESTINATION "${SMD_DATA_DIR}" TYPE FILE
  FILES ${SMD_SOURCE_DIR}/examples/qv520-registers.json)
