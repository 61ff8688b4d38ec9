#!/usr/bin/python3
"""Checks the pages of a status site: each parses as HTML5 without a single
parse error (html5lib, strict), declares UTF-8, holds no script, and every
resource it loads (images, styles, icons, frames) is a file inside the site's
folder or a data: URL. Prints one line per problem; nothing when all is well.

    report_html_check.py SITE PAGE.html [PAGE.html ...]
"""
import os
import xml.etree.ElementTree as ET
import sys
import urllib.parse

import html5lib

site = os.path.realpath(sys.argv[1])
problems = []
for page in sys.argv[2:]:
    raw = open(page, "rb").read()
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append("%s: not UTF-8: %s" % (page, e))
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
    try:
        doc = parser.parse(raw, transport_encoding="utf-8")
    except Exception as e:
        problems.append("%s: %s at %s" % (page, e, parser.errors[:1]))
        continue
    if not raw.startswith(b"<!DOCTYPE html>"):
        problems.append("%s: no <!DOCTYPE html> first" % page)
    if doc.find(".//head/meta[@charset='utf-8']") is None:
        problems.append("%s: no <meta charset=utf-8>" % page)
    if doc.find(".//title") is None or not (doc.find(".//title").text or "").strip():
        problems.append("%s: no title" % page)
    if doc.find(".//script") is not None:
        problems.append("%s: holds a script" % page)
    loads = [(e.tag, e.get("src")) for e in doc.iter() if e.get("src") is not None]
    loads += [("link", e.get("href")) for e in doc.iter("link")]
    loads += [("object", e.get("data")) for e in doc.iter("object")]
    here = os.path.dirname(os.path.realpath(page))
    for tag, url in loads:
        if url.startswith("data:"):
            continue
        parts = urllib.parse.urlsplit(url)
        target = os.path.realpath(os.path.join(here, urllib.parse.unquote(parts.path)))
        if parts.scheme or parts.netloc or not target.startswith(site + os.sep):
            problems.append("%s: <%s> loads %s from outside the site" % (page, tag, url))
        elif not os.path.isfile(target):
            problems.append("%s: <%s> loads %s, which is not there" % (page, tag, url))
        elif target.endswith(".svg"):
            # A picture drawn with its text as text: an SVG document with <text>.
            try:
                svg = ET.parse(target).getroot()
            except ET.ParseError as e:
                problems.append("%s: %s does not read as XML: %s" % (page, url, e))
                continue
            if svg.tag != "{http://www.w3.org/2000/svg}svg" or \
                    not any(t.tag == "{http://www.w3.org/2000/svg}text" for t in svg.iter()):
                problems.append("%s: %s is no SVG with text" % (page, url))
    for img in doc.iter("img"):
        if not (img.get("alt") or "").strip():
            problems.append("%s: <img src=%s> without alt text" % (page, img.get("src")))
    for a in doc.iter("a"):
        href = a.get("href") or ""
        if href.endswith(".html") and not urllib.parse.urlsplit(href).scheme:
            if not os.path.isfile(os.path.join(here, urllib.parse.unquote(href))):
                problems.append("%s: link to %s, which is not there" % (page, href))
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
