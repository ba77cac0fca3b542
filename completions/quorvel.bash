# bash completion for quorvel                                  -*- shell-script -*-
#
# Completes the command words, the options of each command, and local
# folders (or files, where a single file will do) for the arguments that are
# local paths. The values of --to and --from are paths on the bridge, so
# nothing local is offered for them. Needs nothing beyond bash itself.

_quorvel() {
    local cur prev cmd i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}

    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'login logout push pull ls status verify update version help' -- "$cur"))
        return 0
    fi
    cmd=${COMP_WORDS[1]}

    # The value of an option: nothing that could be offered for it is local.
    case $cmd in
        push | pull | verify)
            case $prev in
                --to | --from | --workers | --limit | --exclude) return 0 ;;
            esac
            ;;
    esac

    local opts='' paths=''
    case $cmd in
        push)
            opts='--to --workers --limit --exclude --checksum --dry-run --json'
            paths=files
            ;;
        pull)
            opts='--from --workers --limit --exclude --checksum --dry-run --json'
            paths=folders
            ;;
        verify)
            opts='--to --from --exclude --json'
            paths=files
            ;;
        ls) opts='--sent' ;;
        login) opts='--url=' ;;
        *) return 0 ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        # --url= takes its value in the same word: no space after it.
        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && type compopt &>/dev/null; then
            compopt -o nospace 2>/dev/null
        fi
        return 0
    fi

    # One local path per command: once it is given, only options remain.
    if [[ -n $paths ]]; then
        local given=0 skip=0
        for ((i = 2; i < COMP_CWORD; i++)); do
            if ((skip)); then skip=0; continue; fi
            case ${COMP_WORDS[i]} in
                --to | --from | --workers | --limit | --exclude) skip=1 ;;
                -*) ;;
                *) given=1 ;;
            esac
        done
        ((given)) && return 0
        local IFS=$'\n'
        if [[ $paths == folders ]]; then
            COMPREPLY=($(compgen -d -- "$cur"))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        # As file names: quoted where needed, a folder shown with its "/"
        # and not closed with a space, so that the path can go on into it.
        type compopt &>/dev/null && compopt -o filenames 2>/dev/null
    fi
    return 0
}

complete -F _quorvel quorvel
