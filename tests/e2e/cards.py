"""Named ROM trees for the cards the command line lays out
(`harness.py card|run ... --tree NAME`), in common.lay_out's form: a path
relative to the card (str or raw bytes; ending in "/" for a folder) or a
(path, content) pair."""

# A few bytes standing in for a cartridge image; the picker only reads names.
ROM = b"not really a ROM\n"

# What the sanitizer and memcheck runs browse: a folder of more than one page
# (racer1..6 after "..", More and the zip), one below it, and a name that a
# shell would expand if the picker ever passed it through one.
BROWSE = (
    ["Games/More/"]
    + [f"Games/racer{i}.sms" for i in range(1, 7)]
    + ["Games/More/last.gg", 'Games/quote"d $name.zip']
)

# The demo's sample card. Seven entries in Games: more than one page. Folders
# come first, then ROMs, each in byte order (upper case before lower case).
DEMO = [
    ("Games/Archive.ZIP", ROM),                              # upper-case extension
    (b"Games/Caf\xe9 Racer.sms", ROM),                       # a space and a Latin-1 byte (e-acute)
    "Games/Collection.zip/",                                 # a folder named like a ROM: listed twice
    ("Games/Collection.zip/Puzzle Pack.gg", ROM),
    ("Games/Game Gear/Columns.gg", ROM),
    ("Games/Game Gear/Shinobi.GG", ROM),
    ("Games/Game Gear/Sonic Chaos.Gg", ROM),
    ("Games/Master System/Alex Kidd in Miracle World.sms", ROM),
    ("Games/Master System/Out Run.sms", ROM),
    ("Games/Master System/Phantasy Star.sms", ROM),
    ("Games/Master System/Sonic The Hedgehog.SMS", ROM),
    ("Games/Master System/Wonder Boy III.sms", ROM),
    # Not listed: not a ROM name, or too short to count as one.
    ("Games/readme.txt", b"ROMs live in the folders beside this file.\n"),
    ("Games/a.gg", ROM),
    ("Games/Game Gear/.gg", ROM),
]

CARDS = {"browse": BROWSE, "demo": DEMO}
