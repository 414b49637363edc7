#!/usr/bin/env bash
# Runs one compile through ccache so that the same compile in a clone in another folder finds
# the cached result: ccache makes the paths below the repository relative before hashing them
# (its base folder), except the paths CMake passes to clang's front end behind -Xclang (the
# precompiled header and its source) and the paths clang writes into a precompiled header (its
# source, its output folder). Those are given as /proc/self/cwd/<path from the build folder>,
# which names the same file for the compiler, and the same string in every clone whose build
# folder lies as deep in it. A build folder outside the repository shares nothing with another
# clone, so its compiles go to ccache unchanged, and so does any other path outside the
# repository.
#
#   ccache-launcher.sh REPOSITORY-ROOT CCACHE COMPILER ARGUMENTS...
set -euo pipefail

root=$1
ccache=$2
shift 2

if [[ "$PWD" != "$root"/* ]]; then
    exec "$ccache" "$@"
fi

# The path of $1 as seen from the build folder, spelt through /proc/self/cwd; an absolute path
# outside the repository stays as it is.
from_build_folder() {
    local path=$1
    if [[ "$path" == /* && "$path" != "$root"/* ]]; then
        printf '%s' "$path"
        return
    fi
    if [[ "$path" == "$root"/* ]]; then
        path=$(realpath --relative-to=. --no-symlinks "$path")
    fi
    printf '/proc/self/cwd/%s' "$path"
}

makes_pch=0
for argument in "$@"; do
    if [[ "$argument" == -emit-pch ]]; then makes_pch=1; fi
done

arguments=("$1")
shift
previous=""
for argument in "$@"; do
    if [[ "$previous" == -Xclang && "$argument" == "$root"/* ]]; then
        argument=$(from_build_folder "$argument")
    elif ((makes_pch)) && [[ "$previous" == -o || "$previous" == -c ]]; then
        argument=$(from_build_folder "$argument")
    fi
    arguments+=("$argument")
    previous=$argument
done

exec "$ccache" "${arguments[@]}"
