#include "constants/installer_handlers.h"

#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/guard.h"

#include <source_location>

namespace constants {
namespace {

const InstallerWindowPackage& package() {
    const auto& p = installer_windows();
    if (!p.NeroxInstaller)
        throw nerox::Error("RuntimeError", "the installer-window package is not loaded");
    return p;
}

// A request value is set when it is present and counts as true: not none, not false, not an empty
// text. Boxed values (variants, maybes holding a value) count as what they hold.
bool is_set(GVariant* value) {
    if (!value)
        return false;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT))
        return is_set(nerox::VariantRef(g_variant_get_variant(value)).get());
    if (g_variant_type_is_maybe(g_variant_get_type(value)))
        return is_set(nerox::VariantRef(g_variant_get_maybe(value)).get());
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_SIGNATURE)) {
        gsize length = 0;
        g_variant_get_string(value, &length);
        return length > 0;
    }
    return true;
}

bool is_set(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// What follows `view_mode` in the named arguments of a package request.
enum class Tail { none, repofrompath, repo };

struct PackageRequest {
    std::string rpm_path;
    const char* command;
    Tail tail;
};

// The first package request kind that applies; later kinds are not looked at.
std::optional<PackageRequest> package_request(const InstallerRequest& r) {
    if (is_set(r.install))
        return PackageRequest{*r.install, "test-install",
                              is_set(r.repofrompath.get()) ? Tail::repofrompath : Tail::none};
    if (is_set(r.uninstall))
        return PackageRequest{*r.uninstall, "test-remove", Tail::none};
    if (is_set(r.update))
        return PackageRequest{*r.update, "test-update", Tail::repo};
    if (r.updateall)
        return PackageRequest{"*", "test-update-all", Tail::repo};
    return std::nullopt;
}

// The named arguments of set_kwargs for the request, in their order, or null when nothing is to be
// handed over. A package request without "viewmode" is not handed over: the installer window cannot
// show it, so it is reported instead.
nerox::VariantRef installer_kwargs(const InstallerRequest& r) {
    GVariantBuilder builder;
    auto add = [&](const char* key, GVariant* value) { g_variant_builder_add(&builder, "{sv}", key, value); };
    auto request = package_request(r);
    if (!request) {
        if (!is_set(r.check.get()))
            return {};
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        add("check", r.check.get());
        return nerox::VariantRef(g_variant_builder_end(&builder));
    }
    if (!r.viewmode) {
        nerox::print_exception(std::string("KeyError: 'viewmode' (the ") + request->command +
                                   " request is not handed to the installer window)",
                               std::source_location::current());
        return {};
    }
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    add("rpm_path", g_variant_new_string(request->rpm_path.c_str()));
    add("command", g_variant_new_string(request->command));
    add("education", g_variant_new_boolean(r.education.value_or(false)));
    add("view_mode", r.viewmode.get());
    if (request->tail == Tail::repofrompath)
        add("repofrompath", r.repofrompath.get());
    else if (request->tail == Tail::repo)
        add("repo", r.repo ? g_variant_new_string(r.repo->c_str())
                           : g_variant_new_maybe(G_VARIANT_TYPE_STRING, nullptr));
    return nerox::VariantRef(g_variant_builder_end(&builder));
}

GtkWindow* parent_window(GtkWidget* parent) {
    if (!parent)
        return nullptr;
    if (!GTK_IS_WINDOW(parent))
        throw nerox::Error("TypeError",
                           std::string("the parent must be a window, not ") + G_OBJECT_TYPE_NAME(parent));
    return GTK_WINDOW(parent);
}

GtkWidget* make_window(quillet_window_new_fn make, GtkApplication* application, const char* kind) {
    GtkWidget* window = make(application);
    if (!window || !GTK_IS_WINDOW(window))
        throw nerox::Error("RuntimeError", std::string("the installer-window package made no ") + kind);
    return window;
}

// A named child button of an installer window. When one is missing the window is destroyed before
// the failure is raised: a window left unshown would hold its application for ever.
GtkWidget* child(GtkWidget* window, const char* name) {
    if (GtkWidget* button = package().get_child(window, name))
        return button;
    gtk_window_destroy(GTK_WINDOW(window));
    throw nerox::Error("AttributeError", std::string("'") + G_OBJECT_TYPE_NAME(window) +
                                             "' object has no attribute '" + name + "'");
}

struct PendingRequest {
    InstallerRequest request;
    nerox::Ref<GtkWidget> window;
};

// Runs once from the idle queue. A failure of set_kwargs leaves the window hidden.
gboolean process_args(gpointer data) {
    auto& pending = *static_cast<PendingRequest*>(data);
    nerox::guard([&] {
        GtkWidget* window = pending.window.get();
        gtk_widget_set_visible(window, FALSE);
        if (auto kwargs = installer_kwargs(pending.request))
            package().set_kwargs(window, kwargs.get());
        gtk_window_present(GTK_WINDOW(window));
    });
    return G_SOURCE_REMOVE;
}

// The extra arguments of the accept button's handler. The window is held weakly: the button is its
// child, and a strong reference from the button's handler would keep the window alive for ever.
struct AcceptArgs {
    explicit AcceptArgs(GtkWidget* window, GtkWidget* caller_button, GtkWidget* parent)
        : button(nerox::Ref<GtkWidget>::share(caller_button)), parent(nerox::Ref<GtkWidget>::share(parent)) {
        g_weak_ref_init(&this->window, window);
    }
    ~AcceptArgs() { g_weak_ref_clear(&window); }
    AcceptArgs(const AcceptArgs&) = delete;
    AcceptArgs& operator=(const AcceptArgs&) = delete;

    GWeakRef window;
    nerox::Ref<GtkWidget> button;
    nerox::Ref<GtkWidget> parent;
};

void on_accept_clicked(GtkButton* clicked, gpointer data) {
    auto& args = *static_cast<AcceptArgs*>(data);
    nerox::guard([&] {
        auto window = nerox::Ref<GtkWidget>::take(static_cast<GtkWidget*>(g_weak_ref_get(&args.window)));
        if (window)
            package().on_accept_button_clicked(window.get(), clicked, args.button.get(), args.parent.get());
    });
}

// The caller's button acts on the answer already recorded when it is activated. GTK activates only a
// sensitive widget, and a button only once it is realized (it shows the pressed state and emits
// "clicked" a moment later); a button GTK would pass over gets "clicked" at once, so that the
// answer is not dropped.
void activate_button(GtkWidget* button) {
    if (GTK_IS_BUTTON(button) && !(gtk_widget_get_realized(button) && gtk_widget_is_sensitive(button)))
        g_signal_emit_by_name(button, "clicked");
    else
        gtk_widget_activate(button);
}

// Close, else destroy, else forget. gtk_window_close does nothing on a window that is not realized
// (never shown, or destroyed already), so such a window is destroyed instead, which is harmless when
// repeated. ADW_WIN keeps its reference; it is unset only when it holds nothing that can be closed.
void close_recorded_window() {
    GtkWidget* window = ADW_WIN.get();
    if (!window || !GTK_IS_WINDOW(window)) {
        ADW_WIN.reset();
        return;
    }
    if (gtk_widget_get_realized(window))
        gtk_window_close(GTK_WINDOW(window));
    else
        gtk_window_destroy(GTK_WINDOW(window));
}

} // namespace

bool on_activate(GtkApplication* application, const InstallerRequest& request) {
    PROCESS_IS_RUNNING = true;
    // Checked before the window exists, so that a bad parent leaves no window behind.
    GtkWindow* parent = parent_window(request.parent);
    GtkWidget* window = make_window(package().NeroxInstaller, application, "NeroxInstaller");
    GtkWidget* deny = child(window, "deps_deny_button");
    GtkWidget* accept = child(window, "deps_accept_button");
    GtkWidget* close = child(window, "deps_close_button");
    if (parent)
        gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    gtk_widget_set_visible(deny, FALSE);
    gtk_widget_set_visible(accept, FALSE);
    gtk_widget_set_visible(close, TRUE);
    gtk_window_present(GTK_WINDOW(window));
    ADW_WIN = nerox::Ref<GtkWidget>::share(window);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, process_args, new PendingRequest{request, ADW_WIN},
                    [](gpointer data) { delete static_cast<PendingRequest*>(data); });
    gtk_window_present(GTK_WINDOW(window));
    return false;
}

void on_activate_extra(GtkApplication* application, const ExtraRequest& request) {
    PROCESS_IS_RUNNING = true;
    if (!request.button)
        throw nerox::Error("KeyError", "'button'");
    GtkWindow* parent = parent_window(request.parent);
    GtkWidget* window = make_window(package().NeroxInstallerExtra, application, "NeroxInstallerExtra");
    ADW_WIN = nerox::Ref<GtkWidget>::share(window);
    if (parent)
        gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    GtkWidget* accept = child(window, "deps_accept_button");
    g_signal_connect_data(
        accept, "clicked", G_CALLBACK(on_accept_clicked),
        new AcceptArgs(window, request.button, request.parent),
        [](gpointer data, GClosure*) { delete static_cast<AcceptArgs*>(data); }, GConnectFlags(0));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
    gtk_window_present(GTK_WINDOW(window));
}

void on_shutdown(GtkApplication*, GtkWidget* button) {
    PROCESS_IS_RUNNING = false;
    if (button)
        gtk_widget_set_sensitive(button, TRUE);
    close_recorded_window();
}

void on_shutdown_extra(GtkApplication*, GtkWidget* button, TransactionFlags& record) {
    PROCESS_IS_RUNNING = false;
    // With no window recorded nobody accepted.
    GtkWidget* window = ADW_WIN.get();
    record.do_transaction_extra = window && package().get_return_value(window);
    record.do_transaction = false;
    record.extra_ask = false;
    if (button) {
        activate_button(button);
        gtk_widget_set_sensitive(button, FALSE);
    }
    close_recorded_window();
}

} // namespace constants
