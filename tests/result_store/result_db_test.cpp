// The native result-database layer: which statements open a transaction, commit and close edges on
// a real file, and the errors a caller gets, without an interpreter.
#include "waypost/core/errors.hpp"
#include "waypost/result_store/result_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace waypost::result_db;

namespace {

// Gives each test a new directory from mkdtemp with the database file r.db inside it, and removes
// the whole directory afterwards.
class TempDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/result_db_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/r.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Rows of T as a second connection sees them (committed only).
    std::int64_t committed_rows()
    {
        // A separate connection sees only committed rows, so the count shows what a commit made
        // lasting; at(0).at(0) is the single value of count(*).
        Connection other(path_);
        return std::get<std::int64_t>(other.query("select count(*) from T").at(0).at(0));
    }

    std::string dir_;
    std::string path_;
};

} // namespace

// Leading white space and SQL comments are skipped and keywords match in any case; only statements
// starting with insert, update, delete or replace count, so a WITH-led insert, a comment-only text
// and an empty one do not.
TEST(ResultDb, RowWritingStatementsAreTheDmlOnes)
{
    struct Case {
        const char *sql;
        bool dml;
    } cases[] = {
        {"insert into t values (1)", true},     {"  INSERT into t values (1)", true},
        {"-- note\nUpdate t set x = 1", true},  {"/* c */ delete from t", true},
        {"replace into t values (1)", true},    {"select 1", false},
        {"create table t(x)", false},           {"with q as (select 1) insert into t select 1", false},
        {"-- only a comment", false},           {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(is_dml(c.sql), c.dml);
    }
}

// The class follows the code's family, so the extended NOT NULL constraint code maps to
// IntegrityError; the name keeps the extended code, and an unknown code has none.
TEST(ResultDb, ErrorCodesNameTheirPythonClass)
{
    struct Case {
        int code;
        const char *cls;
        const char *name;
    } cases[] = {
        {SQLITE_ERROR, "OperationalError", "SQLITE_ERROR"},
        {SQLITE_CONSTRAINT_NOTNULL, "IntegrityError", "SQLITE_CONSTRAINT_NOTNULL"},
        {SQLITE_CORRUPT, "DatabaseError", "SQLITE_CORRUPT"},
        {SQLITE_TOOBIG, "DataError", "SQLITE_TOOBIG"},
        {SQLITE_RANGE, "InterfaceError", "SQLITE_RANGE"},
        {SQLITE_CANTOPEN_ISDIR, "OperationalError", "SQLITE_CANTOPEN_ISDIR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(exception_class_name(c.code), c.cls);
        EXPECT_STREQ(error_code_name(c.code), c.name);
    }
    EXPECT_EQ(error_code_name(987654), nullptr);
}

TEST_F(TempDb, WrittenRowsWaitForCommitAndCloseDiscardsThem)
{
    Connection con(path_);
    con.execute("create table T(a text, b integer)");
    EXPECT_FALSE(con.in_transaction());
    // The insert opens a transaction on its own, with no explicit begin.
    con.execute("insert into T values (?, ?)", {std::string("a"), std::int64_t{1}});
    EXPECT_TRUE(con.in_transaction());
    // A table creation runs inside the open transaction instead of ending it.
    con.execute("create table U(x)");
    EXPECT_TRUE(con.in_transaction());
    EXPECT_EQ(committed_rows(), 0);
    con.commit();
    EXPECT_FALSE(con.in_transaction());
    EXPECT_EQ(committed_rows(), 1);
    // This insert is never committed; close drops it, so the count stays at 1.
    con.execute("insert into T values ('b', 2)");
    con.close();
    EXPECT_TRUE(con.closed());
    EXPECT_EQ(committed_rows(), 1);
}

TEST_F(TempDb, BatchRunsOncePreparedForEveryRow)
{
    Connection con(path_);
    con.execute("create table T(a text, b integer)");
    struct Rows : ParamSource {
        int left = 1000;
        // Called once per row until it returns false, giving 1000 rows whose second value counts
        // down from 1000 to 1; every call must see the prepared statement's two parameters.
        bool next(const StatementInfo &info, Row &values) override
        {
            EXPECT_EQ(info.param_count, 2);
            if (left == 0)
                return false;
            values = {std::string("lib"), std::int64_t{left--}};
            return true;
        }
    } rows;
    std::vector<Row> out;
    con.run("insert into T values (?, ?)", rows, true, Fetch::None, 0, out);
    con.commit();
    EXPECT_EQ(committed_rows(), 1000);
}

TEST_F(TempDb, CallerFaultsAreUsageErrors)
{
    Connection con(path_);
    con.execute("create table T(a text)");
    // Too few bound values, two statements in one text and a text result that is not valid UTF-8
    // are caller faults, while a syntax error comes from SQLite as SqlError.
    EXPECT_THROW(con.execute("insert into T values (?)", {}), UsageError);
    EXPECT_THROW(con.execute("select 1; select 2"), UsageError);
    EXPECT_THROW(con.query("select cast(x'ff' as text)"), UsageError);
    EXPECT_THROW(con.execute("selec 1"), waypost::SqlError);
    con.close();
    // A closed connection refuses with the Programming kind and this exact message.
    try {
        con.query("select 1");
        FAIL() << "closed connection ran a statement";
    } catch (const UsageError &e) {
        EXPECT_EQ(e.kind(), UsageError::Kind::Programming);
        EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
    }
}

TEST_F(TempDb, DirectoryPathNamesThePath)
{
    try {
        Connection con(dir_);
        FAIL() << "opened a directory";
    } catch (const waypost::SqlError &e) {
        // The message must name both the path and the system's reason.
        EXPECT_NE(std::string(e.what()).find(dir_), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos);
    }
}
