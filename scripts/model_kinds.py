"""The kinds of model, as platform/linux/speech/model_kinds.tsv has them, and
the manifest a prepared model folder gets.

    model_kinds.py folder KIND           prints the folder KIND's model is prepared in
    model_kinds.py manifest KIND FOLDER  writes FOLDER's manifest
    model_kinds.py check FOLDER          whether FOLDER's manifest is what the table
                                         says, with the files' sizes (exit 1 if not)
"""

import hashlib
import os
import sys

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                     "platform", "linux", "speech", "model_kinds.tsv")


class Kind:
    def __init__(self, fields):
        self.name, self.folder, mel, loops, languages, files = fields
        self.mel = int(mel)
        self.loops = loops == "yes"
        self.languages = [] if languages == "-" else languages.split()
        self.files = [tuple(f.split("=", 1)) for f in files.split()]  # (role, name)


def kinds():
    found = {}
    with open(TABLE, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 6:
                sys.exit(f"{TABLE}:{number}: not 6 tab-separated fields")
            kind = Kind(fields)
            found[kind.name] = kind
    return found


def kind(name):
    return kinds()[name]


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def manifest_lines(name, folder, digest=sha256):
    """The kind, the languages if any, then a line per file: role, size, SHA-256, name."""
    k = kind(name)
    lines = [f"kind {k.name}\n"]
    if k.languages:
        lines.append(f"languages {' '.join(k.languages)}\n")
    for role, file in k.files:
        path = os.path.join(folder, file)
        lines.append(f"file {role} {os.path.getsize(path)} {digest(path)} {file}\n")
    return lines


def write_manifest(name, folder):
    # A new file put in place: the old one may be another folder's too (a hard link).
    path = os.path.join(folder, "manifest")
    lines = manifest_lines(name, folder)
    with open(path + ".new", "w") as manifest:
        manifest.writelines(lines)
    os.replace(path + ".new", path)


def check(folder):
    """Whether the manifest is the table's, the files of its sizes; the digests,
    which only reading every file would confirm, are taken as they are."""
    try:
        with open(os.path.join(folder, "manifest")) as f:
            have = f.readlines()
        name = next((line.split()[1] for line in have if line.startswith("kind ")), None)
        if name not in kinds():
            return False
        digests = {w[4]: w[3] for w in (line.split() for line in have) if w[0] == "file" and len(w) == 5}
        return have == manifest_lines(name, folder, lambda path: digests.get(os.path.basename(path)))
    except (OSError, IndexError):
        return False


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "folder":
        print(kind(args[0]).folder)
    elif command == "manifest":
        write_manifest(args[0], args[1])
    elif command == "check":
        if not check(args[0]):
            sys.exit(f"{args[0]}/manifest: not what model_kinds.tsv and its files give")
    else:
        sys.exit(f"model_kinds.py: no command {command}")


if __name__ == "__main__":
    main()
