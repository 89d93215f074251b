# Sourced by the scripts that make a fresh Debian root with debootstrap, and
# by the one that fetches Debian's sources for the Windows build.
#
# debian_mirror SUITE prints the Debian mirror that apt uses here for SUITE:
# from one-line sources ("deb [options] URI suite ...") or deb822 stanzas;
# nothing when apt has none. A machine may have either kind or both: a file
# that is not there (awk's exit code 2) is no failure here.
debian_mirror() {
    local suite="$1"
    {
        awk -v suite="$suite" '$1 == "deb" {
                i = 2
                if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                if ($(i + 1) == suite) print $i
            }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
        awk -v suite="$suite" 'BEGIN { RS = ""; FS = "\n" } {
                types = ""; uris = ""; suites = ""; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^Types:/) types = $i
                    if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                    if ($i ~ /^Suites:/) suites = $i
                    if ($i ~ /^Enabled:[ \t]*no/) enabled = "no"
                }
                if (enabled == "yes" && types ~ /[ \t]deb([ \t]|$)/ && (suites " ") ~ ("[ \t]" suite " ")) {
                    split(uris, list, /[ \t]+/); print list[1]
                }
            }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    } | head -n 1
}

# "URI suite keyring" lines (keyring "-" when the entry names none) for
# every binary entry whose suite is codename or codename-something
# (bookworm, bookworm-updates, bookworm-security), main component.
debian_sources_of() {
    local codename="$1"
    {
        awk -v codename="$codename" '$1 == "deb" {
                i = 2; keyring = "-"
                if ($i ~ /^\[/) {
                    while (i <= NF) {
                        if ($i ~ /signed-by=/) { keyring = $i; sub(/.*signed-by=/, "", keyring); sub(/\].*/, "", keyring) }
                        if ($i ~ /\]$/) break
                        i++
                    }
                    i++
                }
                if ($(i + 1) == codename || index($(i + 1), codename "-") == 1) print $i, $(i + 1), keyring
            }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
        awk -v codename="$codename" 'BEGIN { RS = ""; FS = "\n" } {
                types = ""; uris = ""; suites = ""; keyring = "-"; enabled = "yes"
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^Types:/) types = $i
                    if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                    if ($i ~ /^Suites:/) { suites = $i; sub(/^Suites:[ \t]*/, "", suites) }
                    if ($i ~ /^Signed-By:/) { keyring = $i; sub(/^Signed-By:[ \t]*/, "", keyring) }
                    if ($i ~ /^Enabled:[ \t]*no/) enabled = "no"
                }
                if (enabled != "yes" || types !~ /[ \t]deb([ \t]|$)/) next
                split(uris, uriList, /[ \t]+/)
                n = split(suites, suiteList, /[ \t]+/)
                for (s = 1; s <= n; s++)
                    if (suiteList[s] == codename || index(suiteList[s], codename "-") == 1)
                        print uriList[1], suiteList[s], keyring
            }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    } | awk '!seen[$0]++'
}
