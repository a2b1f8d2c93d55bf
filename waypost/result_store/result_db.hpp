// The result database as plain C++ over the sqlite3 C API: one connection that any thread may use,
// statements run with the implicit transactions callers of the result database rely on (a
// row-writing statement opens a transaction that lasts until the next commit; everything else runs
// inside whatever is open), rows read back as typed values. No Python here: the binding in
// result_store/module.cpp turns values and errors into Python's, and other modules may link this
// directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace waypost::result_db {

// A BLOB value (kept apart from TEXT, which is UTF-8 in a std::string).
struct Blob {
    std::string bytes;
    bool operator==(const Blob &other) const { return bytes == other.bytes; }
};

// One column value: NULL, INTEGER, REAL, TEXT (UTF-8) or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

// A fault of the caller or of the data rather than of SQLite (two statements in one text, a wrong
// number of bindings, a closed handle, text that is not UTF-8). `kind` names the DB-API class a
// Python caller expects for it.
class UsageError : public std::runtime_error {
public:
    enum class Kind { Programming, Operational, Data };
    UsageError(Kind kind, const std::string &what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The placeholders of a prepared statement: how many, and the name of each ("" when unnamed,
// the name without its leading ':', '@' or '$' otherwise), as parameter sources need them.
struct StatementInfo {
    int param_count = 0;
    std::vector<std::string> param_names;
};

// Supplies the parameter values of a statement, one set per run (one for execute, any number for a
// batch). Called with the connection held by the calling thread: an implementation may use the
// connection itself from that thread (a row generator that reads the database), while other
// threads wait for the whole run.
class ParamSource {
public:
    virtual ~ParamSource() = default;
    // Fills `values` with exactly `info.param_count` values for the next run and returns true, or
    // returns false when there is no further run (for a single statement: when the caller wants the
    // statement not to run, having recorded its own reason).
    virtual bool next(const StatementInfo &info, Row &values) = 0;
};

// A source of exactly one set of parameter values; a count that does not fit the statement is the
// caller's error ("Incorrect number of bindings supplied ...").
class FixedParams : public ParamSource {
public:
    explicit FixedParams(Row values = {}) : values_(std::move(values)) {}
    bool next(const StatementInfo &info, Row &values) override;

private:
    Row values_;
    bool used_ = false;
};

// How many result rows a statement run hands back.
enum class Fetch { None, One, All, Many };

// One connection on one database file.
class Connection {
public:
    // Opens (creating when missing) the database at `path`, serialised for use from any thread,
    // with a busy timeout of 5 s. A path that cannot be opened throws SqlError naming it.
    explicit Connection(const std::string &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    Connection(Connection &&) = delete;
    Connection &operator=(Connection &&) = delete;

    // Runs one statement. With `many` false the source gives one parameter set; with `many` true
    // the statement (which must write rows) runs once per set the source gives, prepared once.
    // A row-writing statement (INSERT, UPDATE, DELETE, REPLACE) opens a transaction when none is
    // open. Rows are fetched as `fetch` says (`size` < 1 with Many: all) into `rows`; with Fetch::One
    // `rows` ends with at most one row.
    void run(const std::string &sql, ParamSource &params, bool many, Fetch fetch, int size,
             std::vector<Row> &rows);

    // Convenience for native callers: one statement, fixed parameters, all rows.
    std::vector<Row> query(const std::string &sql, Row params = {});
    void execute(const std::string &sql, Row params = {});

    // Commits the open transaction, if any.
    void commit();
    // Closes the connection; what was not committed is rolled back. A second close does nothing.
    void close();

    bool closed() const;
    bool in_transaction() const;

private:
    sqlite3 *handle() const; // throws UsageError on a closed connection
    void begin_if_needed(bool is_dml);

    // Serialises whole operations (prepare, bind, step, read the error text) across threads: the
    // library's own mutex guards single calls only, and an error text must belong to its call.
    // Recursive, because a parameter source runs caller code that may use this connection again.
    mutable std::recursive_mutex mutex_;
    sqlite3 *db_ = nullptr;
};

// True when the statement text, after white space and comments, begins with INSERT, UPDATE,
// DELETE or REPLACE in any case: the statements that open a transaction.
bool is_dml(const std::string &sql);

// The DB-API exception class that Python's sqlite3 raises for an SQLite result code
// ("OperationalError", "IntegrityError", ...).
const char *exception_class_name(int code);

// The symbolic name of an (extended) SQLite result code, e.g. "SQLITE_CONSTRAINT_NOTNULL"; nullptr
// for an unknown code.
const char *error_code_name(int code);

} // namespace waypost::result_db
