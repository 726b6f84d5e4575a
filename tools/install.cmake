# Installing dorix as a Linux command, and its Debian package.
#
#   cmake --install build/native [--prefix P] [--strip]   (DESTDIR honoured)
#       P/bin/dorix
#       P/libexec/dorix/dorix-gio-helper
#       P/share/man/man1/dorix.1
#       P/share/bash-completion/completions/dorix
#       P/share/zsh/vendor-completions/_dorix
#       P/share/fish/vendor_completions.d/dorix.fish
#   cpack -G DEB (in build/native, or tools/package)
#       dorix_<version>_amd64.deb with the same files under /usr, the manual
#       page compressed, and the copyright, changelog and lintian overrides
#       Debian asks for.
include(GNUInstallDirs)

install(TARGETS dorix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS dorix-gio-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dorix)

# The manual page carries the project's version.
configure_file(${CMAKE_SOURCE_DIR}/doc/dorix.1.in ${CMAKE_BINARY_DIR}/doc/dorix.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/doc/dorix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The completions for bash, zsh and fish. The words they offer come from
# one list, completion/words, written into each shell's file here: a line
# "name: words" becomes @DORIX_WORDS_name@, the words separated by blanks,
# each in single quotes where a shell would read it as a pattern: bash, zsh
# and fish read such a list alike.
set(completion_words ${CMAKE_SOURCE_DIR}/completion/words)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${completion_words})
file(STRINGS ${completion_words} lines REGEX "^[a-z]+:")
foreach(line ${lines})
    string(REGEX MATCH "^([a-z]+):(.*)$" _ "${line}")
    set(name ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" words)
    separate_arguments(words UNIX_COMMAND "${words}")
    set(quoted)
    foreach(word ${words})
        if(word MATCHES "'")
            message(FATAL_ERROR "completion/words: no word may hold a single quote: ${word}")
        elseif(NOT word MATCHES "^[A-Za-z0-9/._+-]+$")
            set(word "'${word}'")
        endif()
        list(APPEND quoted "${word}")
    endforeach()
    string(JOIN " " DORIX_WORDS_${name} ${quoted})
endforeach()
foreach(list options first machine)
    if(NOT DEFINED DORIX_WORDS_${list})
        message(FATAL_ERROR "completion/words has no list \"${list}\"")
    endif()
endforeach()
# Each shell's file and where that shell looks for it: bash-completion on
# first use of the command, zsh's compinit and fish along their vendor
# directories.
foreach(entry "dorix.bash.in|dorix|bash-completion/completions"
              "_dorix.in|_dorix|zsh/vendor-completions"
              "dorix.fish.in|dorix.fish|fish/vendor_completions.d")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 template)
    list(GET entry 1 file)
    list(GET entry 2 dir)
    configure_file(${CMAKE_SOURCE_DIR}/completion/${template} ${CMAKE_BINARY_DIR}/completion/${file}
                   @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/completion/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/${dir})
endforeach()

# ---------------------------------------------------------------- the package

configure_file(${CMAKE_SOURCE_DIR}/doc/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dorix)
set(CPACK_PACKAGE_VENDOR "The dorix developers")
set(CPACK_PACKAGE_CONTACT
    "dorix maintainers <maintainers@users.noreply.c-seed-b303aa30.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "start a program, or open a document in its associated application")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dorix starts a program, or opens a document or a URL in the application that\n"
    "the desktop associates with it, with the options of a Windows console:\n"
    "working directory, priority, waiting for the program and passing on its\n"
    "exit code. It is a command of the Vopa Windows-compatibility layer, built\n"
    "natively for Linux over the layer's own implementation of the Win32 calls\n"
    "it makes.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the shared libraries of the binaries (dpkg-shlibdeps):
# dorix is static, and GIO's helper program has GLib linked in, so they are
# the C library and the few that GLib uses. GLib's launcher program
# (gio-launch-desktop, for the applications that only GIO's launcher can
# start) and the MIME database are for documents and URLs only, so they
# are recommended, not required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libglib2.0-0, shared-mime-info")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Debian's documentation files are the package's alone: they are added to
# the staged tree after the install, with the manual page compressed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/tools/package_docs.cmake)
set(CPACK_DORIX_COPYRIGHT ${CMAKE_SOURCE_DIR}/doc/copyright)
set(CPACK_DORIX_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog)
set(CPACK_DORIX_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/doc/lintian-overrides)
include(CPack)
