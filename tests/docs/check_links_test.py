#!/usr/bin/python3
"""The link check on small fixtures: a broken link must be found, a good one must pass."""

import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_links.py")

TARGET = """# Page
## Log, signals and exit status
## The `spawner` thread
## Notes
## Notes
<a id="custom"></a>
```
## Not a heading
```
"""

# (README line, whether the check must pass)
CASES = [
    ("[x](docs/page.md)", True),
    ("[x](docs/page.md#log-signals-and-exit-status)", True),
    ("[x](docs/page.md#the-spawner-thread)", True),
    ("[x](docs/page.md#notes-1)", True),
    ("[x](docs/page.md#custom)", True),
    ("[x](#readme)", True),
    ("[x](https://example.org/missing.md#nowhere)", True),
    ("`[x](docs/missing.md)` in a code span", True),
    ("```\n[x](docs/missing.md)\n```", True),
    ("![chart](docs/page.md)", True),
    ("[ref]: docs/page.md", True),
    ("[x](docs/missing.md)", False),
    ("[x](docs/page.md#notes-2)", False),
    ("[x](docs/page.md#not-a-heading)", False),
    ("[x](docs/page.md#log,-signals-and-exit-status)", False),
    ("[x](#nowhere)", False),
    ("[x](../outside.md)", False),
    ("[ref]: docs/missing.md", False),
    ('<img src="docs/missing.svg">', False),
]


def main():
    failures = 0
    for line, should_pass in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp) / "repo"
            (root / "docs").mkdir(parents=True)
            (root / "docs" / "page.md").write_text(TARGET)
            (root / "README.md").write_text(f"# Readme\n\n{line}\n")
            run = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
            if (run.returncode == 0) != should_pass:
                failures += 1
                print(f"FAIL: {line!r}: expected {'pass' if should_pass else 'a broken link'}, "
                      f"got status {run.returncode}: {run.stderr.strip()}")
    print(f"check_links_test: {len(CASES) - failures} of {len(CASES)} cases right")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
