# bash completion for q4m-updater-cli and q4m-devsim (installed under both
# names, so that bash-completion loads it for either).
#
# The options come from the program's own --help, read once per shell, so that
# they never drift from what the program takes. An option line is its names,
# indented by two, then a TYPE when it takes a value (CLI11's own layout may add
# a range, a default or a "Needs:" note), or "[=TYPE]" right after the name
# when the value may be left out, then its text after two spaces or on the
# next line; lines of the help's prose that happen to start with an option
# are not.

# Prints "option type" per line ("-" for a flag) from PROGRAM --help.
_q4m_options() {
    "$1" --help 2>/dev/null | awk '
        /^ +-/ {
            line = $0
            sub(/^ +/, "", line)
            names = line
            sub(/ .*/, "", names)
            rest = substr(line, length(names) + 1)
            type = "-"
            if (names ~ /\[=[A-Z_]+\]$/) {
                type = names
                sub(/.*\[=/, "", type)
                sub(/\]$/, "", type)
                sub(/\[=.*/, "", names)
            } else if (rest ~ /^ [^ ]/ && rest !~ /^ (Needs|Excludes): /) {
                type = substr(rest, 2)
                sub(/ .*/, "", type)
                rest = substr(rest, length(type) + 2)
                sub(/^ in \[[-0-9 ]*\]/, "", rest)
            }
            if (rest != "" && rest !~ /^  / && rest !~ /^ (Needs|Excludes): /) next
            sub(/=.*/, "", type)                        # a default shown
            if (type ~ /^[A-Z_]+:/) sub(/:.*/, "", type)  # N:INT is an N
            n = split(names, each, ",")
            for (i = 1; i <= n; i++) if (each[i] ~ /^--/) print each[i], type
        }'
}

_q4m_tools() {
    local cur prev words cword split
    _init_completion -s || return

    local program=${words[0]##*/} cache
    cache=_q4m_help_${program//-/_}
    [[ -n ${!cache-} ]] || printf -v "$cache" '%s' "$(_q4m_options "${words[0]}")"
    local table=${!cache}

    if [[ $prev == --* ]]; then
        local type
        type=$(awk -v o="$prev" '$1 == o { print $2 }' <<<"$table")
        case $type in
        "" | -) ;;  # a flag, or not an option of ours: complete as usual
        FILE)
            _filedir
            return
            ;;
        MODE)
            COMPREPLY=($(compgen -W 'any stamp-only stamp-only-error four-bytes' -- "$cur"))
            return
            ;;
        POLICY)
            # A value that may be left out: after a space an option may come instead.
            if $split || [[ -n $cur && $cur != -* ]]; then
                COMPREPLY=($(compgen -W 'strict best-effort' -- "$cur"))
                return
            fi
            ;;
        hw:*)
            # The raw MIDI devices present: /dev/snd/midiC<card>D<device>.
            local node devices=()
            for node in /dev/snd/midiC*D*; do
                [[ -e $node ]] || continue
                node=${node##*/midiC}
                devices+=("hw:${node%%D*},${node##*D}")
            done
            COMPREPLY=($(compgen -W '${devices[*]}' -- "$cur"))
            return
            ;;
        *) return ;;  # a number, a name: nothing to offer
        esac
    fi
    $split && return

    if [[ $cur == -* || -z $cur ]]; then
        COMPREPLY=($(compgen -W '$(awk "{ print \$1 }" <<<"$table")' -- "$cur"))
    fi
}
complete -F _q4m_tools q4m-updater-cli q4m-devsim
