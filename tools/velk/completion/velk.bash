# bash completion for velk: sub-commands, options, and named servers of
# the configuration file. Remote names are completed inside "velk shell".
_velk() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    }
    local commands="disks ls files du mkdir rm del mv cp cpdir put get sync check shell mount help"
    local globals="-s --server -p --port -u --user --session --login-server --password-file --proxy -r --remote --config --ssh --bwlimit -q --quiet --progress -v --verbose --help --version"
    local i command=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -s|--server|-p|--port|-u|--user|--session|--login-server|--password-file|--proxy|-r|--remote|--config|--ssh|--bwlimit) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done
    if [ -z "$command" ]; then
        # Before the command, -r is --remote (after put or get, --recursive).
        case $prev in
            -r|--remote)
                local config=${XDG_CONFIG_HOME:-$HOME/.config}/velk/config
                [ -r "$config" ] && COMPREPLY=($(compgen -W "$(sed -n 's/^[[:space:]]*\[\(.*\)\][[:space:]]*$/\1/p' "$config")" -- "$cur"))
                return ;;
            --password-file|--config)
                COMPREPLY=($(compgen -f -- "$cur")); return ;;
            -s|--server|-p|--port|-u|--user|--session|--login-server|--proxy|--ssh|--bwlimit)
                return ;;
        esac
        COMPREPLY=($(compgen -W "$commands $globals" -- "$cur"))
        return
    fi
    local opts="-h --help"
    local filters="--exclude --include --exclude-from --include-from"
    case $command in
        ls) opts="$opts -d --folders -l --long --raw --json --bytes" ;;
        disks|files|du) opts="$opts --raw --json --bytes" ;;
        mkdir) opts="$opts -p --parents" ;;
        mv) opts="$opts -d --folder" ;;
        put|get)
            opts="$opts -r --recursive --resume -n --dry-run --retries --retry-wait -j --jobs --json"
            [ "$command" = put ] && opts="$opts --follow-links"
            opts="$opts $filters"
            # These take a number or a pattern, not a path.
            case $prev in --retries|--retry-wait|-j|--jobs|--exclude|--include) return ;; esac ;;
        sync)
            opts="$opts --delete --max-delete -n --dry-run -c --checksum -j --jobs --retries --retry-wait --json"
            opts="$opts $filters"
            case $prev in --max-delete|--retries|--retry-wait|-j|--jobs|--exclude|--include) return ;; esac ;;
        check)
            opts="$opts -r --recursive -j --jobs"
            case $prev in -j|--jobs) return ;; esac ;;
        mount)
            case $prev in
                --cache-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
                --cache-max-size|--attr-timeout|--io-timeout) return ;;
            esac
            opts="$opts -f --foreground --read-only --allow-other --cache-dir --cache-max-size --attr-timeout --io-timeout" ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _velk velk
