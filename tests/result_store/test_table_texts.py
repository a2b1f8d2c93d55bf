"""The CREATE TABLE texts of the collectors, exactly as they are given: a line break first, the
indent of each line, the blanks inside the lines, and nothing after the closing bracket."""
import importlib

import pytest


def lines(indent, *body):
    return "\n" + "\n".join(" " * indent + line for line in body)


ELF = [
    ("table", lines(4, "CREATE TABLE ELFINFO(", "debname   TEXT    NOT NULL,",
                    "file   TEXT    NOT NULL,", "require  TEXT    NOT NULL,",
                    "provide TEXT    NOT NULL,", "ldd  TEXT    NOT NULL,", "ldd_sys  TEXT   NOT NULL,",
                    "ldd_sys_provide  TEXT  NOT NULL,", "ldd_sys_full_provide TEXT NOT NULL,",
                    "self_include TEXT    NOT NULL,", "type TEXT NOT NULL,", "notfound TEXT);")),
    ("table_exe", lines(4, "CREATE TABLE EXEINFO(", "debname   TEXT    NOT NULL,",
                        "file   TEXT    NOT NULL,", "ldd     TEXT    NOT NULL,",
                        "provide  TEXT    NOT NULL);")),
    ("table_so", lines(4, "CREATE TABLE SOINFO(", "debname   TEXT    NOT NULL,",
                       "file   TEXT    NOT NULL,", "ldd     TEXT    NOT NULL,",
                       "provide  TEXT    NOT NULL);")),
    ("table_sym", lines(4, "CREATE TABLE SYMINFO(", "path   TEXT    NOT NULL,",
                        "elf   TEXT    NOT NULL,", "provide  TEXT    NOT NULL);")),
    ("table_dlopen", lines(4, "CREATE TABLE DLOPENINFO(", "debname   TEXT    NOT NULL,",
                           "elf   TEXT    NOT NULL,", "dlopen  TEXT    NOT NULL);")),
    ("table_skip", lines(4, "CREATE TABLE SKIPPEDVIRTUALAPPINFO(", "debname   TEXT    NOT NULL,",
                         "app_type  TEXT    NOT NULL);")),
]
NEW_OS = [
    ("table", lines(4, "CREATE TABLE NEWOSINFO(", "debname   TEXT    NOT NULL,",
                    "file   TEXT    NOT NULL,", "ldd     TEXT    NOT NULL,",
                    "soname TEXT    NOT NULL,", "provide  TEXT    NOT NULL);")),
    ("table_sym", lines(4, "CREATE TABLE NEWOSSYMINFO(", "path   TEXT    NOT NULL,",
                        "elf   TEXT    NOT NULL,", "soname TEXT    NOT NULL,",
                        "provide  TEXT    NOT NULL);")),
    ("table_require", lines(4, "CREATE TABLE NEWOSREQUIREINFO(", "debname   TEXT    NOT NULL,",
                            "file   TEXT    NOT NULL,", "require  TEXT    NOT NULL);")),
    ("table_depend", lines(4, "CREATE TABLE NEWOSDEPENDINFO(", "deb_name TEXT NOT NULL,",
                           "depend_name TEXT NOT NULL,", "version TEXT,", "relation TEXT);")),
]
TEXTS = [
    ("content_scan", "ElfInfo", attr, text) for attr, text in ELF] + [
    ("package_inventory", "NewOsDebDepend", attr, text) for attr, text in NEW_OS] + [
    ("package_inventory", "DebInfo", "table",
     lines(4, "CREATE TABLE DEBINFO(", "deb_name   TEXT    NOT NULL,", "name        TEXT    NOT NULL,",
           "version   TEXT    NOT NULL,", "arch  TEXT    NOT NULL,", "file_list TEXT     NOT NULL);")),
    ("package_inventory", "LibInDirInfo", "table_old",
     lines(4, "CREATE TABLE OLDLIBINFO(", "soname TEXT ,", "file   TEXT    NOT NULL,",
           "provide  TEXT    NOT NULL);")),
    ("package_inventory", "LibInDirInfo", "table_new",
     lines(4, "CREATE TABLE NEWLIBINFO(", "soname TEXT,", "file   TEXT    NOT NULL,",
           "provide  TEXT    NOT NULL);")),
    ("platform_scan", "SysInfo", "table",
     lines(4, "CREATE TABLE SYSINFO(", "field   TEXT    NOT NULL,", "value   TEXT    NOT NULL);")),
    ("platform_scan", "DbusInfo", "table",
     lines(4, "CREATE TABLE DBUSINFO(", "dbusname    TEXT    NOT NULL,",
           "filepath    TEXT    NOT NULL,", "information TEXT    NOT NULL);")),
    # Eight blanks before every line; the import table ends with ");", the attribute table with ")".
    ("content_scan", "PythonImportInfo", "table",
     lines(8, "CREATE TABLE PYTHONIMPORTINFO(", "debname TEXT NOT NULL,", "file TEXT NOT NULL,",
           "pyimport TEXT NOT NULL,", "ast TEXT NOT NULL);")),
    ("content_scan", "PythonImportInfo", "table_attr",
     lines(8, "CREATE TABLE PYTHONATTRINFO(", "file TEXT NOT NULL,", "attr TEXT NOT NULL)")),
    ("content_scan", "DbusListInfo", "table",
     lines(8, "CREATE TABLE DBUSLISTINFO(", "debname TEXT NOT NULL,", "file TEXT NOT NULL,",
           "dbus TEXT NOT NULL,", "flag TEXT NOT NULL);")),
]


@pytest.mark.parametrize("module, cls, attr, text", TEXTS,
                         ids=[f"{c}.{a}" for _, c, a, _ in TEXTS])
def test_create_table_text_is_the_given_one(module, cls, attr, text):
    owner = getattr(importlib.import_module(f"Waypost.{module}"), cls)
    assert getattr(owner, attr) == text
