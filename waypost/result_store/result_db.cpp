/*
 * Runs SQL on one SQLite connection the way Python's sqlite3 module does, so the Python binding
 * can hand back the same rows and errors. Connection::run is the one path: it checks the text,
 * prepares it once, refuses a second statement, records the placeholders, opens a transaction
 * before a row-writing statement, then pulls parameter sets from a ParamSource, binding and
 * stepping each, and reads rows as the Fetch mode asks. query and execute only wrap run with a
 * FixedParams. Every step holds the connection's recursive mutex. SQLite failures leave as
 * SqlError carrying the extended code, which exception_class_name and error_code_name translate
 * for the binding.
 */
#include "waypost/result_store/result_db.hpp"

#include "waypost/core/errors.hpp"
#include "waypost/core/text.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace waypost::result_db {

namespace {

struct StmtDeleter {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// SQLite's error on `db` as our error type, with the extended code (Python's sqlite3 reports that
// one too, as sqlite_errorcode).
[[noreturn]] void throw_db_error(sqlite3 *db)
{
    // Must be called straight after the failing call on `db`, with the mutex still held, or the
    // code and text may come from another call.
    throw SqlError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// The first character of `sql` that is neither white space nor inside a comment; nullptr when there
// is none. The same scan decides whether a statement writes rows and whether a text holds a second
// statement, as Python's sqlite3 module scans it.
const char *lstrip_sql(const char *sql)
{
    for (const char *pos = sql; *pos; pos++) {
        switch (*pos) {
        case ' ':
        case '\t':
        case '\f':
        case '\n':
        case '\r':
            break;
        case '-':
            if (pos[1] == '-') {
                // Skips the two dashes; the inner loop stops on the newline, which the for's own
                // increment then passes.
                pos += 2;
                while (pos[0] && pos[0] != '\n')
                    pos++;
                if (pos[0] == '\0')
                    return nullptr;
                continue;
            }
            // A lone '-' is part of the statement text.
            return pos;
        case '/':
            if (pos[1] == '*') {
                pos += 2;
                while (pos[0] && (pos[0] != '*' || pos[1] != '/'))
                    pos++;
                if (pos[0] == '\0')
                    return nullptr;
                pos++;
                continue;
            }
            return pos;
        default:
            return pos;
        }
    }
    return nullptr;
}

bool prefix_nocase(const char *p, const char *word)
{
    // Only as many characters as `word` has are compared, case-insensitively; a shorter `p`
    // differs at its terminating NUL, so the comparison never reads past it.
    return sqlite3_strnicmp(p, word, static_cast<int>(std::strlen(word))) == 0;
}

// `pos` is 1-based, as SQLite numbers placeholders. SQLITE_TRANSIENT makes SQLite copy text and
// blob bytes, so `value` need not outlive the step.
void bind_value(sqlite3 *db, sqlite3_stmt *stmt, int pos, const Value &value)
{
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(stmt, pos);
    } else if (auto i = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt, pos, *i);
    } else if (auto d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(stmt, pos, *d);
    } else if (auto s = std::get_if<std::string>(&value)) {
        // The explicit size keeps embedded NUL bytes in the text.
        rc = sqlite3_bind_text64(stmt, pos, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto b = std::get_if<Blob>(&value)) {
        // Never a null pointer: an empty blob stays a zero-length BLOB, not NULL.
        static const char empty = 0;
        const char *data = b->bytes.empty() ? &empty : b->bytes.data();
        rc = sqlite3_bind_blob64(stmt, pos, data, b->bytes.size(), SQLITE_TRANSIENT);
    }
    // The code and text come from the connection, e.g. SQLITE_RANGE or SQLITE_TOOBIG.
    if (rc != SQLITE_OK)
        throw_db_error(db);
}

// Reads the current row. Text that is not UTF-8 cannot become a Python str: refuse it with the
// message Python's sqlite3 gives (cut to its 198 characters).
Row read_row(sqlite3_stmt *stmt)
{
    // The column count of the current row; 0 when the statement has no row.
    int n = sqlite3_data_count(stmt);
    Row row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
            break;
        case SQLITE_FLOAT:
            row.emplace_back(sqlite3_column_double(stmt, i));
            break;
        case SQLITE_TEXT: {
            auto text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
            // sqlite3_column_bytes is called after sqlite3_column_text, so it gives the byte
            // length of the UTF-8 form just fetched.
            std::string value(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            if (!is_valid_utf8(value)) {
                std::string msg = std::string("Could not decode to UTF-8 column '") +
                                  sqlite3_column_name(stmt, i) + "' with text '" + value + "'";
                if (msg.size() > 198)
                    msg.resize(198);
                throw UsageError(UsageError::Kind::Operational, msg);
            }
            row.emplace_back(std::move(value));
            break;
        }
        case SQLITE_BLOB: {
            auto data = static_cast<const char *>(sqlite3_column_blob(stmt, i));
            auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
            // A zero-length blob comes back as a null pointer; it still becomes an empty Blob
            // rather than NULL.
            row.emplace_back(Blob{std::string(data ? data : "", data ? size : 0)});
            break;
        }
        default:
            // SQLITE_NULL.
            row.emplace_back(std::monostate{});
        }
    }
    return row;
}

} // namespace

// Yields its set only once, so a second call returns false. Example: a statement with 2
// placeholders given 3 values fails with "uses 2, and there are 3 supplied."
bool FixedParams::next(const StatementInfo &info, Row &values)
{
    if (used_)
        return false;
    used_ = true;
    if (static_cast<int>(values_.size()) != info.param_count)
        throw UsageError(UsageError::Kind::Programming,
                         "Incorrect number of bindings supplied. The current statement uses " +
                             std::to_string(info.param_count) + ", and there are " +
                             std::to_string(values_.size()) + " supplied.");
    // Copied, not moved, so values_ keeps its contents.
    values = values_;
    return true;
}

Connection::Connection(const std::string &path)
{
    // The database keeps whole configuration files, passwords included: a file we create is the
    // owner's alone (SQLite gives its journal the same mode). An existing file keeps its mode;
    // any other failure here is left for SQLite to report with its own text.
    if (!path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0) {
        // O_EXCL makes this succeed only when the file is missing, so an existing file's mode is
        // never touched. The empty file is closed at once and SQLite formats it. "", ":memory:"
        // and "file:" URIs name no plain file and are skipped.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    sqlite3 *db = nullptr;
    // SQLITE_OPEN_FULLMUTEX opens in serialized mode, so the library locks each single call.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite's own text ("unable to open database file") does not say which file or why.
        int code = db ? sqlite3_extended_errcode(db) : rc;
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        int sys = db ? sqlite3_system_errno(db) : 0;
        // A handle returned with an error must still be closed; closing a null handle does
        // nothing.
        sqlite3_close_v2(db);
        struct stat st {};
        // Opening a directory gives no useful errno, so EISDIR is set here to name the reason.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            sys = EISDIR;
        msg += ": '" + path + "'";
        if (sys)
            msg += std::string(" (") + std::strerror(sys) + ")";
        throw SqlError(code, msg);
    }
    db_ = db;
    // Waits up to 5000 ms for another connection's lock before a step returns SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
}

Connection::~Connection()
{
    if (db_)
        sqlite3_close_v2(db_);
}

// Takes no lock; every caller already holds mutex_.
sqlite3 *Connection::handle() const
{
    if (!db_)
        throw UsageError(UsageError::Kind::Programming, "Cannot operate on a closed database.");
    return db_;
}

bool Connection::closed() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return db_ == nullptr;
}

bool Connection::in_transaction() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Autocommit off means a transaction is open.
    return sqlite3_get_autocommit(handle()) == 0;
}

void Connection::begin_if_needed(bool dml)
{
    // A second row-writing statement in the same transaction does not BEGIN again; non-DML
    // statements never open one.
    if (!dml || !sqlite3_get_autocommit(db_))
        return;
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_, "BEGIN ", -1, &raw, nullptr) != SQLITE_OK)
        throw_db_error(db_);
    StmtPtr stmt(raw);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE)
        throw_db_error(db_);
}

void Connection::run(const std::string &sql, ParamSource &params, bool many, Fetch fetch, int size,
                     std::vector<Row> &rows)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3 *db = handle();
    // Checked before prepare, since SQLite would stop at an embedded NUL and silently drop the
    // rest of the text.
    if (sql.find('\0') != std::string::npos)
        throw UsageError(UsageError::Kind::Programming, "the query contains a null character");
    // A negative new value makes sqlite3_limit only report the current limit.
    if (sql.size() > static_cast<size_t>(sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1)))
        throw UsageError(UsageError::Kind::Data, "query string is too large");

    sqlite3_stmt *raw = nullptr;
    const char *tail = nullptr;
    // The length includes the terminating NUL, which SQLite documents as letting it avoid copying
    // the text.
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, &tail) !=
        SQLITE_OK)
        throw_db_error(db);
    StmtPtr stmt(raw);
    // `tail` is whatever follows the first statement. Example: "SELECT 1; SELECT 2" fails here,
    // while "SELECT 1; -- done" passes.
    if (tail && lstrip_sql(tail))
        throw UsageError(UsageError::Kind::Programming,
                         "You can only execute one statement at a time.");
    // `stmt` is null when the text held only white space or comments.
    if (many && (!stmt || sqlite3_stmt_readonly(stmt.get())))
        throw UsageError(UsageError::Kind::Programming,
                         "executemany() can only execute DML statements.");

    StatementInfo info;
    if (stmt) {
        info.param_count = sqlite3_bind_parameter_count(stmt.get());
        info.param_names.reserve(static_cast<size_t>(info.param_count));
        for (int i = 1; i <= info.param_count; i++) {
            const char *name = sqlite3_bind_parameter_name(stmt.get(), i);
            // Drops the prefix character, so ":id" becomes "id"; a bare "?" has no name and gets
            // "".
            info.param_names.emplace_back(name ? name + 1 : "");
        }
    }
    // Runs before any parameter set is fetched, so a DML batch whose source yields no sets still
    // opens a transaction.
    begin_if_needed(is_dml(sql));

    Row values;
    while (params.next(info, values)) {
        if (!stmt)
            return; // an empty statement (white space, comments) runs nothing
        // The source may have used this connection meanwhile, closing it included.
        if (!db_)
            throw UsageError(UsageError::Kind::Programming, "Cannot operate on a closed database.");
        // Rewinds the statement so it can run again; the new bindings replace the previous ones.
        sqlite3_reset(stmt.get());
        // Relies on the source having filled exactly param_count values.
        for (int i = 0; i < info.param_count; i++)
            bind_value(db, stmt.get(), i + 1, values[static_cast<size_t>(i)]);
        int rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw_db_error(db);
        // Rows a batch statement returns are dropped.
        if (many)
            continue;
        // Rows are read as Python's cursor reads them: each fetched row is followed by one more
        // step, so an error on the step after the last wanted row is still reported.
        if (fetch == Fetch::None || rc != SQLITE_ROW)
            return;
        int count = 0;
        // Example: Fetch::Many with size 2 over five rows reads rows 1 and 2, stepping after each,
        // so the step onto row 3 is checked before the break. A size below 1 never equals count,
        // so every row is read.
        while (rc == SQLITE_ROW) {
            Row row = read_row(stmt.get());
            rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_DONE && rc != SQLITE_ROW)
                throw_db_error(db);
            rows.push_back(std::move(row));
            ++count;
            if (fetch == Fetch::One || (fetch == Fetch::Many && count == size))
                break;
        }
        // Without `many`, only the first parameter set runs.
        return;
    }
}

std::vector<Row> Connection::query(const std::string &sql, Row params)
{
    FixedParams source(std::move(params));
    std::vector<Row> rows;
    run(sql, source, false, Fetch::All, 0, rows);
    return rows;
}

void Connection::execute(const std::string &sql, Row params)
{
    FixedParams source(std::move(params));
    std::vector<Row> rows;
    run(sql, source, false, Fetch::None, 0, rows);
}

void Connection::commit()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sqlite3 *db = handle();
    if (sqlite3_get_autocommit(db))
        return;
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db, "COMMIT", -1, &raw, nullptr);
    if (rc == SQLITE_OK) {
        // A failed step is reported by sqlite3_finalize, which returns the error of the
        // statement's last evaluation.
        sqlite3_step(raw);
        rc = sqlite3_finalize(raw);
    }
    if (rc != SQLITE_OK)
        throw_db_error(db);
}

void Connection::close()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!db_)
        return;
    // Every statement is finalised when its run ends, so close_v2 closes at once and rolls back
    // an open transaction.
    int rc = sqlite3_close_v2(db_);
    // On failure db_ stays set, so the handle remains open and usable.
    if (rc != SQLITE_OK)
        throw_db_error(db_);
    db_ = nullptr;
}

bool is_dml(const std::string &sql)
{
    const char *p = lstrip_sql(sql.c_str());
    if (!p)
        return false;
    return prefix_nocase(p, "insert") || prefix_nocase(p, "update") ||
           prefix_nocase(p, "delete") || prefix_nocase(p, "replace");
}

const char *exception_class_name(int code)
{
    // Masking keeps the primary code: SQLITE_CONSTRAINT_NOTNULL (1299) & 0xff gives
    // SQLITE_CONSTRAINT (19), hence IntegrityError.
    switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
        return "InternalError";
    case SQLITE_NOMEM:
        // Not a sqlite3 class; module.cpp's translator raises Python's MemoryError for this name.
        return "MemoryError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
        return "OperationalError";
    case SQLITE_CORRUPT:
        return "DatabaseError";
    case SQLITE_TOOBIG:
        return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
        return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
        return "InterfaceError";
    default:
        // Codes not listed, e.g. SQLITE_NOTADB or SQLITE_FORMAT, fall here.
        return "DatabaseError";
    }
}

const char *error_code_name(int code)
{
#define WAYPOST_SQLITE_CODES \
    X(SQLITE_ERROR) X(SQLITE_INTERNAL) X(SQLITE_PERM) \
    X(SQLITE_ABORT) X(SQLITE_BUSY) X(SQLITE_LOCKED) \
    X(SQLITE_NOMEM) X(SQLITE_READONLY) X(SQLITE_INTERRUPT) \
    X(SQLITE_IOERR) X(SQLITE_CORRUPT) X(SQLITE_NOTFOUND) \
    X(SQLITE_FULL) X(SQLITE_CANTOPEN) X(SQLITE_PROTOCOL) \
    X(SQLITE_EMPTY) X(SQLITE_SCHEMA) X(SQLITE_TOOBIG) \
    X(SQLITE_CONSTRAINT) X(SQLITE_MISMATCH) X(SQLITE_MISUSE) \
    X(SQLITE_NOLFS) X(SQLITE_AUTH) X(SQLITE_FORMAT) \
    X(SQLITE_RANGE) X(SQLITE_NOTADB) X(SQLITE_NOTICE) \
    X(SQLITE_WARNING) X(SQLITE_ROW) X(SQLITE_DONE) \
    X(SQLITE_ERROR_MISSING_COLLSEQ) X(SQLITE_ERROR_RETRY) X(SQLITE_ERROR_SNAPSHOT) \
    X(SQLITE_IOERR_READ) X(SQLITE_IOERR_SHORT_READ) X(SQLITE_IOERR_WRITE) \
    X(SQLITE_IOERR_FSYNC) X(SQLITE_IOERR_DIR_FSYNC) X(SQLITE_IOERR_TRUNCATE) \
    X(SQLITE_IOERR_FSTAT) X(SQLITE_IOERR_UNLOCK) X(SQLITE_IOERR_RDLOCK) \
    X(SQLITE_IOERR_DELETE) X(SQLITE_IOERR_BLOCKED) X(SQLITE_IOERR_NOMEM) \
    X(SQLITE_IOERR_ACCESS) X(SQLITE_IOERR_CHECKRESERVEDLOCK) X(SQLITE_IOERR_LOCK) \
    X(SQLITE_IOERR_CLOSE) X(SQLITE_IOERR_DIR_CLOSE) X(SQLITE_IOERR_SHMOPEN) \
    X(SQLITE_IOERR_SHMSIZE) X(SQLITE_IOERR_SHMLOCK) X(SQLITE_IOERR_SHMMAP) \
    X(SQLITE_IOERR_SEEK) X(SQLITE_IOERR_DELETE_NOENT) X(SQLITE_IOERR_MMAP) \
    X(SQLITE_IOERR_GETTEMPPATH) X(SQLITE_IOERR_CONVPATH) X(SQLITE_IOERR_VNODE) \
    X(SQLITE_IOERR_AUTH) X(SQLITE_IOERR_BEGIN_ATOMIC) X(SQLITE_IOERR_COMMIT_ATOMIC) \
    X(SQLITE_IOERR_ROLLBACK_ATOMIC) X(SQLITE_IOERR_DATA) X(SQLITE_IOERR_CORRUPTFS) \
    X(SQLITE_LOCKED_SHAREDCACHE) X(SQLITE_LOCKED_VTAB) X(SQLITE_CANTOPEN_NOTEMPDIR) \
    X(SQLITE_CANTOPEN_ISDIR) X(SQLITE_CANTOPEN_FULLPATH) X(SQLITE_CANTOPEN_CONVPATH) \
    X(SQLITE_CANTOPEN_DIRTYWAL) X(SQLITE_CANTOPEN_SYMLINK) X(SQLITE_CORRUPT_VTAB) \
    X(SQLITE_CORRUPT_SEQUENCE) X(SQLITE_CORRUPT_INDEX) X(SQLITE_READONLY_RECOVERY) \
    X(SQLITE_READONLY_CANTLOCK) X(SQLITE_READONLY_ROLLBACK) X(SQLITE_READONLY_DBMOVED) \
    X(SQLITE_READONLY_CANTINIT) X(SQLITE_READONLY_DIRECTORY) X(SQLITE_ABORT_ROLLBACK) \
    X(SQLITE_CONSTRAINT_CHECK) X(SQLITE_CONSTRAINT_COMMITHOOK) X(SQLITE_CONSTRAINT_FOREIGNKEY) \
    X(SQLITE_CONSTRAINT_FUNCTION) X(SQLITE_CONSTRAINT_NOTNULL) X(SQLITE_CONSTRAINT_PRIMARYKEY) \
    X(SQLITE_CONSTRAINT_TRIGGER) X(SQLITE_CONSTRAINT_UNIQUE) X(SQLITE_CONSTRAINT_VTAB) \
    X(SQLITE_CONSTRAINT_ROWID) X(SQLITE_CONSTRAINT_PINNED) X(SQLITE_CONSTRAINT_DATATYPE) \
    X(SQLITE_NOTICE_RECOVER_WAL) X(SQLITE_NOTICE_RECOVER_ROLLBACK) X(SQLITE_WARNING_AUTOINDEX) \
    X(SQLITE_AUTH_USER)
// Each X(c) expands to "case c: return "c";". The switch compares the full extended code,
// unmasked, so an extended code not listed gives nullptr, which module.cpp turns into None.
#define X(c)                                                                                       \
    case c:                                                                                        \
        return #c;
    switch (code) {
        WAYPOST_SQLITE_CODES
    default:
        return nullptr;
    }
#undef X
#undef WAYPOST_SQLITE_CODES
}

} // namespace waypost::result_db
