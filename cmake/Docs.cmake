# Man pages and shell completions, built with the binary.
#
# Both come from sources that cannot drift from the program: the completions
# are written by trelvix-describe-cli, which walks trelvix-cli's own parser
# tree, and the pages (scdoc sources in man/) are checked against the option
# list it writes (tests/install). Pages are compressed with gzip -9n (no name
# or time stamp) as Debian wants them; `man` reads them as they are.

find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)

add_executable(trelvix_describe_cli ${PROJECT_SOURCE_DIR}/tools/describe-cli/describe_cli.cpp)
target_link_libraries(trelvix_describe_cli PRIVATE trelvix_cli CLI11::CLI11 trelvix_warnings)
set_target_properties(trelvix_describe_cli PROPERTIES OUTPUT_NAME trelvix-describe-cli)

set(TRELVIX_COMPLETIONS_DIR ${PROJECT_BINARY_DIR}/completions)
# Named as each shell looks them up (and as they are installed).
set(TRELVIX_BASH_COMPLETION ${TRELVIX_COMPLETIONS_DIR}/bash/trelvix)
set(TRELVIX_ZSH_COMPLETION ${TRELVIX_COMPLETIONS_DIR}/zsh/_trelvix)
set(TRELVIX_FISH_COMPLETION ${TRELVIX_COMPLETIONS_DIR}/fish/trelvix.fish)
set(TRELVIX_OPTION_LIST ${TRELVIX_COMPLETIONS_DIR}/options.txt)
set(generated)
foreach(pair "bash;${TRELVIX_BASH_COMPLETION}" "zsh;${TRELVIX_ZSH_COMPLETION}" "fish;${TRELVIX_FISH_COMPLETION}"
             "options;${TRELVIX_OPTION_LIST}")
  list(GET pair 0 what)
  list(GET pair 1 file)
  get_filename_component(dir ${file} DIRECTORY)
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND trelvix_describe_cli ${what} > ${file}
    DEPENDS trelvix_describe_cli
    COMMENT "Writing ${what} from the command-line definition"
    VERBATIM)
  list(APPEND generated ${file})
endforeach()
add_custom_target(trelvix_completions ALL DEPENDS ${generated})

# man/NAME.1.scd -> build/man/NAME.1 (the version filled in) -> NAME.1.gz
set(TRELVIX_MAN_PAGES trelvix trelvix-ping trelvix-arping trelvix-tracepath trelvix-clockdiff)
set(TRELVIX_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(TRELVIX_MAN_FILES)
set(TRELVIX_MAN_GZ_FILES)
foreach(page ${TRELVIX_MAN_PAGES})
  set(source ${PROJECT_SOURCE_DIR}/man/${page}.1.scd)
  set(roff ${TRELVIX_MAN_DIR}/${page}.1)
  add_custom_command(OUTPUT ${roff} ${roff}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TRELVIX_MAN_DIR}
    COMMAND sh -c "sed 's/@VERSION@/${PROJECT_VERSION}/g' \"$1\" | \"$2\" > \"$3\" && \"$4\" -9n -c \"$3\" > \"$3.gz\""
            sh ${source} ${SCDOC} ${roff} ${GZIP}
    DEPENDS ${source}
    COMMENT "Building the man page ${page}(1)"
    VERBATIM)
  list(APPEND TRELVIX_MAN_FILES ${roff})
  list(APPEND TRELVIX_MAN_GZ_FILES ${roff}.gz)
endforeach()
add_custom_target(trelvix_man ALL DEPENDS ${TRELVIX_MAN_FILES} ${TRELVIX_MAN_GZ_FILES})
