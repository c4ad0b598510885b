# The agent's version, the Debian release it is built for and those the
# packages are built for.
#
# The version has one home, debian/changelog (Debian's own place for it):
# its first line, "zelvo-system-stats (0.1.5~deb12u1) bookworm; urgency=medium",
# gives the upstream version 0.1.5. The epoch ("1:"), the suite's suffix that
# packaging/build-deb.sh appends for the release it builds for (~deb12u1,
# packaging/suites) and a Debian revision ("-2") are not part of it.
# Configuring reads the file itself (no dpkg tool needed) and runs again
# when it changes.

# The upstream version in LINE, the first line of a changelog, into OUT_VAR;
# a line that names no version in parentheses stops the configuration.
function(zelvo_upstream_version line out_var)
    if(NOT line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^ ()]+)\\) ")
        message(FATAL_ERROR "debian/changelog: the first line names no version: \"${line}\"")
    endif()
    set(version "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^[0-9]+:" "" version "${version}")
    string(REGEX REPLACE "~deb[0-9]+u[0-9]+$" "" version "${version}")
    string(REGEX REPLACE "-[^-]*$" "" version "${version}")
    if(NOT version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
        message(FATAL_ERROR "debian/changelog: \"${version}\" is no upstream version")
    endif()
    set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

# The upstream version of CHANGELOG's first entry into OUT_VAR.
function(zelvo_changelog_version changelog out_var)
    file(STRINGS "${changelog}" first_line LIMIT_COUNT 1)
    zelvo_upstream_version("${first_line}" version)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog}")
    set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

# The codename (VERSION_CODENAME) in the os-release file at PATH into
# OUT_VAR; empty when the file or the entry is missing.
function(zelvo_os_release_codename path out_var)
    set(codename "")
    if(EXISTS "${path}")
        file(STRINGS "${path}" lines REGEX "^VERSION_CODENAME=")
        foreach(entry IN LISTS lines)
            string(REGEX REPLACE "^VERSION_CODENAME=[\"']?([^\"']*)[\"']?$" "\\1" codename "${entry}")
        endforeach()
    endif()
    set(${out_var} "${codename}" PARENT_SCOPE)
endfunction()

# The suites of the table at PATH (packaging/suites: the first word of each
# line that is no comment) into OUT_VAR, separated by spaces.
function(zelvo_suite_names path out_var)
    file(STRINGS "${path}" lines REGEX "^[a-z0-9]+ ")
    set(names "")
    foreach(entry IN LISTS lines)
        string(REGEX MATCH "^[a-z0-9]+" name "${entry}")
        string(APPEND names " ${name}")
    endforeach()
    string(STRIP "${names}" names)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
