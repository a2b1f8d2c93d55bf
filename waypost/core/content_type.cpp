#include "waypost/core/content_type.hpp"

#include <gio/gio.h>

#include <memory>

namespace waypost {

ContentTypes query_content_types(const std::string &path)
{
    ContentTypes out;
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                           &g_object_unref);
    GError *raw_error = nullptr;
    GFileInfo *raw = g_file_query_info(file.get(),
                                       "standard::content-type,standard::fast-content-type",
                                       G_FILE_QUERY_INFO_NONE, nullptr, &raw_error);
    // The reason (a missing file, say) is not wanted: `gio info` only
    // prints it on standard error and exits non-zero, which callers read as "no type".
    std::unique_ptr<GError, decltype(&g_error_free)> error(raw_error, &g_error_free);
    if (!raw)
        return out;
    std::unique_ptr<GFileInfo, decltype(&g_object_unref)> info(raw, &g_object_unref);
    out.ok = true;
    if (const char *c = g_file_info_get_attribute_string(info.get(), "standard::content-type"))
        out.content = c;
    if (const char *f = g_file_info_get_attribute_string(info.get(), "standard::fast-content-type"))
        out.fast = f;
    return out;
}

} // namespace waypost
