// ExternalController: prints each progress value and hands it to EmitProgress of the service that
// owns "org.zarn.service" on the session bus, through a GDBus connection of its own. A missing,
// failing or blocked service never ends the work that reports the progress.
#include <pybind11/pybind11.h>

#include "waypost/core/pyglue.hpp"
#include "waypost/progress_bus/classes.hpp"

#include <gio/gio.h>

#include <climits>
#include <limits>
#include <type_traits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace waypost::progress_bus {

constexpr const char *SERVICE_NAME = "org.zarn.service";
constexpr const char *OBJECT_PATH = "/org/zarn/service";
constexpr const char *METHOD = "EmitProgress";
// Every bus call of a progress step waits at most this long, so that a service that hangs costs a
// run a bounded delay per package instead of the run itself.
constexpr int CALL_TIMEOUT_MS = 2000;

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError *e) const { g_error_free(e); }
};
struct GVariantUnref {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
struct NodeInfoUnref {
    void operator()(GDBusNodeInfo *n) const { g_dbus_node_info_unref(n); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// A failed bus operation, with GLib's message.
class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_gerror(const std::string &what, GError *raw)
{
    ErrorPtr err(raw);
    throw BusError(what + (err ? std::string(": ") + err->message : std::string()));
}

// A connection of our own to the session bus. Not the process-wide shared one: that one ends the
// process when the bus goes away, which a progress report must never do.
ConnectionPtr connect_session_bus()
{
    GError *err = nullptr;
    std::unique_ptr<gchar, decltype(&g_free)> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err), &g_free);
    if (!address)
        throw_gerror("cannot connect to the session bus", err);
    GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn)
        throw_gerror("cannot connect to the session bus", err);
    return ConnectionPtr(conn);
}

// What the service's object declares for EmitProgress (found by asking the object to describe
// itself, as a fresh lookup of the name does on every progress step).
struct RemoteMethod {
    bool declared = false;
    std::string interface;
    std::string in_signature; // the types of its arguments, concatenated
};

RemoteMethod look_up(GDBusConnection *conn)
{
    GError *err = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        conn, SERVICE_NAME, OBJECT_PATH, "org.freedesktop.DBus.Introspectable", "Introspect",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &err));
    if (!reply)
        throw_gerror(std::string("cannot look up ") + SERVICE_NAME, err);
    const gchar *xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    NodeInfoPtr node(g_dbus_node_info_new_for_xml(xml, &err));
    if (!node)
        throw_gerror(std::string("cannot read the description of ") + SERVICE_NAME, err);
    RemoteMethod found;
    for (GDBusInterfaceInfo **iface = node->interfaces; iface && *iface; ++iface) {
        GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(*iface, METHOD);
        if (!method)
            continue;
        found.declared = true;
        found.interface = (*iface)->name;
        for (GDBusArgInfo **arg = method->in_args; arg && *arg; ++arg)
            found.in_signature += (*arg)->signature;
        break;
    }
    return found;
}

// Calls EmitProgress with its argument tuple (consumed); the reply is ignored.
void emit(GDBusConnection *conn, const RemoteMethod &method, GVariant *args)
{
    GError *err = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(conn, SERVICE_NAME, OBJECT_PATH,
                                                 method.interface.c_str(), METHOD, args, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr,
                                                 &err));
    if (!reply)
        throw_gerror(std::string(METHOD) + " failed", err);
}

namespace {

using waypost::pyglue::ClassBuilder;
namespace pb = waypost::progress_bus;

constexpr const char *BUS_CAPSULE = "waypost.progress_bus.GDBusConnection";

GDBusConnection *bus_of(py::object self)
{
    py::capsule cap = py::reinterpret_borrow<py::capsule>(self.attr("bus"));
    return static_cast<GDBusConnection *>(cap.get_pointer());
}

[[noreturn]] void raise_type_error(const std::string &msg)
{
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

template <typename T> T checked_int(py::handle value, char code)
{
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        raise_type_error(std::string("progress value of type ") + Py_TYPE(value.ptr())->tp_name +
                         " does not fit the bus type '" + code + "'");
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    bool fits = !overflow;
    if (fits && std::is_unsigned<T>::value)
        fits = v >= 0 && static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max();
    else if (fits)
        fits = v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
               v <= static_cast<long long>(std::numeric_limits<T>::max());
    if (!fits && code == 't' && overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(value.ptr());
        if (!PyErr_Occurred())
            return static_cast<T>(u);
        PyErr_Clear();
    }
    if (!fits) {
        PyErr_SetString(PyExc_OverflowError, (std::string("progress value out of range for the "
                                                          "bus type '") + code + "'")
                                                 .c_str());
        throw py::error_already_set();
    }
    return static_cast<T>(v);
}

// The progress value as the one argument the service's method declares, the way a typed bus call
// converts it: integers for the integer types, numbers for 'd', text for 's'.
GVariant *progress_argument(const std::string &signature, py::handle value)
{
    if (signature.size() != 1)
        raise_type_error(std::string(pb::METHOD) + " takes the arguments '" + signature +
                         "', not one progress value");
    char code = signature[0];
    GVariant *v = nullptr;
    switch (code) {
    case 'y': v = g_variant_new_byte(checked_int<guint8>(value, code)); break;
    case 'n': v = g_variant_new_int16(checked_int<gint16>(value, code)); break;
    case 'q': v = g_variant_new_uint16(checked_int<guint16>(value, code)); break;
    case 'i': v = g_variant_new_int32(checked_int<gint32>(value, code)); break;
    case 'u': v = g_variant_new_uint32(checked_int<guint32>(value, code)); break;
    case 'x': v = g_variant_new_int64(checked_int<gint64>(value, code)); break;
    case 't': v = g_variant_new_uint64(checked_int<guint64>(value, code)); break;
    case 'b': v = g_variant_new_boolean(PyObject_IsTrue(value.ptr()) == 1); break;
    case 'd': {
        double d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred())
            throw py::error_already_set();
        v = g_variant_new_double(d);
        break;
    }
    case 's': {
        if (!PyUnicode_Check(value.ptr()))
            raise_type_error(std::string("progress value of type ") +
                             Py_TYPE(value.ptr())->tp_name + " does not fit the bus type 's'");
        v = g_variant_new_string(py::str(value).cast<std::string>().c_str());
        break;
    }
    default:
        raise_type_error(std::string("unsupported bus type '") + code + "' of " + pb::METHOD);
    }
    return g_variant_new_tuple(&v, 1);
}

namespace external_controller {

void construct(py::object self)
{
    pb::ConnectionPtr conn;
    try {
        // Connecting waits on the bus daemon; no Python object is touched.
        py::gil_scoped_release release;
        conn = pb::connect_session_bus();
    } catch (const pb::BusError &e) {
        PyErr_SetString(PyExc_ConnectionError, e.what());
        throw py::error_already_set();
    }
    py::capsule holder(conn.get(), BUS_CAPSULE, [](PyObject *cap) {
        pb::ConnectionPtr owned(
            static_cast<GDBusConnection *>(PyCapsule_GetPointer(cap, BUS_CAPSULE)));
    });
    conn.release(); // owned by the capsule from here on
    self.attr("bus") = holder;
}

void send_progress_signal(py::object self, py::object progress)
{
    py::module_ builtins = py::module_::import("builtins");
    GDBusConnection *conn = nullptr;
    pb::RemoteMethod method;
    // The console line and the lookup: any failure of either ends the step silently (no service
    // on the bus is the ordinary case when nobody watches the progress).
    try {
        builtins.attr("print")(py::str("send ") + builtins.attr("format")(progress, ""));
        conn = bus_of(self);
        py::gil_scoped_release release;
        method = pb::look_up(conn);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return;
    } catch (const pb::BusError &) {
        return; // nothing owns the name, or it cannot describe itself: no report this time
    }

    // The call itself: a service that lacks the method, refuses the value, fails or does not
    // answer in time is printed and the work goes on.
    try {
        if (!method.declared)
            throw pb::BusError(std::string(pb::SERVICE_NAME) + " declares no " + pb::METHOD);
        GVariant *args = progress_argument(method.in_signature, progress);
        py::gil_scoped_release release;
        pb::emit(conn, method, args);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        builtins.attr("print")(py::str("send {} failed: {}").format(progress, e.value()));
    } catch (const pb::BusError &e) {
        builtins.attr("print")(py::str("send {} failed: {}").format(progress, e.what()));
    }
}

} // namespace external_controller

} // namespace

void add_external_controller(py::module_ &m)
{
    namespace x = external_controller;
    ClassBuilder(m, "ExternalController", py::tuple(),
                 "Forwards progress values to the progress service on the session bus.")
        .init(&x::construct)
        .def("send_progress_signal", &x::send_progress_signal, py::arg("progress"),
             py::doc("send_progress_signal(progress)\n\nPrints \"send <progress>\" and hands the "
                     "value to EmitProgress of org.zarn.service."))
        .finish();
}

} // namespace waypost::progress_bus
