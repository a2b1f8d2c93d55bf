// TavroUpGradeDataBase: the handle on the result database. The SQLite work is result_db.hpp's;
// this file adds the statement-kind test, the commit policy, and the Python side: parameters and
// rows as Python's sqlite3 module converts them.
#include <pybind11/pybind11.h>

#include "waypost/core/errors.hpp"
#include "waypost/core/pyglue.hpp"
#include "waypost/core/text.hpp"
#include "waypost/result_store/classes.hpp"
#include "waypost/result_store/result_db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace waypost::result_store {

namespace {

using waypost::pyglue::ClassBuilder;
using waypost::result_db::Blob;
using waypost::result_db::Connection;
using waypost::result_db::Fetch;
using waypost::result_db::ParamSource;
using waypost::result_db::Row;
using waypost::result_db::StatementInfo;
using waypost::result_db::Value;

// The private connection attribute, as Python's name mangling spells `__con` in this class.
constexpr const char *CON_ATTR = "_TavroUpGradeDataBase__con";
// Rows of a batch converted per taking of the interpreter lock. A chunk also ends once its
// converted texts reach BATCH_CHUNK_BYTES: the converted rows are native copies, and a batch whose
// rows carry texts of megabytes would otherwise hold hundreds of them at once.
constexpr size_t BATCH_CHUNK = 512;
constexpr size_t BATCH_CHUNK_BYTES = 16u << 20;

[[noreturn]] void raise_sqlite(const char *cls, const std::string &msg)
{
    PyErr_SetString(sqlite3_module().attr(cls).ptr(), msg.c_str());
    throw py::error_already_set();
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

std::string fs_path(py::handle path)
{
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &converted))
        throw py::error_already_set();
    py::bytes bytes = py::reinterpret_steal<py::bytes>(converted);
    return bytes;
}

// One parameter value as Python's sqlite3 binds it: exact int/float/str/bytearray as they are,
// anything else through the registered adapters first.
Value to_value(py::handle obj, const std::string &where)
{
    py::object value = py::reinterpret_borrow<py::object>(obj);
    PyObject *p = obj.ptr();
    if (!(PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p) ||
          PyByteArray_CheckExact(p))) {
        py::module_ sq = sqlite3_module();
        value = sq.attr("adapt")(value, sq.attr("PrepareProtocol"), value);
        p = value.ptr();
    }
    if (p == Py_None)
        return std::monostate{};
    if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (overflow) {
            PyErr_SetString(PyExc_OverflowError,
                            "Python int too large to convert to SQLite INTEGER");
            throw py::error_already_set();
        }
        if (v == -1 && PyErr_Occurred())
            throw py::error_already_set();
        return static_cast<std::int64_t>(v);
    }
    if (PyFloat_Check(p)) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred())
            throw py::error_already_set();
        return d;
    }
    if (PyUnicode_Check(p)) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(p, &size);
        if (!utf8)
            throw py::error_already_set();
        return std::string(utf8, static_cast<size_t>(size));
    }
    if (PyObject_CheckBuffer(p)) {
        Py_buffer view;
        if (PyObject_GetBuffer(p, &view, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
        Blob blob{std::string(static_cast<const char *>(view.buf), static_cast<size_t>(view.len))};
        PyBuffer_Release(&view);
        return blob;
    }
    raise_sqlite("ProgrammingError", "Error binding parameter " + where + ": type '" +
                                         type_name(value) + "' is not supported");
}

// One statement's parameters (a sequence, or a mapping for named placeholders) as Python's sqlite3
// reads them, with its messages for every misfit.
void convert_params(const StatementInfo &info, py::handle params, Row &out)
{
    out.clear();
    PyObject *p = params.ptr();
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p) || (!PyDict_Check(p) && PySequence_Check(p))) {
        Py_ssize_t n = PySequence_Size(p);
        if (n < 0)
            throw py::error_already_set();
        if (n != info.param_count)
            raise_sqlite("ProgrammingError",
                         "Incorrect number of bindings supplied. The current statement uses " +
                             std::to_string(info.param_count) + ", and there are " +
                             std::to_string(n) + " supplied.");
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; i++) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(p, i));
            if (!item)
                throw py::error_already_set();
            out.push_back(to_value(item, std::to_string(i + 1)));
        }
        return;
    }
    if (!PyDict_Check(p))
        raise_sqlite("ProgrammingError", "parameters are of unsupported type");
    for (int i = 1; i <= info.param_count; i++) {
        const std::string &name = info.param_names[static_cast<size_t>(i - 1)];
        if (name.empty())
            raise_sqlite("ProgrammingError", "Binding " + std::to_string(i) +
                                                 " has no name, but you supplied a dictionary "
                                                 "(which has only names).");
        py::str key(name);
        PyObject *item = PyObject_GetItem(p, key.ptr());
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_LookupError))
                throw py::error_already_set();
            PyErr_Clear();
            raise_sqlite("ProgrammingError",
                         "You did not supply a value for binding parameter :" + name + ".");
        }
        out.push_back(to_value(py::reinterpret_steal<py::object>(item), ":" + name));
    }
}

// Parameter sets taken from Python while the connection works without the interpreter lock: the
// lock is taken back only to convert (a chunk of rows at a time for a batch). A Python error stops
// the run at that set, as it stops Python's sqlite3, and is raised once the connection is free.
class PyParamSource : public ParamSource {
public:
    // `single`: one parameter object; otherwise `iter` is an iterator over parameter objects.
    static PyParamSource single(py::object params)
    {
        PyParamSource s;
        s.single_ = std::move(params);
        return s;
    }
    static PyParamSource batch(py::object iter)
    {
        PyParamSource s;
        s.iter_ = std::move(iter);
        return s;
    }
    PyParamSource(PyParamSource &&) = default;
    PyParamSource &operator=(PyParamSource &&) = delete;
    PyParamSource(const PyParamSource &) = delete;
    PyParamSource &operator=(const PyParamSource &) = delete;
    ~PyParamSource() override = default;

    bool next(const StatementInfo &info, Row &values) override
    {
        if (pos_ == buffer_.size()) {
            if (done_)
                return false;
            fill(info);
            if (pos_ == buffer_.size())
                return false;
        }
        values = std::move(buffer_[pos_++]);
        return true;
    }

    // Raises the Python error that ended the run, if one did (interpreter lock held).
    void raise_pending()
    {
        if (error_) {
            py::error_already_set e = std::move(*error_);
            error_.reset();
            throw e;
        }
    }

private:
    PyParamSource() = default;

    void fill(const StatementInfo &info)
    {
        py::gil_scoped_acquire gil;
        buffer_.clear();
        pos_ = 0;
        try {
            if (single_) {
                done_ = true;
                Row row;
                convert_params(info, *single_, row);
                buffer_.push_back(std::move(row));
                return;
            }
            // A long batch from a list runs no Python code of its own: let Ctrl-C in here.
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            size_t bytes = 0;
            while (buffer_.size() < BATCH_CHUNK && bytes < BATCH_CHUNK_BYTES) {
                py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iter_.ptr()));
                if (!item) {
                    done_ = true;
                    if (PyErr_Occurred())
                        throw py::error_already_set();
                    return;
                }
                Row row;
                convert_params(info, item, row);
                for (const auto &v : row) {
                    if (auto *t = std::get_if<std::string>(&v))
                        bytes += t->size();
                    else if (auto *b = std::get_if<Blob>(&v))
                        bytes += b->bytes.size();
                }
                buffer_.push_back(std::move(row));
            }
        } catch (py::error_already_set &e) {
            done_ = true;
            error_.emplace(std::move(e));
        }
    }

    std::optional<py::object> single_;
    py::object iter_;
    std::vector<Row> buffer_;
    size_t pos_ = 0;
    bool done_ = false;
    std::optional<py::error_already_set> error_;
};

py::object to_python(const Value &v)
{
    if (auto i = std::get_if<std::int64_t>(&v))
        return py::int_(static_cast<long long>(*i));
    if (auto d = std::get_if<double>(&v))
        return py::float_(*d);
    if (auto s = std::get_if<std::string>(&v))
        return py::str(*s);
    if (auto b = std::get_if<Blob>(&v))
        return py::bytes(b->bytes);
    return py::none();
}

py::tuple row_tuple(const Row &row)
{
    py::tuple t(row.size());
    for (size_t i = 0; i < row.size(); i++)
        t[i] = to_python(row[i]);
    return t;
}

Connection &connection(py::handle capsule)
{
    return *static_cast<Connection *>(py::reinterpret_borrow<py::capsule>(capsule).get_pointer());
}

// Runs one statement (parameters already in `source`) with the interpreter lock released around
// the SQLite work, then raises any Python error met while converting parameters.
std::vector<Row> run_released(py::object capsule, const std::string &sql, PyParamSource &source,
                              bool many, Fetch fetch, int size)
{
    Connection &con = connection(capsule);
    std::vector<Row> rows;
    {
        // Native SQLite work only; parameter conversion takes the lock back by itself.
        py::gil_scoped_release release;
        con.run(sql, source, many, fetch, size, rows);
    }
    source.raise_pending();
    return rows;
}

std::string statement_text(py::handle sql, const char *op)
{
    if (!PyUnicode_Check(sql.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s() argument 1 must be str, not %s", op,
                     Py_TYPE(sql.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(sql.ptr(), &size);
    if (!utf8)
        throw py::error_already_set();
    return std::string(utf8, static_cast<size_t>(size));
}

// `execute(sql, parameters=(), /)` of a connection, the one way every operation but the batch runs
// a statement.
std::vector<Row> execute(py::object self, const py::args &args, Fetch fetch, int size)
{
    py::object capsule = self.attr(CON_ATTR);
    if (args.size() < 1 || args.size() > 2) {
        PyErr_Format(PyExc_TypeError, "execute expected %s 2 arguments, got %zd",
                     args.size() < 1 ? "at least 1 argument and at most" : "at most",
                     static_cast<Py_ssize_t>(args.size()));
        throw py::error_already_set();
    }
    std::string sql = statement_text(args[0], "execute");
    PyParamSource source = PyParamSource::single(args.size() == 2 ? py::object(args[1])
                                                                  : py::object(py::tuple()));
    return run_released(capsule, sql, source, false, fetch, size);
}

// The statement-kind test: the stripped text begins with the keyword in upper or in lower case.
// A str is tested natively; anything else goes through its own strip/startswith, so that a value
// without them fails as it does in Python (AttributeError).
bool is_kind(py::handle arg, const char *upper, const char *lower)
{
    if (PyUnicode_CheckExact(arg.ptr())) {
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(arg.ptr(), &size);
        if (utf8) {
            std::string stripped = waypost::strip(std::string_view(utf8, static_cast<size_t>(size)));
            return waypost::starts_with(stripped, upper) || waypost::starts_with(stripped, lower);
        }
        PyErr_Clear(); // lone surrogates: let Python's own str methods decide
    }
    py::object stripped = py::reinterpret_borrow<py::object>(arg).attr("strip")();
    return py::bool_(stripped.attr("startswith")(upper)) ||
           py::bool_(stripped.attr("startswith")(lower));
}

namespace tavro_up_grade_data_base {

void construct(py::object self, py::object database_path)
{
    std::string path = fs_path(database_path);
    std::unique_ptr<Connection> con;
    {
        // Opening may wait on the file system; no Python object is touched.
        py::gil_scoped_release release;
        con = std::make_unique<Connection>(path);
    }
    py::capsule holder(con.get(), "waypost.result_db.Connection", [](PyObject *cap) {
        std::unique_ptr<Connection> owned(static_cast<Connection *>(
            PyCapsule_GetPointer(cap, "waypost.result_db.Connection")));
    });
    con.release(); // owned by the capsule from here on
    py::setattr(self, CON_ATTR, holder);
}

py::object create(py::object cls, py::object database_path)
{
    std::string path = fs_path(database_path);
    {
        py::gil_scoped_release release;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
            waypost::throw_os_error("cannot remove the old result database", path);
        Connection fresh(path);
        fresh.close();
    }
    return cls(database_path);
}

void create_table(py::object self, py::object table)
{
    if (!is_kind(table, "CREATE", "create"))
        return;
    execute(self, py::make_tuple(table), Fetch::None, 0);
    Connection &con = connection(self.attr(CON_ATTR));
    py::gil_scoped_release release;
    con.commit();
}

void insert(py::object self, py::args args)
{
    for (py::handle arg : args) {
        if (is_kind(arg, "INSERT", "insert")) {
            execute(self, args, Fetch::None, 0);
            return;
        }
    }
}

void insert_batch(py::object self, py::object sql, py::object data_list)
{
    if (!py::bool_(data_list))
        return;
    py::object capsule = self.attr(CON_ATTR);
    std::string text = statement_text(sql, "executemany");
    py::object iter = py::reinterpret_steal<py::object>(PyObject_GetIter(data_list.ptr()));
    if (!iter)
        throw py::error_already_set();
    PyParamSource source = PyParamSource::batch(iter);
    run_released(capsule, text, source, true, Fetch::None, 0);
}

// The three reads test every text argument. Parameters (any argument that is not text) are not
// tested but bound, so that callers can pass values from outside as parameters instead of
// formatting them into the statement text.
bool select_allowed(const py::args &args)
{
    bool executable = false;
    for (py::handle arg : args)
        if (PyUnicode_Check(arg.ptr()) && is_kind(arg, "SELECT", "select"))
            executable = true;
    return executable;
}

py::object select_one(py::object self, py::args args)
{
    if (!select_allowed(args))
        return py::bool_(false);
    std::vector<Row> rows = execute(self, args, Fetch::One, 1);
    if (rows.empty())
        return py::none();
    return row_tuple(rows.front());
}

py::object rows_list(const std::vector<Row> &rows)
{
    py::list list(rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        list[i] = row_tuple(rows[i]);
    return list;
}

py::object select_all(py::object self, py::args args)
{
    if (!select_allowed(args))
        return py::bool_(false);
    return rows_list(execute(self, args, Fetch::All, 0));
}

py::object select_many(py::object self, py::args args, int size)
{
    if (!select_allowed(args))
        return py::bool_(false);
    return rows_list(execute(self, args, Fetch::Many, size));
}

void commit(py::object self)
{
    Connection &con = connection(self.attr(CON_ATTR));
    py::gil_scoped_release release;
    con.commit();
}

void close(py::object self)
{
    Connection &con = connection(self.attr(CON_ATTR));
    py::gil_scoped_release release;
    con.close();
}

} // namespace tavro_up_grade_data_base

const char *const SELECT_DOC = "只有select语句生效";

} // namespace

void add_tavro_up_grade_data_base(py::module_ &m)
{
    namespace t = tavro_up_grade_data_base;
    ClassBuilder(m, "TavroUpGradeDataBase", py::tuple(), "\n    数据库类，\n    ")
        .init(&t::construct, py::arg("database_path"), py::doc("普通的数据库链接"))
        .def_classmethod("create", &t::create, py::arg("cls"), py::arg("database_path"),
                         py::doc("调用create会删除重名的数据库，然后新建数据库\n"
                                 "创建完成后返回普通的数据库连接"))
        .def("create_table", &t::create_table, py::arg("table"),
             py::doc("只有create语句生效，传入创建表的sql语句，在数据库中创建新表"))
        .def("insert", &t::insert, py::doc("只有insert语句生效"))
        .def("insert_batch", &t::insert_batch, py::arg("sql"), py::arg("data_list"),
             py::doc("批量插入数据\n"
                     ":param sql: SQL语句模板\n"
                     ":param data_list: 数据列表 [(val1, val2, ...), (val1, val2, ...), ...]"))
        .def("select_one", &t::select_one, py::doc(SELECT_DOC))
        .def("select_all", &t::select_all, py::doc(SELECT_DOC))
        .def("select_many", &t::select_many, py::kw_only(), py::arg("size") = 1,
             py::doc(SELECT_DOC))
        .def("commit", &t::commit)
        .def("close", &t::close)
        .finish();
}

} // namespace waypost::result_store
