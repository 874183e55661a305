# bash completion for tolvane. Its one argument is an option or a target, and the targets
# offered are the lines `tolvane --list-targets` prints: the listed name of every application
# playback stream running now, with control characters escaped as the listing escapes them
# (the tool takes a name in that form too). A name spelt like an option is offered after `--`.

# The lines of the listing; nothing, and a failure, when no daemon answers.
_tolvane_targets()
{
    command -v tolvane >/dev/null 2>&1 || return 1
    # A daemon that accepts the connection but never answers must not hold the shell.
    timeout 2 tolvane --list-targets 2>/dev/null
}

# The candidates for the first argument, one per line: the options, then the targets but
# those the tool would take as an option; nothing, and a failure, when no daemon answers.
_tolvane_candidates()
{
    local targets name
    targets=$(_tolvane_targets) || return 1
    printf '%s\n' --list-targets --help -h --version
    while IFS= read -r name; do
        case $name in
        '' | --list-targets | --help | -h | --version) ;;
        *) printf '%s\n' "$name" ;;
        esac
    done <<<"$targets"
    return 0
}

# Sets quoted to the name as it is typed after the opening quote given: a single quote
# closes, escapes and reopens; inside double quotes ", \, $ and ` take a backslash.
_tolvane_in_quotes()
{
    local quote=$1 name=$2 c i
    quoted=""
    for ((i = 0; i < ${#name}; i++)); do
        c=${name:i:1}
        if [ "$quote" = "'" ] && [ "$c" = "'" ]; then
            quoted+="'\\''"
        elif [ "$quote" = '"' ] && [[ $c == [\"\\\$\`] ]]; then
            quoted+="\\$c"
        else
            quoted+=$c
        fi
    done
    # readline closes the quote after a unique match unless the match ends in that quote
    # character, escaped or not: then the closing one is added here.
    [ "${quoted: -1}" != "$quote" ] || quoted+=$quote
}

_tolvane()
{
    local cur cword words
    if declare -F _get_comp_words_by_ref >/dev/null; then
        # Names may hold colons, which bash splits words at by default.
        _get_comp_words_by_ref -n : cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi
    COMPREPLY=()

    local candidates name quote="" quoted
    # The tool takes exactly one argument, or -- and a target.
    if [ "$cword" -eq 1 ]; then
        candidates=$(_tolvane_candidates) || return 0
    elif [ "$cword" -eq 2 ] && [ "${words[1]}" = -- ]; then
        candidates=$(_tolvane_targets) || return 0
    else
        return 0
    fi
    case $cur in
    \'* | \"*)
        quote=${cur:0:1}
        cur=${cur:1}
        ;;
    esac
    # Each name is compared and offered as the shell would have it typed: inside quotes with
    # only what would end or expand in them escaped, otherwise with its spaces and special
    # characters escaped. Names come from other programs, so they are never expanded
    # (compgen -W would run what they hold).
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        if [ -n "$quote" ]; then
            _tolvane_in_quotes "$quote" "$name"
            name=$quoted
        else
            printf -v name '%q' "$name"
        fi
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done <<<"$candidates"
    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -F _tolvane tolvane
