"""How a run of waypost-check ends: its exit statuses, the signals that end it, its console, and
the last steps that every ending takes.

Every ending is one path: whatever ends the run (a signal, a console whose reader went away, an
error), its status is decided once, by what ended it, and the last steps (the ending's line, the
last sweep of what the commands left) change neither the status nor add a traceback. A console
that stalls holds the run as it holds any writer, never its ending: only the console's own writer
threads ever wait in a write to it, and nothing waits for them once the run ends.
"""
import collections
import contextlib
import os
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
    one thing a later signal still does is end a wait of the ending's line for a console that does
    not take it (last_steps): the run hurries (hurry) and the line is dropped.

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
        # The moment from which no console is waited for beyond HURRY (ConsoleWriter): a signal
        # has decided, or come while the ending's line waited, or the run has settled.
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

# How long a console write is waited for once the run hurries (Signals.hurried): a console that
# takes anything at all takes a line within moments; one that has not taken it by then is stalled.
HURRY = 0.5
# How often a writer waiting for the console looks whether the run hurries (a signal's handler runs
# on the main thread only, between two steps of its own: it cannot wake the other writers itself).
WAKE = 0.05


class ConsoleFailed(OSError):
    """A console write that failed other than by the console's reader going away: a full disk, a
    descriptor open only for reading. `stream` names the standard stream."""

    def __init__(self, stream, error):
        super().__init__(error.errno, error.strerror)
        self.stream = stream


class Line:
    """One write handed to a console's writer thread, and what became of it."""

    __slots__ = ("data", "done", "error")

    def __init__(self, data):
        self.data = data
        self.done = False
        self.error = None


class ConsoleWriter:
    """The one thread that writes to a console descriptor. A write to a console that stalls (a
    pager left unscrolled, a pipe nobody reads) waits in the kernel, where no signal ends it and
    whatever waits for it waits too: a pool of workers that logs from its threads, joined as the run
    ends, would hold the ending for as long as the console stalls. So only this thread ever waits
    in a write to the console; whoever writes hands it the bytes and waits for them to be written,
    as for any write (the console holds the run as it holds any writer, and the lines keep their
    order with what the commands started write there), until the run hurries: then a write is made
    at once, what the console does not take at once is dropped, and a line not written within HURRY
    (the writer still waits in a write it began before) gives the stream up (give_up). The thread is
    a daemon that nothing waits for."""

    def __init__(self, fd):
        self.fd = fd
        self.ready = threading.Condition(threading.Lock())
        self.lines = collections.deque()  # handed over, not yet written (guarded by ready)
        self.given_up = False
        self.thread = None

    def put(self, data):
        """Hands `data` to the writer and waits until it is written; raises the OSError its write
        raised. Returns at once once the stream is given up."""
        if self.given_up:
            return
        line = Line(data)
        with self.ready:
            if self.thread is None:
                self.thread = threading.Thread(target=self.run, name=f"console {self.fd}",
                                               daemon=True)
                self.thread.start()
            self.lines.append(line)
            self.ready.notify_all()
            handed = time.monotonic()
            while not line.done and not self.given_up:
                wait = WAKE
                if SIGNALS.hurried is not None:
                    left = max(handed, SIGNALS.hurried) + HURRY - time.monotonic()
                    if left <= 0:
                        self.give_up()
                        return
                    wait = min(wait, left)
                # On the main thread a signal's handler runs here, and its interrupt is raised.
                self.ready.wait(wait)
        if line.error is not None:
            raise line.error

    def run(self):
        # The signals that end the run are the main thread's to take (its waits end on them).
        signal.pthread_sigmask(signal.SIG_BLOCK, set(HANDLED_SIGNALS))
        while True:
            with self.ready:
                while not self.lines:
                    self.ready.wait()
                line = self.lines[0]
            try:
                self.write(line.data)
            except BlockingIOError:
                self.give_up()  # the run hurries, and the console does not take it at once
            except OSError as e:
                line.error = e
            with self.ready:
                self.lines.popleft()
                line.done = True
                self.ready.notify_all()

    def write(self, data):
        view = memoryview(data)
        while view:
            if SIGNALS.hurried is None:
                written = os.write(self.fd, view)
            else:
                with at_once(self.fd):
                    written = os.write(self.fd, view)
            view = view[written:]

    def give_up(self):
        """The console does not take what it is given: its descriptor is put onto /dev/null, where
        neither a later write nor the interpreter's flush at exit fails or waits, and what is still
        handed over is dropped."""
        self.given_up = True
        try:
            point_at_null(self.fd)
        except OSError:
            pass  # no descriptor left: nothing is written there any more


class Console:
    """Standard output or standard error as the run writes them, line by line (as a terminal shows
    them, also into a pipe or a file), each line written by the stream's writer thread
    (ConsoleWriter). A write that finds the console's reader gone (BrokenPipeError, as the
    interpreter ignores SIGPIPE) ends the run as a signal does, with the status a pipe's writer
    gets, where an OSError would be taken for the failure of whatever step was printing; another
    failed write raises ConsoleFailed, which names the stream. The rest (encoding, descriptor,
    isatty) is the interpreter's stream's own."""

    def __init__(self, stream, name):
        self.stream = stream
        self.name = name
        self.writer = ConsoleWriter(stream.fileno())
        self.partial = []  # the text of a line not yet ended (guarded by lock)
        self.lock = threading.Lock()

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

    def send(self, text):
        try:
            self.writer.put(text.encode(self.stream.encoding, self.stream.errors))
        except BrokenPipeError:
            raise SIGNALS.output_closed() from None
        except OSError as e:
            raise ConsoleFailed(self.name, e) from None

    def __getattr__(self, name):
        return getattr(self.stream, name)


# O_NONBLOCK belongs to the open file description, which both console descriptors may share
# (`2>&1`): one writer at a time sets it and puts it back.
NONBLOCKING = threading.Lock()


@contextlib.contextmanager
def at_once(fd):
    """The console descriptor `fd` non-blocking for the block: a write takes what the console takes
    now and fails (BlockingIOError) for the rest. O_NONBLOCK belongs to the open file description,
    which the console's other writers share (the shell, the other commands of a pipeline), so it is
    put back as it was when the block ends."""
    with NONBLOCKING:
        blocking = os.get_blocking(fd)
        os.set_blocking(fd, False)
        try:
            yield
        finally:
            os.set_blocking(fd, blocking)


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
    or adds a traceback, and none waits on the console with the signals blocked: on a signal's
    ending nothing waits for the console beyond a moment (what it does not take at once is dropped);
    the line of another ending waits for it as every line of the run does, until a signal comes
    (Signals.hurry). A stream that does not take what it is given is given up."""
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
    """Writes `text` to a console stream and flushes it; a stream that fails is given up."""
    try:
        console.write(text)
        console.flush()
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
