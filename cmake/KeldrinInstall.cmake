# What `cmake --install` puts below the prefix (the package uses
# /opt/keldrin): the programs in bin, the libraries in lib, the driver's
# kdname and its rules text in drv, the dataset samples, the offline
# systemctl of installations into another root, and the service daemon's
# unit with ExecStart at the prefix (lib/systemd/system: kdcfg makes the
# host's unit from the same text, as the service is made on Windows).
# The programs: every one the service daemon's component table names that
# this tree builds (scripts/make-deb.sh checks the package against that
# table), and the tools of administrators and installers.
set(kd_install_programs
  kdserviced kdscheduled kdixd kdrobotd kdproxyd kdndmpd kdtar kdtool kdt kdexec kdmediamgr kddupvol
  kdnotify kdcnotify dbload dbdump kdcfg kddrvctl kdins uninstall setuplaunch)
set(kd_install_libraries
  trvfsp trvcv trvkd trvnp trvndmpcommon trvsvcd trvndmpd trvntds dmn seclib trvdisam)
# Programs linked with our libraries' archives need only the two that stay
# shared (cmake/KeldrinPrograms.cmake).
if(KD_STATIC_PROGRAMS)
  kd_link_programs_statically(${kd_install_programs} kdname)
  list(REMOVE_ITEM kd_install_libraries ${kd_static_linked_libraries})
endif()
foreach(t IN LISTS kd_install_programs)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
foreach(t IN LISTS kd_install_libraries)
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION lib)
  endif()
endforeach()
install(TARGETS kdname RUNTIME DESTINATION drv)
install(FILES ${PROJECT_SOURCE_DIR}/driver/udev/60-keldrin-kd.rules DESTINATION drv)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/install/samples/ DESTINATION samples FILES_MATCHING PATTERN "*.ds")
install(PROGRAMS ${PROJECT_SOURCE_DIR}/install/deb/systemctl-offline DESTINATION lib/keldrin)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/programs/kdserviced/kdserviced.service\" kd_unit)
  string(REPLACE \"ExecStart=/usr/sbin/kdserviced\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/bin/kdserviced\" kd_unit \"\${kd_unit}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kdserviced.service\" \"\${kd_unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kdserviced.service\")
")
