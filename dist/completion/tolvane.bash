# bash completion for tolvane. Its one argument is --list-targets or a target, and the
# targets offered are the node.name of every application playback stream running now, as
# pw-dump reports them, with the streams that --list-targets leaves out left out here too.

# The candidates, one per line; nothing, and a failure, when no daemon answers.
_tolvane_candidates()
{
    command -v pw-dump >/dev/null 2>&1 || return 1
    local dump
    # A daemon that accepts the connection but never answers must not hold the shell.
    dump=$(timeout 2 pw-dump 2>/dev/null) || return 1
    printf '%s\n' --list-targets
    command -v jq >/dev/null 2>&1 || return 0
    # The listing's rule: a stream's display name is application.name, else
    # application.process.binary, else node.name; empty ones and "Chromium input" are not
    # targets. pw-dump writes values that read as numbers or booleans as such.
    jq -r '
        def text(key): if has(key) and .[key] != null then .[key] | tostring else "" end;
        [ .[]
          | select(.type == "PipeWire:Interface:Node")
          | (.info.props // {})
          | select(text("media.class") == "Stream/Output/Audio")
          | text("node.name") as $node
          | (if text("application.name") != "" then text("application.name")
             elif text("application.process.binary") != "" then text("application.process.binary")
             else $node end) as $shown
          | select($node != "" and $shown != "Chromium input" and ($node | test("\n") | not))
          | $node ]
        | unique | .[]' <<<"$dump" 2>/dev/null
    return 0
}

_tolvane()
{
    local cur cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        # Node names may hold colons, which bash splits words at by default.
        _get_comp_words_by_ref -n : cur cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        cword=$COMP_CWORD
    fi
    COMPREPLY=()
    # The tool takes exactly one argument.
    [ "$cword" -eq 1 ] || return 0

    local candidates name quote=""
    candidates=$(_tolvane_candidates) || return 0
    case $cur in
    \'* | \"*)
        quote=${cur:0:1}
        cur=${cur:1}
        ;;
    esac
    # Each name is compared and offered as the shell would have it typed: inside quotes as
    # it is, otherwise with its spaces and special characters escaped. Names come from other
    # programs, so they are never expanded (compgen -W would run what they hold).
    while IFS= read -r name; do
        [ -n "$name" ] || continue
        if [ -n "$quote" ]; then
            [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
        else
            printf -v name '%q' "$name"
            [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
        fi
    done <<<"$candidates"
    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -F _tolvane tolvane
