"""The folders and databases of a waypost-check run: the checks that refuse a result or report
folder another account could change, the run lock, and the result database's earlier copies,
kept and rotated beside it.
"""
import contextlib
import errno
import os
import sys

from check_endings import Stop, failure_text

DATABASE = "collect_information.db"


RUN_LOCK = ".waypost-check.lock"


REPORT_LOCK = ".report.lock"  # the report writer's lock file in the report folder


# The tables that every first phase which finished leaves (those of --target-source and
# --old-lib-dir aside).
FIRST_PHASE_TABLES = ("CONFIGINFO", "DEBINFO", "DESKTOPINFO", "ELFINFO", "EXEINFO", "SOINFO",
                      "SYMINFO", "DLOPENINFO", "SKIPPEDVIRTUALAPPINFO", "SERVICEINFO", "SHELLINFO",
                      "CONFINFO", "XRW_B", "DBUSLISTINFO", "SYSTEMDSTRONGDEPENDINFO",
                      "HPERMISSIONINFO", "PYTHONIMPORTINFO", "JARINFO", "QTINFO", "SYSINFO",
                      "DBUSINFO")


def check_report_folder(path, written="nothing was written"):
    """The report folder, when it exists, must be this account's own (check_folder); and nothing on
    the way to it may be another account's to change: a link of another account's, or a folder
    above that another account owns or can write (a sticky one such as /tmp excepted), would let
    it lead the report elsewhere."""
    from Waypost.host_tools import path_refusal

    check_folder(path, "report folder", written)
    try:
        refusal = path_refusal(path)
    except OSError as e:
        raise Stop(f"cannot open the report folder {path}: {failure_text(e)}; {written}") from None
    if refusal:
        raise Stop(f"{refusal}; {written}")


def checked_home():
    """The HOME the result folder goes under, as the modules take it (the account's home from the
    password database when HOME is not set). A root run may be handed another account's HOME
    (sudo -E, su -m): whatever that account can change there could redirect or replace what the
    check writes, so such a HOME, a link, one others can write, and an empty, relative or missing
    one are refused before anything is written."""
    import pwd
    import stat

    home = os.environ.get("HOME")
    what = f"HOME {home}"
    if home is None:
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            home = ""
        what = f"HOME is not set, and this account's home folder {home}"
    if not home:
        raise Stop("refused: HOME is empty; set it to your home folder; nothing was written")
    if not os.path.isabs(home):
        raise Stop(f"refused: HOME ({home}) is not an absolute path; nothing was written")
    # Without its trailing slashes, so that lstat looks at the name itself, not at what it leads to.
    name = home.rstrip("/") or "/"
    try:
        st = os.lstat(name)
    except OSError as e:
        raise Stop(f"refused: {what}: {e.strerror}; nothing was written") from None
    if stat.S_ISLNK(st.st_mode):
        raise Stop(f"refused: {what} is a link; nothing was written")
    if not stat.S_ISDIR(st.st_mode):
        raise Stop(f"refused: {what} is not a folder; nothing was written")
    euid = os.geteuid()
    if st.st_uid not in (euid, 0):
        raise Stop(f"refused: {what} belongs to another account (uid {st.st_uid}); run the check"
                   " with your own HOME; nothing was written")
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise Stop(f"refused: {what} can be written by others (mode"
                   f" {stat.S_IMODE(st.st_mode):04o}); nothing was written")
    return name


def make_private_folder(path, what, home):
    """Creates `path` 0700 whatever the umask and checks it, new or not. True when this run
    created it."""
    return make_checked_folder(path, 0o700, what,
                               f"cannot create the {what} {path} (under HOME {home})")


def make_checked_folder(path, mode, what, cannot, written="nothing was written"):
    """Creates the folder `path` with exactly `mode` (set through a descriptor of the new folder),
    or takes the one there, and checks it through a descriptor opened without following a link:
    this account's own, writable by no one else. True when this run created it."""
    created = False
    try:
        os.mkdir(path, mode)
        created = True
    except FileExistsError:
        pass
    except OSError as e:
        raise Stop(f"{cannot}: {e.strerror}; {written}") from None
    fd = open_folder(path, what, written)
    try:
        if created:
            os.fchmod(fd, mode)
        check_folder_stat(os.fstat(fd), path, what, written)
    finally:
        os.close(fd)
    return created


def open_folder(path, what, written="nothing was written"):
    """A descriptor of the folder `path`, never of what a link there leads to."""
    try:
        return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise Stop(f"refused: the {what} {path} is a link or not a folder; {written}") from None
        raise Stop(f"cannot open the {what} {path}: {e.strerror}; {written}") from None


def check_folder(path, what, written="nothing was written"):
    """A result or report folder (or the .zarn folder above the result folder) that exists must be
    a folder of this account's own, not a link, and writable by no one else: another account could
    replace or delete what the check writes there, or lead it elsewhere. The folders are opened
    without following a link when the check writes into them."""
    import stat

    # Without trailing slashes, which would make lstat follow a link at the name.
    path = path.rstrip("/") or "/"
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(st.st_mode):
        raise Stop(f"refused: the {what} {path} is a link; {written}")
    check_folder_stat(st, path, what, written)


def check_folder_stat(st, path, what, written="nothing was written"):
    import stat

    if not stat.S_ISDIR(st.st_mode):
        raise Stop(f"refused: the {what} {path} is not a folder; {written}")
    if st.st_uid != os.geteuid():
        raise Stop(f"refused: the {what} {path} belongs to another account (uid {st.st_uid});"
                   f" {written}")
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        raise Stop(f"refused: the {what} {path} can be written by others (mode"
                   f" {stat.S_IMODE(st.st_mode):04o}); {written}")


def take_run_lock(result_path):
    """The result folder's run lock, on a file only this account can open: a second run on the
    same folder stops at once, naming the run that holds it."""
    import time
    from Waypost.host_tools import private_lock

    holder = (f"process {os.getpid()} ({' '.join(['waypost-check', *sys.argv[1:]])}),"
              f" started {time.strftime('%Y-%m-%d %H:%M:%S')}")
    path = os.path.join(result_path, RUN_LOCK)
    try:
        fd, held_by = private_lock(path, holder)
    except PermissionError as e:
        raise Stop(f"refused: the lock file {path} is not a file only this account can open ({e});"
                   " nothing was written") from None
    if fd is None:
        raise Stop(f"another check is running on {result_path}: {held_by.strip() or 'unknown'};"
                   " nothing was written")
    return fd


def remove_database_files(path):
    """A database and the journal files SQLite keeps beside it, where they exist."""
    for name in (path, path + "-journal", path + "-wal", path + "-shm"):
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


COPY_NUMBER_DIGITS = 9  # the longest copy number: a longer one is no copy of ours


def kept_databases(database_path):
    """The names of the earlier databases kept beside the result database, oldest first, each as
    (its number in the order they were kept, or None; path; the file's (device, inode)).

    A copy is named collect_information.db.<date-time>-<n>: the time its run finished (the time it
    was last written), local time, and its number, one more than the highest kept there. The
    number orders them: the times do not, as a clock stepped back (a wrong hardware clock
    corrected) or copies restored without their times put earlier copies ahead of later ones, and
    the stamp, local time, is put out of order by runs with another TZ or the hour repeated when
    summer time ends. Copies named before the number was kept, collect_information.db.<date-time>
    [.n], come first, ordered by when their runs finished: each is a link to its run's database,
    so its modification time is when that run last wrote it.

    One database can have two names here: a run stopped between keeping the earlier database and
    putting its own in place leaves the current database under a copy's name too (and earlier
    versions kept it once more on their next run). The (device, inode) tells which names are one
    database. Only ASCII digits make a date-time or a number, and a number has at most
    COPY_NUMBER_DIGITS of them: any other name (another program's file, a number planted so long
    that one more makes a name the system refuses) is no copy, is not counted and is left alone."""
    import re

    folder, name = os.path.split(database_path)
    digits = f"[0-9]{{1,{COPY_NUMBER_DIGITS}}}"
    pattern = re.compile(re.escape(name) + r"\.([0-9]{8}-[0-9]{6})"
                         + rf"(?:-({digits})|\.({digits}))?", re.ASCII)
    copies = []
    for entry in os.scandir(folder):
        match = pattern.fullmatch(entry.name)
        if match and entry.is_file(follow_symlinks=False):
            st = entry.stat(follow_symlinks=False)
            if match[2] is not None:
                number = int(match[2])
                key = (1, number, match[1])
            else:
                number = None
                key = (0, st.st_mtime_ns, match[1], int(match[3] or 0))
            copies.append((key, number, entry.path, (st.st_dev, st.st_ino)))
    copies.sort()
    return [(number, path, identity) for _, number, path, identity in copies]


class CannotKeep(Exception):
    """No copy of the earlier database can be made: it stays the result database."""


def put_in_place(unfinished, database_path):
    """Renames the finished database over the earlier one, which is kept beside it (named as
    kept_databases says) with its journal files, so that SQLite never plays them into the new one.
    Returns the earlier database's copy, or None when there was none.

    A database is never kept twice: one that is already kept under a copy's name (a run stopped
    between the link and the rename) has that name as its copy. When no copy can be made (every
    name tried is taken, or the system refuses the link), CannotKeep is raised before anything is
    renamed: the earlier database stays where it is, and so does the unfinished one."""
    import time

    kept = None
    if os.path.lexists(database_path):
        current = os.lstat(database_path)
        copies = kept_databases(database_path)
        names = [path for _, path, identity in copies
                 if identity == (current.st_dev, current.st_ino)]
        if names:
            kept = names[-1]
        else:
            stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(current.st_mtime))
            first = max((n for n, _, _ in copies if n is not None), default=0) + 1
            # A longer number would make a name that kept_databases takes for no copy.
            numbers = range(first, min(first + 1000, 10 ** COPY_NUMBER_DIGITS))
            for number in numbers:
                name = f"{database_path}.{stamp}-{number}"
                try:
                    os.link(database_path, name, follow_symlinks=False)
                except FileExistsError:
                    continue
                except OSError as e:
                    raise CannotKeep(f"its copy {name} cannot be made: {e.strerror}") from None
                kept = name
                break
            else:
                if not numbers:
                    raise CannotKeep(f"the copy numbers are used up (the highest is {first - 1})")
                raise CannotKeep(f"every name for its copy is taken ({database_path}.{stamp}"
                                 f"-{numbers[0]} to -{numbers[-1]})")
        for suffix in ("-journal", "-wal"):
            if os.path.lexists(database_path + suffix):
                os.replace(database_path + suffix, kept + suffix)
        if os.path.lexists(database_path + "-shm"):
            os.unlink(database_path + "-shm")
    os.replace(unfinished, database_path)
    return kept


KEPT_DATABASES = 3


def remove_old_databases(database_path):
    """Keeps the newest KEPT_DATABASES earlier databases beside the result database, each as new
    as the last name it was kept under (kept_databases; a database with two names counts once),
    and removes the others, each with all its names and their journal files. Returns the names
    removed, oldest first."""
    databases = {}
    for _, path, identity in kept_databases(database_path):
        databases[identity] = databases.pop(identity, []) + [path]
    removed = [path for names in list(databases.values())[:-KEPT_DATABASES] for path in names]
    for path in removed:
        remove_database_files(path)
    return removed


def missing_tables(database):
    """The tables of a finished first phase that the database lacks."""
    present = {row[0] for row in database.select_all(
        "SELECT name FROM sqlite_master WHERE type = 'table'")}
    return [table for table in FIRST_PHASE_TABLES if table not in present]


@contextlib.contextmanager
def checked_copy(result_path, name):
    """The result database for the repairs, which write system files from it as this account: a
    private copy of it, read through one descriptor opened without following links, taken only
    when the database, its journal files and the folder are this account's own and nobody else can
    write them. (A journal beside the database is played back by SQLite on opening, so a planted
    one would change what the repairs read.) The copy is removed afterwards."""
    import shutil
    import stat
    import tempfile

    def refuse(path):
        return Stop(f"no repairs: {path} is not this account's own or others can write it;"
                    " nothing was written")

    def own(st):
        return st.st_uid == os.geteuid() and not st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)

    folder = os.open(result_path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        if not own(os.fstat(folder)):
            raise refuse(result_path)
        work = tempfile.mkdtemp(prefix=".repair-", dir=result_path)
        try:
            for file in (name, name + "-journal", name + "-wal"):
                path = os.path.join(result_path, file)
                try:
                    fd = os.open(file, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                                 dir_fd=folder)
                except FileNotFoundError:
                    if file == name:
                        raise
                    continue
                except OSError as e:
                    if e.errno == errno.ELOOP:
                        raise refuse(path) from None
                    raise
                with os.fdopen(fd, "rb") as src:
                    st = os.fstat(src.fileno())
                    if not stat.S_ISREG(st.st_mode) or not own(st):
                        raise refuse(path)
                    out = os.open(os.path.join(work, file),
                                  os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                  0o600)
                    with os.fdopen(out, "wb") as dst:
                        shutil.copyfileobj(src, dst)
            yield os.path.join(work, name)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    finally:
        os.close(folder)
