// SymbolStr: a text subclass holding a symbol list, with the delta arithmetic of symbol_text.hpp.
// The class adds no state: every result is a new SymbolStr made by the text type's construction.
#include "waypost/linkage_verdict/classes.hpp"
#include "waypost/linkage_verdict/glue.hpp"
#include "waypost/linkage_verdict/symbol_text.hpp"

namespace waypost::linkage_verdict::glue {

namespace symbol_str {

// Binds the symbol-list operations of symbol_text.hpp as methods of a Python class, SymbolStr,
// that derives from builtins.str. Each method first checks that its text argument is a Python str
// and raises TypeError naming the wrong type otherwise. It then runs the C++ operation on self's
// text and the argument. Results of `-` and str_sub pass through wrap, which calls the class found
// under the module name SymbolStr, so they stay SymbolStr rather than plain str. The static
// symbol_diff instead returns a plain str delta together with the removal count.
std::string text_arg(py::handle value, const char *what)
{
    if (!py::isinstance<py::str>(value))
        throw py::type_error(std::string(what) + " must be a text, not " +
                             std::string(py::str(value.get_type().attr("__name__"))));
    return text_of(value);
}

py::object wrap(const std::string &text)
{
    // The lookup is by name, so this works only after add_symbol_str has defined SymbolStr on the
    // module.
    return module_attr("SymbolStr")(py_text(text));
}

py::object sub(py::object self, py::object other)
{
    std::string delta = text_arg(other, "the change text");
    // A delta without a line feed is applied as a single change line.
    return wrap(symbol_subtract(text_of(self), delta));
}

py::object str_sub(py::object self, py::object sub_str)
{
    std::string change = text_arg(sub_str, "sub_str");
    return wrap(symbol_str_sub(text_of(self), change));
}

py::tuple diff(py::object s1, py::object s2)
{
    std::string a = text_arg(s1, "s1"), b = text_arg(s2, "s2");
    // The delta goes back as a plain str and `reduced` as a Python int, so the tuple holds no
    // SymbolStr.
    auto [delta, reduced] = linkage_verdict::symbol_diff(a, b);
    return py::make_tuple(py_text(delta), reduced);
}

} // namespace symbol_str

void add_symbol_str(py::module_ &m)
{
    namespace c = symbol_str;
    // With str as the only base, instances compare, hash and print as their text; the class adds
    // methods and no state.
    pyglue::ClassBuilder b(m, "SymbolStr",
                           py::make_tuple(py::module_::import("builtins").attr("str")),
                           "A symbol list as one text, one symbol per line.");
    b.def("__sub__", &c::sub, py::arg("other"),
          py::doc("__sub__(other) -> SymbolStr\n\nThe list with the change lines of `other` "
                  "applied in order."))
        .def("str_sub", &c::str_sub, py::arg("sub_str"),
             py::doc("str_sub(sub_str) -> SymbolStr\n\nThe list with one change line applied: "
                     "'-SYM' removes every line SYM, anything else is appended."))
        .def_static("symbol_diff", &c::diff, py::arg("s1"), py::arg("s2"),
                    py::doc("symbol_diff(s1, s2) -> (delta, removed)\n\nThe delta text that "
                            "turns s1 into s2 and the number of symbols of s1 that s2 lacks."))
        .finish();
}

} // namespace waypost::linkage_verdict::glue
