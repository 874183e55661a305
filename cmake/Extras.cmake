# What a desktop install adds to the tool: the systemd user unit template (one virtual
# microphone per target, tolvane@TARGET.service) and completion for bash and zsh.
#
# The directories follow the install prefix. Where the system's pkg-config files name them
# (systemd's systemduserunitdir, bash-completion's completionsdir), their layout below the
# prefix is taken from there; each can be set by hand:
#   TOLVANE_SYSTEMD_USER_UNIT_DIR, TOLVANE_BASH_COMPLETION_DIR, TOLVANE_ZSH_COMPLETION_DIR
# A relative directory is taken below the prefix given at install time.

# A directory a pkg-config variable names, with the prefix (and datadir) replaced by this
# project's, made relative to the prefix where it lies below it; the fallback otherwise.
function(tolvane_pkg_config_dir out module variable fallback)
  set(dir "")
  if(PKG_CONFIG_EXECUTABLE)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
              --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR} --variable=${variable} ${module}
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(dir "")
    endif()
  endif()
  if(dir STREQUAL "")
    set(dir ${fallback})
  else()
    string(LENGTH "${CMAKE_INSTALL_PREFIX}/" length)
    string(SUBSTRING "${dir}" 0 ${length} head)
    if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
      string(SUBSTRING "${dir}" ${length} -1 dir)
    endif()
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

tolvane_pkg_config_dir(tolvane_unit_dir systemd systemduserunitdir lib/systemd/user)
tolvane_pkg_config_dir(tolvane_bash_dir bash-completion completionsdir
                       ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(TOLVANE_SYSTEMD_USER_UNIT_DIR ${tolvane_unit_dir} CACHE STRING "Where the systemd user unit goes")
set(TOLVANE_BASH_COMPLETION_DIR ${tolvane_bash_dir} CACHE STRING "Where the bash completion goes")
set(TOLVANE_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
    CACHE STRING "Where the zsh completion goes")

# The unit names the tool by its installed path, so it is written at install time, when the
# prefix is final (cmake --install --prefix may change it after configuring). Each prefix
# gets a copy of its own in the build tree: two installs of one build to different places
# may run at once.
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(unitdir \"${TOLVANE_SYSTEMD_USER_UNIT_DIR}\")
  foreach(dir bindir unitdir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  set(TOLVANE_UNIT_BINDIR \"\${bindir}\")
  string(MD5 key \"\${CMAKE_INSTALL_PREFIX}\")
  set(unit \"${PROJECT_BINARY_DIR}/dist/\${key}/tolvane@.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/tolvane@.service.in\" \"\${unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${unitdir}\" TYPE FILE FILES \"\${unit}\")
")

install(FILES ${PROJECT_SOURCE_DIR}/dist/completion/tolvane.bash
        DESTINATION ${TOLVANE_BASH_COMPLETION_DIR} RENAME tolvane)
install(FILES ${PROJECT_SOURCE_DIR}/dist/completion/_tolvane DESTINATION ${TOLVANE_ZSH_COMPLETION_DIR})
