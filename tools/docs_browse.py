"""Open the built documentation in headless Chromium and check it as a reader would.

Loads the index page, follows its links to the guide's main pages and to the
reference, and runs a search, reading each page's DOM after its scripts have run.

    python tools/docs_browse.py [docs/_build/html]
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import urljoin, urlsplit

MAIN_GUIDE_PAGES = (
    "guide/first-steps.html",
    "guide/parameters.html",
    "guide/types.html",
    "guide/transactions.html",
    "guide/cursors.html",
    "guide/errors.html",
)
SEARCH_TERM = "copy_expert"


class _Page(HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.title = ""
        self.h1: list[str] = []
        self._in: str | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag == "a":
            href = dict(attrs).get("href")
            if href:
                self.links.append(href)
        if tag in ("title", "h1"):
            self._in = tag
            if tag == "h1":
                self.h1.append("")

    def handle_endtag(self, tag: str) -> None:
        if tag == self._in:
            self._in = None

    def handle_data(self, data: str) -> None:
        if self._in == "title":
            self.title += data
        elif self._in == "h1":
            self.h1[-1] += data


def chromium() -> str:
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    raise SystemExit("docs_browse: no Chromium found (Debian: apt-get install chromium)")


def load(url: str) -> _Page:
    """The page's DOM after its scripts ran, parsed."""
    argv = [
        chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--allow-file-access-from-files", "--virtual-time-budget=8000", "--dump-dom", url,
    ]  # fmt: skip
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    if proc.returncode != 0 or "<html" not in proc.stdout:
        raise AssertionError(f"{url}: Chromium failed: {proc.stderr.strip()[-500:]}")
    page = _Page()
    page.feed(proc.stdout)
    return page


def local(url: str) -> str:
    parts = urlsplit(url)
    return parts.scheme + "://" + parts.path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("site", nargs="?", default="docs/_build/html", type=Path)
    args = parser.parse_args(argv)
    root = args.site.resolve()
    base = root.as_uri() + "/"
    failures: list[str] = []
    passed = 0

    def check(what: str, ok: bool) -> None:
        nonlocal passed
        if ok:
            passed += 1
            print(f"ok      {what}")
        else:
            failures.append(what)
            print(f"FAILED  {what}")

    index = load(base + "index.html")
    check("index page has a title", "tessera2" in index.title)
    reachable = {local(urljoin(base + "index.html", href)) for href in index.links}

    for rel in (*MAIN_GUIDE_PAGES, "reference/index.html", "reference/extensions.html"):
        url = base + rel
        check(f"index links to {rel}", url in reachable)
        page = load(url)
        check(f"{rel} shows its heading", bool(page.h1 and page.h1[0].strip()))
        back = {local(urljoin(url, href)) for href in page.links}
        check(f"{rel} links back to the index", base + "index.html" in back)

    results = load(base + f"search.html?q={SEARCH_TERM}")
    hits = [h for h in results.links if "reference/" in h and SEARCH_TERM in h]
    check(f"searching {SEARCH_TERM!r} finds its reference entry", bool(hits))

    print(f"browse: {passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
