#!/usr/bin/env python3
"""The Kdenlive and Shotcut descriptions of corvel.so against MLT's own account of the filter
and against the editors' own files.

  descriptions.py KDENLIVE_XML SHOTCUT_DIR MLT_METADATA_YAML KDENLIVE_EFFECTS SHOTCUT_QML

MLT_METADATA_YAML is `melt -query filter=frei0r.corvel`'s output: the parameters as MLT
reads them from the plug-in (names, types, defaults). KDENLIVE_EFFECTS is Kdenlive's own
effects folder, SHOTCUT_QML Shotcut's qml folder.

Kdenlive: one effect for frei0r.corvel, named so that its search (names only) finds it by
"edge" and "matte"; its parameters are MLT's, in MLT's order, by name;
the sliders keyframable (animated) and shown as pixels 0 to 100 through factor 100, the
popup a list of its three values with the labels Both, Horizontal, Vertical, the checkboxes
bools, the colour a colour; every default is MLT's; every element and attribute is one
Kdenlive's own frei0r descriptions use in the same place.
Shotcut: meta.qml names frei0r.corvel and ui.qml, carries the search keywords, and makes the
three sliders' properties keyframable; both files import only what Shotcut's own filters
import and use only controls Shotcut's module has; ui.qml's defaults are MLT's.
Exits 1 listing every problem.
"""
import glob
import os
import re
import sys
import xml.etree.ElementTree as ET

import yaml

problems = []


def problem(text):
    problems.append(text)


def mlt_parameters(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("---")
    if start < 0:
        raise SystemExit(f"{path}: no YAML document")
    meta = yaml.safe_load(text[start:])
    if meta.get("identifier") != "frei0r.corvel":
        raise SystemExit(f"{path}: not frei0r.corvel's metadata")
    return meta["parameters"]


def structure(root, path=""):
    """(parent path, element, attribute) of every element and attribute under root."""
    here = f"{path}/{root.tag}"
    found = {(path, root.tag, None)}
    for attr in root.attrib:
        found.add((path, root.tag, attr))
    for child in root:
        found |= structure(child, here)
    return found


def effect_elements(tree_root):
    return [tree_root] if tree_root.tag == "effect" else list(tree_root.iter("effect"))


def check_kdenlive(path, params, effects_dir):
    root = ET.parse(path).getroot()
    effects = effect_elements(root)
    if len(effects) != 1:
        return problem(f"{path}: {len(effects)} effect elements, expected 1")
    effect = effects[0]
    for attr in ("tag", "id"):
        if effect.get(attr) != "frei0r.corvel":
            problem(f"{path}: effect {attr} is {effect.get(attr)!r}, not frei0r.corvel")
    for child in ("name", "description", "author"):
        if not (effect.findtext(child) or "").strip():
            problem(f"{path}: the effect has no {child}")
    # Kdenlive's search looks at names alone.
    for word in ("Corvel", "Edge", "Matte"):
        if word not in (effect.findtext("name") or "").split():
            problem(f"{path}: the effect's name lacks {word}, which users search for")

    # The structure of Kdenlive's own frei0r descriptions (effect at the root or in a group).
    known = set()
    for own in glob.glob(os.path.join(effects_dir, "frei0r_*.xml")):
        if os.path.basename(own) == os.path.basename(path):
            continue
        for e in effect_elements(ET.parse(own).getroot()):
            known |= structure(e)
    if not known:
        problem(f"no frei0r descriptions of Kdenlive's in {effects_dir}")
    for item in sorted(structure(effect), key=str):
        if item not in known:
            where, tag, attr = item
            problem(f"{path}: {where}/{tag}" + (f" attribute {attr}" if attr else "") +
                    " appears in none of Kdenlive's own frei0r descriptions")

    ours = effect.findall("parameter")
    if [p.get("name") for p in ours] != [p["title"] for p in params]:
        problem(f"{path}: parameters {[p.get('name') for p in ours]}, MLT has {[p['title'] for p in params]}")
        return
    for mine, mlt in zip(ours, params):
        name, kind, default = mlt["title"], mlt["type"], mlt.get("default")
        ptype = mine.get("type")
        if not (mine.findtext("name") or "").strip():
            problem(f"{path}: {name} has no label")
        if kind == "float":
            if (ptype, mine.get("min"), mine.get("max"), mine.get("factor")) != ("animated", "0", "100", "100"):
                problem(f"{path}: {name} is not an animated 0-100 slider with factor 100")
            if float(mine.get("default")) != float(default):
                problem(f"{path}: {name} defaults to {mine.get('default')}, MLT to {default}")
        elif kind == "string":
            values = mine.get("paramlist", "").split(";")
            labels = (mine.findtext("paramlistdisplay") or "").split(",")
            if ptype != "list" or values != ["both", "horizontal", "vertical"] or labels != ["Both", "Horizontal", "Vertical"]:
                problem(f"{path}: {name} is not the list both/horizontal/vertical shown as Both, Horizontal, Vertical")
            if mine.get("default") != default:
                problem(f"{path}: {name} defaults to {mine.get('default')}, MLT to {default}")
        elif kind == "boolean":
            if ptype != "bool" or int(mine.get("default")) != int(default):
                problem(f"{path}: {name} is not a bool defaulting to {default}")
        elif kind == "color":
            value = mine.get("default", "")
            if ptype != "color" or not re.fullmatch(r"0x[0-9a-fA-F]{8}", value) or \
                    value[2:8].lower() != str(default).lstrip("#").lower() or value[8:].lower() != "ff":
                problem(f"{path}: {name} is not a colour defaulting to opaque {default} (0xRRGGBBAA)")
        else:
            problem(f"{path}: MLT has a parameter {name} of type {kind} this check does not know")


def check_shotcut(folder, params, qml_dir):
    meta_path, ui_path = os.path.join(folder, "meta.qml"), os.path.join(folder, "ui.qml")
    with open(meta_path, encoding="utf-8") as f:
        meta = f.read()
    with open(ui_path, encoding="utf-8") as f:
        ui = f.read()
    if not re.search(r"mlt_service:\s*['\"]frei0r\.corvel['\"]", meta):
        problem(f"{meta_path}: mlt_service is not frei0r.corvel")
    if not re.search(r"qml:\s*['\"]ui\.qml['\"]", meta):
        problem(f"{meta_path}: qml is not ui.qml")
    if not re.search(r"type:\s*Metadata\.Filter", meta):
        problem(f"{meta_path}: not a filter's metadata")
    keywords = re.search(r"keywords:\s*qsTr\('([^']*)'", meta)
    words = set(keywords.group(1).split()) if keywords else set()
    for word in ("edge", "matte", "choke", "alpha", "grow", "shrink", "feather"):
        if word not in words:
            problem(f"{meta_path}: the keywords lack {word}")
    sliders = [str(i) for i, p in enumerate(params) if p["type"] == "float"]
    simple = re.search(r"simpleProperties:\s*\[([^\]]*)\]", meta)
    if not simple or re.findall(r"'(\d+)'", simple.group(1)) != sliders:
        problem(f"{meta_path}: simpleProperties are not the sliders {sliders}")
    if re.findall(r"property:\s*'(\d+)'", meta) != sliders:
        problem(f"{meta_path}: the keyframe parameters are not the sliders {sliders}")
    if not re.search(r"keyframableParameters:\s*\[blurParam, dilateParam, featherParam\]", ui):
        problem(f"{ui_path}: the sliders are not keyframable")

    # Imports and controls that Shotcut itself has.
    own_imports = set()
    for own in glob.glob(os.path.join(qml_dir, "filters", "*", "*.qml")):
        if os.path.dirname(os.path.abspath(own)) == os.path.abspath(folder):
            continue
        with open(own, encoding="utf-8") as f:
            own_imports |= set(re.findall(r"^import .*$", f.read(), re.M))
    with open(os.path.join(qml_dir, "modules", "Shotcut", "Controls", "qmldir"), encoding="utf-8") as f:
        controls = {line.split()[0] for line in f if line.strip() and not line.startswith("module")}
    for path, text in ((meta_path, meta), (ui_path, ui)):
        for line in re.findall(r"^import .*$", text, re.M):
            if line not in own_imports:
                problem(f"{path}: '{line}' is imported by none of Shotcut's own filters")
    for control in sorted(set(re.findall(r"\bShotcut\.(\w+)\s*\{", ui))):
        if control not in controls:
            problem(f"{ui_path}: Shotcut.Controls has no {control}")

    # Each parameter's number and default as the panel writes them.
    names = {"Edge Blur": "blur", "Blur Direction": "direction", "Edge Dilate": "dilate", "Invert Dilate": "invert",
             "Custom Dilate Color": "custom", "Dilate Color": "color", "Inner Feather": "feather"}
    for index, p in enumerate(params):
        key = names.get(p["title"])
        if key is None:
            problem(f"{ui_path}: no control for MLT's {p['title']}")
            continue
        number = re.search(rf"property string {key}Param:\s*'(\d+)'", ui)
        if not number or number.group(1) != str(index):
            problem(f"{ui_path}: {key}Param is not '{index}'")
        default = re.search(rf"property (\w+) {key}Default:\s*([^\n]+)", ui)
        if not default:
            problem(f"{ui_path}: no {key}Default")
            continue
        kind, value = default.group(1), default.group(2).strip().strip("'\"")
        mlt = p.get("default")
        same = {"double": lambda: float(value) == float(mlt),
                "bool": lambda: (value == "true") == bool(int(mlt)),
                "string": lambda: value.lower() == str(mlt).lower()}.get(kind, lambda: False)()
        if not same:
            problem(f"{ui_path}: {key}Default is {value}, MLT's default {mlt}")


def main(argv):
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    kdenlive_xml, shotcut_dir, metadata, effects_dir, qml_dir = argv[1:]
    params = mlt_parameters(metadata)
    check_kdenlive(kdenlive_xml, params, effects_dir)
    check_shotcut(shotcut_dir, params, qml_dir)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
