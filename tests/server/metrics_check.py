#!/usr/bin/python3
"""Reads an OpenMetrics text exposition (a file named on the command line)
as a scraper does, and refuses anything that is not strictly in the format:
the parser of the Prometheus client library, which wants the "# EOF" line,
a known TYPE for every family and counter samples named NAME_total, and
on top of it the rules every family of ours keeps (a TYPE and a HELP line
before its samples, nothing after "# EOF"). Prints one line per sample,
"name{label="value",...} value" with the labels sorted, then exits 0;
exits 1 with the reason on standard error otherwise."""

import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def main():
    with open(sys.argv[1], encoding="utf-8") as source:
        text = source.read()
    if not text.endswith("# EOF\n") or text.count("# EOF") != 1:
        fail("the text does not end with its one # EOF line")
    declared = {}
    for line in text.splitlines():
        if line.startswith("# TYPE ") or line.startswith("# HELP ") or line.startswith("# UNIT "):
            kind, name = line.split(" ", 3)[1:3]
            declared.setdefault(name, set()).add(kind)
    try:
        families = list(text_string_to_metric_families(text))
    except ValueError as error:
        fail("not OpenMetrics: %s" % error)
    for family in families:
        if not {"TYPE", "HELP"} <= declared.get(family.name, set()):
            fail("%s lacks its TYPE or HELP line" % family.name)
        if family.type not in ("counter", "gauge"):
            fail("%s is a %s" % (family.name, family.type))
        for sample in family.samples:
            if family.type == "counter" and sample.name != family.name + "_total":
                fail("counter sample %s is not %s_total" % (sample.name, family.name))
            if family.type == "gauge" and sample.name != family.name:
                fail("gauge sample %s is not %s" % (sample.name, family.name))
            labels = ",".join('%s="%s"' % (key, sample.labels[key]) for key in sorted(sample.labels))
            value = float(sample.value)
            shown = str(int(value)) if value.is_integer() else repr(value)
            print("%s%s %s" % (sample.name, "{%s}" % labels if labels else "", shown))


main()
