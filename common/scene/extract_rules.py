#!/usr/bin/env python3
"""Writes common/scene/rules.tsv, the scene-label rule table, from its listing.

The listing is a text file whose rule lines read, one per label,

    - "label" (n) — 0.2: class, class; 0.35: class; ...
    - Empty label (n) — 0.0: class; 1.0: class, ...

(thresholds ascending, class names exactly as the classifier spells them; a
class whose threshold is given elsewhere appears as `threshold of <class>: see
...`). Every other line of the file is ignored. The priorities and categories
are not part of the listing: they are set here, label by label, with a few
rules of their own (PRIORITY_*, CATEGORIES_*). The script checks the result
against the known shape of the table (counts of rules, labels, thresholds,
priorities and categories) and refuses to write a table that differs.

Run it once by hand when the table changes and commit its output; the build
reads only rules.tsv (common/scene/gen_rules.cmake).

Usage: extract_rules.py LISTING [rules.tsv]
"""

import collections
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "rules.tsv")
HEADER = ["class", "label", "threshold", "categories", "priority"]

# The one class whose threshold the listing leaves open: it is written as 48.0
# elsewhere, out of reach of every probability, while the other rules of its
# label lie between 0.3 and 0.68. 0.48 is the value meant.
OPEN_THRESHOLDS = {"frilled lizard": "0.48"}

# ---- priorities ------------------------------------------------------------------------------
PRIORITY_BY_LABEL = {
    "dog": 5, "cat": 5, "cheetah": 5, "lion": 5, "leopard": 5,
    "puma": 4,
    "elephant": 2, "ape": 2, "monkey": 2, "panda": 2, "sunglasses": 2,
    "chameleon": 1, "grasshopper": 1, "wildlife": 1,
    "basket": -1, "tool": -1, "puzzle": -1, "fan": -1, "nature": -1, "animal fur": -1,
    "instrument": -2,
    "worm": -3,
}
# (class, label) -> priority, ahead of the label's.
PRIORITY_BY_RULE = {
    ("jaguar", ""): 5, ("leopard", ""): 5, ("lynx", ""): 5, ("tiger", ""): 5, ("wild cat", ""): 5,
    ("stupa", "architecture"): 2, ("baboon", ""): 2,
    ("lizard", "lizard"): 1, ("beach", ""): 1, ("hummingbird", ""): 1,
    ("chainlink fence", "outdoor"): -1, ("fence", "outdoor"): -1,
    ("picket fence", "outdoor"): -1, ("worm fence", "outdoor"): -1,
}
# Empty-label rules at threshold 1.0 (classes never worth a label) have -2.

# ---- categories ------------------------------------------------------------------------------
WORDS = set("""aircraft airport animal architecture baby bakery beach beetle beverage bird book
building car cat church computer cooking cow dining dog drinks electronics event farm fish food
fruit furniture historic indoor info insect kitchen landscape lobster monkey mountain music nature
office outdoor people photography plant portrait reptile sand screen ship shop snow store tower
train vegetables vehicle water weapon wildlife""".split()) | {"wild cat"}

WILD_CAT = ["wild cat", "animal", "wildlife"]
CATEGORIES_BY_LABEL = {
    # Fixed by the labels themselves.
    **{l: ["animal"] for l in ("dog", "bird", "monkey", "spider", "beetle", "crab", "salamander",
                               "bear", "fox", "wolf", "rabbit", "frog")},
    "fish": ["water", "animal"],
    **{l: ["reptile", "animal"] for l in ("lizard", "turtle", "chameleon", "crocodile",
                                          "alligator")},
    "shark": ["water", "fish", "animal"],
    "butterfly": ["animal", "insect"],
    "fruit": ["food"],
    "ship": ["water", "vehicle"],
    **{l: [] for l in ("instrument", "electronics", "display", "office", "tool", "shop")},
    # The others.
    "aircraft": ["aircraft"],
    "alpine": ["mountain", "landscape"],
    "animal": [],
    "animal fur": ["animal"],
    "ape": ["monkey", "animal"],
    "architecture": ["architecture"],
    "baby": ["baby", "people"],
    "bag": [],
    "barbecue": ["cooking"],
    "basket": [],
    "beach": ["beach", "sand"],
    "bench": ["outdoor"],
    "beverage": ["beverage"],
    "bike": [],
    "boat": [],
    "book": ["book"],
    "bottle": [],
    "bowl": [],
    "bridge": ["architecture"],
    "buffalo": ["cow", "animal"],
    "building": [],
    "bus": [],
    "butcher": ["shop", "food"],
    "camera": ["photography", "electronics"],
    "camper": ["vehicle"],
    "camping": [],
    "candle": [],
    "car": ["car"],
    "cart": ["vehicle"],
    "cat": ["cat", "animal"],
    "cheetah": WILD_CAT, "lion": WILD_CAT, "leopard": WILD_CAT, "puma": WILD_CAT,
    "chicken": ["bird", "animal"],
    "church": ["church", "building"],
    "coffee": ["beverage"],
    "comic": [],
    "computer": ["computer"],
    "cooking": [],
    "couch": ["furniture"],
    "cow": ["cow", "animal"],
    "cradle": ["baby", "furniture"],
    "cup": [],
    "dessert": [],
    "dining": ["dining"],
    "diving": ["water"],
    "document": ["office"],
    "dome": ["architecture"],
    "drinks": ["drinks"],
    "duck": ["bird", "animal"],
    "elephant": ["animal", "wildlife"],
    "fan": [],
    "farm": ["farm"],
    "festival": ["event"],
    "field": ["farm", "plant"],
    "flag": [],
    "flower": ["plant", "nature"],
    "food": [],
    "furniture": ["furniture"],
    "gas station": ["car"],
    "glass": [],
    "grasshopper": ["insect", "animal"],
    "helmet": [],
    "heritage": [],
    "hippo": ["water", "animal", "wildlife"],
    "historic": ["historic"],
    "indoor": ["indoor"],
    "info": ["info"],
    "insect": ["insect"],
    "keyboard": ["computer"],
    "kitchen": [],
    "lakeside": ["water", "landscape"],
    "landscape": ["landscape", "nature"],
    "lemur": ["monkey", "animal"],
    "living": ["indoor"],
    "lobster": ["water", "lobster", "animal"],
    "meat": [],
    "moment": [],
    "monitor": ["screen", "electronics"],
    "monument": ["historic"],
    "mountain": ["mountain", "landscape"],
    "nature": ["nature"],
    "ostrich": ["bird", "animal"],
    "outdoor": [],
    "owl": ["bird", "animal"],
    "panda": ["animal", "wildlife"],
    "parking": ["car"],
    "pasta": [],
    "penguin": ["bird", "animal"],
    "people": ["people"],
    "photography": ["photography"],
    "plant": ["plant"],
    "plate": [],
    "portrait": [],
    "public transport": ["train"],
    "pumpkin": ["vegetables"],
    "puzzle": [],
    "rocks": [],
    "runway": ["airport", "aircraft"],
    "safe": [],
    "scooter": [],
    "scorpion": [],
    "screen": ["screen", "electronics"],
    "seashore": ["beach", "sand", "water"],
    "sheep": ["farm", "animal"],
    "shell": ["water", "animal"],
    "shelter": ["building"],
    "shoe": [],
    "sign": ["outdoor"],
    "snail": [],
    "snow": ["snow", "vehicle"],
    "snowmobile": ["snow", "vehicle"],
    "soup": [],
    "spoon": [],
    "stained glass": ["church"],
    "stairs": ["indoor"],
    "store": ["store", "shop"],
    "sunglasses": [],
    "theater": ["event"],
    "theme park": ["event", "outdoor"],
    "tower": ["tower", "architecture"],
    "toy": [],
    "tractor": ["farm", "vehicle"],
    "traffic": ["outdoor"],
    "train": ["train", "vehicle"],
    "truck": [],
    "vase": [],
    "vegetables": [],
    "vehicle": [],
    "wall": ["architecture"],
    "water": ["water"],
    "weapon": ["weapon"],
    "whale": ["water", "animal", "wildlife"],
    "wildlife": ["wildlife", "animal"],
    "window": ["building"],
    "wine": ["drinks", "beverage"],
    "wood": ["building"],
    "worm": [],
}
# (class, label) -> categories, ahead of the label's. Empty-label rules at 1.0 have none;
# the other empty-label rules are all listed here (a missing one is an error).
CATEGORIES_BY_RULE = {
    # Rules of labelled classes that differ from their label.
    ("dogsled", "snow"): ["snow", "dog"],
    ("aircraft carrier", "runway"): ["airport", "ship"],
    ("portrait", "portrait"): ["portrait"],
    ("lumbermill", "wood"): [],
    # Empty-label rules below 1.0.
    ("beach", ""): ["beach", "sand"],
    ("barn", ""): ["farm", "building"],
    ("echidna", ""): ["animal"],
    ("koala", ""): ["animal", "wildlife"],
    ("pickup", ""): ["car"],
    ("pizza", ""): ["food"],
    ("toaster", ""): ["kitchen"],
    ("wok", ""): ["cooking"],
    ("sea lion", ""): ["water", "animal"],
    ("valley", ""): ["landscape"],
    ("streetcar", ""): ["train"],
    ("wing", ""): ["aircraft"],
    ("bighorn", ""): ["animal"],
    ("cannon", ""): ["weapon"],
    ("cockroach", ""): ["insect"],
    ("cup", ""): [],
    ("dock", ""): ["water"],
    ("hummingbird", ""): ["bird", "animal"],
    ("meerkat", ""): ["animal"],
    ("screen", ""): ["screen"],
    ("teapot", ""): ["kitchen"],
    ("wombat", ""): ["animal"],
    ("castle", ""): ["historic", "architecture"],
    ("mask", ""): [],
    ("refrigerator", ""): ["kitchen"],
    ("wallaby", ""): ["animal"],
    ("baboon", ""): ["monkey", "animal"],
    ("bagel", ""): ["bakery"],
    ("dragonfly", ""): ["insect"],
    ("dung beetle", ""): ["beetle", "insect"],
    ("hartebeest", ""): ["animal"],
    ("jeep", ""): ["car"],
    ("zebra", ""): ["animal", "wildlife"],
    ("banana", ""): ["fruit"],
    ("pier", ""): ["water"],
    ("centipede", ""): ["animal"],
    ("gallery", ""): ["indoor"],
    ("impala", ""): ["animal"],
    ("mailbox", ""): [],
    ("memorial", ""): ["historic"],
    ("park", ""): ["outdoor", "nature"],
    ("piggy bank", ""): [],
    ("stage", ""): ["event", "music"],
    ("viewpoint", ""): ["landscape"],
    ("lampshade", ""): [],
    ("altar", ""): ["church"],
    ("french loaf", ""): ["bakery"],
    ("limousine", ""): ["car"],
    ("bee", ""): ["insect"],
    ("bucket", ""): [],
    ("fly", ""): ["insect"],
    ("gazelle", ""): ["animal"],
    ("goose", ""): ["bird", "animal"],
    ("jaguar", ""): WILD_CAT,
    ("leopard", ""): WILD_CAT,
    ("lynx", ""): WILD_CAT,
    ("tiger", ""): WILD_CAT,
    ("wild cat", ""): WILD_CAT,
    ("llama", ""): ["animal"],
    ("backpack", ""): [],
    ("pretzel", ""): ["bakery"],
    ("bakery", ""): ["bakery", "shop"],
    ("microphone", ""): ["music"],
    ("pineapple", ""): ["fruit"],
    ("hog", ""): ["farm", "animal"],
    ("warthog", ""): ["animal"],
    ("wild boar", ""): ["animal"],
    ("bookcase", ""): ["furniture"],
    ("throne", ""): ["furniture"],
    ("boathouse", ""): ["water", "building"],
    ("crayfish", ""): ["lobster"],
    ("ski", ""): ["snow"],
    ("tripod", ""): ["photography"],
    ("greenhouse", ""): ["plant"],
    ("badger", ""): ["animal"],
    ("horse cart", ""): ["vehicle"],
    ("otter", ""): ["animal"],
    ("skunk", ""): ["animal"],
    ("starfish", ""): ["water", "animal"],
    ("umbrella", ""): [],
    ("weasel", ""): ["animal"],
    ("beacon", ""): ["tower"],
    ("cab", ""): [],
    ("peacock", ""): ["bird", "animal"],
    ("cinema", ""): ["event"],
    ("jellyfish", ""): ["water", "animal"],
    ("balloon", ""): [],
    ("submarine", ""): ["ship"],
    ("radio telescope", ""): ["tower"],
}

# ---- the known shape of the table ------------------------------------------------------------
EXPECT = {
    "rules": 1075, "labelled": 839, "labels": 167, "own name": 75, "empty": 236,
    "empty at 1.0": 147, "numbered": 399,
    "thresholds": {"1.0": 177, "0.5": 144, "0.2": 111, "0.3": 77, "0.4": 67, "0.6": 47,
                   "0.35": 31, "0.9": 28, "0.0": 20},
    "priorities": {5: 138, 4: 1, 2: 29, 1: 9, -1: 22, -2: 171, -3: 3, 0: 702},
    "categories": {0: 491, 1: 426, 2: 137, 3: 21},
}

LINE = re.compile(r'^- (?:"(?P<label>[^"]+)"|(?P<empty>Empty label)) \((?P<n>\d+)(?: rules)?\) — (?P<body>.*)$')
GROUP = re.compile(r"^(?P<t>[0-9]+\.[0-9]+): (?P<classes>.+)$")
OPEN = re.compile(r"^threshold of (?P<cls>.+?): see .+$")


def float32(text):
    """The single-precision value nearest to the decimal `text`."""
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def parse(path):
    """Returns [(class, label, threshold text)] from the listing; raises ValueError."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    rules = []
    seen_lines = 0
    for lineno, line in enumerate(lines, start=1):
        m = LINE.match(line)
        if not m:
            continue
        seen_lines += 1
        label = "" if m.group("empty") else m.group("label")
        got = []
        last = -1.0
        for part in m.group("body").split("; "):
            g = GROUP.match(part)
            if g:
                t = g.group("t")
                if float(t) <= last:
                    raise ValueError(f"{path}:{lineno}: threshold {t} not ascending")
                last = float(t)
                got += [(c, label, t) for c in g.group("classes").split(", ")]
                continue
            o = OPEN.match(part)
            if o and o.group("cls") in OPEN_THRESHOLDS:
                got.append((o.group("cls"), label, OPEN_THRESHOLDS[o.group("cls")]))
                continue
            raise ValueError(f"{path}:{lineno}: cannot read {part!r}")
        if len(got) != int(m.group("n")):
            raise ValueError(f"{path}:{lineno}: {len(got)} rules, the line says {m.group('n')}")
        rules += got
    if not seen_lines:
        raise ValueError(f"{path}: no rule lines")
    return rules


def priority(cls, label, threshold):
    if (cls, label) in PRIORITY_BY_RULE:
        return PRIORITY_BY_RULE[(cls, label)]
    if label == "" and float(threshold) == 1.0:
        return -2
    return PRIORITY_BY_LABEL.get(label, 0)


def categories(cls, label, threshold):
    if (cls, label) in CATEGORIES_BY_RULE:
        return CATEGORIES_BY_RULE[(cls, label)]
    if label == "":
        if float(threshold) == 1.0:
            return []
        raise ValueError(f"no categories chosen for the empty-label rule {cls!r}")
    if label not in CATEGORIES_BY_LABEL:
        raise ValueError(f"no categories chosen for the label {label!r}")
    return CATEGORIES_BY_LABEL[label]


def check(rows):
    """Compares the table with its known shape; returns a list of differences."""
    faults = []

    def expect(what, got, want):
        if got != want:
            faults.append(f"{what}: {got}, expected {want}")

    names = [r[0] for r in rows]
    expect("rules", len(rows), EXPECT["rules"])
    expect("distinct class names", len(set(names)), len(names))
    for n in names:
        if not re.fullmatch(r"[a-z'-]+( [a-z'-]+)*", n):
            faults.append(f"class name {n!r} is not lower-case words")
    labelled = [r for r in rows if r[1]]
    empty = [r for r in rows if not r[1]]
    expect("labelled rules", len(labelled), EXPECT["labelled"])
    expect("distinct labels", len({r[1] for r in labelled}), EXPECT["labels"])
    expect("rules labelled with their own name", sum(r[0] == r[1] for r in rows), EXPECT["own name"])
    expect("empty-label rules", len(empty), EXPECT["empty"])
    at1 = [r for r in empty if float(r[2]) == 1.0]
    expect("empty-label rules at 1.0", len(at1), EXPECT["empty at 1.0"])
    expect("their priorities and categories", {(r[4], tuple(r[3])) for r in at1}, {(-2, ())})
    thresholds = collections.Counter(float32(r[2]) for r in rows)
    for t, n in EXPECT["thresholds"].items():
        expect(f"rules at threshold {t}", thresholds[float32(t)], n)
    for r in rows:
        if not 0.0 <= float(r[2]) <= 1.0:
            faults.append(f"threshold {r[2]} of {r[0]!r} lies outside 0..1")
    expect("priorities", dict(collections.Counter(r[4] for r in rows)), EXPECT["priorities"])
    expect("category counts", dict(collections.Counter(len(r[3]) for r in rows)),
           EXPECT["categories"])
    used = {w for r in rows for w in r[3]}
    expect("category words outside the list", used - WORDS, set())
    expect("category words never used", WORDS - used, set())
    for r in rows:
        if len(set(r[3])) != len(r[3]):
            faults.append(f"categories of {r[0]!r} repeat a word")
    numbered = {r[1] or r[0] for r in rows}
    expect("numbered label texts", len(numbered), EXPECT["numbered"])
    return faults


def render(rows):
    out = ["\t".join(HEADER)]
    for cls, label, threshold, cats, prio in rows:
        out.append("\t".join([cls, label, threshold, ",".join(cats), str(prio)]))
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    dst = argv[2] if len(argv) > 2 else DEFAULT_OUT
    try:
        parsed = parse(argv[1])
        rows = sorted(((c, l, t, categories(c, l, t), priority(c, l, t)) for c, l, t in parsed),
                      key=lambda r: r[0].encode())
    except (OSError, ValueError) as e:
        print(f"extract_rules: {e}", file=sys.stderr)
        return 1
    faults = check(rows)
    if faults:
        for f in faults:
            print(f"extract_rules: {f}", file=sys.stderr)
        return 1
    with open(dst, "w", encoding="utf-8", newline="\n") as f:
        f.write(render(rows))
    print(f"extract_rules: {len(rows)} rules -> {dst}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
