# shellcheck shell=bash
# Sourced by the scripts that write, as root, into folders they are given:
# the container checks (their roots) and the repository's publisher.
# The caller defines `fail MESSAGE`, which ends the run.
#
#   root_only FOLDER     refuses a link, or a folder not root's alone
#   root_path FOLDER     refuses FOLDER unless it and every folder above it
#                        is root's alone and no link; above it, a folder
#                        others may write is taken only with its sticky bit
#                        (/tmp): there, nobody but root can rename or remove
#                        root's entries. Makes the missing folders (0755).

root_only() {
    local folder=$1 owner mode
    [ ! -L "$folder" ] || fail "$folder is a symbolic link"
    owner=$(stat -c %u "$folder")
    mode=$(stat -c %a "$folder")
    [ "$owner" -eq 0 ] || fail "$folder is owned by uid $owner, not by root"
    [ $((8#$mode & 8#022)) -eq 0 ] || fail "$folder may be written by group or others (mode $mode)"
}

root_path() {
    local path=$1 part folder="" mode
    [[ "$path" = /* ]] || path=$PWD/$path
    local -a parts
    IFS=/ read -r -a parts <<<"${path#/}"
    for part in "${parts[@]}"; do
        [ -n "$part" ] && [ "$part" != . ] || continue
        [ "$part" != .. ] || fail "$path names a parent folder (..)"
        folder=$folder/$part
        if [ ! -e "$folder" ] && [ ! -L "$folder" ]; then
            mkdir -m 0755 "$folder" || fail "cannot make $folder"
        fi
        [ -d "$folder" ] || [ -L "$folder" ] || fail "$folder is not a folder"
        mode=$(stat -c %a "$folder")
        if [ "$folder" != "$path" ] && [ ! -L "$folder" ] && [ $((8#$mode & 8#1000)) -ne 0 ] &&
            [ "$(stat -c %u "$folder")" -eq 0 ]; then
            continue
        fi
        root_only "$folder"
    done
    [ -n "$folder" ] || fail "$path is the file system's root"
}
