# Sourced by the scripts that make a fresh Debian root with debootstrap.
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
