// ZarnConf: finds config.yaml (or writes the built-in default), reads its nine settings through
// PyYAML, and stores them as one YAML text row of CONFIGINFO. Files are handled natively.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/core/run_files.hpp"
#include "waypost/run_settings/classes.hpp"

#include <array>
#include <string>

namespace py = pybind11;

namespace waypost::run_settings {

// The nine settings, in the order they are read and stored.
constexpr std::array<const char *, 9> SETTING_KEYS = {
    "deb_list", "collect_list",  "compare_list", "output_result", "third_app",
    "save_path", "deb_file_path", "report_format", "source"};

// Written when no config.yaml is found. It sets five of the nine keys; collect_list, compare_list,
// deb_file_path and report_format keep construct's values, and get_conf replaces its null
// save_path with result_path.
constexpr const char *DEFAULT_CONF_CONTENT =
    "# zarn配置文件\n"
    "# 软件包依赖检查\n"
    "deb_list:\n"
    "  - qaxbrowser-safe-stable\n"
    "\n"
    "# 是否输出软件包依赖检查结果\n"
    "output_result: no\n"
    "\n"
    "# 系统内第三方软件包信息收集（在/usr/share/applications内存放desktop文件的软件包）\n"
    "third_app: no\n"
    "\n"
    "# 输出文件存放路径 默认放在/home/user/.zarn下\n"
    "save_path: null\n"
    "\n"
    "# 是否使用在线源进行升级检测\n"
    "# no('使用本地源')|tavro-e1|tavro-e2|tavro-e2-u1|custom|自行指定.list\n"
    "source: no\n";

// The text begins with a newline and spaces; create_table strips the text before its CREATE test,
// so it still runs.
constexpr const char *CONFIG_TABLE =
    "\n        CREATE TABLE CONFIGINFO(\n        config   TEXT    NOT NULL);";
constexpr const char *CONFIG_INSERT = "insert into CONFIGINFO (config) values (?)";

// Fills the first "{}" of a path template.
std::string fill_template(const std::string &tmpl, const std::string &dir)
{
    // Only the first "{}" is replaced: "{}/config.yaml" with "/r" gives "/r/config.yaml". A
    // template without "{}" comes back unchanged.
    auto pos = tmpl.find("{}");
    if (pos == std::string::npos)
        return tmpl;
    return tmpl.substr(0, pos) + dir + tmpl.substr(pos + 2);
}

namespace {

using waypost::pyglue::ClassBuilder;
namespace rs = waypost::run_settings;

using waypost::pyglue::fs_path;

// The text of the configuration file in the host's default text encoding, as a text-mode read
// gives it. A file that does not decode says which file it was.
py::str read_text(py::handle path)
{
    std::string raw = waypost::run_files::read_file(fs_path(path));
    try {
        return waypost::pyglue::decode_text(raw);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_UnicodeDecodeError))
            e.value().attr("add_note")(py::str("while reading the configuration file {}").format(path));
        throw;
    }
}

[[noreturn]] void raise_value_error(const std::string &msg)
{
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
}

namespace zarn_conf {

// Every setting gets its default before conf_init runs, so keys missing from the file keep these
// values. conf_init and get_conf are reached through attribute lookup.
void construct(py::object self, py::object log)
{
    self.attr("deb_list") = py::list();
    self.attr("collect_list") = py::list();
    self.attr("compare_list") = py::list();
    self.attr("output_result") = py::bool_(false);
    self.attr("third_app") = py::bool_(false);
    self.attr("save_path") = py::none();
    self.attr("deb_file_path") = py::none();
    self.attr("report_format") = py::none();
    self.attr("source") = py::none();
    self.attr("log") = log;
    self.attr("conf_path") = py::str("");
    self.attr("conf_init")();
}

void conf_init(const py::module_ &m, py::object self)
{
    std::string tmpl = py::str(self.attr("conf_file"));
    py::str result_path = m.attr("result_path");
    py::str opt_path = m.attr("opt_path");
    py::str result_conf(rs::fill_template(tmpl, result_path));
    py::str opt_conf(rs::fill_template(tmpl, opt_path));
    // The result directory's file wins over the installation directory's. When neither exists,
    // conf_path is still set to the result one, which is then written.
    if (waypost::run_files::path_exists(fs_path(result_conf))) {
        self.attr("conf_path") = result_conf;
    } else if (waypost::run_files::path_exists(fs_path(opt_conf))) {
        self.attr("conf_path") = opt_conf;
    } else {
        self.attr("conf_path") = result_conf;
        self.attr("log").attr("info")("配置文件不存在，正在重新生成···");
        std::string dir = fs_path(result_path);
        // The result directory is made, with its parents, only when it is missing.
        if (!waypost::run_files::path_exists(dir))
            waypost::run_files::make_dirs(dir, waypost::run_files::PRIVATE_FOLDER);
        py::str content = self.attr("default_conf_content");
        // The text is encoded strictly in the preferred encoding, so a character that encoding
        // cannot represent raises instead of being replaced.
        py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(
            content.ptr(), waypost::pyglue::preferred_encoding().c_str(), "strict"));
        if (!encoded)
            throw py::error_already_set();
        waypost::run_files::write_file_replacing(fs_path(result_conf),
                                                 py::bytes(encoded).cast<std::string>(),
                                                 waypost::run_files::PRIVATE_FILE);
    }
    // get_conf runs only after conf_path is settled and, if needed, written.
    self.attr("log").attr("info")(py::str("config.yaml 文件位置{}").format(self.attr("conf_path")));
    self.attr("get_conf")();
}

// Reads the settings. The whole document is checked before any setting changes, and every failure
// names the file: PyYAML's own errors carry it in their position marks, since the parser is given
// the text under the file's name.
void get_conf(const py::module_ &m, py::object self)
{
    py::object path = self.attr("conf_path");
    py::str text = read_text(path);
    // The parser reads a StringIO that carries the file's path as its name, which is how PyYAML's
    // error marks name the file. safe_load builds only plain YAML types.
    py::object stream = py::module_::import("io").attr("StringIO")(text);
    stream.attr("name") = path;
    py::object data = py::module_::import("yaml").attr("safe_load")(stream);
    std::string where = py::str(path);
    // safe_load returns None for a document that is empty or holds only comments.
    if (data.is_none())
        raise_value_error("the configuration file " + where + " is empty");
    if (!py::isinstance<py::dict>(data))
        raise_value_error("the configuration file " + where +
                          " does not hold a mapping of settings (it holds a " +
                          std::string(Py_TYPE(data.ptr())->tp_name) + ")");
    py::dict settings = data;
    // Only the nine keys change, and only those present in the file; any other key in the file is
    // ignored.
    for (const char *key : rs::SETTING_KEYS)
        if (settings.contains(key))
            self.attr(key) = settings[key];
    // Any false value counts as unset, so null, an empty string or an empty list all become
    // result_path.
    if (!py::bool_(self.attr("save_path")))
        self.attr("save_path") = m.attr("result_path");
}

void save_conf_2_db(py::object self, py::object db)
{
    // The stored text is the file as it stands, comments included, not the values held in memory.
    py::str text = read_text(self.attr("conf_path"));
    self.attr("_insert_conf_to_db")(db, text);
}

void save_conf_2_db_direct(py::object self, py::object db)
{
    py::dict settings;
    for (const char *key : rs::SETTING_KEYS)
        settings[key] = self.attr(key);
    // The text is rebuilt from the values in memory. allow_unicode keeps non-ASCII text unescaped,
    // and default_flow_style=False writes lists in block style.
    py::object text = py::module_::import("yaml").attr("dump")(
        settings, py::arg("allow_unicode") = true, py::arg("default_flow_style") = false);
    self.attr("_insert_conf_to_db")(db, text);
}

void insert_conf_to_db(py::object, py::object db, py::object file_contents)
{
    // create_table commits the new table by itself.
    db.attr("create_table")(rs::CONFIG_TABLE);
    // The statement must come first: insert tests its arguments in order, and reaching the tuple
    // would fail because a tuple has no strip. insert does not commit, so the commit call follows.
    db.attr("insert")(rs::CONFIG_INSERT, py::make_tuple(file_contents));
    db.attr("commit")();
}

} // namespace zarn_conf

} // namespace

void add_zarn_conf(py::module_ &m)
{
    namespace z = zarn_conf;
    py::list sources;
    for (const char *name : {"tavro-e1", "tavro-e2", "tavro-e2-u1", "custom"})
        sources.append(name);
    // conf_file and default_conf_content are read through self in conf_init. The bound lambdas
    // capture the module, so conf_init and get_conf read result_path and opt_path from it at call
    // time.
    ClassBuilder(m, "ZarnConf", py::tuple(),
                 "The settings of a run, read from config.yaml, and their copy in the result "
                 "database.")
        .attr("conf_file", py::str("{}/config.yaml"))
        .attr("source_list", sources)
        .attr("default_conf_content", py::str(rs::DEFAULT_CONF_CONTENT))
        .init(&z::construct, py::arg("log"))
        .def("conf_init", [m](py::object self) { z::conf_init(m, self); },
             py::doc("conf_init()\n\nFinds or writes config.yaml, then reads it."))
        .def("get_conf", [m](py::object self) { z::get_conf(m, self); },
             py::doc("get_conf()\n\nReads the nine settings from the file at conf_path."))
        .def("save_conf_2_db", &z::save_conf_2_db, py::arg("db"),
             py::doc("save_conf_2_db(db)\n\nStores the configuration file's text in CONFIGINFO."))
        .def("save_conf_2_db_direct", &z::save_conf_2_db_direct, py::arg("db"),
             py::doc("直接从内存中的配置值生成yaml并保存到数据库"))
        .def("_insert_conf_to_db", &z::insert_conf_to_db, py::arg("db"), py::arg("file_contents"))
        .finish();
}

} // namespace waypost::run_settings
