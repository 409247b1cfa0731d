/*
 * Shows the shell's windows as GTK toplevels with a WebKit view each, and carries calls and
 * messages between the pages and the Host. A page's call arrives in handle_message(), which
 * answers it itself or passes it to the Host and replies later through a PendingReply. The other
 * way, emit() and channel sinks post to the main loop, and deliver() runs a script in the page, or
 * queues it until that page has made its first call. Window state belongs to the main thread;
 * other threads get in through post() and the mutex-guarded map of liveness flags.
 */
#include "platform/shell_gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "platform/shell_gtk/gtk_services.hpp"
#include "platform/shell_gtk/gtk_tray.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kOrigin = "lumbrel://app/";
constexpr std::string_view kPage = "lumbrel://app/index.html";

// Whether `uri` is our page, with or without a fragment.
bool is_our_page(std::string_view uri) {
  // The character after the address must be '#' or nothing, so "index.html#settings" passes while
  // "index.html2" and "index.html?x" do not.
  if (!uri.starts_with(kPage)) return false;
  return uri.size() == kPage.size() || uri[kPage.size()] == '#';
}

// Compact output. Bytes that are not valid UTF-8, which a file name can hold, are replaced, where
// the default would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One answer owed to a page: the reply handle and the script context it came from.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes a reference to both objects, because the answer may come long after the signal handler
  // that received them has returned. The destructor gives them back, answered or not.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A success reaches the page as JSON text inside a string, so "pong" arrives with its quotes and
  // the page has to parse it. An error that is a string is sent bare, and any other error as JSON
  // text. Touches WebKit objects, so it belongs on the main thread.
  void answer(bool ok, const Json& value) {
    if (ok) {
      JSCValue* text = jsc_value_new_string(context, dump(value).c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
    } else {
      const std::string message = value.is_string() ? value.get<std::string>() : dump(value);
      webkit_script_message_reply_return_error_message(reply, message.c_str());
    }
  }
};

class GtkBackend;

// One window and what its current page has asked for. Signal handlers hold raw pointers to it, so
// it stays at one heap address, owned by `windows_`, until its widget has been destroyed.
struct GtkWin {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The page has made its first call: it can take what the shell pushes.
  bool ready = false;
  // Finished scripts in the order they were sent, run when `ready` turns true and dropped when a
  // new page starts loading.
  std::vector<std::string> queued;
  // Maps the listener id to the event name. One page may listen to the same event several times,
  // and each id gets its own message.
  std::map<std::int64_t, std::string> listeners;
  bool minimized = false;
  // Tells the first drag-motion, sent as "enter", from the later ones, sent as "over".
  bool dragging = false;
  // Read by channel sinks on any thread.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// Keeps the window's label and liveness flag, not the window itself, so a sink can outlive its
// window. The backend is held by reference and must outlive the sink.
class GtkChannel final : public ChannelSink {
 public:
  GtkChannel(GtkBackend& backend, std::string label, Json id, std::shared_ptr<std::atomic<bool>> alive)
      : backend_(backend), label_(std::move(label)), id_(std::move(id)), alive_(std::move(alive)) {}
  bool send(const Json& message) override;

 private:
  GtkBackend& backend_;
  std::string label_;
  Json id_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkOptions options) : options_(std::move(options)) {}

  // Blocks in the GTK main loop. The calling thread becomes the main thread, and everything
  // create_window() needs is ready before the callback runs.
  void run(Host& host, std::function<void()> ready) override {
    host_ = &host;
    // Recorded before anything else is built, because on_main_thread() compares against it.
    main_ = std::this_thread::get_id();
    // Both names are set before gtk_init, so that GTK starts up with them.
    if (!options_.program_name.empty()) g_set_prgname(options_.program_name.c_str());
    if (!options_.application_name.empty()) g_set_application_name(options_.application_name.c_str());
    gtk_init(nullptr, nullptr);
    services_ = make_gtk_services(*this, [this](const std::string& label) { return toplevel(label); });
    tray_ = make_gtk_tray(*this, options_.program_name);
    set_default_icon();
    // An ephemeral context keeps website data in memory and writes none of it to disk.
    context_ = webkit_web_context_new_ephemeral();
    // The scheme must be known to the context before the first view loads a page from it.
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), &GtkBackend::on_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Counting as secure gives the page the web features kept for secure origins, and the CORS
    // entry lets requests to the scheme follow the cross-origin rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), this);
    }
    // Called when the context, services and tray exist but before the loop runs, so what it posts
    // waits for gtk_main().
    ready();
    gtk_main();
  }

  // Can be called from any thread and always defers, even on the main thread. The function moves
  // to the heap; GLib calls the destroy callback once the source is removed, which frees it after
  // its single run. The default priority places it level with ordinary events instead of behind
  // redraws, and functions posted one after another run in that order.
  void post(std::function<void()> f) override {
    auto* fn = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }

  // Builds the window completely before entering it in `windows_`, `order_` and `alive_`, which
  // must always list the same labels. Must run on the main thread, after run() has made the
  // context.
  Result create_window(const WindowConfig& config) override {
    if (windows_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " already exists");
    auto win = std::make_unique<GtkWin>();
    // Set before make_view(), which hands the address of this object to signal handlers that use
    // both fields.
    win->backend = this;
    win->label = config.label;
    win->view = make_view(*win);
    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(win->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    if (!config.resizable) {
      // A window that cannot be resized keeps exactly its content's size.
      gtk_widget_set_size_request(GTK_WIDGET(win->view), config.width, config.height);
      gtk_window_set_resizable(window, FALSE);
    } else if (config.min_width > 0 || config.min_height > 0) {
      // The minimum is put on the view, so it measures the content and not the window's frame.
      gtk_widget_set_size_request(GTK_WIDGET(win->view), config.min_width, config.min_height);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (config.always_on_top) gtk_window_set_keep_above(window, TRUE);
    if (config.parent) {
      // A parent label that is not open is ignored, and the window is then created without one.
      if (auto it = windows_.find(*config.parent); it != windows_.end()) {
        gtk_window_set_transient_for(window, GTK_WINDOW(it->second->window));
      }
    }
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
    // The pointer stays valid when the unique_ptr is moved into the map below, since only the
    // owner changes and not the object's address.
    g_signal_connect(win->window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), win.get());
    g_signal_connect(win->window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state), win.get());
    webkit_web_view_load_uri(win->view, page_address(config.url).c_str());
    // The view is shown in any case, so a hidden window needs only its toplevel shown later.
    gtk_widget_show(GTK_WIDGET(win->view));
    if (config.visible) gtk_widget_show(win->window);
    order_.push_back(config.label);
    {
      std::lock_guard lock(alive_m_);
      alive_[config.label] = win->alive;
    }
    windows_[config.label] = std::move(win);
    return {};
  }

  Result window_op(const std::string& label, WindowOp op) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected("the window " + label + " does not exist");
    GtkWin& win = *it->second;
    GtkWindow* window = GTK_WINDOW(win.window);
    switch (op) {
      case WindowOp::show: gtk_widget_show(win.window); break;
      case WindowOp::hide: gtk_widget_hide(win.window); break;
      // Noted at once, because the window manager's state event arrives later; that event then
      // overwrites it with the real state.
      case WindowOp::minimize: win.minimized = true; gtk_window_iconify(window); break;
      case WindowOp::unminimize: win.minimized = false; gtk_window_deiconify(window); break;
      case WindowOp::focus:
        gtk_window_present(window);
        gtk_widget_grab_focus(GTK_WIDGET(win.view));
        break;
      // Order matters. The window leaves the maps first, so that callbacks looking up its label
      // find nothing, and the flag is cleared so that sinks stop sending. `gone` keeps the object
      // alive for handlers that run during gtk_widget_destroy(). The Host is told last, when the
      // window no longer exists.
      case WindowOp::destroy: {
        auto gone = std::move(it->second);
        windows_.erase(it);
        std::erase(order_, label);
        gone->alive->store(false);
        {
          std::lock_guard lock(alive_m_);
          alive_.erase(label);
        }
        gtk_widget_destroy(gone->window);
        host_->on_window_destroyed(label);
        break;
      }
    }
    return {};
  }

  std::optional<WindowInfo> window_info(const std::string& label) const override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    const GtkWin& win = *it->second;
    return WindowInfo{static_cast<bool>(gtk_widget_get_visible(win.window)), win.minimized,
                      static_cast<bool>(gtk_window_is_active(GTK_WINDOW(win.window)))};
  }

  // In order of creation, which the map, sorted by label, could not give.
  std::vector<std::string> window_labels() const override { return order_; }

  // Copies its arguments and does the work in a posted function, so any thread may call it. The
  // listeners are looked up when that function runs, so one added in the meantime still hears the
  // event. Without a target it goes to every window, one message for each matching listener.
  void emit(const std::optional<std::string>& target, std::string_view event, const Json& payload) override {
    post([this, target, event = std::string(event), payload] {
      for (auto& [label, win] : windows_) {
        if (target && *target != label) continue;
        for (const auto& [id, name] : win->listeners) {
          if (name == event) deliver(*win, Json{{"kind", "event"}, {"listener", id}, {"event", event}, {"payload", payload}});
        }
      }
    });
  }

  std::shared_ptr<ChannelSink> channel(const Json& value) override {
    // The page's marker {"$channel": n} got the calling window's label when the call came in.
    if (!value.is_object() || value.size() != 2 || !value.contains("$channel") || !value.contains("$window") ||
        !value["$window"].is_string()) {
      return nullptr;
    }
    // The value has the form {"$channel": 7, "$window": "main"}: the page sends the first key, and
    // handle_message() adds the second.
    const std::string label = value["$window"].get<std::string>();
    std::shared_ptr<std::atomic<bool>> alive;
    // `windows_` has no lock and is read only on the main thread. Other threads find the same flag
    // in `alive_` under its mutex. An unknown label gives null in both cases.
    if (on_main_thread()) {
      auto it = windows_.find(label);
      if (it == windows_.end()) return nullptr;
      alive = it->second->alive;
    } else {
      std::lock_guard lock(alive_m_);
      auto it = alive_.find(label);
      if (it == alive_.end()) return nullptr;
      alive = it->second;
    }
    // The id is kept as the JSON it came in and goes back unchanged with each message, so that the
    // page can match it.
    return std::make_shared<GtkChannel>(*this, label, value["$channel"], std::move(alive));
  }

  // The services and the tray are made in run(), so these four accessors must not be used before
  // it.
  Clipboard& clipboard() override { return services_->clipboard(); }
  Opener& opener() override { return services_->opener(); }
  Dialogs& dialogs() override { return services_->dialogs(); }
  Tray& tray() override { return *tray_; }

  // The process ends by _exit: what it keeps on disk goes now.
  void before_exit(int) override {
    // Without a run() there is no tray and nothing to remove.
    if (tray_) remove_tray_pictures(*tray_);
  }

  // For the services: the toolkit window of a label, on the main thread.
  GtkWindow* toplevel(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  }

  // Sends a message into a page; held until the page has made its first call.
  void deliver(GtkWin& win, const Json& message) {
    // The JSON text is placed in the script as an expression. The check in front makes a page that
    // has not defined the function ignore the message instead of raising an error.
    std::string script = "window.__lumbrelShell&&window.__lumbrelShell(" + dump(message) + ")";
    if (!win.ready) {
      // A page that has not started cannot be dropped onto; keeping its drags would only pile up.
      if (message.value("kind", "") != "drop") win.queued.push_back(std::move(script));
      return;
    }
    // Runs without a callback, so the page's result and any script error go unnoticed here.
    webkit_web_view_evaluate_javascript(win.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Looks the label up at delivery time, so a message for a window destroyed in the meantime is
  // dropped without an error.
  void deliver_to(const std::string& label, const Json& message) {
    if (auto it = windows_.find(label); it != windows_.end()) deliver(*it->second, message);
  }

 private:
  void set_default_icon() {
    if (options_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return;
    // The loader must be closed before its picture is complete. A picture that cannot be decoded
    // leaves the default icon as it was.
    if (gdk_pixbuf_loader_write(loader, options_.icon_png.data(), options_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the picture and GTK takes its own reference, so releasing the loader below
      // does not lose the icon.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
    }
    g_object_unref(loader);
  }

  // Every window gets its own content manager, which is how on_message() knows the calling window:
  // the window's pointer is bound to that manager's signal.
  WebKitWebView* make_view(GtkWin& win) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(content, "script-message-with-reply-received::lumbrel", G_CALLBACK(&GtkBackend::on_message),
                     &win);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumbrel", nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // These properties are given at construction because the context and the content manager
    // cannot be changed afterwards. The view takes its own references, so ours are released right
    // after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), &win);
    // Returning TRUE suppresses the browser's context menu.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    // WebDriver ends its session by closing the view.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       // Takes the same way as the window's close button: the Host is asked, and
                       // nothing is destroyed here.
                       auto* w = static_cast<GtkWin*>(data);
                       w->backend->host_->on_close_requested(w->label);
                     }),
                     &win);
    connect_drops(GTK_WIDGET(view), win);
    return view;
  }

  // File drops are taken before the web view sees them and reach the page as paths.
  static void connect_drops(GtkWidget* view, GtkWin& win) {
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
                       auto* w = static_cast<GtkWin*>(data);
                       // "enter" carries an empty list because the paths are fetched only at the
                       // drop. Every later motion is an "over" until the drag leaves or drops.
                       w->backend->deliver(*w, Json{{"kind", "drop"},
                                                    {"drop", w->dragging ? Json{{"type", "over"}}
                                                                         : Json{{"type", "enter"}, {"paths", Json::array()}}}});
                       w->dragging = true;
                       gdk_drag_status(context, GDK_ACTION_COPY, time);
                       return TRUE;
                     }),
                     &win);
    // GTK also emits this just before a drop, so the page sees "leave" followed by "drop" and must
    // not take the first as a cancelled drag.
    g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, guint, gpointer data) {
                       auto* w = static_cast<GtkWin*>(data);
                       w->dragging = false;
                       w->backend->deliver(*w, Json{{"kind", "drop"}, {"drop", {{"type", "leave"}}}});
                     }),
                     &win);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) -> gboolean {
                       // Only asks the source for the file list. The paths arrive afterwards in
                       // drag-data-received, which also finishes the drag.
                       gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint time, gpointer user) {
                       auto* w = static_cast<GtkWin*>(user);
                       Json paths = Json::array();
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** uri = uris; *uri != nullptr; ++uri) {
                           // URIs that are not local files, such as web addresses, give null and
                           // are left out. The page still gets its "drop" with an empty list when
                           // nothing remains.
                           if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                             paths.push_back(std::string(path));
                             g_free(path);
                           }
                         }
                         g_strfreev(uris);
                       }
                       // Reports success without asking the source to delete its data, so the
                       // dropped files stay where they are.
                       gtk_drag_finish(context, TRUE, FALSE, time);
                       // Keeps the web view's own handler from treating the same data as a drop
                       // into the page.
                       g_signal_stop_emission_by_name(widget, "drag-data-received");
                       w->dragging = false;
                       w->backend->deliver(*w, Json{{"kind", "drop"}, {"drop", {{"type", "drop"}, {"paths", paths}}}});
                     }),
                     &win);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<PageFile> file;
    // The address must lie under our origin and a `serve` function must be set; otherwise the
    // request ends as not found, like a path that `serve` does not know.
    if (uri.starts_with(kOrigin) && path != nullptr && self->options_.serve) file = self->options_.serve(path);
    if (!file) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // g_bytes_new copies the body, so `file` may go at the end of this function while WebKit still
    // reads the stream.
    GBytes* bytes = g_bytes_new(file->body.data(), file->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // Once headers are set the content type comes from them alone.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", file->content_type.c_str());
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (!file->policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", file->policy.c_str());
    // The response takes ownership of the headers, which is why they are not released below with
    // the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // FALSE leaves the decision to WebKit. Responses take that default; navigations are judged
    // below by their address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_our_page(uri) || (self->options_.automation && uri == "about:blank")) return FALSE;
    }
    // Reached by navigations to other addresses and by requests for a new window, so neither can
    // replace our page or open another.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Only the start of a load resets the window. A page can make its first call before its load
    // finishes, and a reset in a later phase would lose its listeners.
    if (event != WEBKIT_LOAD_STARTED) return;
    // A new page starts with nothing: no listeners and nothing owed to the old one.
    auto* w = static_cast<GtkWin*>(data);
    w->ready = false;
    w->queued.clear();
    w->listeners.clear();
  }

  // TRUE stops GTK from destroying the window by itself. It goes only when window_op() is called
  // with `destroy`.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->backend->host_->on_close_requested(w->label);
    return TRUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Follows changes made through the window manager as well, which never pass through
    // window_op().
    static_cast<GtkWin*>(data)->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  // TRUE tells WebKit that the reply is taken care of, even when it is sent only after this
  // returns.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* w = static_cast<GtkWin*>(data);
    w->backend->handle_message(*w, value, reply);
    return TRUE;
  }

  // Checks the page and the form of the call, marks the page as ready, then answers built-in
  // commands directly and passes the rest to the Host. Each refusal replies with an error, so the
  // page's promise does not stay open.
  void handle_message(GtkWin& win, JSCValue* value, WebKitScriptMessageReply* reply) {
    // Asked on every call, because the view may have moved to another address since the last one.
    const char* uri = webkit_web_view_get_uri(win.view);
    if (uri == nullptr || !is_our_page(uri)) {
      webkit_script_message_reply_return_error_message(reply, "This page may not call Lumbrel.");
      return;
    }
    Json message = nullptr;
    // The page sends its call as JSON text. Another type leaves `message` null, and text that does
    // not parse gives a discarded value; both fail the object test below.
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      message = Json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "not a call: it needs a cmd");
      return;
    }
    if (!win.ready) {
      // Set before the queue is emptied, so a message from now on goes straight to the page. The
      // held scripts are started in their old order before this first call is carried out.
      win.ready = true;
      for (const auto& script : std::exchange(win.queued, {})) {
        webkit_web_view_evaluate_javascript(win.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    }
    const std::string command = message["cmd"].get<std::string>();
    Json args = message.contains("args") && message["args"].is_object() ? message["args"] : Json::object();
    // Shared, because the answering function can be copied and may be called after this returns.
    // Dropping the last copy unanswered releases the reply handle.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (command.starts_with("plugin:")) {
      // The permission check covers the built-in commands as well as the Host's plugin commands.
      // With no `may_call` set, all of them are refused.
      if (!options_.may_call || !options_.may_call(win.label, command)) {
        pending->answer(false, "Command " + command + " not allowed for the window " + win.label);
        return;
      }
      if (answer_built_in(win, command, args, *pending)) return;
    }
    // Adds the caller's label to each channel marker, since the marker alone does not say which
    // page it belongs to. Only direct arguments are marked; one nested deeper keeps its single
    // key, and channel() returns null for it.
    for (auto item : args.items()) {
      Json& argument = item.value();
      if (argument.is_object() && argument.size() == 1 && argument.contains("$channel")) argument["$window"] = win.label;
    }
    // The Host may answer from any thread, but script objects must be used on the main one. An
    // answer given there is sent at once, and one from elsewhere is posted.
    host_->on_invoke(win.label, command, std::move(args), [this, pending](bool ok, Json answer) {
      auto reply_now = [pending, ok, answer = std::move(answer)] { pending->answer(ok, answer); };
      if (on_main_thread()) reply_now();
      else post(std::move(reply_now));
    });
  }

  // The shell's own four commands the page uses.
  bool answer_built_in(GtkWin& win, const std::string& command, const Json& args, PendingReply& pending) {
    if (command == "plugin:event|listen") {
      if (!args.contains("event") || !args["event"].is_string()) {
        pending.answer(false, "an event name is needed");
        return true;
      }
      // The counter is shared by all windows and never goes back, so an id from an earlier page
      // cannot remove a listener of a later one.
      const std::int64_t id = next_listener_++;
      win.listeners[id] = args["event"].get<std::string>();
      pending.answer(true, id);
    } else if (command == "plugin:event|unlisten") {
      if (args.contains("eventId") && args["eventId"].is_number_integer()) {
        win.listeners.erase(args["eventId"].get<std::int64_t>());
      }
      // Answers with success for an unknown or missing id too, so removing a listener twice does
      // no harm.
      pending.answer(true, nullptr);
    } else if (command == "plugin:app|version") {
      pending.answer(true, options_.version);
    } else if (command == "plugin:window|close") {
      pending.answer(true, nullptr);
      // Deferred so that the reply goes out before the window can be destroyed. The label is
      // copied and looked up again, since the window may be gone by then.
      post([this, label = win.label] {
        if (windows_.contains(label)) host_->on_close_requested(label);
      });
    } else {
      return false;
    }
    return true;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->options_.application_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that are missing keep their zero: "1.2" gives 1, 2, 0.
    std::sscanf(self->options_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       auto* backend = static_cast<GtkBackend*>(d);
                       // The session gets the view of the oldest open window instead of a new one,
                       // so it drives the real page. With no window open it gets none.
                       if (backend->order_.empty()) return nullptr;
                       return backend->windows_.at(backend->order_.front())->view;
                     }),
                     self);
  }

  GtkOptions options_;
  Host* host_ = nullptr;
  std::thread::id main_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<GtkServices> services_;
  std::unique_ptr<Tray> tray_;
  // Has no lock, so it may be used only on the main thread. It owns the windows, and a handler's
  // raw pointer is good only as long as the entry, or the owner taken from it, exists.
  std::map<std::string, std::unique_ptr<GtkWin>> windows_;
  std::vector<std::string> order_;
  std::int64_t next_listener_ = 1;
  // Each window's liveness by label, for channels asked for off the main thread.
  std::mutex alive_m_;
  // Changed together with `windows_` when a window is created or destroyed, always under the mutex
  // above.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> alive_;
};

// False means that the window has been destroyed and the caller can stop sending. True means only
// that the message was queued: a window destroyed before its turn loses it in deliver_to(). The
// function captures the backend and copies of the label and id, not the sink, which may be gone by
// then.
bool GtkChannel::send(const Json& message) {
  if (!alive_->load()) return false;
  backend_.post([this_backend = &backend_, label = label_, id = id_, message] {
    this_backend->deliver_to(label, Json{{"kind", "channel"}, {"channel", id}, {"message", message}});
  });
  return true;
}

}  // namespace

std::string page_address(std::string_view url) { return std::string(kOrigin) + std::string(url); }

// Only stores the options; GTK is not touched until run() is called.
std::unique_ptr<Backend> make_gtk_backend(GtkOptions options) { return std::make_unique<GtkBackend>(std::move(options)); }

}  // namespace platform::shell
