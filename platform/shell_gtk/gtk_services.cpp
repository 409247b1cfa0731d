/*
 * Serves the clipboard, the opener and the native dialogs of the GTK shell from one object that
 * hands itself out under three interfaces. Clipboard calls go through `on_main`, which runs them
 * directly on the main thread, or posts them there and waits a bounded time for the result. Dialog
 * calls go through `backend_.post` and give their answer later through the caller's callback, so
 * they do not wait for the person to choose. Opening an address or path touches no GTK state here
 * and runs on the calling thread.
 */
#include "platform/shell_gtk/gtk_services.hpp"

#include <chrono>
#include <future>

#include "platform/desktop/opener.hpp"

namespace platform::shell {

namespace {

// How long a caller off the main thread waits for the clipboard.
constexpr auto kClipboardWait = std::chrono::seconds(5);

// One object plays four roles, so the references it gives out are valid only as long as it lives.
// Work posted for dialogs captures `this` and must also run within that lifetime.
class Services final : public GtkServices, public Clipboard, public Opener, public Dialogs {
 public:
  Services(Backend& backend, std::function<GtkWindow*(const std::string&)> toplevel)
      : backend_(backend), toplevel_(std::move(toplevel)) {}

  Clipboard& clipboard() override { return *this; }
  Opener& opener() override { return *this; }
  Dialogs& dialogs() override { return *this; }

  // GTK keeps its main loop running while it waits for the text, so other events can be handled
  // before this returns. A clipboard without text is a success holding an empty optional; the
  // error means only that the wait ran out.
  std::expected<std::optional<std::string>, std::string> read_text() override {
    return on_main<std::expected<std::optional<std::string>, std::string>>(
        [] -> std::expected<std::optional<std::string>, std::string> {
          gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
          if (text == nullptr) return std::optional<std::string>{};
          std::string out(text);
          g_free(text);
          return std::optional<std::string>{std::move(out)};
        },
        std::unexpected(std::string("The clipboard could not be read.")));
  }

  Result write_text(std::string_view text) override {
    // The text is copied into the job because a caller that has timed out may drop its own while
    // the job is still queued.
    return on_main<Result>(
        [text = std::string(text)]() -> Result {
          GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
          // Asks the desktop's clipboard manager to keep the contents, which otherwise go away
          // when this program ends.
          gtk_clipboard_store(clipboard);
          return {};
        },
        std::unexpected(std::string("The clipboard could not be written.")));
  }

  Result write_image(const RgbaImage& image) override {
    // Four bytes a pixel with no row padding: 2 by 3 pixels need exactly 24 bytes. Widening the
    // width first keeps the product in `size_t`. Zero width is tested by itself because an empty
    // picture would pass the size comparison.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4 || image.width == 0) {
      return std::unexpected(std::string("The picture could not be put on the clipboard."));
    }
    return on_main<Result>(
        [image]() -> Result {
          // `g_bytes_new` copies the pixels and the pixbuf takes its own reference to them, so the
          // local reference can be dropped straight away. The last number given to the pixbuf is
          // the row length in bytes, 8 for a width of 2.
          GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
          GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                        static_cast<int>(image.height),
                                                        static_cast<int>(image.width * 4));
          g_bytes_unref(bytes);
          GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_image(clipboard, pixbuf);
          gtk_clipboard_store(clipboard);
          g_object_unref(pixbuf);
          return {};
        },
        std::unexpected(std::string("The picture could not be put on the clipboard.")));
  }

  Result open_url(std::string_view url) override { return platform::desktop::open_uri(url); }
  // The path becomes a file URI first, so both calls share one way of opening.
  Result open_path(const std::filesystem::path& path) override {
    return platform::desktop::open_uri(platform::desktop::file_uri(path));
  }

  void pick(PickRequest request, std::function<void(PickAnswer)> done) override {
    // Posted even when the caller is already on the main thread; `done` is later called there,
    // from the response handler.
    backend_.post([this, request = std::move(request), done = std::move(done)]() mutable {
      const bool folders = request.kind == PickKind::folder || request.kind == PickKind::folders;
      // Looked up inside the job because windows may be searched only on the main thread. Without
      // a parent label, or when no window has it, the dialog simply has no parent.
      GtkWindow* parent = request.parent_window ? toplevel_(*request.parent_window) : nullptr;
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          request.title.c_str(), parent,
          folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
      gtk_file_chooser_set_select_multiple(as_chooser,
                                           request.kind == PickKind::folders || request.kind == PickKind::files);
      // The answer is made of file system paths, which only local files have.
      gtk_file_chooser_set_local_only(as_chooser, TRUE);
      if (request.start_folder) gtk_file_chooser_set_current_folder(as_chooser, request.start_folder->c_str());
      // The callback moves to the heap so that it outlives this job; the signal connection owns it
      // and deletes it through the notify function below.
      auto* callback = new std::function<void(PickAnswer)>(std::move(done));
      g_signal_connect_data(chooser, "response", G_CALLBACK((+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                              auto& finish = *static_cast<std::function<void(PickAnswer)>*>(data);
                              PickAnswer answer;
                              // Any response but accept, such as cancel or closing the dialog,
                              // leaves `answer` as it was default constructed.
                              if (response == GTK_RESPONSE_ACCEPT) {
                                std::vector<std::filesystem::path> paths;
                                // The list and its names belong to the caller: the names are freed
                                // one by one in the loop, then the list itself. Choosing two files
                                // gives two paths.
                                GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                for (GSList* f = files; f != nullptr; f = f->next) {
                                  paths.emplace_back(static_cast<const char*>(f->data));
                                  g_free(f->data);
                                }
                                g_slist_free(files);
                                answer = std::move(paths);
                              }
                              // Moved out before the dialog is released, since the connection that
                              // owns `finish` can go with it. Calling it last also lets the
                              // callback open another dialog with this one already let go.
                              auto done_once = std::move(finish);
                              g_object_unref(dialog);
                              done_once(std::move(answer));
                            })),
                            callback,
                            [](gpointer data, GClosure*) { delete static_cast<std::function<void(PickAnswer)>*>(data); },
                            G_CONNECT_DEFAULT);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  }

  void message(MessageRequest request, std::function<void(bool)> done) override {
    backend_.post([this, request = std::move(request), done = std::move(done)]() mutable {
      GtkWindow* parent = request.parent_window ? toplevel_(*request.parent_window) : nullptr;
      const GtkMessageType type = request.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                  : request.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
      // The text is passed as an argument to "%s", so a percent sign in it, as in "50% done", is
      // shown as it stands and not read as a format.
      GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type,
                                                 request.ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                 request.text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      auto* callback = new std::function<void(bool)>(std::move(done));
      g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              // Same order as in `pick`: take the callback, destroy the dialog,
                              // then call. Only the OK button gives true; cancelling or closing
                              // the window gives false, also when OK is the only button.
                              auto finish = std::move(*static_cast<std::function<void(bool)>*>(data));
                              gtk_widget_destroy(GTK_WIDGET(d));
                              finish(response == GTK_RESPONSE_OK);
                            }),
                            callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                            G_CONNECT_DEFAULT);
      gtk_widget_show(dialog);
    });
  }

 private:
  // Runs `f` on the main thread and gives its result; from another thread it
  // waits a bounded time and answers `timeout` when the main thread is stuck.
  template <class R>
  R on_main(std::function<R()> f, R timeout) {
    // Must come first: the main thread would otherwise wait for a job that only it can run.
    if (backend_.on_main_thread()) return f();
    // Shared with the job because the wait may end first. The job is not cancelled then: it still
    // runs later and needs a promise to put its result in, though nobody reads it.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    backend_.post([promise, f = std::move(f)] { promise->set_value(f()); });
    // `timeout` stands only for a wait that ran out; an error that `f` itself returns comes
    // through unchanged.
    if (future.wait_for(kClipboardWait) != std::future_status::ready) return timeout;
    return future.get();
  }

  Backend& backend_;
  std::function<GtkWindow*(const std::string&)> toplevel_;
};

}  // namespace

// `backend` is kept by reference and must outlive the returned object.
std::unique_ptr<GtkServices> make_gtk_services(Backend& backend,
                                               std::function<GtkWindow*(const std::string&)> toplevel) {
  return std::make_unique<Services>(backend, std::move(toplevel));
}

}  // namespace platform::shell
