"""Helpers of the report suites: the page read back the way a browser's parser reads it."""
import html.parser
import json

COUNT = "二进制检查数量"
HEADER = ("应用名称", "兼容风险", "风险详情", "声明符号数量", "系统二进制链接数量")


class PageReader(html.parser.HTMLParser):
    """Collects every start tag, and per table row: the first cell's text, the options (value,
    text) and the details cell's attributes. Entities are resolved as a browser resolves them."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.rows = []
        self._in_name = False
        self._in_option = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        self.tags.append(tag)
        if tag == "tr":
            self.rows.append({"app": "", "options": [], "cells": 0})
        elif tag == "td" and self.rows:
            row = self.rows[-1]
            row["cells"] += 1
            self._in_name = row["cells"] == 1
            if attrs.get("class") == "details":
                row["details"] = attrs
        elif tag == "select":
            self.rows[-1]["select"] = attrs
        elif tag == "option":
            self.rows[-1]["options"].append([attrs.get("value"), ""])
            self._in_option = True

    def handle_endtag(self, tag):
        if tag == "td":
            self._in_name = False
        elif tag == "option":
            self._in_option = False

    def handle_data(self, data):
        if self._in_name:
            self.rows[-1]["app"] += data
        elif self._in_option:
            self.rows[-1]["options"][-1][1] += data


def read_page(text):
    """(rows without the heading row, all start tags) of a page or rows text."""
    reader = PageReader()
    reader.feed(text)
    reader.close()
    rows = [r for r in reader.rows if "select" in r]
    return rows, reader.tags


def page_grouping(text):
    """The page as [(application, {risk type: details})], from its markup alone."""
    rows, _ = read_page(text)
    out = []
    for row in rows:
        details = json.loads(row["details"]["data-details"])
        assert [v for v, _ in row["options"]] == [t for _, t in row["options"]] == list(details)
        out.append((row["app"], details))
    return out
