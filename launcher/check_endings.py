"""How a run of waypost-check ends: its exit statuses, the signals that end it, its console, and
the last steps that every ending takes.

Every ending is one path: whatever ends the run (a signal, a console whose reader went away, an
error), its status is decided once, by what ended it, and the last steps (the ending's line, the
last sweep of what the commands left) change neither the status nor add a traceback. A console
that stalls holds the run as it holds any writer, never its ending: only the console's own writer
threads ever wait in a write to it, and nothing waits for them once the run ends.
"""
import contextlib
import itertools
import os
import select
import signal
import sys
import threading
import time

# Exit statuses, for the scripts that run the check across a fleet.
CLEAN = 0        # the check ran and found nothing
FINDINGS = 1     # the check ran and reported findings
USAGE = 2        # the command line was wrong (argparse's own status)
FAILED = 3       # the check failed or could not finish (a refusal included)
# A signal, or a console whose reader went away, ends the run with 128 + the signal's number, as a
# shell reports a process that the signal ended (a pipe's writer gets SIGPIPE).
HUNG_UP = 129
INTERRUPTED = 130
QUIT = 131
OUTPUT_CLOSED = 141
TERMINATED = 143


class Stop(Exception):
    """A run that cannot go on: its one line for the console; the exit status is FAILED."""


class Outcome:
    """What a failure or Ctrl-C leaves as it was, for the run's last line; kept up to date as the
    run goes on. `created`: the folders and files this run made before it could be refused, in the
    order it made them, so that a refused run leaves nothing behind."""

    def __init__(self):
        self.kept = "nothing was written"
        self.created = []
        # What of the report an interrupt left unwritten while the report folder's lock was held.
        self.report_unwritten = "nothing was written there"
        # Once the finished database is being put in place: its name until then, and what `kept`
        # says once it is there.
        self.putting_in_place = None

    def said(self):
        """`kept`, as the run's last line says it. The rename that puts the finished database in
        place and the run's note of it are two steps, and the run may end between them: whether
        the rename was made is read from the result folder (only this account can change it)."""
        if self.putting_in_place is not None:
            unfinished, in_place = self.putting_in_place
            if not os.path.lexists(unfinished):
                return in_place
        return self.kept

    def undo(self):
        """Removes what the run made, last first; a folder only when it is empty again."""
        for path in reversed(self.created):
            try:
                if os.path.isdir(path) and not os.path.islink(path):
                    os.rmdir(path)
                else:
                    os.unlink(path)
            except OSError:
                pass  # something else is there now: it is not ours to remove
        self.created.clear()


class Terminated(KeyboardInterrupt):
    """A SIGTERM, raised where a Ctrl-C is: every path that ends the run on an interrupt (the
    commands it runs ended with their process groups, the databases left as they were) ends it on
    this one too, and on the other endings below."""


class HungUp(KeyboardInterrupt):
    """A SIGHUP (the terminal or the session closed), raised where a Ctrl-C is."""


class Quit(KeyboardInterrupt):
    """A SIGQUIT (Ctrl-\\), raised where a Ctrl-C is."""


class OutputClosed(KeyboardInterrupt):
    """A console write that found the console's reader gone (a pipe's reader that ended, as
    `| head -1` leaves it), raised where the write was, as a Ctrl-C is."""


# How a run ends on each signal: its status, its word in the run's last line, and what is raised
# where the run stands. SIGPIPE stands for a console whose reader went away: the interpreter ignores
# that signal, so the write fails instead (Console).
ENDINGS = {
    signal.SIGHUP: (HUNG_UP, "hung up", HungUp),
    signal.SIGINT: (INTERRUPTED, "interrupted", KeyboardInterrupt),
    signal.SIGQUIT: (QUIT, "quit", Quit),
    signal.SIGPIPE: (OUTPUT_CLOSED, "output closed", OutputClosed),
    signal.SIGTERM: (TERMINATED, "terminated", Terminated),
}


HANDLED_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


class Signals:
    """Ctrl-C (SIGINT), SIGTERM, SIGHUP and SIGQUIT: the first one decides how the run ends and is
    raised where the run stands (ENDINGS); every later one is ignored, and so is one that comes
    once the run has settled how it ends, so that the ending is never cut short and says one line.
    A console write that finds the console's reader gone decides as a signal does (Console). The
    one thing a later signal still does is make the run hurry (hurry): the ending's line of a run
    that ended otherwise then waits no longer for a console that takes nothing (ConsoleWriter).

    The handlers are the interpreter's own (never SIG_IGN, which every command started while the
    run ends would inherit): a command starts with the default dispositions. A signal the run was
    started with ignored stays ignored (nohup's SIGHUP, the SIGINT and SIGQUIT of a background job
    that a script started), as the interpreter leaves an ignored SIGINT. The interpreter runs the
    handlers of the signals that are pending in the order of their numbers, not in the order they
    came, so the order is read from its wakeup pipe, where the signal handler itself writes each
    signal's number as it comes."""

    def __init__(self):
        self.first = None      # the signal that decided, once one has (SIGPIPE: Console)
        self.settled = False   # the run has settled how it ends
        self.arrivals = None   # the read end of the wakeup pipe
        # The moment from which a console that takes nothing is waited for no longer
        # (ConsoleWriter): a signal has decided, or come while the ending's line waited, or the run
        # has settled.
        self.hurried = None

    def install(self):
        read, write = os.pipe()  # close-on-exec, as Python makes every descriptor
        os.set_blocking(read, False)
        os.set_blocking(write, False)
        self.arrivals = read
        signal.set_wakeup_fd(write, warn_on_full_buffer=False)
        for signum in HANDLED_SIGNALS:
            if signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, self.handle)

    def handle(self, signum, frame):
        self.hurry()
        if self.first is not None or self.settled:
            return
        self.first = signum  # from here on a handler that runs, here or later, returns at once
        self.first = self.came_first() or signum
        raise ENDINGS[self.first][2]

    def hurry(self):
        if self.hurried is None:
            self.hurried = time.monotonic()

    def output_closed(self):
        """The interrupt of a console write that found the console's reader gone. It decides how
        the run ends, unless a signal came before it or the run has settled how it ends."""
        if self.first is None and not self.settled:
            self.first = signal.SIGPIPE
            self.hurry()
            self.first = self.came_first() or signal.SIGPIPE
        return OutputClosed()

    def came_first(self):
        """The first of the handled signals that the wakeup pipe holds, or None."""
        try:
            came = os.read(self.arrivals, 4096)
        except (OSError, TypeError):
            return None
        return next((n for n in came if n in HANDLED_SIGNALS), None)

    def settle(self):
        """The run has settled how it ends and said so: from now on no signal ends it otherwise.
        The interpreter gives the signals their default dispositions back as it shuts down, so they
        are also blocked for the little that is left (the main thread starts no command from here,
        and nothing from here waits for the console)."""
        self.settled = True
        self.hurry()
        signal.pthread_sigmask(signal.SIG_BLOCK, set(HANDLED_SIGNALS))


SIGNALS = Signals()

# The one rule of a console stream (ConsoleWriter):
# - A line of the run's main thread waits until it is written, as a write does: the step that
#   printed it sees its failure, and a signal ends the wait. A line of another thread (a pool's
#   worker logging) is queued and the thread goes on, unless BACKLOG bytes are queued already:
#   then it waits as the main thread does (the console holds the run as it holds any writer).
# - The writer writes what it is handed, in order, for as long as the console takes it: a
#   descriptor that does not take it now (EAGAIN: the parent left its open file description
#   non-blocking) is waited on until it is writable, never taken for a console that stalls. A line
#   that cannot be written fails its stream (Console.error): the line itself when it is waited
#   for, every later line of the stream, and the wait for the run's last lines raise it.
# - The ending's line is the last line of its place: it goes after whatever is queued there, and
#   once it is handed over the writer takes nothing more (a later line of either stream is dropped).
# - Once the run hurries (Signals.hurried), a console that has taken nothing for STALLED seconds
#   is given up: whatever waits for it returns, and what it still holds, the ending's line
#   included, is dropped. ENDS_WITHIN seconds after the run began to hurry, what is still queued
#   before the ending's line is dropped (a line cut there gets its line feed, so that the ending's
#   line stands on its own) and the ending's line is written, as every write is once the run
#   hurries; a console still waited for then that holds no ending's line is given up.
BACKLOG = 65536
STALLED = 0.5
ENDS_WITHIN = 3.0
# How often a writer waiting for the console looks whether the run hurries (a signal's handler runs
# on the main thread only, between two steps of its own: it cannot wake the other writers itself).
WAKE = 0.05
# How long the writer gathers the lines of other threads after a write before it writes again: one
# wake of the writer for each line would cost a pool's busy workers more than their lines do.
GATHER = 0.005
# A console write gives the console at most this much at once: a blocking write returns only once
# the console has taken all it was given, so that is how often the writer sees it take something.
PIECE = select.PIPE_BUF


class ConsoleFailed(OSError):
    """A console write that failed other than by the console's reader going away: a full disk, a
    descriptor open only for reading. `stream` names the standard stream."""

    def __init__(self, stream, error):
        super().__init__(error.errno, error.strerror)
        self.stream = stream


class Line:
    """Bytes of a console stream handed to its writer, and whether the writer is done with them
    (written, or dropped at the deadline: ConsoleWriter.late)."""

    __slots__ = ("console", "data", "done")

    def __init__(self, console, data):
        self.console = console
        self.data = data
        self.done = False


class ConsoleWriter:
    """The one thread that writes to a console (the rule above). A write to a console that stalls
    (a pager left unscrolled, a pipe nobody reads) waits in the kernel, where no signal ends it and
    whatever waits for it waits too: a pool of workers that logs from its threads, joined as the
    run ends, would hold the ending for as long as the console stalls. So only this thread ever
    waits in a write to the console, and nothing waits for it once the run ends (a daemon). Standard
    output and error that go to one place (`2>&1`, one terminal) share one writer, so that their
    lines keep the order in which they were handed over."""

    WRITERS = {}  # the writer of each place a console goes to: (st_dev, st_ino)

    @classmethod
    def of(cls, fd):
        st = os.fstat(fd)
        return cls.WRITERS.setdefault((st.st_dev, st.st_ino), cls())

    def __init__(self):
        lock = threading.Lock()
        self.handed = threading.Condition(lock)   # the writer waits here for lines
        self.written = threading.Condition(lock)  # whoever waits for the writer waits here
        self.lines = []  # handed over, not yet taken by the writer
        self.queued = 0  # the bytes handed over and not yet written
        self.fds = set()  # the descriptors written to
        self.last = None  # the ending's line, once handed over: nothing more is taken
        self.given_up = False
        self.thread = None
        self.sleeping = False  # the writer waits for the next line handed over
        self.awaited = False  # a line handed over is waited for
        self.took = 0.0  # when the console last took a piece (time.monotonic)

    def put(self, line, last=False):
        """Hands `line` over (the ending's line, after which nothing is taken, when `last`) and
        waits as the rule says. Returns at once once the console is given up or closed."""
        handed = time.monotonic()
        wait = threading.get_ident() == threading.main_thread().ident
        with self.handed:
            if self.given_up or self.last is not None:
                return
            if self.thread is None:
                self.thread = threading.Thread(target=self.run, name="console", daemon=True)
                self.thread.start()
            self.fds.add(line.console.fd)
            self.lines.append(line)
            if last:
                self.last = line
            self.queued += len(line.data)
            if wait or self.queued > BACKLOG:
                self.awaited = True
            if self.sleeping or self.awaited:
                self.handed.notify()
            # On the main thread a signal's handler runs in this wait, and its interrupt is raised.
            while (not line.done) if wait else (self.queued > BACKLOG):
                if self.given_up:
                    return
                if self.stalled(handed):
                    self.give_up()
                    return
                self.written.wait(WAKE)

    def drain(self):
        """Waits until whatever was handed over is written, as the rule says."""
        handed = time.monotonic()
        with self.written:
            while self.queued and not self.given_up:
                if self.stalled(handed):
                    self.give_up()
                    return
                self.written.wait(WAKE)

    def stalled(self, handed):
        """Whether a wait that began at `handed` has lasted long enough (the rule above): once the
        ending's line is handed over, the deadline drops what is queued before it (late) instead."""
        hurried = SIGNALS.hurried
        if hurried is None:
            return False
        now = time.monotonic()
        return (now - max(hurried, handed, self.took) >= STALLED
                or (now - hurried >= ENDS_WITHIN and self.last is None))

    def late(self):
        """Whether the ending's line is handed over and the run has hurried for ENDS_WITHIN
        seconds: what is queued before the ending's line is dropped (the rule above)."""
        hurried = SIGNALS.hurried
        return (self.last is not None and hurried is not None
                and time.monotonic() - hurried >= ENDS_WITHIN)

    def run(self):
        # The signals that end the run are the main thread's to take (its waits end on them).
        signal.pthread_sigmask(signal.SIG_BLOCK, set(HANDLED_SIGNALS))
        with self.handed:
            while True:
                self.sleeping = True
                while not self.lines:
                    self.handed.wait()
                self.sleeping = self.awaited = False
                lines = list(self.lines)  # what was handed over meanwhile goes out together
                self.lines.clear()
                self.handed.release()
                try:
                    self.write(lines)
                finally:
                    self.handed.acquire()
                self.queued -= sum(len(line.data) for line in lines)
                for line in lines:
                    line.done = True
                self.written.notify_all()
                if not self.awaited:
                    self.handed.wait(GATHER)  # a line that is waited for ends this at once

    def write(self, lines):
        """Writes `lines`, those of one stream after another together and the ending's line on its
        own; once the run is late, the lines before the ending's line are dropped. A stream that
        fails keeps its error."""
        for (console, last), same in itertools.groupby(
                lines, lambda line: (line.console, line is self.last)):
            if not last and self.late():
                continue
            try:
                self.write_all(console.fd, b"".join(line.data for line in same), droppable=not last)
            except OSError as e:
                if console.error is None:
                    console.error = e

    def write_all(self, fd, data, droppable=False):
        """Writes `data` to `fd` piece by piece; when `droppable`, what is left of it once the run
        is late is dropped, and a line cut there gets its line feed."""
        view = memoryview(data)
        while view:
            if droppable and self.late():
                cut = len(data) - len(view)
                view = memoryview(b"\n" if cut and data[cut - 1:cut] != b"\n" else b"")
                droppable = False
                continue
            try:
                written = os.write(fd, view[:PIECE])
            except BlockingIOError:
                writable = select.poll()
                writable.register(fd, select.POLLOUT)
                writable.poll()
                continue
            self.took = time.monotonic()
            view = view[written:]

    def give_up(self):
        """The console does not take what it is given: its descriptors are put onto /dev/null,
        where neither a later write nor the interpreter's flush at exit fails or waits, and what is
        still handed over is dropped (the writer may still wait in a write it began)."""
        self.given_up = True
        for fd in list(self.fds):
            try:
                point_at_null(fd)
            except OSError:
                pass  # no descriptor left: nothing is written there any more


class Console:
    """Standard output or standard error as the run writes them, line by line (as a terminal shows
    them, also into a pipe or a file), each line written by the writer thread of the place the
    stream goes to (ConsoleWriter). A stream whose write found the console's reader gone
    (BrokenPipeError, as the interpreter ignores SIGPIPE) ends the run at its next line as a signal
    does, with the status a pipe's writer gets, where an OSError would be taken for the failure of
    whatever step was printing; a stream whose write failed otherwise raises ConsoleFailed, which
    names the stream (`error`: the write's own error). `written` waits until all the stream was
    handed is written. The rest (encoding, descriptor, isatty) is the interpreter's stream's
    own."""

    def __init__(self, stream, name):
        self.stream = stream
        self.name = name
        self.fd = stream.fileno()
        self.writer = ConsoleWriter.of(self.fd)
        self.partial = []  # the text of a line not yet ended (guarded by lock)
        self.lock = threading.Lock()
        self.error = None  # the first failed write's OSError

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        with self.lock:
            self.partial.append(text)
            if "\n" not in text:
                return len(text)
            data = "".join(self.partial)
            self.partial.clear()
        self.send(data)
        return len(text)

    def writelines(self, lines):
        for line in lines:
            self.write(line)

    def flush(self):
        with self.lock:
            data = "".join(self.partial)
            self.partial.clear()
        if data:
            self.send(data)

    def send(self, text, last=False):
        """Hands `text` to the writer (as the last text of its place when `last`, as the ending's
        line is), then raises the stream's failure, if it has failed."""
        self.writer.put(Line(self, text.encode(self.stream.encoding, self.stream.errors)), last)
        self.raise_error()

    def written(self):
        """Waits until all the stream was handed is written, then raises its failure."""
        self.flush()
        self.writer.drain()
        self.raise_error()

    def raise_error(self):
        if isinstance(self.error, BrokenPipeError):
            raise SIGNALS.output_closed()
        if self.error is not None:
            raise ConsoleFailed(self.name, self.error)

    def __getattr__(self, name):
        return getattr(self.stream, name)


def consoles_written():
    """Waits until every line of the run is written to its console, and raises the failure of a
    console stream that failed (ConsoleFailed, or OutputClosed): a run with a line that could not be
    written (a log record's, whose failure the logging module drops) has failed all the same."""
    for console in (sys.stdout, sys.stderr):
        if isinstance(console, Console):
            console.written()


def point_at_null(fd):
    """Puts /dev/null in the place of the descriptor `fd`."""
    null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)


def open_missing_streams():
    """A standard stream the run was started without (its descriptor closed, as with `2>&-`; a
    service manager or a cron wrapper may start it so) is as /dev/null. Its descriptor is opened
    onto /dev/null before the run opens anything, so that no file opened later (the signals' pipe,
    the log, the database) takes the number of a standard stream, where the console's lines and the
    commands' would go; and the interpreter, which leaves sys.stdin, sys.stdout or sys.stderr None
    then, gets a stream there."""
    while True:
        fd = os.open(os.devnull, os.O_RDWR)
        if fd > 2:
            os.close(fd)
            break
        os.set_inheritable(fd, True)  # a standard stream, as the commands started get it
    for name, fd, mode in (("stdin", 0, "r"), ("stdout", 1, "w"), ("stderr", 2, "w")):
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, mode, encoding="utf-8", errors="backslashreplace",
                                    closefd=False))


def ending(outcome, e):
    """The status of a run that raised e, and what its ending says on standard error: one line
    (after the traceback of a fault of ours)."""
    import sqlite3

    if isinstance(e, Stop):
        outcome.undo()
        return FAILED, f"waypost-check: {e}\n"
    if interrupted(e):
        return interrupted_ending(outcome, e)
    if isinstance(e, ImportError):
        # A module that is missing or does not load: the build (or the installation of what it
        # needs) is incomplete, no fault of the code.
        return FAILED, (f"waypost-check: {e} (an incomplete build or installation);"
                        f" {outcome.said()}\n")
    if isinstance(e, (OSError, sqlite3.Error)):
        return FAILED, f"waypost-check: {failure_text(e)}; {outcome.said()}\n"
    if not isinstance(e, Exception):
        raise e  # GeneratorExit and the like end the process as they would have
    # A fault of ours: the traceback says where, and the status stays that of a failed check.
    import traceback

    return FAILED, ("".join(traceback.format_exception(e))
                    + f"waypost-check: the check failed; {outcome.said()}\n")


def interrupted(e, kind=KeyboardInterrupt):
    """Whether e is a Ctrl-C (or another ending of ENDINGS) or was raised because of one. A
    KeyboardInterrupt that lands while an extension module initialises comes back as its
    ImportError("initialization failed"), one that lands in a call the native code makes back into
    Python may come back wrapped in the caller's error: the run was interrupted all the same."""
    seen = set()
    while e is not None and id(e) not in seen:
        if isinstance(e, kind):
            return True
        seen.add(id(e))
        e = e.__cause__ or e.__context__
    return False


def interrupted_ending(outcome, e):
    """The status of an interrupted run and its one line: those of what came first (or, for an
    interrupt that nothing of ENDINGS raised, those of the interrupt itself)."""
    first = SIGNALS.first
    if first is None:
        first = next((signum for signum, (_, _, kind) in ENDINGS.items()
                      if kind is not KeyboardInterrupt and interrupted(e, kind)), signal.SIGINT)
    status, word, _ = ENDINGS[first]
    said = outcome.said()
    folder = held_report_folder(e)
    if folder is not None:
        said += f"; the report folder {folder} is held by another run; {outcome.report_unwritten}"
    return status, f"waypost-check: {word}; {said}\n"


def last_steps(said):
    """The run's last steps, once its status is decided: what its ending says, on standard error,
    then the last sweep, then what the console streams still hold. None of them changes the status
    or adds a traceback. The ending's line goes after whatever other threads have queued there and
    is the last line written there; on a signal's ending it waits for the console only while the
    console takes something (ConsoleWriter), the line of another ending waits for it as every line
    of the run does, until a signal comes (Signals.hurry). From settle on the run hurries: with the
    signals blocked, nothing waits for a console that takes nothing. A stream that does not take
    what it is given is given up."""
    consoles = [sys.stdout, sys.stderr]
    if said:
        final_write(consoles[1], said)
    SIGNALS.settle()
    end_leftover_processes()
    for console in consoles:
        final_write(console, "")
    # The interpreter's own streams, which hold nothing, for its flush at exit.
    sys.stdout, sys.stderr = [c.stream if isinstance(c, Console) else c for c in consoles]


def final_write(console, text):
    """Writes `text` (when given) to a console stream as the last text of its place, after all it
    holds (or what of it is not dropped at the deadline: ConsoleWriter.late), and waits until all it
    holds is written; a stream that fails is given up."""
    try:
        if not isinstance(console, Console):
            console.write(text)
            console.flush()
            return
        if text:
            console.flush()
            console.send(text, last=True)
        console.written()
    except (OSError, ValueError, OutputClosed):
        give_up(console)


def give_up(stream):
    """A console stream that does not take what it is given (its reader gone or stalled, a full
    disk) is put onto /dev/null, and what it still holds goes there: neither a later write nor the
    interpreter's flush at exit fails there (status 120, "Exception ignored") or waits."""
    if isinstance(stream, Console):
        stream.writer.give_up()
        return
    with contextlib.suppress(OSError, ValueError):  # closed: there is nothing to flush there
        point_at_null(stream.fileno())
        stream.flush()


def held_report_folder(e):
    """The report folder when the interrupt e ended a wait for its lock, which another run held
    (the report writer gives such an interrupt a BlockingIOError naming the lock file as its
    context); else None."""
    import check_folders  # which imports this module
    seen = set()
    while e is not None and id(e) not in seen:
        if isinstance(e, BlockingIOError) and e.filename:
            folder, name = os.path.split(os.fsdecode(e.filename))
            if name == check_folders.REPORT_LOCK:
                return folder
        seen.add(id(e))
        e = e.__cause__ or e.__context__
    return None


def failure_text(e):
    """An OSError as "what: path" (a console's as the stream it failed on), other errors as their
    text."""
    if isinstance(e, ConsoleFailed):
        return f"cannot write to {e.stream}: {e.strerror}"
    if isinstance(e, OSError) and e.strerror:
        return f"{e.strerror}: {e.filename}" if e.filename else e.strerror
    return f"{type(e).__name__}: {e}"


def end_leftover_processes():
    """Nothing the run started outlives it: whatever a command run on a package's files or code
    left below the run (a daemon it started, as a rule already ended when its command ended) is
    ended and reaped, however the run ends."""
    if "Waypost" not in sys.modules:
        return  # no command was run
    try:
        from Waypost.host_tools import _end_leftover_processes
    except ImportError:
        # A partial build: the run stopped at its first import of the module, before any command.
        return

    # The signals that end a run are blocked by now (Signals.settle): nothing interrupts this.
    _end_leftover_processes()
