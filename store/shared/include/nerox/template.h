#pragma once

// Template widget classes: a final GObject type registered under a fixed type name, bound to a
// template file read at run time from PARENT_PATH + "/ui/cambalache/" + file (under the root
// folder), with its children and callbacks bound by name and its C++ state in one `fields`
// member that lives from instance_init to finalize.
//
// In the header:   G_DECLARE_FINAL_TYPE(SplashWin, splash_win, SPLASH, WIN, AdwApplicationWindow)
//                  struct _SplashWin { AdwApplicationWindow parent_instance; GtkProgressBar* wait_pulser; };
// In the source:   NEROX_DEFINE_TEMPLATE_TYPE(SplashWin, splash_win, ADW_TYPE_APPLICATION_WINDOW,
// "splashwin")
//                  static void splash_win_class_init(SplashWinClass*) {}
//                  static void splash_win_init(SplashWin*) {}
// At module load:  nerox::ui::register_template_class(splash_win_get_type(), PARENT_PATH,
//                      {"neroxstore_banner.ui", {NEROX_TEMPLATE_CHILD(SplashWin, wait_pulser)}});
//
// The generated instance init constructs `fields` (when the instance struct has one) and then
// initialises the template, before the class's own _init runs; dispose disposes of the template
// and finalize destroys `fields`. The class's own _class_init runs after the template is bound.
// Template signal handlers are declared with swapped="yes", so the instance comes first.

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerox::ui {

struct TemplateChild {
    const char* id;
    // Where the public member lies in the instance struct; 0 binds the id without a member.
    gssize offset;
};

struct TemplateCallback {
    const char* name;
    GCallback callback;
};

struct TemplateClass {
    std::string file;
    std::vector<TemplateChild> children;
    std::vector<TemplateCallback> callbacks;
    // Our own types that the template names; they must be known before it is parsed.
    std::vector<GType (*)()> inner_types;
};

// PARENT_PATH followed directly by "/ui/cambalache/" and the file, under the root folder.
std::string template_path(std::string_view parent_path, std::string_view file);

// Registers the class's template: reads the file in full now, so that a missing or unreadable
// file fails here (an OsError) and not later. Every instance is built from these bytes.
void register_template_class(GType type, std::string_view parent_path, TemplateClass spec);

namespace detail {

// class_init: sets the registered template and binds children and callbacks. A class made
// without registration gets a critical warning and no template.
void bind_template_class(gpointer klass);

template <class T> inline GType type_of = 0;
template <class T> inline gpointer parent_class_of = nullptr;

template <class T>
concept HasFields = requires(T* self) {
    self->fields;
};

template <class T> void dispose(GObject* object) {
    gtk_widget_dispose_template(GTK_WIDGET(object), type_of<T>);
    G_OBJECT_CLASS(parent_class_of<T>)->dispose(object);
}

template <class T> void finalize(GObject* object) {
    if constexpr (HasFields<T>)
        std::destroy_at(&reinterpret_cast<T*>(object)->fields);
    G_OBJECT_CLASS(parent_class_of<T>)->finalize(object);
}

template <class T> void init_class(gpointer klass) {
    type_of<T> = G_TYPE_FROM_CLASS(klass);
    parent_class_of<T> = g_type_class_peek_parent(klass);
    G_OBJECT_CLASS(klass)->dispose = dispose<T>;
    G_OBJECT_CLASS(klass)->finalize = finalize<T>;
    bind_template_class(klass);
}

template <class T> void init_instance(T* self) {
    if constexpr (HasFields<T>)
        std::construct_at(&self->fields);
    gtk_widget_init_template(GTK_WIDGET(self));
}

} // namespace detail
} // namespace nerox::ui

#define NEROX_TEMPLATE_CHILD(TypeName, member)                                                               \
    (nerox::ui::TemplateChild{#member, G_STRUCT_OFFSET(TypeName, member)})
#define NEROX_TEMPLATE_CALLBACK(function) (nerox::ui::TemplateCallback{#function, G_CALLBACK(function)})

#define NEROX_DEFINE_TEMPLATE_TYPE(TypeName, type_name, PARENT_TYPE, TYPE_NAME_TEXT)                         \
    static void type_name##_class_init(TypeName##Class* klass);                                              \
    static void type_name##_init(TypeName* self);                                                            \
    static void type_name##_intern_init(GTypeInstance* instance, gpointer) {                                 \
        nerox::ui::detail::init_instance(reinterpret_cast<TypeName*>(instance));                             \
        type_name##_init(reinterpret_cast<TypeName*>(instance));                                             \
    }                                                                                                        \
    static void type_name##_class_intern_init(gpointer klass, gpointer) {                                    \
        nerox::ui::detail::init_class<TypeName>(klass);                                                      \
        type_name##_class_init(static_cast<TypeName##Class*>(klass));                                        \
    }                                                                                                        \
    GType type_name##_get_type(void) {                                                                       \
        static gsize type_id = 0;                                                                            \
        if (g_once_init_enter(&type_id)) {                                                                   \
            GType type =                                                                                     \
                g_type_register_static_simple(PARENT_TYPE, g_intern_static_string(TYPE_NAME_TEXT),           \
                                              sizeof(TypeName##Class), type_name##_class_intern_init,        \
                                              sizeof(TypeName), type_name##_intern_init, G_TYPE_FLAG_FINAL); \
            g_once_init_leave(&type_id, type);                                                               \
        }                                                                                                    \
        return type_id;                                                                                      \
    }
