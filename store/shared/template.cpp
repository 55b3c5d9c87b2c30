/*
 * Keeps each widget class's UI template and binding list in a process-wide registry keyed by GType
 * and guarded by a mutex. register_template_class reads the template file and stores it with its
 * spec. Later, bind_template_class runs for the class: it looks up the entry, ensures the inner
 * types, sets the template and binds its children and callbacks. Registration must come before the
 * class is first made; otherwise a critical message is logged and the class gets no template.
 */
#include "nerox/template.h"

#include "nerox/files.h"
#include "nerox/paths.h"

#include <map>
#include <mutex>

namespace nerox::ui {

namespace {

// The bytes belong to the registry and are released only when the same type is registered again.
struct Registered {
    TemplateClass spec;
    GBytes* bytes = nullptr; // kept for the life of the process, like the class itself
};

std::mutex registry_mutex;
std::map<GType, Registered>& registry() {
    static std::map<GType, Registered> classes;
    return classes;
}

} // namespace

std::string template_path(std::string_view parent_path, std::string_view file) {
    // Nothing is inserted or removed: "/opt/nerox_store/" gives "/opt/nerox_store//ui/...".
    return paths::system(std::string(parent_path) + "/ui/cambalache/" + std::string(file));
}

void register_template_class(GType type, std::string_view parent_path, TemplateClass spec) {
    // The file is read before the lock is taken, so file access never holds up other
    // registrations.
    const std::string text = read_file(template_path(parent_path, spec.file));
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    std::lock_guard lock(registry_mutex);
    Registered& entry = registry()[type];
    // Registering a type again replaces its spec and drops the registry's reference to the old
    // bytes.
    if (entry.bytes)
        g_bytes_unref(entry.bytes);
    entry.spec = std::move(spec);
    entry.bytes = bytes;
}

namespace detail {

void bind_template_class(gpointer klass) {
    const GType type = G_TYPE_FROM_CLASS(klass);
    std::lock_guard lock(registry_mutex);
    auto found = registry().find(type);
    if (found == registry().end()) {
        g_critical("template class %s was made before its template was registered", g_type_name(type));
        return;
    }
    const Registered& entry = found->second;
    // The inner types are ensured first, so the template's type names can be resolved when it is
    // built.
    for (auto inner : entry.spec.inner_types)
        g_type_ensure(inner());
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    gtk_widget_class_set_template(widget_class, entry.bytes);
    for (const TemplateChild& child : entry.spec.children)
        gtk_widget_class_bind_template_child_full(widget_class, child.id, FALSE, child.offset);
    for (const TemplateCallback& callback : entry.spec.callbacks)
        gtk_widget_class_bind_template_callback_full(widget_class, callback.name, callback.callback);
}

} // namespace detail
} // namespace nerox::ui
