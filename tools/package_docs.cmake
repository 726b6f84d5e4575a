# Run by cpack between the install into its staging tree and the packing:
# compresses the manual page and adds the copyright file, the changelog and
# lintian's overrides, as Debian's policy has them (gzip -9n: the best compression, no name or
# time stamp, so that the package is reproducible).
set(usr ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
if(NOT EXISTS ${usr}/bin/dorix)
    message(FATAL_ERROR "package_docs: no staged dorix in ${usr}")
endif()

set(docdir ${usr}/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${docdir})
file(COPY_FILE ${CPACK_DORIX_COPYRIGHT} ${docdir}/copyright)
file(COPY_FILE ${CPACK_DORIX_CHANGELOG} ${docdir}/changelog)
file(MAKE_DIRECTORY ${usr}/share/lintian/overrides)
file(COPY_FILE ${CPACK_DORIX_LINTIAN_OVERRIDES} ${usr}/share/lintian/overrides/${CPACK_PACKAGE_NAME})

foreach(file ${usr}/share/man/man1/dorix.1 ${docdir}/changelog)
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "package_docs: gzip ${file} failed")
    endif()
endforeach()

# The staged files keep the permissions Debian expects whatever the umask.
file(GLOB_RECURSE staged ${usr}/share/*)
foreach(file ${staged})
    file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
