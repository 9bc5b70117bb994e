# shellcheck shell=bash
# Helpers of the Windows scripts (scripts/windows/toolchain, scripts/windows/deploy). Sourced; run_phase and
# ensure_wine_prefix write their logs under $cache/logs.

die() {
    echo "error: $*" >&2
    exit 1
}

duration() { # seconds → 1h02m03s, 12m30s, 4s
    local s=$1
    if ((s >= 3600)); then
        printf '%dh%02dm%02ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
    elif ((s >= 60)); then
        printf '%dm%02ds' $((s / 60)) $((s % 60))
    else
        printf '%ds' "$s"
    fi
}

# The first part the toolchain in a cache lacks (its last run wrote a stamp for every part it built), or nothing
# when it is complete.
toolchain_missing_part() { # cache
    local part
    for part in qtbase curl headers smoke; do
        [[ -f $1/stamps/$part ]] || {
            echo "$part"
            return
        }
    done
}

# The Debian source package and its version behind a binary package: the installed version (what the Linux build
# links), or else the one apt would install.
debian_source_of() { # binary-package → "source version"
    local binary=$1 status version source
    status=$(dpkg-query -W -f='${db:Status-Status} ${source:Package} ${source:Version}' "$binary" 2>/dev/null || true)
    if [[ $status == installed\ * ]]; then
        echo "${status#installed }"
        return
    fi
    version=$(apt-cache policy "$binary" | awk '/^  Candidate:/ {print $2}')
    [[ -n $version && $version != "(none)" ]] || die "apt knows no version of $binary"
    source=$(apt-cache show "$binary=$version" | awk -F': ' '/^Source:/ {print $2; exit}')
    # "Source: name (version)" when the source version differs (binary rebuilds), else the binary's own version
    # without a rebuild suffix.
    if [[ $source =~ ^([^ ]+)\ \((.+)\)$ ]]; then
        echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
    else
        echo "${source:-$binary} ${version%+b[0-9]*}"
    fi
}

# Writes a deb-src entry, in a file of its own, for each archive, suite and component that the given binary
# packages come from, with the options of the configured deb entry (Signed-By must be the same for both, or apt
# refuses the list). Updates the package lists when the file changed.
ensure_deb_src_entries() { # file binary-package...
    local file=$1 binary version origins entries new
    shift
    origins=$(for binary in "$@"; do
        version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$binary" 2>/dev/null | awk '$1=="installed"{print $2}')
        [[ -n $version ]] || version=$(apt-cache policy "$binary" | awk '/^  Candidate:/ {print $2}')
        # The archive lines under that version in the version table: "500 <site> <suite>/<component> <arch> Packages".
        apt-cache policy "$binary" | awk -v v="$version" '
            /^ (\*\*\*|   ) [^ ]/ { current = ($1 == "***") ? $2 : $1; next }
            current == v && $2 ~ /:\/\// { n = split($3, a, "/"); c = a[n]; s = substr($3, 1, length($3) - length(c) - 1); print $2, s, c }'
    done | sort -u)
    [[ -n $origins ]] || die "none of $* comes from a configured archive"
    # The configured entry (file:number) behind each origin.
    # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
    entries=$(apt-get indextargets --no-release-info --format '$(SITE) $(RELEASE) $(COMPONENT) $(SOURCESENTRY)' \
        'Created-By: Packages' | sort -u | awk 'NR == FNR { want[$1 " " $2 " " $3] = 1; next } ($1 " " $2 " " $3) in want' \
        <(echo "$origins") -)
    [[ -n $entries ]] || die "no configured entry for: $origins"
    new=$(
        echo "# Source packages of the libraries that scripts/windows/toolchain cross-builds for Windows."
        while read -r _ suite component sourcesentry; do
            deb_src_stanza "${sourcesentry%:*}" "${sourcesentry##*:}" "$suite" "$component"
        done <<<"$entries"
    )
    if [[ ! -f $file || $(<"$file") != "$new" ]]; then
        echo "Adding deb-src entries in $file and updating the package lists" >&2
        printf '%s\n' "$new" >"$file"
        apt-get update -qq >&2
    fi
}

# A deb-src stanza for one suite and component of a configured entry: paragraph N of a deb822 .sources file, or
# line N of a one-line list.
deb_src_stanza() { # file number suite component
    local file=$1 number=$2 suite=$3 component=$4
    if [[ $file == *.sources ]]; then
        awk -v want="$number" -v suite="$suite" -v component="$component" '
            BEGIN { n = 0; inside = 0 }
            /^[[:space:]]*$/ { if (inside) { inside = 0 } next }
            /^#/ { next }
            { if (!inside) { inside = 1; n++ } }
            n != want { next }
            /^[^[:space:]]/ { field = tolower($1); skip = 0 }
            field == "types:" { if (/^[^[:space:]]/) print "Types: deb-src"; next }
            field == "suites:" { if (/^[^[:space:]]/) print "Suites: " suite; next }
            field == "components:" { if (/^[^[:space:]]/) print "Components: " component; next }
            field == "enabled:" || field == "architectures:" { next }
            { print }
            END { print "" }' "$file"
    else
        sed -n "${number}p" "$file" | awk -v suite="$suite" -v component="$component" '
            {
                options = ""; i = 2
                if ($2 ~ /^\[/) {
                    while (i <= NF) { options = options " " $i; if ($i ~ /\]$/) { i++; break } i++ }
                }
                gsub(/^ *\[ *| *\] *$/, "", options)
                print "Types: deb-src"; print "URIs: " $i; print "Suites: " suite; print "Components: " component
                split(options, o, " ")
                for (k in o) {
                    split(o[k], kv, "=")
                    if (kv[1] == "signed-by") print "Signed-By: " kv[2]
                    if (kv[1] == "trusted") print "Trusted: " kv[2]
                }
                print ""
            }'
    fi
}

# Downloads a Debian source package (apt checks it against the signed archive index) and unpacks it with
# Debian's patches applied. Returns non-zero when the archive does not serve it.
fetch_debian_source() { # source version download-folder unpack-folder
    local name=$1 version=$2 downloads=$3/debian target=$4 dsc
    mkdir -p "$downloads"
    echo "Fetching Debian's source package $name $version" >&2
    # apt drops privileges to _apt while downloading when that user can write the folder.
    chown _apt "$downloads" 2>/dev/null || true
    (cd "$downloads" && apt-get source -qq --download-only "$name=$version" >&2) || return 1
    dsc=$downloads/${name}_${version#*:}.dsc
    [[ -f $dsc ]] || return 1
    rm -rf "$target" "$target.tmp"
    dpkg-source --no-check -x "$dsc" "$target.tmp" >&2 || return 1
    touch "$target.tmp/.unpacked"
    mv "$target.tmp" "$target"
}

# Runs one phase of a part with its output in the part's log. ninja's progress is shown on one line on a
# terminal, else as a line a minute; a failure shows the end of the log.
run_phase() { # part phase command...
    # shellcheck disable=SC2154 # cache is the caller's
    local part=$1 phase=$2 log=$cache/logs/$1.log start=$SECONDS rc
    shift 2
    printf '%s: %s\n' "$part" "$phase" >&2
    printf '\n### %s: %s (%s)\n### %s\n' "$part" "$phase" "$(date -u +%FT%TZ)" "$*" >>"$log"
    set +e
    "$@" 2>&1 | tee -a "$log" | show_progress "$part"
    rc=${PIPESTATUS[0]}
    set -e
    if ((rc != 0)); then
        echo "$part: $phase failed after $(duration $((SECONDS - start))); the end of $log:" >&2
        grep -v '^\[[0-9]*/[0-9]*\] ' "$log" | tail -n 40 | sed 's/^/    /' >&2
        exit 1
    fi
    printf '%s: %s took %s\n' "$part" "$phase" "$(duration $((SECONDS - start)))" >&2
}

show_progress() { # part
    local part=$1 line start=$SECONDS first='' shown=0 steps total left
    while IFS= read -r line; do
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
        steps=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        [[ -n $first ]] || first=$steps
        left=
        # The time left, from the pace so far, once there is some pace to go by.
        if ((steps - first >= 20 && SECONDS > start)); then
            left=", about $(duration $(((SECONDS - start) * (total - steps) / (steps - first)))) left"
        fi
        if [[ -t 2 ]]; then
            printf '\r\033[K%s: [%d/%d] %s%s' "$part" "$steps" "$total" "$(duration $((SECONDS - start)))" "$left" >&2
        elif ((SECONDS - shown >= 60 || steps == total)); then
            printf '%s: [%d/%d] %s%s\n' "$part" "$steps" "$total" "$(duration $((SECONDS - start)))" "$left" >&2
            shown=$SECONDS
        fi
    done
    if [[ -t 2 && -n $first ]]; then echo >&2; fi
    return 0
}

wine_loader() {
    if [[ -x /usr/lib/wine/wine64 ]]; then echo /usr/lib/wine/wine64; else command -v wine64 || command -v wine; fi
}

# A Wine prefix of its own, initialised once; without Mono and Gecko (their installers would be offered).
ensure_wine_prefix() { # folder
    local prefix=$1
    [[ -f $prefix/.initialised ]] && return 0
    rm -rf "$prefix"
    mkdir -p "$prefix"
    echo "Initialising the Wine prefix $prefix" >&2
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        xvfb-run -a wineboot --init >>"$cache/logs/wine.log" 2>&1
    WINEPREFIX=$prefix wineserver -w
    touch "$prefix/.initialised"
}

# Runs a Windows program with 64-bit Wine on a virtual display, with a time limit; stops the prefix's Wine server
# afterwards so that nothing stays behind.
run_under_wine() { # prefix program arguments...
    local prefix=$1 rc=0
    shift
    WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
        timeout 180 xvfb-run -a -s "-screen 0 1280x800x24" "$(wine_loader)" "$@" || rc=$?
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    return "$rc"
}
