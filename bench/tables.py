"""What both reports share (bench/report.py for this machine's table,
bench/arm_report.py for the ARM tables): the Markdown table, callgrind's
figures, and writing the tables into docs/performance.md between their
markers, so that no figure there is ever pasted by hand."""
import os, re, sys


def table(headers, body):
    """A Markdown table, as text."""
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in body]
    return "\n".join(lines) + "\n"


def callgrind_total(path):
    """The instructions of one callgrind output file."""
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    sys.exit("no totals in " + path)


ANNOTATED = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)$")


def annotated(path):
    """{(file, function): cost} from callgrind_annotate's output, a
    function's largest cost where it is listed more than once."""
    costs = {}
    with open(path) as f:
        for line in f:
            m = ANNOTATED.match(line)
            # Callers' lines ("=> ...") of an annotated source are a call's cost, not a function's.
            if not m or m.group(2).startswith(("PROGRAM TOTALS", "=>")):
                continue
            where = m.group(2).rsplit(" [", 1)[0]
            file, function = where.split(":", 1) if ":" in where else ("???", where)
            key = (file, function.split("'")[0])
            costs[key] = max(costs.get(key, 0), int(m.group(1).replace(",", "")))
    return costs


def source_lines(annotation, suffix):
    """[(cost, text)] of every line of the source file ending in `suffix`,
    from callgrind_annotate's output with --auto=yes and a context large
    enough to show every line; a line that ran nothing costs 0. Callers'
    lines ("=> ...") are left out: they are a call's cost, not a line's."""
    found, inside = [], False
    for line in annotation.splitlines():
        if line.startswith("-- Auto-annotated source:"):
            inside = line.rstrip().endswith(suffix)
            continue
        if not inside or line.startswith(("--", "Ir")):
            continue
        m = re.match(r"^\s*([\d,]+|\.)(?: \(\s*[\d.]+%\))?  (.*)$", line)
        if m and m.group(2).strip() == "events annotated":  # the total after the files
            inside = False
            continue
        if m and not m.group(2).lstrip().startswith("=>"):
            found.append((0 if m.group(1) == "." else int(m.group(1).replace(",", "")), m.group(2)))
    return found


def span(lines, first, last):
    """The cost of the lines from the one that begins with `first` (after
    leading spaces) to the one before the next that begins with `last`."""
    total, inside = 0, False
    for cost, text in lines:
        if text.lstrip().startswith(first):
            inside = True
        elif inside and text.lstrip().startswith(last):
            break
        if inside:
            total += cost
    if not inside:
        sys.exit("no source line begins with %r" % first)
    return total


def by_function(costs):
    """{function: cost} of annotated()'s costs, whatever file holds it."""
    found = {}
    for (_, function), cost in costs.items():
        found[function] = max(found.get(function, 0), cost)
    return found


def write_marked(document, sections):
    """Replaces the text between "<!-- bench:NAME -->" and
    "<!-- /bench:NAME -->" in `document` with sections[NAME], for every
    NAME given; stops, changing nothing, if a pair of markers is missing."""
    with open(document) as f:
        text = f.read()
    for name, body in sections.items():
        pattern = re.compile(r"(<!-- bench:%s -->\n).*?(<!-- /bench:%s -->)" % (re.escape(name), re.escape(name)),
                             re.S)
        if not pattern.search(text):
            sys.exit("%s has no markers <!-- bench:%s --> ... <!-- /bench:%s -->" % (document, name, name))
        text = pattern.sub(lambda m: m.group(1) + "\n" + body + "\n" + m.group(2), text, count=1)
    with open(document + ".new", "w") as f:
        f.write(text)
    os.replace(document + ".new", document)


def report(sections, argv):
    """Prints every section, and with "--write DOCUMENT" among the
    arguments also writes them into DOCUMENT between their markers."""
    for name, body in sections.items():
        print("<!-- bench:%s -->\n" % name)
        print(body)
    if "--write" in argv:
        document = argv[argv.index("--write") + 1]
        write_marked(document, sections)
        print("wrote %d tables into %s" % (len(sections), document), file=sys.stderr)
