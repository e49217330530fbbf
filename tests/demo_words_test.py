"""The demo's word error rate (scripts/demo_listen.py): a final compares with
its reference as said, so that only words the recogniser got wrong count; its
words are those of the cases' table (argv[2]) the C++ tests' rule is held to."""
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, sys.argv[1])
import demo_listen as demo  # noqa: E402

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, not {want!r}")


# A final as the recogniser writes it, its reference as the package has it, and
# how many words are wrong.
CASES = [
    ("Go forward 10 metres.", "go forward ten meters", 0),
    ("And Mr. John Dashwood had then leisure,", "and mister john dashwood had then leisure", 0),
    ("Unless to be rather cold-hearted", "unless to be rather cold hearted", 0),
    ("It\u2019s 42 o'clock, \u201cquoted\u201d \u2014 'said'", "it's forty two o'clock quoted said", 0),
    ("Had he married a more amiable woman,", "had he married a more a amiable woman", 1),
    ("He might even have been made the amiable itself.",
     "he might even have been made amiable himself", 2),
    ("man young an", "an young man", 2),
    ("", "he was not", 3),
    ("Go forward ten meters.", "", 4),
]
for line in Path(sys.argv[2]).read_text(encoding="utf-8").splitlines():
    if line and not line.startswith("#"):
        language, text, said = line.split("\t")
        check(f"{language}: {text!r}", demo.words(text, language), said.split())

for final, said, wrong in CASES:
    check(f"{final!r} against {said!r}",
          demo.edit_distance(demo.words(said), demo.words(final)), wrong)

with tempfile.TemporaryDirectory() as folder:
    (Path(folder) / "transcription").write_text(
        "<s> he was not an ill disposed young man </s> (book-0880)\n"
        "<s> he might even have been made amiable himself </s> (book-0930)\n")
    check("a listed recording", demo.reference(f"{folder}/book-0930.wav"),
          "he might even have been made amiable himself")
    check("a recording not listed", demo.reference(f"{folder}/book-0931.wav"), None)
    check("a recording with no transcription beside it",
          demo.reference(f"{folder}/none/book-0880.wav"), None)
for command, language in [(["vn-speech"], "es-AR"), (["vn-speech", "en-US"], "en-US"),
                          (["vn-speech", "--final-on-stop"], "es-AR")]:
    check(f"the language of {command}", demo.language_of(command), language)
check("the tests' sentence", demo.reference("/data/goforward.raw"), "go forward ten meters")

print("\n".join(failures) or "every comparison and reference as expected")
sys.exit(1 if failures else 0)
