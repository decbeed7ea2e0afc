# `cmake --install`: the binary, its man pages, completions, README and JSON
# schema, under CMAKE_INSTALL_PREFIX (default /usr/local) and DESTDIR.
#
# An installed binary needs CAP_NET_RAW for everything but an unprivileged
# ping. Installed by root straight into its prefix (no DESTDIR, not staged by
# CPack), the binary gets cap_net_raw+ep; otherwise the one setcap command
# to run is printed. A staged tree gets nothing: file capabilities do not
# survive into an archive, and the Debian package sets it in its postinst.

include(GNUInstallDirs)

install(TARGETS trelvix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TRELVIX_MAN_GZ_FILES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TRELVIX_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${TRELVIX_ZSH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TRELVIX_FISH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/trelvix-events.schema.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

string(CONFIGURE [[
  set(trelvix_binary "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/trelvix")
  execute_process(COMMAND id -u OUTPUT_VARIABLE trelvix_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(trelvix_done FALSE)
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT CPACK_GENERATOR AND NOT CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/"
     AND trelvix_uid STREQUAL "0")
    find_program(trelvix_setcap setcap PATHS /usr/sbin /sbin)
    if(trelvix_setcap)
      execute_process(COMMAND ${trelvix_setcap} cap_net_raw+ep ${trelvix_binary} RESULT_VARIABLE trelvix_status)
      if(trelvix_status EQUAL 0)
        message(STATUS "Capability: ${trelvix_binary} has cap_net_raw+ep")
        set(trelvix_done TRUE)
      endif()
    endif()
  endif()
  if(NOT trelvix_done AND NOT CPACK_GENERATOR AND NOT CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
    message(STATUS "Capability: for ordinary users, run as root: setcap cap_net_raw+ep ${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/trelvix")
  endif()
]] trelvix_capability_code @ONLY)
install(CODE "${trelvix_capability_code}")
